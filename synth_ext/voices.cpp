// The extended-mode engine's voices: allocation and stealing, note on and note off.

#include "synth_ext/tamro.h"

TamroVoice gVoice[TAMRO_VOICES];
DWORD gdwCurTime = 1;

// Operator 0 and operator 1 of each voice; the second bank repeats the first at 0x100.
const WORD gw2OpOffset[TAMRO_VOICES][2] = {
    {0x000, 0x003}, {0x001, 0x004}, {0x002, 0x005},
    {0x008, 0x00B}, {0x009, 0x00C}, {0x00A, 0x00D},
    {0x010, 0x013}, {0x011, 0x014}, {0x012, 0x015},
    {0x100, 0x103}, {0x101, 0x104}, {0x102, 0x105},
    {0x108, 0x10B}, {0x109, 0x10C}, {0x10A, 0x10D},
    {0x110, 0x113}, {0x111, 0x114}, {0x112, 0x115},
};

DWORD Tamro_ChannelRegister(DWORD dwBase, WORD wVoice)
{
    if (wVoice < FM_BANK_CHANNELS) {
        return dwBase + wVoice;
    }
    return FM_BANK1 + dwBase + (wVoice - FM_BANK_CHANNELS);
}

// Voice allocation passes. In each, a later voice wins only with a strictly smaller stamp,
// so ties go to the lowest voice number.
#define TAMRO_STAMP_NONE 0xFFFFFFFF

// A voice never used since the reset costs nothing to take.
static WORD Tamro_FindUnused(void)
{
    WORD v;

    for (v = 0; v < TAMRO_VOICES; v++) {
        if (gVoice[v].dwStamp == 0) {
            return v;
        }
    }
    return TAMRO_NO_VOICE;
}

// Then the voice released longest ago: its release has had the most time to fade.
static WORD Tamro_FindReleased(void)
{
    WORD v;
    WORD wBest = TAMRO_NO_VOICE;
    DWORD dwBest = TAMRO_STAMP_NONE;

    for (v = 0; v < TAMRO_VOICES; v++) {
        if (!gVoice[v].fSounding && (wBest == TAMRO_NO_VOICE || gVoice[v].dwStamp < dwBest)) {
            wBest = v;
            dwBest = gVoice[v].dwStamp;
        }
    }
    return wBest;
}

// All voices sound: steal the oldest note of the same instrument, which is least heard,
// else the oldest note of all.
static WORD Tamro_FindOldest(BOOL fSamePatch, BYTE bPatch)
{
    WORD v;
    WORD wBest = TAMRO_NO_VOICE;
    DWORD dwBest = TAMRO_STAMP_NONE;

    for (v = 0; v < TAMRO_VOICES; v++) {
        if (fSamePatch && gVoice[v].bProgram != bPatch) {
            continue;
        }
        if (wBest == TAMRO_NO_VOICE || gVoice[v].dwStamp < dwBest) {
            wBest = v;
            dwBest = gVoice[v].dwStamp;
        }
    }
    return wBest;
}

WORD Tamro_FindEmptySlot(BYTE bPatch)
{
    WORD v;

    v = Tamro_FindUnused();
    if (v == TAMRO_NO_VOICE) {
        v = Tamro_FindReleased();
    }
    if (v == TAMRO_NO_VOICE) {
        v = Tamro_FindOldest(TRUE, bPatch);
    }
    if (v == TAMRO_NO_VOICE) {
        v = Tamro_FindOldest(FALSE, bPatch);
    }
    return v;
}

WORD Tamro_FindFullSlot(BYTE bKey, BYTE bChannel)
{
    WORD v;

    for (v = 0; v < TAMRO_VOICES; v++) {
        if (gVoice[v].fSounding && gVoice[v].bKey == bKey && gVoice[v].bChan == bChannel) {
            return v;
        }
    }
    return TAMRO_NO_VOICE;
}

void Tamro_FMNote(WORD wVoice, const TamroPatch* pPatch)
{
    DWORD j;
    DWORD dwOffset;
    const BYTE* pOp;

    MidiSendFM(Tamro_ChannelRegister(FM_REG_CH_KEY, wVoice), 0);  // a stolen voice is cut here
    for (j = 0; j < 2; j++) {
        dwOffset = gw2OpOffset[wVoice][j];
        pOp = &pPatch->b[TP_OP_BYTES * j];
        MidiSendFM(FM_REG_OP_CHAR + dwOffset, pOp[0]);
        MidiSendFM(FM_REG_OP_LEVEL + dwOffset, pOp[1]);
        MidiSendFM(FM_REG_OP_ATTACK + dwOffset, pOp[2]);
        MidiSendFM(FM_REG_OP_SUSTAIN + dwOffset, pOp[3]);
        MidiSendFM(FM_REG_OP_WAVE + dwOffset, pOp[4]);
    }
    MidiSendFM(Tamro_ChannelRegister(FM_REG_CH_FNUM, wVoice), pPatch->b[TP_FNUM]);
    MidiSendFM(Tamro_ChannelRegister(FM_REG_CH_CONNECT, wVoice), pPatch->b[TP_CONNECT]);
    MidiSendFM(Tamro_ChannelRegister(FM_REG_CH_KEY, wVoice),
               (BYTE)(pPatch->b[TP_KEY] | FM_KEY_ON_BIT));
}

// The pair's frequency: the key's, moved to the patch's octave (block 4 = as is).
#define TAMRO_OCTAVE_BLOCK 4

static DWORD Tamro_PairFrequency(DWORD dwFreq, BYTE bKeyByte)
{
    DWORD dwBlock = (bKeyByte >> FM_BLOCK_SHIFT) & FM_BLOCK_BITS;

    if (dwBlock > TAMRO_OCTAVE_BLOCK) {
        return dwFreq << (dwBlock - TAMRO_OCTAVE_BLOCK);
    }
    return dwFreq >> (TAMRO_OCTAVE_BLOCK - dwBlock);
}

void Tamro_NoteOn(BYTE bPatch, BYTE bKey, BYTE bChannel, BYTE bVelocity, SHORT iBend)
{
    TamroPatch work;
    DWORD dwFreq;
    DWORD dwBase[TAMRO_PAIRS];
    WORD wFB;
    BYTE bConnection;
    BYTE bLevel;
    WORD v;
    DWORD i;

    if (glpPatch == NULL) {
        return;
    }
    work = glpPatch[bPatch];

    dwFreq = Tamro_KeyFrequency(bKey);
    for (i = 0; i < TAMRO_PAIRS; i++) {
        dwBase[i] = Tamro_PairFrequency(dwFreq, work.b[TP_KEY + i]);
        wFB = Tamro_CalcFAndB(Tamro_CalcBend(dwBase[i], iBend));
        work.b[TP_FNUM + i] = (BYTE)(wFB & 0xFF);
        work.b[TP_KEY + i] = (BYTE)((wFB >> 8) | FM_KEY_ON_BIT);
    }

    bConnection = (BYTE)(work.b[TP_CONNECT] & FM_CONNECT_ADDITIVE_BIT);
    for (i = 0; i < 2; i++) {
        bLevel = work.b[TP_OP_BYTES * i + TP_LEVEL];
        work.b[TP_OP_BYTES * i + TP_LEVEL] =
            (BYTE)((bLevel & FM_LEVEL_KSL_MASK) |
                   Tamro_CalcVolume((BYTE)(bLevel & FM_LEVEL_MASK), bChannel, bVelocity,
                                    (BYTE)i, bConnection));
    }
    work.b[TP_CONNECT] &= Tamro_CalcStereoMask(bChannel);

    v = Tamro_FindEmptySlot(bPatch);
    Tamro_FMNote(v, &work);

    gVoice[v].bKey = bKey;
    gVoice[v].bChan = bChannel;
    gVoice[v].bProgram = bPatch;
    gVoice[v].bVel = bVelocity;
    gVoice[v].fSounding = 1;
    gVoice[v].dwStamp = gdwCurTime++;
    gVoice[v].dwBaseFreq[0] = dwBase[0];
    gVoice[v].dwBaseFreq[1] = dwBase[1];
    gVoice[v].bKeyBlock[0] = work.b[TP_KEY];
    gVoice[v].bKeyBlock[1] = work.b[TP_KEY + 1];
}

void Tamro_NoteOff(BYTE bPatch, BYTE bKey, BYTE bChannel)
{
    WORD v = Tamro_FindFullSlot(bKey, bChannel);

    if (v == TAMRO_NO_VOICE) {
        return;
    }
    // Block and F-number stay: the release sounds at the note's pitch.
    MidiSendFM(Tamro_ChannelRegister(FM_REG_CH_KEY, v),
               (BYTE)(gVoice[v].bKeyBlock[0] & FM_KEY_BLOCK_MASK));
    gVoice[v].fSounding = 0;
    gVoice[v].bKeyBlock[0] &= FM_KEY_BLOCK_MASK;
    gVoice[v].bKeyBlock[1] &= FM_KEY_BLOCK_MASK;
    gVoice[v].dwStamp = gdwCurTime;
}

void Tamro_ChannelNotesOff(BYTE bChannel)
{
    WORD v;

    for (v = 0; v < TAMRO_VOICES; v++) {
        if (gVoice[v].fSounding && gVoice[v].bChan == bChannel) {
            Tamro_NoteOff(gVoice[v].bProgram, gVoice[v].bKey, bChannel);
        }
    }
}

void Tamro_AllNotesOff(void)
{
    WORD v;

    for (v = 0; v < TAMRO_VOICES; v++) {
        Tamro_NoteOff(gVoice[v].bProgram, gVoice[v].bKey, gVoice[v].bChan);
    }
}
