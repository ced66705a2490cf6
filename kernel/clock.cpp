// The machine's clock (see clock.h).
#include "kernel/clock.h"

namespace kernel {

// Machine time is a nanosecond count guarded by mutex_, moved on by callers of Advance or by the
// thread that RealTime mode starts. A change of time or mode is made under mutex_, which is then
// released before Notify runs. Notify takes notifyMutex_ first and mutex_ second, so calling it
// with mutex_ held would deadlock. Stopping the thread also gives up mutex_ for a while, since the
// thread needs it to finish.
Clock::~Clock() {
    std::unique_lock<std::mutex> lock(mutex_);
    StopThread(lock);
}

ClockMode Clock::Mode() const { return mode_.load(std::memory_order_acquire); }

uint64_t Clock::Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void Clock::SetMode(ClockMode mode) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (mode_ == mode) return;
        if (mode_ == ClockMode::RealTime) StopThread(lock);
        mode_ = mode;
        if (mode == ClockMode::RealTime) {
            stopThread_ = false;
            thread_ = std::thread([this] { RunRealTime(); });
        }
    }
    Notify();
}

bool Clock::Advance(uint64_t nanoseconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ != ClockMode::Virtual) return false;
        now_ += nanoseconds;
    }
    Notify();
    return true;
}

bool Clock::AdvanceFrames(uint64_t frames, uint32_t rate) {
    if (rate == 0) return false;
    // Rounds up so that the last frame is really due: one frame at 44100 takes 22675.7 ns, so time
    // moves 22676; 22675 would fall just short.
    return Advance((frames * kNanosPerSecond + rate - 1) / rate);
}

void Clock::SetTickInterval(std::chrono::microseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_ = interval;
}

int Clock::AddListener(Listener listener) {
    std::lock_guard<std::recursive_mutex> lock(notifyMutex_);
    int id = nextListener_++;
    listeners_[id] = std::move(listener);
    return id;
}

void Clock::RemoveListener(int id) {
    std::lock_guard<std::recursive_mutex> lock(notifyMutex_);
    listeners_.erase(id);
}

void Clock::Reset() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        StopThread(lock);
        mode_ = ClockMode::Virtual;
        now_ = 0;
    }
    Notify();
}

void Clock::Notify() {
    std::lock_guard<std::recursive_mutex> lock(notifyMutex_);
    uint64_t now = Now();
    auto listeners = listeners_;  // a listener may remove itself
    for (auto& [id, listener] : listeners) {
        // The copy keeps the iteration valid while listeners_ changes; this lookup skips a
        // listener that an earlier one in the same round removed.
        if (listeners_.count(id)) listener(now);
    }
}

void Clock::RunRealTime() {
    using Wall = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    Wall::time_point last = Wall::now();
    while (!stopThread_) {
        wake_.wait_for(lock, tick_, [this] { return stopThread_; });
        Wall::time_point wall = Wall::now();
        // Adds the measured time, not tick_, so a late wake-up loses nothing.
        now_ += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(wall - last).count());
        last = wall;
        lock.unlock();
        Notify();
        lock.lock();
    }
}

void Clock::StopThread(std::unique_lock<std::mutex>& lock) {
    if (!thread_.joinable()) return;
    stopThread_ = true;
    wake_.notify_all();
    // Moved out while the lock is still held, so another caller finds nothing to join. The lock
    // must be open during join, because RunRealTime takes it again before it sees stopThread_.
    std::thread thread = std::move(thread_);
    lock.unlock();
    thread.join();
    lock.lock();
}

Clock& MachineClock() {
    static Clock* clock = new Clock;  // outlives every device and static listener
    return *clock;
}

}  // namespace kernel
