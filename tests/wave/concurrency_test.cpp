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
constexpr char kUnwritten = static_cast<char>(0xEE);  // what a buffer holds where nothing was recorded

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
        std::fill(header->lpData, header->lpData + header->dwBufferLength, kUnwritten);
    }

    // Before a buffer goes back to the driver: nothing may have written it since it came back.
    void BeforeQueue(const WAVEHDR* header) {
        for (DWORD i = 0; i < header->dwBufferLength; ++i) {
            if (header->lpData[i] != kUnwritten) {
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

    // Queues the buffers again, each checked for writes since it came back; false when the
    // driver refuses one.
    bool QueueAll(host::WaveStream* in, const std::vector<WaveBuffer*>& buffers) {
        for (WaveBuffer* buffer : buffers) {
            check_.BeforeQueue(&buffer->header);
            DWORD result = in->Queue(&buffer->header);
            EXPECT_EQ(result, MMSYSERR_NOERROR) << host::WaveResultName(result);
            if (result != MMSYSERR_NOERROR) return false;
        }
        return true;
    }

    // WIDM_START, recording until the device has moved `target` bytes since it opened (or
    // has no read left to fill), WIDM_STOP.
    void RecordUntil(host::WaveStream* in, uint64_t target) {
        ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
        ASSERT_TRUE(WaitForDevice(*in_, "the recording to reach its stop point", [&](const auto& status) {
            return status.positionBytes >= target || status.pendingRequests == 0;
        }));
        ASSERT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    }

    // The end of a round: the reset gives back what is left, and every buffer of the round
    // has come back once, in queue order.
    void EndRound(host::WaveStream* in, const std::vector<WaveBuffer*>& buffers, size_t* expected) {
        ASSERT_EQ(in->Reset(), MMSYSERR_NOERROR);
        *expected += buffers.size();
        ASSERT_EQ(in->ReturnedCount(), *expected);
        EXPECT_EQ(in->Returned(*expected - buffers.size()), HeadersOf(buffers))
            << "every buffer back once, in queue order";
    }

    static std::vector<WAVEHDR*> HeadersOf(const std::vector<WaveBuffer*>& buffers) {
        std::vector<WAVEHDR*> headers;
        for (WaveBuffer* buffer : buffers) headers.push_back(&buffer->header);
        return headers;
    }

    WaveBuffer& UnwrittenBuffer(size_t size) {
        WaveBuffer& buffer = Buffer(size);
        std::fill(buffer.data.begin(), buffer.data.end(), kUnwritten);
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
        ASSERT_TRUE(QueueAll(in, buffers));
        // Up to 3 ms of recording, then the stop.
        ASSERT_NO_FATAL_FAILURE(RecordUntil(in, in_->Status().positionBytes + (random() % 145) * kFrameBytes));
        EXPECT_GT(in->ReturnedCount(), expected) << "the stop gives a buffer back";
        ASSERT_NO_FATAL_FAILURE(EndRound(in, buffers, &expected));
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
        ASSERT_TRUE(QueueAll(in, buffers));
        for (int stop = 0; stop < 4; ++stop) {
            ASSERT_NO_FATAL_FAILURE(RecordUntil(in, in_->Status().positionBytes + (random() % 800) * kFrameBytes));
        }
        ASSERT_NO_FATAL_FAILURE(EndRound(in, buffers, &expected));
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
        ASSERT_TRUE(QueueAll(in, buffers));
        ASSERT_NO_FATAL_FAILURE(RecordUntil(in, in_->Status().positionBytes + kSize - (random() % 8) * kFrameBytes));
        // Recording goes on to the end of the last buffer.
        ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
        ASSERT_TRUE(WaitForBuffers(in, expected + buffers.size()));
        expected += buffers.size();
        ASSERT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    }
    EXPECT_TRUE(NoFaults(check_));
}

// ---- Several clients on several threads -----------------------------------------------------

// What a client saw over one open: the buffers it queued, in order, and the callbacks
// that had come when its close returned.
struct OpenRecord {
    std::unique_ptr<host::WaveStream> stream;
    std::vector<WAVEHDR*> queued;
    size_t callbacksAtClose = 0;
    bool closed = false;
};

// Checks one open once it is over: every buffer back once, in queue order, done and no
// longer queued when it came; WOM_CLOSE / WIM_CLOSE last, and nothing after it.
void CheckOpen(const OpenRecord& open, const std::string& who) {
    const host::WaveStream& stream = *open.stream;
    EXPECT_EQ(stream.Returned(), open.queued) << who << ": every buffer back exactly once, in queue order";
    const auto callbacks = stream.Callbacks();
    const UINT done = stream.Output() ? WOM_DONE : WIM_DATA;
    for (const auto& callback : callbacks) {
        if (callback.message != done) continue;
        EXPECT_EQ(callback.flags & (WHDR_DONE | WHDR_INQUEUE | WHDR_COMPLETE | WHDR_SHORTREAD),
                  static_cast<DWORD>(WHDR_DONE))
            << who << ": flags " << FlagNames(callback.flags) << " on a buffer given back";
    }
    ASSERT_TRUE(open.closed) << who;
    ASSERT_FALSE(callbacks.empty()) << who;
    EXPECT_EQ(callbacks.back().message, stream.Output() ? WOM_CLOSE : WIM_CLOSE) << who << ": the close comes last";
    EXPECT_EQ(callbacks.size(), open.callbacksAtClose) << who << ": callbacks after the close";
    for (WAVEHDR* header : open.queued) {
        EXPECT_EQ(header->dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_COMPLETE | WHDR_SHORTREAD),
                  static_cast<DWORD>(WHDR_DONE))
            << who << ": flags " << FlagNames(header->dwFlags) << " on a header the client owns again";
    }
}

// The position of one client as another thread sees it: the driving thread marks every
// reset, close and open (the position starts again at 0) and where the device's count of
// bytes stood just before; between two marks the position never goes back and never passes
// what the device has moved since.
class PositionWatch {
public:
    explicit PositionWatch(std::function<uint64_t()> moved) : moved_(std::move(moved)) {}

    // Around anything that starts the position again.
    void BeginRestart() { epoch_.fetch_add(1, std::memory_order_acq_rel); }
    void EndRestart(uint64_t movedBefore) {
        base_.store(movedBefore, std::memory_order_release);
        epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
    uint64_t Moved() const { return moved_(); }

    // One query; the answer is judged only if no restart overlapped it.
    void Query(host::WaveStream* stream, const std::string& who) {
        uint64_t epoch = epoch_.load(std::memory_order_acquire);
        uint64_t base = base_.load(std::memory_order_acquire);
        MMTIME time{};
        time.wType = TIME_BYTES;
        DWORD result = stream->Send(stream->Output() ? WODM_GETPOS : WIDM_GETPOS,
                                    reinterpret_cast<DWORD_PTR>(&time), sizeof(time));
        uint64_t moved = moved_();
        if (epoch % 2 != 0 || epoch != epoch_.load(std::memory_order_acquire)) return;
        ASSERT_EQ(result, MMSYSERR_NOERROR) << who << ": " << host::WaveResultName(result);
        ASSERT_EQ(time.wType, static_cast<UINT>(TIME_BYTES)) << who;
        uint64_t position = time.u.cb;
        if (epoch == lastEpoch_) {
            EXPECT_GE(position, last_) << who << ": the position went back";
        }
        EXPECT_LE(position, moved - base) << who << ": the position is past what the device moved";
        lastEpoch_ = epoch;
        last_ = position;
        ++judged_;
    }
    size_t Judged() const { return judged_; }

private:
    std::function<uint64_t()> moved_;
    std::atomic<uint64_t> epoch_{0};
    std::atomic<uint64_t> base_{0};
    uint64_t lastEpoch_ = ~0ull;  // the querying thread's own
    uint64_t last_ = 0;
    size_t judged_ = 0;
};

// One client driven by one thread with a fixed seed: its opens, the buffers it owns and
// the lock that keeps a position query off a handle that is closing.
class Client {
public:
    Client(bool output, unsigned seed, std::function<uint64_t()> moved)
        : output_(output), random_(seed), position_(std::move(moved)) {}

    bool output() const { return output_; }
    std::mt19937& random() { return random_; }
    PositionWatch& position() { return position_; }
    OpenRecord& current() { return opens_.back(); }
    const std::vector<OpenRecord>& opens() const { return opens_; }
    const std::vector<std::unique_ptr<WaveBuffer>>& buffers() const { return buffers_; }
    // Called for every buffer given back, on the driver's thread; set before the first open.
    void OnReturned(std::function<void(WAVEHDR*)> hook) { hook_ = std::move(hook); }

    bool Open(const WAVEFORMATEX& format) {
        std::lock_guard<std::mutex> lock(handle_);
        position_.BeginRestart();
        uint64_t moved = position_.Moved();
        DWORD result = MMSYSERR_ERROR;
        OpenRecord open;
        open.stream = host::WaveStream::Open(output_ ? BoundedWodMessage : BoundedWidMessage, output_, 0,
                                             format, &result);
        EXPECT_EQ(result, MMSYSERR_NOERROR) << host::WaveResultName(result);
        position_.EndRestart(moved);
        if (!open.stream) return false;
        if (hook_) open.stream->OnReturned(hook_);
        opens_.push_back(std::move(open));
        return true;
    }

    // A reset (which gives everything back), then the close.
    void ResetAndClose() {
        Reset();
        std::lock_guard<std::mutex> lock(handle_);
        OpenRecord& open = current();
        DWORD result = open.stream->Close();
        EXPECT_EQ(result, MMSYSERR_NOERROR) << "close right after a reset: " << host::WaveResultName(result);
        open.callbacksAtClose = open.stream->Callbacks().size();
        open.closed = true;
    }

    // A close that may find buffers still queued; true when it closed.
    bool TryClose() {
        std::lock_guard<std::mutex> lock(handle_);
        OpenRecord& open = current();
        DWORD result = open.stream->Close();
        if (result == WAVERR_STILLPLAYING) return false;
        EXPECT_EQ(result, MMSYSERR_NOERROR) << host::WaveResultName(result);
        open.callbacksAtClose = open.stream->Callbacks().size();
        open.closed = true;
        return true;
    }

    void Reset() {
        position_.BeginRestart();
        uint64_t moved = position_.Moved();
        DWORD result = current().stream->Reset();
        EXPECT_EQ(result, MMSYSERR_NOERROR) << host::WaveResultName(result);
        position_.EndRestart(moved);
    }

    DWORD Send(UINT message, DWORD_PTR param1 = 0) { return current().stream->Send(message, param1); }

    WAVEHDR* Queue(size_t size, DWORD flags = 0, DWORD loops = 0) {
        buffers_.push_back(std::make_unique<WaveBuffer>(size, flags, loops));
        WaveBuffer& buffer = *buffers_.back();
        std::fill(buffer.data.begin(), buffer.data.end(), output_ ? static_cast<char>(random_()) : kUnwritten);
        DWORD result = current().stream->Queue(&buffer.header);
        EXPECT_EQ(result, MMSYSERR_NOERROR) << host::WaveResultName(result);
        current().queued.push_back(&buffer.header);
        return &buffer.header;
    }

    // Waits (bounded) until one more buffer has come back, if one is queued.
    void WaitForOneMore() {
        OpenRecord& open = current();
        size_t returned = open.stream->ReturnedCount();
        if (returned == open.queued.size()) return;
        if (WaitForBuffers(open.stream.get(), returned + 1)) return;
        auto device = kernel::FindWaveDevice(output_ ? WAVE_OUT : WAVE_IN);
        auto status = device->Status();
        std::string sizes;
        for (DWORD size : status.pendingSizes) sizes += " " + std::to_string(size);
        const WAVEHDR* first = open.queued[returned];
        ADD_FAILURE() << (output_ ? "output" : "input") << ": buffer " << returned << " of " << open.queued.size()
                      << " not back; its flags " << FlagNames(first->dwFlags) << ", length " << first->dwBufferLength
                      << ", loops " << first->dwLoops << "; the device in state " << status.state << " with "
                      << status.pendingRequests << " requests:" << sizes;
    }

    // From another thread: the position, if the client is open.
    void QueryPosition() {
        std::lock_guard<std::mutex> lock(handle_);
        if (opens_.empty() || current().closed) return;
        position_.Query(current().stream.get(), output_ ? "output position" : "input position");
    }

private:
    bool output_;
    std::mt19937 random_;
    PositionWatch position_;
    std::mutex handle_;  // held by the driving thread around open and close
    std::vector<OpenRecord> opens_;
    std::vector<std::unique_ptr<WaveBuffer>> buffers_;
    std::function<void(WAVEHDR*)> hook_;
};

// A size of a few bytes to a few requests, in whole frames.
size_t RandomSize(std::mt19937& random, size_t frame) {
    unsigned kind = random() % 10;
    size_t frames = kind == 0 ? 0 : kind < 4 ? 1 + random() % 100 : kind < 8 ? 100 + random() % 2500 : 2500 + random() % 5000;
    return frames * frame;
}

// A short answer for the client's next request of its kind, cut at a whole frame.
void ShortenNext(bool output, std::mt19937& random, size_t frame) {
    kernel::Fault fault;
    fault.device = output ? kernel::kWaveOutName : kernel::kWaveInName;
    fault.kind = output ? sim::IrpKind::Write : sim::IrpKind::Read;
    fault.action = kernel::Fault::Action::Short;
    fault.shortLength = static_cast<DWORD>((random() % (WAVE_REQUEST_SIZE / frame)) * frame);
    fault.count = 1;
    kernel::InjectFault(fault);
}

void DriveOutput(Client& client, const WAVEFORMATEX& format, int steps) {
    std::mt19937& random = client.random();
    const size_t frame = format.nBlockAlign;
    // A write pends until the next reset, and nothing comes back before it. The fault is
    // taken away before the reset (or a close that found nothing queued, so that it never
    // hit) so that it cannot hold a write after it.
    bool held = false;
    auto release = [&] {
        if (held) kernel::ClearFaults();
        held = false;
    };
    ASSERT_TRUE(client.Open(format));
    for (int step = 0; step < steps; ++step) {
        switch (random() % 17) {
            case 0: case 1: case 2: case 3: case 4:
                client.Queue(RandomSize(random, frame));
                break;
            case 5: {  // a loop of one to three buffers, one to four passes
                int count = 1 + static_cast<int>(random() % 3);
                DWORD loops = 1 + random() % 4;
                for (int i = 0; i < count; ++i) {
                    DWORD flags = (i == 0 ? WHDR_BEGINLOOP : 0) | (i == count - 1 ? WHDR_ENDLOOP : 0);
                    client.Queue(RandomSize(random, frame) / 4, flags, loops);
                }
                break;
            }
            case 6:
                EXPECT_EQ(client.Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
                break;
            case 7:
                EXPECT_EQ(client.Send(WODM_PAUSE), MMSYSERR_NOERROR);
                break;
            case 8: case 9:
                EXPECT_EQ(client.Send(WODM_RESTART), MMSYSERR_NOERROR);
                break;
            case 10:
                release();
                client.Reset();
                break;
            case 11:
                ShortenNext(true, random, frame);
                break;
            case 12: {  // the next write pends until the reset
                kernel::Fault fault;
                fault.device = kernel::kWaveOutName;
                fault.kind = sim::IrpKind::Write;
                fault.action = kernel::Fault::Action::Pend;
                fault.count = 1;
                kernel::InjectFault(fault);
                held = true;
                break;
            }
            case 13:
                if (client.TryClose()) {
                    release();
                    ASSERT_TRUE(client.Open(format));
                }
                break;
            case 14:
                release();
                client.ResetAndClose();
                ASSERT_TRUE(client.Open(format));
                break;
            case 15:  // let it play until the next buffer is back
                if (held) break;
                EXPECT_EQ(client.Send(WODM_RESTART), MMSYSERR_NOERROR);
                EXPECT_EQ(client.Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
                client.WaitForOneMore();
                break;
            default:
                client.QueryPosition();
                break;
        }
    }
    release();
    client.ResetAndClose();
}

void DriveInput(Client& client, const WAVEFORMATEX& format, int steps) {
    std::mt19937& random = client.random();
    const size_t frame = format.nBlockAlign;
    ASSERT_TRUE(client.Open(format));
    for (int step = 0; step < steps; ++step) {
        switch (random() % 13) {
            case 0: case 1: case 2: case 3:
                client.Queue(RandomSize(random, frame));
                break;
            case 11:  // let it record until the next buffer is back
                EXPECT_EQ(client.Send(WIDM_START), MMSYSERR_NOERROR);
                client.WaitForOneMore();
                break;
            case 4: case 5:
                EXPECT_EQ(client.Send(WIDM_START), MMSYSERR_NOERROR);
                break;
            case 6: case 7:
                EXPECT_EQ(client.Send(WIDM_STOP), MMSYSERR_NOERROR);
                break;
            case 8:
                client.Reset();
                break;
            case 9:
                ShortenNext(false, random, frame);
                break;
            case 10:
                if (random() % 2 == 0) {
                    if (client.TryClose()) {
                        ASSERT_TRUE(client.Open(format));
                    }
                } else {
                    client.ResetAndClose();
                    ASSERT_TRUE(client.Open(format));
                }
                break;
            default:
                client.QueryPosition();
                break;
        }
    }
    client.ResetAndClose();
}

// An output and an input client, each on a thread of its own, a third thread asking both
// positions and the devices' capabilities and volumes, and the clock on a fourth: random
// writes of random sizes, loops and breaks, pauses, restarts, stops, resets, short and
// pended requests at the kernel, closes and opens. Checked: every buffer back exactly
// once, in order, with the right flags; no callback after a close; positions that never
// go back nor pass what the device moved; recorded bytes as unbroken runs of the source.
TEST_P(ClockRunningTest, ClientsOnSeveralThreadsWhileTheClockRuns) {
    auto [how, seed] = GetParam();
    auto sink = std::make_shared<kernel::NullSink>();
    out_->SetSink(sink);
    const WAVEFORMATEX format = RecordFormat();
    Client output(true, seed * 2, [sink] { return sink->Size(); });
    Client input(false, seed * 2 + 1, [this] { return source_->Produced(); });
    const int steps = how == Running::RealTime ? 250 : 400;
    std::atomic<int> driving{2};
    ClockRun clock(how, seed);

    std::thread outThread([&] {
        DriveOutput(output, format, steps);
        driving.fetch_sub(1);
    });
    input.OnReturned([this](WAVEHDR* header) { check_.Returned(header); });
    std::thread inThread([&] {
        DriveInput(input, format, steps);
        driving.fetch_sub(1);
    });
    std::thread queries([&] {
        std::mt19937 random(seed * 7);
        size_t calls = 0;
        while (driving.load() != 0) {
            switch (random() % 4) {
                case 0:
                    output.QueryPosition();
                    break;
                case 1:
                    input.QueryPosition();
                    break;
                case 2: {
                    WAVEOUTCAPSW caps{};
                    EXPECT_EQ(BoundedWodMessage(0, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
                              MMSYSERR_NOERROR);
                    EXPECT_EQ(BoundedWidMessage(0, WIDM_GETNUMDEVS, 0, 0, 0), 1u);
                    break;
                }
                default: {
                    DWORD volume = 0;
                    EXPECT_EQ(BoundedWodMessage(0, WODM_SETVOLUME, 0, random(), 0), MMSYSERR_NOERROR);
                    EXPECT_EQ(BoundedWodMessage(0, WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume), 0),
                              MMSYSERR_NOERROR);
                    break;
                }
            }
            ++calls;
            std::this_thread::yield();
        }
        EXPECT_GT(calls, 0u);
    });
    outThread.join();
    inThread.join();
    queries.join();

    for (size_t i = 0; i < output.opens().size(); ++i) CheckOpen(output.opens()[i], "output open " + std::to_string(i));
    for (size_t i = 0; i < input.opens().size(); ++i) CheckOpen(input.opens()[i], "input open " + std::to_string(i));
    for (const auto& buffer : input.buffers()) check_.BeforeQueue(&buffer->header);
    EXPECT_TRUE(NoFaults(check_));
    EXPECT_LE(check_.Bytes(), source_->Produced());
    EXPECT_GT(output.position().Judged() + input.position().Judged(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockRunningTest,
                         ::testing::Combine(::testing::Values(Running::RealTime, Running::VirtualThread),
                                            ::testing::Values(1u, 2u)),
                         RunningName);

}  // namespace
}  // namespace wavetest
