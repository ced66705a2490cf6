// The multimedia system's device records that the kernel driver answers with, and the
// values of their fields: one declaration for every image that does not have the platform's
// user-mode headers (the Linux build's platform layer, platform/w32/mm.h, and the NT kernel
// driver, win32/sys/ktypes.h), written from the documented layouts. On Windows the library
// and the host take the platform's own (driver/corvex.h checks those against the same sizes).
//
// Depends on nothing: the includer declares WORD, DWORD, WCHAR and MMVERSION first.
#pragma once

#define MAXPNAMELEN 32

#define WAVE_FORMAT_PCM 1
#define WAVECAPS_PITCH 0x0001
#define WAVECAPS_PLAYBACKRATE 0x0002
#define WAVECAPS_VOLUME 0x0004
#define WAVECAPS_LRVOLUME 0x0008
#define WAVECAPS_SYNC 0x0010
#define WAVECAPS_SAMPLEACCURATE 0x0020
#define AUXCAPS_CDAUDIO 1
#define AUXCAPS_AUXIN 2
#define AUXCAPS_VOLUME 0x0001
#define AUXCAPS_LRVOLUME 0x0002
#define MIDICAPS_VOLUME 0x0001
#define MIDICAPS_LRVOLUME 0x0002
#define MIDICAPS_CACHE 0x0004
#define MOD_MIDIPORT 1
#define MOD_SYNTH 2
#define MOD_SQSYNTH 3
#define MOD_FMSYNTH 4
#define MOD_MAPPER 5

// Byte-packed, as the multimedia system lays them out.
#pragma pack(push, 1)

typedef struct tagAUXCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    WORD wTechnology;
    WORD wReserved1;
    DWORD dwSupport;
} AUXCAPSW;

typedef struct tagWAVEOUTCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
} WAVEOUTCAPSW;

typedef struct tagWAVEINCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
} WAVEINCAPSW;

typedef struct tagMIDIOUTCAPSW {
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

typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX;

#pragma pack(pop)

static_assert(sizeof(AUXCAPSW) == 80, "AUXCAPSW layout");
static_assert(sizeof(WAVEOUTCAPSW) == 84, "WAVEOUTCAPSW layout");
static_assert(sizeof(WAVEINCAPSW) == 80, "WAVEINCAPSW layout");
static_assert(sizeof(MIDIOUTCAPSW) == 84, "MIDIOUTCAPSW layout");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is byte-packed");
