// The machine of the wave tests: the library loaded, the clock virtual, the output device
// playing into a memory sink, and helpers to drive and observe both sides.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/wave_client.h"
#include "kernel/clock.h"
#include "kernel/wave.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/machine.h"
#include "wave/wave.h"

namespace wavetest {

using support::BoundedWait;
using support::kWaitLimit;

// 8 kHz mono 8-bit: one byte is one frame is 125 µs, so any byte count is an exact time.
inline WAVEFORMATEX ByteFormat() { return host::PcmFormat(8000, 1, 8); }

// Names of header flags, for messages.
inline std::string FlagNames(DWORD flags) {
    static const struct {
        DWORD bit;
        const char* name;
    } kBits[] = {{WHDR_DONE, "DONE"},         {WHDR_PREPARED, "PREPARED"}, {WHDR_BEGINLOOP, "BEGINLOOP"},
                 {WHDR_ENDLOOP, "ENDLOOP"},   {WHDR_INQUEUE, "INQUEUE"},   {WHDR_COMPLETE, "COMPLETE"}};
    std::string text;
    for (const auto& bit : kBits) {
        if (flags & bit.bit) text += (text.empty() ? "" : "|") + std::string(bit.name);
    }
    DWORD rest = flags & ~(WHDR_DONE | WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_INQUEUE |
                           WHDR_COMPLETE);
    if (rest) text += (text.empty() ? "" : "|") + std::to_string(rest);
    return text.empty() ? "0" : text;
}

// Fills a buffer with bytes that tell where they came from: a tag, then a counter.
inline void Stamp(host::WaveBuffer& buffer, uint8_t tag) {
    for (size_t i = 0; i < buffer.data.size(); ++i) {
        buffer.data[i] = static_cast<char>(i == 0 ? tag : static_cast<uint8_t>(tag * 31 + i * 7 + (i >> 8)));
    }
}

inline std::vector<uint8_t> BytesOf(const host::WaveBuffer& buffer) {
    return std::vector<uint8_t>(buffer.data.begin(), buffer.data.end());
}

inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The bytes of the buffers one after another, as a sink holds them once they have played.
inline std::vector<uint8_t> BytesOf(std::initializer_list<const host::WaveBuffer*> buffers) {
    std::vector<uint8_t> bytes;
    for (const host::WaveBuffer* buffer : buffers) Append(bytes, BytesOf(*buffer));
    return bytes;
}

inline std::string WaveMessageName(bool output, UINT message) {
    static const char* const kOut[] = {"WODM_GETNUMDEVS", "WODM_GETDEVCAPS", "WODM_OPEN",     "WODM_CLOSE",
                                       "WODM_PREPARE",    "WODM_UNPREPARE",  "WODM_WRITE",    "WODM_PAUSE",
                                       "WODM_RESTART",    "WODM_RESET",      "WODM_GETPOS",   "WODM_GETPITCH",
                                       "WODM_SETPITCH",   "WODM_GETVOLUME",  "WODM_SETVOLUME",
                                       "WODM_GETPLAYBACKRATE", "WODM_SETPLAYBACKRATE", "WODM_BREAKLOOP"};
    static const char* const kIn[] = {"WIDM_GETNUMDEVS", "WIDM_GETDEVCAPS", "WIDM_OPEN",  "WIDM_CLOSE",
                                      "WIDM_PREPARE",    "WIDM_UNPREPARE",  "WIDM_ADDBUFFER", "WIDM_START",
                                      "WIDM_STOP",       "WIDM_RESET",      "WIDM_GETPOS"};
    if (output && message >= WODM_GETNUMDEVS && message <= WODM_BREAKLOOP) return kOut[message - WODM_GETNUMDEVS];
    if (!output && message >= WIDM_GETNUMDEVS && message <= WIDM_GETPOS) return kIn[message - WIDM_GETNUMDEVS];
    return (output ? "wave output message " : "wave input message ") + std::to_string(message);
}

// The entry points as the fixture's streams reach them: every message is a bounded wait.
inline DWORD WINAPI BoundedWodMessage(UINT id, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                      DWORD_PTR param2) {
    BoundedWait wait("the answer to " + WaveMessageName(true, message));
    return wodMessage(id, message, user, param1, param2);
}
inline DWORD WINAPI BoundedWidMessage(UINT id, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                      DWORD_PTR param2) {
    BoundedWait wait("the answer to " + WaveMessageName(false, message));
    return widMessage(id, message, user, param1, param2);
}

// Waits (bounded) until at least `count` buffers of the stream have come back.
inline ::testing::AssertionResult WaitForBuffers(const host::WaveStream* stream, size_t count) {
    if (stream->WaitForReturned(count, kWaitLimit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << kWaitLimit.count() << " s for " << count
                                         << " buffers back, " << stream->ReturnedCount() << " came";
}

// Waits (bounded) until the device's stream satisfies `done`; `what` says what it is.
inline ::testing::AssertionResult WaitForDevice(const kernel::WaveDevice& device, const char* what,
                                                const std::function<bool(const kernel::WaveDevice::StreamStatus&)>& done) {
    if (device.WaitUntil(done, kWaitLimit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << kWaitLimit.count() << " s for " << what;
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

class WaveTest : public support::MachineTest {
protected:
    void SetUp() override {
        support::MachineTest::SetUp();
        if (HasFatalFailure()) return;
        kernel::MachineClock().Reset();
        out_ = kernel::FindWaveDevice(WAVE_OUT);
        in_ = kernel::FindWaveDevice(WAVE_IN);
        sink_ = std::make_shared<kernel::MemorySink>();
        if (out_) out_->SetSink(sink_);
    }

    void TearDown() override {
        streams_.clear();
        buffers_.clear();
        support::MachineTest::TearDown();
    }

    // Opens the output or input device 0; the stream closes itself at the end of the test.
    host::WaveStream* Open(bool output, const WAVEFORMATEX& format = ByteFormat()) {
        DWORD result = MMSYSERR_ERROR;
        auto stream =
            host::WaveStream::Open(output ? BoundedWodMessage : BoundedWidMessage, output, 0, format, &result);
        EXPECT_EQ(result, MMSYSERR_NOERROR) << host::WaveResultName(result);
        if (!stream) return nullptr;
        streams_.push_back(std::move(stream));
        return streams_.back().get();
    }
    host::WaveStream* OpenOut(const WAVEFORMATEX& format = ByteFormat()) { return Open(true, format); }
    host::WaveStream* OpenIn(const WAVEFORMATEX& format = ByteFormat()) { return Open(false, format); }
    // Opens the output for the next case of a table, with the sink and the kernel's request
    // log emptied of what the cases before it left.
    host::WaveStream* OpenOutForNextCase() {
        sink_->Clear();
        kernel::ClearRequestLog();
        return OpenOut();
    }

    // A prepared buffer that lives until the streams are closed, so that a buffer still
    // queued at the end of a test is never gone before its reset.
    host::WaveBuffer& Buffer(size_t size, DWORD flags = 0, DWORD loops = 0) {
        buffers_.push_back(std::make_unique<host::WaveBuffer>(size, flags, loops));
        return *buffers_.back();
    }
    WAVEHDR* Header(size_t size, DWORD flags = 0, DWORD loops = 0) {
        return &Buffer(size, flags, loops).header;
    }

    static WaveClient* ClientOf(host::WaveStream* stream) {
        return reinterpret_cast<WaveClient*>(stream->Instance());
    }

    // Returns once the client's wave thread has run every completion that is due and
    // given back every buffer it can: a command that changes nothing, which the thread
    // takes only after the completion routines queued to it.
    static void Settle(host::WaveStream* stream) {
        BoundedWait wait("the wave thread to take a command");
        waveThreadCall(WaveThreadCloseCheck, ClientOf(stream));
    }


    // Lets `frames` frames at `rate` fall due, in steps small enough that the library
    // refills the device between them (as it would in real time), settling after each.
    static constexpr uint64_t kPlayStep = 4096;
    void Play(host::WaveStream* stream, uint64_t frames, uint32_t rate = 8000) {
        do {
            uint64_t step = std::min(frames, kPlayStep);
            kernel::MachineClock().AdvanceFrames(step, rate);
            Settle(stream);
            frames -= step;
        } while (frames != 0);
    }

    // The data requests of one kind the kernel has seen so far, with their sizes.
    std::vector<size_t> DataRequestSizes(sim::IrpKind kind) const {
        std::vector<size_t> sizes;
        for (const auto& request : kernel::RequestLog()) {
            if (request.kind != kind) continue;
            if (kind == sim::IrpKind::Write) sizes.push_back(request.input.size());
            else sizes.push_back(0);  // reads carry no input; their size is the device's
        }
        return sizes;
    }

    std::vector<kernel::LoggedRequest> ControlRequests(DWORD code) const {
        std::vector<kernel::LoggedRequest> found;
        for (const auto& request : kernel::RequestLog()) {
            if (request.kind == sim::IrpKind::DeviceControl && request.ioControlCode == code) {
                found.push_back(request);
            }
        }
        return found;
    }

    std::shared_ptr<kernel::WaveDevice> out_;
    std::shared_ptr<kernel::WaveDevice> in_;
    std::shared_ptr<kernel::MemorySink> sink_;
    std::vector<std::unique_ptr<host::WaveBuffer>> buffers_;
    std::vector<std::unique_ptr<host::WaveStream>> streams_;
};

}  // namespace wavetest
