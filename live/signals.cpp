// Ending on SIGINT, SIGTERM or SIGHUP (see live.h). The signals are blocked for every
// thread and taken by sigwait on a thread of their own, so that no handler runs inside a
// sound library's callback and ending is an ordinary step of the main thread.

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "live/live.h"

namespace live {

namespace {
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

    void Run() {
        for (;;) {
            int got = 0;
            if (sigwait(&set, &got) != 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            if (got == kWake && ending) return;
            if (got == kWake) continue;
            if (!stopped) signal = got;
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
    }
    pthread_kill(impl_->waiter.native_handle(), kWake);
    impl_->waiter.join();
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
