// The kernel driver interface: device kinds, request codes and the records exchanged with
// the kernel driver. Both halves build against this one header: the library (through
// corvex.h), the simulated kernel driver and the NT kernel driver corvex.sys, which has no
// user-mode headers. The includer provides DWORD, WORD and CTL_CODE with its constants.
#pragma once

#include <stddef.h>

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
