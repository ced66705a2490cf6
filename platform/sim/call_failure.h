// A failure that tests arm for the n-th call from now, with the error it answers: what the
// registry's and the service manager's injectors share.
#pragma once

#include <mutex>

namespace sim {

template <typename Error>
class CallFailure {
public:
    // 0 switches it off.
    void Arm(unsigned n, Error error) {
        std::lock_guard<std::mutex> guard(mutex_);
        countdown_ = n;
        error_ = error;
    }
    // The error for the call that is to fail, 0 (success) for every other call.
    Error Take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return countdown_ != 0 && --countdown_ == 0 ? error_ : Error(0);
    }
    bool Pending() {
        std::lock_guard<std::mutex> guard(mutex_);
        return countdown_ != 0;
    }

private:
    std::mutex mutex_;
    unsigned countdown_ = 0;
    Error error_ = Error(0);
};

}  // namespace sim
