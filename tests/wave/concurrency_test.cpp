// The wave devices driven as the multimedia system drives them: the clock running on a
// thread of its own (real time, or a virtual clock that another thread advances) while
// clients write, loop, pause, stop, reset, query and close, several threads at once.
// Fixed seeds, bounded by counts; every wait is on a condition, none on a sleep.

#include <atomic>
#include <random>

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

using host::WaveBuffer;

// 48 kHz stereo 16-bit: a 4-byte frame holds the source's frame number (see CountingSource).
WAVEFORMATEX RecordFormat() { return host::PcmFormat(48000, 2, 16); }
constexpr size_t kFrameBytes = 4;
constexpr uint8_t kUnwritten = 0xEE;  // what a buffer holds where nothing was recorded

// An input source whose every frame is its own number, counted over the whole test (a
// new stream goes on counting), so that any recorded run shows where it came from.
class CountingSource : public kernel::WaveSource {
public:
    void Read(uint8_t* data, size_t size) override {
        uint64_t at = produced_.load(std::memory_order_relaxed);  // one reader: the device
        for (size_t i = 0; i < size; ++i, ++at) {
            data[i] = static_cast<uint8_t>((at / kFrameBytes) >> (8 * (at % kFrameBytes)));
        }
        produced_.store(at, std::memory_order_release);
    }
    // Bytes the device has taken from the source so far.
    uint64_t Produced() const { return produced_.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> produced_{0};
};

uint32_t FrameAt(const char* data, size_t frame) {
    uint32_t value;
    std::memcpy(&value, data + frame * kFrameBytes, sizeof(value));
    return value;
}

// Checks every input buffer as it comes back (on the wave thread, in the callback): its
// recorded bytes are one unbroken run of the source, later than anything recorded before;
// after a full buffer the next one goes on where it ended. Then it marks the whole buffer
// unwritten, so that a read still at the kernel that lands in it afterwards is seen when
// the buffer is queued again.
class RecordCheck {
public:
    void Returned(const WAVEHDR* header) {
        std::lock_guard<std::mutex> lock(mutex_);
        const DWORD recorded = header->dwBytesRecorded;
        const std::string buffer = "buffer of " + std::to_string(header->dwBufferLength) + " bytes (" +
                                   std::to_string(returned_) + "th back) reports " + std::to_string(recorded) +
                                   " recorded";
        ++returned_;
        if (recorded > header->dwBufferLength || recorded % kFrameBytes != 0) {
            Fault(buffer + ": not whole frames of the buffer");
        } else if (recorded != 0) {
            const uint32_t first = FrameAt(header->lpData, 0);
            for (size_t frame = 1; frame < recorded / kFrameBytes; ++frame) {
                uint32_t value = FrameAt(header->lpData, frame);
                if (value != first + frame) {
                    Fault(buffer + ", byte " + std::to_string(frame * kFrameBytes) + " holds frame " +
                          std::to_string(value) + " where frame " + std::to_string(first + frame) +
                          " belongs (never written, or stale)");
                    break;
                }
            }
            const uint32_t last = first + recorded / kFrameBytes - 1;
            if (haveLast_ && first <= lastFrame_) {
                Fault(buffer + ", starting at frame " + std::to_string(first) + ", which an earlier buffer holds");
            } else if (previousFull_ && first != lastFrame_ + 1) {
                Fault(buffer + ", starting at frame " + std::to_string(first) + ": frames from " +
                      std::to_string(lastFrame_ + 1) + " on were lost after a full buffer");
            }
            haveLast_ = true;
            lastFrame_ = last;
            bytes_ += recorded;
        }
        previousFull_ = header->dwBufferLength != 0 && recorded == header->dwBufferLength;
        std::memset(header->lpData, kUnwritten, header->dwBufferLength);
    }

    // Before a buffer goes back to the driver: nothing may have written it since it came back.
    void BeforeQueue(const WAVEHDR* header) {
        for (DWORD i = 0; i < header->dwBufferLength; ++i) {
            if (static_cast<uint8_t>(header->lpData[i]) != kUnwritten) {
                std::lock_guard<std::mutex> lock(mutex_);
                Fault("buffer of " + std::to_string(header->dwBufferLength) + " bytes: byte " + std::to_string(i) +
                      " written after the buffer was given back");
                return;
            }
        }
    }

    uint64_t Bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    std::vector<std::string> Faults() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }
    size_t FaultCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return faultCount_;
    }

private:
    void Fault(std::string what) {
        if (faults_.size() < 5) faults_.push_back(std::move(what));
        ++faultCount_;
    }

    mutable std::mutex mutex_;
    size_t returned_ = 0;
    bool haveLast_ = false;
    bool previousFull_ = false;
    uint32_t lastFrame_ = 0;
    uint64_t bytes_ = 0;
    std::vector<std::string> faults_;
    size_t faultCount_ = 0;
};

::testing::AssertionResult NoFaults(const RecordCheck& check) {
    if (check.FaultCount() == 0) return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure();
    result << check.FaultCount() << " faults in the recorded buffers, the first:";
    for (const auto& fault : check.Faults()) result << "\n  " << fault;
    return result;
}

// Advances the virtual clock from a thread of its own, in random steps of 20 µs up to
// `longest`, until it is stopped.
class ClockThread {
public:
    explicit ClockThread(unsigned seed, uint64_t longest = 1000000)
        : thread_([this, seed, longest] {
              std::mt19937 random(seed);
              while (!stop_.load(std::memory_order_acquire)) {
                  kernel::MachineClock().Advance(20000 + random() % (longest - 20000));
                  std::this_thread::yield();
              }
          }) {}
    ~ClockThread() {
        stop_.store(true, std::memory_order_release);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class Running { RealTime, VirtualThread };

struct ClockRun {
    // `step`: the real-time clock's tick, and the longest step of the virtual one.
    explicit ClockRun(Running how, unsigned seed, std::chrono::microseconds step = std::chrono::microseconds(500)) {
        if (how == Running::RealTime) {
            kernel::MachineClock().SetTickInterval(step);
            kernel::MachineClock().SetMode(kernel::ClockMode::RealTime);
        } else {
            advancer = std::make_unique<ClockThread>(seed, 2 * 1000 * static_cast<uint64_t>(step.count()));
        }
    }
    ~ClockRun() {
        advancer.reset();
        kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
    }
    std::unique_ptr<ClockThread> advancer;
};

std::string RunningName(const ::testing::TestParamInfo<std::tuple<Running, unsigned>>& info) {
    return std::string(std::get<0>(info.param) == Running::RealTime ? "RealTime" : "VirtualThread") + "Seed" +
           std::to_string(std::get<1>(info.param));
}

class ClockRunningTest : public WaveTest, public ::testing::WithParamInterface<std::tuple<Running, unsigned>> {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        if (HasFatalFailure()) return;
        source_ = std::make_shared<CountingSource>();
        in_->SetSource(source_);
    }

    host::WaveStream* OpenCheckedIn() {
        auto* in = OpenIn(RecordFormat());
        if (in != nullptr) in->OnReturned([this](WAVEHDR* header) { check_.Returned(header); });
        return in;
    }

    WaveBuffer& UnwrittenBuffer(size_t size) {
        WaveBuffer& buffer = Buffer(size);
        std::memset(buffer.data.data(), kUnwritten, buffer.data.size());
        return buffer;
    }

    std::shared_ptr<CountingSource> source_;
    RecordCheck check_;
};

// A stop while the clock runs gives the buffer being filled back with the unbroken run it
// recorded: no stale byte, no byte of a later read, whether the stop's record-and-stop
// cycle lets the device record into the buffer's next read, or the buffer before it was
// complete at the kernel but not yet given back when the stop came.
TEST_P(ClockRunningTest, StopsWhileRecordingGiveBackOnlyUnbrokenRuns) {
    auto [how, seed] = GetParam();
    auto* in = OpenCheckedIn();
    ASSERT_NE(in, nullptr);
    std::vector<WaveBuffer*> buffers;
    for (int i = 0; i < 3; ++i) buffers.push_back(&UnwrittenBuffer(20000));
    std::mt19937 random(seed);
    ClockRun clock(how, seed);

    constexpr int kRounds = 400;
    size_t expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (WaveBuffer* buffer : buffers) {
            check_.BeforeQueue(&buffer->header);
            ASSERT_EQ(in->Queue(&buffer->header), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
        // Up to 3 ms of recording, then the stop.
        uint64_t target = (random() % 145) * kFrameBytes;
        ASSERT_TRUE(WaitForDevice(*in_, "the recording to reach its stop point",
                                  [&](const auto& status) { return status.positionBytes >= target; }));
        ASSERT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
        EXPECT_GT(in->ReturnedCount(), expected) << "the stop gives a buffer back";
        ASSERT_EQ(in->Reset(), MMSYSERR_NOERROR);
        expected += buffers.size();
        ASSERT_EQ(in->ReturnedCount(), expected);
        for (size_t i = 0; i < buffers.size(); ++i) {
            EXPECT_EQ(in->Returned(expected - buffers.size())[i], &buffers[i]->header) << "in queue order";
        }
        if (check_.FaultCount() != 0) break;
    }
    EXPECT_TRUE(NoFaults(check_));
    EXPECT_LE(check_.Bytes(), source_->Produced());
}

// Short buffers of random sizes, stopped and started again at random points: stops land
// on buffer ends too, where the buffer before may be complete at the kernel and not yet
// given back. Recording goes on after each start with the buffers still queued.
TEST_P(ClockRunningTest, StopsAndStartsAtRandomPointsKeepEveryBufferWhole) {
    auto [how, seed] = GetParam();
    auto* in = OpenCheckedIn();
    ASSERT_NE(in, nullptr);
    std::mt19937 random(seed);
    std::vector<WaveBuffer*> buffers;
    for (int i = 0; i < 8; ++i) buffers.push_back(&UnwrittenBuffer((100 + random() % 1900) * kFrameBytes));
    ClockRun clock(how, seed);

    constexpr int kRounds = 60;
    size_t expected = 0;
    for (int round = 0; round < kRounds && check_.FaultCount() == 0; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (WaveBuffer* buffer : buffers) {
            check_.BeforeQueue(&buffer->header);
            ASSERT_EQ(in->Queue(&buffer->header), MMSYSERR_NOERROR);
        }
        for (int stop = 0; stop < 4; ++stop) {
            ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
            uint64_t target = in_->Status().positionBytes + (random() % 800) * kFrameBytes;
            ASSERT_TRUE(WaitForDevice(*in_, "the recording to reach its stop point", [&](const auto& status) {
                return status.positionBytes >= target || status.pendingRequests == 0;
            }));
            ASSERT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(in->Reset(), MMSYSERR_NOERROR);
        expected += buffers.size();
        ASSERT_EQ(in->ReturnedCount(), expected);
        EXPECT_EQ(in->Returned(expected - buffers.size()),
                  [&] {
                      std::vector<WAVEHDR*> headers;
                      for (WaveBuffer* buffer : buffers) headers.push_back(&buffer->header);
                      return headers;
                  }())
            << "every buffer back once, in queue order";
    }
    EXPECT_TRUE(NoFaults(check_));
    EXPECT_LE(check_.Bytes(), source_->Produced());
}

// Stops a few frames before the first buffer ends: the kernel may finish the buffer while
// the stop is on its way, so that its completion is still undelivered when the stop cuts
// the next buffer's first read. That buffer then goes back with its run, and the one after
// it records from the start again.
TEST_P(ClockRunningTest, StopsAtTheEndOfABufferCutTheNextOneWhole) {
    auto [how, seed] = GetParam();
    auto* in = OpenCheckedIn();
    ASSERT_NE(in, nullptr);
    std::mt19937 random(seed);
    constexpr size_t kSize = 3000 * kFrameBytes;  // two reads each
    std::vector<WaveBuffer*> buffers;
    for (int i = 0; i < 3; ++i) buffers.push_back(&UnwrittenBuffer(kSize));
    ClockRun clock(how, seed, std::chrono::microseconds(50));

    // A round takes 190 ms of machine time: in real time, fewer of them.
    const int rounds = how == Running::RealTime ? 20 : 300;
    size_t expected = 0;
    for (int round = 0; round < rounds && check_.FaultCount() == 0; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (WaveBuffer* buffer : buffers) {
            check_.BeforeQueue(&buffer->header);
            ASSERT_EQ(in->Queue(&buffer->header), MMSYSERR_NOERROR);
        }
        uint64_t start = in_->Status().positionBytes;
        ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
        uint64_t target = start + kSize - (random() % 8) * kFrameBytes;
        ASSERT_TRUE(WaitForDevice(*in_, "the recording to near the end of the first buffer",
                                  [&](const auto& status) { return status.positionBytes >= target; }));
        ASSERT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
        // Recording goes on to the end of the last buffer.
        ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
        ASSERT_TRUE(WaitForBuffers(in, expected + buffers.size()));
        expected += buffers.size();
        ASSERT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    }
    EXPECT_TRUE(NoFaults(check_));
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockRunningTest,
                         ::testing::Combine(::testing::Values(Running::RealTime, Running::VirtualThread),
                                            ::testing::Values(1u, 2u)),
                         RunningName);

}  // namespace
}  // namespace wavetest
