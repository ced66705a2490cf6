// Waits of a test on the driver that end a hang in seconds, with what was waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace support {

// ---- Bounded waits ----------------------------------------------------------------------------
// A test that waits for the driver -- a message to be answered, a buffer to come back, the
// device to reach a state, a thread to end -- gives up after kWaitLimit and says what it
// waited for, so that a fault costs seconds rather than everything ctest allows. The limit
// is generous enough for the thread sanitizer on a busy machine.
inline constexpr std::chrono::seconds kWaitLimit{30};

// Watches the waits in progress on every thread. A wait on the driver cannot be broken off
// from outside (the library's own waits have no time-out), so one that overstays ends the
// test's process with the reason; each test case runs in a process of its own.
class WaitWatch {
public:
    static WaitWatch& Instance() {
        static WaitWatch* watch = new WaitWatch;  // its thread may outlive the statics
        return *watch;
    }

    int Begin(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            running_ = true;
            std::thread([this] { Run(); }).detach();
        }
        int token = next_++;
        waits_[token] = {std::chrono::steady_clock::now() + kWaitLimit, std::move(what)};
        return token;
    }

    void End(int token) {
        std::lock_guard<std::mutex> lock(mutex_);
        waits_.erase(token);
    }

private:
    struct Wait {
        std::chrono::steady_clock::time_point deadline;
        std::string what;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            auto now = std::chrono::steady_clock::now();
            for (const auto& [token, wait] : waits_) {
                if (now < wait.deadline) continue;
                const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
                std::fprintf(stderr, "%s.%s: gave up after %lld s waiting for %s\n",
                             test ? test->test_suite_name() : "?", test ? test->name() : "?",
                             static_cast<long long>(kWaitLimit.count()), wait.what.c_str());
                std::fflush(stderr);
                std::_Exit(EXIT_FAILURE);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<int, Wait> waits_;
    int next_ = 1;
    bool running_ = false;
};

// One wait on the driver, for the scope it lives in.
class BoundedWait {
public:
    explicit BoundedWait(std::string what) : token_(WaitWatch::Instance().Begin(std::move(what))) {}
    ~BoundedWait() { WaitWatch::Instance().End(token_); }
    BoundedWait(const BoundedWait&) = delete;
    BoundedWait& operator=(const BoundedWait&) = delete;

private:
    int token_;
};

}  // namespace support
