// The AdLib-compatible engine's chip layer: operator slots, frequency numbers, pitch bend,
// attenuation and the rhythm register. Every write goes through MidiSendFM, first bank only.

#include "synth_adlib/adlib.h"

// ---- Slot and voice tables -------------------------------------------------------------------
// Register offset of each operator slot.
const BYTE offsetSlot[ADLIB_SLOTS] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21};
// Channel of each slot.
const BYTE voiceSlot[ADLIB_SLOTS] = {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8, 6, 7, 8};
// 0 = modulator, 1 = carrier.
const BYTE operSlot[ADLIB_SLOTS] = {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
// (modulator, carrier) of each channel.
const BYTE slotVoice[ADLIB_CHANNELS][2] = {
    {0, 3}, {1, 4}, {2, 5}, {6, 9}, {7, 10}, {8, 11}, {12, 15}, {13, 16}, {14, 17},
};
// Slots of the rhythm voices (bass drum, snare, tom-tom, cymbal, hi-hat); only the bass
// drum has a second one.
const BYTE slotPerc[ADLIB_PERC_VOICES][2] = {{12, 15}, {16, 0}, {14, 0}, {17, 0}, {13, 0}};
// Key bits of the rhythm voices in the rhythm register.
const BYTE percMasks[ADLIB_PERC_VOICES] = {0x10, 0x08, 0x04, 0x02, 0x01};

// ---- Engine state ------------------------------------------------------------------------------
SlotParams paramSlot[ADLIB_SLOTS];
WORD slotAtten[ADLIB_SLOTS];
BYTE percBits;
WORD fNumNotes[FNUM_ROWS][NOTES_PER_OCTAVE];
LONG halfToneOffset[ADLIB_VOICES];
WORD* fNumFreqPtr[ADLIB_VOICES];
BYTE notePitch[ADLIB_VOICES];
BYTE voiceKeyOn[ADLIB_VOICES];
WORD wSynthAtten;

#define IS_CARRIER(slot) (operSlot[(slot)] != 0)
#define FLAG_BIT(flag, bit) ((flag) != 0 ? (bit) : 0)

static void SendSlotRegister(DWORD dwBase, BYTE bSlot, DWORD dwValue) {
    MidiSendFM(dwBase + offsetSlot[bSlot], (BYTE)(dwValue & 0xFF));
}

// ---- Frequency numbers ---------------------------------------------------------------------------
// C of the octave raised by numerator/denominator of a semitone (a linear share of the
// 6 % semitone step), kept at 8 times the frequency number so that the rows round well.
LONG CalcPremFNum(LONG lNumerator, LONG lDenominator) {
    LONG lValue = (6 * lNumerator + 100 * lDenominator) * 52088 / (2500 * lDenominator);
    return lValue * 147456 / 111875;
}

// One octave of frequency numbers, each note 6 % above the last, rounded from the x8 value.
void SetFNum(WORD* lpRow, LONG lNumerator, LONG lDenominator) {
    LONG lValue = CalcPremFNum(lNumerator, lDenominator);
    lpRow[0] = (WORD)((lValue + 4) >> 3);
    for (int i = 1; i < NOTES_PER_OCTAVE; i++) {
        lValue = lValue * 106 / 100;
        lpRow[i] = (WORD)((lValue + 4) >> 3);
    }
}

void InitFNums(void) {
    for (int r = 0; r < FNUM_ROWS; r++) SetFNum(fNumNotes[r], 4 * r, 100);
    for (int v = 0; v < ADLIB_VOICES; v++) {
        halfToneOffset[v] = 0;
        fNumFreqPtr[v] = fNumNotes[0];
    }
}

// ---- Global registers ------------------------------------------------------------------------------
void SoundChut(BYTE bChannel) {
    MidiSendFM(OPL_FNUM_LOW + bChannel, 0);
    MidiSendFM(OPL_KEY_BLOCK + bChannel, 0);
}

// Rhythm mode is always on; the depth bits stay 0.
void SndSAmVibRhythm(void) { MidiSendFM(OPL_RHYTHM, (BYTE)(RHYTHM_MODE_BIT | percBits)); }

void SndSNoteSel(BYTE fNoteSel) { MidiSendFM(OPL_NOTE_SEL, fNoteSel != 0 ? NOTE_SEL_BIT : 0); }

// ---- Slot registers -------------------------------------------------------------------------------
void SndSAVEK(BYTE bSlot) {
    const OperatorParams* p = &paramSlot[bSlot].Params;
    DWORD dwValue = FLAG_BIT(p->AmpMod, AVEK_AM_BIT) + FLAG_BIT(p->Vibrato, AVEK_VIB_BIT) +
                    FLAG_BIT(p->Sustaining, AVEK_SUSTAIN_BIT) +
                    FLAG_BIT(p->KeyScaleRate, AVEK_KSR_BIT) + (p->FreqMultiple & AVEK_MULT_MASK);
    SendSlotRegister(OPL_AVEK, bSlot, dwValue);
}

// The slot's own total level plus its extra attenuation, held at the quietest level.
void SndSKslLevel(BYTE bSlot) {
    const OperatorParams* p = &paramSlot[bSlot].Params;
    WORD wLevel = (WORD)((p->TotalLevel & LEVEL_MASK) + slotAtten[bSlot]);
    if (wLevel >= LEVEL_MAX) wLevel = LEVEL_MAX;
    SendSlotRegister(OPL_KSL_LEVEL, bSlot, ((DWORD)p->KeyScaleLevel << KSL_SHIFT) | wLevel);
}

// Feedback and connection belong to the channel, so only its modulator writes them.
void SndSFeedFm(BYTE bSlot) {
    if (IS_CARRIER(bSlot)) return;
    const OperatorParams* p = &paramSlot[bSlot].Params;
    DWORD dwValue = ((DWORD)p->Feedback << FEEDBACK_SHIFT) |
                    (p->Connection == ADLIB_CONNECTION_ADDITIVE ? ADDITIVE_BIT : 0);
    MidiSendFM(OPL_FEED_FM + voiceSlot[bSlot], (BYTE)(dwValue & 0xFF));
}

void SndSAttDecay(BYTE bSlot) {
    const OperatorParams* p = &paramSlot[bSlot].Params;
    SendSlotRegister(OPL_ATT_DECAY, bSlot,
                     ((DWORD)p->AttackRate << RATE_HIGH_SHIFT) | (p->DecayRate & RATE_LOW_MASK));
}

void SndSSusRelease(BYTE bSlot) {
    const OperatorParams* p = &paramSlot[bSlot].Params;
    SendSlotRegister(OPL_SUS_RELEASE, bSlot,
                     ((DWORD)p->SustainLevel << RATE_HIGH_SHIFT) | (p->ReleaseRate & RATE_LOW_MASK));
}

void SndWaveSelect(BYTE bSlot) {
    SendSlotRegister(OPL_WAVE, bSlot, paramSlot[bSlot].Waveform & WAVE_MASK);
}

// A carrier starts at the quietest level, so a freshly loaded voice stays silent until a
// note gives it its attenuation.
void SndSetAllPrm(BYTE bSlot) {
    SndSAmVibRhythm();
    SndSNoteSel(0);
    if (IS_CARRIER(bSlot)) slotAtten[bSlot] = LEVEL_MAX;
    SndSKslLevel(bSlot);
    SndSFeedFm(bSlot);
    SndSAttDecay(bSlot);
    SndSSusRelease(bSlot);
    SndSAVEK(bSlot);
    SndWaveSelect(bSlot);
}

void SetSlotParam(BYTE bSlot, const OperatorParams* lpParams, BYTE bWaveform) {
    CopyMemory(&paramSlot[bSlot].Params, lpParams, sizeof(OperatorParams));
    paramSlot[bSlot].Waveform = (BYTE)(bWaveform & WAVE_MASK);
    slotAtten[bSlot] = 0;
    SndSetAllPrm(bSlot);
}

void SetVoiceTimbre(BYTE bVoice, const AdlibInstrument* lpInstrument) {
    if (bVoice < ADLIB_MELODIC_VOICES) {
        SetSlotParam(slotVoice[bVoice][0], &lpInstrument->Op0, lpInstrument->Wave0);
        SetSlotParam(slotVoice[bVoice][1], &lpInstrument->Op1, lpInstrument->Wave1);
    } else if (bVoice == VOICE_BD) {
        SetSlotParam(slotPerc[0][0], &lpInstrument->Op0, lpInstrument->Wave0);
        SetSlotParam(slotPerc[0][1], &lpInstrument->Op1, lpInstrument->Wave1);
    } else if (bVoice < ADLIB_VOICES) {
        SetSlotParam(slotPerc[bVoice - VOICE_BD][0], &lpInstrument->Op0, lpInstrument->Wave0);
    }
}

// ---- Frequency and pitch bend -----------------------------------------------------------------------
void SetFreq(BYTE bVoice, BYTE bPitch, BYTE bKeyOn) {
    voiceKeyOn[bVoice] = bKeyOn;
    notePitch[bVoice] = bPitch;

    LONG lPitch = (LONG)bPitch + halfToneOffset[bVoice];
    if (lPitch < 0) lPitch = 0;
    if (lPitch > PITCH_MAX) lPitch = PITCH_MAX;
    // An engine not yet initialised has no row chosen; it plays from the unbent row.
    const WORD* lpRow = fNumFreqPtr[bVoice] != NULL ? fNumFreqPtr[bVoice] : fNumNotes[0];
    WORD wFNum = lpRow[lPitch % NOTES_PER_OCTAVE];

    MidiSendFM(OPL_FNUM_LOW + bVoice, (BYTE)(wFNum & 0xFF));
    MidiSendFM(OPL_KEY_BLOCK + bVoice,
               (BYTE)((bKeyOn != 0 ? KEY_ON_BIT : 0) + ((lPitch / NOTES_PER_OCTAVE) << BLOCK_SHIFT) +
                      ((wFNum >> 8) & FNUM_HIGH_MASK)));
}

// The bend in 1/25-semitone steps (+-2 semitones over the 14-bit range), split into whole
// semitones and the row of the remaining fraction.
void ChangePitch(BYTE bVoice, WORD wBend) {
    LONG lSteps = ((LONG)wBend - BEND_CENTRE) * 50 / 8192;
    LONG lSemitones = lSteps >= 0 ? lSteps / 25 : -((-lSteps + 24) / 25);
    halfToneOffset[bVoice] = lSemitones;
    fNumFreqPtr[bVoice] = fNumNotes[lSteps - 25 * lSemitones];
}

void SetVoicePitch(BYTE bVoice, WORD wBend) {
    if (bVoice > ADLIB_LAST_BENT_VOICE) return;
    if (wBend > BEND_MAX) wBend = BEND_MAX;
    ChangePitch(bVoice, wBend);
    SetFreq(bVoice, notePitch[bVoice], voiceKeyOn[bVoice]);
}

// ---- Attenuation ------------------------------------------------------------------------------------
// The slots whose level a note's attenuation moves: the carrier, and the modulator too when
// it is heard (additive connection); a single-slot rhythm voice its one slot.
static BYTE AudibleSlots(BYTE bVoice, BYTE* lpSlots) {
    if (bVoice <= ADLIB_LAST_BENT_VOICE) {
        BYTE bModulator = slotVoice[bVoice][0];
        lpSlots[0] = slotVoice[bVoice][1];
        if (paramSlot[bModulator].Params.Connection != ADLIB_CONNECTION_ADDITIVE) return 1;
        lpSlots[1] = bModulator;
        return 2;
    }
    lpSlots[0] = slotPerc[bVoice - VOICE_BD][0];
    return 1;
}

void SetVoiceAtten(BYTE bVoice, BYTE bChannel, BYTE bVelocity) {
    if (bVoice >= ADLIB_VOICES || bChannel >= MIDI_CHANNELS) return;
    WORD wAtten = (WORD)(gbVelocityAtten[(bVelocity & 0x7F) >> 2] + gbChanAtten[bChannel] +
                         wSynthAtten);
    BYTE bSlots[2];
    BYTE bCount = AudibleSlots(bVoice, bSlots);
    for (BYTE i = 0; i < bCount; i++) {
        slotAtten[bSlots[i]] = wAtten;
        SndSKslLevel(bSlots[i]);
    }
}

void ChangeAtten(BYTE bChannel, SHORT iDelta) {
    for (BYTE bVoice = 0; bVoice < ADLIB_VOICES; bVoice++) {
        if (bChannel != ADLIB_ALL_CHANNELS && voices[bVoice].Channel != bChannel) continue;
        BYTE bSlots[2];
        BYTE bCount = AudibleSlots(bVoice, bSlots);
        for (BYTE i = 0; i < bCount; i++) {
            slotAtten[bSlots[i]] = (WORD)(slotAtten[bSlots[i]] + iDelta);
            SndSKslLevel(bSlots[i]);
        }
    }
}
