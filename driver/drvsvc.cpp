// The kernel driver's service: create, start, stop, query and delete it, and the
// configuration cycle (stop, store the settings, start again) that every change of the
// hardware settings goes through.

#include "driver/drvparams.h"

ServiceAccess RegAccess;

#define DRV_IMAGE_PREFIX TEXT("\\SystemRoot\\System32\\drivers\\")
#define DRV_IMAGE_SUFFIX TEXT(".SYS")
#define DRV_LOAD_ORDER_GROUP TEXT("Base")
#define DRV_LOCK_RETRY_MS 100
#define DRV_MIDIMAP_KEY TEXT("Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap")
#define DRV_MAPPING_NAME TEXT("Mapping Name")

// Waits for the service database lock while another program holds it. Any other
// refusal means the lock cannot be had at all; the caller then goes on without it, as
// the manager does not require it for creating or deleting a service.
static SC_LOCK DrvLockServiceDatabase(SC_HANDLE hManager)
{
    SC_LOCK hLock;

    for (;;) {
        hLock = LockServiceDatabase(hManager);
        if (hLock != NULL || GetLastError() != ERROR_SERVICE_DATABASE_LOCKED) {
            return hLock;
        }
        Sleep(DRV_LOCK_RETRY_MS);
    }
}

static void DrvUnlockServiceDatabase(SC_LOCK hLock)
{
    if (hLock != NULL) {
        UnlockServiceDatabase(hLock);
    }
}

SC_HANDLE DrvOpenService(ServiceAccess* pAccess)
{
    return OpenServiceW(pAccess->ServiceManager, pAccess->ServiceName, SERVICE_ALL_ACCESS);
}

void DrvCloseService(ServiceAccess* pAccess, SC_HANDLE hService)
{
    (void)pAccess;
    CloseServiceHandle(hService);
}

BOOL DrvCreateServicesNode(LPCWSTR lpServiceName, DWORD dwDriverType, ServiceAccess* pAccess,
                           BOOL fCreate)
{
    WCHAR szImagePath[DRV_PATH_CHARS];
    SERVICE_STATUS Status;
    SC_HANDLE hService;
    SC_LOCK hLock;

    pAccess->ServiceName = lpServiceName;
    if (pAccess->ServiceManager == NULL) {
        pAccess->ServiceManager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        if (pAccess->ServiceManager == NULL) {
            return FALSE;
        }
    }

    hService = DrvOpenService(pAccess);
    if (hService == NULL && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST && fCreate) {
        if (lstrlenW(DRV_IMAGE_PREFIX) + lstrlenW(lpServiceName) + lstrlenW(DRV_IMAGE_SUFFIX) <
            DRV_PATH_CHARS) {
            lstrcpyW(szImagePath, DRV_IMAGE_PREFIX);
            wcscat(szImagePath, lpServiceName);
            wcscat(szImagePath, DRV_IMAGE_SUFFIX);
            hLock = DrvLockServiceDatabase(pAccess->ServiceManager);
            hService = CreateServiceW(pAccess->ServiceManager, lpServiceName, NULL,
                                      SERVICE_ALL_ACCESS, dwDriverType, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, szImagePath, DRV_LOAD_ORDER_GROUP,
                                      NULL, TEXT(""), NULL, NULL);
            DrvUnlockServiceDatabase(hLock);
        }
    }
    if (hService == NULL) {
        return FALSE;
    }

    // A name that belongs to a service of another kind is never used.
    if (!QueryServiceStatus(hService, &Status) ||
        Status.dwServiceType != SERVICE_KERNEL_DRIVER) {
        DrvCloseServiceManager(pAccess);
        DrvCloseService(pAccess, hService);
        return FALSE;
    }
    DrvCloseService(pAccess, hService);
    return TRUE;
}

void DrvCloseServiceManager(ServiceAccess* pAccess)
{
    if (pAccess->ServiceManager != NULL) {
        CloseServiceHandle(pAccess->ServiceManager);
        pAccess->ServiceManager = NULL;
    }
}

static BOOL DrvSetStartType(SC_HANDLE hService, DWORD dwStartType)
{
    return ChangeServiceConfigW(hService, SERVICE_NO_CHANGE, dwStartType, SERVICE_NO_CHANGE,
                                NULL, NULL, NULL, NULL, NULL, NULL, NULL);
}

BOOL DrvLoadKernelDriver(ServiceAccess* pAccess)
{
    SC_HANDLE hService;
    BOOL fResult;

    hService = DrvOpenService(pAccess);
    if (hService == NULL) {
        return FALSE;
    }
    fResult = StartServiceW(hService, 0, NULL);
    if (fResult) {
        fResult = DrvSetStartType(hService, SERVICE_SYSTEM_START);
    }
    DrvCloseService(pAccess, hService);
    return fResult;
}

BOOL DrvUnloadKernelDriver(ServiceAccess* pAccess)
{
    SERVICE_STATUS Status;
    SC_HANDLE hService;
    BOOL fResult;

    hService = DrvOpenService(pAccess);
    if (hService == NULL) {
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    }
    // A service marked for deletion takes no configuration change, so it is not stopped
    // either: the answer is a failure, and the service goes at the next restart.
    fResult = DrvSetStartType(hService, SERVICE_DEMAND_START);
    if (fResult && DrvIsDriverLoaded(pAccess)) {
        fResult = ControlService(hService, SERVICE_CONTROL_STOP, &Status);
    }
    DrvCloseService(pAccess, hService);
    return fResult;
}

BOOL DrvIsDriverLoaded(ServiceAccess* pAccess)
{
    SERVICE_STATUS Status;
    SC_HANDLE hService;
    BOOL fLoaded = FALSE;

    hService = DrvOpenService(pAccess);
    if (hService == NULL) {
        return FALSE;
    }
    if (QueryServiceStatus(hService, &Status) &&
        Status.dwServiceType == SERVICE_KERNEL_DRIVER &&
        (Status.dwCurrentState == SERVICE_RUNNING ||
         Status.dwCurrentState == SERVICE_STOP_PENDING)) {
        fLoaded = TRUE;
    }
    DrvCloseService(pAccess, hService);
    return fLoaded;
}

BOOL DrvDeleteServicesNode(ServiceAccess* pAccess)
{
    SC_HANDLE hService;
    SC_LOCK hLock;
    BOOL fResult;

    hService = DrvOpenService(pAccess);
    if (hService == NULL) {
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    }
    hLock = DrvLockServiceDatabase(pAccess->ServiceManager);
    fResult = DeleteService(hService);
    DrvUnlockServiceDatabase(hLock);
    DrvCloseService(pAccess, hService);
    return fResult;
}

BOOL DrvConfigureDriver(ServiceAccess* pAccess, LPCWSTR lpServiceName, DWORD dwDriverType,
                        DRVSAVEPROC pfnSave, DWORD_PTR dwArgument)
{
    if (!DrvCreateServicesNode(lpServiceName, dwDriverType, pAccess, TRUE)) {
        return FALSE;
    }
    if (!DrvUnloadKernelDriver(pAccess)) {
        return FALSE;
    }
    if (pfnSave != NULL && !pfnSave(dwArgument)) {
        return FALSE;
    }
    return DrvLoadKernelDriver(pAccess);
}

// Leaves the thread's last error as its caller had it: a flow that removes the driver
// after a failure (a cancelled Plug and Play page) is told by that error, and the calls
// made here, closing their handles too, may change it.
LRESULT DrvRemoveDriver(ServiceAccess* pAccess)
{
    DWORD dwError = GetLastError();
    BOOL fRunning;
    LRESULT lResult;

    fRunning = DrvIsDriverLoaded(pAccess);
    if (fRunning) {
        DrvUnloadKernelDriver(pAccess);
    }
    if (!DrvDeleteServicesNode(pAccess)) {
        lResult = DRVCNF_CANCEL;
    } else {
        // A driver whose state could not be read at first may still be loaded: its
        // service then stays, marked, until a restart, which the answer must say.
        if (!fRunning) {
            fRunning = DrvIsDriverLoaded(pAccess);
        }
        lResult = fRunning ? DRVCNF_RESTART : DRVCNF_OK;
    }
    SetLastError(dwError);
    return lResult;
}

void DrvSetMapperName(LPCWSTR lpName)
{
    HKEY hKey;

    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DRV_MIDIMAP_KEY, 0, KEY_WRITE, &hKey) !=
        ERROR_SUCCESS) {
        return;
    }
    RegSetValueExW(hKey, DRV_MAPPING_NAME, 0, REG_SZ, (const BYTE*)lpName,
                   (DWORD)((lstrlenW(lpName) + 1) * sizeof(WCHAR)));
    RegCloseKey(hKey);
}
