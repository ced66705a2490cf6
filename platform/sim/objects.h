// Private to platform/sim: the object manager and dispatcher that waits, threads, APCs
// and the I/O manager share. Not for the kernel, the host or the tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32.h"

namespace sim::objects {

struct ThreadObject;

// Everything a handle can name. Waitable objects keep their signal state under the one
// dispatcher lock, as NT does, so that wait-all can test and consume atomically.
struct Object {
    enum class Type { Event, Thread, File };
    explicit Object(Type t) : type(t) {}
    virtual ~Object() = default;
    const Type type;

    // Guarded by DispatcherLock().
    bool signaled = false;
    bool autoReset = false;                  // a satisfied wait consumes the signal
    std::vector<ThreadObject*> waiters;      // threads blocked on this object now
};

struct EventObject : Object {
    EventObject(bool manualReset, bool initialState) : Object(Type::Event) {
        autoReset = !manualReset;
        signaled = initialState;
    }
};

// A thread as the platform knows it: created by CreateThread, or any other thread the
// first time it calls in (the main thread, kernel worker threads).
struct ThreadObject : Object {
    ThreadObject() : Object(Type::Thread) {}
    DWORD id = 0;
    int priority = THREAD_PRIORITY_NORMAL;   // guarded by DispatcherLock()
    DWORD exitCode = STATUS_PENDING;         // STILL_ACTIVE until it ends
    std::deque<std::function<void()>> apcs;  // user APCs, run in alertable waits only
    std::condition_variable wake;            // waits of this thread sleep here
};

std::mutex& DispatcherLock();

// Signals an object and wakes its waiters; the caller holds DispatcherLock().
void SignalLocked(Object& object);
void SetSignaled(Object& object, bool signaled);

// The calling thread's record (made on first use).
std::shared_ptr<ThreadObject> CurrentThread();
// Queues an APC to a thread and wakes it if it waits alertably.
void QueueApc(const std::shared_ptr<ThreadObject>& thread, std::function<void()> apc);

// Starts a platform thread running `body`; its object is signalled when it ends.
// Null when the host cannot start a thread.
std::shared_ptr<ThreadObject> StartThread(std::function<DWORD()> body);

// Waits for one object, non-alertably (the I/O manager's synchronous calls).
void WaitUntilSignaled(const std::shared_ptr<Object>& object);

// The handle table.
HANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(HANDLE handle);
// Thread handles, including the pseudo handle of GetCurrentThread.
std::shared_ptr<ThreadObject> LookupThread(HANDLE handle);
std::shared_ptr<Object> RemoveHandle(HANDLE handle);

}  // namespace sim::objects
