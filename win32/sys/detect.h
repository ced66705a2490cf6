// corvex.sys: the card checks of a start (kernel/core/detect.*) before the devices come up.
#pragma once

#include "win32/sys/ktypes.h"

// Reads the machine's card from HKLM\Software\Corvex\Card and runs the start checks on the
// service's card key (Parameters\Device0 below `registryPath`). A failure is the status
// DriverEntry returns.
NTSTATUS CardStartChecks(PUNICODE_STRING registryPath);
