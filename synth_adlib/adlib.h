// The AdLib-compatible FM engine: 6 melodic voices shared out by age and 5 rhythm voices,
// all in the chip's first register bank, with instruments from the built-in bank.
//
// The engine's MIDI face (the Adlib_ operations) is declared in midi/engine.h; this header
// holds the engine's own records, tables and layers: the bank and drum map (bank.cpp),
// the operator and frequency programming (operators.cpp) and the voices (voices.cpp).
#pragma once

#include "midi/engine.h"

// ---- The instrument bank ---------------------------------------------------------------------
// The built-in bank is a resource of the library, kept in the AdLib instrument-bank layout.
#define ADLIB_BANK_RESOURCE TEXT("PATCHRES")
#define ADLIB_BANK_SIZE 8092
#define ADLIB_BANK_DATA_OFFSET_FIELD 16  // DWORD: where the instrument records start
#define ADLIB_BANK_ENTRIES 192
#define ADLIB_BANK_ENTRIES_USED 175
#define ADLIB_NAME_CHARS 9

#define ADLIB_PATCHES 180     // instruments the engine loads from the bank
#define ADLIB_MELODIC 128     // programs 0..127
#define ADLIB_DRUM_FIRST 128  // the drum sounds follow the melodic instruments

typedef struct AdlibBankHeader {
    BYTE MajorVersion;
    BYTE MinorVersion;
    BYTE Signature[6];  // "ADLIB-", no terminator
    WORD EntriesUsed;
    WORD Entries;
    DWORD NameOffset;
    DWORD DataOffset;
    BYTE Reserved[8];
} AdlibBankHeader;
static_assert(sizeof(AdlibBankHeader) == 28, "AdlibBankHeader is 28 bytes");
static_assert(offsetof(AdlibBankHeader, DataOffset) == ADLIB_BANK_DATA_OFFSET_FIELD,
              "AdlibBankHeader data offset");

typedef struct AdlibBankName {
    WORD Index;  // the instrument record the name belongs to
    BYTE InUse;  // 1 = entry in use, 0 = free
    BYTE Name[ADLIB_NAME_CHARS];
} AdlibBankName;
static_assert(sizeof(AdlibBankName) == 12, "AdlibBankName is 12 bytes");

// One operator's parameters, one value per byte.
typedef struct OperatorParams {
    BYTE KeyScaleLevel;
    BYTE FreqMultiple;
    BYTE Feedback;  // used only for operator 0: the channel's feedback
    BYTE AttackRate;
    BYTE SustainLevel;
    BYTE Sustaining;
    BYTE DecayRate;
    BYTE ReleaseRate;
    BYTE TotalLevel;
    BYTE AmpMod;
    BYTE Vibrato;
    BYTE KeyScaleRate;
    BYTE Connection;  // 1 = frequency modulation, 0 = additive
} OperatorParams;
static_assert(sizeof(OperatorParams) == 13, "OperatorParams is 13 bytes");

#define ADLIB_MODE_MELODIC 0
#define ADLIB_CONNECTION_ADDITIVE 0

typedef struct AdlibInstrument {
    BYTE Mode;       // 0 = melodic, else percussive
    BYTE PercVoice;  // the rhythm voice a percussive instrument always plays on
    OperatorParams Op0;  // modulator; the only operator of a single-slot rhythm voice
    OperatorParams Op1;  // carrier
    BYTE Wave0;
    BYTE Wave1;
} AdlibInstrument;
static_assert(sizeof(AdlibInstrument) == 30, "AdlibInstrument is 30 bytes");
static_assert(offsetof(AdlibInstrument, Op1) == 15, "AdlibInstrument carrier offset");
static_assert(offsetof(AdlibInstrument, Wave0) == 28, "AdlibInstrument waveform offset");

// The drum map: percussion keys 35..81, each an instrument and the pitch it plays at.
#define ADLIB_DRUM_FIRST_KEY 35
#define ADLIB_DRUM_LAST_KEY 81
#define ADLIB_DRUM_KEYS (ADLIB_DRUM_LAST_KEY - ADLIB_DRUM_FIRST_KEY + 1)  // 47
#define ADLIB_DRUM_RECORDS 48  // the last one is an all-zero terminator

typedef struct DrumMapRecord {
    BYTE Key;
    BYTE Instrument;
    BYTE Pitch;
} DrumMapRecord;
static_assert(sizeof(DrumMapRecord) == 3, "DrumMapRecord is 3 bytes");

typedef struct DrumPatch {
    BYTE Instrument;
    BYTE Pitch;
} DrumPatch;

extern AdlibInstrument patches[ADLIB_PATCHES];
extern DrumPatch drumpatch[ADLIB_DRUM_KEYS];
extern const DrumMapRecord DrumRes[ADLIB_DRUM_RECORDS];
extern const signed char patchKeyOffset[ADLIB_MELODIC];

DWORD LoadPatches(void);
DWORD LoadDrumPatches(void);
// The two loaders' work on a given bank image and drum table.
DWORD AdlibCopyBank(const BYTE* lpBank, DWORD dwSize);
DWORD AdlibReadDrumMap(const DrumMapRecord* lpRecords, DWORD dwRecords);

// ---- Operators and frequencies ------------------------------------------------------------------
#define ADLIB_SLOTS 18
#define ADLIB_CHANNELS 9
#define ADLIB_VOICES 11
#define ADLIB_MELODIC_VOICES 6

// Rhythm voices; the snare drum and the hi-hat sound at channel 7's frequency, the tom-tom
// and the cymbal at channel 8's.
#define VOICE_BD 6
#define VOICE_SD 7
#define VOICE_TOM 8
#define VOICE_CYMBAL 9
#define VOICE_HIHAT 10
#define ADLIB_PERC_VOICES 5
#define ADLIB_LAST_BENT_VOICE VOICE_BD  // the only voices with a frequency of their own: 0..6

// Chip registers (first bank); slot registers add offsetSlot, channel registers the channel.
#define OPL_TEST_WSE 0x01
#define  WSE_ENABLE 0x20
#define OPL_NOTE_SEL 0x08
#define  NOTE_SEL_BIT 0x40
#define OPL_AVEK 0x20
#define  AVEK_AM_BIT 0x80
#define  AVEK_VIB_BIT 0x40
#define  AVEK_SUSTAIN_BIT 0x20
#define  AVEK_KSR_BIT 0x10
#define  AVEK_MULT_MASK 0x0F
#define OPL_KSL_LEVEL 0x40
#define  KSL_SHIFT 6
#define  LEVEL_MASK 0x3F
#define  LEVEL_MAX 63
#define OPL_ATT_DECAY 0x60
#define OPL_SUS_RELEASE 0x80
#define  RATE_HIGH_SHIFT 4
#define  RATE_LOW_MASK 0x0F
#define OPL_FNUM_LOW 0xA0
#define OPL_KEY_BLOCK 0xB0
#define  KEY_ON_BIT 0x20
#define  BLOCK_SHIFT 2
#define  FNUM_HIGH_MASK 0x03
#define OPL_RHYTHM 0xBD
#define  RHYTHM_MODE_BIT 0x20
#define OPL_FEED_FM 0xC0
#define  FEEDBACK_SHIFT 1
#define  ADDITIVE_BIT 0x01
#define OPL_WAVE 0xE0
#define  WAVE_MASK 0x03

typedef struct SlotParams {
    OperatorParams Params;
    BYTE Waveform;  // already masked to 2 bits
} SlotParams;

extern const BYTE offsetSlot[ADLIB_SLOTS];
extern const BYTE voiceSlot[ADLIB_SLOTS];
extern const BYTE operSlot[ADLIB_SLOTS];
extern const BYTE slotVoice[ADLIB_CHANNELS][2];
extern const BYTE slotPerc[ADLIB_PERC_VOICES][2];
extern const BYTE percMasks[ADLIB_PERC_VOICES];

// Frequency numbers: 25 rows of an octave, row r raised by r/25 of a semitone.
#define FNUM_ROWS 25
#define NOTES_PER_OCTAVE 12
#define PITCH_MAX 95  // 8 blocks of 12 notes
#define BEND_CENTRE 0x2000
#define BEND_MAX 0x3FFF

extern SlotParams paramSlot[ADLIB_SLOTS];
extern WORD slotAtten[ADLIB_SLOTS];
extern BYTE percBits;
extern WORD fNumNotes[FNUM_ROWS][NOTES_PER_OCTAVE];
extern LONG halfToneOffset[ADLIB_VOICES];
extern WORD* fNumFreqPtr[ADLIB_VOICES];
extern BYTE notePitch[ADLIB_VOICES];
extern BYTE voiceKeyOn[ADLIB_VOICES];
extern WORD wSynthAtten;

LONG CalcPremFNum(LONG lNumerator, LONG lDenominator);
void SetFNum(WORD* lpRow, LONG lNumerator, LONG lDenominator);
void InitFNums(void);
void SoundChut(BYTE bChannel);
void SndSAmVibRhythm(void);
void SndSNoteSel(BYTE fNoteSel);
void SndSKslLevel(BYTE bSlot);
void SndSAVEK(BYTE bSlot);
void SndSFeedFm(BYTE bSlot);
void SndSAttDecay(BYTE bSlot);
void SndSSusRelease(BYTE bSlot);
void SndWaveSelect(BYTE bSlot);
void SndSetAllPrm(BYTE bSlot);
void SetSlotParam(BYTE bSlot, const OperatorParams* lpParams, BYTE bWaveform);
void SetVoiceTimbre(BYTE bVoice, const AdlibInstrument* lpInstrument);
void SetFreq(BYTE bVoice, BYTE bPitch, BYTE bKeyOn);
void ChangePitch(BYTE bVoice, WORD wBend);
void SetVoicePitch(BYTE bVoice, WORD wBend);
void SetVoiceAtten(BYTE bVoice, BYTE bChannel, BYTE bVelocity);
void ChangeAtten(BYTE bChannel, SHORT iDelta);

// ---- Voices ------------------------------------------------------------------------------------
#define ADLIB_ALL_CHANNELS 0xFF
#define ADLIB_NO_VOICE 0xFF

typedef struct VoiceEntry {
    BYTE InUse;
    BYTE Note;     // the transposed note, or a drum sound's pitch
    BYTE Channel;  // the MIDI channel that last allocated the voice
    DWORD Age;     // allocation time; for a percussive instrument, its index
} VoiceEntry;

extern VoiceEntry voices[ADLIB_VOICES];
extern DWORD dwAge;

void NoteOn(BYTE bVoice, BYTE bPitch);
void NoteOff(BYTE bVoice);
BYTE FindVoice(BYTE bNote, BYTE bChannel);
void FreeVoice(BYTE bVoice);
BYTE GetNewVoice(BYTE bPatch, BYTE bNote, BYTE bChannel);
