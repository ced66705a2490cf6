// Operator and frequency programming: slot loading, frequency numbers, bend, attenuation,
// as exact register traces on the chip.

#include "tests/synth_adlib/adlib_test.h"

namespace adlibtest {
namespace {

// SetUp opens the engine, which builds the frequency tables and voice state; the tests then call
// its inner functions directly, without MIDI messages.
class AdlibOperators : public AdlibMachine {
protected:
    void SetUp() override {
        AdlibMachine::SetUp();
        ASSERT_NO_FATAL_FAILURE(OpenMidi());
        ASSERT_EQ(wSynthAtten, 0);
    }

    // The instrument with every parameter given, here entry 0 of the bank.
    const AdlibInstrument& Piano() const { return patches[0]; }

    // A voice points at the start of its bend row. The distance from row 0, divided by the entries
    // per row, gives the row: fNumNotes[24] starts 288 entries in, and 288 / 12 = 24.
    size_t RowOf(BYTE voice) const {
        return static_cast<size_t>(fNumFreqPtr[voice] - fNumNotes[0]) / NOTES_PER_OCTAVE;
    }
};

// ---- Frequency numbers ---------------------------------------------------------------------------
TEST(AdlibFNums, TableRowsZeroAnd24) {
    EXPECT_EQ(CalcPremFNum(0, 100), 2745);
    EXPECT_EQ(CalcPremFNum(96, 100), 2903);
    InitFNums();
    const WORD row0[12] = {343, 364, 385, 408, 433, 459, 486, 515, 546, 579, 614, 650};
    const WORD row24[12] = {363, 385, 408, 432, 458, 485, 514, 545, 578, 612, 649, 688};
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(fNumNotes[0][i], row0[i]) << "row 0 note " << i;
        EXPECT_EQ(fNumNotes[24][i], row24[i]) << "row 24 note " << i;
    }
    for (int v = 0; v < ADLIB_VOICES; v++) {
        EXPECT_EQ(halfToneOffset[v], 0);
        EXPECT_EQ(fNumFreqPtr[v], fNumNotes[0]);
    }
}

// A bend becomes a signed count of 1/25-semitone steps, cut toward zero, with 0x2000 as the centre
// and two semitones each way. The row stays within 0 to 24, so a downward bend takes a lower
// semitone and a row counted up from it.
TEST(AdlibFNums, BendSplitsIntoSemitonesAndARow) {
    InitFNums();
    struct Case {
        WORD bend;
        LONG semitones;
        size_t row;
    };
    // 0x2800 is 2048 above the centre: 2048 * 50 / 8192 = 12.5, so row 12. 0x1800 is 12 steps
    // down, kept as -1 semitone and row 25 - 12 = 13.
    const Case cases[] = {
        {0x0000, -2, 0}, {0x2000, 0, 0}, {0x3FFF, 1, 24}, {0x1000, -1, 0},
        {0x1FFF, 0, 0},  {0x2001, 0, 0}, {0x2800, 0, 12}, {0x1800, -1, 13},
    };
    for (const Case& c : cases) {
        ChangePitch(3, c.bend);
        EXPECT_EQ(halfToneOffset[3], c.semitones) << "bend " << c.bend;
        EXPECT_EQ(fNumFreqPtr[3], fNumNotes[c.row]) << "bend " << c.bend;
    }
}

// ---- Frequencies on the chip --------------------------------------------------------------------------
TEST_F(AdlibOperators, SetFreqWritesFrequencyNumberBlockAndKey) {
    struct Case {
        BYTE pitch, keyOn;
        WORD bend;
        Trace expected;
    };
    // The high register packs the key (0x20), block << 2 and the top two bits of the number. 343
    // is 0x157, so block 4 keyed on gives 0x57 and 0x20 | 0x10 | 1 = 0x31.
    const Case cases[] = {
        {48, 1, 0x2000, {{0xA0, 0x57}, {0xB0, 0x31}}},  // block 4, 343
        {100, 0, 0x2000, {{0xA0, 0x8A}, {0xB0, 0x1E}}},  // held at 95: block 7, note 11 (650)
        {0, 0, 0x0000, {{0xA0, 0x57}, {0xB0, 0x01}}},    // -2 semitones held at 0: block 0, note 0
        {49, 1, 0x3FFF, {{0xA0, 0x98}, {0xB0, 0x31}}},   // +1 semitone, row 24: block 4, note 2 (408)
    };
    for (const Case& c : cases) {
        ChangePitch(0, c.bend);
        EXPECT_EQ(Record([&] { SetFreq(0, c.pitch, c.keyOn); }), c.expected) << "pitch " << int(c.pitch);
        // The pitch is stored as asked for, before bend and limits: 100 stays 100 although the
        // chip plays 95.
        EXPECT_EQ(notePitch[0], c.pitch);
        EXPECT_EQ(voiceKeyOn[0], c.keyOn);
    }
}

// SetVoicePitch is given neither note nor key state, so it must reuse what SetFreq stored for the
// voice.
TEST_F(AdlibOperators, SetVoicePitchRewritesWithTheKeyStateAndLimitsTheBend) {
    SetFreq(2, 48, 1);
    EXPECT_EQ(Record([] { SetVoicePitch(2, 0x3FFF); }), (Trace{{0xA2, 0x81}, {0xB2, 0x31}}));
    EXPECT_EQ(Record([] { SetVoicePitch(2, 0xFFFF); }), (Trace{{0xA2, 0x81}, {0xB2, 0x31}}));
    EXPECT_EQ(RowOf(2), 24u);
    EXPECT_EQ(halfToneOffset[2], 1);
    SetFreq(2, 48, 0);
    // -2 semitones: block 3, note 10 (614), key off kept.
    EXPECT_EQ(Record([] { SetVoicePitch(2, 0); }), (Trace{{0xA2, 0x66}, {0xB2, 0x0E}}));
}

TEST_F(AdlibOperators, SetVoicePitchOnVoicesSevenToTenChangesNothing) {
    // Bend 0 is two semitones down, so a voice that took it would show -2 here. In rhythm mode
    // these four drums share chip channels 7 and 8, where a bend of one would also move another.
    for (BYTE voice = 7; voice <= 10; voice++) {
        EXPECT_TRUE(Record([&] { SetVoicePitch(voice, 0); }).empty()) << "voice " << int(voice);
        EXPECT_EQ(halfToneOffset[voice], 0);
        EXPECT_EQ(fNumFreqPtr[voice], fNumNotes[0]);
    }
    EXPECT_EQ(Record([] { SetVoicePitch(6, 0); }).size(), 2u);  // the bass drum has a frequency
}

// ---- Slots ------------------------------------------------------------------------------------------
TEST_F(AdlibOperators, LoadingAnInstrumentWritesEverySlotRegisterTheSameEachTime) {
    // Entry 0: modulator 1,1,3,15,5,0,1,1,15,0,0,0,1; carrier 0,1,122,13,4,0,2,3,0,0,0,1,1.
    const Trace expected = {
        {0xBD, 0x20}, {0x08, 0x00}, {0x40, 0x4F}, {0xC0, 0x06}, {0x60, 0xF1}, {0x80, 0x51},
        {0x20, 0x01}, {0xE0, 0x00},  // modulator, slot 0
        {0xBD, 0x20}, {0x08, 0x00}, {0x43, 0x3F}, {0x63, 0xD2}, {0x83, 0x43}, {0x23, 0x11},
        {0xE3, 0x00},  // carrier, slot 3: level at its quietest, no 0xC0
    };
    EXPECT_EQ(Record([&] { SetVoiceTimbre(0, &Piano()); }), expected);
    // The second load repeats all the writes although no value has changed.
    EXPECT_EQ(Record([&] { SetVoiceTimbre(0, &Piano()); }), expected);
    // The carrier waits at the quietest until SetVoiceAtten gives it the note's level. The
    // modulator shapes the tone here, so it loads at its own level with nothing added.
    EXPECT_EQ(slotAtten[3], LEVEL_MAX);
    EXPECT_EQ(slotAtten[0], 0);
}

TEST_F(AdlibOperators, SlotRegistersPackEveryFieldAndHoldTheLevelAtTheQuietest) {
    // Several fields are wider than their register bits: multiple 0x1F is cut to 15, decay 0x1E to
    // 14 and release 0x2D to 13, while flags such as 9 and 2 count as set because they are
    // nonzero.
    OperatorParams p = {3, 0x1F, 7, 15, 15, 9, 0x1E, 0x2D, 0x7F, 1, 2, 3, 0};
    const Trace expected = {
        {0xBD, 0x20}, {0x08, 0x00},
        {0x4A, 0xFF},  // KSL 3, level 63 + 0 held at 63
        {0xC5, 0x0F},  // feedback 7, additive
        {0x6A, 0xFE},  // attack 15, decay 14
        {0x8A, 0xFD},  // sustain 15, release 13
        {0x2A, 0xFF},  // AM, vibrato, sustaining, KSR, multiple 15
        {0xEA, 0x02},  // waveform 6 AND 3
    };
    EXPECT_EQ(Record([&] { SetSlotParam(8, &p, 6); }), expected);  // slot 8: channel 5's modulator
    EXPECT_EQ(paramSlot[8].Waveform, 2);
}

TEST_F(AdlibOperators, RhythmSingleSlotVoicesLoadOnlyTheirSlot) {
    struct Case {
        BYTE voice;
        uint16_t levelReg;
    };
    // Snare and hi-hat share one chip channel, tom and cymbal another. Loading both slots of a
    // channel for one drum would overwrite its neighbour's instrument.
    const Case cases[] = {{VOICE_SD, 0x54}, {VOICE_TOM, 0x52}, {VOICE_CYMBAL, 0x55}, {VOICE_HIHAT, 0x51}};
    for (const Case& c : cases) {
        Trace t = Record([&] { SetVoiceTimbre(c.voice, &patches[143]); });
        Trace levels = Only(t, [](uint16_t r) { return r >= 0x40 && r < 0x60; });
        ASSERT_EQ(levels.size(), 1u) << "voice " << int(c.voice);
        EXPECT_EQ(levels[0].reg, c.levelReg);
    }
}

// ---- Attenuation --------------------------------------------------------------------------------------
TEST_F(AdlibOperators, AFrequencyModulatorKeepsItsOwnLevelWhateverTheVelocity) {
    SetVoiceTimbre(0, &Piano());
    gbChanAtten[0] = 0;
    // The table is indexed by velocity / 4, so velocity 64 reads entry 16 and 127 reads entry 31.
    for (BYTE velocity : {1, 64, 127}) {
        Trace t = Record([&] { SetVoiceAtten(0, 0, velocity); });
        EXPECT_EQ(t, (Trace{{0x43, static_cast<uint8_t>(gbVelocityAtten[velocity >> 2])}}))
            << "velocity " << int(velocity);
    }
    EXPECT_EQ(slotAtten[0], 0);
}

TEST_F(AdlibOperators, AnAdditiveModulatorTakesTheNoteAttenuationToo) {
    AdlibInstrument additive = Piano();
    additive.Op0.Connection = 0;
    SetVoiceTimbre(1, &additive);
    // Voice 1 plays for channel 5, so using the voice number to find the channel's attenuation
    // would miss this 3.
    gbChanAtten[5] = 3;
    wSynthAtten = 4;
    // velocity 64: 7, channel 3, master 4 -> 14; carrier TL 0, modulator KSL 1, TL 15.
    EXPECT_EQ(Record([] { SetVoiceAtten(1, 5, 64); }), (Trace{{0x44, 14}, {0x41, 0x40 | 29}}));
    // Both slots store the added attenuation without their own level: the modulator's register
    // holds 15 + 14 = 29, but 14 is kept.
    EXPECT_EQ(slotAtten[4], 14);
    EXPECT_EQ(slotAtten[1], 14);
}

TEST_F(AdlibOperators, ALevelThatWouldPassTheQuietestIsHeldThere) {
    SetVoiceTimbre(0, &Piano());
    // 134 + 40 is already 174 before velocity counts. Cut to six bits that would be 46, a louder
    // level than the 63 expected.
    wSynthAtten = 134;
    gbChanAtten[0] = 40;
    EXPECT_EQ(Record([] { SetVoiceAtten(0, 0, 0); }), (Trace{{0x43, 0x3F}}));
}

TEST_F(AdlibOperators, ChangeAttenShiftsTheAudibleSlotsOfTheChannelsVoices) {
    SetVoiceTimbre(0, &Piano());
    voices[0].Channel = 2;
    SetVoiceAtten(0, 2, 127);  // carrier level 0
    // Moving the other voices to channel 7 leaves voice 0 as the one match for channel 2.
    for (BYTE v = 1; v < ADLIB_VOICES; v++) voices[v].Channel = 7;
    EXPECT_EQ(Record([] { ChangeAtten(2, 5); }), (Trace{{0x43, 5}}));
    EXPECT_EQ(Record([] { ChangeAtten(2, -3); }), (Trace{{0x43, 2}}));
    // The next step stores the wrapped value and holds just the register at 63, which is why
    // adding 3 afterwards comes back to 2.
    EXPECT_EQ(slotAtten[3], 2);
    // A shift below the slot's own level wraps, and the level is held at the quietest.
    EXPECT_EQ(Record([] { ChangeAtten(2, -3); }), (Trace{{0x43, 0x3F}}));
    // Every voice, in use or not, for all channels.
    EXPECT_EQ(Only(Record([] { ChangeAtten(ADLIB_ALL_CHANNELS, 3); }),
                   [](uint16_t r) { return r == 0x43; }),
              (Trace{{0x43, 2}}));
}

}  // namespace
}  // namespace adlibtest
