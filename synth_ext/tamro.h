// The extended-mode engine's own records and tables: 18 two-operator voices, one per
// channel of the chip's two register banks, with per-voice stereo output enables.
#pragma once

#include "midi/engine.h"

// ---- Chip registers ---------------------------------------------------------------------
// Per operator, at base + operator offset.
#define FM_REG_OP_CHAR 0x20      // tremolo, vibrato, sustain, key-scale rate, multiple
#define FM_REG_OP_LEVEL 0x40     // key-scale level (bits 6-7), total level (bits 0-5)
#define FM_LEVEL_KSL_MASK 0xC0
#define FM_LEVEL_MASK 0x3F
#define FM_LEVEL_QUIETEST 0x3F
#define FM_REG_OP_ATTACK 0x60    // attack and decay rates
#define FM_REG_OP_SUSTAIN 0x80   // sustain level and release rate
#define FM_REG_OP_WAVE 0xE0      // waveform
// Per channel, at base + channel.
#define FM_REG_CH_FNUM 0xA0      // low 8 bits of the F-number
#define FM_REG_CH_KEY 0xB0       // key on, block, top 2 bits of the F-number
#define FM_KEY_ON_BIT 0x20
#define FM_KEY_BLOCK_MASK 0x1F   // block and F-number bits without the key-on bit
#define FM_KEY_ON_KEEP_MASK 0xE0
#define FM_BLOCK_SHIFT 2
#define FM_BLOCK_BITS 0x07
#define FM_REG_CH_CONNECT 0xC0   // connection (bit 0), feedback (bits 1-3), outputs A and B
#define FM_CONNECT_ADDITIVE_BIT 0x01
#define FM_OUTPUT_A_OFF_MASK 0xEF  // clears bit 4
#define FM_OUTPUT_B_OFF_MASK 0xDF  // clears bit 5
#define FM_OUTPUTS_OFF_MASK 0xCF
#define FM_OUTPUTS_ON_MASK 0xFF
// Global.
#define FM_REG_TIMER_CONTROL 0x004
#define FM_TIMERS_MASKED 0x60
#define FM_REG_KEYBOARD_SPLIT 0x008
#define FM_REG_RHYTHM 0x0BD
#define FM_DEEP_TREMOLO_VIBRATO 0xC0
#define FM_REG_FOUR_OP 0x104
#define FM_REG_MODE 0x105
#define FM_MODE_EXTENDED 0x01
#define FM_BANK1 0x100
#define FM_BANK_CHANNELS 9
#define FM_BANK_OPERATOR_SLOTS 0x16  // operator offsets 0x00-0x15 of one bank

// ---- The patch set -------------------------------------------------------------------------
#define TAMRO_PATCHES 256
#define TAMRO_PATCH_BYTES 28
#define TAMRO_PATCH_SET_BYTES (TAMRO_PATCHES * TAMRO_PATCH_BYTES)  // 7168
#define TAMRO_PATCH_RESOURCE_TYPE 256
#define TAMRO_PATCH_RESOURCE_ID 1234

// Byte offsets in a patch record.
#define TP_OP_BYTES 5    // 0x20, 0x40, 0x60, 0x80, 0xE0 values of one operator
#define TP_LEVEL 1       // the 0x40 value within an operator's five bytes
#define TP_FNUM 20       // two 0xA0 values
#define TP_KEY 22        // two 0xB0 values; bits 2-4 of the first are the patch's octave
#define TP_CONNECT 24    // the 0xC0 value

typedef struct TamroPatch {
    BYTE b[TAMRO_PATCH_BYTES];
} TamroPatch;
static_assert(sizeof(TamroPatch) == TAMRO_PATCH_BYTES, "TamroPatch is 28 bytes");

extern TamroPatch* glpPatch;

// ---- Voices --------------------------------------------------------------------------------
#define TAMRO_VOICES 18
#define TAMRO_NO_VOICE 0xFFFF
#define TAMRO_ALL_CHANNELS 0xFF
#define TAMRO_PAIRS 2

typedef struct TamroVoice {
    BYTE bKey;
    BYTE bChan;
    BYTE bProgram;
    BYTE fSounding;
    BYTE bVel;
    DWORD dwStamp;                  // 0 = never used since the last reset
    DWORD dwBaseFreq[TAMRO_PAIRS];  // unbent frequency, F-number units at block 1
    BYTE bKeyBlock[TAMRO_PAIRS];    // last 0xB0 value of each pair
} TamroVoice;

extern TamroVoice gVoice[TAMRO_VOICES];
extern DWORD gdwCurTime;
extern const WORD gw2OpOffset[TAMRO_VOICES][2];

WORD Tamro_FindEmptySlot(BYTE bPatch);
WORD Tamro_FindFullSlot(BYTE bKey, BYTE bChannel);
void Tamro_FMNote(WORD wVoice, const TamroPatch* pPatch);
// Register number of a voice's channel register (0xA0, 0xB0, 0xC0).
DWORD Tamro_ChannelRegister(DWORD dwBase, WORD wVoice);

// ---- Pitch, volume and pan ---------------------------------------------------------------------
extern const DWORD gdwPitch[12];
extern WORD wSynthAttenL;
extern WORD wSynthAttenR;
extern BYTE gbStereoMask[MIDI_CHANNELS];

DWORD Tamro_KeyFrequency(BYTE bKey);
DWORD Tamro_CalcBend(DWORD dwFreq, SHORT iBend);
WORD Tamro_CalcFAndB(DWORD dwFreq);
BYTE Tamro_CalcVolume(BYTE bLevel, BYTE bChannel, BYTE bVelocity, BYTE bOperator,
                      BYTE bConnection);
BYTE Tamro_CalcStereoMask(BYTE bChannel);
void Tamro_setvolume(BYTE bChannel);
