// What the wave input tests that record on a running clock share: a signal whose bytes tell
// where in the recording they are, the clock moved on by a thread of its own, and the check
// of every buffer given back.
#pragma once

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "tests/wave/wave_fixture.h"

namespace wavetest {

// What a buffer holds where nothing was recorded.
constexpr char kUnwritten = static_cast<char>(0xEE);

// Byte p of the input's signal: a mix of p that no short run repeats nearby, so that the
// bytes of a recorded run show where in the signal they come from.
inline uint8_t SignalByte(uint64_t p) {
    p ^= p >> 7;
    p *= 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>(p >> 56);
}

// How many of data[0, size) are the signal from position `at` on, from the first byte.
inline size_t SignalPrefix(const uint8_t* data, size_t size, uint64_t at) {
    size_t i = 0;
    while (i < size && data[i] == SignalByte(at + i)) ++i;
    return i;
}

// The earliest position from `from` on where data[0, size) is the signal, among the first
// `made` bytes of it; false when it is nowhere there.
inline bool FindSignalRun(const uint8_t* data, size_t size, uint64_t from, uint64_t made, uint64_t* at) {
    for (uint64_t p = from; p + size <= made; ++p) {
        if (SignalPrefix(data, size, p) == size) {
            *at = p;
            return true;
        }
    }
    return false;
}

// The input's source: the signal, counted on over every stream of the test (a stream opened
// again goes on where the last one ended).
class SignalSource : public kernel::WaveSource {
public:
    void Read(uint8_t* data, size_t size) override {
        uint64_t at = made_.load(std::memory_order_relaxed);  // one reader: the device, under its lock
        for (size_t i = 0; i < size; ++i) data[i] = SignalByte(at + i);
        made_.store(at + size, std::memory_order_release);
    }
    // Bytes of the signal the device has taken so far.
    uint64_t Made() const { return made_.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> made_{0};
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

// Bytes of a buffer that are not kUnwritten: what was recorded into it.
inline size_t WrittenBytes(const host::WaveBuffer& buffer) {
    return static_cast<size_t>(std::count_if(buffer.data.begin(), buffer.data.end(),
                                             [](char byte) { return byte != kUnwritten; }));
}

// Checks every input buffer as it comes back (on the wave thread, in the callback): the
// flags say done and no longer queued; [0, dwBytesRecorded) is whole frames and one unbroken
// run of the signal, later than anything given back before -- and it begins with the next
// byte recorded after the run before, unless a stop, reset or close came in between (a stop
// lets the device fill reads whose bytes no buffer counts). Then the whole buffer is marked
// unwritten, so that a read landing in it after it came back is seen before it is queued
// again.
class RecordedRunCheck {
public:
    RecordedRunCheck(std::shared_ptr<SignalSource> source, size_t block) : source_(std::move(source)), block_(block) {}

    // A stop, reset or close is being sent: the recording may go on after a gap, in the
    // buffers given back until it has returned and in the first one after that recorded
    // anything.
    void CommandBegins() {
        std::lock_guard<std::mutex> lock(mutex_);
        gapAllowed_ = true;
        inCommand_ = true;
    }
    void CommandEnded() {
        std::lock_guard<std::mutex> lock(mutex_);
        inCommand_ = false;
    }

    void Returned(const WAVEHDR* header) {
        std::lock_guard<std::mutex> lock(mutex_);
        const DWORD recorded = header->dwBytesRecorded;
        const std::string buffer = "buffer " + std::to_string(returned_) + " back (" +
                                   std::to_string(header->dwBufferLength) + " bytes, " + std::to_string(recorded) +
                                   " recorded)";
        ++returned_;
        const auto* data = reinterpret_cast<const uint8_t*>(header->lpData);
        if ((header->dwFlags & (WHDR_DONE | WHDR_INQUEUE)) != WHDR_DONE) {
            Fault(buffer + ": flags " + FlagNames(header->dwFlags));
        }
        if (recorded > header->dwBufferLength || recorded % block_ != 0) {
            Fault(buffer + ": not whole frames of the buffer");
        } else if (recorded != 0) {
            uint64_t at = next_;
            if (SignalPrefix(data, recorded, next_) != recorded &&
                !(gapAllowed_ && FindSignalRun(data, recorded, next_, source_->Made(), &at))) {
                Fault(buffer + ": " + Describe(data, recorded));
            } else {
                if (at != next_) ++gaps_;
                next_ = at + recorded;
                bytes_ += recorded;
            }
            if (!inCommand_) gapAllowed_ = false;
        }
        std::fill(header->lpData, header->lpData + header->dwBufferLength, kUnwritten);
    }

    // Before a buffer that came back is queued again: nothing may have written it since.
    void BeforeQueue(const host::WaveBuffer& buffer) {
        const size_t written = WrittenBytes(buffer);
        if (written == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        Fault("a buffer of " + std::to_string(buffer.data.size()) + " bytes: " + std::to_string(written) +
              " bytes written after it came back");
    }

    // After WIDM_STOP has returned nothing is recorded until the next start: a buffer still
    // queued holds no recorded byte (a buffer the stop cut would).
    void StillQueuedAfterStop(const host::WaveBuffer& buffer, size_t queued) {
        const size_t written = WrittenBytes(buffer);
        if (written == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        Fault("a buffer still queued after the stop returned holds recorded bytes: " + std::to_string(written) +
              " of " + std::to_string(buffer.data.size()) + ", flags " + FlagNames(buffer.header.dwFlags) + ", " +
              std::to_string(buffer.header.dwBytesRecorded) + " counted, " + std::to_string(queued) + " queued");
    }

    size_t Returned() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return returned_;
    }
    uint64_t Bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    // Buffers whose run began after a gap the commands allowed.
    size_t Gaps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return gaps_;
    }
    size_t FaultCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return faultCount_;
    }
    ::testing::AssertionResult NoFaults() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (faultCount_ == 0) return ::testing::AssertionSuccess();
        auto result = ::testing::AssertionFailure();
        result << faultCount_ << " faults in " << returned_ << " buffers back, the first:";
        for (const auto& fault : faults_) result << "\n  " << fault;
        return result;
    }

private:
    void Fault(std::string what) {
        if (faults_.size() < 5) faults_.push_back(std::move(what));
        ++faultCount_;
    }

    // Where a run that is not the signal from next_ on goes wrong, and what it holds there.
    std::string Describe(const uint8_t* data, size_t size) const {
        const size_t right = SignalPrefix(data, size, next_);
        std::string text = "the first " + std::to_string(right) + " bytes are the signal from byte " +
                           std::to_string(next_) + " on";
        const size_t probe = std::min<size_t>(16, size - right);
        uint64_t from = 0;
        if (std::all_of(data + right, data + right + probe, [](uint8_t b) { return b == uint8_t(kUnwritten); })) {
            text += "; then unwritten bytes";
        } else if (FindSignalRun(data + right, probe, 0, source_->Made(), &from)) {
            text += "; then the signal's byte " + std::to_string(from);
        } else {
            text += "; then bytes that are not the signal";
        }
        for (size_t offset = right + 1; offset + probe <= size; ++offset) {
            if (SignalPrefix(data + offset, probe, next_ + right) == probe) {
                return text + "; the recording goes on at offset " + std::to_string(offset);
            }
            if (SignalPrefix(data + offset, probe, next_ + offset) == probe) {
                return text + "; the signal is back in its place at offset " + std::to_string(offset);
            }
        }
        return text;
    }

    const std::shared_ptr<SignalSource> source_;
    const size_t block_;
    mutable std::mutex mutex_;
    size_t returned_ = 0;
    uint64_t next_ = 0;  // the signal's byte after the last run given back
    uint64_t bytes_ = 0;
    bool gapAllowed_ = false;
    bool inCommand_ = false;
    size_t gaps_ = 0;
    std::vector<std::string> faults_;
    size_t faultCount_ = 0;
};

}  // namespace wavetest
