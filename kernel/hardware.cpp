// Volumes that several devices control on the same hardware.
#include <condition_variable>
#include <thread>

#include "kernel/kernel.h"

namespace kernel {

struct Hardware::Entry {
    Listener listener;
    int running = 0;  // calls in progress, on any thread
    bool removed = false;
    std::condition_variable idle;
};

namespace {
// The listener entries the current thread is inside (a listener may change a volume, which
// calls the listeners again, or remove itself).
thread_local std::vector<const void*> tCallStack;
}  // namespace

KernelVolume Hardware::Volume(VolumeSlot slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = volumes_.find(slot);
    return it == volumes_.end() ? kDefaultVolume : it->second;
}

void Hardware::SetVolume(VolumeSlot slot, KernelVolume volume) {
    std::vector<std::shared_ptr<Entry>> toCall;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = volumes_.find(slot);
        KernelVolume old = it == volumes_.end() ? kDefaultVolume : it->second;
        volumes_[slot] = volume;
        if (old.Left == volume.Left && old.Right == volume.Right) return;
        for (auto& [id, entry] : listeners_) toCall.push_back(entry);
    }
    for (auto& entry : toCall) {
        {
            // A listener removed since the list was taken is not called any more.
            std::lock_guard<std::mutex> lock(mutex_);
            if (entry->removed) continue;
            ++entry->running;
        }
        tCallStack.push_back(entry.get());
        entry->listener(slot);
        tCallStack.pop_back();
        std::lock_guard<std::mutex> lock(mutex_);
        if (--entry->running == 0) entry->idle.notify_all();
    }
}

int Hardware::AddListener(Listener listener) {
    auto entry = std::make_shared<Entry>();
    entry->listener = std::move(listener);
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextListener_++;
    listeners_[id] = std::move(entry);
    return id;
}

void Hardware::RemoveListener(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    std::shared_ptr<Entry> entry = it->second;
    listeners_.erase(it);
    entry->removed = true;
    // Calls of this listener on the current thread (we are inside it) cannot be waited for.
    int own = 0;
    for (const void* active : tCallStack) own += active == entry.get() ? 1 : 0;
    entry->idle.wait(lock, [&] { return entry->running <= own; });
}

void Hardware::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    volumes_.clear();
}

Hardware& SharedHardware() {
    static Hardware hardware;
    return hardware;
}

}  // namespace kernel
