// The installable-driver entry point and the process-wide state.
//
// The image has no load-time entry routine: everything is set up at DRV_LOAD and torn
// down at DRV_FREE, on the driver manager's thread.

#include "driver/corvex.h"
#include "config/config.h"

HMODULE ghModule;
HINSTANCE hInstance;
HANDLE hHeap;
CRITICAL_SECTION mmDrvCritSec;
CRITICAL_SECTION mmInstanceCritSec;
const WCHAR DriverName[] = TEXT("corvex");
DeviceEntry* DeviceList;

// Whether mmDrvCritSec and mmInstanceCritSec exist, so that a failed load followed by
// DRV_FREE deletes nothing twice.
static BOOL fCritSecCreated;

static void DrvDeleteLocks(void)
{
    DeleteCriticalSection(&mmInstanceCritSec);
    DeleteCriticalSection(&mmDrvCritSec);
    fCritSecCreated = FALSE;
}

// DRV_QUERYTAG: identifies the driver family to callers that ask.
#define DRV_QUERYTAG 0x4878
#define DRV_QUERYTAG_SIZE 8
#define CORVEX_FAMILY_TAG 0x58564F43  // "COVX" in memory order

static LRESULT DrvQueryTag(LPARAM lParam1)
{
    DWORD* pRecord = (DWORD*)lParam1;

    if (pRecord == NULL || pRecord[0] != DRV_QUERYTAG_SIZE) {
        return 0;
    }
    pRecord[1] = CORVEX_FAMILY_TAG;
    return 1;
}

DWORD DrvLibInit(HMODULE hModule, DWORD dwReason, DWORD dwReserved)
{
    if (dwReason == 1) {
        hInstance = hModule;
        hHeap = GetProcessHeap();
        if (hHeap == NULL) {
            return 0;
        }
        DisableThreadLibraryCalls(hModule);
        InitializeCriticalSection(&mmDrvCritSec);
        InitializeCriticalSection(&mmInstanceCritSec);
        fCritSecCreated = TRUE;
        // The list outlives DRV_FREE, and the driver manager may load us again without
        // unloading the image: the devices are found afresh, not added to the old list.
        // Nothing refers to the old entries any more (the mixer gave up its records at
        // DRV_FREE).
        sndFreeDeviceList();
        if (sndFindDevices() != MMSYSERR_NOERROR) {
            DrvDeleteLocks();
            return 0;
        }
        return 1;
    }
    if (dwReason == 0) {
        // Sent from a callback that one of our threads (a wave thread, a mixer's
        // notification thread) is making: that thread runs the caller and cannot be ended
        // under it, nor the library freed. Refused, and everything stays as it was.
        if (fCritSecCreated && (WaveThreadIsCurrent() || MixerThreadIsCurrent())) {
            return 0;
        }
        // Nothing of ours may run once the library can be unloaded.
        TerminateMidi();
        TerminateWave();
        TerminateMixer();
        if (fCritSecCreated) {
            DrvDeleteLocks();
        }
    }
    return 1;
}

extern "C" LRESULT WINAPI DriverProc(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg,
                                     LPARAM lParam1, LPARAM lParam2)
{
    switch (uMsg) {
    case DRV_LOAD:
        ghModule = GetDriverModuleHandle(hDriver);
        DrvLibInit(ghModule, 1, 0);
        return 1;
    case DRV_ENABLE:
    case DRV_OPEN:
    case DRV_CLOSE:
    case DRV_DISABLE:
        return 1;
    case DRV_FREE:
        return DrvLibInit(ghModule, 0, 0);  // 0: refused inside a callback of ours
    case DRV_CONFIGURE:
    case DRV_QUERYCONFIGURE:
    case DRV_INSTALL:
    case DRV_REMOVE:
    case DRV_PNPINSTALL:
        return DrvConfigMessage(dwDriverId, hDriver, uMsg, lParam1, lParam2);
    case DRV_QUERYTAG:
        return DrvQueryTag(lParam1);
    default:
        return DefDriverProc(dwDriverId, hDriver, uMsg, lParam1, lParam2);
    }
}
