// The one platform header of the driver library.
// On Windows it brings in the system headers; elsewhere it declares the Win32 subset
// that the driver uses, implemented for the simulated machine in platform/sim/.
#pragma once

#ifdef _WIN32
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <winioctl.h>
#include <mmsystem.h>
#include <mmddk.h>
#include <mmreg.h>
#include <winsvc.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <prsht.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif
// winmm exports DriverCallback but its headers do not declare it.
BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg,
                           DWORD_PTR dwUser, DWORD_PTR dwParam1, DWORD_PTR dwParam2);
#ifdef __cplusplus
}
#endif

#else

#include "w32/types.h"
#include "w32/base.h"
#include "w32/reg.h"
#include "w32/mm.h"
#include "w32/ui.h"
#include "w32/svc.h"
#include "w32/setup.h"

#endif
