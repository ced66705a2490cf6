// Leaving a sound server that does not answer, and ending on SIGINT, SIGTERM or SIGHUP (see
// live.h). The signals are blocked for every thread and taken by sigwait on a thread of their
// own, so that no handler runs inside a sound library's callback and ending is an ordinary
// step of the main thread.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "live/live.h"

namespace live {

namespace {
static_assert(kLeaveLimit == std::chrono::milliseconds(3500), "the line names the limit");
// Wakes the waiting thread when the process ends without a signal.
constexpr int kWake = SIGUSR2;
// One line, however many deadlines pass at once.
std::atomic<bool> gLeaving{false};
}  // namespace

LeaveUnanswered::LeaveUnanswered(const std::string& when)
    : line_("corvex: the sound server did not answer within 3.5 s " + when + "; left without closing\n") {
    const auto deadline = std::chrono::steady_clock::now() + kLeaveLimit;
    waiter_ = std::thread([this, deadline] { Leave(deadline); });
}

LeaveUnanswered::~LeaveUnanswered() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        disarmed_ = true;
        changed_.notify_all();
    }
    waiter_.join();
}

// What the process was doing talks to a server that does not answer (frozen: its socket
// stays silent) and would never end: it is left as it stands.
void LeaveUnanswered::Leave(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_until(lock, deadline, [this] { return disarmed_; })) return;
    if (gLeaving.exchange(true)) return;  // another one is leaving already
    (void)!write(STDERR_FILENO, line_.data(), line_.size());
    _exit(1);
}

struct StopSignals::Impl {
    sigset_t set;
    sigset_t previous;
    std::thread waiter;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;  // guarded by mutex
    int signal = 0;        // guarded by mutex
    bool ending = false;   // guarded by mutex
    // Armed by the first signal: the stop that follows may not wait on a frozen server.
    std::unique_ptr<LeaveUnanswered> leaver;  // guarded by mutex

    void Run() {
        for (;;) {
            int got = 0;
            if (sigwait(&set, &got) != 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            if (got == kWake && ending) return;
            if (got == kWake) continue;
            if (!stopped) {
                signal = got;
                leaver = std::make_unique<LeaveUnanswered>("of the signal");
            }
            stopped = true;
            changed.notify_all();
        }
    }
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
    sigemptyset(&impl_->set);
    sigaddset(&impl_->set, SIGINT);
    sigaddset(&impl_->set, SIGTERM);
    sigaddset(&impl_->set, SIGHUP);
    sigaddset(&impl_->set, kWake);
    pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->previous);
    impl_->waiter = std::thread([impl = impl_.get()] { impl->Run(); });
}

StopSignals::~StopSignals() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->ending = true;
        impl_->changed.notify_all();
    }
    pthread_kill(impl_->waiter.native_handle(), kWake);
    impl_->waiter.join();
    impl_->leaver.reset();
    pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

bool StopSignals::Stopped() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->stopped;
}

int StopSignals::Signal() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->signal;
}

bool StopSignals::WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this] { return impl_->stopped; });
}

void StopSignals::Wait() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [this] { return impl_->stopped; });
}

void StopSignals::Stop() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopped = true;
    impl_->changed.notify_all();
}

}  // namespace live
