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

// ---- Device kinds, as the kernel driver publishes them ------------------------------------
#define WAVE_IN 1
#define WAVE_OUT 2
#define AUX_DEVICE 5
#define MIXER_DEVICE 6
#define SYNTH_DEVICE 7

// ---- Kernel request codes (device type FILE_DEVICE_SOUND, buffered) ------------------------
#define CORVEX_IOCTL(function, access) CTL_CODE(FILE_DEVICE_SOUND, function, METHOD_BUFFERED, access)
#define IOCTL_WAVE_CHECK_FORMAT CORVEX_IOCTL(0x001, FILE_READ_ACCESS)
#define IOCTL_WAVE_SELECT_FORMAT CORVEX_IOCTL(0x002, FILE_WRITE_ACCESS)
#define IOCTL_WAVE_QUERY_CAPS CORVEX_IOCTL(0x003, FILE_READ_ACCESS)
#define IOCTL_WAVE_CHANGE_STATE CORVEX_IOCTL(0x004, FILE_WRITE_ACCESS)
#define IOCTL_WAVE_QUERY_POSITION CORVEX_IOCTL(0x006, FILE_WRITE_ACCESS)
#define IOCTL_WAVE_STORE_VOLUME CORVEX_IOCTL(0x007, FILE_READ_ACCESS)
#define IOCTL_WAVE_QUERY_VOLUME CORVEX_IOCTL(0x008, FILE_READ_ACCESS)
#define IOCTL_WAVE_STORE_PITCH CORVEX_IOCTL(0x009, FILE_WRITE_ACCESS)
#define IOCTL_WAVE_QUERY_PITCH CORVEX_IOCTL(0x00A, FILE_WRITE_ACCESS)
#define IOCTL_WAVE_STORE_RATE CORVEX_IOCTL(0x00B, FILE_WRITE_ACCESS)
#define IOCTL_WAVE_QUERY_RATE CORVEX_IOCTL(0x00C, FILE_WRITE_ACCESS)
#define IOCTL_WAVE_YIELD_DEVICE CORVEX_IOCTL(0x010, FILE_WRITE_ACCESS)
#define IOCTL_SYNTH_QUERY_CAPS CORVEX_IOCTL(0x081, FILE_READ_ACCESS)
#define IOCTL_SYNTH_STORE_VOLUME CORVEX_IOCTL(0x084, FILE_READ_ACCESS)
#define IOCTL_SYNTH_QUERY_VOLUME CORVEX_IOCTL(0x085, FILE_READ_ACCESS)
#define IOCTL_SYNTH_WAIT_VOLUME CORVEX_IOCTL(0x104, FILE_READ_ACCESS)
#define IOCTL_SYNTH_ENGINE_PROBE CORVEX_IOCTL(0x08A, FILE_WRITE_ACCESS)
#define IOCTL_AUX_QUERY_CAPS CORVEX_IOCTL(0x101, FILE_READ_ACCESS)
#define IOCTL_AUX_STORE_VOLUME CORVEX_IOCTL(0x102, FILE_READ_ACCESS)
#define IOCTL_AUX_QUERY_VOLUME CORVEX_IOCTL(0x103, FILE_READ_ACCESS)
#define IOCTL_MIXER_QUERY_CONFIG CORVEX_IOCTL(0x181, FILE_READ_ACCESS)
#define IOCTL_MIXER_READ_VALUES CORVEX_IOCTL(0x183, FILE_READ_ACCESS)
#define IOCTL_MIXER_QUERY_LINE_STATE CORVEX_IOCTL(0x184, FILE_READ_ACCESS)
#define IOCTL_MIXER_WAIT_CHANGE CORVEX_IOCTL(0x185, FILE_READ_ACCESS)

// ---- Records shared with the kernel driver -----------------------------------------------
// The kernel's volume: each side a 32-bit number with the 16-bit volume in its upper half.
typedef struct KernelVolume {
    DWORD Left;
    DWORD Right;
} KernelVolume;
static_assert(sizeof(KernelVolume) == 8, "KernelVolume is 8 bytes");
static_assert(offsetof(KernelVolume, Right) == 4, "KernelVolume right follows left");

// One record of a write to the synth device. A chip register write is two records: the
// register index (low 8 bits) to the bank's index port, then the byte to its data port.
typedef struct FmPortWrite {
    WORD wPort;
    WORD wValue;  // the byte in the low 8 bits, high 8 bits 0
} FmPortWrite;
static_assert(sizeof(FmPortWrite) == 4, "FmPortWrite is 4 bytes");
static_assert(offsetof(FmPortWrite, wValue) == 2, "FmPortWrite value follows port");

#define FM_PORT_INDEX_BANK0 0x388  // registers 0x000-0x0FF
#define FM_PORT_DATA_BANK0 0x389
#define FM_PORT_INDEX_BANK1 0x38A  // registers 0x100-0x1FF
#define FM_PORT_DATA_BANK1 0x38B

// The wave devices' position: samples, then bytes, since the last reset.
typedef struct WavePosition {
    DWORD Samples;
    DWORD Bytes;
} WavePosition;
static_assert(sizeof(WavePosition) == 8, "WavePosition is 8 bytes");

// The states of IOCTL_WAVE_CHANGE_STATE (a 32-bit input).
#define WaveStateStop 1    // output: pause; input: stop
#define WaveStatePlay 2    // output: restart
#define WaveStateRecord 3  // input: start
#define WaveStateReset 4

// Offset of the device name field in every capability record; the kernel puts the number
// of one of our string resources in its first 32 bits.
#define CAPS_NAME_OFFSET 8
#define CAPS_NAME_CHARS MAXPNAMELEN

static_assert(sizeof(AUXCAPSW) == 80, "AUXCAPSW layout");
static_assert(offsetof(AUXCAPSW, szPname) == CAPS_NAME_OFFSET, "AUXCAPSW name offset");
static_assert(sizeof(WAVEOUTCAPSW) == 84, "WAVEOUTCAPSW layout");
static_assert(offsetof(WAVEOUTCAPSW, szPname) == CAPS_NAME_OFFSET, "WAVEOUTCAPSW name offset");
static_assert(sizeof(WAVEINCAPSW) == 80, "WAVEINCAPSW layout");
static_assert(sizeof(MIDIOUTCAPSW) == 84, "MIDIOUTCAPSW layout");
static_assert(offsetof(MIDIOUTCAPSW, szPname) == CAPS_NAME_OFFSET, "MIDIOUTCAPSW name offset");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is byte-packed");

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
void TerminateMidi(void);
void TerminateMixer(void);  // stops the mixer threads and closes the mixer devices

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
