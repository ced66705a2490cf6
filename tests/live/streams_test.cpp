// The pieces between the card and a live stream, without a sound server: the synth
// device's time on an output's sample clock, and the wave devices' samples on their way to
// and from a stream (format conversion, resampling, prefill, gaps, silence).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chip/chip.h"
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

// ---- The chip on an output, and when it has fallen quiet --------------------------------------

// The chip rendered period by period on a thread of its own, as a sound server's would,
// keeping all it rendered.
class ChipOnOutput {
public:
    static constexpr unsigned kRate = 48000;
    static constexpr size_t kPeriod = 256;
    static constexpr int kQuietLevel = 8;

    ChipOnOutput() {
        kernel::SynthUseChip(kRate);
        output_ = std::make_unique<live::ChipOutput>(kRate, kQuietLevel);
        thread_ = std::thread([this] {
            std::vector<int16_t> block(kPeriod * 2);
            while (!stop_.load()) {
                output_->Render(block.data(), kPeriod);
                rendered_.insert(rendered_.end(), block.begin(), block.end());
            }
        });
    }
    ~ChipOnOutput() { Join(); }
    // Stops the thread; what it rendered is the caller's from then on.
    const std::vector<int16_t>& Join() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return rendered_;
    }
    live::ChipOutput& Output() { return *output_; }

    // All 18 channels of the chip in its extended mode: a sine on both sides, keyed on or
    // off at the synth device's time now. The releases are the fastest the chip has.
    static void AllChannels(bool on) {
        chip::Opl3& chip = kernel::SynthChip();
        const uint64_t now = kernel::SynthTime();
        const int firstOperator[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
        chip.Write(now, 0x105, 0x01);
        for (int bank = 0; bank < 2; ++bank) {
            for (int channel = 0; channel < 9; ++channel) {
                const int base = bank * 0x100;
                for (int op : {firstOperator[channel], firstOperator[channel] + 3}) {
                    chip.Write(now, static_cast<uint16_t>(base + 0x20 + op), 0x21);  // held, multiple 1
                    chip.Write(now, static_cast<uint16_t>(base + 0x40 + op), 0x00);  // full level
                    chip.Write(now, static_cast<uint16_t>(base + 0x60 + op), 0xF0);  // fastest attack
                    chip.Write(now, static_cast<uint16_t>(base + 0x80 + op), 0x0F);  // fastest release
                }
                chip.Write(now, static_cast<uint16_t>(base + 0xC0 + channel), 0x31);  // both sides, additive
                chip.Write(now, static_cast<uint16_t>(base + 0xA0 + channel), static_cast<uint8_t>(0x40 + 7 * channel));
                chip.Write(now, static_cast<uint16_t>(base + 0xB0 + channel), on ? 0x31 : 0x11);
            }
        }
    }

private:
    std::unique_ptr<live::ChipOutput> output_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int16_t> rendered_;  // the thread's until Join
};

// Frames from the last one that strays beyond the chip's rest by more than `level` to the end.
size_t QuietTail(const std::vector<int16_t>& stereo, int level) {
    size_t frames = stereo.size() / 2;
    size_t tail = 0;
    while (tail < frames && chip::AboveRest(stereo[2 * (frames - 1 - tail)]) <= level &&
           chip::AboveRest(stereo[2 * (frames - 1 - tail) + 1]) <= level) {
        ++tail;
    }
    return tail;
}

// After the notes are let go the chip rests below zero, down to one step for each operator:
// the output is quiet there, and the wait ends. Notes still held never are; and a note sent
// just before the wait, to an output that was quiet until then, is waited for.
TEST(ChipOutput, FallsQuietWhereTheChipRestsOnceTheNotesAreOver) {
    constexpr uint64_t kQuiet = ChipOnOutput::kRate / 20;
    {
        ChipOnOutput chip;
        EXPECT_TRUE(chip.Output().WaitQuiet(kQuiet, std::chrono::seconds(60))) << "a chip that never sounded";

        ChipOnOutput::AllChannels(true);
        EXPECT_FALSE(chip.Output().WaitQuiet(kQuiet, std::chrono::milliseconds(300))) << "18 notes held";

        ChipOnOutput::AllChannels(false);
        EXPECT_TRUE(chip.Output().WaitQuiet(kQuiet, std::chrono::seconds(60))) << "the releases are over";
        const std::vector<int16_t>& heard = chip.Join();
        EXPECT_GE(QuietTail(heard, ChipOnOutput::kQuietLevel), kQuiet);
        // The fixture's point: the rest lies further below zero than the quiet level.
        const std::vector<int16_t> rest(heard.end() - 2 * kQuiet, heard.end());
        EXPECT_LT(*std::min_element(rest.begin(), rest.end()), -ChipOnOutput::kQuietLevel);
    }
    {
        // An output quiet for long, a note on and off sent together: the wait is for its release.
        ChipOnOutput chip;
        EXPECT_TRUE(chip.Output().WaitQuiet(kQuiet, std::chrono::seconds(60)));
        const uint64_t sent = kernel::SynthTime();
        ChipOnOutput::AllChannels(true);
        ChipOnOutput::AllChannels(false);
        EXPECT_TRUE(chip.Output().WaitQuiet(kQuiet, std::chrono::seconds(60)));
        EXPECT_GE(kernel::SynthChip().RenderedFrames(), sent + kQuiet) << "quiet counted from what was sent";
        size_t loud = 0;
        for (int16_t s : chip.Join()) loud += chip::AboveRest(s) > 1000 ? 1 : 0;
        EXPECT_GT(loud, 0u) << "the note sounded before the output fell quiet";
    }
}

// ---- The MIDI port's queue ------------------------------------------------------------------

// Messages come out whole and in order across the ring's end; one that does not fit is
// refused and leaves what is queued as it was.
TEST(MessageRing, KeepsWholeMessagesInOrderAcrossItsEndAndRefusesWhatDoesNotFit) {
    live::MessageRing ring(16);  // two 3-byte messages with their 4-byte sizes
    const std::vector<uint8_t> a = {0x90, 60, 100}, b = {0x80, 60, 0}, c = {0xB0, 7, 90};
    std::vector<uint8_t> out;
    EXPECT_FALSE(ring.Pop(&out)) << "empty";
    EXPECT_TRUE(ring.Push(a.data(), a.size()));
    EXPECT_TRUE(ring.Push(b.data(), b.size()));
    EXPECT_FALSE(ring.Push(c.data(), c.size())) << "2 bytes left";
    ASSERT_TRUE(ring.Pop(&out));
    EXPECT_EQ(out, a);
    EXPECT_TRUE(ring.Push(c.data(), c.size())) << "across the end";
    ASSERT_TRUE(ring.Pop(&out));
    EXPECT_EQ(out, b);
    ASSERT_TRUE(ring.Pop(&out));
    EXPECT_EQ(out, c);
    EXPECT_FALSE(ring.Pop(&out));
    const std::vector<uint8_t> sysex(13, 0x7F);
    EXPECT_FALSE(ring.Push(sysex.data(), sysex.size())) << "longer than the ring holds";
    const std::vector<uint8_t> fits(12, 0x11);
    EXPECT_TRUE(ring.Push(fits.data(), fits.size())) << "exactly the ring";
    ASSERT_TRUE(ring.Pop(&out));
    EXPECT_EQ(out, fits);
}

// ---- Cutting a port's bytes into messages -------------------------------------------------

std::vector<std::vector<uint8_t>> Split(const std::vector<std::vector<uint8_t>>& events, size_t longest = 64,
                                        uint64_t* tooLong = nullptr) {
    std::vector<std::vector<uint8_t>> messages;
    live::MidiSplitter splitter(
        longest,
        [](void* context, const uint8_t* bytes, size_t size) {
            static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(bytes, bytes + size);
        },
        &messages);
    for (const auto& event : events) splitter.Feed(event.data(), event.size());
    if (tooLong != nullptr) *tooLong = splitter.TooLong();
    return messages;
}

// Events as ports deliver them (one message each, or bytes joined or split anywhere) come
// out as whole messages; a system exclusive message cut short by a status byte ends there
// and what follows plays.
TEST(MidiSplitter, CutsEventsIntoWholeMessagesAndEndsASysexAtTheNextStatus) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> events;
        std::vector<std::vector<uint8_t>> messages;
    };
    const Case cases[] = {
        {"one message an event", {{0x90, 69, 100}, {0xC0, 5}, {0x80, 69, 0}}, {{0x90, 69, 100}, {0xC0, 5}, {0x80, 69, 0}}},
        {"a whole sysex", {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0x90, 60, 1}},
         {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0x90, 60, 1}}},
        {"a sysex cut short, then notes in events of their own",
         {{0xF0, 0x7E, 0x7F, 0x09, 0x01}, {0x90, 69, 100}, {0x80, 69, 0}},
         {{0xF0, 0x7E, 0x7F, 0x09, 0x01}, {0x90, 69, 100}, {0x80, 69, 0}}},
        {"a sysex cut short inside one event", {{0xF0, 0x43, 0x10, 0x90, 69, 100}}, {{0xF0, 0x43, 0x10}, {0x90, 69, 100}}},
        {"a sysex over three events", {{0xF0, 1, 2}, {3, 4}, {5, 0xF7}}, {{0xF0, 1, 2, 3, 4, 5, 0xF7}}},
        {"a sysex cut short by another", {{0xF0, 1, 2}, {0xF0, 3, 0xF7}}, {{0xF0, 1, 2}, {0xF0, 3, 0xF7}}},
        {"real time inside a sysex and a note", {{0xF0, 1, 0xFA, 2, 0xF7}, {0x90, 60, 0xFF, 1}},
         {{0xFA}, {0xF0, 1, 2, 0xF7}, {0xFF}, {0x90, 60, 1}}},
        {"clock, active sensing and time code left out", {{0xF8}, {0xFE}, {0xF1, 0x12}, {0x90, 60, 1}}, {{0x90, 60, 1}}},
        {"running status", {{0x90, 60, 100, 62, 100}, {64, 0}}, {{0x90, 60, 100}, {0x90, 62, 100}, {0x90, 64, 0}}},
        {"running status ends at a system common message", {{0x90, 60, 100}, {0xF3, 2}, {62, 100}},
         {{0x90, 60, 100}, {0xF3, 2}}},
        {"stray data and a stray end of sysex", {{60, 100}, {0xF7}, {0xB0, 7, 90}}, {{0xB0, 7, 90}}},
        {"a message split across events", {{0xE0}, {0x00, 0x40}}, {{0xE0, 0x00, 0x40}}},
        {"a status cuts the message it interrupts", {{0x90, 60}, {0x80, 61, 0}}, {{0x80, 61, 0}}},
        {"one-byte system common", {{0xF6}, {0xF4}}, {{0xF6}, {0xF4}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Split(c.events), c.messages) << c.name;
    }
}

// A system exclusive message longer than the splitter keeps is left out whole and counted;
// what follows still plays.
TEST(MidiSplitter, LeavesOutASysexTooLongAndCountsIt) {
    std::vector<uint8_t> dump = {0xF0};
    dump.resize(100, 0x11);
    dump.push_back(0xF7);
    uint64_t tooLong = 0;
    EXPECT_EQ(Split({dump, {0x90, 60, 1}}, 64, &tooLong), (std::vector<std::vector<uint8_t>>{{0x90, 60, 1}}));
    EXPECT_EQ(tooLong, 1u);
    std::vector<uint8_t> fits(dump.begin(), dump.begin() + 63);
    fits.push_back(0xF7);
    EXPECT_EQ(Split({fits}, 64, &tooLong), (std::vector<std::vector<uint8_t>>{fits})) << "exactly the longest";
    EXPECT_EQ(tooLong, 0u);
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

// A render at one rate on an output at another, period by period as the output's thread
// asks: every period is whole (no gap once the converter has filled), the render is asked
// for no more than the output plays (nothing piles up between them over a minute), and the
// tone keeps its pitch. Odd periods too, as a back end may hand out.
TEST(RenderAtRate, FillsEveryPeriodFromWhatTheRenderMakesAndKeepsThePitch) {
    struct Case {
        unsigned from, to;
        size_t period;
    };
    for (const Case& c : {Case{44100, 48000, 256}, Case{22050, 48000, 256}, Case{48000, 44100, 1024},
                          Case{8000, 192000, 100}, Case{44100, 48000, 1}}) {
        SCOPED_TRACE(std::to_string(c.from) + " Hz to " + std::to_string(c.to) + " Hz, periods of " +
                     std::to_string(c.period));
        uint64_t rendered = 0;  // frames the render was asked for
        live::RenderFn tone = [&](int16_t* stereo, size_t frames) {
            for (size_t f = 0; f < frames; ++f, ++rendered) {
                const double phase = 2 * M_PI * 1000.0 * static_cast<double>(rendered) / c.from;
                stereo[2 * f] = static_cast<int16_t>(std::lround(10000 * std::sin(phase)));
                stereo[2 * f + 1] = static_cast<int16_t>(std::lround(10000 * std::cos(phase)));
            }
        };
        live::RenderFn output = live::RenderAtRate(tone, c.from, c.to);
        const size_t seconds = c.period == 1 ? 1 : 20;
        const size_t periods = c.to * seconds / c.period;
        std::vector<int16_t> heard;  // the last second
        std::vector<int16_t> block(c.period * 2);
        uint64_t silent = 0;  // frames past the converter's first hundredth of a second with both sides 0
        for (size_t p = 0; p < periods; ++p) {
            std::fill(block.begin(), block.end(), int16_t{12345});
            output(block.data(), c.period);
            for (size_t f = 0; f < c.period; ++f) {
                ASSERT_NE(block[2 * f], 12345) << "frame " << p * c.period + f << " left as it was";
                // A sine and a cosine are never 0 together: both 0 is silence filled in.
                if (p * c.period + f > c.to / 100 && block[2 * f] == 0 && block[2 * f + 1] == 0) ++silent;
            }
            if ((p + 1) * c.period > c.to * (seconds - 1)) heard.insert(heard.end(), block.begin(), block.end());
        }
        EXPECT_EQ(silent, 0u) << "frames of silence once playing";
        const double played = static_cast<double>(periods * c.period) * c.from / c.to;
        EXPECT_GE(static_cast<double>(rendered), played) << "the render fell behind what was played";
        EXPECT_LE(static_cast<double>(rendered), played + c.from / 100.0 + 2.0 * c.period)
            << "frames rendered beyond what was played";
        EXPECT_NEAR(chip::FundamentalHz(chip::Channel(heard, chip::kLeft), c.to, 100, 4000), 1000.0, 10.0);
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
