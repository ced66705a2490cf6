// The AdLib-compatible engine's MIDI face: six melodic voices shared out among notes by
// age, five rhythm voices that each percussive instrument names for itself.

#include "synth_adlib/adlib.h"

VoiceEntry voices[ADLIB_VOICES];
DWORD dwAge;

#define IS_PERC_VOICE(voice) ((voice) >= VOICE_BD && (voice) < ADLIB_VOICES)
#define OCTAVE 12
#define TOM_TO_SNARE 7  // the snare's channel is tuned a fifth above the tom-tom
#define TOM_DEFAULT_PITCH 24
#define SNARE_DEFAULT_PITCH 31

// The 14-bit bend (centre 0x2000) of the parser's signed one (centre 0).
static WORD Bend14(SHORT iBend) { return (WORD)((((WORD)iBend + 0x8000) >> 2) & BEND_MAX); }

static void SetPercBit(BYTE bVoice, BOOL fOn) {
    if (fOn) {
        percBits |= percMasks[bVoice - VOICE_BD];
    } else {
        percBits &= (BYTE)~percMasks[bVoice - VOICE_BD];
    }
    SndSAmVibRhythm();
}

// ---- Keying ---------------------------------------------------------------------------------
// The chip plays one octave below the note number: MIDI note 60 lands in block 4.
void NoteOn(BYTE bVoice, BYTE bPitch) {
    BYTE bChipPitch = bPitch < OCTAVE ? 0 : (BYTE)(bPitch - OCTAVE);
    if (bVoice < ADLIB_MELODIC_VOICES) {
        SetFreq(bVoice, bChipPitch, 1);
    } else if (bVoice == VOICE_BD) {
        SetFreq(VOICE_BD, bChipPitch, 0);
    } else if (bVoice == VOICE_TOM) {
        SetFreq(VOICE_TOM, bChipPitch, 0);
        SetFreq(VOICE_SD, (BYTE)(bChipPitch + TOM_TO_SNARE), 0);
    }
    // A rhythm sound is struck when its bit goes from 0 to 1; one already set is not.
    if (IS_PERC_VOICE(bVoice)) SetPercBit(bVoice, TRUE);
}

void NoteOff(BYTE bVoice) {
    if (bVoice < ADLIB_MELODIC_VOICES) {
        SetFreq(bVoice, notePitch[bVoice], 0);
    } else if (IS_PERC_VOICE(bVoice)) {
        SetPercBit(bVoice, FALSE);
    }
}

// ---- Voice table ---------------------------------------------------------------------------------
// A found voice becomes the newest: a re-strike keeps it, a released one is reused last.
BYTE FindVoice(BYTE bNote, BYTE bChannel) {
    for (BYTE bVoice = 0; bVoice < ADLIB_VOICES; bVoice++) {
        VoiceEntry* v = &voices[bVoice];
        if (v->InUse && v->Note == bNote && v->Channel == bChannel) {
            v->Age = dwAge++;
            return bVoice;
        }
    }
    return ADLIB_NO_VOICE;
}

void FreeVoice(BYTE bVoice) { voices[bVoice].InUse = 0; }

// The melodic voice a new note takes, in order of preference:
//   1. the free voice released longest ago: nothing is cut;
//   2. the oldest voice of the same channel: the channel loses its own oldest note;
//   3. the oldest voice of another channel.
// Ties go to the lowest voice number.
static BYTE ChooseMelodicVoice(BYTE bChannel) {
    BYTE bFree = ADLIB_NO_VOICE, bSame = ADLIB_NO_VOICE, bOther = ADLIB_NO_VOICE;
    DWORD dwFree = dwAge + 1, dwSame = dwAge + 1, dwOther = dwAge + 1;
    for (BYTE bVoice = 0; bVoice < ADLIB_MELODIC_VOICES; bVoice++) {
        const VoiceEntry* v = &voices[bVoice];
        if (!v->InUse) {
            if (v->Age < dwFree) { dwFree = v->Age; bFree = bVoice; }
        } else if (v->Channel == bChannel) {
            if (v->Age < dwSame) { dwSame = v->Age; bSame = bVoice; }
        } else {
            if (v->Age < dwOther) { dwOther = v->Age; bOther = bVoice; }
        }
    }
    if (bFree != ADLIB_NO_VOICE) return bFree;
    if (bSame != ADLIB_NO_VOICE) return bSame;
    return bOther;
}

BYTE GetNewVoice(BYTE bPatch, BYTE bNote, BYTE bChannel) {
    if (bPatch >= ADLIB_PATCHES) return ADLIB_NO_VOICE;
    const AdlibInstrument* lpInstrument = &patches[bPatch];
    BYTE bVoice;
    if (lpInstrument->Mode != ADLIB_MODE_MELODIC) {
        // A percussive instrument has its own rhythm voice; the age field keeps the
        // instrument, so that a drum note-off cuts only its own sound.
        bVoice = lpInstrument->PercVoice;
        if (!IS_PERC_VOICE(bVoice)) return ADLIB_NO_VOICE;
        voices[bVoice].Age = bPatch;
    } else {
        bVoice = ChooseMelodicVoice(bChannel);
        if (bVoice == ADLIB_NO_VOICE) return ADLIB_NO_VOICE;
        if (voices[bVoice].InUse) NoteOff(bVoice);  // stolen
        voices[bVoice].Age = dwAge++;
    }
    voices[bVoice].InUse = 1;
    voices[bVoice].Note = bNote;
    voices[bVoice].Channel = bChannel;
    SetVoiceTimbre(bVoice, lpInstrument);
    return bVoice;
}

// ---- Notes -----------------------------------------------------------------------------------------
// A transposition that would leave the MIDI range leaves the note as it is.
static BYTE TransposeNote(BYTE bPatch, BYTE bNote) {
    BYTE bMoved = (BYTE)(bNote + patchKeyOffset[bPatch]);
    return bMoved > 127 ? bNote : bMoved;
}

static const DrumPatch* FindDrum(BYTE bKey) {
    if (bKey < ADLIB_DRUM_FIRST_KEY || bKey > ADLIB_DRUM_LAST_KEY) return NULL;
    return &drumpatch[bKey - ADLIB_DRUM_FIRST_KEY];
}

static BYTE DrumVoice(BYTE bInstrument) {
    if (bInstrument >= ADLIB_PATCHES || patches[bInstrument].Mode == ADLIB_MODE_MELODIC) {
        return ADLIB_NO_VOICE;
    }
    BYTE bVoice = patches[bInstrument].PercVoice;
    return IS_PERC_VOICE(bVoice) ? bVoice : ADLIB_NO_VOICE;
}

void Adlib_NoteOn(BYTE bPatch, BYTE bKey, BYTE bChannel, BYTE bVelocity, SHORT iBend) {
    if (bChannel >= MIDI_CHANNELS) return;
    if (bVelocity == 0) {
        Adlib_NoteOff(bPatch, bKey, bChannel);
        return;
    }

    BYTE bVoice;
    BYTE bNote;
    if (bPatch < ADLIB_MELODIC) {
        bNote = TransposeNote(bPatch, bKey);
        bVoice = FindVoice(bNote, bChannel);
        if (bVoice != ADLIB_NO_VOICE) {
            NoteOff(bVoice);  // re-strike on the same voice, instrument kept
        } else {
            bVoice = GetNewVoice(bPatch, bNote, bChannel);
        }
    } else {
        const DrumPatch* lpDrum = FindDrum((BYTE)(bPatch - ADLIB_DRUM_FIRST));
        if (lpDrum == NULL) return;
        bNote = lpDrum->Pitch;
        // A drum still sounding on its voice is keyed off, so the hit strikes it anew.
        BYTE bHeld = DrumVoice(lpDrum->Instrument);
        if (bHeld != ADLIB_NO_VOICE && voices[bHeld].InUse) NoteOff(bHeld);
        bVoice = GetNewVoice(lpDrum->Instrument, bNote, bChannel);
    }
    if (bVoice == ADLIB_NO_VOICE) return;

    SetVoiceAtten(bVoice, bChannel, bVelocity);
    SetVoicePitch(bVoice, Bend14(iBend));
    NoteOn(bVoice, bNote);
}

void Adlib_NoteOff(BYTE bPatch, BYTE bKey, BYTE bChannel) {
    if (bChannel >= MIDI_CHANNELS) return;
    if (bPatch >= ADLIB_MELODIC) {
        // A drum note-off cuts its voice only while that voice still plays the same
        // instrument; the voice stays allocated. The note names the key.
        const DrumPatch* lpDrum = FindDrum(bKey);
        if (lpDrum == NULL) return;
        BYTE bVoice = DrumVoice(lpDrum->Instrument);
        if (bVoice == ADLIB_NO_VOICE) return;
        if ((voices[bVoice].Age & 0xFFFF) == lpDrum->Instrument) NoteOff(bVoice);
        return;
    }
    BYTE bVoice = FindVoice(TransposeNote(bPatch, bKey), bChannel);
    if (bVoice == ADLIB_NO_VOICE) return;
    NoteOff(bVoice);
    FreeVoice(bVoice);
}

void Adlib_AllNotesOff(void) {
    for (BYTE bVoice = 0; bVoice < ADLIB_VOICES; bVoice++) NoteOff(bVoice);
}

// ---- Volume, pan and bend ------------------------------------------------------------------------------
// The engine is mono: it follows the louder side, in the chip's 0.75 dB steps.
void Adlib_NewVolume(WORD wLeftAtten, WORD wRightAtten) {
    WORD wNew = (WORD)(2 * (wLeftAtten < wRightAtten ? wLeftAtten : wRightAtten));
    SHORT iDelta = (SHORT)(wNew - wSynthAtten);
    wSynthAtten = wNew;
    ChangeAtten(ADLIB_ALL_CHANNELS, iDelta);
}

void Adlib_ChannelVolume(BYTE bChannel, BYTE bAtten) {
    if (bChannel >= MIDI_CHANNELS) return;
    SHORT iDelta = (SHORT)(bAtten - gbChanAtten[bChannel]);
    gbChanAtten[bChannel] = bAtten;
    ChangeAtten(bChannel, iDelta);
}

// The engine is mono: there is no output enable to steer.
void Adlib_SetPan(BYTE bChannel, BYTE bPan) {}

void Adlib_PitchBend(BYTE bChannel, SHORT iBend) {
    WORD wBend = Bend14(iBend);
    for (BYTE bVoice = 0; bVoice < ADLIB_VOICES; bVoice++) {
        if (voices[bVoice].InUse && voices[bVoice].Channel == bChannel) {
            SetVoicePitch(bVoice, wBend);
        }
    }
}

// ---- Initialisation and reset ---------------------------------------------------------------------
// Silences channels 0..8, frees their voices, puts the tom-tom and snare at their default
// tuning and keys every rhythm sound off.
static void ResetChannels(void) {
    for (BYTE bChannel = 0; bChannel < ADLIB_CHANNELS; bChannel++) {
        SoundChut(bChannel);
        FreeVoice(bChannel);
    }
    SetFreq(VOICE_TOM, TOM_DEFAULT_PITCH, 0);
    SetFreq(VOICE_SD, SNARE_DEFAULT_PITCH, 0);
    percBits = 0;
    SndSAmVibRhythm();
}

DWORD Adlib_BoardInit(void) {
    wSynthAtten = 0;
    InitFNums();
    ResetChannels();
    for (BYTE bSlot = 0; bSlot < ADLIB_SLOTS; bSlot++) MidiSendFM(OPL_WAVE + offsetSlot[bSlot], 0);
    MidiSendFM(OPL_TEST_WSE, WSE_ENABLE);
    LoadPatches();
    LoadDrumPatches();
    return 0;
}

void Adlib_BoardReset(void) { ResetChannels(); }
