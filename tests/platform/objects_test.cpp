// Objects and waits: events, wait-any and wait-all, threads, APCs, critical sections,
// the last error, the heap and global memory.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/sim.h"

namespace {

// Runs the same steps for both kinds of event. They differ in the second wait alone: the first
// wait clears an auto-reset event, while a manual-reset one stays set until ResetEvent.
TEST(Events, AutoResetReleasesOneWaitManualResetStaysSet) {
    struct Case {
        BOOL manual;
        DWORD secondWait;
    } cases[] = {{FALSE, WAIT_TIMEOUT}, {TRUE, WAIT_OBJECT_0}};
    for (const Case& c : cases) {
        HANDLE e = CreateEventW(nullptr, c.manual, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT) << "manual " << c.manual;
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0) << "manual " << c.manual;
        EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait) << "manual " << c.manual;
        // For the auto-reset event this comes when it is already clear, and must succeed
        // nevertheless.
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT) << "manual " << c.manual;
        EXPECT_TRUE(CloseHandle(e));
    }
    HANDLE initiallySet = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    CloseHandle(initiallySet);
}

TEST(Events, ManualResetReleasesEveryBlockedWaiterAutoResetOnePerSet) {
    for (BOOL manual : {TRUE, FALSE}) {
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        HANDLE ready[2], done[2];
        for (int i = 0; i < 2; ++i) {
            // The helper events are manual-reset, so they can be waited for twice: first for any
            // of them, then for all.
            ready[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            done[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
        // Starts from a failure value, so a waiter that never finished its wait cannot look like a
        // success.
        DWORD results[2] = {WAIT_FAILED, WAIT_FAILED};
        std::thread waiters[2];
        for (int i = 0; i < 2; ++i)
            waiters[i] = std::thread([&, i] {
                // Announces the waiter just before it waits for e, so it may not be blocked yet
                // when e is set. The test works in both cases, because the signal stays until a
                // wait takes it.
                SetEvent(ready[i]);
                results[i] = WaitForSingleObject(e, INFINITE);
                SetEvent(done[i]);
            });
        EXPECT_EQ(WaitForMultipleObjects(2, ready, TRUE, INFINITE), WAIT_OBJECT_0);
        SetEvent(e);
        // A result below WAIT_OBJECT_0 + 2 means that at least one waiter has finished, whichever
        // it was.
        EXPECT_LT(WaitForMultipleObjects(2, done, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
        if (!manual) {
            // The one release took the signal; the other waiter needs a set of its own.
            EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
            SetEvent(e);
        }
        EXPECT_EQ(WaitForMultipleObjects(2, done, TRUE, INFINITE), WAIT_OBJECT_0);
        for (std::thread& t : waiters) t.join();
        EXPECT_EQ(results[0], WAIT_OBJECT_0) << "manual " << manual;
        EXPECT_EQ(results[1], WAIT_OBJECT_0) << "manual " << manual;
        // A manual-reset event is still set after releasing both waiters. The auto-reset one was
        // set twice and both signals are used up.
        EXPECT_EQ(WaitForSingleObject(e, 0), manual ? WAIT_OBJECT_0 : (DWORD)WAIT_TIMEOUT);
        for (int i = 0; i < 2; ++i) {
            CloseHandle(ready[i]);
            CloseHandle(done[i]);
        }
        CloseHandle(e);
    }
}

TEST(Events, SetFromAnotherThreadWakesABlockedWait) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The set may happen before or after the wait begins; the event keeps its signal until the
    // wait takes it.
    std::thread setter([&] { SetEvent(e); });
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(e);
}

TEST(Waits, WaitAnyReportsTheLowestSignalledIndex) {
    HANDLE e[3];
    for (HANDLE& h : e) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), (DWORD)WAIT_TIMEOUT);
    // The higher index is set first, so reporting index 1 shows that position in the array
    // decides, not the order of the signals.
    SetEvent(e[2]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The wait before consumed only the event it reported, so index 2 is still set. After this
    // wait nothing is left and the next one times out.
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), (DWORD)WAIT_TIMEOUT);
    for (HANDLE h : e) CloseHandle(h);
}

TEST(Waits, WaitAllNeedsEverySignalAndConsumesThemTogether) {
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE manualEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[2] = {autoEvent, manualEvent};
    SetEvent(autoEvent);
    // Only one of the two events is set, so waiting for both times out.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), (DWORD)WAIT_TIMEOUT);
    // A failed wait-all consumes nothing.
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    // The check above used up the signal, so it has to be given again.
    SetEvent(autoEvent);
    std::thread setter([&] { SetEvent(manualEvent); });
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    setter.join();
    // The successful wait cleared the auto-reset event and left the manual-reset one set.
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    CloseHandle(autoEvent);
    CloseHandle(manualEvent);
}

TEST(Waits, BadArgumentsFailTheWait) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // The first entry is valid and already set, so it would satisfy a wait for any. The wait must
    // fail all the same because of the second entry.
    HANDLE bad[2] = {e, (HANDLE)(uintptr_t)0x7777770};
    // The third row passes a count far beyond the two entries of the array, so the count has to be
    // checked before the handles are read.
    struct Case {
        DWORD count;
        const HANDLE* handles;
        DWORD error;
    } cases[] = {{2, bad, ERROR_INVALID_HANDLE}, {0, bad, ERROR_INVALID_PARAMETER},
                 {MAXIMUM_WAIT_OBJECTS + 1, bad, ERROR_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, FALSE, 0), WAIT_FAILED) << c.count;
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(e);
}

TEST(Handles, CloseHandleRefusesUnknownHandlesAndLiveCountFollows) {
    const size_t before = sim::LiveHandles();
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e, INVALID_HANDLE_VALUE);
    // Live handles are counted relative to the start, since other tests may have left some open.
    EXPECT_EQ(sim::LiveHandles(), before + 1);
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_EQ(sim::LiveHandles(), before);
    // A handle already closed, null, and the value that CreateFileW uses for failure.
    for (HANDLE h : {e, (HANDLE) nullptr, INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
    SetLastError(0);
    // Using a closed handle for something other than closing is refused with the same error.
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(LastError, IsPerThread) {
    SetLastError(1234);
    DWORD seen = 99;
    std::thread other([&] {
        seen = GetLastError();
        SetLastError(5);
    });
    other.join();
    // A new thread starts with error 0, not with the 1234 of its creator, and the 5 it sets does
    // not come back to this thread.
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

// Blocks until the test sets the event passed as parameter, which lets the test look at the thread
// while it is certainly running.
DWORD WINAPI ThreadBody(LPVOID parameter) {
    HANDLE go = (HANDLE)parameter;
    WaitForSingleObject(go, INFINITE);
    return 42;
}

TEST(Threads, HandleIsSignalledWhenTheThreadEndsWithItsExitCode) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ThreadBody, go, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    // Asking for the exit code of a running thread succeeds, so the code itself has to be compared
    // to tell whether it has ended.
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, (DWORD)STATUS_PENDING);  // STILL_ACTIVE
    EXPECT_EQ(WaitForSingleObject(t, 0), (DWORD)WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
    CloseHandle(go);
}

TEST(Threads, PriorityIsKeptPerThreadAndCheckedForRange) {
    // Relies on earlier tests leaving this thread at normal priority, which is why the last line
    // of the test puts it back.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(sim::ThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    SetLastError(0);
    // The value 7 is not an accepted priority. The refused call must also leave the earlier
    // setting in place.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    int otherPriority = 0;
    std::thread other([&] { otherPriority = GetThreadPriority(GetCurrentThread()); });
    other.join();
    // The other thread starts at normal priority although this one is time critical, so the value
    // is not inherited.
    EXPECT_EQ(otherPriority, THREAD_PRIORITY_NORMAL);
    SetLastError(0);
    EXPECT_EQ(GetThreadPriority((HANDLE)(uintptr_t)0x7777770), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));  // a pseudo handle: no effect
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

// Counts runs and remembers the thread of the latest one. The fields are atomic because one thread
// runs the APCs while another may read them.
struct ApcRecord {
    std::atomic<int> runs{0};
    std::atomic<DWORD> thread{0};
};

void CALLBACK RecordApc(ULONG_PTR data) {
    auto* record = (ApcRecord*)data;
    record->thread = GetCurrentThreadId();
    record->runs++;
}

// Carries handles into ApcThread and its observations back out. The counts start at -1, so a step
// that was not reached cannot pass for the expected 0. The test reads them only after the thread
// has ended.
struct ApcThreadState {
    HANDLE queued;  // set by the test once the APCs are queued
    HANDLE never;   // never set
    ApcRecord* record;
    int runsAfterPlainWait = -1;
    int runsAfterTimedOutWait = -1;
    DWORD alertableResult = 0;
    int runsAfterAlertableWait = -1;
};

// Samples the run count after each kind of wait: first plain ones, including a timed-out wait and
// a Sleep, then an alertable one. The APCs are queued throughout, so any early run shows up in the
// earlier counts.
DWORD WINAPI ApcThread(LPVOID parameter) {
    auto* s = (ApcThreadState*)parameter;
    WaitForSingleObject(s->queued, INFINITE);
    s->runsAfterPlainWait = s->record->runs;
    WaitForSingleObjectEx(s->never, 0, FALSE);
    Sleep(1);
    s->runsAfterTimedOutWait = s->record->runs;
    // Nothing sets this event, so only an APC can end the wait.
    s->alertableResult = WaitForSingleObjectEx(s->never, INFINITE, TRUE);
    s->runsAfterAlertableWait = s->record->runs;
    return 0;
}

TEST(Apcs, RunOnlyOnTheTargetThreadAndOnlyInAnAlertableWait) {
    ApcRecord record;
    ApcThreadState s;
    s.queued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.record = &record;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ApcThread, &s, 0, &id);
    EXPECT_EQ(QueueUserAPC(RecordApc, t, (ULONG_PTR)&record), 1u);
    EXPECT_EQ(QueueUserAPC(RecordApc, t, (ULONG_PTR)&record), 1u);
    // An alertable wait of this thread does not run another thread's APCs.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    // Must follow both QueueUserAPC calls; otherwise the thread could sample its counts before
    // there was anything to run.
    SetEvent(s.queued);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(s.runsAfterPlainWait, 0);
    EXPECT_EQ(s.runsAfterTimedOutWait, 0);
    EXPECT_EQ(s.alertableResult, (DWORD)WAIT_IO_COMPLETION);
    EXPECT_EQ(s.runsAfterAlertableWait, 2);  // all queued APCs run in the one wait
    // The APCs were queued from the test thread but must run on the target.
    EXPECT_EQ(record.thread, id);
    CloseHandle(t);
    CloseHandle(s.queued);
    CloseHandle(s.never);
}

// The three events fix the order of steps between the test and PlainWaitThread: first APC, thread
// about to block, second APC, release. The thread writes the results and the test reads them after
// the thread has ended.
struct PlainWaitState {
    HANDLE start;  // set by the test once the first APC is queued
    HANDLE ready;  // set by the thread just before it blocks on go
    HANDLE go;     // set by the test after queueing the second APC
    ApcRecord* record;
    DWORD plainResult = 0;
    int runsAfterPlainWait = -1;
    DWORD timedResult = 0;
    DWORD alertableResult = 0;
};

DWORD WINAPI PlainWaitThread(LPVOID parameter) {
    auto* s = (PlainWaitState*)parameter;
    WaitForSingleObject(s->start, INFINITE);
    SetEvent(s->ready);
    // The wait must end because of go and not because of an APC, and the count taken right after
    // it must still be 0.
    s->plainResult = WaitForSingleObject(s->go, INFINITE);
    s->runsAfterPlainWait = s->record->runs;
    s->timedResult = WaitForSingleObjectEx(s->ready, 0, FALSE);  // auto-reset: consumed
    // A zero timeout is enough, because both APCs have been queued long before this point.
    s->alertableResult = SleepEx(0, TRUE);
    return 0;
}

TEST(Apcs, AnApcNeitherEndsNorRunsInABlockedNonAlertableWait) {
    ApcRecord record;
    PlainWaitState s;
    s.start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Auto-reset on purpose: the test's own wait takes the signal, so the thread finds the event
    // clear and its timed wait runs out.
    s.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    s.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.record = &record;
    HANDLE t = CreateThread(nullptr, 0, PlainWaitThread, &s, 0, nullptr);
    // One APC is queued before the wait on go begins, the other most likely while it blocks.
    EXPECT_EQ(QueueUserAPC(RecordApc, t, (ULONG_PTR)&record), 1u);
    SetEvent(s.start);
    EXPECT_EQ(WaitForSingleObject(s.ready, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(QueueUserAPC(RecordApc, t, (ULONG_PTR)&record), 1u);
    SetEvent(s.go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(s.plainResult, WAIT_OBJECT_0);
    EXPECT_EQ(s.runsAfterPlainWait, 0);
    EXPECT_EQ(s.timedResult, (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(s.alertableResult, (DWORD)WAIT_IO_COMPLETION);
    EXPECT_EQ(record.runs, 2);
    CloseHandle(t);
    CloseHandle(s.start);
    CloseHandle(s.ready);
    CloseHandle(s.go);
}

TEST(Apcs, QueuedBeforeAnAlertableWaitRunFirstAndLeaveTheSignal) {
    ApcRecord record;
    HANDLE signalled = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    QueueUserAPC(RecordApc, GetCurrentThread(), (ULONG_PTR)&record);
    QueueUserAPC(RecordApc, GetCurrentThread(), (ULONG_PTR)&record);
    // A non-alertable wait takes the signal and leaves the APCs queued.
    EXPECT_EQ(WaitForSingleObject(signalled, 0), WAIT_OBJECT_0);
    EXPECT_EQ(record.runs, 0);
    SetEvent(signalled);
    // An alertable one runs them all at once, without consuming the auto-reset signal.
    EXPECT_EQ(WaitForMultipleObjectsEx(1, &signalled, FALSE, INFINITE, TRUE), (DWORD)WAIT_IO_COMPLETION);
    EXPECT_EQ(record.runs, 2);
    // The wait is alertable too, but the queue is empty now, so it gets the signal that the
    // previous wait left behind.
    EXPECT_EQ(WaitForSingleObjectEx(signalled, 0, TRUE), WAIT_OBJECT_0);
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    CloseHandle(signalled);
    SetLastError(0);
    // The event is closed, so this is an unknown handle. A failed queueing returns 0.
    EXPECT_EQ(QueueUserAPC(RecordApc, signalled, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(CriticalSections, AreRecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner may enter again
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    LeaveCriticalSection(&cs);
    // Two enters need two leaves. If the first leave gave up ownership, the other thread could
    // already be inside.
    EXPECT_FALSE(entered);  // still held once
    LeaveCriticalSection(&cs);
    other.join();
    EXPECT_TRUE(entered);
    // Comes after the join, when no thread can be using the section.
    DeleteCriticalSection(&cs);
}

void CALLBACK TaskRoutine(DWORD_PTR instance) {
    // The instance value carries the address of the test's atomic, which must stay alive until the
    // task has ended.
    auto* ran = (std::atomic<DWORD>*)instance;
    *ran = GetCurrentThreadId();
}

TEST(Tasks, MmTaskCreateRunsTheRoutineOnANewWaitableThread) {
    // Zero stands for a routine that has not run; the test checks for a nonzero ID that differs
    // from its own.
    std::atomic<DWORD> ranOn{0};
    HANDLE task = nullptr;
    EXPECT_EQ(mmTaskCreate(TaskRoutine, &task, (DWORD_PTR)&ranOn), 0u);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(WaitForSingleObject(task, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(ranOn.load(), 0u);
    EXPECT_NE(ranOn.load(), GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(task));
}

TEST(Heap, ZeroFillLiveCountAndBadFree) {
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    // The heap is shared by the process, so block counts are compared with this value and not with
    // zero.
    const size_t before = sim::HeapLiveBlocks();
    auto* zeroed = (uint8_t*)HeapAlloc(heap, HEAP_ZERO_MEMORY, 64);
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    void* plain = HeapAlloc(heap, 0, 16);
    EXPECT_EQ(sim::HeapLiveBlocks(), before + 2);
    EXPECT_TRUE(HeapFree(heap, 0, zeroed));
    EXPECT_TRUE(HeapFree(heap, 0, plain));
    EXPECT_EQ(sim::HeapLiveBlocks(), before);
    int local;
    SetLastError(0);
    // The address of a local variable did not come from HeapAlloc. The free must be refused, not
    // carried out on foreign memory.
    EXPECT_FALSE(HeapFree(heap, 0, &local));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Heap, FailNthFailsExactlyThatAllocation) {
    HANDLE heap = GetProcessHeap();
    const size_t before = sim::HeapLiveBlocks();
    const uint64_t made = sim::HeapAllocationCount();
    // Counted from this call: the first allocation succeeds, the second fails and the third
    // succeeds again.
    sim::HeapFailNth(2);
    void* first = HeapAlloc(heap, 0, 8);
    // An arbitrary marker that must still be there after the failed allocation.
    SetLastError(77);
    void* second = HeapAlloc(heap, HEAP_ZERO_MEMORY, 8);
    void* third = HeapAlloc(heap, 0, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(GetLastError(), 77u);  // HeapAlloc sets no error
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(sim::HeapLiveBlocks(), before + 2);
    // The failed attempt is not counted as an allocation, so three calls add 2.
    EXPECT_EQ(sim::HeapAllocationCount(), made + 2);
    HeapFree(heap, 0, first);
    HeapFree(heap, 0, third);
    sim::HeapFailNth(1);
    // Zero disarms the failure set up on the line before, so the next allocation succeeds.
    sim::HeapFailNth(0);  // switched off again
    void* fourth = HeapAlloc(heap, 0, 8);
    EXPECT_NE(fourth, nullptr);
    HeapFree(heap, 0, fourth);
}

TEST(Events, FailNthFailsExactlyThatCreation) {
    const size_t before = sim::LiveHandles();
    // The countdown covers real creations: first is number one, the refused named event is
    // skipped, and second is the one that fails.
    sim::EventFailNth(2);
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLastError(0);
    // Refused for its name: not a creation, so it does not count.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, TEXT("named")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    HANDLE second = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    HANDLE third = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // Only first and third are open; neither refusal may leak a handle.
    EXPECT_EQ(sim::LiveHandles(), before + 2);
    CloseHandle(first);
    CloseHandle(third);

    sim::EventFailNth(1);
    sim::EventFailNth(0);  // switched off again
    HANDLE fourth = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(fourth, nullptr);
    CloseHandle(fourth);
    EXPECT_EQ(sim::LiveHandles(), before);
}

// Shared by CountingThread and CountingTask, and atomic because both may run at the same time.
std::atomic<int> gThreadRuns{0};

DWORD WINAPI CountingThread(LPVOID) {
    gThreadRuns++;
    return 0;
}

void CALLBACK CountingTask(DWORD_PTR) { gThreadRuns++; }

TEST(Threads, FailNthCountsCreateThreadAndMmTaskCreateTogether) {
    const size_t before = sim::LiveHandles();
    // One countdown covers both ways of starting a thread: the task is start number one, so the
    // first CreateThread fails.
    sim::ThreadFailNth(2);
    HANDLE task = nullptr;
    ASSERT_EQ(mmTaskCreate(CountingTask, &task, 0), 0u);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, CountingThread, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    HANDLE thread = CreateThread(nullptr, 0, CountingThread, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);

    sim::ThreadFailNth(1);
    // A made-up value that shows whether a failed mmTaskCreate writes to the caller's handle. It
    // must not.
    HANDLE untouched = (HANDLE)(uintptr_t)0x5A5A;
    EXPECT_EQ(mmTaskCreate(CountingTask, &untouched, 0), (UINT)TASKERR_OUTOFMEMORY);
    EXPECT_EQ(untouched, (HANDLE)(uintptr_t)0x5A5A);

    HANDLE started[] = {task, thread};
    // Both threads have to end before the counter is read, or a late start could be missed.
    EXPECT_EQ(WaitForMultipleObjects(2, started, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(gThreadRuns.load(), 2) << "a failed start runs nothing";
    EXPECT_EQ(sim::LiveHandles(), before + 2);
    CloseHandle(task);
    CloseHandle(thread);

    sim::ThreadFailNth(1);
    sim::ThreadFailNth(0);  // switched off again
    ASSERT_EQ(mmTaskCreate(CountingTask, &task, 0), 0u);
    EXPECT_EQ(WaitForSingleObject(task, INFINITE), WAIT_OBJECT_0);
    CloseHandle(task);
}

TEST(GlobalMemory, FailNthFailsExactlyThatAllocation) {
    sim::GlobalFailNth(2);
    HGLOBAL first = GlobalAlloc(GMEM_FIXED, 8);
    SetLastError(0);
    // The second allocation fails although its flags differ from the first, so fixed and moveable
    // memory share one countdown.
    HGLOBAL second = GlobalAlloc(GHND, 8);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    HGLOBAL third = GlobalAlloc(GHND, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(GlobalLock(third), nullptr);
    // GlobalFree returns null on success and the handle itself on failure.
    EXPECT_EQ(GlobalFree(first), nullptr);
    EXPECT_EQ(GlobalFree(third), nullptr);

    sim::GlobalFailNth(1);
    sim::GlobalFailNth(0);  // switched off again
    HGLOBAL fourth = GlobalAlloc(GMEM_FIXED, 8);
    EXPECT_NE(fourth, nullptr);
    GlobalFree(fourth);
}

TEST(GlobalMemory, FixedIsItsAddressMoveableLocksToIt) {
    HGLOBAL fixed = GlobalAlloc(GPTR, 8);
    ASSERT_NE(fixed, nullptr);
    // For fixed memory the handle is the pointer, so locking it gives the same value back.
    EXPECT_EQ(GlobalLock(fixed), fixed);
    EXPECT_EQ(((uint8_t*)fixed)[7], 0);
    EXPECT_EQ(GlobalFree(fixed), nullptr);

    HGLOBAL moveable = GlobalAlloc(GHND, 4);
    auto* p = (uint8_t*)GlobalLock(moveable);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[3], 0);
    // A second lock returns the same address and raises the lock count to 2.
    EXPECT_EQ(GlobalLock(moveable), p);
    EXPECT_TRUE(GlobalUnlock(moveable));  // still locked once
    // Set to something other than zero, because the last unlock returns FALSE both for "now
    // unlocked" and for a failure. Only the NO_ERROR it stores tells them apart.
    SetLastError(5);
    EXPECT_FALSE(GlobalUnlock(moveable));
    EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
    EXPECT_EQ(GlobalFree(moveable), nullptr);
    SetLastError(0);
    // The block is freed, so its handle is unknown and cannot be locked any more.
    EXPECT_EQ(GlobalLock(moveable), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

}  // namespace
