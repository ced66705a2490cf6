// The stream parser and MidiMessage: running status, long-buffer framing, controllers,
// bends and programs, as the engine sees them.

#include "synth_ext/tamro.h"
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

// What a test expects of one voice: key, zero-based channel, velocity and whether it still sounds.
// ParserTest::Voices() builds these from the engine's gVoice table, and tests compare whole lists,
// so one missing or extra note fails as clearly as a wrong one.
struct Played {
    BYTE key;
    BYTE chan;
    BYTE vel;
    bool sounding;
    bool operator==(const Played& o) const {
        return key == o.key && chan == o.chan && vel == o.vel && sounding == o.sounding;
    }
};
// GoogleTest prints mismatches through this operator. The int casts are needed because a BYTE is
// an unsigned char and would come out as a character, not as a number.
std::ostream& operator<<(std::ostream& os, const Played& p) {
    return os << "{key " << int(p.key) << " ch " << int(p.chan) << " vel " << int(p.vel)
              << (p.sounding ? " on}" : " off}");
}

class ParserTest : public FmTest {
protected:
    void SetUp() override {
        FmTest::SetUp();
        OpenClean();
    }
    // The voices that notes have taken since the reset, in voice order.
    static std::vector<Played> Voices() {
        std::vector<Played> out;
        for (const TamroVoice& v : gVoice) {
            // A stamp of 0 marks a voice no note has taken. One whose note has ended keeps its
            // stamp and stays in the list with sounding false, so tests can tell "stopped" from
            // "never played". The order is that of the table, not of time.
            if (v.dwStamp != 0) out.push_back({v.bKey, v.bChan, v.bVel, v.fSounding != 0});
        }
        return out;
    }
};

TEST_F(ParserTest, RunningStatusCompletesShortMessages) {
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 0x3C, 0x40));
    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_DATA, 0x403E));  // 3E 40 without status
    EXPECT_EQ(Voices(), (std::vector<Played>{{60, 0, 64, true}, {62, 0, 64, true}}));
    EXPECT_EQ(status, 0x90);
}

TEST_F(ParserTest, RealTimeKeepsAndSystemCommonClearsTheRunningStatus) {
    ASSERT_EQ(Short(0x91, 60, 64), 0u);
    ASSERT_EQ(Short(0xF8), 0u);
    ASSERT_EQ(Mod(MODM_DATA, 0x403E), 0u);
    EXPECT_EQ(Voices().size(), 2u);
    ASSERT_EQ(Short(0xF2, 0, 0), 0u);
    EXPECT_EQ(status, 0);
    // The same kind of message played key 62 after F8; now that F2 has cleared the status, bytes
    // 40 40 have no command to belong to.
    ASSERT_EQ(Mod(MODM_DATA, 0x4040), 0u);
    EXPECT_EQ(Voices().size(), 2u) << "status-less data after F2 is ignored";
}

TEST_F(ParserTest, LongBuffersFrameMessages) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<Played> voices;
    };
    const Case cases[] = {
        {"running status and a zero-velocity note-off",
         {0x90, 0x3C, 0x40, 0x3E, 0x40, 0x3C, 0x00},
         {{60, 0, 64, false}, {62, 0, 64, true}}},
        {"real time inside a message", {0x90, 0x3C, 0xF8, 0x40}, {{60, 0, 64, true}}},
        {"system exclusive data never reaches the engine",
         {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x90, 0x3C, 0x40},
         {{60, 0, 64, true}}},
        {"a message incomplete at the end is dropped", {0x92, 0x3C, 0x40, 0x3E}, {{60, 2, 64, true}}},
        {"program change takes one data byte", {0xC3, 0x05, 0x93, 0x3C, 0x40}, {{60, 3, 64, true}}},
        {"song position carries two data bytes", {0xF2, 0x3C, 0x40, 0x3E}, {}},
    };
    for (const Case& c : cases) {
        // The reset clears the voices of the previous case. The cases all begin with a status byte
        // of their own, so none leans on a running status left by an earlier one.
        Mod(MODM_RESET);
        LongBuffer buffer(c.bytes);
        EXPECT_MMR(MMSYSERR_NOERROR, buffer.Send());
        EXPECT_EQ(Voices(), c.voices) << c.name;
    }
}

// The same two bytes would play a note as a short message. In a long buffer, data ahead of the
// first status byte is dropped, yet the stored status is not cleared by it.
TEST_F(ParserTest, LeadingDataOfABufferIsSkippedEvenWithARunningStatus) {
    ASSERT_EQ(Short(0x90, 0x3C, 0x40), 0u);
    LongBuffer buffer({0x3E, 0x40});
    EXPECT_MMR(MMSYSERR_NOERROR, buffer.Send());
    EXPECT_EQ(Voices().size(), 1u);
    EXPECT_EQ(status, 0x90) << "the running status itself carries over";
}

TEST_F(ParserTest, BendValues) {
    const struct {
        uint8_t lsb, msb;
        SHORT bend;
    } cases[] = {{0x00, 0x00, -32768}, {0x00, 0x40, 0}, {0x7F, 0x7F, 32764}, {0x01, 0x40, 4}};
    // The two 7-bit halves form a 14-bit value, taken times 4 and moved down by 32768: 0x01, 0x40
    // is 8193, so 32772 - 32768 = 4. The highest, 16383, gives 32764 and still fits a SHORT.
    for (const auto& c : cases) {
        ASSERT_EQ(Short(0xE5, c.lsb, c.msb), 0u);
        EXPECT_EQ(giBend[5], c.bend) << "bytes " << int(c.lsb) << " " << int(c.msb);
    }
}

TEST_F(ParserTest, ChannelVolumeControllerUsesTheAttenuationCurve) {
    const struct {
        uint8_t value;
        BYTE atten;
    } cases[] = {{127, 0}, {0, 40}, {100, 2}, {64, 7}};
    // The scale is not a straight line: half the controller range, 64, costs 7 of the 40 steps
    // that 0 costs.
    for (const auto& c : cases) {
        ASSERT_EQ(Short(0xB4, 7, c.value), 0u);
        EXPECT_EQ(gbChanAtten[4], c.atten) << "value " << int(c.value);
    }
}

TEST_F(ParserTest, ProgramChangeOnThePercussionChannelIsIgnored) {
    gbPatch[9] = 0;
    ASSERT_EQ(Short(0xC9, 40), 0u);
    EXPECT_EQ(gbPatch[9], 0);
    ASSERT_EQ(Short(0xC2, 40), 0u);
    EXPECT_EQ(gbPatch[2], 40);
}

TEST_F(ParserTest, ProgramChangeStopsTheChannelsNotes) {
    ASSERT_EQ(Short(0x92, 60, 100), 0u);
    ASSERT_EQ(Short(0x93, 61, 100), 0u);
    ASSERT_EQ(Short(0xC2, 7), 0u);
    // Both notes are listed but only channel 2's is off, which rules out a program change that
    // stops all channels.
    EXPECT_EQ(Voices(), (std::vector<Played>{{60, 2, 100, false}, {61, 3, 100, true}}));
}

TEST_F(ParserTest, PercussionOutsideTheMapPlaysNothing) {
    for (uint8_t key : {34, 88, 0, 127}) ASSERT_EQ(Short(0x99, key, 100), 0u);
    EXPECT_TRUE(Voices().empty());
    EXPECT_TRUE(Trace().empty());
    // Key 87 still plays while 88 above did not, so the map's upper edge lies between them.
    ASSERT_EQ(Short(0x99, 87, 100), 0u);
    EXPECT_EQ(Voices().size(), 1u);
}

TEST_F(ParserTest, IgnoredMessagesWriteNothing) {
    // The messages share the running status: after 0x7F40B0 it is B0, so the status-less 0x7F01
    // reads as controller 1 with value 127. Changing the order would change what that entry tests.
    for (DWORD msg : {0x0040A0u, 0x000040D0u, 0x007F40B0u, 0x00007F01u, 0x000000FEu}) {
        ASSERT_EQ(Mod(MODM_DATA, msg), 0u);
    }
    EXPECT_TRUE(Trace().empty());
}

TEST(ParserBeforeOpen, ProgramsAndBendsAreKeptWithoutAnEngine) {
    // Uses no fixture, so nothing has opened the device; a type of 0 means no engine is chosen.
    // Calling MidiShortData() directly then stores program and bend for the channel, while the
    // note takes no voice.
    ASSERT_EQ(gMidiType, 0u);
    MidiShortData(0x000005C1);
    MidiShortData(0x007F7FE1);
    MidiShortData(0x00403C91);
    EXPECT_EQ(gbPatch[1], 5);
    EXPECT_EQ(giBend[1], 32764);
    EXPECT_EQ(gVoice[0].dwStamp, 0u);
}

}  // namespace
}  // namespace fmtest
