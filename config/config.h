// The configuration side of the driver as the driver frame sees it.
#pragma once

#include "driver/corvex.h"

// DRV_CONFIGURE, DRV_QUERYCONFIGURE, DRV_INSTALL, DRV_REMOVE and DRV_PNPINSTALL.
LRESULT DrvConfigMessage(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1,
                         LPARAM lParam2);
