// The configure, install and remove flows.
//
// A card with a "PnP Device" value was installed by Plug and Play and is configured on
// the system's resource page; any other card is a legacy card, whose chip is detected by
// starting the kernel driver once before the hardware configuration dialog opens.

#include "config/hwconfig.h"

#define PNP_DEVICE_ID_BYTES 520
#define PNP_DEVICE_ID_CHARS (PNP_DEVICE_ID_BYTES / 2)
#define PNPBIOS_ASSIGNED 2
// CONFIGFLAG_DISABLED | CONFIGFLAG_REINSTALL: a failed installation is retried later.
#define CONFIGFLAGS_FAILED_INSTALL 0x21

static BOOL HasPnPDevice(void)
{
    WCHAR szInstanceId[PNP_DEVICE_ID_CHARS];

    return CorvexQueryDeviceIdStringParameter(&RegAccess, 0, REG_PNP_DEVICE, szInstanceId,
                                              PNP_DEVICE_ID_BYTES) == ERROR_SUCCESS;
}

// Whether a removal took the device away already and could not delete the service: the
// device is then not looked for again, or that removal could never be finished.
static BOOL PnPDeviceRemoved(void)
{
    DWORD dwRemoved;

    return DrvQueryDeviceIdParameter(&RegAccess, 0, REG_PNP_DEVICE_REMOVED, &dwRemoved) ==
               ERROR_SUCCESS &&
           dwRemoved != 0;
}

static void ForgetPnPDeviceRemoved(void)
{
    HKEY hKey;

    hKey = DrvOpenDeviceKey(RegAccess.ServiceName, 0);
    if (hKey != NULL) {
        RegDeleteValueW(hKey, REG_PNP_DEVICE_REMOVED);
        RegCloseKey(hKey);
    }
}

static void ReadPnPBIOS(void)
{
    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_PNPBIOS, &fPnPBIOS) != ERROR_SUCCESS) {
        fPnPBIOS = 0;
    }
}

static LRESULT ConfigurePnPCard(HWND hParent)
{
    SP_DEVINFO_DATA DeviceInfoData;
    HDEVINFO hDeviceInfoSet;
    BOOL fResult;

    hDeviceInfoSet = OpenPnPDeviceInstance(hParent, &DeviceInfoData);
    if (hDeviceInfoSet == INVALID_HANDLE_VALUE) {
        return DRVCNF_CANCEL;
    }
    fResult = DoPnPDialog(hDeviceInfoSet, &DeviceInfoData, hParent);
    DLSetupDiDestroyDeviceInfoList(hDeviceInfoSet);
    return fResult ? DRVCNF_RESTART : DRVCNF_CANCEL;
}

// Starts the kernel driver once so that it writes the chip version it finds; FALSE when
// no chip answered (the user has been told).
static BOOL DetectChip(void)
{
    DrvConfigureDriver(&RegAccess, CORVEX_SERVICE, CORVEX_DRIVER_TYPE, DrvSaveLSIVersion,
                       (DWORD_PTR)&fLSIVersion);
    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_LSI_VERSION, &fLSIVersion) !=
        ERROR_SUCCESS) {
        AlertBox(NULL, IDS_NOT_DETECTED);
        DrvUnloadKernelDriver(&RegAccess);
        return FALSE;
    }
    DrvUnloadKernelDriver(&RegAccess);
    if (fLSIVersion == LSI_VERSION_NONE) {
        AlertBox(NULL, IDS_NOT_DETECTED);
        return FALSE;
    }
    return TRUE;
}

LRESULT DrvConfig(HWND hParent, HMODULE hModule)
{
    INT_PTR nResult;
    BOOL fKnown = FALSE;

    if (!SetLangCorvex(1)) {
        return DRVCNF_CANCEL;
    }
    if (!SetValueBeforeDummyLoad()) {
        return DRVCNF_CANCEL;
    }
    if (HasPnPDevice()) {
        return ConfigurePnPCard(hParent);
    }

    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_LSI_VERSION, &fLSIVersion) ==
        ERROR_SUCCESS) {
        ReadPnPBIOS();
        fKnown = fLSIVersion != LSI_VERSION_NONE;
    }
    if (!fKnown) {
        if (!DetectChip()) {
            return DRVCNF_CANCEL;
        }
        if (HasDma7Option()) {
            ApplyDma7Option();
        }
        ReadPnPBIOS();
        if (fPnPBIOS == 0) {
            DrvGetDefaultValueFromResource(&HardwareResourceDefault);
            DrvSetDefaultValue(HardwareResourceDefault);
        }
    }

    nResult = DialogBoxParamW(hModule, MAKEINTRESOURCEW(DLG_CONFIG), hParent, ConfigDlgProc, 0);
    // A dialog that could not be shown (-1) configured nothing.
    return nResult == DRVCNF_RESTART ? DRVCNF_RESTART : DRVCNF_CANCEL;
}

LRESULT ConfigRemove(HWND hParent)
{
    SP_DEVINFO_DATA DeviceInfoData;
    HDEVINFO hDeviceInfoSet;
    LRESULT lResult;
    BOOL fRemoved;

    if (HasPnPDevice() && !PnPDeviceRemoved()) {
        hDeviceInfoSet = OpenPnPDeviceInstance(hParent, &DeviceInfoData);
        if (hDeviceInfoSet == INVALID_HANDLE_VALUE) {
            AlertBox(hParent, IDS_UNEXPECTED);
            return DRVCNF_CANCEL;
        }
        fRemoved = DLSetupDiRemoveDevice(hDeviceInfoSet, &DeviceInfoData);
        DLSetupDiDestroyDeviceInfoList(hDeviceInfoSet);
        if (!fRemoved) {
            return DRVCNF_CANCEL;
        }
        // Should the service stay, the card stays a Plug and Play card (a configuration
        // finds no device and does nothing); only a removal knows not to look for the
        // device again. When the service goes, the value goes with it.
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_PNP_DEVICE_REMOVED, 1);
    }
    lResult = DrvRemoveDriver(&RegAccess);
    if (lResult == DRVCNF_CANCEL) {
        AlertBox(hParent, IDS_CANNOT_REMOVE);
    }
    return lResult;
}

// Marks a device whose installation failed as disabled and to be reinstalled, and takes
// its driver away.
static void MarkInstallFailed(HDEVINFO hDeviceInfoSet, PSP_DEVINFO_DATA pDeviceInfoData)
{
    SP_DRVINFO_DATA_W DriverInfo;
    DWORD dwConfigFlags = 0;

    if (!DLSetupDiGetDeviceRegistryProperty(hDeviceInfoSet, pDeviceInfoData, SPDRP_CONFIGFLAGS,
                                            NULL, (PBYTE)&dwConfigFlags, sizeof(DWORD), NULL)) {
        dwConfigFlags = 0;
    }
    dwConfigFlags |= CONFIGFLAGS_FAILED_INSTALL;
    DLSetupDiSetDeviceRegistryProperty(hDeviceInfoSet, pDeviceInfoData, SPDRP_CONFIGFLAGS,
                                       (const BYTE*)&dwConfigFlags, sizeof(DWORD));

    DriverInfo.cbSize = sizeof(SP_DRVINFO_DATA_V1_W);
    if (DLSetupDiGetSelectedDriver(hDeviceInfoSet, pDeviceInfoData, &DriverInfo)) {
        DLSetupDiDeleteDevRegKey(hDeviceInfoSet, pDeviceInfoData,
                                 DICS_FLAG_GLOBAL | DICS_FLAG_CONFIGGENERAL, 0, DIREG_DRV);
        DLSetupDiSetDeviceRegistryProperty(hDeviceInfoSet, pDeviceInfoData, SPDRP_SERVICE, NULL,
                                           0);
    }
}

BOOL InstallPnPDevice(HDEVINFO hDeviceInfoSet, PSP_DEVINFO_DATA pDeviceInfoData)
{
    SP_DEVINSTALL_PARAMS_W InstallParams;
    WCHAR szInstanceId[MAX_PATH];
    HWND hOwner = NULL;
    HKEY hKey;
    LONG lCount;
    DWORD dwError;

    InstallParams.cbSize = sizeof(SP_DEVINSTALL_PARAMS_W);
    if (DLSetupDiGetDeviceInstallParams(hDeviceInfoSet, pDeviceInfoData, &InstallParams)) {
        hOwner = InstallParams.hwndParent;
        InstallParams.Flags |= DI_NEEDREBOOT;
        DLSetupDiSetDeviceInstallParams(hDeviceInfoSet, pDeviceInfoData, &InstallParams);
    }

    lCount = DrvNumberOfDevices(&RegAccess, &NumberOfCards);
    if (NumberOfCards == 0) {
        // Only a count that was read says there is no card key: one that could not be read
        // is tried again, or a card key that exists would get a second, empty one beside it.
        if (lCount == ERROR_SUCCESS) {
            hKey = DrvCreateDeviceKey(RegAccess.ServiceName);
            if (hKey != NULL) {
                RegCloseKey(hKey);
            }
        }
        DrvNumberOfDevices(&RegAccess, &NumberOfCards);
        if (NumberOfCards == 0) {
            AlertBox(hOwner, IDS_UNEXPECTED);
            return FALSE;
        }
    }

    if (DrvSetDeviceIdParameter(&RegAccess, 0, REG_PNPBIOS, PNPBIOS_ASSIGNED) == ERROR_SUCCESS &&
        DoPnPDialog(hDeviceInfoSet, pDeviceInfoData, hOwner)) {
        if (DLSetupDiGetDeviceInstanceId(hDeviceInfoSet, pDeviceInfoData, szInstanceId, MAX_PATH,
                                         NULL) &&
            CorvexSetDeviceIdStringParameter(
                &RegAccess, 0, REG_PNP_DEVICE, szInstanceId,
                (DWORD)((lstrlenW(szInstanceId) + 1) * sizeof(WCHAR))) == ERROR_SUCCESS) {
            ForgetPnPDeviceRemoved();  // a device installed again is looked for again
            return TRUE;
        }
    }

    dwError = GetLastError();
    if (dwError != ERROR_CANCELLED) {
        MarkInstallFailed(hDeviceInfoSet, pDeviceInfoData);
    }
    DrvRemoveDriver(&RegAccess);
    return FALSE;
}
