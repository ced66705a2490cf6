// The types the kernel core needs, for a kernel-mode image: the NT kernel headers of the
// cross compiler have no user-mode declarations, so the few multimedia records and error
// numbers the core answers with are declared here, with the layout and values of the
// platform's user-mode headers (byte-packed, as those are).
#pragma once

#include <ntddk.h>

// Stays 32 bits wide in 64-bit Windows images too, where long does not grow; the record layouts
// below depend on it.
typedef unsigned long DWORD;
typedef unsigned short WORD;
typedef unsigned int MMVERSION;

// Counted in characters with the terminating zero: 32 UTF-16 units take 64 bytes in each
// capability record.
#define MAXPNAMELEN 32

#pragma pack(push, 1)
typedef struct AUXCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    WORD wTechnology;
    WORD wReserved1;
    DWORD dwSupport;
} AUXCAPSW;

typedef struct MIDIOUTCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
} MIDIOUTCAPSW;

typedef struct WAVEOUTCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
} WAVEOUTCAPSW;

typedef struct WAVEINCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
} WAVEINCAPSW;

// For PCM the fields depend on each other: 44100 Hz, 2 channels and 16 bits give a block of 4
// bytes and 176400 bytes per second.
typedef struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX;
#pragma pack(pop)

// These sizes must match what user-mode callers expect, so a changed field or packing stops the
// build. WAVEFORMATEX shows why packing matters: its fields add up to 18 bytes, which default
// alignment would pad to 20.
static_assert(sizeof(WAVEOUTCAPSW) == 84, "WAVEOUTCAPSW layout");
static_assert(sizeof(WAVEINCAPSW) == 80, "WAVEINCAPSW layout");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX layout");
static_assert(sizeof(AUXCAPSW) == 80, "AUXCAPSW layout");
static_assert(sizeof(MIDIOUTCAPSW) == 84, "MIDIOUTCAPSW layout");

// The first two are alternative values of wTechnology, while the two after them are bits combined
// in dwSupport.
#define AUXCAPS_CDAUDIO 1
#define AUXCAPS_AUXIN 2
#define AUXCAPS_VOLUME 0x0001
#define AUXCAPS_LRVOLUME 0x0002
#define MOD_FMSYNTH 4
#define MIDICAPS_VOLUME 0x0001
#define MIDICAPS_LRVOLUME 0x0002
#define WAVE_FORMAT_PCM 1
// The support bits differ between device kinds: volume is 0x0004 here but 0x0001 for aux and MIDI,
// where wave output has pitch.
#define WAVECAPS_PITCH 0x0001
#define WAVECAPS_PLAYBACKRATE 0x0002
#define WAVECAPS_VOLUME 0x0004
#define WAVECAPS_LRVOLUME 0x0008
#define WAVECAPS_SAMPLEACCURATE 0x0020

#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_NOT_READY 21L
// Neither StatusOf nor StatusOfStart has a case for this one, so it becomes STATUS_UNSUCCESSFUL.
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_BUSY 170L
#define ERROR_OPERATION_ABORTED 995L
// Not a failure: WaitVolume queues the request on it. It must be handled before StatusOf, which
// would turn it into STATUS_UNSUCCESSFUL.
#define ERROR_IO_PENDING 997L

// ---- The mixer's records and values ----------------------------------------------------------
typedef unsigned char BYTE;

// A control type packs its class, its units and a number within them: bass, 0x50030002, is number
// 2 of the fader class with units 0x00030000.
#define MIXERCONTROL_CONTROLTYPE_FADER 0x50030000UL
#define MIXERCONTROL_CONTROLTYPE_VOLUME 0x50030001UL
#define MIXERCONTROL_CONTROLTYPE_BASS 0x50030002UL
#define MIXERCONTROL_CONTROLTYPE_TREBLE 0x50030003UL
#define MIXERCONTROL_CONTROLTYPE_ONOFF 0x20010001UL
#define MIXERCONTROL_CONTROLTYPE_MUTE 0x20010002UL
#define MIXERCONTROL_CONTROLTYPE_STEREOENH 0x20010005UL
#define MIXERCONTROL_CONTROLTYPE_MUX 0x70010001UL
#define MIXERCONTROL_CONTROLTYPE_PEAKMETER 0x10020001UL
#define MIXERCONTROL_CONTROLF_UNIFORM 0x00000001UL
#define MIXERCONTROL_CONTROLF_MULTIPLE 0x00000002UL
#define MIXERCONTROL_CONTROLF_DISABLED 0x80000000UL
// Masks the units out of a control type: the peak meter's 0x10020001 gives 0x00020000, signed, and
// the mute's 0x20010002 gives 0x00010000.
#define MIXERCONTROL_CT_UNITS_MASK 0x00FF0000UL
#define MIXERCONTROL_CT_UNITS_SIGNED 0x00020000UL
#define MIXERCONTROL_CT_UNITS_DECIBELS 0x00040000UL
#define MIXERLINE_COMPONENTTYPE_DST_SPEAKERS 4UL
#define MIXERLINE_COMPONENTTYPE_DST_WAVEIN 7UL
// Source types count from 0x1000, so they can't collide with the destination types above.
#define MIXERLINE_COMPONENTTYPE_SRC_LINE 0x1002UL
#define MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE 0x1003UL
#define MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER 0x1004UL
#define MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC 0x1005UL
#define MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT 0x1008UL
#define MIXERLINE_COMPONENTTYPE_SRC_ANALOG 0x100AUL
// The values skip 4, so they don't serve as a dense table index.
#define MIXERLINE_TARGETTYPE_UNDEFINED 0
#define MIXERLINE_TARGETTYPE_WAVEOUT 1
#define MIXERLINE_TARGETTYPE_WAVEIN 2
#define MIXERLINE_TARGETTYPE_MIDIOUT 3
#define MIXERLINE_TARGETTYPE_AUX 5
// Independent bits of one flags word; the source bit tells a source line from a destination.
#define MIXERLINE_LINEF_ACTIVE 0x00000001UL
#define MIXERLINE_LINEF_DISCONNECTED 0x00008000UL
#define MIXERLINE_LINEF_SOURCE 0x80000000UL
#define MM_MIXM_LINE_CHANGE 0x3D0
#define MM_MIXM_CONTROL_CHANGE 0x3D1
