// Wave input in every format the device takes and with every kind of buffer length, on a
// clock that runs on a thread of its own: whatever the stops, starts and resets, a buffer
// given back holds in [0, dwBytesRecorded) one unbroken run of recorded bytes, later than
// anything given back before, and no buffer the stop cut is still queued when WIDM_STOP
// returns.

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

using host::WaveBuffer;

constexpr char kUnwritten = static_cast<char>(0xEE);

// The byte of stream position p: a mix of p that no short run repeats nearby.
uint8_t MixedByte(uint64_t p) {
    p ^= p >> 7;
    p *= 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>(p >> 56);
}

// Keeps every byte it made, so that a recording can be found in it.
class KeptSource : public kernel::WaveSource {
public:
    void Read(uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < size; ++i) {
            data[i] = MixedByte(made_.size());
            made_.push_back(data[i]);
        }
    }
    std::vector<uint8_t> Made() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> made_;
};

// Moves the virtual clock on from a thread of its own: 1 to 3000 frames at a time, the
// steps 0 to 200 µs apart.
class FrameClock {
public:
    FrameClock(unsigned seed, uint32_t rate)
        : thread_([this, seed, rate] {
              std::mt19937 random(seed);
              while (!stop_.load()) {
                  kernel::MachineClock().AdvanceFrames(1 + random() % 3000, rate);
                  unsigned pause = random() % 201;
                  if (pause < 20) {
                      std::this_thread::yield();
                  } else {
                      std::this_thread::sleep_for(std::chrono::microseconds(pause));  // pacing only
                  }
              }
          }) {}
    ~FrameClock() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct FormatCase {
    DWORD rate;
    WORD channels;
    WORD bits;
    // 0 none, 1 one block, 2 not a multiple of the read size, 3 longer than several reads
    int length;
};

std::string CaseName(const ::testing::TestParamInfo<FormatCase>& info) {
    static const char* const kLengths[] = {"Empty", "OneBlock", "OddLength", "SeveralReads"};
    const FormatCase& c = info.param;
    return std::to_string(c.rate) + "Hz" + (c.channels == 1 ? "Mono" : "Stereo") + std::to_string(c.bits) + "Bit" +
           kLengths[c.length];
}

class InputFormatTest : public WaveTest, public ::testing::WithParamInterface<FormatCase> {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        if (HasFatalFailure()) return;
        source_ = std::make_shared<KeptSource>();
        in_->SetSource(source_);
    }

    size_t Length(size_t block) const {
        switch (GetParam().length) {
            case 0: return 0;
            case 1: return block;
            case 2: return ((WAVE_REQUEST_SIZE + 777) / block) * block + block;  // one read and a piece
            default: return ((4 * WAVE_REQUEST_SIZE + 3001) / block) * block;
        }
    }

    // Judges a buffer as it comes back (in the callback): its recorded run must be found
    // in what the source made, at or after the end of the run before.
    void Returned(const WAVEHDR* header, size_t block) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++returned_;
        const DWORD recorded = header->dwBytesRecorded;
        if (recorded > header->dwBufferLength || recorded % block != 0) {
            Fault("recorded " + std::to_string(recorded) + " of " + std::to_string(header->dwBufferLength));
        } else if (recorded != 0) {
            const std::vector<uint8_t> made = source_->Made();
            const auto* data = reinterpret_cast<const uint8_t*>(header->lpData);
            auto at = std::search(made.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(next_, made.size())),
                                  made.end(), data, data + recorded);
            if (at == made.end()) {
                Fault("a buffer of " + std::to_string(header->dwBufferLength) + " bytes, " + std::to_string(recorded) +
                      " recorded: not one unbroken run of the recording after byte " + std::to_string(next_));
            } else {
                next_ = static_cast<uint64_t>(at - made.begin()) + recorded;
                bytes_ += recorded;
            }
        }
        std::fill(header->lpData, header->lpData + header->dwBufferLength, kUnwritten);
    }

    void Fault(std::string what) {
        if (faults_.size() < 5) faults_.push_back(std::move(what));
        ++faultCount_;
    }

    // After WIDM_STOP has returned nothing is recorded until the next start: a buffer
    // still queued holds no recorded byte (a buffer the stop cut would).
    void ExpectNothingRecordedInto(const std::vector<WaveBuffer*>& queued) {
        for (WaveBuffer* buffer : queued) {
            for (char byte : buffer->data) {
                if (byte != kUnwritten) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    size_t written = 0;
                    for (char b : buffer->data) written += b != kUnwritten;
                    Fault("a buffer still queued after the stop returned holds recorded bytes: " +
                          std::to_string(written) + " of " + std::to_string(buffer->data.size()) + ", flags " +
                          FlagNames(buffer->header.dwFlags) + ", " + std::to_string(buffer->header.dwBytesRecorded) +
                          " counted, " + std::to_string(queued.size()) + " queued");
                    return;
                }
            }
        }
    }

    std::shared_ptr<KeptSource> source_;
    std::mutex mutex_;
    size_t returned_ = 0;
    uint64_t next_ = 0;
    uint64_t bytes_ = 0;
    std::vector<std::string> faults_;
    size_t faultCount_ = 0;
};

TEST_P(InputFormatTest, EveryBufferGivenBackHoldsOneUnbrokenRunLaterThanTheOneBefore) {
    const FormatCase& c = GetParam();
    const WAVEFORMATEX format = host::PcmFormat(c.rate, c.channels, c.bits);
    const size_t block = format.nBlockAlign;
    const size_t length = Length(block);
    auto* in = OpenIn(format);
    ASSERT_NE(in, nullptr);
    in->OnReturned([this, block](WAVEHDR* header) { Returned(header, block); });
    std::vector<WaveBuffer*> buffers;
    for (int i = 0; i < 4; ++i) {
        WaveBuffer& buffer = Buffer(length);
        std::fill(buffer.data.begin(), buffer.data.end(), kUnwritten);
        buffers.push_back(&buffer);
    }
    auto queueAll = [&] {
        for (WaveBuffer* buffer : buffers) ASSERT_EQ(in->Queue(&buffer->header), MMSYSERR_NOERROR);
    };
    const unsigned seed = c.rate + c.channels * 7 + c.bits * 13 + c.length * 101;
    std::mt19937 random(seed);
    FrameClock clock(seed, c.rate);
    size_t expected = 0;
    ASSERT_NO_FATAL_FAILURE(queueAll());
    constexpr int kSteps = 60;
    for (int step = 0; step < kSteps && faultCount_ == 0; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (random() % 5) {
            case 0:
            case 1: {  // record a little, then stop
                ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
                const uint64_t target = in_->Status().positionBytes + (random() % 4000) * block;
                ASSERT_TRUE(WaitForDevice(*in_, "some recording", [&](const auto& status) {
                    return status.positionBytes >= target || status.pendingRequests == 0;
                }));
                ASSERT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
                std::vector<WaveBuffer*> queued;
                const size_t back = in->ReturnedCount() - expected;
                for (size_t i = back; i < buffers.size(); ++i) queued.push_back(buffers[i]);
                ExpectNothingRecordedInto(queued);
                break;
            }
            case 2:  // start and leave it recording
                ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
                break;
            case 3:  // the round ends: everything back, in order, and queued again
                ASSERT_EQ(in->Reset(), MMSYSERR_NOERROR);
                expected += buffers.size();
                ASSERT_EQ(in->ReturnedCount(), expected);
                ASSERT_NO_FATAL_FAILURE(queueAll());
                break;
            default: {  // close and open again
                ASSERT_EQ(in->Reset(), MMSYSERR_NOERROR);
                expected += buffers.size();
                ASSERT_EQ(in->Close(), MMSYSERR_NOERROR);
                in = OpenIn(format);
                ASSERT_NE(in, nullptr);
                in->OnReturned([this, block](WAVEHDR* header) { Returned(header, block); });
                expected = 0;
                ASSERT_NO_FATAL_FAILURE(queueAll());
                break;
            }
        }
    }
    ASSERT_EQ(in->Reset(), MMSYSERR_NOERROR);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(faultCount_, 0u) << [&] {
        std::string text;
        for (const auto& fault : faults_) text += "\n  " + fault;
        return text;
    }();
    EXPECT_LE(bytes_, source_->Made().size());
    if (c.length != 0) {
        EXPECT_GT(bytes_, length) << "the steps recorded more than a buffer";
    }
}

std::vector<FormatCase> AllCases() {
    const struct {
        DWORD rate;
        WORD channels;
        WORD bits;
    } kFormats[] = {{8000, 1, 8},  {8000, 2, 16}, {11025, 2, 8},  {16000, 1, 16},
                    {22050, 2, 16}, {22050, 1, 8}, {44100, 2, 16}, {48000, 1, 8}, {48000, 2, 16}};
    std::vector<FormatCase> cases;
    for (const auto& f : kFormats) {
        for (int length = 0; length < 4; ++length) cases.push_back({f.rate, f.channels, f.bits, length});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, InputFormatTest, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace wavetest
