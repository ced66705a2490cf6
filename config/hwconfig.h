// The configuration side: the hardware configuration record and its registry form, the
// defaults from the language-neutral string table, the configure/install/remove flows,
// Plug and Play resources, the dialogs and the message boxes.
#pragma once

#include "driver/corvex.h"
#include "driver/drvparams.h"

// ---- The hardware configuration record ---------------------------------------------------------
#define MIXER_SETTINGS_ENTRIES 33
// Counts WORDs, not DWORDs: 20 entries take 40 bytes. The default id table in hwconfig.cpp has the
// same length.
#define VOLUME_MAX_ENTRIES 20

typedef struct HARDWARE_CONFIG {
    DWORD dwPort;           // codec (wave) base port
    DWORD dwInterrupt;      // codec IRQ
    DWORD dwDmaIn;          // recording DMA channel
    DWORD dwDmaChannel;     // playback DMA channel
    DWORD dwDualDma;        // 1: recording has its own channel
    DWORD dwMpuEnabled;     // 1: MPU-401 interface on
    DWORD dwMpuPort;
    DWORD dwMpuInt;
    DWORD dwSbPort;         // fixed-function ports, written by the Plug and Play path only
    DWORD dwFmPort;
    DWORD dwCtrlPort;
    // 16384 if the registry has no value; InitConfiguration sets it to 0xFFFFFFFF.
    DWORD dwDmaBufferSize;
    DWORD dwSingleModeDma;  // 1: one channel serves both directions
    // Each entry packs two 16-bit values, low half and high half; a record source entry has its
    // source code in the low half and 0 in the high half.
    DWORD MixerSettings[MIXER_SETTINGS_ENTRIES];
    // Starts on a DWORD boundary and has an even number of WORDs, so the record has no padding at
    // its end.
    WORD VolumeMax[VOLUME_MAX_ENTRIES];
} HARDWARE_CONFIG;
static_assert(sizeof(HARDWARE_CONFIG) == 13 * 4 + 132 + 40, "HARDWARE_CONFIG layout");
static_assert(offsetof(HARDWARE_CONFIG, MixerSettings) == 52, "MixerSettings offset");
static_assert(offsetof(HARDWARE_CONFIG, VolumeMax) == 184, "VolumeMax offset");

// Registry value names.
#define REG_PORT TEXT("Port")
#define REG_INTERRUPT TEXT("Interrupt")
#define REG_DMA_IN TEXT("DMA In")
#define REG_DMA_CHANNEL TEXT("DmaChannel")
#define REG_DUAL_DMA TEXT("Dual DMA")
#define REG_MPU_ENABLED TEXT("MPUEnabled")
#define REG_MPU_PORT TEXT("MPU Port")
#define REG_MPU_INT TEXT("MPU Int")
#define REG_SB_PORT TEXT("SB Port")
#define REG_FM_PORT TEXT("FM Port")
#define REG_CTRL_PORT TEXT("CTRL Port")
#define REG_DMA_BUFFER_SIZE TEXT("Dma Buffer Size")
#define REG_SINGLE_MODE_DMA TEXT("Single Mode DMA")
#define REG_MIXER_SETTINGS TEXT("Mixer Settings")
#define REG_VOLUME_MAX TEXT("Volume Max")
#define REG_LSI_VERSION TEXT("LSI Version")
#define REG_CONFIG_ERROR TEXT("Configuration Error")
#define REG_FIRST_LOAD TEXT("First Load")
#define REG_DUMMY_LOAD TEXT("Dummy Load")
#define REG_PNPBIOS TEXT("PnPBIOS")
#define REG_PNP_DEVICE TEXT("PnP Device")
// 1: a removal took the Plug and Play device away but could not delete the service.
#define REG_PNP_DEVICE_REMOVED TEXT("PnP Device Removed")
#define REG_POWER_STATUS TEXT("Power Status")
#define REG_FUNCTION_FLAG TEXT("fFunctionFlag")
#define REG_HW_INFO TEXT("Hw Info")
#define REG_MIC_20DB TEXT("Mic 20dB")
#define REG_CPL_DATA TEXT("CPL Data")

#define CORVEX_SERVICE TEXT("corvex")
#define CORVEX_DRIVER_TYPE SERVICE_KERNEL_DRIVER

#define LSI_VERSION_NONE 0xFFFFFFFF
#define LSI_VERSION_CORVEX2 0x20
#define LSI_VERSION_CORVEX3_FIRST 0x30
#define LSI_VERSION_CORVEX3_LAST 0x33
#define CONFIG_ERROR_NONE 0xFFFFFFFF
#define CONFIG_ERROR_NO_CHIP 1
#define CONFIG_ERROR_NO_IRQ 2
#define CONFIG_ERROR_NO_DMA 3
#define CONFIG_ERROR_NOT_RESPONDING 4
#define CONFIG_ERROR_IN_USE 16
#define DEFAULT_DMA_BUFFER_SIZE 16384
#define CHOICE_END 0xFFFF
#define FUNCTION_FLAG_WORDS 10
#define FUNCTION_FLAG_DMA7 3  // word of fFunctionFlag: a Corvex3 offers DMA channel 7
#define RESOURCE_TEXT_CHARS 100

// ---- Globals ------------------------------------------------------------------------------------
extern HARDWARE_CONFIG CurrentConfig;
// Source of most fallbacks in DrvGetConfiguration; while it is unfilled, those fallbacks are 0.
extern HARDWARE_CONFIG HardwareResourceDefault;
extern DWORD fFirst;
extern DWORD fDummyLoad;
extern DWORD fPnPBIOS;
extern BYTE bInstall;
// DetectOnce passes its address to DrvSaveLSIVersion through DrvConfigureDriver and then reloads
// it from the registry. The captions and the family tests depend on it.
extern DWORD fLSIVersion;
extern DWORD fHwResourceInfo;
extern DWORD fFunctionFlag[FUNCTION_FLAG_WORDS];
extern DWORD NumberOfCards;
extern DWORD fKernelFail;

// Choice tables, each ended by CHOICE_END. The third entries of the two Corvex2 DMA tables
// become 7 on a Corvex3 with the DMA-7 option.
extern DWORD gwPortsCorvex2[];
extern DWORD gbInterruptsCorvex2[];
extern DWORD gbInterruptsCorvex2Second[];
extern DWORD gbDMAsCorvex2[];
extern DWORD gbDMAINsCorvex2[];
extern DWORD gwMPUPortsCorvex2[];
extern DWORD gbMPUInterruptsCorvex2[];
extern DWORD gbMPUInterruptsCorvex2Second[];
extern DWORD gwPortsCorvex[];
extern DWORD gbInterruptsCorvex[];
extern DWORD gbDMAsCorvex[];
// Runs parallel to gbDMAsCorvex by index: playback on 0 records on 1, playback on 1 or 3 records
// on 0. Reordering one table means reordering the other.
extern DWORD gbDMAINsCorvex[];
extern DWORD gwMPUPortsCorvex[];
extern DWORD gbMPUInterruptsCorvex[];

// ---- Hardware configuration record and registry form ----------------------------------------------
HARDWARE_CONFIG* DrvGetConfiguration(HARDWARE_CONFIG* pConfig);
BOOL DrvSetConfiguration(const HARDWARE_CONFIG* pConfig);
// Called after DrvSetConfiguration on the Plug and Play path with the same record.
BOOL DrvSetConfigurationPnPISA(const HARDWARE_CONFIG* pConfig);
BOOL DrvSetLSIVersion(DWORD* pdwVersion);
BOOL CmpConfig(const HARDWARE_CONFIG* pA, const HARDWARE_CONFIG* pB);
void InitConfiguration(HARDWARE_CONFIG* pConfig);
WORD whatoius(LPCWSTR lpText);
DWORD whtodw(LPCWSTR lpText);
int strcmpw(LPCWSTR lpA, LPCWSTR lpB);
BOOL CheckDefaultValid(DWORD dwValue, const DWORD* pTable);
// The configuration cycle's callbacks (DrvConfigureDriver passes one pointer-sized value).
BOOL DrvSaveConfiguration(DWORD_PTR dwConfig);
BOOL DrvSaveLSIVersion(DWORD_PTR dwVersion);

// Chip model of a version as "LSI Version" reports it.
BOOL IsCorvex2Family(DWORD dwVersion);
BOOL IsCorvex3(DWORD dwVersion);
// Whether a Corvex3 offers DMA channel 7, and makes the Corvex2 DMA tables say so.
BOOL HasDma7Option(void);
void ApplyDma7Option(void);
// Loads a string of the module's table (at most RESOURCE_TEXT_CHARS characters).
void LoadResourceText(UINT uId, LPWSTR lpBuffer);

// ---- Defaults -----------------------------------------------------------------------------------------
HARDWARE_CONFIG* DrvGetDefaultValueFromResource(HARDWARE_CONFIG* pConfig);
// Takes the whole record by value, so changes made inside do not reach the caller's copy.
BOOL DrvSetDefaultValue(HARDWARE_CONFIG Config);
// Has to succeed before the detection load starts; DetectOnce turns FALSE into ERROR_CANTWRITE.
BOOL SetValueBeforeDummyLoad(void);

// ---- Message boxes and interface language ---------------------------------------------------------------
BOOL SetLangCorvex(BYTE bLanguageSet);
// The compiler cannot check the variable arguments, so their number and types must suit the string
// named by uId.
void AlertBox(HWND hOwner, UINT uId, ...);

// ---- Plug and Play resource discovery ------------------------------------------------------------------
typedef BOOL (WINAPI* DL_SETUPDIREMOVEDEVICE)(HDEVINFO, PSP_DEVINFO_DATA);
// GetProcAddress returns an untyped address, so each of these types must agree exactly with the
// export it is bound to, including the WINAPI calling convention.
typedef BOOL (WINAPI* DL_SETUPDIDESTROYDEVICEINFOLIST)(HDEVINFO);
typedef BOOL (WINAPI* DL_SETUPDIGETDEVICEINSTALLPARAMS)(HDEVINFO, PSP_DEVINFO_DATA,
                                                        PSP_DEVINSTALL_PARAMS_W);
typedef BOOL (WINAPI* DL_SETUPDISETDEVICEINSTALLPARAMS)(HDEVINFO, PSP_DEVINFO_DATA,
                                                        PSP_DEVINSTALL_PARAMS_W);
// PWSTR here calls for the wide-character export, the one with the W suffix.
typedef BOOL (WINAPI* DL_SETUPDIGETDEVICEINSTANCEID)(HDEVINFO, PSP_DEVINFO_DATA, PWSTR, DWORD,
                                                     PDWORD);
typedef BOOL (WINAPI* DL_SETUPDIGETDEVICEREGISTRYPROPERTY)(HDEVINFO, PSP_DEVINFO_DATA, DWORD,
                                                           PDWORD, PBYTE, DWORD, PDWORD);
typedef BOOL (WINAPI* DL_SETUPDISETDEVICEREGISTRYPROPERTY)(HDEVINFO, PSP_DEVINFO_DATA, DWORD,
                                                           const BYTE*, DWORD);
typedef BOOL (WINAPI* DL_SETUPDIGETSELECTEDDRIVER)(HDEVINFO, PSP_DEVINFO_DATA,
                                                   PSP_DRVINFO_DATA_W);
typedef BOOL (WINAPI* DL_SETUPDIDELETEDEVREGKEY)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, DWORD, DWORD);
typedef HDEVINFO (WINAPI* DL_SETUPDICREATEDEVICEINFOLIST)(const GUID*, HWND);
typedef BOOL (WINAPI* DL_SETUPDIOPENDEVICEINFO)(HDEVINFO, PCWSTR, HWND, DWORD,
                                                PSP_DEVINFO_DATA);
// The CM functions return a CONFIGRET whose success value CR_SUCCESS is 0, the reverse of the BOOL
// results above; compare with CR_SUCCESS rather than testing for nonzero.
typedef CONFIGRET (WINAPI* DL_CM_GET_FIRST_LOG_CONF)(PLOG_CONF, DEVINST, ULONG);
// A logical configuration handle needs releasing even when only its existence was of interest, as
// in PageWanted.
typedef CONFIGRET (WINAPI* DL_CM_FREE_LOG_CONF_HANDLE)(LOG_CONF);
typedef CONFIGRET (WINAPI* DL_CM_GET_NEXT_RES_DES)(PRES_DES, RES_DES, RESOURCEID, PRESOURCEID,
                                                   ULONG);
typedef CONFIGRET (WINAPI* DL_CM_GET_RES_DES_DATA)(RES_DES, PVOID, ULONG, ULONG);
typedef CONFIGRET (WINAPI* DL_CM_FREE_RES_DES_HANDLE)(RES_DES);

extern HMODULE hInstSetupAPI;
extern DL_SETUPDIREMOVEDEVICE DLSetupDiRemoveDevice;
extern DL_SETUPDIDESTROYDEVICEINFOLIST DLSetupDiDestroyDeviceInfoList;
// DoPnPDialog tests this pointer and DLCM_Get_First_Log_Conf for NULL before use, and fails with
// ERROR_INVALID_FUNCTION if either is unbound.
extern DL_SETUPDIGETDEVICEINSTALLPARAMS DLSetupDiGetDeviceInstallParams;
extern DL_SETUPDISETDEVICEINSTALLPARAMS DLSetupDiSetDeviceInstallParams;
extern DL_SETUPDIGETDEVICEINSTANCEID DLSetupDiGetDeviceInstanceId;
extern DL_SETUPDIGETDEVICEREGISTRYPROPERTY DLSetupDiGetDeviceRegistryProperty;
extern DL_SETUPDISETDEVICEREGISTRYPROPERTY DLSetupDiSetDeviceRegistryProperty;
extern DL_SETUPDIGETSELECTEDDRIVER DLSetupDiGetSelectedDriver;
extern DL_SETUPDIDELETEDEVREGKEY DLSetupDiDeleteDevRegKey;
extern DL_SETUPDICREATEDEVICEINFOLIST DLSetupDiCreateDeviceInfoList;
extern DL_SETUPDIOPENDEVICEINFO DLSetupDiOpenDeviceInfo;
extern HMODULE hInstCfgMgr;
extern DL_CM_GET_FIRST_LOG_CONF DLCM_Get_First_Log_Conf;
extern DL_CM_FREE_LOG_CONF_HANDLE DLCM_Free_Log_Conf_Handle;
extern DL_CM_GET_NEXT_RES_DES DLCM_Get_Next_Res_Des;
extern DL_CM_GET_RES_DES_DATA DLCM_Get_Res_Des_Data;
extern DL_CM_FREE_RES_DES_HANDLE DLCM_Free_Res_Des_Handle;

BOOL DynalinkSetupAPI(void);
BOOL UnlinkSetupAPI(void);
HDEVINFO OpenPnPDeviceInstance(HWND hParent, PSP_DEVINFO_DATA pDeviceInfoData);
// DoPnPDialog passes a record already filled by DrvGetConfiguration, so a field this call does not
// set keeps its registry or fallback value. FALSE ends the page before anything of the
// configuration is saved.
BOOL GetPnPISAConfig(DEVINST dnDevInst, ULONG ulLogConfType, HARDWARE_CONFIG* pConfig);

// ---- Configure, install and remove ---------------------------------------------------------------------
LRESULT DrvConfig(HWND hParent, HMODULE hModule);
LRESULT ConfigRemove(HWND hParent);
BOOL InstallPnPDevice(HDEVINFO hDeviceInfoSet, PSP_DEVINFO_DATA pDeviceInfoData);

// ---- Hardware configuration dialog ---------------------------------------------------------------------
#define DLG_ABOUT 10
#define DLG_CONFIG 11

#define IDC_ABOUT 43
#define IDC_TITLE 1052
#define IDC_PORT 1034
#define IDC_IRQ 1035
#define IDC_DUAL_DMA 1001
#define IDC_DUAL_DMA_LABEL 1062
#define IDC_PLAY_HEADING 1044
#define IDC_RECORD_HEADING 1045
#define IDC_PLAY_DMA1 1002
#define IDC_PLAY_DMA2 1003
#define IDC_PLAY_DMA3 1004
#define IDC_RECORD_DMA1 1046
#define IDC_RECORD_DMA2 1047
#define IDC_RECORD_DMA3 1048
#define IDC_RECORD_PAIR1 1049
#define IDC_RECORD_PAIR2 1050
#define IDC_RECORD_PAIR3 1051
#define IDC_MPU_ENABLE 1036
#define IDC_MPU_PORT 1037
#define IDC_MPU_IRQ 1038
#define IDC_ABOUT_VERSION 100
#define IDC_ABOUT_TITLE 500

// Half of RESOURCE_TEXT_CHARS: LoadResourceText assumes 100 characters and must not be given
// DialCancel directly.
#define DIAL_CANCEL_CHARS 50
extern WCHAR DialCancel[DIAL_CANCEL_CHARS];
extern const WCHAR gszHelpFile[];

INT_PTR CALLBACK ConfigDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK DlgAboutProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
HARDWARE_CONFIG* GetUserConfig(HARDWARE_CONFIG* pConfig, HWND hDlg);
void ShowDMAWindow(HWND hDlg, int idShow1, int idShow2, int idShow3, int idHide1, int idHide2,
                   int idHide3);

// ---- Plug and Play property page --------------------------------------------------------------------------
extern HMODULE hInstComCtl32;
// The result has three outcomes for DoPnPDialog: -1 is a failure, 0 a cancelled sheet, and
// anything else goes on to save the assigned resources.
typedef INT_PTR (WINAPI* DL_PROPERTYSHEET)(LPCPROPSHEETHEADERW);
// Only for a page that no sheet has taken over. A sheet that has run destroys its own pages, so
// DoPnPDialog clears its handle afterwards to prevent a second destruction.
typedef BOOL (WINAPI* DL_DESTROYPROPERTYSHEETPAGE)(HPROPSHEETPAGE);
// Valid only while COMCTL32 is loaded; DoPnPDialog sets it back to NULL after FreeLibrary.
extern DL_PROPERTYSHEET DLComctl_PropertySheet;
extern DL_DESTROYPROPERTYSHEETPAGE DLComctl_DestroyPropertySheetPage;
// Used with GetModuleHandleW, which does not load anything: setupapi.dll must already be in the
// process.
extern const WCHAR g_szSetupApiDll[];

// Shows the resource page if one is wanted, running the detection first, then saves the assigned
// resources. FALSE also covers a user who cancelled the sheet.
BOOL DoPnPDialog(HDEVINFO hDeviceInfoSet, PSP_DEVINFO_DATA pDeviceInfoData, HWND hParent);
// lParam is the address of an HPROPSHEETPAGE, and each call overwrites it, so it suits a request
// that yields a single page.
BOOL CALLBACK AddPropSheetPageProc(HPROPSHEETPAGE hPage, LPARAM lParam);

// ---- String table ids -------------------------------------------------------------------------------------
#define IDS_ALERT_CAPTION 1
#define IDS_IRQ_CHANGED 3
#define IDS_NO_IRQ 4
#define IDS_PORT_MOVED 5
// Shown by DetectOnce when the detection load left no usable chip version.
#define IDS_NOT_DETECTED 6
#define IDS_DMA_CHANGED 8
#define IDS_NOT_RESPONDING 21
#define IDS_UNEXPECTED 22
#define IDS_NO_DMA 23
#define IDS_CANNOT_REMOVE 24
#define IDS_BUSY 30
#define IDS_CANCEL 33
#define IDS_DRQ0 70
#define IDS_DRQ1 71
#define IDS_DRQ3 72
#define IDS_PAIR_DRQ1 73
#define IDS_PAIR_DRQ0 74
#define IDS_PAIR_DRQ0_B 75
#define IDS_TITLE_CORVEX3 76
#define IDS_TITLE_CORVEX2 77
#define IDS_TITLE_CORVEX 78
#define IDS_DRQ7 79
#define IDS_MAPPER_FM 1053
#define IDS_MAPPER_MIDI 1054
// The default tables in hwconfig.cpp use string ids from 321 to 432 by bare number, without names
// here; a new id has to stay clear of them.
#define IDS_DELETE_OLD_SERVICE 451
