// Plug and Play resources: the device installer and configuration manager libraries bound
// at run time, the card's device reopened from its stored instance ID, and the resources
// Plug and Play assigned read into a configuration record.

#include "config/hwconfig.h"

// Gives the configuration code access to Plug and Play without linking to its libraries directly.
// The bindings are process-wide state that is either complete or empty: DynalinkSetupAPI fills
// every pointer or releases everything, and UnlinkSetupAPI empties them again. The calls that open
// the device or read its resources therefore belong between those two, and answer with a failure
// when nothing is bound. Reading resources runs one shared walk per resource type, which passes
// each descriptor to a small function that stores it in the configuration record by its position.
HMODULE hInstSetupAPI;
DL_SETUPDIREMOVEDEVICE DLSetupDiRemoveDevice;
DL_SETUPDIDESTROYDEVICEINFOLIST DLSetupDiDestroyDeviceInfoList;
DL_SETUPDIGETDEVICEINSTALLPARAMS DLSetupDiGetDeviceInstallParams;
DL_SETUPDISETDEVICEINSTALLPARAMS DLSetupDiSetDeviceInstallParams;
DL_SETUPDIGETDEVICEINSTANCEID DLSetupDiGetDeviceInstanceId;
DL_SETUPDIGETDEVICEREGISTRYPROPERTY DLSetupDiGetDeviceRegistryProperty;
DL_SETUPDISETDEVICEREGISTRYPROPERTY DLSetupDiSetDeviceRegistryProperty;
DL_SETUPDIGETSELECTEDDRIVER DLSetupDiGetSelectedDriver;
DL_SETUPDIDELETEDEVREGKEY DLSetupDiDeleteDevRegKey;
DL_SETUPDICREATEDEVICEINFOLIST DLSetupDiCreateDeviceInfoList;
DL_SETUPDIOPENDEVICEINFO DLSetupDiOpenDeviceInfo;
HMODULE hInstCfgMgr;
DL_CM_GET_FIRST_LOG_CONF DLCM_Get_First_Log_Conf;
DL_CM_FREE_LOG_CONF_HANDLE DLCM_Free_Log_Conf_Handle;
DL_CM_GET_NEXT_RES_DES DLCM_Get_Next_Res_Des;
DL_CM_GET_RES_DES_DATA DLCM_Get_Res_Des_Data;
DL_CM_FREE_RES_DES_HANDLE DLCM_Free_Res_Des_Handle;

// The registry query counts bytes and the array counts characters: 520 bytes hold 260 of them.
#define PNP_DEVICE_ID_BYTES 520
#define PNP_DEVICE_ID_CHARS (PNP_DEVICE_ID_BYTES / 2)

// I/O ranges in the order the card presents them.
#define IO_RANGE_SB 0
#define IO_RANGE_CODEC 1
#define IO_RANGE_FM 2
#define IO_RANGE_MPU 3
#define IO_RANGE_CTRL 4

// GetProcAddress gives NULL for a name the library does not export, so a failed binding shows up
// later in AllBound rather than here.
#define BIND(module, pointer, type, name) pointer = (type)(void*)GetProcAddress(module, name)

// Callers test these pointers for null to learn whether the libraries are bound, so a pointer
// added above must be cleared here and tested in AllBound too.
static void ClearBindings(void)
{
    DLSetupDiRemoveDevice = NULL;
    DLSetupDiDestroyDeviceInfoList = NULL;
    DLSetupDiGetDeviceInstallParams = NULL;
    DLSetupDiSetDeviceInstallParams = NULL;
    DLSetupDiGetDeviceInstanceId = NULL;
    DLSetupDiGetDeviceRegistryProperty = NULL;
    DLSetupDiSetDeviceRegistryProperty = NULL;
    DLSetupDiGetSelectedDriver = NULL;
    DLSetupDiDeleteDevRegKey = NULL;
    DLSetupDiCreateDeviceInfoList = NULL;
    DLSetupDiOpenDeviceInfo = NULL;
    DLCM_Get_First_Log_Conf = NULL;
    DLCM_Free_Log_Conf_Handle = NULL;
    DLCM_Get_Next_Res_Des = NULL;
    DLCM_Get_Res_Des_Data = NULL;
    DLCM_Free_Res_Des_Handle = NULL;
}

static BOOL AllBound(void)
{
    return DLSetupDiRemoveDevice != NULL && DLSetupDiDestroyDeviceInfoList != NULL &&
           DLSetupDiGetDeviceInstallParams != NULL && DLSetupDiSetDeviceInstallParams != NULL &&
           DLSetupDiGetDeviceInstanceId != NULL && DLSetupDiGetDeviceRegistryProperty != NULL &&
           DLSetupDiSetDeviceRegistryProperty != NULL && DLSetupDiGetSelectedDriver != NULL &&
           DLSetupDiDeleteDevRegKey != NULL && DLSetupDiCreateDeviceInfoList != NULL &&
           DLSetupDiOpenDeviceInfo != NULL && DLCM_Get_First_Log_Conf != NULL &&
           DLCM_Free_Log_Conf_Handle != NULL && DLCM_Get_Next_Res_Des != NULL &&
           DLCM_Get_Res_Des_Data != NULL && DLCM_Free_Res_Des_Handle != NULL;
}

// Leaves nothing bound: every pointer null, whichever library is loaded freed.
static void ReleaseLibraries(void)
{
    // Cleared before the libraries go, so that no pointer is left aimed at unloaded code.
    ClearBindings();
    // The null tests let this run after a partial load, when only SETUPAPI.DLL is in, and make a
    // repeated call harmless.
    if (hInstCfgMgr != NULL) {
        FreeLibrary(hInstCfgMgr);
        hInstCfgMgr = NULL;
    }
    if (hInstSetupAPI != NULL) {
        FreeLibrary(hInstSetupAPI);
        hInstSetupAPI = NULL;
    }
}

BOOL DynalinkSetupAPI(void)
{
    hInstSetupAPI = LoadLibraryW(TEXT("SETUPAPI.DLL"));
    if (hInstSetupAPI == NULL) {
        return FALSE;
    }
    BIND(hInstSetupAPI, DLSetupDiRemoveDevice, DL_SETUPDIREMOVEDEVICE, "SetupDiRemoveDevice");
    BIND(hInstSetupAPI, DLSetupDiDestroyDeviceInfoList, DL_SETUPDIDESTROYDEVICEINFOLIST,
         "SetupDiDestroyDeviceInfoList");
    // Functions that take text or text-bearing records are exported under a W name for wide
    // characters; the name is looked up as a plain string, so the suffix must be spelled out.
    BIND(hInstSetupAPI, DLSetupDiGetDeviceInstallParams, DL_SETUPDIGETDEVICEINSTALLPARAMS,
         "SetupDiGetDeviceInstallParamsW");
    BIND(hInstSetupAPI, DLSetupDiSetDeviceInstallParams, DL_SETUPDISETDEVICEINSTALLPARAMS,
         "SetupDiSetDeviceInstallParamsW");
    BIND(hInstSetupAPI, DLSetupDiGetDeviceInstanceId, DL_SETUPDIGETDEVICEINSTANCEID,
         "SetupDiGetDeviceInstanceIdW");
    BIND(hInstSetupAPI, DLSetupDiGetDeviceRegistryProperty, DL_SETUPDIGETDEVICEREGISTRYPROPERTY,
         "SetupDiGetDeviceRegistryPropertyW");
    BIND(hInstSetupAPI, DLSetupDiSetDeviceRegistryProperty, DL_SETUPDISETDEVICEREGISTRYPROPERTY,
         "SetupDiSetDeviceRegistryPropertyW");
    BIND(hInstSetupAPI, DLSetupDiGetSelectedDriver, DL_SETUPDIGETSELECTEDDRIVER,
         "SetupDiGetSelectedDriverW");
    BIND(hInstSetupAPI, DLSetupDiDeleteDevRegKey, DL_SETUPDIDELETEDEVREGKEY,
         "SetupDiDeleteDevRegKey");
    BIND(hInstSetupAPI, DLSetupDiCreateDeviceInfoList, DL_SETUPDICREATEDEVICEINFOLIST,
         "SetupDiCreateDeviceInfoList");
    BIND(hInstSetupAPI, DLSetupDiOpenDeviceInfo, DL_SETUPDIOPENDEVICEINFO,
         "SetupDiOpenDeviceInfoW");

    hInstCfgMgr = LoadLibraryW(TEXT("CFGMGR32.DLL"));
    if (hInstCfgMgr == NULL) {
        ReleaseLibraries();
        return FALSE;
    }
    BIND(hInstCfgMgr, DLCM_Get_First_Log_Conf, DL_CM_GET_FIRST_LOG_CONF, "CM_Get_First_Log_Conf");
    BIND(hInstCfgMgr, DLCM_Free_Log_Conf_Handle, DL_CM_FREE_LOG_CONF_HANDLE,
         "CM_Free_Log_Conf_Handle");
    BIND(hInstCfgMgr, DLCM_Get_Next_Res_Des, DL_CM_GET_NEXT_RES_DES, "CM_Get_Next_Res_Des");
    BIND(hInstCfgMgr, DLCM_Get_Res_Des_Data, DL_CM_GET_RES_DES_DATA, "CM_Get_Res_Des_Data");
    BIND(hInstCfgMgr, DLCM_Free_Res_Des_Handle, DL_CM_FREE_RES_DES_HANDLE,
         "CM_Free_Res_Des_Handle");

    // One missing export fails the whole binding, which lets other code test a single pointer and
    // rely on the rest.
    if (!AllBound()) {
        ReleaseLibraries();
        return FALSE;
    }
    return TRUE;
}

BOOL UnlinkSetupAPI(void)
{
    ReleaseLibraries();
    return TRUE;
}

// On success the caller owns the returned set and must destroy it while the library is still
// bound, since unbinding clears the pointer to the destroy function. Every failure returns
// INVALID_HANDLE_VALUE, not NULL.
HDEVINFO OpenPnPDeviceInstance(HWND hParent, PSP_DEVINFO_DATA pDeviceInfoData)
{
    // One character longer than the query may fill: 520 bytes cover indexes 0 to 259, and index
    // 260 keeps the terminator.
    WCHAR szInstanceId[PNP_DEVICE_ID_CHARS + 1];
    HDEVINFO hDeviceInfoSet;

    // The destroy function is required up front because the failure path below needs it.
    if (DLSetupDiCreateDeviceInfoList == NULL || DLSetupDiOpenDeviceInfo == NULL ||
        DLSetupDiDestroyDeviceInfoList == NULL) {
        return INVALID_HANDLE_VALUE;
    }
    szInstanceId[PNP_DEVICE_ID_CHARS] = 0;  // the stored text may lack its terminator
    if (CorvexQueryDeviceIdStringParameter(&RegAccess, 0, REG_PNP_DEVICE, szInstanceId,
                                           PNP_DEVICE_ID_BYTES) != ERROR_SUCCESS) {
        return INVALID_HANDLE_VALUE;
    }
    // With no class given, the set can take a device of any setup class.
    hDeviceInfoSet = DLSetupDiCreateDeviceInfoList(NULL, hParent);
    if (hDeviceInfoSet == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    // The library checks this size to recognise the record's layout, so it must be set before the
    // call.
    pDeviceInfoData->cbSize = sizeof(SP_DEVINFO_DATA);
    if (!DLSetupDiOpenDeviceInfo(hDeviceInfoSet, szInstanceId, hParent, 0, pDeviceInfoData)) {
        DLSetupDiDestroyDeviceInfoList(hDeviceInfoSet);
        return INVALID_HANDLE_VALUE;
    }
    return hDeviceInfoSet;
}

// Walks the descriptors of one resource type, handing each one's data to pfnTake with its
// position. Each handle is released once the next one is obtained. FALSE when a
// descriptor's data cannot be read.
typedef void (*TAKE_RESOURCE)(HARDWARE_CONFIG* pConfig, DWORD dwIndex, const BYTE* pData);

// With two descriptors A and B, the first pass takes A at position 0, the second obtains B, frees
// A and takes B at position 1, and the third finds nothing, leaving B to be freed after the loop
// and a count of 2. No descriptor at all gives TRUE with a count of 0.
static BOOL WalkResources(LOG_CONF hLogConf, RESOURCEID ResourceType, ULONG cbData,
                          TAKE_RESOURCE pfnTake, HARDWARE_CONFIG* pConfig, DWORD* pdwCount)
{
    // Sized for the I/O record, so cbData must not exceed that.
    BYTE abData[sizeof(IO_RESOURCE)];
    // The search starts from the configuration handle itself, which stands in for a previous
    // descriptor. The caller owns it, hence the comparisons that keep it from being freed here.
    RES_DES hCurrent = (RES_DES)hLogConf;
    RES_DES hNext;
    BOOL fResult = TRUE;

    *pdwCount = 0;
    while (DLCM_Get_Next_Res_Des(&hNext, hCurrent, ResourceType, NULL, 0) == CR_SUCCESS) {
        if (hCurrent != (RES_DES)hLogConf) {
            DLCM_Free_Res_Des_Handle(hCurrent);
        }
        hCurrent = hNext;
        if (DLCM_Get_Res_Des_Data(hCurrent, abData, cbData, 0) != CR_SUCCESS) {
            // Leaves hCurrent set, so the release after the loop also covers the descriptor that
            // could not be read.
            fResult = FALSE;
            break;
        }
        pfnTake(pConfig, *pdwCount, abData);
        (*pdwCount)++;
    }
    if (hCurrent != (RES_DES)hLogConf) {
        DLCM_Free_Res_Des_Handle(hCurrent);
    }
    return fResult;
}

// Descriptor data arrives as bytes; copy it into its record rather than cast (alignment).
static void CopyResourceData(void* pRecord, const BYTE* pData, UINT cbRecord)
{
    UINT i;

    for (i = 0; i < cbRecord; i++) {
        ((BYTE*)pRecord)[i] = pData[i];
    }
}

static void TakeIo(HARDWARE_CONFIG* pConfig, DWORD dwIndex, const BYTE* pData)
{
    IO_RESOURCE Io;
    DWORD dwBase;

    CopyResourceData(&Io, pData, sizeof(Io));
    dwBase = (DWORD)Io.IO_Header.IOD_Alloc_Base;
    switch (dwIndex) {
    case IO_RANGE_SB:
        pConfig->dwSbPort = dwBase;
        break;
    case IO_RANGE_CODEC:
        pConfig->dwPort = dwBase;
        break;
    case IO_RANGE_FM:
        pConfig->dwFmPort = dwBase;
        break;
    case IO_RANGE_MPU:
        pConfig->dwMpuPort = dwBase;
        // GetPnPISAConfig reads this flag when it settles the interrupts, so the I/O walk must
        // come before the interrupt walk.
        pConfig->dwMpuEnabled = 1;
        break;
    case IO_RANGE_CTRL:
        pConfig->dwCtrlPort = dwBase;
        break;
    default:
        break;
    }
}

// Channels 1 then 3 give dwDmaChannel 1, dwDmaIn 3 and dual DMA; 1 then 1 gives single mode. The
// second channel is compared with the first, so position 0 must be handled first.
static void TakeDma(HARDWARE_CONFIG* pConfig, DWORD dwIndex, const BYTE* pData)
{
    DMA_RESOURCE Dma;

    CopyResourceData(&Dma, pData, sizeof(Dma));
    if (!CheckDefaultValid(Dma.DMA_Header.DD_Alloc_Chan, gbDMAINsCorvex2)) {
        // The record keeps its earlier value, but WalkResources still counts the descriptor.
        return;
    }
    if (dwIndex == 0) {
        pConfig->dwDmaChannel = Dma.DMA_Header.DD_Alloc_Chan;
        return;
    }
    pConfig->dwDmaIn = Dma.DMA_Header.DD_Alloc_Chan;
    if (pConfig->dwDmaIn != pConfig->dwDmaChannel) {
        pConfig->dwDualDma = 1;
        pConfig->dwSingleModeDma = 0;
    } else {
        pConfig->dwDualDma = 0;
        pConfig->dwSingleModeDma = 1;
    }
}

// Position 0 is the codec's interrupt and position 1 the MPU's, each checked against its own
// table; a refused number or a later position changes nothing.
static void TakeIrq(HARDWARE_CONFIG* pConfig, DWORD dwIndex, const BYTE* pData)
{
    IRQ_RESOURCE Irq;

    CopyResourceData(&Irq, pData, sizeof(Irq));
    if (dwIndex == 0 && CheckDefaultValid(Irq.IRQ_Header.IRQD_Alloc_Num, gbInterruptsCorvex2)) {
        pConfig->dwInterrupt = Irq.IRQ_Header.IRQD_Alloc_Num;
    } else if (dwIndex == 1 &&
               CheckDefaultValid(Irq.IRQ_Header.IRQD_Alloc_Num, gbMPUInterruptsCorvex2)) {
        pConfig->dwMpuInt = Irq.IRQ_Header.IRQD_Alloc_Num;
    }
}

// On FALSE the record may be partly filled, so callers should use it only after TRUE. The
// configuration handle is freed on every path once it has been obtained.
BOOL GetPnPISAConfig(DEVINST dnDevInst, ULONG ulLogConfType, HARDWARE_CONFIG* pConfig)
{
    LOG_CONF hLogConf;
    DWORD dwCount;

    // Comes first because the walks write only the fields for which a resource is found.
    InitConfiguration(pConfig);
    if (DLCM_Get_First_Log_Conf == NULL ||
        DLCM_Get_First_Log_Conf(&hLogConf, dnDevInst, ulLogConfType) != CR_SUCCESS) {
        return FALSE;
    }

    if (!WalkResources(hLogConf, ResType_IO, sizeof(IO_RESOURCE), TakeIo, pConfig, &dwCount)) {
        DLCM_Free_Log_Conf_Handle(hLogConf);
        return FALSE;
    }

    if (!WalkResources(hLogConf, ResType_DMA, sizeof(DMA_RESOURCE), TakeDma, pConfig, &dwCount)) {
        DLCM_Free_Log_Conf_Handle(hLogConf);
        return FALSE;
    }
    // A lone channel reaches TakeDma at position 0 only, where no mode is set, so the mode is
    // settled here: channel 1 alone serves as dwDmaIn as well.
    if (dwCount == 1) {
        pConfig->dwDualDma = 0;
        pConfig->dwSingleModeDma = 1;
        pConfig->dwDmaIn = pConfig->dwDmaChannel;
    }

    if (!WalkResources(hLogConf, ResType_IRQ, sizeof(IRQ_RESOURCE), TakeIrq, pConfig, &dwCount)) {
        DLCM_Free_Log_Conf_Handle(hLogConf);
        return FALSE;
    }
    // With interrupt 5 alone and an MPU range present, dwMpuInt becomes 5 too; without that range
    // it is left as it was.
    if (dwCount == 1 && pConfig->dwMpuEnabled) {
        // The MPU-401 shares the codec's interrupt.
        pConfig->dwMpuInt = pConfig->dwInterrupt;
    }

    pConfig->dwDmaBufferSize = DEFAULT_DMA_BUFFER_SIZE;
    DLCM_Free_Log_Conf_Handle(hLogConf);
    return TRUE;
}
