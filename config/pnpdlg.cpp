// The Plug and Play property page: the device installer's resource page for the card in a
// sheet of its own, and the resources it assigned written as the card's configuration.

#include "config/hwconfig.h"

HMODULE hInstComCtl32;
DL_PROPERTYSHEET DLComctl_PropertySheet;
DL_DESTROYPROPERTYSHEETPAGE DLComctl_DestroyPropertySheetPage;
const WCHAR g_szSetupApiDll[] = TEXT("setupapi.dll");

#define COMCTL32_DLL TEXT("COMCTL32.DLL")
#define PNP_DIALOG_CAPTION TEXT("DoPnPDialog")

static void PnPMessage(LPCWSTR lpText)
{
    MessageBoxW(NULL, lpText, PNP_DIALOG_CAPTION, MB_OK);
}

BOOL CALLBACK AddPropSheetPageProc(HPROPSHEETPAGE hPage, LPARAM lParam)
{
    *(HPROPSHEETPAGE*)lParam = hPage;
    return TRUE;
}

static LPCWSTR SheetCaption(void)
{
    if (fLSIVersion == LSI_VERSION_CORVEX2) {
        return TEXT("Corvex2 PnP Driver Configuration");
    }
    if (IsCorvex3(fLSIVersion)) {
        return TEXT("Corvex3 PnP Driver Configuration");
    }
    return TEXT("Corvexx PnP Driver Configuration");
}

// Destroys the page the sheet did not take, and fails with dwError.
static BOOL PnPFailure(HPROPSHEETPAGE hPage, DWORD dwError)
{
    hInstComCtl32 = LoadLibraryW(COMCTL32_DLL);
    if (hInstComCtl32 == NULL) {
        PnPMessage(TEXT("comctl32.dll can't open"));
        return FALSE;
    }
    DLComctl_DestroyPropertySheetPage = (DL_DESTROYPROPERTYSHEETPAGE)(void*)GetProcAddress(
        hInstComCtl32, "DestroyPropertySheetPage");
    if (DLComctl_DestroyPropertySheetPage == NULL) {
        PnPMessage(TEXT("DLComctl_DestroyPropertySheetPage == NULL"));
    }
    if (hPage != NULL && DLComctl_DestroyPropertySheetPage != NULL) {
        DLComctl_DestroyPropertySheetPage(hPage);
    }
    FreeLibrary(hInstComCtl32);
    hInstComCtl32 = NULL;
    DLComctl_DestroyPropertySheetPage = NULL;
    SetLastError(dwError);
    return FALSE;
}

// A device that already has its resources and installs quietly needs no page.
static BOOL PageWanted(HDEVINFO hDeviceInfoSet, PSP_DEVINFO_DATA pDeviceInfoData)
{
    SP_DEVINSTALL_PARAMS_W InstallParams;
    LOG_CONF hLogConf;

    if (DLCM_Get_First_Log_Conf(&hLogConf, pDeviceInfoData->DevInst, FORCED_LOG_CONF) !=
        CR_SUCCESS) {
        return TRUE;
    }
    DLCM_Free_Log_Conf_Handle(hLogConf);
    InstallParams.cbSize = sizeof(SP_DEVINSTALL_PARAMS_W);
    if (!DLSetupDiGetDeviceInstallParams(hDeviceInfoSet, pDeviceInfoData, &InstallParams)) {
        return TRUE;
    }
    return (InstallParams.Flags & DI_QUIETINSTALL) == 0;
}

// The detection load of a card seen for the first time. Returns ERROR_SUCCESS, or the
// error the page fails with.
static DWORD DetectOnce(void)
{
    DWORD dwDummyLoad;
    DWORD dwError;
    SC_HANDLE hService;

    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_DUMMY_LOAD, &dwDummyLoad) == ERROR_SUCCESS) {
        DrvQueryDeviceIdParameter(&RegAccess, 0, REG_LSI_VERSION, &fLSIVersion);
        return ERROR_SUCCESS;
    }
    if (!SetValueBeforeDummyLoad()) {
        return ERROR_CANTWRITE;
    }
    DrvConfigureDriver(&RegAccess, CORVEX_SERVICE, CORVEX_DRIVER_TYPE, DrvSaveLSIVersion,
                       (DWORD_PTR)&fLSIVersion);
    // The mark the kernel driver leaves when no chip answered counts as no chip, as it
    // does for a legacy card.
    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_LSI_VERSION, &fLSIVersion) !=
            ERROR_SUCCESS ||
        fLSIVersion == LSI_VERSION_NONE) {
        AlertBox(NULL, IDS_NOT_DETECTED);
        DrvUnloadKernelDriver(&RegAccess);
        return ERROR_DEV_NOT_EXIST;
    }
    DrvUnloadKernelDriver(&RegAccess);
    hService = DrvOpenService(&RegAccess);
    if (hService == NULL) {
        return GetLastError();
    }
    // Nothing else ever starts this card's driver (its later configurations make no
    // detection load): a start type that could not be set fails the page, rather than an
    // installation that never loads its driver.
    if (!ChangeServiceConfigW(hService, SERVICE_NO_CHANGE, SERVICE_SYSTEM_START,
                              SERVICE_NO_CHANGE, NULL, NULL, NULL, NULL, NULL, NULL, NULL)) {
        dwError = GetLastError();
        DrvCloseService(&RegAccess, hService);
        return dwError;
    }
    DrvCloseService(&RegAccess, hService);
    DrvSetDeviceIdParameter(&RegAccess, 0, REG_DUMMY_LOAD, 1);
    return ERROR_SUCCESS;
}

BOOL DoPnPDialog(HDEVINFO hDeviceInfoSet, PSP_DEVINFO_DATA pDeviceInfoData, HWND hParent)
{
    SP_PROPSHEETPAGE_REQUEST Request;
    PROPSHEETHEADERW Header;
    HARDWARE_CONFIG Config;
    HPROPSHEETPAGE hPage = NULL;
    LPFNADDPROPSHEETPAGES pfnProvider;
    HMODULE hSetupApi;
    INT_PTR nResult;
    DWORD dwError;
    UINT i;

    if (DLCM_Get_First_Log_Conf == NULL || DLSetupDiGetDeviceInstallParams == NULL) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    DrvGetConfiguration(&Config);

    if (PageWanted(hDeviceInfoSet, pDeviceInfoData)) {
        hSetupApi = GetModuleHandleW(g_szSetupApiDll);
        if (hSetupApi == NULL) {
            return PnPFailure(NULL, GetLastError());
        }
        pfnProvider = (LPFNADDPROPSHEETPAGES)(void*)GetProcAddress(hSetupApi,
                                                                   "ExtensionPropSheetPageProc");
        if (pfnProvider == NULL) {
            return PnPFailure(NULL, GetLastError());
        }
        Request.cbSize = sizeof(SP_PROPSHEETPAGE_REQUEST);
        Request.PageRequested = SPPSR_SELECT_DEVICE_RESOURCES;
        Request.DeviceInfoSet = hDeviceInfoSet;
        Request.DeviceInfoData = pDeviceInfoData;
        if (!pfnProvider(&Request, AddPropSheetPageProc, (LPARAM)&hPage) || hPage == NULL) {
            return PnPFailure(hPage, ERROR_INVALID_PARAMETER);
        }

        dwError = DetectOnce();
        if (dwError != ERROR_SUCCESS) {
            return PnPFailure(hPage, dwError);
        }

        for (i = 0; i < sizeof(Header); i++) {
            ((BYTE*)&Header)[i] = 0;
        }
        Header.dwSize = PROPSHEETHEADERW_V1_SIZE;
        Header.dwFlags = PSH_NOAPPLYNOW;
        Header.hwndParent = hParent;
        Header.hInstance = ghModule;
        Header.hIcon = NULL;
        Header.pszCaption = SheetCaption();
        Header.nPages = 1;
        Header.nStartPage = 0;
        Header.phpage = &hPage;
        Header.pfnCallback = NULL;

        hInstComCtl32 = LoadLibraryW(COMCTL32_DLL);
        if (hInstComCtl32 == NULL) {
            // Without the common controls no page can be shown or destroyed: the user has
            // been told, and nothing is configured.
            PnPMessage(TEXT("comctl32.dll can't open"));
            SetLastError(ERROR_CANCELLED);
            return FALSE;
        }
        DLComctl_PropertySheet =
            (DL_PROPERTYSHEET)(void*)GetProcAddress(hInstComCtl32, "PropertySheetW");
        if (DLComctl_PropertySheet == NULL) {
            PnPMessage(TEXT("DLComctl_PropertySheet == NULL"));
            FreeLibrary(hInstComCtl32);
            hInstComCtl32 = NULL;
            return PnPFailure(hPage, ERROR_CANCELLED);
        }
        nResult = DLComctl_PropertySheet(&Header);
        FreeLibrary(hInstComCtl32);
        hInstComCtl32 = NULL;
        DLComctl_PropertySheet = NULL;

        if (nResult == -1) {
            return PnPFailure(hPage, ERROR_INVALID_DATA);
        }
        hPage = NULL;  // the sheet destroyed it
        if (nResult == 0) {
            return PnPFailure(NULL, ERROR_CANCELLED);
        }
    }

    if (!GetPnPISAConfig(pDeviceInfoData->DevInst, FORCED_LOG_CONF, &Config)) {
        return PnPFailure(hPage, ERROR_INVALID_DATA);
    }

    DrvSetDeviceIdParameter(&RegAccess, 0, REG_DUMMY_LOAD, 0);
    DrvSetDeviceIdParameter(&RegAccess, 0, REG_CONFIG_ERROR, CONFIG_ERROR_NONE);
    DrvSetDeviceIdParameter(&RegAccess, 0, REG_FIRST_LOAD, 0);
    DrvSetLSIVersion(&fLSIVersion);
    DrvSetConfiguration(&Config);
    DrvSetConfigurationPnPISA(&Config);
    return TRUE;
}
