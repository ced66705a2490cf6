// The extended-mode engine: reset, voices and stealing, pitch, levels, stereo and pan,
// as register traces.

#include "synth_ext/tamro.h"
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

// The tests share one pattern on an opened device: Forget drops the registers written so far, a
// message is sent, and Trace or Values shows what that message wrote. Voices 9 to 17 use the
// register bank at 0x100.
class EngineTest : public FmTest {
protected:
    void SetUp() override {
        FmTest::SetUp();
        OpenClean();
    }
    // Five opening writes, 22 operator offsets in two banks (44) and 9 channels in two banks (18)
    // make 67. The banks alternate inside both loops, and traces are compared in order, so
    // splitting a loop by bank would no longer match.
    static std::vector<Reg> ResetTrace() {
        std::vector<Reg> t = {{0x105, 0x01}, {0x004, 0x60}, {0x104, 0x00}, {0x008, 0x00}, {0x0BD, 0xC0}};
        for (uint16_t i = 0; i <= 0x15; ++i) {
            t.push_back({static_cast<uint16_t>(0x040 + i), 0x3F});
            t.push_back({static_cast<uint16_t>(0x140 + i), 0x3F});
        }
        for (uint16_t i = 0; i < 9; ++i) {
            t.push_back({static_cast<uint16_t>(0x0B0 + i), 0x00});
            t.push_back({static_cast<uint16_t>(0x1B0 + i), 0x00});
        }
        return t;
    }
    static uint16_t ConnectRegister(int voice) {
        return static_cast<uint16_t>(voice < 9 ? 0x0C0 + voice : 0x1C0 + voice - 9);
    }
    static uint16_t KeyRegister(int voice) {
        return static_cast<uint16_t>(voice < 9 ? 0x0B0 + voice : 0x1B0 + voice - 9);
    }
    // The voice that the last note-on keyed on: the channel of its last 0xB0 write.
    static int LastKeyedVoice() {
        std::vector<Reg> t = Trace();
        for (auto it = t.rbegin(); it != t.rend(); ++it) {
            // Comparing the low byte alone lets both banks match: a key-on write to 0x1B3 gives 3
            // + 9 = voice 12. Register 0xBD is outside the range, and the key-on bit skips the
            // key-off that a note-on writes first.
            if ((it->reg & 0xFF) >= 0xB0 && (it->reg & 0xFF) <= 0xB8 && (it->value & FM_KEY_ON_BIT)) {
                return (it->reg & 0xFF) - 0xB0 + (it->reg >= 0x100 ? 9 : 0);
            }
        }
        return -1;
    }
    // Dropping the trace first means that Trace and Values cover this note alone afterwards. The
    // check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    int NoteOnVoice(uint8_t status, uint8_t key, uint8_t vel = 100) {
        Forget();
        EXPECT_EQ(Short(status, key, vel), 0u);
        return LastKeyedVoice();
    }
};

TEST_F(EngineTest, ResetIsSixtySevenWritesAfterTheKeyOffs) {
    ASSERT_EQ(Short(0x90, 60, 100), 0u);
    ASSERT_EQ(Short(0x90, 72, 100), 0u);
    Forget();
    ASSERT_EQ(Mod(MODM_RESET), 0u);
    // Key 60 is keyed on with 0x2E and key 72 with 0x32; clearing the key-on bit 0x20 leaves 0x0E
    // and 0x12, pitch intact.
    std::vector<Reg> expected = {{0x0B0, 0x0E}, {0x0B1, 0x12}};
    for (const Reg& r : ResetTrace()) expected.push_back(r);
    EXPECT_EQ(Trace(), expected);
    EXPECT_EQ(ResetTrace().size(), 67u);
}

TEST_F(EngineTest, ResetRestoresTheChannelTables) {
    ASSERT_EQ(Short(0xB3, 10, 0), 0u);
    ASSERT_EQ(Short(0xB3, 7, 0), 0u);
    ASSERT_EQ(Short(0xE3, 0, 0), 0u);
    ASSERT_EQ(Short(0xC3, 9), 0u);
    ASSERT_EQ(Mod(MODM_RESET), 0u);
    EXPECT_EQ(gbStereoMask[3], 0xFF);
    EXPECT_EQ(gbChanAtten[3], 4);
    EXPECT_EQ(giBend[3], 0);
    EXPECT_EQ(gbPatch[3], 9) << "programs survive resets";
}

TEST_F(EngineTest, ANoteIsFourteenWritesInOrder) {
    // The first write clears key-on, so that the last one, with bit 0x20 set, starts a new attack
    // once levels, envelopes and pitch are in place. The carrier level is 0x06 + 4 = 0x0A; 0x0A0
    // and 0x0B0 together hold F-number 0x240 in block 4.
    ASSERT_EQ(Short(0x90, 69, 127), 0u);
    // Patch 0, voice 0 (operators 0 and 3), channel attenuation 4, full volume.
    const std::vector<Reg> expected = {
        {0x0B0, 0x00},
        {0x020, 0x01}, {0x040, 0x8F}, {0x060, 0xF2}, {0x080, 0xF4}, {0x0E0, 0x00},
        {0x023, 0x01}, {0x043, 0x0A}, {0x063, 0xF2}, {0x083, 0xF7}, {0x0E3, 0x00},
        {0x0A0, 0x40}, {0x0C0, 0x38}, {0x0B0, 0x32},
    };
    EXPECT_EQ(Trace(), expected);
}

TEST_F(EngineTest, FirstEighteenNotesTakeVoicesInOrder) {
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(NoteOnVoice(0x90, static_cast<uint8_t>(40 + i)), i) << "note " << i;
    }
    // Voices 9-17 sit in the second bank.
    EXPECT_EQ(gVoice[17].bKey, 57);
}

TEST_F(EngineTest, AFreeVoiceNeverUsedComesBeforeAReleasedOne) {
    EXPECT_EQ(NoteOnVoice(0x90, 60), 0);
    EXPECT_EQ(NoteOnVoice(0x90, 62), 1);
    ASSERT_EQ(Short(0x80, 60, 0), 0u);
    EXPECT_EQ(NoteOnVoice(0x90, 64), 2);
}

TEST_F(EngineTest, OnceAllAreUsedTheVoiceReleasedLongestAgoIsTaken) {
    for (int i = 0; i < 18; ++i) ASSERT_EQ(Short(0x90, static_cast<uint8_t>(40 + i), 100), 0u);
    ASSERT_EQ(Short(0x80, 50, 0), 0u);  // voice 10
    ASSERT_EQ(Short(0x80, 52, 0), 0u);  // voice 12, same stamp: note-offs do not count
    // Voices 10 and 12 tie on their stamp, so the lower number wins. This note-on moves the stamp
    // on, which makes the release of voice 2 below the later one.
    EXPECT_EQ(NoteOnVoice(0x90, 70), 10);
    ASSERT_EQ(Short(0x80, 42, 0), 0u);  // voice 2, released after voice 12
    EXPECT_EQ(NoteOnVoice(0x90, 71), 12) << "released longest ago, though voice 2 is lower";
    EXPECT_EQ(NoteOnVoice(0x90, 72), 2);
}

TEST_F(EngineTest, VoicesReleasedByOneMessageShareAStampLowestFirst) {
    for (int i = 0; i < 18; ++i) ASSERT_EQ(Short(0x91, static_cast<uint8_t>(40 + i), 100), 0u);
    ASSERT_EQ(Short(0x90, 30, 100), 0u);  // steals voice 0 (oldest, same program)
    ASSERT_EQ(Short(0xC1, 3), 0u);        // channel 1's 17 voices released in one message
    EXPECT_EQ(gVoice[4].dwStamp, gVoice[9].dwStamp);
    EXPECT_EQ(NoteOnVoice(0x92, 80), 1);
    EXPECT_EQ(NoteOnVoice(0x92, 81), 2);
}

TEST_F(EngineTest, StealingWhenAllSound) {
    for (int i = 0; i < 18; ++i) ASSERT_EQ(Short(0x90, static_cast<uint8_t>(40 + i), 100), 0u);
    // Same program: the oldest note of program 0.
    EXPECT_EQ(NoteOnVoice(0x90, 80), 0);
    // Program 5 with none sounding: the oldest of all, now voice 1.
    ASSERT_EQ(Short(0xC1, 5), 0u);
    // Channel 1 has no notes, so its program change released nothing and a voice must still be
    // stolen. Voice 0 was just retaken and is now the newest.
    EXPECT_EQ(NoteOnVoice(0x91, 81), 1);
    // Program 5 again: the oldest of program 5 is voice 1, though voice 2 is older.
    EXPECT_EQ(NoteOnVoice(0x91, 82), 1);
    EXPECT_EQ(gVoice[1].bKey, 82);
}

TEST_F(EngineTest, TwoNotesOfOneKeyTakeTwoVoicesAndReleaseLowestFirst) {
    EXPECT_EQ(NoteOnVoice(0x90, 60), 0);
    EXPECT_EQ(NoteOnVoice(0x90, 60), 1);
    Forget();
    ASSERT_EQ(Short(0x80, 60, 0), 0u);
    EXPECT_EQ(Trace(), (std::vector<Reg>{{0x0B0, 0x0E}}));
    EXPECT_EQ(gVoice[1].fSounding, 1);
}

TEST_F(EngineTest, PercussionKeysPlayTheirMappedPatchAndKey) {
    EXPECT_EQ(NoteOnVoice(0x99, 35), 0);
    EXPECT_EQ(NoteOnVoice(0x99, 36), 1);
    EXPECT_EQ(gVoice[0].bProgram, 128);
    EXPECT_EQ(gVoice[1].bProgram, 128);
    // The voice stores the mapped key 35, not the 36 that was played. The note-off for 36 is
    // mapped the same way, so it matches both voices and stops the lower one.
    EXPECT_EQ(gVoice[1].bKey, 35);
    // Patch 128's operator 0 characteristic byte.
    EXPECT_EQ(Values(0x021), (std::vector<uint8_t>{0x10}));
    Forget();
    ASSERT_EQ(Short(0x89, 36, 0), 0u);
    EXPECT_EQ(gVoice[0].fSounding, 0) << "key 36 stops the voice that key 35 started";
    EXPECT_EQ(gVoice[1].fSounding, 1);
}

TEST_F(EngineTest, KeyFrequenciesAndBlocks) {
    // Key 69 has frequency 4613, and 4613 / 8 = 576 = 0x240 in block 4: 0x0A0 gets 0x40, and 0x0B0
    // gets 0x20 (key-on) + 0x10 (block) + 2 (high bits). Keys 115 and 127 both end at F-number 513
    // in block 7, so they sound alike.
    const struct {
        uint8_t key;
        uint8_t a0, b0;
    } cases[] = {{69, 0x40, 0x32}, {60, 0xAD, 0x2E}, {127, 0x01, 0x3E}, {0, 0x55, 0x24}};
    for (const auto& c : cases) {
        Mod(MODM_RESET);
        Forget();
        ASSERT_EQ(Short(0x90, c.key, 127), 0u);
        EXPECT_EQ(Values(0x0A0), (std::vector<uint8_t>{c.a0})) << "key " << int(c.key);
        EXPECT_EQ(Values(0x0B0), (std::vector<uint8_t>{0x00, c.b0})) << "key " << int(c.key);
    }
    EXPECT_EQ(Tamro_KeyFrequency(127), 131520u);
    // From key 115 up the F-number no longer fits block 7.
    EXPECT_EQ(Tamro_CalcFAndB(Tamro_KeyFrequency(114)), (7 << 10) | 969);
    EXPECT_EQ(Tamro_CalcFAndB(Tamro_KeyFrequency(115)), (7 << 10) | 513);
    EXPECT_EQ(Tamro_KeyFrequency(0), 85u);
}

TEST_F(EngineTest, BendOnKey69) {
    // Full bend up gives 5171 / 8 = 646 = 0x286, full bend down 4127 / 8 = 515 = 0x203. Both stay
    // in block 4, so 0x0B0 is 0x32 either way.
    const struct {
        uint8_t lsb, msb;
        DWORD freq;
        uint8_t a0, b0;
    } cases[] = {{0x7F, 0x7F, 5171, 0x86, 0x32}, {0x00, 0x00, 4127, 0x03, 0x32}};
    for (const auto& c : cases) {
        Mod(MODM_RESET);
        ASSERT_EQ(Short(0xE0, c.lsb, c.msb), 0u);
        Forget();
        ASSERT_EQ(Short(0x90, 69, 127), 0u);
        EXPECT_EQ(Tamro_CalcBend(4613, giBend[0]), c.freq);
        EXPECT_EQ(Values(0x0A0), (std::vector<uint8_t>{c.a0}));
        EXPECT_EQ(Values(0x0B0).back(), c.b0);
    }
    EXPECT_EQ(Tamro_CalcBend(4613, -9), 4613u);
    EXPECT_EQ(Tamro_CalcBend(4613, 8), 4613u);
}

TEST_F(EngineTest, CarrierAndModulatorLevels) {
    // Patch 0 is FM: operator 1 is the carrier.
    EXPECT_EQ(Tamro_CalcVolume(0x06, 0, 127, 1, 0), 10);
    EXPECT_EQ(Tamro_CalcVolume(0x0F, 0, 1, 0, 0), 0x0F) << "a modulator keeps its level";
    // Channel 2 is changed so that channel 0 keeps its attenuation of 4 for the later cases. Here
    // 0x06 + 40 = 46, and velocity 1 takes it to 63, the limit of the 6-bit level.
    gbChanAtten[2] = 40;
    EXPECT_EQ(Tamro_CalcVolume(0x06, 2, 1, 1, 0), 63);
    EXPECT_EQ(Tamro_CalcVolume(0x06, 0, 127, 0, 1), 10) << "additive: both operators sound";
    // Patch 78 is additive (0xC0 value 0x3B): both levels follow velocity.
    ASSERT_EQ(Short(0xC0, 78), 0u);
    Forget();
    ASSERT_EQ(Short(0x90, 60, 127), 0u);
    // The top two bits, key scaling, pass through unchanged and the attenuation is added to the
    // low six: 0x80 | 0x1D = 0x9D.
    EXPECT_EQ(Values(0x040), (std::vector<uint8_t>{(0x99 & 0xC0) | (0x19 + 4)}));
    EXPECT_EQ(Values(0x043), (std::vector<uint8_t>{0x00 + 4}));
}

TEST_F(EngineTest, MasterBalanceSwitchesOneOutputOff) {
    Tamro_NewVolume(0, 10);
    EXPECT_EQ(Tamro_CalcVolume(0x06, 0, 127, 1, 0), 10) << "the louder side's attenuation";
    EXPECT_EQ(Tamro_CalcStereoMask(0), 0xEF);
    Tamro_NewVolume(10, 0);
    EXPECT_EQ(Tamro_CalcStereoMask(0), 0xDF);
    Tamro_NewVolume(0, 4);
    EXPECT_EQ(Tamro_CalcStereoMask(0), 0xFF) << "8 steps apart keeps both";
    MidiFlush();
    Forget();
    Tamro_NewVolume(67, 67);
    MidiFlush();
    // Every voice (all on patch 0, operator 1 the carrier): both outputs off, carrier at 63.
    std::vector<Reg> trace = Trace();
    // Three writes a voice, in the order modulator level, carrier level, 0xC0 value, hence the
    // indices 3v, 3v + 1 and 3v + 2.
    ASSERT_EQ(trace.size(), 54u);
    for (int v = 0; v < 18; ++v) {
        EXPECT_EQ(trace[3 * v + 1].reg, 0x040 + gw2OpOffset[v][1]) << "voice " << v;
        EXPECT_EQ(trace[3 * v + 1].value & 0x3F, 63) << "voice " << v;
        EXPECT_EQ(trace[3 * v + 2], (Reg{static_cast<uint16_t>(ConnectRegister(v)), 0x38 & 0xCF}))
            << "voice " << v;
    }
}

TEST_F(EngineTest, BalanceRewritesEveryVoice) {
    ASSERT_EQ(Short(0x90, 60, 127), 0u);
    Forget();
    Tamro_NewVolume(0, 10);
    MidiFlush();
    std::vector<Reg> trace = Trace();
    ASSERT_EQ(trace.size(), 54u);
    // The smaller attenuation, 0, sets the level, so the carrier stays at 0x06 + 4; the 10 shows
    // up only in the 0xC0 value.
    EXPECT_EQ(trace[0], (Reg{0x040, 0x8F}));
    EXPECT_EQ(trace[1], (Reg{0x043, 0x0A}));
    // Right 20 steps quieter than left: output A off in the 0xC0 value of every voice.
    for (int v = 0; v < 18; ++v) {
        EXPECT_EQ(trace[3 * v + 2], (Reg{static_cast<uint16_t>(ConnectRegister(v)), 0x28})) << "voice " << v;
    }
}

TEST_F(EngineTest, PanHasThreePositions) {
    // Both limits are tested from either side: 47 and 48, 80 and 81. A mask clears one output bit,
    // as in 0x38 & 0xDF = 0x18. Going from 127 to 0 gives 0xDF and not 0xCF, so a new pan replaces
    // the old mask.
    const struct {
        uint8_t pan;
        BYTE mask;
        uint8_t c0;
    } cases[] = {{47, 0xDF, 0x18}, {48, 0xFF, 0x38}, {80, 0xFF, 0x38}, {81, 0xEF, 0x28}, {127, 0xEF, 0x28}, {0, 0xDF, 0x18}};
    ASSERT_EQ(Short(0x90, 60, 127), 0u);
    for (const auto& c : cases) {
        Forget();
        ASSERT_EQ(Short(0xB0, 10, c.pan), 0u);
        EXPECT_EQ(gbStereoMask[0], c.mask) << "pan " << int(c.pan);
        EXPECT_EQ(Values(0x0C0).front(), c.c0) << "pan " << int(c.pan);
    }
    ASSERT_EQ(Short(0xB0, 8, 100), 0u);
    EXPECT_EQ(gbStereoMask[0], 0xEF) << "balance arrives as pan";
}

TEST_F(EngineTest, BendRewritesReleasedVoicesWithoutKeyingThemOn) {
    ASSERT_EQ(Short(0x93, 69, 127), 0u);
    ASSERT_EQ(Short(0x93, 60, 127), 0u);
    ASSERT_EQ(Short(0x83, 69, 0), 0u);
    Forget();
    ASSERT_EQ(Short(0xE3, 0x7F, 0x7F), 0u);
    // Released voice 0 gets the bent pitch with key-on clear (0x12), so a note still fading
    // follows the bend without starting again; voice 1 keeps key-on in its 0x2F.
    EXPECT_EQ(Trace(), (std::vector<Reg>{{0x0B0, 0x12}, {0x0A0, 0x86}, {0x0B1, 0x2F}, {0x0A1, 0x00}}));
}

TEST_F(EngineTest, ChannelVolumeRewritesTheChannelsVoices) {
    ASSERT_EQ(Short(0x90, 60, 127), 0u);
    ASSERT_EQ(Short(0x91, 62, 127), 0u);
    Forget();
    ASSERT_EQ(Short(0xB1, 7, 0), 0u);  // attenuation 40
    // Voice 0 belongs to channel 0 and is not written. The modulator is sent again unchanged, and
    // the carrier becomes 0x06 + 40 = 46 = 0x2E.
    EXPECT_EQ(Trace(), (std::vector<Reg>{{0x041, 0x8F}, {0x044, 0x2E}, {0x0C1, 0x38}}));
}

}  // namespace
}  // namespace fmtest
