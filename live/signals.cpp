// Ending on SIGINT, SIGTERM or SIGHUP (see live.h). The signals are blocked for every
// thread and taken by sigwait on a thread of their own, so that no handler runs inside a
// sound library's callback and ending is an ordinary step of the main thread.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "live/live.h"

namespace live {

namespace {
static_assert(StopSignals::kLeaveLimit == std::chrono::milliseconds(3500), "the line names the limit");
// Wakes the waiting thread when the process ends without a signal.
constexpr int kWake = SIGUSR2;
}  // namespace

struct StopSignals::Impl {
    sigset_t set;
    sigset_t previous;
    std::thread waiter;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;  // guarded by mutex
    int signal = 0;        // guarded by mutex
    bool ending = false;   // guarded by mutex
    std::thread leaver;    // started by the first signal

    // A stop that talks to a server that does not answer (frozen: its socket stays silent)
    // would never end: once the limit has passed since the signal, the process leaves
    // without it, saying so.
    void Leave(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_until(lock, deadline, [this] { return ending; })) return;
        static const char kLine[] =
            "corvex: the sound server did not answer within 3.5 s of the signal; left without closing\n";
        (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
        _exit(1);
    }

    void Run() {
        for (;;) {
            int got = 0;
            if (sigwait(&set, &got) != 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            if (got == kWake && ending) return;
            if (got == kWake) continue;
            if (!stopped) {
                signal = got;
                const auto deadline = std::chrono::steady_clock::now() + kLeaveLimit;
                leaver = std::thread([this, deadline] { Leave(deadline); });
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
    if (impl_->leaver.joinable()) impl_->leaver.join();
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
