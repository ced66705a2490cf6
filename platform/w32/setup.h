// Device installer (SETUPAPI), configuration manager (CFGMGR32) and property-sheet
// (COMCTL32) subset, bound at run time by the configuration flows.
// Layouts follow the platform's: setup records natural on 64-bit hosts (pack 8), the
// configuration manager's resource records byte-packed.
#pragma once

#include "base.h"
#include "reg.h"
#include "ui.h"

#ifndef GUID_DEFINED
#define GUID_DEFINED
// Gives a caller the records, codes and calls to open a device in a device information set, read
// or change its properties, list its resources and show its resource page in a property sheet.
// SetupDiOpenDeviceInfoW fills the SP_DEVINFO_DATA that names the device in later setup calls, and
// its DevInst carries the device over to the configuration manager. There a logical configuration
// is opened first and its resource descriptors are walked one after another. Setup calls return
// BOOL but configuration manager calls return zero for success, so the two need opposite tests.
typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
#endif
typedef GUID* LPGUID;

// ---- SETUPAPI -----------------------------------------------------------------------------
typedef PVOID HDEVINFO;
typedef PVOID HSPFILEQ;
typedef UINT (CALLBACK* PSP_FILE_CALLBACK_W)(PVOID Context, UINT Notification, UINT_PTR Param1,
                                             UINT_PTR Param2);

// Setup errors have the top three bits set (0xE0000000), which keeps them apart from the small
// system error numbers that GetLastError also returns.
#define ERROR_NO_SUCH_DEVINST ((DWORD)0xE000020B)
#define ERROR_INVALID_DEVINST_NAME ((DWORD)0xE0000205)
#define ERROR_NO_DRIVER_SELECTED ((DWORD)0xE0000203)
#define ERROR_KEY_DOES_NOT_EXIST ((DWORD)0xE0000204)
#define ERROR_INVALID_REG_PROPERTY ((DWORD)0xE0000209)

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define SPDRP_MAXIMUM_PROPERTY 0x00000024

// Bits of SP_DEVINSTALL_PARAMS_W.Flags. Either of the first two means that a restart is wanted, so
// one test for both uses the mask 0x180.
#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100
#define DI_QUIETINSTALL 0x00800000

#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002
#define DICS_FLAG_CONFIGGENERAL 0x00000004
#define DIREG_DEV 0x00000001
#define DIREG_DRV 0x00000002
// A value of its own, not DIREG_DEV | DIREG_DRV, which would be 3.
#define DIREG_BOTH 0x00000004

#define SPPSR_SELECT_DEVICE_RESOURCES 1

#define LINE_LEN 256
#define MAX_DEVICE_ID_LEN 200

typedef struct _SP_DEVINFO_DATA {
    // Set to sizeof before the record is passed in, since setup calls reject an unexpected size.
    // That is 32 bytes on a 64-bit host and 28 on a 32-bit one.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// Read it with SetupDiGetDeviceInstallParamsW, change it and write it back with the Set call, so
// that flags already in place survive. On a 64-bit host DriverPath ends at byte 580 and tail
// padding brings the size to 584.
typedef struct _SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PSP_FILE_CALLBACK_W InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    HSPFILEQ FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_W, *PSP_DEVINSTALL_PARAMS_W;

typedef struct _SP_DRVINFO_DATA_V1_W {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[LINE_LEN];
    WCHAR MfgName[LINE_LEN];
    WCHAR ProviderName[LINE_LEN];
} SP_DRVINFO_DATA_V1_W, *PSP_DRVINFO_DATA_V1_W;

typedef struct _SP_DRVINFO_DATA_V2_W {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[LINE_LEN];
    WCHAR MfgName[LINE_LEN];
    WCHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    // Four 16-bit parts with the major number on top, so versions compare as plain integers: 5.1
    // is 0x0005000100000000.
    DWORDLONG DriverVersion;
} SP_DRVINFO_DATA_V2_W, *PSP_DRVINFO_DATA_V2_W;
typedef SP_DRVINFO_DATA_V2_W SP_DRVINFO_DATA_W;
typedef PSP_DRVINFO_DATA_V2_W PSP_DRVINFO_DATA_W;

typedef struct _SP_PROPSHEETPAGE_REQUEST {
    DWORD cbSize;
    DWORD PageRequested;
    HDEVINFO DeviceInfoSet;
    PSP_DEVINFO_DATA DeviceInfoData;
} SP_PROPSHEETPAGE_REQUEST, *PSP_PROPSHEETPAGE_REQUEST;

BOOL WINAPI SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet,
                                           PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);
BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet,
                                           PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);
// DeviceInstanceIdSize counts characters, while the registry property calls below count bytes.
BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE* PropertyBuffer,
                                              DWORD PropertyBufferSize);
BOOL WINAPI SetupDiGetSelectedDriverW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_W DriverInfoData);
BOOL WINAPI SetupDiDeleteDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   DWORD Scope, DWORD HwProfile, DWORD KeyType);
// Fails with INVALID_HANDLE_VALUE, not null. A set that was created is released with
// SetupDiDestroyDeviceInfoList.
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId,
                                   HWND hwndParent, DWORD OpenFlags,
                                   PSP_DEVINFO_DATA DeviceInfoData);

// ---- CFGMGR32 (byte-packed records) ----------------------------------------------------------
typedef DWORD CONFIGRET;
typedef DWORD DEVINST;
typedef DEVINST* PDEVINST;
typedef DWORD_PTR LOG_CONF;
typedef LOG_CONF* PLOG_CONF;
// The same integer type as LOG_CONF, so the compiler does not catch one handle passed for the
// other. CM_Get_Next_Res_Des makes use of this: a walk starts with the LOG_CONF in the place of
// the previous descriptor.
typedef DWORD_PTR RES_DES;
typedef RES_DES* PRES_DES;
typedef ULONG RESOURCEID;
typedef RESOURCEID* PRESOURCEID;

#define CR_SUCCESS 0x00000000
#define CR_DEFAULT 0x00000001
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_RES_DES 0x00000006
#define CR_INVALID_LOG_CONF 0x00000007
#define CR_INVALID_RESOURCEID 0x0000000B
#define CR_NO_SUCH_DEVNODE 0x0000000D
// This code and CR_NO_MORE_RES_DES mark the normal end of a search, not a failure.
#define CR_NO_MORE_LOG_CONF 0x0000000E
#define CR_NO_MORE_RES_DES 0x0000000F
#define CR_FAILURE 0x00000013
#define CR_BUFFER_SMALL 0x0000001A

#define BASIC_LOG_CONF 0x00000000
#define FILTERED_LOG_CONF 0x00000001
#define ALLOC_LOG_CONF 0x00000002
#define BOOT_LOG_CONF 0x00000003
#define FORCED_LOG_CONF 0x00000004
#define OVERRIDE_LOG_CONF 0x00000005

// Zero has two meanings: as a request it matches every type, as a result it means no resource.
#define ResType_All 0x00000000
#define ResType_None 0x00000000
#define ResType_Mem 0x00000001
#define ResType_IO 0x00000002
#define ResType_DMA 0x00000003
#define ResType_IRQ 0x00000004

#pragma pack(push, 1)
// Packed to 28 bytes; 8-byte alignment would pad it to 32 and shift the ranges that follow it.
typedef struct IO_DES_s {
    DWORD IOD_Count;
    DWORD IOD_Type;
    DWORDLONG IOD_Alloc_Base;
    DWORDLONG IOD_Alloc_End;
    DWORD IOD_DesFlags;
} IO_DES, *PIO_DES;

// Packing puts IOR_Min at offset 12 and makes a range 40 bytes long; with 8-byte alignment these
// would be 16 and 48.
typedef struct IO_RANGE_s {
    DWORDLONG IOR_Align;
    DWORD IOR_nPorts;
    DWORDLONG IOR_Min;
    DWORDLONG IOR_Max;
    DWORD IOR_RangeFlags;
    DWORDLONG IOR_Alias;
} IO_RANGE, *PIO_RANGE;

typedef struct IO_RESOURCE_s {
    IO_DES IO_Header;
    // Declared with one element but holds IOD_Count of them, so a buffer for n ranges needs 28 +
    // 40 * n bytes: three ranges take 148.
    IO_RANGE IO_Data[ANYSIZE_ARRAY];
} IO_RESOURCE, *PIO_RESOURCE;

typedef struct DMA_DES_s {
    DWORD DD_Count;
    DWORD DD_Type;
    DWORD DD_Flags;
    ULONG DD_Alloc_Chan;
} DMA_DES, *PDMA_DES;

typedef struct DMA_RANGE_s {
    ULONG DR_Min;
    ULONG DR_Max;
    ULONG DR_Flags;
} DMA_RANGE, *PDMA_RANGE;

typedef struct DMA_RESOURCE_s {
    DMA_DES DMA_Header;
    DMA_RANGE DMA_Data[ANYSIZE_ARRAY];
} DMA_RESOURCE, *PDMA_RESOURCE;

typedef struct IRQ_DES_s {
    DWORD IRQD_Count;
    DWORD IRQD_Type;
    DWORD IRQD_Flags;
    ULONG IRQD_Alloc_Num;
    ULONG_PTR IRQD_Affinity;
} IRQ_DES, *PIRQ_DES;

typedef struct IRQ_RANGE_s {
    ULONG IRQR_Min;
    ULONG IRQR_Max;
    ULONG IRQR_Flags;
} IRQ_RANGE, *PIRQ_RANGE;

// 36 bytes on a 64-bit host; without packing, the alignment of the pointer-sized affinity mask
// would round it up to 40.
typedef struct IRQ_RESOURCE_s {
    IRQ_DES IRQ_Header;
    IRQ_RANGE IRQ_Data[ANYSIZE_ARRAY];
} IRQ_RESOURCE, *PIRQ_RESOURCE;
#pragma pack(pop)

CONFIGRET WINAPI CM_Get_First_Log_Conf(PLOG_CONF plcLogConf, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET WINAPI CM_Free_Log_Conf_Handle(LOG_CONF lcLogConf);
// Fetch the next descriptor before freeing the current one, since rdResDes is where the search
// resumes. With ResType_All, pResourceID receives the type, which decides the record that the data
// is read as.
CONFIGRET WINAPI CM_Get_Next_Res_Des(PRES_DES prdResDes, RES_DES rdResDes,
                                     RESOURCEID ForResource, PRESOURCEID pResourceID,
                                     ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Res_Des_Data(RES_DES rdResDes, PVOID Buffer, ULONG BufferLen,
                                     ULONG ulFlags);
CONFIGRET WINAPI CM_Free_Res_Des_Handle(RES_DES rdResDes);

// ---- COMCTL32 property sheets ---------------------------------------------------------------
struct _PSP;
typedef struct _PSP* HPROPSHEETPAGE;
typedef BOOL (CALLBACK* LPFNADDPROPSHEETPAGE)(HPROPSHEETPAGE, LPARAM);
typedef BOOL (CALLBACK* LPFNADDPROPSHEETPAGES)(LPVOID, LPFNADDPROPSHEETPAGE, LPARAM);
typedef int (CALLBACK* PFNPROPSHEETCALLBACK)(HWND, UINT, LPARAM);

#define PSH_DEFAULT 0x00000000
#define PSH_PROPTITLE 0x00000001
#define PSH_NOAPPLYNOW 0x00000080
// Positive results of PropertySheetW. The value 2 is also IDCANCEL in dialogs, but here it asks
// for a restart; a cancelled sheet returns 0.
#define ID_PSRESTARTWINDOWS 0x2
#define ID_PSREBOOTSYSTEM 0x3

typedef struct _PROPSHEETHEADERW {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    union {
        HICON hIcon;
        LPCWSTR pszIcon;
    };
    LPCWSTR pszCaption;
    UINT nPages;
    union {
        UINT nStartPage;
        LPCWSTR pStartPage;
    };
    union {
        const void* ppsp;
        HPROPSHEETPAGE* phpage;
    };
    PFNPROPSHEETCALLBACK pfnCallback;
    union {
        HBITMAP hbmWatermark;
        LPCWSTR pszbmWatermark;
    };
    HANDLE hplWatermark;
    union {
        HBITMAP hbmHeader;
        LPCWSTR pszbmHeader;
    };
} PROPSHEETHEADERW, *LPPROPSHEETHEADERW;
typedef const PROPSHEETHEADERW* LPCPROPSHEETHEADERW;
// On a 64-bit host this is 64 + 8 = 72 of the record's 96 bytes. Used as dwSize, it tells the
// control library that the watermark and header members are absent.
#define PROPSHEETHEADERW_V1_SIZE \
    (offsetof(PROPSHEETHEADERW, pfnCallback) + sizeof(PFNPROPSHEETCALLBACK))

INT_PTR WINAPI PropertySheetW(LPCPROPSHEETHEADERW lppsph);
BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPage);
