// The driver's registry parameters and its kernel driver's service.
//
// Settings live under the service key, in SYSTEM\CurrentControlSet\Services\<service>
// then Parameters\<card>, one subkey per card. Every value function takes the service access
// record first; the configuration code always passes RegAccess ("corvex").
#pragma once

#include "driver/corvex.h"

// ---- The service access record -----------------------------------------------------------
typedef struct ServiceAccess {
    SC_HANDLE ServiceManager;  // open connection to the service manager, or NULL
    LPCWSTR ServiceName;       // set by DrvCreateServicesNode
} ServiceAccess;

extern ServiceAccess RegAccess;

#define DRV_PATH_CHARS 260
#define DRV_PARAMETERS_KEY TEXT("Parameters")
#define DRV_SERVICES_PATH TEXT("SYSTEM\\CurrentControlSet\\Services\\")
#define DRV_MIXER_SETTINGS_BYTES 132
#define DRV_VOLUME_MAX_BYTES 40

// ---- Registry parameters --------------------------------------------------------------------
// Results are registry error codes: 0 for success, ERROR_FILE_NOT_FOUND when the card's key
// cannot be opened or a value has the wrong type, else the failing call's code.
HKEY DrvOpenRegKey(LPCWSTR lpServiceName, LPCWSTR lpSubKey);
HKEY DrvOpenDeviceKey(LPCWSTR lpServiceName, DWORD dwDevice);
HKEY DrvCreateDeviceKey(LPCWSTR lpServiceName);
LONG DrvNumberOfDevices(ServiceAccess* pAccess, LPDWORD pdwCount);
LONG DrvQueryDeviceIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                               LPDWORD pdwData);
LONG DrvSetDeviceIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                             DWORD dwData);
LONG DrvQueryMixerIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                              PVOID pData);
LONG DrvSetMixerIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                            const VOID* pData);
LONG DrvQueryVolumeMaxIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                                  PVOID pData);
LONG DrvSetVolumeMaxIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                                const VOID* pData);
LONG DrvSetBinaryParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                           const VOID* pData, DWORD cbData);
LONG CorvexSetDeviceIdStringParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                                      LPCWSTR lpData, DWORD cbData);
LONG CorvexQueryDeviceIdStringParameter(ServiceAccess* pAccess, DWORD dwDevice,
                                        LPCWSTR lpValue, LPWSTR lpData, DWORD cbData);
LONG RegDeleteKeyNT(HKEY hParent, LPCWSTR lpSubKey);

// ---- Kernel service -------------------------------------------------------------------------
// The callback of a configuration cycle: stores settings before the driver starts again.
typedef BOOL (*DRVSAVEPROC)(DWORD_PTR dwArgument);

BOOL DrvCreateServicesNode(LPCWSTR lpServiceName, DWORD dwDriverType, ServiceAccess* pAccess,
                           BOOL fCreate);
void DrvCloseServiceManager(ServiceAccess* pAccess);
SC_HANDLE DrvOpenService(ServiceAccess* pAccess);
void DrvCloseService(ServiceAccess* pAccess, SC_HANDLE hService);
BOOL DrvLoadKernelDriver(ServiceAccess* pAccess);
BOOL DrvUnloadKernelDriver(ServiceAccess* pAccess);
BOOL DrvIsDriverLoaded(ServiceAccess* pAccess);
BOOL DrvDeleteServicesNode(ServiceAccess* pAccess);
BOOL DrvConfigureDriver(ServiceAccess* pAccess, LPCWSTR lpServiceName, DWORD dwDriverType,
                        DRVSAVEPROC pfnSave, DWORD_PTR dwArgument);
LRESULT DrvRemoveDriver(ServiceAccess* pAccess);
void DrvSetMapperName(LPCWSTR lpName);
