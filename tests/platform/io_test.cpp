// The I/O manager: opens, synchronous and overlapped requests, completion routines,
// delivery order, cancellation and close, against a small device of the test's own.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/io.h"
#include "platform/sim/sim.h"

namespace {

// The access bits packed into each code are checked against the access the handle was opened with:
// kEchoCode needs read access, kWriteCode write access. TestDevice does not look at the code and
// echoes the input for either.
const DWORD kEchoCode = CTL_CODE(FILE_DEVICE_SOUND, 1, METHOD_BUFFERED, FILE_READ_ACCESS);
const DWORD kWriteCode = CTL_CODE(FILE_DEVICE_SOUND, 2, METHOD_BUFFERED, FILE_WRITE_ACCESS);

// Completes requests at once or holds them for the test, and logs what it saw.
class TestDevice : public sim::Device {
public:
    // One log entry, added by Dispatch with cancelled false or by Cancel with cancelled true. A
    // request that is cancelled therefore shows up twice, and a released one only once.
    struct Seen {
        sim::IrpKind kind;
        uint64_t offset;
        bool cancelled;
    };

    // Logs the request, prepares its output, then takes one of three ways out: refuse it, hold it
    // for the test, or complete it. Complete is called with mutex_ released on each path, because
    // the mutex is not recursive and a completion that led back into the device would deadlock.
    void Dispatch(const sim::IrpPtr& irp) override {
        std::unique_lock<std::mutex> lock(mutex_);
        log_.push_back({irp->kind, irp->offset, false});
        switch (irp->kind) {
        case sim::IrpKind::Create:
            // Unlike refuseNext_, this setting is not cleared after use, so later opens go on
            // failing with the same error.
            if (refuseCreate_ != ERROR_SUCCESS) {
                lock.unlock();
                irp->Complete(refuseCreate_, 0);
                return;
            }
            // Only opens that ask for GENERIC_WRITE compete. A read-only open passes while a
            // writer exists and does not become the writer itself.
            if (exclusive_ && (irp->desiredAccess & GENERIC_WRITE)) {
                if (writer_) {
                    lock.unlock();
                    irp->Complete(ERROR_BUSY, 0);
                    return;
                }
                writer_ = irp->file;
            }
            break;
        case sim::IrpKind::Close:
            // Closing a reader must leave the current writer in place, hence the comparison with
            // the closing file.
            if (writer_ == irp->file) writer_ = nullptr;
            break;
        case sim::IrpKind::Read:
            irp->output.assign(irp->outputLength, 0);
            // The pattern depends on the position, so a read of 2 bytes gives 0xA0, 0xA1 and a
            // test can tell delivered data from a zeroed buffer. It is filled in here even for a
            // request that is then held; the caller sees it only after completion.
            for (DWORD i = 0; i < irp->outputLength; ++i) irp->output[i] = (uint8_t)(0xA0 + i);
            break;
        case sim::IrpKind::DeviceControl:
            // The whole input is kept, even when it is longer than the caller's buffer.
            // CompleteNormally later reports how much of it counts.
            irp->output = irp->input;  // echo
            break;
        case sim::IrpKind::Write:
            break;
        }
        // Works for one request only and comes before the hold check, so a refused request never
        // enters held_. Opens and closes pass by without using it up.
        if (refuseNext_ != ERROR_SUCCESS && irp->kind != sim::IrpKind::Create &&
            irp->kind != sim::IrpKind::Close) {
            DWORD error = refuseNext_;
            refuseNext_ = ERROR_SUCCESS;
            lock.unlock();
            irp->Complete(error, 0);
            return;
        }
        if (hold_ && irp->kind != sim::IrpKind::Create && irp->kind != sim::IrpKind::Close) {
            // Returning without Complete is what leaves the request pending. The notification
            // wakes a test thread blocked in WaitHeld.
            held_.push_back(irp);
            changed_.notify_all();
            return;
        }
        lock.unlock();
        CompleteNormally(irp);
    }

    // Takes the request off the held list, so that WaitHeld no longer hands it out, and then lets
    // the base class end it. The inner scope drops the lock before that call.
    void Cancel(const sim::IrpPtr& irp) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back({irp->kind, irp->offset, true});
            // The request may already be gone from the list, for example when Release took it out
            // first, so not finding it is no error.
            auto it = std::find(held_.begin(), held_.end(), irp);
            if (it != held_.end()) held_.erase(it);
        }
        sim::Device::Cancel(irp);
    }

    // Ends a request with the result its kind calls for. It touches only the request and no device
    // state, so Dispatch and Release can both call it without the lock.
    static void CompleteNormally(const sim::IrpPtr& irp) {
        switch (irp->kind) {
        case sim::IrpKind::Read:
            irp->Complete(ERROR_SUCCESS, irp->outputLength);
            break;
        case sim::IrpKind::Write:
            irp->Complete(ERROR_SUCCESS, (DWORD)irp->input.size());
            break;
        case sim::IrpKind::DeviceControl: {
            // Echo what fits; a short buffer gets the start and ERROR_MORE_DATA.
            DWORD n = std::min<DWORD>((DWORD)irp->input.size(), irp->outputLength);
            // With 6 input bytes and room for 4, n is 4 and the request ends with ERROR_MORE_DATA.
            // With 4 bytes and room for 8, n is 4 and it succeeds.
            irp->Complete(n < irp->input.size() ? ERROR_MORE_DATA : ERROR_SUCCESS, n);
            break;
        }
        default:
            irp->Complete(ERROR_SUCCESS, 0);
        }
    }

    void Hold(bool hold) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = hold;
    }
    void SetExclusive() { exclusive_ = true; }
    void RefuseCreate(DWORD error) { refuseCreate_ = error; }
    void RefuseNext(DWORD error) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuseNext_ = error;
    }
    // Waits until `count` requests are held, then hands them over in issue order.
    std::vector<sim::IrpPtr> WaitHeld(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_.size() >= count; });
        return held_;
    }
    void Release(const sim::IrpPtr& irp) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find(held_.begin(), held_.end(), irp);
            if (it != held_.end()) held_.erase(it);
        }
        CompleteNormally(irp);
    }
    // Like Release, but the request ends with an error (and the count the device says).
    void Fail(const sim::IrpPtr& irp, DWORD error, DWORD bytes = 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find(held_.begin(), held_.end(), irp);
            if (it != held_.end()) held_.erase(it);
        }
        irp->Complete(error, bytes);
    }
    std::vector<Seen> Log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Dispatch appends at the end, so the order here is the order in which the requests reached
    // the device.
    std::vector<sim::IrpPtr> held_;
    std::vector<Seen> log_;
    bool hold_ = false;
    bool exclusive_ = false;
    // Used only to compare identities and never dereferenced. It is null when no exclusive writer
    // has the device open.
    sim::FileObject* writer_ = nullptr;
    DWORD refuseCreate_ = ERROR_SUCCESS;
    DWORD refuseNext_ = ERROR_SUCCESS;
};

class IoTest : public ::testing::Test {
protected:
    // Each test gets a device of its own, so its flags, held list and log start out empty.
    void SetUp() override {
        device_ = std::make_shared<TestDevice>();
        sim::IoCreateSymbolicLink(u"TestDev0", device_);
    }
    // Frees the name, because the next test registers its own device under the same one.
    void TearDown() override { sim::IoDeleteSymbolicLink(u"TestDev0"); }

    // Zero for flags gives a synchronous handle whose calls block until the request ends.
    // FILE_FLAG_OVERLAPPED gives one on which requests can stay pending.
    HANDLE Open(DWORD access, DWORD flags) {
        return CreateFileW(u"\\\\.\\TestDev0", access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    }
    HANDLE OpenOverlapped() { return Open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED); }

    std::shared_ptr<TestDevice> device_;
};

// Completion routines record into this, on the thread that runs them.
struct Completion {
    DWORD error;
    DWORD bytes;
    LPOVERLAPPED overlapped;
    DWORD threadId;
};
std::vector<Completion> gCompletions;  // written only by the thread that issued
void WINAPI RecordCompletion(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
    // The thread ID is taken here, in the routine itself, so a test can prove which thread ran it.
    gCompletions.push_back({error, bytes, ov, GetCurrentThreadId()});
}

TEST_F(IoTest, OpenFindsLinkedDeviceCaseInsensitivelyAndUnknownNamesFail) {
    HANDLE h = CreateFileW(u"\\\\.\\testdev0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null, so a usable handle must
    // differ from both.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));

    // An unregistered name behind the device prefix, a registered name without the prefix, and a
    // drive path that ends in the registered name. All three have to end in the same error.
    const char16_t* missing[] = {u"\\\\.\\NoSuchDev", u"TestDev0", u"C:\\TestDev0"};
    for (const char16_t* name : missing) {
        // Cleared on each round, so that the error of the round before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << sim::Utf8(name);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND) << sim::Utf8(name);
    }
}

TEST_F(IoTest, DeviceRefusalOfOpenIsTheCallersErrorAndCloseReleases) {
    device_->SetExclusive();
    // Handles of other tests may still be live, so the counts are compared with this starting
    // value.
    const size_t handlesBefore = sim::LiveHandles();
    HANDLE first = OpenOverlapped();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);

    SetLastError(0);
    EXPECT_EQ(OpenOverlapped(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUSY);
    // A read-only open is not exclusive.
    HANDLE reader = Open(GENERIC_READ, 0);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Two more than before: first and reader. The refused open left no handle behind.
    EXPECT_EQ(sim::LiveHandles(), handlesBefore + 2);

    EXPECT_TRUE(CloseHandle(first));
    // Succeeds only because closing first made the device forget its writer.
    HANDLE again = OpenOverlapped();
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    CloseHandle(reader);
    EXPECT_EQ(sim::LiveHandles(), handlesBefore);

    device_->RefuseCreate(ERROR_SHARING_VIOLATION);
    SetLastError(0);
    EXPECT_EQ(Open(GENERIC_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);

    // A refused open gets no Close.
    int creates = 0, closes = 0;
    for (const auto& seen : device_->Log()) {
        creates += seen.kind == sim::IrpKind::Create;
        closes += seen.kind == sim::IrpKind::Close;
    }
    // The five creates are first, the busy one, reader, again and the sharing violation. Three of
    // them succeeded and were closed.
    EXPECT_EQ(creates, 5);
    EXPECT_EQ(closes, 3);
}

TEST_F(IoTest, SynchronousHandleWaitsForALateCompletion) {
    HANDLE h = Open(GENERIC_READ, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    device_->Hold(true);
    // The test thread blocks inside DeviceIoControl, so the release has to come from a second
    // thread.
    std::thread kernel([&] {
        auto held = device_->WaitHeld(1);
        device_->Release(held[0]);
    });
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[8];
    // A known fill shows how far the copy reaches: 4 bytes come back into a buffer of 8, and byte
    // 4 must keep 0xEE.
    std::memset(out, 0xEE, sizeof out);
    DWORD bytes = 99;
    EXPECT_TRUE(DeviceIoControl(h, kEchoCode, in, sizeof in, out, sizeof out, &bytes, nullptr));
    kernel.join();
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(std::memcmp(out, in, 4), 0);
    EXPECT_EQ(out[4], 0xEE);  // untouched past what the device returned
    CloseHandle(h);
}

TEST_F(IoTest, SynchronousControlWithShortBufferReportsMoreData) {
    HANDLE h = Open(GENERIC_READ, 0);
    uint8_t in[6] = {1, 2, 3, 4, 5, 6};
    uint8_t out[4] = {};
    DWORD bytes = 0;
    SetLastError(0);
    // The call fails, yet the first 4 of the 6 bytes and the count are still delivered. A caller
    // must not take this error to mean that nothing arrived.
    EXPECT_FALSE(DeviceIoControl(h, kEchoCode, in, sizeof in, out, sizeof out, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(out[3], 4);
    CloseHandle(h);
}

TEST_F(IoTest, AccessOfTheHandleIsChecked) {
    HANDLE h = Open(GENERIC_READ, 0);
    uint8_t b[2] = {};
    DWORD n;
    SetLastError(0);
    // The handle has read access only, while kWriteCode demands write access. WriteFile is refused
    // for the same reason, and ReadFile on the same handle works.
    EXPECT_FALSE(DeviceIoControl(h, kWriteCode, b, sizeof b, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, b, sizeof b, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(ReadFile(h, b, sizeof b, &n, nullptr));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(b[1], 0xA1);
    CloseHandle(h);
}

TEST_F(IoTest, OverlappedControlPendsAndGetOverlappedResultWaits) {
    HANDLE h = OpenOverlapped();
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // set: the call must clear it
    OVERLAPPED ov = {};
    ov.hEvent = event;
    device_->Hold(true);
    uint8_t in[3] = {7, 8, 9};
    uint8_t out[3] = {};
    DWORD bytes = 55;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, kEchoCode, in, sizeof in, out, sizeof out, &bytes, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_EQ(ov.Internal, (ULONG_PTR)STATUS_PENDING);
    // The event was created set, so a timeout here proves that issuing the request cleared it.
    // Otherwise a waiter would take the old signal for the completion.
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);

    DWORD got = 0;
    SetLastError(0);
    // With FALSE for the wait argument the call returns at once and reports an unfinished request
    // as ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);

    // Either order works: the release may come before or after the wait below begins, because the
    // manual-reset event stays set.
    std::thread kernel([&] { device_->Release(device_->WaitHeld(1)[0]); });
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
    kernel.join();
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(out[2], 9);
    // Internal has gone from STATUS_PENDING to the final status, 0 for success, and InternalHigh
    // holds the byte count.
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 3u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // manual: still set
    CloseHandle(event);
    CloseHandle(h);
}

TEST_F(IoTest, OverlappedRequestCompletedDuringTheCallSucceedsAtOnce) {
    HANDLE h = OpenOverlapped();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    ov.Offset = 0x10;
    ov.OffsetHigh = 0x2;
    uint8_t data[5] = {};
    DWORD written = 0;
    // The device completes the write within the call, so the result is TRUE with the count filled
    // in, not ERROR_IO_PENDING. The event is set all the same.
    EXPECT_TRUE(WriteFile(h, data, sizeof data, &written, &ov));
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(ov.InternalHigh, 5u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The two halves form one 64-bit offset: 0x2 shifted left by 32 bits plus 0x10 is 0x200000010.
    EXPECT_EQ(device_->Log().back().offset, 0x200000010ull);
    CloseHandle(event);
    CloseHandle(h);
}

TEST_F(IoTest, RequestRefusedDuringTheCallQueuesNothing) {
    HANDLE h = OpenOverlapped();
    gCompletions.clear();
    OVERLAPPED ov = {};
    uint8_t buffer[4];
    device_->RefuseNext(ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // A request that ends with an error during the call is reported through the return value
    // alone. Queueing the routine as well would report the one failure twice.
    EXPECT_FALSE(ReadFileEx(h, buffer, sizeof buffer, &ov, RecordCompletion));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // An alertable sleep returns 0 when there was no routine to run.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_TRUE(gCompletions.empty());
    // The Ex forms need an overlapped handle.
    HANDLE sync = Open(GENERIC_READ, 0);
    SetLastError(0);
    EXPECT_FALSE(ReadFileEx(sync, buffer, sizeof buffer, &ov, RecordCompletion));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    CloseHandle(sync);
    CloseHandle(h);
}

TEST_F(IoTest, CompletionRoutineRunsOnlyOnTheIssuingThreadInAnAlertableWait) {
    HANDLE h = OpenOverlapped();
    gCompletions.clear();
    OVERLAPPED ov = {};
    uint8_t buffer[4] = {};
    // Completed during the call, yet the routine is still only queued.
    ASSERT_TRUE(ReadFileEx(h, buffer, sizeof buffer, &ov, RecordCompletion));
    EXPECT_TRUE(gCompletions.empty());
    EXPECT_EQ(buffer[0], 0xA0);

    // Neither a non-alertable wait here nor an alertable wait of another thread runs it.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(never, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObjectEx(never, 0, FALSE), (DWORD)WAIT_TIMEOUT);
    DWORD otherResult = 0;
    // The other thread sleeps alertably but has nothing queued, since a routine belongs to the
    // thread that issued the request.
    std::thread other([&] { otherResult = SleepEx(0, TRUE); });
    other.join();
    EXPECT_EQ(otherResult, 0u);
    EXPECT_TRUE(gCompletions.empty());

    // Nothing sets this event, so only the queued routine can end the infinite wait, and the
    // result says so.
    EXPECT_EQ(WaitForSingleObjectEx(never, INFINITE, TRUE), (DWORD)WAIT_IO_COMPLETION);
    ASSERT_EQ(gCompletions.size(), 1u);
    EXPECT_EQ(gCompletions[0].error, (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(gCompletions[0].bytes, 4u);
    EXPECT_EQ(gCompletions[0].overlapped, &ov);
    EXPECT_EQ(gCompletions[0].threadId, GetCurrentThreadId());
    CloseHandle(never);
    CloseHandle(h);
}

TEST_F(IoTest, AlertableWaitWakesForACompletionFromAKernelThread) {
    HANDLE h = OpenOverlapped();
    gCompletions.clear();
    device_->Hold(true);
    OVERLAPPED ov = {};
    uint8_t data[8] = {};
    ASSERT_TRUE(WriteFileEx(h, data, sizeof data, &ov, RecordCompletion));
    std::thread kernel([&] { device_->Release(device_->WaitHeld(1)[0]); });
    // If the release comes first, the routine is already queued when the sleep begins; otherwise
    // it wakes the sleep. Both end in WAIT_IO_COMPLETION.
    EXPECT_EQ(SleepEx(INFINITE, TRUE), (DWORD)WAIT_IO_COMPLETION);
    kernel.join();
    ASSERT_EQ(gCompletions.size(), 1u);
    EXPECT_EQ(gCompletions[0].bytes, 8u);
    EXPECT_EQ(ov.Internal, 0u);
    CloseHandle(h);
}

TEST_F(IoTest, DataRequestsAreDeliveredInIssueOrder) {
    HANDLE h = OpenOverlapped();
    gCompletions.clear();
    device_->Hold(true);
    OVERLAPPED first = {}, second = {}, third = {};
    // Different sizes make the three requests easy to tell apart by their byte counts.
    uint8_t a[1] = {}, b[2] = {}, c[3] = {};
    ASSERT_TRUE(WriteFileEx(h, a, sizeof a, &first, RecordCompletion));
    ASSERT_TRUE(ReadFileEx(h, b, sizeof b, &second, RecordCompletion));
    ASSERT_TRUE(WriteFileEx(h, c, sizeof c, &third, RecordCompletion));
    auto held = device_->WaitHeld(3);

    // The later ones finish first: they are held back behind the first.
    device_->Release(held[2]);
    device_->Release(held[1]);
    // The device has completed two requests, but the first is still pending. Neither their
    // routines, their status nor their data may reach the caller yet.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_TRUE(gCompletions.empty());
    EXPECT_EQ(second.Internal, (ULONG_PTR)STATUS_PENDING);
    EXPECT_EQ(b[0], 0);  // nothing copied yet

    device_->Release(held[0]);
    // Completing the first lets the two behind it go too. One alertable wait then runs all three
    // routines, in issue order and not in the order 3, 2, 1 of the releases.
    EXPECT_EQ(SleepEx(0, TRUE), (DWORD)WAIT_IO_COMPLETION);
    ASSERT_EQ(gCompletions.size(), 3u);
    EXPECT_EQ(gCompletions[0].overlapped, &first);
    EXPECT_EQ(gCompletions[1].overlapped, &second);
    EXPECT_EQ(gCompletions[2].overlapped, &third);
    EXPECT_EQ(b[1], 0xA1);
    CloseHandle(h);
}

TEST_F(IoTest, ControlIsNotHeldBackBehindPendingData) {
    HANDLE h = OpenOverlapped();
    gCompletions.clear();
    device_->Hold(true);
    OVERLAPPED write = {};
    uint8_t data[4] = {};
    ASSERT_TRUE(WriteFileEx(h, data, sizeof data, &write, RecordCompletion));
    device_->WaitHeld(1);
    // Only later requests are affected, so the write stays held while the control request below
    // completes at once.
    device_->Hold(false);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    uint8_t in[2] = {1, 2}, out[2] = {};
    DWORD n = 0;
    // Success within the call shows that a control request does not queue behind the unfinished
    // write.
    EXPECT_TRUE(DeviceIoControl(h, kEchoCode, in, 2, out, 2, &n, &ov));
    EXPECT_EQ(n, 2u);
    CloseHandle(event);
    CloseHandle(h);  // cancels the write
    // The cancelled write still reports to its routine, which is queued to this thread. That is
    // why ov structures and buffers must outlive the close.
    EXPECT_EQ(SleepEx(0, TRUE), (DWORD)WAIT_IO_COMPLETION);
    ASSERT_EQ(gCompletions.size(), 1u);
    EXPECT_EQ(gCompletions[0].error, (DWORD)ERROR_OPERATION_ABORTED);
}

// A read's data reach the caller with success or a warning only: an error status brings
// nothing back, as NT's I/O manager copies a buffered request's data only then, whatever
// the device had filled in and whatever count it gave.
TEST_F(IoTest, AReadThatEndsWithAnErrorBringsNoDataBack) {
    const struct {
        DWORD status;
        bool copied;
    } cases[] = {{ERROR_SUCCESS, true}, {ERROR_MORE_DATA, true},
                 {ERROR_OPERATION_ABORTED, false}, {ERROR_GEN_FAILURE, false}};
    HANDLE h = OpenOverlapped();
    device_->Hold(true);
    for (const auto& c : cases) {
        uint8_t out[4] = {1, 2, 3, 4};
        OVERLAPPED ov = {};
        gCompletions.clear();
        EXPECT_TRUE(ReadFileEx(h, out, sizeof out, &ov, RecordCompletion));
        device_->Fail(device_->WaitHeld(1)[0], c.status, sizeof out);
        EXPECT_EQ(SleepEx(INFINITE, TRUE), (DWORD)WAIT_IO_COMPLETION);
        ASSERT_EQ(gCompletions.size(), 1u) << c.status;
        EXPECT_EQ(gCompletions[0].error, c.status);
        EXPECT_EQ(gCompletions[0].bytes, sizeof out) << c.status;  // the device's count
        if (c.copied) {
            EXPECT_EQ(out[0], 0xA0) << c.status;
            EXPECT_EQ(out[3], 0xA3) << c.status;
        } else {
            EXPECT_EQ(out[0], 1) << c.status;
            EXPECT_EQ(out[3], 4) << c.status;
        }
    }
    CloseHandle(h);
}

TEST_F(IoTest, CancelIoCancelsOnlyTheCallingThreadsRequests) {
    HANDLE h = OpenOverlapped();
    device_->Hold(true);
    HANDLE mineEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE theirsEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED mine = {}, theirs = {};
    mine.hEvent = mineEvent;
    theirs.hEvent = theirsEvent;
    uint8_t b1[4], b2[4];
    std::thread other([&] {
        DWORD n;
        // This read stays pending after its thread has ended, and the rest of the test builds on
        // that.
        EXPECT_FALSE(ReadFile(h, b2, sizeof b2, &n, &theirs));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    });
    // Joining before the second request is issued makes the other thread's read the first held
    // one, so held[0] is known to be theirs.
    other.join();
    auto held = device_->WaitHeld(1);
    DWORD n;
    EXPECT_FALSE(DeviceIoControl(h, kEchoCode, b1, 4, b1, 4, &n, &mine));
    device_->WaitHeld(2);

    // Ends the control request issued by this thread and leaves the read of the other thread
    // alone, although both use the same handle.
    EXPECT_TRUE(CancelIo(h));
    DWORD got = 7;
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(h, &mine, &got, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    // The old value 7 is overwritten with zero even though the request was aborted.
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(WaitForSingleObject(theirsEvent, 0), (DWORD)WAIT_TIMEOUT);

    // Completing normally is still possible, which shows that CancelIo did not touch this request.
    device_->Release(held[0]);
    EXPECT_TRUE(GetOverlappedResult(h, &theirs, &got, TRUE));
    EXPECT_EQ(got, 4u);
    CloseHandle(mineEvent);
    CloseHandle(theirsEvent);
    CloseHandle(h);
}

TEST_F(IoTest, CloseCancelsPendingRequestsBeforeTheDeviceSeesClose) {
    HANDLE h = OpenOverlapped();
    device_->Hold(true);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    uint8_t b[4];
    DWORD n;
    EXPECT_FALSE(ReadFile(h, b, sizeof b, &n, &ov));
    // Closing ends the pending read itself, so its event is set by the time the call returns.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ov.Internal != 0, true);
    auto log = device_->Log();
    ASSERT_GE(log.size(), 2u);
    // The last two log entries must be the cancellation and then the Close. A device may thus rely
    // on having no open requests when Close arrives.
    EXPECT_TRUE(log[log.size() - 2].cancelled);
    EXPECT_EQ(log.back().kind, sim::IrpKind::Close);
    SetLastError(0);
    // The value is no longer a handle once it is closed, so a second close fails.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

}  // namespace

namespace {

TEST_F(IoTest, GetOverlappedResultWithoutEventWaitsForItsOwnRequest) {
    HANDLE h = OpenOverlapped();
    device_->Hold(true);
    // Neither structure has an event, so a wait for either one has only the shared handle and its
    // own status to go by.
    OVERLAPPED notify = {}, write = {};
    write.Offset = 3;  // a control ID, as the mixer's value writes carry one
    uint8_t in[2] = {1, 2}, out[2];
    uint8_t data[6] = {};
    DWORD n;
    EXPECT_FALSE(DeviceIoControl(h, kEchoCode, in, 2, out, 2, &n, &notify));
    EXPECT_FALSE(WriteFile(h, data, sizeof data, &n, &write));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    auto held = device_->WaitHeld(2);

    // The other request of the handle ending signals the handle, not this request.
    device_->Release(held[0]);
    DWORD got = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &notify, &got, TRUE));
    SetLastError(0);
    // The control request has ended and signalled the handle, but the status in write is still
    // pending. The answer must come from that status.
    EXPECT_FALSE(GetOverlappedResult(h, &write, &got, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);

    std::thread kernel([&] { device_->Release(held[1]); });
    EXPECT_TRUE(GetOverlappedResult(h, &write, &got, TRUE));
    kernel.join();
    EXPECT_EQ(got, 6u);
    // Release does not log, so the last entry is still the dispatch of the write, with the offset
    // it was given.
    EXPECT_EQ(device_->Log().back().offset, 3u);
    CloseHandle(h);
}

TEST_F(IoTest, RequestsKeptByTheDeviceDoNotKeepTheHandleAlive) {
    // Counts the owners of the device before any handle is open. The test ends by returning to
    // this number.
    const long before = device_.use_count();
    std::vector<sim::IrpPtr> kept;
    {
        HANDLE h = OpenOverlapped();
        device_->Hold(true);
        OVERLAPPED ov = {};
        uint8_t data[2] = {};
        DWORD n;
        EXPECT_FALSE(WriteFile(h, data, sizeof data, &n, &ov));
        kept = device_->WaitHeld(1);
        device_->Release(kept[0]);  // completed, and still referenced here
        EXPECT_GT(device_.use_count(), before);  // the open handle refers to the device
        CloseHandle(h);
    }
    // kept still holds the finished request here. If a request owned its file object, the closed
    // handle would go on holding the device and the count would stay higher.
    EXPECT_EQ(device_.use_count(), before);
}

}  // namespace

namespace {

TEST_F(IoTest, ZeroLengthWriteReachesTheDeviceAndCompletes) {
    HANDLE h = OpenOverlapped();
    gCompletions.clear();
    OVERLAPPED ov = {};
    // A null buffer is accepted because the length is zero. The request must not be answered
    // early: the device sees it and the routine runs with 0 bytes.
    ASSERT_TRUE(WriteFileEx(h, nullptr, 0, &ov, RecordCompletion));
    EXPECT_EQ(device_->Log().back().kind, sim::IrpKind::Write);
    EXPECT_EQ(SleepEx(0, TRUE), (DWORD)WAIT_IO_COMPLETION);
    ASSERT_EQ(gCompletions.size(), 1u);
    EXPECT_EQ(gCompletions[0].error, (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(gCompletions[0].bytes, 0u);
    CloseHandle(h);
}

}  // namespace

namespace {

// Gives the next test a thread that ends at once, so its handle is signalled.
DWORD WINAPI EndAtOnce(LPVOID) { return 0; }

TEST_F(IoTest, OverlappedEventThatIsNoEventIsRefusedBeforeTheDeviceSeesTheRequest) {
    HANDLE h = OpenOverlapped();
    HANDLE ended = CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
    const size_t seenBefore = device_->Log().size();
    // A handle of another kind that is signalled, a file handle, and a number that is no handle.
    // Each must be refused in the same way.
    for (HANDLE notAnEvent : {ended, h, (HANDLE)(uintptr_t)0x7777770}) {
        OVERLAPPED ov = {};
        ov.hEvent = notAnEvent;
        uint8_t in[2] = {1, 2}, out[2] = {};
        DWORD n = 0;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, kEchoCode, in, 2, out, 2, &n, &ov));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
    // An unchanged log size proves that the check of the event comes before the dispatch.
    EXPECT_EQ(device_->Log().size(), seenBefore);
    EXPECT_EQ(WaitForSingleObject(ended, 0), WAIT_OBJECT_0);  // its state is untouched
    CloseHandle(ended);
    CloseHandle(h);
}

}  // namespace

namespace {

TEST_F(IoTest, RequestKeptByTheDeviceAndFailedAtOnceFromAKernelThreadIsStillAccepted) {
    // However soon a kernel thread fails a request the device kept, the call accepted it:
    // the routine reports the failure, the call does not.
    constexpr int kRounds = 200;
    HANDLE h = OpenOverlapped();
    device_->Hold(true);
    std::thread kernel([&] {
        // WaitHeld returns as soon as the read is held, which may be before ReadFileEx has
        // returned on the other thread. Fail takes the read off the list, so the next turn waits
        // for the next read.
        for (int i = 0; i < kRounds; ++i) device_->Fail(device_->WaitHeld(1)[0], ERROR_OPERATION_ABORTED);
    });
    int refused = 0;
    for (int i = 0; i < kRounds; ++i) {
        gCompletions.clear();
        // Both the structure and the buffer live for one round only. That holds because a round
        // does not end until the routine of its request has run.
        OVERLAPPED ov = {};
        uint8_t buffer[4];
        if (!ReadFileEx(h, buffer, sizeof buffer, &ov, RecordCompletion)) {
            // A refused call queues no routine, so waiting for one would block forever. The round
            // is only counted.
            ++refused;
            continue;
        }
        while (gCompletions.empty()) ASSERT_EQ(SleepEx(INFINITE, TRUE), (DWORD)WAIT_IO_COMPLETION);
        EXPECT_EQ(gCompletions[0].error, (DWORD)ERROR_OPERATION_ABORTED);
    }
    kernel.join();
    EXPECT_EQ(refused, 0);
    CloseHandle(h);
}

}  // namespace
