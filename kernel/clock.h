// The machine's clock: the time on which the card moves wave data.
//
// The owner of the machine chooses how it runs:
//   Virtual   time stands still until someone calls Advance (tests: every step is theirs);
//   RealTime  a thread of the clock moves time on with the wall clock;
//   Fast      time is unbounded: every device moves all the data it can, as soon as it can.
// Devices listen to the clock: a listener is told the new time after every advance and
// whenever the mode changes. Listeners run on the thread that advanced the clock (the
// caller of Advance, or the clock's own thread), never two at once, and outside the
// clock's lock, so a listener may read the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kernel {

enum class ClockMode { Virtual, RealTime, Fast };

class Clock {
public:
    static constexpr uint64_t kNanosPerSecond = 1000000000ull;

    Clock() = default;
    ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    ClockMode Mode() const;
    // Changing to RealTime starts the clock's thread; leaving RealTime stops it (after its
    // last tick). Listeners are told once the mode has changed.
    void SetMode(ClockMode mode);

    // Machine time in nanoseconds since the clock was made or reset.
    uint64_t Now() const;

    // Virtual mode: moves time on and tells the listeners before returning. Ignored in the
    // other modes (returns false).
    bool Advance(uint64_t nanoseconds);
    bool AdvanceMilliseconds(uint64_t milliseconds) { return Advance(milliseconds * 1000000ull); }
    // Enough time for exactly `frames` more frames at `rate` to fall due on a device that
    // runs at that rate (rounded up to the next nanosecond; devices keep the remainder).
    bool AdvanceFrames(uint64_t frames, uint32_t rate);

    // How often the RealTime thread ticks.
    void SetTickInterval(std::chrono::microseconds interval);

    using Listener = std::function<void(uint64_t now)>;
    int AddListener(Listener listener);
    // Once it returns the listener is not running and is never called again.
    void RemoveListener(int id);

    // Back to Virtual mode at time 0 (listeners stay, and are told).
    void Reset();

private:
    void Notify();
    void RunRealTime();
    void StopThread(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Written under mutex_; read without it, as every data request asks for it.
    std::atomic<ClockMode> mode_{ClockMode::Virtual};
    uint64_t now_ = 0;
    std::chrono::microseconds tick_{2000};
    std::thread thread_;
    bool stopThread_ = false;

    // Listeners run under notifyMutex_, so that they never run two at once and
    // RemoveListener can wait for a running one.
    std::recursive_mutex notifyMutex_;
    std::map<int, Listener> listeners_;  // guarded by notifyMutex_
    int nextListener_ = 1;
};

// The clock of the simulated machine (Virtual at start).
Clock& MachineClock();

}  // namespace kernel
