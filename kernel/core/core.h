// The platform-neutral core of the kernel driver: what a device answers, independent of
// how a request reaches it. Two shells build it: the simulated kernel driver on Linux
// (kernel/*.cpp, with its device objects and clock) and the NT kernel driver corvex.sys
// (win32/sys/, with its IRP dispatch). It is built into a kernel-mode image, so it uses no
// exceptions, RTTI, standard containers, threads or files: the shells own the locks, the
// memory and the hardware state, and hand the core what it needs.
//
// A request handler returns a Win32 error code; the NT shell turns it into the NTSTATUS
// that the platform turns back into the same error for the caller.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef CORVEX_NT_KERNEL
#include "win32/sys/ktypes.h"
#else
#include "platform/win32.h"
#endif

#include "driver/corvexio.h"

// ---- Identity every device reports in its capability records --------------------------------
#define CORE_MANUFACTURER_ID 0x00C5
#define CORE_DRIVER_VERSION 0x0400  // 4.00
#define CORE_SYNTH_PRODUCT_ID 0x0007

// ---- Shared hardware volumes ------------------------------------------------------------------
// The shell keeps the volumes (several devices control the same hardware value) and gives
// the core access to them.
typedef enum CoreVolumeSlot {
    CoreSlotWaveOut,
    CoreSlotWaveIn,
    CoreSlotSynth,
    CoreSlotAuxCd,
    CoreSlotAuxLine,
} CoreVolumeSlot;

typedef struct CoreVolumes {
    KernelVolume (*Get)(void* context, CoreVolumeSlot slot);
    void (*Set)(void* context, CoreVolumeSlot slot, KernelVolume volume);
    void* context;
} CoreVolumes;

// Only the upper 16 bits of each side carry a volume.
bool CoreSameVolume(const KernelVolume* a, const KernelVolume* b);

// A request as the core sees it: the caller's input, and room for the answer.
typedef struct CoreRequest {
    DWORD code;            // the control code
    const void* input;
    size_t inputLength;
    void* output;
    size_t outputLength;   // the room the caller gave
    size_t answered;       // set by the handler: bytes of the answer
} CoreRequest;

// Byte helpers of a kernel image (no C library), and the answer of a request: a record
// cut to the room the caller gave.
void CoreZero(void* data, size_t size);
void CoreCopy(void* to, const void* from, size_t size);
DWORD CoreAnswer(CoreRequest* request, const void* record, size_t size);

// ---- The auxiliary devices ------------------------------------------------------------------
// CD and line input volume, published line first and CD last, so that the library numbers
// the CD input as auxiliary device 0 and the line input as 1.
typedef struct CoreAuxInput {
    const char* cardKey;     // whether the card has this input (yes by default)
    const char16_t* name;    // the device's name
    WORD productId;
    DWORD nameId;            // string of the library's table the name is shown as
    WORD technology;         // AUXCAPS_CDAUDIO or AUXCAPS_AUXIN
    CoreVolumeSlot slot;
} CoreAuxInput;

#define CORE_AUX_INPUTS 2
extern const CoreAuxInput kCoreAuxInputs[CORE_AUX_INPUTS];  // in publishing order

// An aux device's control request (caps, query and store volume).
DWORD CoreAuxControl(const CoreAuxInput* input, const CoreVolumes* volumes,
                     CoreRequest* request);

// ---- The synth device -----------------------------------------------------------------------
#define CORE_SYNTH_NAME_STRING 103  // "HALVIK Corvex FM Synthesizer"
#define CORE_SYNTH_VOICES 18

// The synth device's control requests that complete at once: caps, volume, engine probe.
// IOCTL_SYNTH_WAIT_VOLUME is the shell's (it may keep the request): CoreSynthWaitAnswer
// says whether it completes now.
DWORD CoreSynthControl(bool extended, const CoreVolumes* volumes, CoreRequest* request);

// A volume-change request: ERROR_IO_PENDING when the volume is still the one the caller
// knows (the shell keeps the request), otherwise answered with the current volume. Its
// errors complete the request at once.
DWORD CoreSynthWaitAnswer(const CoreVolumes* volumes, CoreRequest* request);

// The chip's bus: the index ports latch a register number per bank, the data ports write
// the latched register. Records for other ports are dropped.
typedef struct CoreFmDecoder {
    uint16_t latch[2];
} CoreFmDecoder;

void CoreFmReset(CoreFmDecoder* decoder);
// Takes one record; true with the register and its byte when it was a data write.
bool CoreFmTake(CoreFmDecoder* decoder, const FmPortWrite* record, uint16_t* reg,
                uint8_t* value);
// A write request's length must be whole records.
bool CoreFmWholeRecords(size_t length);

