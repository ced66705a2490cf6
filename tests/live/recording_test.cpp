// Recordings from a live input through the wave input device, on the machine's virtual
// clock, with the sound input played by the test: what one recording captured never leaks
// into the next.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "live/live.h"
#include "tests/wave/wave_fixture.h"

namespace {

using host::WaveBuffer;
using wavetest::WaveTest;

constexpr unsigned kInputRate = 8000;
constexpr int16_t kBefore = 1111;    // what the input hears until the second recording opens
constexpr int16_t kAfter = -2222;    // and from then on

// The input's callback: `frames` stereo frames of one value.
void Hear(live::LiveSource* source, int16_t value, size_t frames) {
    const std::vector<int16_t> samples(frames * 2, value);
    source->Capture(samples.data(), frames, 2);
}

struct Heard {
    size_t before = 0;
    size_t after = 0;
    size_t other = 0;  // silence, where the input had not delivered yet
};

Heard Count(const WaveBuffer& buffer) {
    Heard heard;
    const auto* samples = reinterpret_cast<const int16_t*>(buffer.data.data());
    for (size_t i = 0; i < buffer.header.dwBytesRecorded / sizeof(int16_t); ++i) {
        if (samples[i] == kBefore) {
            ++heard.before;
        } else if (samples[i] == kAfter) {
            ++heard.after;
        } else {
            ++heard.other;
        }
    }
    return heard;
}

class LiveRecording : public WaveTest {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(in_, nullptr);
        source_ = std::make_shared<live::LiveSource>(kInputRate);
        in_->SetSource(source_);
    }

    // Records `frames` frames into buffers of a second each while the input hears `value`
    // a period at a time, as a sound input delivers it, and gives the buffers back.
    std::vector<WaveBuffer*> RecordHearing(host::WaveStream* in, int16_t value, size_t frames) {
        std::vector<WaveBuffer*> buffers;
        for (size_t queued = 0; queued < frames; queued += kInputRate) {
            buffers.push_back(&Buffer(std::min<size_t>(kInputRate, frames - queued) * 4));
            EXPECT_EQ(in->Queue(&buffers.back()->header), MMSYSERR_NOERROR);
        }
        EXPECT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
        constexpr size_t kPeriod = 256;
        for (size_t done = 0; done < frames; done += kPeriod) {
            Hear(source_.get(), value, kPeriod);
            Play(in, kPeriod, kInputRate);
        }
        EXPECT_EQ(in->Reset(), MMSYSERR_NOERROR);
        return buffers;
    }

    std::shared_ptr<live::LiveSource> source_;
};

// The input goes on while nothing reads it: between two recordings, and in the first one
// beyond what it read. None of that is in the second recording.
TEST_F(LiveRecording, ANewRecordingStartsWithNothingOfThePreviousOne) {
    const WAVEFORMATEX format = host::PcmFormat(kInputRate, 2, 16);
    host::WaveStream* first = OpenIn(format);
    ASSERT_NE(first, nullptr);
    const std::vector<WaveBuffer*> firstBuffers = RecordHearing(first, kBefore, kInputRate);
    Heard heard;
    for (const WaveBuffer* buffer : firstBuffers) heard.before += Count(*buffer).before;
    EXPECT_GT(heard.before, 0u) << "the first recording heard nothing of its input";
    Hear(source_.get(), kBefore, 3 * kInputRate);  // captured in the first, never read
    ASSERT_EQ(first->Close(), MMSYSERR_NOERROR);
    Hear(source_.get(), kBefore, 2 * kInputRate);  // captured with no recording open

    host::WaveStream* second = OpenIn(format);
    ASSERT_NE(second, nullptr);
    Heard next;
    for (const WaveBuffer* buffer : RecordHearing(second, kAfter, 2 * kInputRate)) {
        const Heard part = Count(*buffer);
        next.before += part.before;
        next.after += part.after;
        next.other += part.other;
    }
    EXPECT_EQ(next.before, 0u) << "samples of what the input heard before this recording opened";
    EXPECT_GT(next.after, kInputRate) << "the second recording heard little of its own input (" << next.other
                                      << " other samples)";
}

}  // namespace
