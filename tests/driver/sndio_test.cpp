// Kernel device access: opening by kind and index, one-shot and kept-handle requests,
// the error translation, and the string loader.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/io.h"
#include "tests/support/machine.h"

namespace {

using support::MachineTest;

// The tests follow a request from the driver's helpers to a device and back: open by kind and
// index, send a control request, and turn the platform's last error into a multimedia result.
// One-shot requests open and close a handle of their own, while kept-handle requests take the
// caller's overlapped handle and event and return when the request is finished. Most run against
// the simulated kernel driver, with faults injected where a refusal is needed. Two devices defined
// here hold requests back, so that a test decides when they complete.
TEST(TranslateStatus, MapsThePlatformsErrorsToMultimediaResults) {
    const struct {
        DWORD error;
        MMRESULT result;
    } kCases[] = {
        {ERROR_SUCCESS, MMSYSERR_NOERROR},          {ERROR_IO_PENDING, MMSYSERR_NOERROR},
        {ERROR_INVALID_FUNCTION, MMSYSERR_NOTSUPPORTED}, {ERROR_NOT_SUPPORTED, MMSYSERR_NOTSUPPORTED},
        {ERROR_ACCESS_DENIED, MMSYSERR_BADDEVICEID}, {ERROR_NOT_ENOUGH_MEMORY, MMSYSERR_NOMEM},
        {ERROR_INSUFFICIENT_BUFFER, MMSYSERR_INVALPARAM}, {ERROR_BUSY, MMSYSERR_ALLOCATED},
        {ERROR_FILE_NOT_FOUND, MMSYSERR_ERROR},     {ERROR_GEN_FAILURE, MMSYSERR_ERROR},
    };
    for (const auto& c : kCases) {
        // sndTranslateStatus takes no argument and reads the thread's last error, so nothing that
        // could change it may come between the two calls.
        SetLastError(c.error);
        EXPECT_EQ(sndTranslateStatus(), c.result) << "error " << c.error;
    }
}

TEST_F(MachineTest, OpenPastTheLastDeviceIsABadDeviceId) {
    HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
    // The count is itself the first invalid index: with two devices, 0 and 1 are valid and 2 is
    // not.
    DWORD count = sndGetNumDevs(AUX_DEVICE);
    size_t requests = kernel::RequestLog().size();
    EXPECT_EQ(sndOpenDev(AUX_DEVICE, count, &handle, GENERIC_READ), MMSYSERR_BADDEVICEID);
    // The handle starts as 0x1234, so this shows that a refused open overwrites it and leaves no
    // stale value to be closed by mistake.
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kernel::RequestLog().size(), requests);  // nothing was tried
}

TEST_F(MachineTest, OpenOfAKnownDeviceGivesAHandleToIt) {
    HANDLE handle;
    ASSERT_EQ(sndOpenDev(AUX_DEVICE, 0, &handle, GENERIC_READ), MMSYSERR_NOERROR);
    // The kernel side is looked up by the name in the list entry, which ties the handle count to
    // the very device that index 0 stands for.
    auto device = kernel::FindDevice(sndFindDevice(AUX_DEVICE, 0)->Name);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->OpenHandles(), 1);
    CloseHandle(handle);
    EXPECT_EQ(device->OpenHandles(), 0);
}

TEST_F(MachineTest, KernelRefusalsAreTranslated) {
    const std::u16string name = sndFindDevice(AUX_DEVICE, 0)->Name;
    const struct {
        DWORD error;
        MMRESULT result;
    } kCases[] = {
        {ERROR_BUSY, MMSYSERR_ALLOCATED},
        {ERROR_ACCESS_DENIED, MMSYSERR_BADDEVICEID},
        {ERROR_FILE_NOT_FOUND, MMSYSERR_ERROR},
    };
    for (const auto& c : kCases) {
        // Drops the fault of the previous case, so that each open meets just its own error.
        kernel::ClearFaults();
        kernel::InjectFault({.device = name, .kind = sim::IrpKind::Create, .error = c.error});
        HANDLE handle;
        EXPECT_EQ(sndOpenDev(AUX_DEVICE, 0, &handle, GENERIC_READ), c.result) << c.error;
        // A refusal by the kernel leaves the same invalid handle as a bad index does.
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    }
}

class StoppedKernelTest : public MachineTest {
protected:
    // The registry still lists the devices, but nothing answers under their names.
    void SetUp() override {
        // The kernel driver must run while the library loads, so that the list is filled. It is
        // stopped afterwards, which leaves entries with no device behind them.
        MachineTest::SetUp();
        std::string error;
        ASSERT_TRUE(kernel::StopDriver(&error)) << error;
    }
};

TEST_F(StoppedKernelTest, DeviceThatTheKernelDoesNotKnowIsAnError) {
    HANDLE handle;
    ASSERT_EQ(sndGetNumDevs(AUX_DEVICE), 2u);
    // The index is valid, so the result is the general error and not the bad device id that an
    // index past the list gives.
    EXPECT_EQ(sndOpenDev(AUX_DEVICE, 0, &handle, GENERIC_READ), MMSYSERR_ERROR);
    KernelVolume volume;
    EXPECT_EQ(sndGetData(AUX_DEVICE, 0, sizeof(volume), &volume, IOCTL_AUX_QUERY_VOLUME),
              MMSYSERR_ERROR);
}

TEST_F(MachineTest, OneShotRequestsCloseTheirHandleOnSuccessAndFailure) {
    auto device = kernel::FindDevice(sndFindDevice(AUX_DEVICE, 0)->Name);
    // The two channels get different values, so a swap between them would show when they are read
    // back.
    KernelVolume volume = {0x12340000, 0x56780000};
    ASSERT_EQ(sndSetData(AUX_DEVICE, 0, sizeof(volume), &volume, IOCTL_AUX_STORE_VOLUME),
              MMSYSERR_NOERROR);
    KernelVolume read = {};
    ASSERT_EQ(sndGetData(AUX_DEVICE, 0, sizeof(read), &read, IOCTL_AUX_QUERY_VOLUME),
              MMSYSERR_NOERROR);
    EXPECT_EQ(read.Left, volume.Left);
    EXPECT_EQ(read.Right, volume.Right);
    // A request code the device does not support makes the failing case; the handle opened for it
    // must be closed too.
    EXPECT_EQ(sndGetData(AUX_DEVICE, 0, sizeof(read), &read, 0x001D4FFC), MMSYSERR_NOTSUPPORTED);
    // Checked once for all three requests: a handle leaked by any of them would keep the count
    // above zero.
    EXPECT_EQ(device->OpenHandles(), 0);
}

// A device of the test's own that keeps its reads until the test completes them and
// answers every control request at once, to watch the kept-handle requests.
class HoldingDevice : public sim::Device {
public:
    void Dispatch(const sim::IrpPtr& irp) override {
        if (irp->kind == sim::IrpKind::Read) {
            std::lock_guard<std::mutex> lock(mutex);
            // Kept without being completed, so the read stays pending until the test finishes it.
            reads.push_back(irp);
            return;
        }
        if (irp->kind == sim::IrpKind::DeviceControl) {
            // Fills as many bytes as the caller asked for, so a DWORD answer reads 0x5A5A5A5A.
            irp->output.assign(irp->outputLength, 0x5A);
        }
        // The second argument is the number of bytes transferred: the full output for a control
        // request, and none for creating or closing.
        irp->Complete(ERROR_SUCCESS, irp->kind == sim::IrpKind::DeviceControl
                                         ? irp->outputLength
                                         : 0);
    }
    std::mutex mutex;
    std::vector<sim::IrpPtr> reads;
};

// Links `device` as \\.\`name` and opens it for overlapped reading and writing, as the
// driver opens the kernel driver's devices for the handle it keeps.
HANDLE LinkAndOpen(const std::u16string& name, std::shared_ptr<sim::Device> device) {
    sim::IoCreateSymbolicLink(name, std::move(device));
    return CreateFileW((u"\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// Global because a completion routine is a plain function and cannot capture a test's variables;
// the test sets it to zero before use.
std::atomic<int> routinesRun;
void WINAPI CountRoutine(DWORD, DWORD, LPOVERLAPPED) { ++routinesRun; }

TEST_F(MachineTest, KeptHandleRequestRunsTheQueuedCompletionRoutinesBeforeItReturns) {
    auto device = std::make_shared<HoldingDevice>();
    HANDLE handle = LinkAndOpen(u"CorvexHolding", device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // An auto-reset event that starts unsignalled; the kept-handle request is given it to wait on.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    BYTE data[16];
    OVERLAPPED overlapped = {};
    routinesRun = 0;
    // The read is started before the control request, so that its completion is already queued
    // when sndGetHandleData begins to wait.
    ASSERT_TRUE(ReadFileEx(handle, data, sizeof(data), &overlapped, CountRoutine));
    ASSERT_EQ(device->reads.size(), 1u);
    device->reads[0]->output.assign(4, 1);
    device->reads[0]->Complete(ERROR_SUCCESS, 4);
    EXPECT_EQ(routinesRun, 0);  // queued, but this thread has not waited alertably

    DWORD answer = 0;
    // The request itself completes at once, yet the queued routine must have run by the time the
    // call returns. That requires an alertable wait inside, and a plain wait would leave the count
    // at 0.
    ASSERT_EQ(sndGetHandleData(handle, sizeof(answer), &answer, 0x001D4000, event),
              MMSYSERR_NOERROR);
    EXPECT_EQ(routinesRun, 1);
    EXPECT_EQ(answer, 0x5A5A5A5Au);

    CloseHandle(event);
    CloseHandle(handle);
    sim::IoDeleteSymbolicLink(u"CorvexHolding");
}

// Keeps every control request until the test completes it from another thread.
class PendingDevice : public sim::Device {
public:
    void Dispatch(const sim::IrpPtr& irp) override {
        // Creating and closing complete at once; if they were held as well, CreateFileW would
        // never return and the test could not start.
        if (irp->kind != sim::IrpKind::DeviceControl) {
            irp->Complete(ERROR_SUCCESS, 0);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(irp);
        arrived.notify_all();
    }
    // Blocks until a control request has been dispatched and hands it over. The predicate covers a
    // request that came before the wait began, and clearing the list keeps the next round from
    // getting a finished request again.
    sim::IrpPtr WaitForRequest() {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [this] { return !held.empty(); });
        sim::IrpPtr irp = held.front();
        held.clear();
        return irp;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<sim::IrpPtr> held;
};

TEST_F(MachineTest, KeptHandleRequestThatPendsIsWaitedFor) {
    auto device = std::make_shared<PendingDevice>();
    HANDLE handle = LinkAndOpen(u"CorvexPending", device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    const struct {
        DWORD error;
        MMRESULT result;
    } kCases[] = {{ERROR_SUCCESS, MMSYSERR_NOERROR}, {ERROR_BUSY, MMSYSERR_ALLOCATED}};
    for (const auto& c : kCases) {
        // The completion needs a second thread because sndGetHandleData blocks this one until the
        // request is done.
        std::thread kernelSide([&] {
            sim::IrpPtr irp = device->WaitForRequest();
            irp->output.assign(4, 0x77);
            // A failed request reports 0 bytes although output was assigned, so the caller's
            // answer must stay 0. A successful one copies 4 bytes and gives 0x77777777.
            irp->Complete(c.error, c.error == ERROR_SUCCESS ? 4 : 0);
        });
        DWORD answer = 0;
        EXPECT_EQ(sndGetHandleData(handle, sizeof(answer), &answer, 0x001D4000, event), c.result);
        // Joined before the next round, since the thread refers to this round's c, and two helpers
        // must not wait for the same device.
        kernelSide.join();
        EXPECT_EQ(answer, c.error == ERROR_SUCCESS ? 0x77777777u : 0u) << c.error;
    }

    CloseHandle(event);
    CloseHandle(handle);
    sim::IoDeleteSymbolicLink(u"CorvexPending");
}

// The numbers are written out rather than built from the same macros, so a slip in a definition
// shows here and not as a request the kernel driver fails to recognise.
TEST(KernelInterface, RequestCodesAreTheKernelDriversOnes) {
    const struct {
        DWORD code;
        DWORD value;
    } kCodes[] = {
        {IOCTL_WAVE_CHECK_FORMAT, 0x001D4004},      {IOCTL_WAVE_SELECT_FORMAT, 0x001D8008},
        {IOCTL_WAVE_QUERY_CAPS, 0x001D400C},        {IOCTL_WAVE_CHANGE_STATE, 0x001D8010},
        {IOCTL_WAVE_QUERY_POSITION, 0x001D8018},    {IOCTL_WAVE_STORE_VOLUME, 0x001D401C},
        {IOCTL_WAVE_QUERY_VOLUME, 0x001D4020},      {IOCTL_WAVE_STORE_PITCH, 0x001D8024},
        {IOCTL_WAVE_QUERY_PITCH, 0x001D8028},       {IOCTL_WAVE_STORE_RATE, 0x001D802C},
        {IOCTL_WAVE_QUERY_RATE, 0x001D8030},        {IOCTL_WAVE_YIELD_DEVICE, 0x001D8040},
        {IOCTL_SYNTH_QUERY_CAPS, 0x001D4204},       {IOCTL_SYNTH_STORE_VOLUME, 0x001D4210},
        {IOCTL_SYNTH_QUERY_VOLUME, 0x001D4214},     {IOCTL_SYNTH_WAIT_VOLUME, 0x001D4410},
        {IOCTL_SYNTH_ENGINE_PROBE, 0x001D8228},     {IOCTL_AUX_QUERY_CAPS, 0x001D4404},
        {IOCTL_AUX_STORE_VOLUME, 0x001D4408},       {IOCTL_AUX_QUERY_VOLUME, 0x001D440C},
        {IOCTL_MIXER_QUERY_CONFIG, 0x001D4604},     {IOCTL_MIXER_READ_VALUES, 0x001D460C},
        {IOCTL_MIXER_QUERY_LINE_STATE, 0x001D4610}, {IOCTL_MIXER_WAIT_CHANGE, 0x001D4614},
    };
    for (const auto& c : kCodes) {
        EXPECT_EQ(c.code, c.value) << std::hex << c.value;
    }
}

TEST_F(MachineTest, KeptHandleRequestFailureIsTranslated) {
    const std::u16string name = sndFindDevice(AUX_DEVICE, 0)->Name;
    HANDLE handle;
    // Opened for reading and writing because that gives an overlapped handle; opening for reading
    // alone gives a synchronous one.
    ASSERT_EQ(sndOpenDev(AUX_DEVICE, 0, &handle, GENERIC_READ | GENERIC_WRITE), MMSYSERR_NOERROR);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The fault is tied to the query code, so opening the device and other requests are not
    // affected.
    kernel::InjectFault({.device = name,
                         .ioControlCode = IOCTL_AUX_QUERY_VOLUME,
                         .action = kernel::Fault::Action::Fail,
                         .error = ERROR_NOT_ENOUGH_MEMORY});
    KernelVolume volume;
    EXPECT_EQ(sndGetHandleData(handle, sizeof(volume), &volume, IOCTL_AUX_QUERY_VOLUME, event),
              MMSYSERR_NOMEM);
    kernel::ClearFaults();
    // The same handle and event are used again, which shows that a failed request leaves both fit
    // for the next one.
    EXPECT_EQ(sndSetHandleData(handle, sizeof(volume), &volume, IOCTL_AUX_STORE_VOLUME, event),
              MMSYSERR_NOERROR);
    CloseHandle(event);
    CloseHandle(handle);
}

TEST_F(MachineTest, InternalLoadStringClearsTheBufferAndCutsLongStrings) {
    WCHAR buffer[32];
    // The filler makes each untouched character visible, so the checks cover the whole buffer and
    // not just its first terminator.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    InternalLoadString(0, buffer, 32);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](WCHAR c) { return c == 0; }));

    // A 32-character buffer holds 31 characters and the terminator, so the text is cut in the
    // middle of a word and still ends properly.
    InternalLoadString(182, buffer, 32);  // 45 characters
    EXPECT_EQ(std::u16string(buffer), u"Configure the Halvik Corvex sof");

    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // An id with no string behaves like id 0: the old contents are cleared, so a caller never
    // reads leftover text.
    InternalLoadString(9999, buffer, 32);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](WCHAR c) { return c == 0; }));
}

}  // namespace
