// Objects and waits: the handle table, events, threads, user APCs, critical sections,
// the per-thread last error and the wait functions.
//
// All signal states live under one dispatcher lock. A waiting thread sleeps on its own
// condition variable and registers itself with the objects it waits for; signalling an
// object or queueing an APC wakes exactly the threads concerned.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "platform/sim/objects.h"
#include "platform/sim/sim.h"

namespace sim::objects {
namespace {

// Process-wide state is made once and never destroyed: detached threads may still be
// blocked in it while the process exits.
struct HandleTable {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<Object>> entries;
    uintptr_t next = 0x100;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

std::atomic<DWORD> gNextThreadId{0x40};

thread_local std::shared_ptr<ThreadObject> tCurrent;
thread_local DWORD tLastError = 0;

// The value GetCurrentThread answers, as on Win32.
HANDLE const kCurrentThreadPseudoHandle = (HANDLE)(LONG_PTR)-2;

// A failure that tests arm for the n-th call from now; 0 = off.
struct FailCountdown {
    std::mutex mutex;
    unsigned countdown = 0;
    void Arm(unsigned n) {
        std::lock_guard<std::mutex> lock(mutex);
        countdown = n;
    }
    bool Pending() {
        std::lock_guard<std::mutex> lock(mutex);
        return countdown != 0;
    }
    // True for the call that is to fail.
    bool Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return countdown != 0 && --countdown == 0;
    }
};

FailCountdown& EventFailure() {
    static FailCountdown* failure = new FailCountdown;
    return *failure;
}

FailCountdown& ThreadFailure() {
    static FailCountdown* failure = new FailCountdown;
    return *failure;
}

}  // namespace

std::mutex& DispatcherLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

void SignalLocked(Object& object) {
    object.signaled = true;
    for (ThreadObject* waiter : object.waiters) waiter->wake.notify_one();
}

void SetSignaled(Object& object, bool signaled) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    if (signaled)
        SignalLocked(object);
    else
        object.signaled = false;
}

std::shared_ptr<ThreadObject> CurrentThread() {
    if (!tCurrent) {
        tCurrent = std::make_shared<ThreadObject>();
        tCurrent->id = gNextThreadId.fetch_add(4);
    }
    return tCurrent;
}

void QueueApc(const std::shared_ptr<ThreadObject>& thread, std::function<void()> apc) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    thread->apcs.push_back(std::move(apc));
    thread->wake.notify_one();
}

HANDLE InsertHandle(std::shared_ptr<Object> object) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Values are never reused, so a stale handle fails instead of naming a new object.
    uintptr_t value = table.next;
    table.next += 4;
    table.entries.emplace(value, std::move(object));
    return (HANDLE)value;
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    if (handle == kCurrentThreadPseudoHandle) return CurrentThread();
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find((uintptr_t)handle);
    return it == table.entries.end() ? nullptr : it->second;
}

std::shared_ptr<ThreadObject> LookupThread(HANDLE handle) {
    std::shared_ptr<Object> object = LookupHandle(handle);
    if (!object || object->type != Object::Type::Thread) return nullptr;
    return std::static_pointer_cast<ThreadObject>(object);
}

std::shared_ptr<Object> RemoveHandle(HANDLE handle) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find((uintptr_t)handle);
    if (it == table.entries.end()) return nullptr;
    std::shared_ptr<Object> object = std::move(it->second);
    table.entries.erase(it);
    return object;
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs the calling thread's APCs until its queue is empty. Called without the lock.
void DrainApcs(ThreadObject& self) {
    for (;;) {
        std::function<void()> apc;
        {
            std::lock_guard<std::mutex> lock(DispatcherLock());
            if (self.apcs.empty()) return;
            apc = std::move(self.apcs.front());
            self.apcs.pop_front();
        }
        apc();
    }
}

// Tests the wait condition and consumes auto-reset signals when it holds. Returns the
// index satisfied (0 for wait-all) or -1.
int TrySatisfyLocked(const std::vector<std::shared_ptr<Object>>& objects, bool waitAll) {
    if (waitAll) {
        for (const auto& object : objects)
            if (!object->signaled) return -1;
        for (const auto& object : objects)
            if (object->autoReset) object->signaled = false;
        return 0;
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->signaled) {
            if (objects[i]->autoReset) objects[i]->signaled = false;
            return (int)i;
        }
    }
    return -1;
}

// The one wait loop behind every wait function. An empty object list is a plain sleep.
DWORD WaitObjects(const std::vector<std::shared_ptr<Object>>& objects, bool waitAll,
                  DWORD milliseconds, bool alertable) {
    std::shared_ptr<ThreadObject> self = CurrentThread();
    const bool forever = milliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);

    std::unique_lock<std::mutex> lock(DispatcherLock());
    bool registered = false;
    auto unregister = [&] {
        if (!registered) return;
        for (const auto& object : objects) {
            auto& w = object->waiters;
            auto it = std::find(w.begin(), w.end(), self.get());
            if (it != w.end()) w.erase(it);
        }
        registered = false;
    };

    for (;;) {
        // An alertable wait with APCs queued runs them and reports so, even when its
        // objects are signalled too: every routine queued before a signal has run before
        // the wait can report the signal (the signal stays for the next wait).
        if (alertable && !self->apcs.empty()) {
            unregister();
            lock.unlock();
            DrainApcs(*self);
            return WAIT_IO_COMPLETION;
        }
        if (!objects.empty()) {
            int index = TrySatisfyLocked(objects, waitAll);
            if (index >= 0) {
                unregister();
                return WAIT_OBJECT_0 + (DWORD)index;
            }
        }
        if (!forever && Clock::now() >= deadline) {
            unregister();
            return objects.empty() ? 0 : WAIT_TIMEOUT;
        }
        if (!registered) {
            for (const auto& object : objects) object->waiters.push_back(self.get());
            registered = true;
        }
        // APCs queued to a thread in a non-alertable wait leave it asleep: it only
        // looks at its queue when the wait is alertable.
        if (forever)
            self->wake.wait(lock);
        else
            self->wake.wait_until(lock, deadline);
    }
}

}  // namespace

void WaitUntilSignaled(const std::shared_ptr<Object>& object) {
    WaitObjects({object}, false, INFINITE, false);
}

}  // namespace sim::objects

using namespace sim::objects;

// ---- Last error ---------------------------------------------------------------------------

DWORD WINAPI GetLastError(void) { return tLastError; }
void WINAPI SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }

// ---- Handles and events ----------------------------------------------------------------------

namespace sim {
size_t LiveHandles() {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.entries.size();
}

void EventFailNth(unsigned n) { EventFailure().Arm(n); }

void ThreadFailNth(unsigned n) { ThreadFailure().Arm(n); }

bool EventFailPending() { return EventFailure().Pending(); }

bool ThreadFailPending() { return ThreadFailure().Pending(); }
}  // namespace sim

// The I/O manager's side of closing a file handle (io.cpp).
namespace sim::io {
void CloseFile(const std::shared_ptr<Object>& file);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // Closing the pseudo handle of the current thread has no effect, as on Win32.
    if (hObject == kCurrentThreadPseudoHandle) return TRUE;
    std::shared_ptr<Object> object = RemoveHandle(hObject);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->type == Object::Type::File) sim::io::CloseFile(object);
    return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    // Named events are not needed by anything on this machine.
    if (lpName != nullptr && lpName[0] != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (EventFailure().Take()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return InsertHandle(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
}

static std::shared_ptr<Object> LookupEvent(HANDLE hEvent) {
    std::shared_ptr<Object> object = LookupHandle(hEvent);
    if (!object || object->type != Object::Type::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    std::shared_ptr<Object> event = LookupEvent(hEvent);
    if (!event) return FALSE;
    SetSignaled(*event, true);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    std::shared_ptr<Object> event = LookupEvent(hEvent);
    if (!event) return FALSE;
    SetSignaled(*event, false);
    return TRUE;
}

// ---- Waits ------------------------------------------------------------------------------------

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL bAlertable) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Object>> objects;
    objects.reserve(nCount);
    for (DWORD i = 0; i < nCount; ++i) {
        std::shared_ptr<Object> object = LookupHandle(lpHandles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // The same object twice in one wait-all cannot be satisfied consistently.
        if (bWaitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    return WaitObjects(objects, bWaitAll != FALSE, dwMilliseconds, bAlertable != FALSE);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitObjects({}, false, dwMilliseconds, bAlertable != FALSE);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    WaitObjects({}, false, dwMilliseconds, false);
}

DWORD WINAPI GetTickCount(void) {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return (DWORD)duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// ---- Critical sections --------------------------------------------------------------------------

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    cs->LockObject = new std::recursive_mutex;
    cs->LockCount = -1;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
    cs->LockSemaphore = nullptr;
    cs->SpinCount = 0;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<std::recursive_mutex*>(cs->LockObject);
    cs->LockObject = nullptr;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    static_cast<std::recursive_mutex*>(cs->LockObject)->lock();
    // The owner fields are written only by the owner, under the lock.
    cs->RecursionCount++;
    cs->OwningThread = (HANDLE)(ULONG_PTR)GetCurrentThreadId();
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (--cs->RecursionCount == 0) cs->OwningThread = nullptr;
    static_cast<std::recursive_mutex*>(cs->LockObject)->unlock();
}

// ---- Threads --------------------------------------------------------------------------------------

HANDLE WINAPI GetCurrentThread(void) { return kCurrentThreadPseudoHandle; }

DWORD WINAPI GetCurrentThreadId(void) { return CurrentThread()->id; }

namespace sim::objects {

// Starts a platform thread running `body`; the thread object is signalled when it ends.
std::shared_ptr<ThreadObject> StartThread(std::function<DWORD()> body) {
    // A start that tests made fail looks like a host out of threads.
    if (ThreadFailure().Take()) return nullptr;
    auto thread = std::make_shared<ThreadObject>();
    thread->id = gNextThreadId.fetch_add(4);
    try {
        std::thread([thread, body = std::move(body)] {
            tCurrent = thread;
            DWORD code = body();
            {
                std::lock_guard<std::mutex> lock(DispatcherLock());
                thread->exitCode = code;
                SignalLocked(*thread);
            }
            tCurrent.reset();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return thread;
}

}  // namespace sim::objects

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<ThreadObject> thread =
        StartThread([lpStartAddress, lpParameter] { return lpStartAddress(lpParameter); });
    if (!thread) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId) *lpThreadId = thread->id;
    return InsertHandle(thread);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    std::shared_ptr<ThreadObject> thread = LookupThread(hThread);
    if (!thread || lpExitCode == nullptr) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(DispatcherLock());
    *lpExitCode = thread->exitCode;
    return TRUE;
}

static bool ValidPriority(int priority) {
    return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
           priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    std::shared_ptr<ThreadObject> thread = LookupThread(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!ValidPriority(nPriority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Recorded only: the host scheduler's priorities are not the point of the simulation.
    std::lock_guard<std::mutex> lock(DispatcherLock());
    thread->priority = nPriority;
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    std::shared_ptr<ThreadObject> thread = LookupThread(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    std::lock_guard<std::mutex> lock(DispatcherLock());
    return thread->priority;
}

namespace sim {
int ThreadPriority(HANDLE thread) { return GetThreadPriority(thread); }
}  // namespace sim

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    std::shared_ptr<ThreadObject> thread = LookupThread(hThread);
    if (!thread || pfnAPC == nullptr) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    QueueApc(thread, [pfnAPC, dwData] { pfnAPC(dwData); });
    return 1;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
    // No thread attach/detach notifications are sent on this platform: nothing to turn off.
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
