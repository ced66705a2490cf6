// The extended-mode engine's arithmetic and the operations that change sounding notes:
// key frequency, bend, F-number and block, operator levels, stereo output enables.

#include "synth_ext/tamro.h"

// Keys 60-71 in F-number units at block 1: f * 2^19 / 50000, truncated, for equal
// temperament with key 69 at 440 Hz (the chip's 49716 Hz clock puts notes 0.6 % flat).
const DWORD gdwPitch[12] = {2743, 2906, 3079, 3262, 3456, 3661, 3879, 4110, 4354, 4613, 4888, 5178};

BYTE gbChanAtten[MIDI_CHANNELS];
WORD wSynthAttenL;
WORD wSynthAttenR;
BYTE gbStereoMask[MIDI_CHANNELS];

#define TAMRO_KEYS_PER_OCTAVE 12
#define TAMRO_PITCH_OCTAVE 5  // the table's octave: keys 60-71

// Bend factors in 1/32768: up to 1 + 3967/32768, down to 1 - 3456/32768 (two semitones).
#define TAMRO_BEND_UP 31
#define TAMRO_BEND_DOWN 27
#define TAMRO_BEND_T_SHIFT 8
#define TAMRO_BEND_F_SHIFT 15

#define TAMRO_FNUM_LIMIT 1024
#define TAMRO_FIRST_BLOCK 1
#define TAMRO_LAST_BLOCK 7
#define TAMRO_BLOCK_SHIFT 10

// Pan positions: only three.
#define TAMRO_PAN_RIGHT_ABOVE 80
#define TAMRO_PAN_LEFT_BELOW 48
// Balance: one side is switched off when the sides differ by more than 6 dB.
#define TAMRO_BALANCE_STEPS 8

DWORD Tamro_KeyFrequency(BYTE bKey)
{
    DWORD dwFreq = gdwPitch[bKey % TAMRO_KEYS_PER_OCTAVE];
    DWORD dwOctave = bKey / TAMRO_KEYS_PER_OCTAVE;

    if (dwOctave > TAMRO_PITCH_OCTAVE) {
        return dwFreq << (dwOctave - TAMRO_PITCH_OCTAVE);
    }
    return dwFreq >> (TAMRO_PITCH_OCTAVE - dwOctave);
}

DWORD Tamro_CalcBend(DWORD dwFreq, SHORT iBend)
{
    DWORD t;

    if (iBend > 0) {
        t = ((DWORD)iBend * TAMRO_BEND_UP) >> TAMRO_BEND_T_SHIFT;
        return dwFreq + ((t * dwFreq) >> TAMRO_BEND_F_SHIFT);
    }
    if (iBend < 0) {
        t = ((DWORD)(-(LONG)iBend) * TAMRO_BEND_DOWN) >> TAMRO_BEND_T_SHIFT;
        return dwFreq - ((t * dwFreq) >> TAMRO_BEND_F_SHIFT);
    }
    return dwFreq;
}

WORD Tamro_CalcFAndB(DWORD dwFreq)
{
    DWORD dwBlock = TAMRO_FIRST_BLOCK;

    while (dwFreq >= TAMRO_FNUM_LIMIT) {
        dwFreq >>= 1;
        dwBlock++;
    }
    // Past the last block the F-number stays that of the higher block: such notes sound
    // an octave or more too low.
    if (dwBlock > TAMRO_LAST_BLOCK) {
        dwBlock = TAMRO_LAST_BLOCK;
    }
    return (WORD)((dwBlock << TAMRO_BLOCK_SHIFT) | dwFreq);
}

BYTE Tamro_CalcVolume(BYTE bLevel, BYTE bChannel, BYTE bVelocity, BYTE bOperator,
                      BYTE bConnection)
{
    DWORD dwLevel;
    WORD wMaster;
    BOOL fCarrier = bConnection ? TRUE : (bOperator == 1);

    if (!fCarrier) {
        return bLevel;  // a modulator's level shapes the timbre, not the loudness
    }
    // One level serves both sides: the louder side's attenuation.
    wMaster = wSynthAttenL < wSynthAttenR ? wSynthAttenL : wSynthAttenR;
    dwLevel = (DWORD)bLevel + gbVelocityAtten[bVelocity >> 2] + gbChanAtten[bChannel] +
              2 * (DWORD)wMaster;
    if (dwLevel > FM_LEVEL_QUIETEST) {
        dwLevel = FM_LEVEL_QUIETEST;
    }
    return (BYTE)dwLevel;
}

BYTE Tamro_CalcStereoMask(BYTE bChannel)
{
    DWORD l = gbChanAtten[bChannel] + 2 * (DWORD)wSynthAttenL;
    DWORD r = gbChanAtten[bChannel] + 2 * (DWORD)wSynthAttenR;

    if (l > FM_LEVEL_QUIETEST && r > FM_LEVEL_QUIETEST) {
        return FM_OUTPUTS_OFF_MASK;
    }
    if (l + TAMRO_BALANCE_STEPS < r) {
        return (BYTE)(gbStereoMask[bChannel] & FM_OUTPUT_A_OFF_MASK);
    }
    if (r + TAMRO_BALANCE_STEPS < l) {
        return (BYTE)(gbStereoMask[bChannel] & FM_OUTPUT_B_OFF_MASK);
    }
    return gbStereoMask[bChannel];
}

// Levels are recomputed from the patch record, never from the register's last value.
void Tamro_setvolume(BYTE bChannel)
{
    WORD v;
    DWORD j;
    const TamroPatch* p;
    BYTE b;
    BYTE bConnection;

    if (glpPatch == NULL) {
        return;
    }
    for (v = 0; v < TAMRO_VOICES; v++) {
        if (bChannel != TAMRO_ALL_CHANNELS && gVoice[v].bChan != bChannel) {
            continue;
        }
        p = &glpPatch[gVoice[v].bProgram];
        bConnection = (BYTE)(p->b[TP_CONNECT] & FM_CONNECT_ADDITIVE_BIT);
        for (j = 0; j < 2; j++) {
            b = p->b[TP_OP_BYTES * j + TP_LEVEL];
            MidiSendFM(FM_REG_OP_LEVEL + gw2OpOffset[v][j],
                       (BYTE)((b & FM_LEVEL_KSL_MASK) |
                              Tamro_CalcVolume((BYTE)(b & FM_LEVEL_MASK), gVoice[v].bChan,
                                               gVoice[v].bVel, (BYTE)j, bConnection)));
        }
        MidiSendFM(Tamro_ChannelRegister(FM_REG_CH_CONNECT, v),
                   (BYTE)(p->b[TP_CONNECT] & Tamro_CalcStereoMask(gVoice[v].bChan)));
    }
}

void Tamro_NewVolume(WORD wLeftAtten, WORD wRightAtten)
{
    if (glpPatch == NULL) {
        return;
    }
    wSynthAttenL = wLeftAtten;
    wSynthAttenR = wRightAtten;
    Tamro_setvolume(TAMRO_ALL_CHANNELS);
}

void Tamro_ChannelVolume(BYTE bChannel, BYTE bAtten)
{
    gbChanAtten[bChannel] = bAtten;
    Tamro_setvolume(bChannel);
}

void Tamro_SetPan(BYTE bChannel, BYTE bPan)
{
    if (bPan > TAMRO_PAN_RIGHT_ABOVE) {
        gbStereoMask[bChannel] = FM_OUTPUT_A_OFF_MASK;
    } else if (bPan < TAMRO_PAN_LEFT_BELOW) {
        gbStereoMask[bChannel] = FM_OUTPUT_B_OFF_MASK;
    } else {
        gbStereoMask[bChannel] = FM_OUTPUTS_ON_MASK;
    }
    Tamro_setvolume(bChannel);
}

// Released voices of the channel follow too, without being keyed on: their release
// keeps sounding at the bent pitch.
void Tamro_PitchBend(BYTE bChannel, SHORT iBend)
{
    WORD v;
    WORD wFB;

    giBend[bChannel] = iBend;
    for (v = 0; v < TAMRO_VOICES; v++) {
        if (gVoice[v].bChan != bChannel) {
            continue;
        }
        wFB = Tamro_CalcFAndB(Tamro_CalcBend(gVoice[v].dwBaseFreq[0], iBend));
        gVoice[v].bKeyBlock[0] =
            (BYTE)((gVoice[v].bKeyBlock[0] & FM_KEY_ON_KEEP_MASK) | (wFB >> 8));
        MidiSendFM(Tamro_ChannelRegister(FM_REG_CH_KEY, v), gVoice[v].bKeyBlock[0]);
        MidiSendFM(Tamro_ChannelRegister(FM_REG_CH_FNUM, v), (BYTE)(wFB & 0xFF));
    }
}
