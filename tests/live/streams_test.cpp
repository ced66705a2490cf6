// The pieces between the card and a live stream, without a sound server: the synth
// device's time on an output's sample clock, and the wave devices' samples on their way to
// and from a stream (format conversion, resampling, prefill, gaps, silence).

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "host/wave_client.h"
#include "kernel/kernel.h"
#include "live/live.h"

namespace {

// ---- The synth device's time -------------------------------------------------------------

TEST(SynthTime, FollowsTheOutputWithinOnePeriodAndNeverGoesBack) {
    kernel::SynthSetTime(77);
    kernel::SynthFollowOutput(1000, 48000, 256);
    uint64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = kernel::SynthTime();
        EXPECT_GE(now, 1000u);
        EXPECT_LE(now, 1000u + 255u) << "a late period holds writes within the next one";
        EXPECT_GE(now, last);
        last = now;
    }
    // The next period's start may be named before the time handed out reached it; what was
    // handed out stays the floor.
    kernel::SynthFollowOutput(1100, 48000, 256);
    EXPECT_GE(kernel::SynthTime(), last);
    kernel::SynthFollowOutput(1256, 48000, 256);
    EXPECT_GE(kernel::SynthTime(), 1256u);
    kernel::SynthStopFollowing();
    EXPECT_EQ(kernel::SynthTime(), 77u) << "back to the time the host sets";
}

// ---- The wave output's samples to an output -------------------------------------------------

std::vector<uint8_t> Bytes16(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return bytes;
}

TEST(LiveSink, HoldsBackUntilThePrefillThenPlaysInOrderAndCountsGaps) {
    live::LiveSink sink(48000);
    sink.Begin(host::PcmFormat(48000, 1, 16));
    sink.SetPrefill(100);
    std::vector<int16_t> first(60);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<int16_t>(i + 1);
    const std::vector<uint8_t> bytes = Bytes16(first);
    sink.Write(bytes.data(), bytes.size());
    std::vector<int16_t> out(2 * 50, -1);
    sink.Render(out.data(), 50);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 100) << "silence before the prefill";
    EXPECT_EQ(sink.Played(), 0u);

    sink.Write(bytes.data(), bytes.size());  // 120 frames wait now
    sink.Render(out.data(), 50);
    for (size_t f = 0; f < 50; ++f) {
        ASSERT_EQ(out[2 * f], first[f % 60]) << "frame " << f;
        ASSERT_EQ(out[2 * f + 1], first[f % 60]) << "mono plays on both sides, frame " << f;
    }
    sink.Render(out.data(), 50);
    EXPECT_EQ(out[0], first[50]);
    EXPECT_EQ(sink.Gaps(), 0u);
    sink.Render(out.data(), 50);  // 20 frames left: 30 of silence
    EXPECT_EQ(out[2 * 19], first[59]);
    EXPECT_EQ(out[2 * 20], 0);
    EXPECT_EQ(sink.Gaps(), 30u);
    EXPECT_EQ(sink.Played(), 120u);
    EXPECT_TRUE(sink.WaitPlayed(std::chrono::milliseconds(0)));
}

TEST(LiveSink, DrainPlaysWhatIsLeftBelowThePrefill) {
    live::LiveSink sink(48000);
    sink.Begin(host::PcmFormat(48000, 2, 16));
    sink.SetPrefill(1000);
    const std::vector<uint8_t> bytes = Bytes16({100, -100, 200, -200});
    sink.Write(bytes.data(), bytes.size());
    std::vector<int16_t> out(8);
    sink.Render(out.data(), 4);
    EXPECT_EQ(out[0], 0);
    sink.Drain();
    sink.Render(out.data(), 4);
    EXPECT_EQ(out, (std::vector<int16_t>{100, -100, 200, -200, 0, 0, 0, 0}));
    EXPECT_EQ(sink.Gaps(), 0u) << "the end of the stream is no gap";
}

TEST(LiveSink, EightBitSamplesWidenExactly) {
    live::LiveSink sink(22050);
    sink.Begin(host::PcmFormat(22050, 2, 8));
    const std::vector<uint8_t> bytes = {0x80, 0x00, 0xFF, 0x81};
    sink.Write(bytes.data(), bytes.size());
    sink.Drain();
    std::vector<int16_t> out(4);
    sink.Render(out.data(), 2);
    EXPECT_EQ(out, (std::vector<int16_t>{0, -32768, 127 * 256, 256}));
}

TEST(LiveSink, ResamplesToTheOutputsRate) {
    struct Case {
        unsigned from, to;
    };
    for (const Case& c : {Case{44100, 48000}, Case{22050, 48000}, Case{48000, 44100}}) {
        live::LiveSink sink(c.to);
        sink.Begin(host::PcmFormat(c.from, 1, 16));
        std::vector<int16_t> tone(c.from);  // one second of 1 kHz
        for (size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 1000.0 * i / c.from)));
        }
        const std::vector<uint8_t> bytes = Bytes16(tone);
        sink.Write(bytes.data(), bytes.size() / 2);
        sink.Write(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
        sink.Drain();
        std::vector<int16_t> out(2 * c.to * 2);
        sink.Render(out.data(), c.to * 2);
        EXPECT_NEAR(static_cast<double>(sink.Played()), c.to, c.to / 200.0) << c.from << " to " << c.to;
        // Zero crossings upward in the middle half second: 500 of a 1 kHz tone.
        int crossings = 0;
        for (size_t f = c.to / 4; f < c.to * 3 / 4; ++f) {
            if (out[2 * f - 2] < 0 && out[2 * f] >= 0) ++crossings;
        }
        EXPECT_NEAR(crossings, 500, 2) << c.from << " to " << c.to;
    }
}

// ---- An input's samples to the wave input --------------------------------------------------------

TEST(LiveSource, ConvertsToTheRecordingsFormatAndFillsSilence) {
    live::LiveSource source(48000);
    const std::vector<int16_t> captured = {1000, 3000, -2000, -4000};
    source.Capture(captured.data(), 2, 2);  // before a recording begins: not kept
    source.Begin(host::PcmFormat(48000, 1, 16));
    source.Capture(captured.data(), 2, 2);
    std::vector<uint8_t> data(8, 0xAA);
    source.Read(data.data(), data.size());
    // Mono is the mean of the sides; frames not yet heard are silence.
    EXPECT_EQ(data, Bytes16({2000, -3000, 0, 0}));
    EXPECT_EQ(source.Captured(), 4u);

    source.Begin(host::PcmFormat(48000, 2, 8));
    source.Capture(captured.data(), 1, 2);
    std::vector<uint8_t> eight(4, 0);
    source.Read(eight.data(), eight.size());
    EXPECT_EQ(eight, (std::vector<uint8_t>{0x83, 0x8B, 0x80, 0x80}));
}

}  // namespace
