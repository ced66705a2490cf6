// The driver's chief header: the records exchanged with the kernel driver, its request
// codes, the device list and the process-wide state that every device shares.
//
// The kernel-driver side (the records and codes only) is also what the simulated kernel
// driver builds against, so the two halves cannot drift apart.
#pragma once

#include <stddef.h>

#include "platform/win32.h"

#ifdef _WIN32
#define CORVEX_EXPORT
#else
#define CORVEX_EXPORT __attribute__((visibility("default")))
#endif

#include "driver/corvexio.h"

#ifdef _WIN32
// The platform's own headers must lay the records out as platform/mmrecords.h does for the
// kernel driver (which checks its sizes there).
static_assert(sizeof(AUXCAPSW) == 80, "AUXCAPSW layout");
static_assert(sizeof(WAVEOUTCAPSW) == 84, "WAVEOUTCAPSW layout");
static_assert(sizeof(WAVEINCAPSW) == 80, "WAVEINCAPSW layout");
static_assert(sizeof(MIDIOUTCAPSW) == 84, "MIDIOUTCAPSW layout");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is byte-packed");
#endif
// Where the kernel puts the name's string number, in every capability record.
static_assert(offsetof(AUXCAPSW, szPname) == CAPS_NAME_OFFSET, "AUXCAPSW name offset");
static_assert(offsetof(WAVEOUTCAPSW, szPname) == CAPS_NAME_OFFSET, "WAVEOUTCAPSW name offset");
static_assert(offsetof(MIDIOUTCAPSW, szPname) == CAPS_NAME_OFFSET, "MIDIOUTCAPSW name offset");

// ---- Device list ----------------------------------------------------------------------------
#define DEVICE_NAME_CHARS 80  // 79 characters and the terminator

typedef struct DeviceEntry {
    struct DeviceEntry* Next;
    DWORD Kind;
    DWORD Card;
    PVOID volatile InstanceData;  // read and set atomically: any thread may look it up
    WCHAR Name[1];  // sized for the name when the entry is allocated
} DeviceEntry;

// ---- Process-wide state ----------------------------------------------------------------------
extern HMODULE ghModule;
extern HINSTANCE hInstance;
extern HANDLE hHeap;
extern CRITICAL_SECTION mmDrvCritSec;
// Guards the first setting of a device's instance data (the mixer's record), so that
// threads that use a device for the first time together make one record between them.
// Held only while the record is made: never while waiting for a thread or a client.
extern CRITICAL_SECTION mmInstanceCritSec;
extern const WCHAR DriverName[];
extern DeviceEntry* DeviceList;

// ---- Driver frame ----------------------------------------------------------------------------
DWORD DrvLibInit(HMODULE hModule, DWORD dwReason, DWORD dwReserved);
void TerminateWave(void);
BOOL WaveThreadIsCurrent(void);  // the caller is a wave thread, inside a client's callback
void TerminateMidi(void);
void TerminateMixer(void);  // stops the mixer threads and closes the mixer devices
BOOL MixerThreadIsCurrent(void);  // the caller is a mixer thread, inside a client's callback

// ---- Kernel device discovery -----------------------------------------------------------------
MMRESULT sndFindDevices(void);
HKEY sndOpenParametersKey(void);
BOOL sndEnumKey(HKEY hParent, DWORD dwIndex, LPCWSTR lpSuffix, PHKEY phKey);
BOOL sndProcessDevices(HKEY hDevicesKey, DeviceEntry** ppList, DWORD dwCard);
BOOL sndAppendToDeviceList(DeviceEntry** ppList, DWORD dwKind, DWORD dwCard, LPCWSTR lpName);
void sndFreeDeviceList(void);
DWORD sndGetNumDevs(DWORD dwKind);
DeviceEntry* sndFindDevice(DWORD dwKind, DWORD dwIndex);
BOOL sndFindDeviceInstanceData(DWORD dwKind, DWORD dwIndex, PVOID* ppData);
BOOL sndSetDeviceInstanceData(DWORD dwKind, DWORD dwIndex, PVOID pData);

// ---- Kernel device access ---------------------------------------------------------------------
MMRESULT sndOpenDev(DWORD dwKind, DWORD dwIndex, PHANDLE phDevice, DWORD dwAccess);
MMRESULT sndTranslateStatus(void);
MMRESULT sndSetData(DWORD dwKind, DWORD dwIndex, DWORD dwSize, PVOID pData, DWORD dwIoctl);
MMRESULT sndGetData(DWORD dwKind, DWORD dwIndex, DWORD dwSize, PVOID pData, DWORD dwIoctl);
MMRESULT sndSetHandleData(HANDLE hDevice, DWORD dwSize, PVOID pData, DWORD dwIoctl,
                          HANDLE hEvent);
MMRESULT sndGetHandleData(HANDLE hDevice, DWORD dwSize, PVOID pData, DWORD dwIoctl,
                          HANDLE hEvent);
void InternalLoadString(UINT uId, LPWSTR lpBuffer, UINT uChars);

// Replaces the string number that the kernel put at the start of a capability record's
// name field by that string of our table.
void sndLoadCapsName(PVOID pCaps);

// ---- Exported entry points ---------------------------------------------------------------------
#ifdef __cplusplus
extern "C" {
#endif
CORVEX_EXPORT LRESULT WINAPI DriverProc(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg,
                                        LPARAM lParam1, LPARAM lParam2);
CORVEX_EXPORT DWORD WINAPI auxMessage(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                      DWORD_PTR dwParam1, DWORD_PTR dwParam2);
CORVEX_EXPORT DWORD WINAPI wodMessage(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                      DWORD_PTR dwParam1, DWORD_PTR dwParam2);
CORVEX_EXPORT DWORD WINAPI widMessage(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                      DWORD_PTR dwParam1, DWORD_PTR dwParam2);
CORVEX_EXPORT DWORD WINAPI modMessage(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                      DWORD_PTR dwParam1, DWORD_PTR dwParam2);
CORVEX_EXPORT DWORD WINAPI mxdMessage(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                      DWORD_PTR dwParam1, DWORD_PTR dwParam2);
#ifdef __cplusplus
}
#endif
