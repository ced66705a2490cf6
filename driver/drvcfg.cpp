// Routing of the configuration messages of the driver manager and the Plug and Play
// installer. Each message opens the service-manager connection, refreshes the registry
// flags the configuration flows read, binds the setup library around the handlers that
// need it, and leaves everything released when it returns.

#include "config/config.h"
#include "config/hwconfig.h"

#define HARDWARE_ID_BYTES 100
#define DELETE_FLAG_CHARS 100
#define CORVEX_SERVICE_KEY TEXT("SYSTEM\\CurrentControlSet\\Services\\corvex")

static void DrvConnect(void)
{
    DrvCreateServicesNode(CORVEX_SERVICE, CORVEX_DRIVER_TYPE, &RegAccess, FALSE);
}

static BOOL DrvConnected(void)
{
    return RegAccess.ServiceManager != NULL;
}

// Connects; when the connection did not open, disconnects again and answers FALSE.
static BOOL DrvConnectOrGiveUp(void)
{
    DrvConnect();
    if (!DrvConnected()) {
        DrvCloseServiceManager(&RegAccess);
        return FALSE;
    }
    return TRUE;
}

typedef LRESULT (*CONFIG_HANDLER)(HWND hParent);

// The handler runs whether or not the setup library could be bound; without it the
// configuration flows take the legacy path.
static LRESULT DrvRunWithSetupAPI(CONFIG_HANDLER pfnHandler, HWND hParent)
{
    LRESULT lResult;
    BOOL fBound;

    fBound = DynalinkSetupAPI();
    lResult = pfnHandler(hParent);
    if (fBound) {
        UnlinkSetupAPI();
    }
    return lResult;
}

static LRESULT DrvConfigThisModule(HWND hParent)
{
    return DrvConfig(hParent, ghModule);
}

static LRESULT DrvConfigure(LPARAM lParam1)
{
    LRESULT lResult;

    DrvConnect();
    lResult = DrvRunWithSetupAPI(DrvConfigThisModule, (HWND)lParam1);
    DrvCloseServiceManager(&RegAccess);
    return lResult;
}

static LRESULT DrvQueryConfigure(void)
{
    LRESULT lAnswer;

    DrvConnect();
    lAnswer = DrvConnected() ? 1 : 0;
    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_FIRST_LOAD, &fFirst) != ERROR_SUCCESS) {
        fFirst = 1;
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_FIRST_LOAD, 0);
    }
    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_DUMMY_LOAD, &fDummyLoad) != ERROR_SUCCESS) {
        fDummyLoad = 1;
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DUMMY_LOAD, 1);
    }
    DrvQueryDeviceIdParameter(&RegAccess, 0, REG_PNPBIOS, &fPnPBIOS);
    DrvCloseServiceManager(&RegAccess);
    return lAnswer;
}

static LRESULT DrvInstall(void)
{
    WCHAR szDelete[DELETE_FLAG_CHARS];

    szDelete[0] = 0;
    LoadStringW(ghModule, IDS_DELETE_OLD_SERVICE, szDelete, DELETE_FLAG_CHARS);
    if (_wcsicmp(szDelete, TEXT("1")) == 0) {
        RegDeleteKeyNT(HKEY_LOCAL_MACHINE, CORVEX_SERVICE_KEY);
    }
    if (!DrvConnectOrGiveUp()) {
        return DRVCNF_CANCEL;
    }
    DrvCloseServiceManager(&RegAccess);
    bInstall = 1;
    return DRVCNF_RESTART;
}

static LRESULT DrvRemove(LPARAM lParam1)
{
    LRESULT lResult;

    if (!DrvConnectOrGiveUp()) {
        return DRVCNF_CANCEL;
    }
    lResult = DrvRunWithSetupAPI(ConfigRemove, (HWND)lParam1);
    DrvCloseServiceManager(&RegAccess);
    return lResult;
}

// Whether the device's first hardware ID is one of the two this driver serves.
static BOOL DrvIsOurDevice(HDEVINFO hDeviceInfoSet, PSP_DEVINFO_DATA pDeviceInfoData)
{
    WCHAR szHardwareId[HARDWARE_ID_BYTES / 2 + 1];
    DWORD dwType = REG_NONE;

    szHardwareId[HARDWARE_ID_BYTES / 2] = 0;
    if (!DLSetupDiGetDeviceRegistryProperty(hDeviceInfoSet, pDeviceInfoData, SPDRP_HARDWAREID,
                                            &dwType, (PBYTE)szHardwareId, HARDWARE_ID_BYTES,
                                            NULL)) {
        return FALSE;
    }
    return lstrcmpW(szHardwareId, TEXT("*QZV0007")) == 0 ||
           lstrcmpW(szHardwareId, TEXT("*QZV0021")) == 0;
}

static LRESULT DrvPnPInstall(LPARAM lParam1, LPARAM lParam2)
{
    HDEVINFO hDeviceInfoSet = (HDEVINFO)lParam1;
    PSP_DEVINFO_DATA pDeviceInfoData = (PSP_DEVINFO_DATA)lParam2;
    LRESULT lResult;
    DWORD dwError;

    DrvConnect();
    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_DUMMY_LOAD, &fDummyLoad) == ERROR_SUCCESS &&
        fDummyLoad == 0) {
        DrvCloseServiceManager(&RegAccess);
        return 0;
    }
    if (!DynalinkSetupAPI()) {
        DrvCloseServiceManager(&RegAccess);
        return 0;
    }
    if (!DrvIsOurDevice(hDeviceInfoSet, pDeviceInfoData)) {
        UnlinkSetupAPI();
        DrvCloseServiceManager(&RegAccess);
        return 0;
    }
    lResult = InstallPnPDevice(hDeviceInfoSet, pDeviceInfoData);
    // The installer tells a cancelled page from a failed one by the thread's last error,
    // which releasing the library and closing the manager may change.
    dwError = GetLastError();
    UnlinkSetupAPI();
    DrvCloseServiceManager(&RegAccess);
    SetLastError(dwError);
    return lResult;
}

LRESULT DrvConfigMessage(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1,
                         LPARAM lParam2)
{
    switch (uMsg) {
    case DRV_CONFIGURE:
        return DrvConfigure(lParam1);
    case DRV_QUERYCONFIGURE:
        return DrvQueryConfigure();
    case DRV_INSTALL:
        return DrvInstall();
    case DRV_REMOVE:
        return DrvRemove(lParam1);
    case DRV_PNPINSTALL:
        return DrvPnPInstall(lParam1, lParam2);
    default:
        return DefDriverProc(dwDriverId, hDriver, uMsg, lParam1, lParam2);
    }
}
