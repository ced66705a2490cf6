// Voice management and the MIDI operations of the AdLib-compatible engine: allocation by
// age, re-strikes, transposition, percussion, volumes, bend, initialisation and reset.

#include <algorithm>

#include "tests/synth_adlib/adlib_test.h"

namespace adlibtest {
namespace {

// This register holds the rhythm mode bit and the five drum key bits, so filtering a trace by it
// gives the history of drum keying.
bool IsRhythm(uint16_t reg) { return reg == 0xBD; }
// Levels (0x40 to 0x5F) and frequencies are left out because notes, volumes and bends write them
// too; what remains points to an instrument being loaded.
bool IsTimbre(uint16_t reg) {
    return (reg >= 0x20 && reg < 0x40) || (reg >= 0x60 && reg < 0xA0) || (reg >= 0xC0 && reg < 0xC9) ||
           reg >= 0xE0;
}

class AdlibVoices : public AdlibMachine {
protected:
    void SetUp() override {
        AdlibMachine::SetUp();
        ASSERT_NO_FATAL_FAILURE(OpenMidi());
    }

    // Voices come back in ascending order. InUse is tested as well because a released voice can
    // still carry its old channel number.
    std::vector<BYTE> VoicesOf(BYTE channel) const {
        std::vector<BYTE> out;
        for (BYTE v = 0; v < ADLIB_VOICES; v++) {
            if (voices[v].InUse && voices[v].Channel == channel) out.push_back(v);
        }
        return out;
    }

    // A melodic program whose modulator is heard (additive connection).
    BYTE AdditiveProgram() const {
        for (BYTE p = 0; p < 128; p++) {
            if (patches[p].Mode == 0 && patches[p].Op0.Connection == 0) return p;
        }
        // ADD_FAILURE marks the test as failed but does not stop it, so a valid program number
        // must still be returned.
        ADD_FAILURE() << "the bank has no additive melodic instrument";
        return 0;
    }
};

// The writes of the initialisation after the frequency tables are built.
Trace InitialisationTrace() {
    Trace t;
    // All nine channels are cleared before the two drum channels are tuned; the other order would
    // wipe the tuning.
    for (uint16_t c = 0; c < 9; c++) {
        t.push_back({static_cast<uint16_t>(0xA0 + c), 0});
        t.push_back({static_cast<uint16_t>(0xB0 + c), 0});
    }
    // Channel 8 gets pitch 24 (block 2, 343) and channel 7 a fifth above, pitch 31 (block 2, 515 =
    // 0x203), both with the key off. The last write turns rhythm mode on with no drum keyed.
    t.insert(t.end(), {{0xA8, 0x57}, {0xB8, 0x09}, {0xA7, 0x03}, {0xB7, 0x0A}, {0xBD, 0x20}});
    return t;
}

// ---- Initialisation, reset and engine choice ------------------------------------------------------------
Trace BoardInitTrace() {
    Trace expected = InitialisationTrace();
    // The 18 operators sit at these offsets, with gaps after 5 and 13. Their waveforms are set to
    // 0, and the write to 0x01 then enables waveform selection.
    for (uint16_t off : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21}) {
        expected.push_back({static_cast<uint16_t>(0xE0 + off), 0});
    }
    expected.push_back({0x01, 0x20});
    return expected;
}

TEST_F(AdlibVoices, BoardInitProgramsTheChipInOrder) {
    // A nonzero start makes it visible that the initialisation clears the master attenuation.
    wSynthAtten = 12;
    EXPECT_EQ(Record([] { EXPECT_EQ(Adlib_BoardInit(), 0u); }), BoardInitTrace());
    EXPECT_EQ(wSynthAtten, 0);
}

TEST_F(AdlibVoices, OpenOnACardThatRefusesTheExtendedModeSelectsThisEngine) {
    CloseMidi();
    // With the type cleared, the value checked below must have been set by this open.
    gMidiType = MIDI_TYPE_NONE;
    Trace t = Record([&] { OpenMidi(); });
    EXPECT_EQ(gMidiType, static_cast<DWORD>(MIDI_TYPE_ADLIB));
    Trace reset = InitialisationTrace();
    ASSERT_GE(t.size(), reset.size());
    // The reset is compared with the end of the trace because the board initialisation, which
    // begins with the same writes, comes earlier in it.
    EXPECT_EQ(Trace(t.end() - reset.size(), t.end()), reset);  // the reset after the open
    for (const Reg& r : t) EXPECT_LT(r.reg, 0x100) << "second-bank write " << r;
}

TEST_F(AdlibVoices, OpenSendsTheWholeInitialisationToTheChip) {
    // The initialisation fills more than one batch; every batch must reach the chip.
    CloseMidi();
    Trace t = Record([&] { OpenMidi(); });
    Trace init = BoardInitTrace();
    ASSERT_GE(t.size(), init.size());
    // Comparing from the front means that a lost or reordered batch among these 42 writes fails,
    // while the reset that follows is left out.
    EXPECT_EQ(Trace(t.begin(), t.begin() + init.size()), init);
}

TEST_F(AdlibVoices, ResetSilencesAndFreesVoicesZeroToEightOnly) {
    // Marking all the voices first shows which ones the reset frees: 0 to 8 are cleared, and the
    // cymbal (9) and hi-hat (10) keep their mark.
    for (BYTE v = 0; v < ADLIB_VOICES; v++) voices[v].InUse = 1;
    EXPECT_EQ(Record([] { Adlib_BoardReset(); }), InitialisationTrace());
    for (BYTE v = 0; v <= 8; v++) EXPECT_EQ(voices[v].InUse, 0) << "voice " << int(v);
    EXPECT_EQ(voices[VOICE_CYMBAL].InUse, 1);
    EXPECT_EQ(voices[VOICE_HIHAT].InUse, 1);
    EXPECT_EQ(percBits, 0);
}

TEST_F(AdlibVoices, AllNotesOffKeysEveryVoiceOffAndKeepsTheirAllocation) {
    Adlib_NoteOn(0, 60, 0, 100, 0);
    Adlib_NoteOn(128 + 36, 36, 9, 100, 0);
    Trace t = Record([] { Adlib_AllNotesOff(); });
    Trace expected;
    // Each melodic voice is rewritten with its own pitch and the key bit clear, so the release
    // keeps its frequency. For voice 0, note 60 is chip pitch 48: 0x57, then (4 << 2) | 1 = 0x11.
    for (uint16_t v = 0; v < 6; v++) {
        expected.push_back({static_cast<uint16_t>(0xA0 + v), static_cast<uint8_t>(fNumNotes[0][notePitch[v] % 12] & 0xFF)});
        expected.push_back({static_cast<uint16_t>(0xB0 + v),
                            static_cast<uint8_t>(((notePitch[v] / 12) << 2) | (fNumNotes[0][notePitch[v] % 12] >> 8))});
    }
    // Five drum voices give five writes. The bass drum comes first and clears the one bit that was
    // set, so all five carry 0x20.
    for (int i = 0; i < 5; i++) expected.push_back({0xBD, 0x20});
    EXPECT_EQ(t, expected);
    EXPECT_EQ(voices[0].InUse, 1);
    EXPECT_EQ(voices[VOICE_BD].InUse, 1);
}

// ---- Melodic allocation ------------------------------------------------------------------------------------
TEST_F(AdlibVoices, TheSeventhNoteOnOneChannelStealsTheOldestVoice) {
    // Six notes fill the six melodic voices in order, which makes voice 0 the oldest.
    for (BYTE i = 0; i < 6; i++) Adlib_NoteOn(0, 60 + i, 0, 100, 0);
    for (BYTE v = 0; v < 6; v++) EXPECT_EQ(voices[v].Note, 60 + v);
    Trace t = Record([] { Adlib_NoteOn(0, 66, 0, 100, 0); });
    ASSERT_GE(t.size(), 2u);
    // Voice 0 is keyed off (note 60 -> chip pitch 48: block 4, 343) before it is reloaded.
    EXPECT_EQ(t[0], (Reg{0xA0, 0x57}));
    EXPECT_EQ(t[1], (Reg{0xB0, 0x11}));
    // ... and ends keyed on at note 66 (chip pitch 54: block 4, 486).
    EXPECT_EQ(t[t.size() - 2], (Reg{0xA0, 0xE6}));
    EXPECT_EQ(t[t.size() - 1], (Reg{0xB0, 0x31}));
    EXPECT_EQ(voices[0].Note, 66);
    // A voice is stamped with the current dwAge, and the counter then moves on, so the newest
    // voice is one behind it.
    EXPECT_EQ(voices[0].Age, dwAge - 1);
}

TEST_F(AdlibVoices, SixHeldOnChannelZeroAndANewNoteOnChannelOneStealsTheOldest) {
    for (BYTE i = 0; i < 6; i++) Adlib_NoteOn(0, 60 + i, 0, 100, 0);
    // Channel 1 holds no voice of its own to give up, so the oldest of all the melodic voices is
    // taken.
    Adlib_NoteOn(0, 72, 1, 100, 0);
    EXPECT_EQ(voices[0].Channel, 1);
    EXPECT_EQ(voices[0].Note, 72);
    EXPECT_EQ(VoicesOf(0), (std::vector<BYTE>{1, 2, 3, 4, 5}));
}

TEST_F(AdlibVoices, AChannelLosesItsOwnOldestNoteBeforeAnotherChannels) {
    for (BYTE i = 0; i < 3; i++) Adlib_NoteOn(0, 60 + i, 1, 100, 0);  // voices 0..2, oldest
    for (BYTE i = 0; i < 3; i++) Adlib_NoteOn(0, 70 + i, 0, 100, 0);  // voices 3..5
    // Voices 0 to 2 are older, but they belong to channel 1; voice 3 is the oldest that channel 0
    // holds.
    Adlib_NoteOn(0, 80, 0, 100, 0);
    EXPECT_EQ(voices[3].Note, 80);
    EXPECT_EQ(VoicesOf(1), (std::vector<BYTE>{0, 1, 2}));
}

TEST_F(AdlibVoices, AFreeVoiceReleasedLongestAgoIsTakenFirst) {
    for (BYTE i = 0; i < 6; i++) Adlib_NoteOn(0, 60 + i, 0, 100, 0);
    // Voice 4 was struck after voice 2 but is released before it. Its being taken first shows that
    // a release renews the age, so free voices are ordered by release and not by strike.
    Adlib_NoteOff(0, 64, 0);  // voice 4 released first
    Adlib_NoteOff(0, 62, 0);  // then voice 2
    Adlib_NoteOn(0, 90, 3, 100, 0);
    EXPECT_EQ(voices[4].Note, 90);
    EXPECT_EQ(voices[4].Channel, 3);
    EXPECT_EQ(voices[2].InUse, 0);
}

TEST_F(AdlibVoices, ARestrikeKeepsTheVoiceAndItsInstrumentAndMakesItTheNewest) {
    Adlib_NoteOn(0, 60, 0, 100, 0);
    Adlib_NoteOn(0, 62, 0, 100, 0);
    DWORD before = dwAge;
    // The key has to go off first because the chip starts an envelope when the key bit rises;
    // writing it over a key that is already on would not strike the note again. No timbre register
    // appears, so the instrument is not reloaded.
    Trace t = Record([] { Adlib_NoteOn(0, 60, 0, 100, 0); });
    // key off, the carrier's level (velocity 100: 2), the bend rewrite, key on.
    EXPECT_EQ(t, (Trace{{0xA0, 0x57}, {0xB0, 0x11}, {0x43, 0x02}, {0xA0, 0x57}, {0xB0, 0x11},
                        {0xA0, 0x57}, {0xB0, 0x31}}));
    EXPECT_EQ(voices[0].Age, before);
    EXPECT_EQ(dwAge, before + 1);
    EXPECT_EQ(VoicesOf(0), (std::vector<BYTE>{0, 1}));
}

TEST_F(AdlibVoices, TheCarrierIsAtItsQuietestAfterLoadingUntilTheNoteSetsItsLevel) {
    Trace t = Record([] { Adlib_NoteOn(0, 60, 0, 127, 0); });
    Trace carrier = Only(t, [](uint16_t r) { return r == 0x43; });
    // 0x3F comes from the load and 0x00 from the note: velocity 127 adds nothing, and this
    // carrier's own level is 0.
    EXPECT_EQ(carrier, (Trace{{0x43, 0x3F}, {0x43, 0x00}}));
}

// ---- Transposition -----------------------------------------------------------------------------------------
TEST_F(AdlibVoices, AProgramsTranspositionAppliesUnlessItLeavesTheMidiRange) {
    Adlib_NoteOn(9, 20, 0, 100, 0);  // -24 would go below 0: stays 20
    EXPECT_EQ(voices[0].Note, 20);
    Adlib_NoteOn(9, 60, 0, 100, 0);  // plays 36
    EXPECT_EQ(voices[1].Note, 36);
    // The note-off must apply the same -24 as the note-on; looking for note 60 itself would not
    // find the voice playing 36.
    Trace t = Record([] { Adlib_NoteOff(9, 60, 0); });
    EXPECT_EQ(voices[1].InUse, 0);
    // note 36 -> chip pitch 24: block 2, 343, key off
    EXPECT_EQ(t, (Trace{{0xA1, 0x57}, {0xB1, 0x09}}));
    // Voice 1 has just been released, so voices 2 and 3, unused so far, are taken before it.
    Adlib_NoteOn(1, 120, 0, 100, 0);  // program 1 is -12: 108
    Adlib_NoteOn(2, 120, 0, 100, 0);  // program 2 is +12: 132 would pass 127, stays 120
    EXPECT_EQ(voices[3].Note, 120);
    EXPECT_EQ(voices[2].Note, 108);
}

TEST_F(AdlibVoices, ANoteOffWhoseTransposedNoteIsZeroReleasesItsVoice) {
    Adlib_NoteOn(9, 24, 0, 100, 0);  // 24 - 24 = 0
    // Note 0 is a valid result, not a mark for an empty voice. Its chip pitch would be -12 and is
    // held at 0, hence block 0 and 343 in the trace.
    ASSERT_EQ(voices[0].Note, 0);
    Trace t = Record([] { Adlib_NoteOff(9, 24, 0); });
    EXPECT_EQ(t, (Trace{{0xA0, 0x57}, {0xB0, 0x01}}));
    EXPECT_EQ(voices[0].InUse, 0);
}

TEST_F(AdlibVoices, VelocityZeroIsANoteOff) {
    Adlib_NoteOn(0, 60, 0, 100, 0);
    // The expected writes are those of an ordinary key-off for note 60, with no level or
    // instrument write.
    Trace t = Record([] { Adlib_NoteOn(0, 60, 0, 0, 0); });
    EXPECT_EQ(t, (Trace{{0xA0, 0x57}, {0xB0, 0x11}}));
    EXPECT_EQ(voices[0].InUse, 0);
}

TEST_F(AdlibVoices, AMelodicProgramWithAPercussiveInstrumentDoesNotStrikeAHeldDrumAgain) {
    // The test needs a percussive instrument in a melodic program; a different bank could break
    // that assumption.
    ASSERT_NE(patches[38].Mode, 0);
    Adlib_NoteOn(38, 40, 0, 100, 0);
    EXPECT_EQ(voices[VOICE_BD].InUse, 1);
    // For a drum voice, Age holds the number of the loaded instrument, not a time stamp.
    EXPECT_EQ(voices[VOICE_BD].Age, 38u);
    Trace t = Record([] { Adlib_NoteOn(38, 45, 0, 100, 0); });
    // Two slot loads and the key-on each write the register, and the bass-drum bit stays set
    // throughout. As it never falls, the chip does not start the drum again.
    EXPECT_EQ(Only(t, IsRhythm), (Trace{{0xBD, 0x30}, {0xBD, 0x30}, {0xBD, 0x30}}));
    EXPECT_EQ(voices[VOICE_BD].Note, 57);  // program 38 is +12
    // Its note-off frees the bass-drum voice like a melodic one.
    EXPECT_EQ(Record([] { Adlib_NoteOff(38, 45, 0); }), (Trace{{0xBD, 0x20}}));
    EXPECT_EQ(voices[VOICE_BD].InUse, 0);
}

// ---- Percussion ------------------------------------------------------------------------------------------
TEST_F(AdlibVoices, PercussionKeysOutsideTheDrumMapDoNothing) {
    // General MIDI's percussion keys run from 35 to 81, so these two lie just outside either end.
    for (uint8_t key : {34, 82}) {
        EXPECT_TRUE(Record([&] { Send(0x99, key, 100); }).empty()) << "key " << int(key);
        EXPECT_TRUE(Record([&] { Send(0x89, key, 0); }).empty()) << "key " << int(key);
    }
    for (BYTE v = 0; v < ADLIB_VOICES; v++) EXPECT_EQ(voices[v].InUse, 0) << "voice " << int(v);
}

TEST_F(AdlibVoices, TomsShareInstrument143AndOneNoteOffCutsTheOther) {
    Send(0x99, 41, 100);
    EXPECT_EQ(voices[VOICE_TOM].Age, 143u);
    Trace t = Record([&] { Send(0x99, 43, 100); });
    // pitch 52 -> chip pitch 40: tom block 3, 433; snare channel a fifth above: block 3, 650
    Trace tuning = Only(t, [](uint16_t r) { return r == 0xA8 || r == 0xB8 || r == 0xA7 || r == 0xB7; });
    // The last four writes are compared because they are the tuning left in force. Chip pitch 40
    // is block 3, note 4: 433 = 0x1B1 gives 0xB1 and (3 << 2) | 1 = 0x0D.
    EXPECT_EQ(Trace(tuning.end() - 4, tuning.end()),
              (Trace{{0xA8, 0xB1}, {0xB8, 0x0D}, {0xA7, 0x8A}, {0xB7, 0x0E}}));
    EXPECT_EQ(Only(t, IsRhythm).back(), (Reg{0xBD, 0x24}));
    EXPECT_EQ(voices[VOICE_TOM].Note, 52);
    // A drum note-off matches by instrument number, not by key. Keys 41 and 43 both use 143, so
    // releasing 41 cuts the tom that 43 struck.
    EXPECT_EQ(Record([&] { Send(0x89, 41, 0); }), (Trace{{0xBD, 0x20}}));
    EXPECT_EQ(voices[VOICE_TOM].InUse, 1);  // drum note-offs do not free
}

TEST_F(AdlibVoices, ADrumNoteOffLooksItsSoundUpByTheNote) {
    // The patch only says "percussion"; the note names the key, range-checked on its own.
    struct Case {
        BYTE patch, note;
        Trace expected;
    };
    const Case cases[] = {
        {128, 41, {{0xBD, 0x20}}},  // key 41: tom 143 keyed off
        {255, 43, {{0xBD, 0x20}}},  // key 43 shares tom 143
        {128 + 41, 34, {}},         // key 34 is outside the map
        {128 + 41, 82, {}},         // and so is 82
    };
    for (const Case& c : cases) {
        // The tom is struck again for each case; otherwise it would already be off after the first
        // one.
        Adlib_NoteOn(128 + 41, 41, 9, 100, 0);
        EXPECT_EQ(Record([&] { Adlib_NoteOff(c.patch, c.note, 9); }), c.expected)
            << "patch " << int(c.patch) << " note " << int(c.note);
    }
}

TEST_F(AdlibVoices, ADrumNoteOffDoesNotCutAnotherInstrumentOnTheSameVoice) {
    Send(0x99, 41, 100);  // tom 143 on voice 8
    // The key still maps to 143, which no longer matches the 150 stored here, so the drum bit must
    // be left alone.
    voices[VOICE_TOM].Age = 150;  // another instrument has taken the voice
    EXPECT_TRUE(Record([&] { Send(0x89, 41, 0); }).empty());
}

TEST_F(AdlibVoices, ASecondBassDrumHitWhileHeldStrikesItAgain) {
    Trace first = Record([&] { Send(0x99, 36, 100); });
    EXPECT_EQ(Only(first, IsRhythm), (Trace{{0xBD, 0x20}, {0xBD, 0x20}, {0xBD, 0x30}}));
    Trace second = Record([&] { Send(0x99, 36, 100); });
    // The extra write at the front is the key-off that the first hit did not need. It lets the bit
    // rise again at the end, after both slots are loaded with the drum silent.
    EXPECT_EQ(Only(second, IsRhythm), (Trace{{0xBD, 0x20}, {0xBD, 0x20}, {0xBD, 0x20}, {0xBD, 0x30}}));
    EXPECT_FALSE(Only(second, IsTimbre).empty());  // the drum's instrument is loaded at every hit
    EXPECT_EQ(voices[VOICE_BD].Note, 36);
    EXPECT_EQ(voices[VOICE_BD].Age, 129u);
}

TEST_F(AdlibVoices, EachRhythmVoiceKeysItsOwnBit) {
    struct Case {
        uint8_t key;
        BYTE voice;
        uint8_t bit;
    };
    const Case cases[] = {{36, VOICE_BD, 0x10}, {38, VOICE_SD, 0x08}, {45, VOICE_TOM, 0x04},
                          {49, VOICE_CYMBAL, 0x02}, {42, VOICE_HIHAT, 0x01}};
    for (const Case& c : cases) {
        Trace t = Record([&] { Send(0x99, c.key, 100); });
        EXPECT_EQ(Only(t, IsRhythm).back().value & 0x1F, c.bit) << "key " << int(c.key);
        EXPECT_EQ(voices[c.voice].InUse, 1);
        // Each drum is released before the next is struck, so a single key bit is set when the
        // value is compared.
        Record([&] { Send(0x89, c.key, 0); });
    }
    EXPECT_EQ(percBits, 0);
}

// ---- Volumes, pan, bend ---------------------------------------------------------------------------------------
TEST_F(AdlibVoices, AChannelVolumeChangeFrom10To4LowersEveryAudibleSlotBy6) {
    // An additive program makes both slots audible, so the volume change has to reach the
    // modulator as well as the carrier.
    BYTE program = AdditiveProgram();
    Adlib_ChannelVolume(0, 10);
    Adlib_NoteOn(program, 60, 0, 127, 0);
    Adlib_NoteOn(program, 64, 1, 127, 0);  // another channel's voice stays as it is
    const AdlibInstrument& i = patches[program];
    uint8_t carrier = static_cast<uint8_t>((i.Op1.KeyScaleLevel << 6) | std::min(63, (i.Op1.TotalLevel & 63) + 10));
    uint8_t modulator = static_cast<uint8_t>((i.Op0.KeyScaleLevel << 6) | std::min(63, (i.Op0.TotalLevel & 63) + 10));
    // Both levels must start below the limit of 63; a held level would not fall by exactly 6.
    ASSERT_LT((i.Op1.TotalLevel & 63) + 10, 63);
    ASSERT_LT((i.Op0.TotalLevel & 63) + 10, 63);
    Trace t = Record([] { Adlib_ChannelVolume(0, 4); });
    EXPECT_EQ(LastValue(t, 0x43), carrier - 6);
    EXPECT_EQ(LastValue(t, 0x40), modulator - 6);
    // -1 stands for a register that was not written: the voice on channel 1 is untouched.
    EXPECT_EQ(LastValue(t, 0x44), -1);
    EXPECT_EQ(LastValue(t, 0x41), -1);
    EXPECT_EQ(gbChanAtten[0], 4);
    EXPECT_EQ(slotAtten[3], 4);
}

TEST_F(AdlibVoices, MasterVolumeFollowsTheLouderSideInDoubleSteps) {
    Adlib_NoteOn(0, 60, 0, 127, 0);
    // A smaller attenuation is louder, so the right side's 4 wins over 9 and is doubled to 8. In
    // the next call the left side's 3 wins over 30 and gives 6.
    EXPECT_FALSE(Record([] { Adlib_NewVolume(9, 4); }).empty());
    EXPECT_EQ(wSynthAtten, 8);
    EXPECT_EQ(slotAtten[3], 8);
    Trace t = Record([] { Adlib_NewVolume(3, 30); });
    EXPECT_EQ(wSynthAtten, 6);
    EXPECT_EQ(LastValue(t, 0x43), 6);
    Adlib_NoteOn(0, 62, 0, 127, 0);
    // A note struck after the change starts with the master attenuation already added, here on
    // voice 1's carrier.
    EXPECT_EQ(slotAtten[4], 6);
}

TEST_F(AdlibVoices, PanChangesNothing) {
    Adlib_NoteOn(0, 60, 0, 100, 0);
    EXPECT_TRUE(Record([] { Adlib_SetPan(0, 0); }).empty());
    EXPECT_TRUE(Record([&] { Send(0xB0, 10, 127); }).empty());
}

TEST_F(AdlibVoices, PitchBendRewritesTheChannelsMelodicVoices) {
    Adlib_NoteOn(0, 60, 0, 100, 0);  // voice 0
    // The same note on another channel shows that the bend goes by channel and not by note.
    Adlib_NoteOn(0, 60, 1, 100, 0);  // voice 1
    // E0 7F 7F: full up (+32764) -> 0x3FFF: +1 semitone, row 24: block 4, 385, still keyed on
    EXPECT_EQ(Record([&] { Send(0xE0, 0x7F, 0x7F); }), (Trace{{0xA0, 0x81}, {0xB0, 0x31}}));
    Adlib_NoteOff(0, 60, 0);
    // A released voice is not bent.
    EXPECT_TRUE(Record([] { Adlib_PitchBend(0, 0); }).empty());
}

TEST_F(AdlibVoices, ABendThatReachesOnlyTheCymbalChangesNothing) {
    Send(0x99, 49, 100);  // crash cymbal, voice 9
    ASSERT_EQ(VoicesOf(9), (std::vector<BYTE>{VOICE_CYMBAL}));
    // The message carries 0x50 << 7 = 0x2800, half a semitone up, so a voice that could bend would
    // have produced writes.
    EXPECT_TRUE(Record([&] { Send(0xE9, 0x00, 0x50); }).empty());
}

TEST_F(AdlibVoices, ANoteStartsWithItsChannelsBend) {
    // The signed bend maps to 14 bits as (bend + 32768) / 4, so -32768 becomes 0. The note then
    // plays at 60 - 12 - 2 = 46 from its first key-on.
    Trace t = Record([] { Adlib_NoteOn(0, 60, 0, 100, -32768); });  // full down: -2 semitones
    // chip pitch 46: block 3, note 10 (614)
    EXPECT_EQ(Trace(t.end() - 2, t.end()), (Trace{{0xA0, 0x66}, {0xB0, 0x2E}}));
}

}  // namespace
}  // namespace adlibtest
