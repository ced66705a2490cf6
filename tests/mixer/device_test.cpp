// The mixer device record, its clients and the notification thread, through mxdMessage.

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/mixer/mixer_support.h"

namespace {

using namespace mixertest;

// Counting devices and initialising are answered without the device record. Id 7 names no device,
// yet both messages accept it, because neither looks at the id.
TEST_F(MixerTest, GetNumDevsAndInitTouchNoKernelDevice) {
    kernel::ClearRequestLog();
    EXPECT_EQ(Mxd(MXDM_GETNUMDEVS), R(1));
    EXPECT_EQ(Mxd(MXDM_INIT), R(MMSYSERR_NOERROR));
    EXPECT_EQ(Mxd(MXDM_GETNUMDEVS, 0, 0, 0, 7), R(1)) << "the count ignores the device id";
    EXPECT_EQ(Mxd(MXDM_INIT, 0, 0, 0, 7), R(MMSYSERR_NOERROR)) << "so does the init";
    EXPECT_EQ(CountKind(sim::IrpKind::Create), 0u);
    EXPECT_EQ(Record(), nullptr);
}

TEST_F(MixerTest, FirstOtherMessageOpensTheDeviceAndReadsTheBlockOnce) {
    kernel::ClearRequestLog();
    // Even a message nobody knows creates the record first.
    EXPECT_EQ(Mxd(0x77), R(MMSYSERR_NOTSUPPORTED));
    EXPECT_EQ(CountKind(sim::IrpKind::Create), 1u);
    // Reading the block takes two queries: one with a 4-byte buffer for the total size, then one
    // with a buffer of that size for the block itself.
    EXPECT_EQ(CountRequests(IOCTL_MIXER_QUERY_CONFIG), 2u);
    ASSERT_NE(Record(), nullptr);

    MIXERCAPSW caps = {};
    EXPECT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              R(MMSYSERR_NOERROR));
    EXPECT_EQ(CountKind(sim::IrpKind::Create), 1u) << "the record and its handle are kept";
    EXPECT_EQ(CountRequests(IOCTL_MIXER_QUERY_CONFIG), 2u) << "the block is read once";
}

// With one device, id 1 is already out of range. The id is checked before the message number: 0x77
// gets MMSYSERR_NOTSUPPORTED on id 0 but MMSYSERR_BADDEVICEID here. It is also checked before the
// parameters are used, since the caps pointer would be wrong for most of these messages.
TEST_F(MixerTest, UnknownDeviceIdIsRefusedBeforeAnything) {
    kernel::ClearRequestLog();
    MIXERCAPSW caps = {};
    for (UINT message : std::vector<UINT>{MXDM_GETDEVCAPS, MXDM_OPEN, MXDM_CLOSE, MXDM_GETLINEINFO, 0x77u}) {
        EXPECT_EQ(Mxd(message, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps), 1),
                  R(MMSYSERR_BADDEVICEID))
            << "message " << message;
    }
    EXPECT_TRUE(kernel::RequestLog().empty());
}

// A record that cannot be made leaves nothing behind and is tried again next time.
struct CreationFault {
    const char* what;
    kernel::Fault fault;
};

// One test body serves every way the creation can break; the parameter brings the fault to inject.
class MixerCreationTest : public MixerTest, public ::testing::WithParamInterface<CreationFault> {};

TEST_P(MixerCreationTest, FailsEveryMessageAndIsRetried) {
    kernel::Fault fault = GetParam().fault;
    // The faults in the suite's table carry no device name, so it is filled in here before the
    // injection.
    fault.device = MixerDeviceName();
    kernel::InjectFault(fault);
    // Both counts are taken before the first message, so anything a failed creation leaves
    // allocated or open shows up as a difference afterwards.
    const size_t blocksBefore = sim::HeapLiveBlocks();
    const size_t handlesBefore = sim::LiveHandles();

    MIXERCAPSW caps = {};
    MIXERLINEW line = {};
    Client client;
    EXPECT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              R(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(GetLine(&line, MIXER_GETLINEINFOF_DESTINATION), R(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(Open(&client, CALLBACK_FUNCTION, 1), R(MMSYSERR_BADDEVICEID));
    // With a working device this message is merely unsupported. Here the record is attempted first
    // and fails, so every message gets the same answer.
    EXPECT_EQ(Mxd(0x77), R(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(Record(), nullptr);
    EXPECT_EQ(sim::HeapLiveBlocks(), blocksBefore);
    EXPECT_EQ(sim::LiveHandles(), handlesBefore);
    EXPECT_EQ(kernel::FindDevice(MixerDeviceName())->OpenHandles(), 0);

    // The fault stays armed until this call, so each message above failed in an attempt of its
    // own. The failure is not remembered: the next message makes the record.
    kernel::ClearFaults();
    EXPECT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              R(MMSYSERR_NOERROR));
    EXPECT_NE(Record(), nullptr);
}

// The length matters only for the short action. At 100 bytes the 4-byte size query is unharmed and
// the block read is cut; at 2 bytes even the size arrives incomplete.
kernel::Fault ConfigFault(kernel::Fault::Action action, DWORD shortLength = 0) {
    kernel::Fault fault;
    fault.kind = sim::IrpKind::DeviceControl;
    fault.ioControlCode = IOCTL_MIXER_QUERY_CONFIG;
    fault.action = action;
    fault.shortLength = shortLength;
    return fault;
}

// Fails the opening of the device rather than a query, so there is no handle for the driver to
// close.
kernel::Fault OpenFault() {
    kernel::Fault fault;
    fault.kind = sim::IrpKind::Create;
    fault.error = ERROR_BUSY;
    return fault;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
// instead of the bytes of the structure.
void PrintTo(const CreationFault& c, std::ostream* out) { *out << c.what; }

INSTANTIATE_TEST_SUITE_P(
    Faults, MixerCreationTest,
    ::testing::Values(
        // The size comes whole (4 bytes), the block itself short.
        CreationFault{"short second read", ConfigFault(kernel::Fault::Action::Short, 100)},
        CreationFault{"short size", ConfigFault(kernel::Fault::Action::Short, 2)},
        CreationFault{"refused query", ConfigFault(kernel::Fault::Action::Fail)},
        CreationFault{"refused open", OpenFault()}),
    [](const ::testing::TestParamInfo<CreationFault>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "short size"
        // becomes "short_size".
        std::string name = info.param.what;
        for (char& c : name) c = c == ' ' ? '_' : c;
        return name;
    });

TEST_F(MixerTest, RecordOrBlockWithoutMemoryLeavesNothingBehind) {
    for (unsigned failing : {1u, 2u}) {  // the record, then the block
        const size_t blocks = sim::HeapLiveBlocks();
        const size_t handles = sim::LiveHandles();
        MIXERCAPSW caps = {};
        // The count starts at the next allocation, and 0 switches the failure off. When the second
        // one fails, the record already exists and the device has been opened to learn the block's
        // size, so both must be undone.
        sim::HeapFailNth(failing);
        EXPECT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
                  R(MMSYSERR_BADDEVICEID))
            << "allocation " << failing;
        sim::HeapFailNth(0);
        EXPECT_EQ(Record(), nullptr);
        EXPECT_EQ(sim::HeapLiveBlocks(), blocks) << "allocation " << failing;
        EXPECT_EQ(sim::LiveHandles(), handles) << "allocation " << failing;
    }
    MIXERCAPSW caps = {};
    EXPECT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)), R(MMSYSERR_NOERROR));
}

// ---- The block's invariants ------------------------------------------------------------------
std::vector<BYTE> KernelBlock() {
    HANDLE device = CreateFileW((u"\\\\.\\" + MixerDeviceName()).c_str(), GENERIC_READ,
                                FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    DWORD size = 0;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_MIXER_QUERY_CONFIG, nullptr, 0, &size, 4, &returned, nullptr));
    std::vector<BYTE> block(size);
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_MIXER_QUERY_CONFIG, nullptr, 0, block.data(), size,
                                &returned, nullptr));
    EXPECT_EQ(returned, size);
    CloseHandle(device);
    return block;
}

struct BlockEdit {
    const char* what;
    // A plain function pointer is enough because the edits capture nothing, and it lets the same
    // edits be handed to the simulated kernel. Edits change the bytes in place and keep the
    // vector's length.
    void (*edit)(std::vector<BYTE>& block);
};

MixerConfigHeader* HeaderOf(std::vector<BYTE>& block) {
    return reinterpret_cast<MixerConfigHeader*>(block.data());
}
// The line records start at a fixed offset from the block's start.
MixerLineRecord* LinesOf(std::vector<BYTE>& block) {
    return reinterpret_cast<MixerLineRecord*>(block.data() + MIXER_LINES_OFFSET);
}
// The controls follow the last line record directly, so their place depends on cLines. An edit
// that changes cLines must find its control first, or it will touch the wrong bytes.
MixerControlRecord* ControlsOf(std::vector<BYTE>& block) {
    return reinterpret_cast<MixerControlRecord*>(LinesOf(block) + HeaderOf(block)->cLines);
}

// Each entry breaks the block in one way. The two text cases differ: the mux's texts start 12
// bytes before the end, inside the block, but run over it, while the volume control has no items
// and only its offset, one byte past the end, is wrong.
const BlockEdit kBrokenBlocks[] = {
    {"size field differs", [](std::vector<BYTE>& b) { HeaderOf(b)->dwTotalSize += 4; }},
    {"lines past the end", [](std::vector<BYTE>& b) { HeaderOf(b)->cLines = 1000; }},
    {"controls past the end", [](std::vector<BYTE>& b) { HeaderOf(b)->cControls += 40; }},
    {"more destinations than lines",
     [](std::vector<BYTE>& b) { HeaderOf(b)->cDestinations = HeaderOf(b)->cLines + 1; }},
    {"control names a missing line", [](std::vector<BYTE>& b) { ControlsOf(b)[3].bLineId = 200; }},
    // One past the last line, with its own line's count moved along so that only the
    // bound can catch it.
    {"control names the line one past the last",
     [](std::vector<BYTE>& b) {
         MixerControlRecord& control = ControlsOf(b)[3];
         // The old line's count has to drop before bLineId is overwritten, as it is found through
         // that id. Valid ids run from 0 to cLines - 1, so cLines is the first bad one.
         LinesOf(b)[control.bLineId].bControls--;
         control.bLineId = static_cast<BYTE>(HeaderOf(b)->cLines);
     }},
    {"line count differs from its records", [](std::vector<BYTE>& b) { LinesOf(b)[2].bControls++; }},
    {"texts past the end",
     [](std::vector<BYTE>& b) { ControlsOf(b)[kWaveInMux].dwTextOffset = static_cast<DWORD>(b.size()) - 12; }},
    {"texts of a control without items past the end",
     [](std::vector<BYTE>& b) { ControlsOf(b)[kWaveVolume].dwTextOffset = static_cast<DWORD>(b.size()) + 1; }},
};

TEST_F(MixerTest, BlockInvariantsAreCheckedWhenTheRecordIsMade) {
    std::vector<BYTE> good = KernelBlock();
    ASSERT_GE(good.size(), sizeof(MixerConfigHeader));
    // The untouched block must pass first; only then does each refusal below prove that its edit
    // was caught.
    EXPECT_TRUE(MxdCheckConfigBlock(reinterpret_cast<MixerConfigBlock*>(good.data()),
                                    static_cast<DWORD>(good.size())));
    for (const BlockEdit& broken : kBrokenBlocks) {
        // Every edit works on a fresh copy, so the damage from one case does not carry over to the
        // next.
        std::vector<BYTE> block = good;
        broken.edit(block);
        EXPECT_FALSE(MxdCheckConfigBlock(reinterpret_cast<MixerConfigBlock*>(block.data()),
                                         static_cast<DWORD>(block.size())))
            << broken.what;
    }
    // The bytes are intact and only the stated length is too small, so the check must refuse on
    // the length before it relies on any header field.
    EXPECT_FALSE(MxdCheckConfigBlock(reinterpret_cast<MixerConfigBlock*>(good.data()), 31))
        << "shorter than a header";
}

// The same blocks as the kernel hands them out: no record is made, nothing is kept, and
// the block as built is taken at the next message.
TEST_F(MixerTest, ABrokenBlockFromTheKernelFailsTheRecordsCreation) {
    auto device = kernel::FindDevice(MixerDeviceName());
    for (const BlockEdit& broken : kBrokenBlocks) {
        // The kernel applies the edit to the block it hands out, so the driver meets the damage
        // through its normal two queries and must free the block, the record and the handle by
        // itself.
        kernel::MixerEditBlock(broken.edit);
        const size_t blocks = sim::HeapLiveBlocks();
        const size_t handles = sim::LiveHandles();
        MIXERCAPSW caps = {};
        EXPECT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
                  R(MMSYSERR_BADDEVICEID))
            << broken.what;
        EXPECT_EQ(Record(), nullptr) << broken.what;
        EXPECT_EQ(sim::HeapLiveBlocks(), blocks) << broken.what;
        EXPECT_EQ(sim::LiveHandles(), handles) << broken.what;
        EXPECT_EQ(device->OpenHandles(), 0) << broken.what;
    }
    // Without this the last edit would stay in place and the closing message would fail too.
    kernel::MixerEditBlock(nullptr);
    MIXERCAPSW caps = {};
    EXPECT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)), R(MMSYSERR_NOERROR));
    EXPECT_NE(Record(), nullptr);
}

// ---- Clients and the notification thread -----------------------------------------------------
TEST_F(MixerTest, OneThreadServesTwoCallbackClientsAndStopsWithTheLast) {
    const size_t handlesBefore = sim::LiveHandles();
    Client first, second, third;
    ASSERT_EQ(Open(&first, CALLBACK_FUNCTION, 11), R(MMSYSERR_NOERROR));
    MixerData* record = Record();
    ASSERT_NE(record, nullptr);
    const size_t withThread = sim::LiveHandles();  // the record's handles and the thread's
    ASSERT_NE(record->hThread, nullptr);
    HANDLE firstThread = record->hThread;
    EXPECT_EQ(sim::ThreadPriority(firstThread), THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(record->hStartEvent, nullptr) << "closed once the thread has started";
    EXPECT_EQ(CountRequests(IOCTL_MIXER_WAIT_CHANGE), 1u);

    ASSERT_EQ(Open(&second, CALLBACK_FUNCTION, 22), R(MMSYSERR_NOERROR));
    EXPECT_EQ(record->hThread, firstThread);
    EXPECT_EQ(sim::LiveHandles(), withThread);
    EXPECT_EQ(CountRequests(IOCTL_MIXER_WAIT_CHANGE), 1u);

    ASSERT_EQ(Close(first), R(MMSYSERR_NOERROR));
    EXPECT_EQ(record->hThread, firstThread) << "the second client still listens";
    ASSERT_EQ(Write(kBass, {100}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(1));
    EXPECT_EQ(CallLog::Get().Calls()[0], Expected(second, MM_MIXM_CONTROL_CHANGE, kBass));

    ASSERT_EQ(Close(second), R(MMSYSERR_NOERROR));
    EXPECT_EQ(record->hThread, nullptr);
    EXPECT_EQ(record->hStopEvent, nullptr);
    EXPECT_EQ(record->NotifyOverlapped.hEvent, nullptr);
    // The thread gave its request back before it ended.
    EXPECT_TRUE(HasOverlappedIoCompleted(&record->NotifyOverlapped));
    // The record keeps its device handle (opened with the first message), its write event
    // and the event a close waits on for a callback to return.
    EXPECT_EQ(sim::LiveHandles(), handlesBefore + 3);

    CallLog::Get().Clear();
    ASSERT_EQ(Open(&third, CALLBACK_FUNCTION, 33), R(MMSYSERR_NOERROR));
    EXPECT_NE(record->hThread, nullptr);
    EXPECT_EQ(CountRequests(IOCTL_MIXER_WAIT_CHANGE), 3u) << "first thread twice, the new one once";
    ASSERT_EQ(Write(kBass, {200}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(1));
    EXPECT_EQ(CallLog::Get().Calls()[0], Expected(third, MM_MIXM_CONTROL_CHANGE, kBass));
    ASSERT_EQ(Close(third), R(MMSYSERR_NOERROR));
}

// The change request's record goes back to the kernel as the kernel left it, across a
// restart of the thread too.
std::vector<MixerNotifyRecord> ChangeRequestInputs() {
    std::vector<MixerNotifyRecord> inputs;
    for (const auto& r : kernel::RequestLog()) {
        // The log covers all devices and requests, so only the mixer's change requests are kept,
        // in the order they were sent.
        if (r.device != MixerDeviceName() || r.ioControlCode != IOCTL_MIXER_WAIT_CHANGE) continue;
        MixerNotifyRecord record;
        EXPECT_EQ(r.input.size(), sizeof(record));
        // The copy is bounded by both sizes, so an input of the wrong length is reported by the
        // check above without reading or writing past an end.
        std::memcpy(&record, r.input.data(), std::min(r.input.size(), sizeof(record)));
        inputs.push_back(record);
    }
    return inputs;
}

TEST_F(MixerTest, NotificationRecordGoesBackToTheKernelUnchanged) {
    Client first, later;
    ASSERT_EQ(Open(&first, CALLBACK_FUNCTION, 1), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kBass, {300}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(1));
    ASSERT_EQ(Close(first), R(MMSYSERR_NOERROR));  // the thread asked again before it ended
    ASSERT_EQ(Open(&later, CALLBACK_FUNCTION, 2), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Close(later), R(MMSYSERR_NOERROR));

    const std::vector<MixerNotifyRecord> inputs = ChangeRequestInputs();
    // One request at the first open, one after the bass change, and one from the thread of the
    // later client.
    ASSERT_EQ(inputs.size(), 3u);
    const MixerNotifyRecord zero = {};
    EXPECT_EQ(std::memcmp(&inputs[0], &zero, sizeof(zero)), 0) << "zero before the first request";
    EXPECT_EQ(inputs[1].wMessage, MM_MIXM_CONTROL_CHANGE);
    EXPECT_EQ(inputs[1].wId, kBass);
    EXPECT_NE(std::memcmp(inputs[1].Kernel, zero.Kernel, sizeof(zero.Kernel)), 0)
        << "the kernel's own bytes come back too";
    // The second request was still pending when its thread stopped and was given back without a
    // change, so the third starts from the same bytes. Clearing the record at thread start would
    // lose what the kernel keeps in it.
    EXPECT_EQ(std::memcmp(&inputs[2], &inputs[1], sizeof(inputs[1])), 0)
        << "a new thread starts from the record the last one left";
}

TEST_F(MixerTest, ClientWithoutCallbackTypeLeavesTheThreadAlone) {
    ASSERT_EQ(Mxd(MXDM_GETNUMDEVS), R(1));
    MIXERCAPSW caps = {};
    // Makes the record now, so that its handle and memory are part of the counts below and only
    // the clients' share can differ.
    ASSERT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              R(MMSYSERR_NOERROR));
    const size_t handles = sim::LiveHandles();
    const size_t blocks = sim::HeapLiveBlocks();

    Client silent;
    ASSERT_EQ(Open(&silent, CALLBACK_NULL, 5), R(MMSYSERR_NOERROR));
    EXPECT_NE(silent.instance, 0u);
    EXPECT_EQ(Record()->hThread, nullptr);
    // The list holds only clients that want callbacks. The silent client still gets an instance,
    // which the close at the end must accept although it is not in the list.
    EXPECT_EQ(Record()->pClients, nullptr);
    EXPECT_EQ(sim::LiveHandles(), handles);
    EXPECT_EQ(CountRequests(IOCTL_MIXER_WAIT_CHANGE), 0u);

    // A listening client sees the change; the silent one is never called.
    Client listening;
    ASSERT_EQ(Open(&listening, CALLBACK_FUNCTION, 6), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kWaveMute, {1}, 1), R(MMSYSERR_NOERROR));
    // Muting the wave source makes two notifications, a control change and a line change, for the
    // single listener.
    ASSERT_TRUE(CallLog::Get().WaitFor(2));
    for (const Call& call : CallLog::Get().Calls()) {
        EXPECT_EQ(call.instance, 6u) << call;
    }
    ASSERT_EQ(Close(listening), R(MMSYSERR_NOERROR));

    ASSERT_EQ(Close(silent), R(MMSYSERR_NOERROR));
    EXPECT_EQ(sim::HeapLiveBlocks(), blocks);
    EXPECT_EQ(sim::LiveHandles(), handles);
}

TEST_F(MixerTest, ALineChangeReachesEveryCallbackClientOnce) {
    Client a, b;
    ASSERT_EQ(Open(&a, CALLBACK_FUNCTION, 0xA), R(MMSYSERR_NOERROR));
    // The extra bit lies outside the callback type, so the type has to be masked out of the flags
    // before it is compared.
    ASSERT_EQ(Open(&b, CALLBACK_FUNCTION | 0x100, 0xB), R(MMSYSERR_NOERROR));

    // Muting the wave source changes the mute control and stops the line.
    ASSERT_EQ(Write(kWaveMute, {1}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(4));
    // A marker change after it: once it arrived, nothing else is still on its way.
    ASSERT_EQ(Write(kTreble, {1000}, 1), R(MMSYSERR_NOERROR));
    // Two clients times two changes gave 4 calls, and the marker adds one for each client, making
    // 6. A duplicate of an earlier change would come before the marker and break the comparison.
    ASSERT_TRUE(CallLog::Get().WaitFor(6));

    const std::vector<Call> expected = {
        Expected(b, MM_MIXM_CONTROL_CHANGE, kWaveMute),   Expected(a, MM_MIXM_CONTROL_CHANGE, kWaveMute),
        Expected(b, MM_MIXM_LINE_CHANGE, kWaveLine),      Expected(a, MM_MIXM_LINE_CHANGE, kWaveLine),
        Expected(b, MM_MIXM_CONTROL_CHANGE, kTreble),     Expected(a, MM_MIXM_CONTROL_CHANGE, kTreble),
    };
    EXPECT_EQ(CallLog::Get().Calls(), expected) << "newest client first, each change once";

    MIXERLINEW line;
    ASSERT_EQ(GetLineById(kWaveLine, &line), R(MMSYSERR_NOERROR));
    // An exact comparison: the source flag alone, without the active flag, shows that the muted
    // line has stopped.
    EXPECT_EQ(line.fdwLine, static_cast<DWORD>(MIXERLINE_LINEF_SOURCE));
    ASSERT_EQ(Close(a), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Close(b), R(MMSYSERR_NOERROR));
}

TEST_F(MixerTest, RefusedNotificationRequestIsRetriedAndTheOpenWaitsForOne) {
    MIXERCAPSW caps = {};
    ASSERT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              R(MMSYSERR_NOERROR));
    kernel::Fault refuse;
    refuse.device = MixerDeviceName();
    refuse.ioControlCode = IOCTL_MIXER_WAIT_CHANGE;
    refuse.error = ERROR_NOT_READY;
    // The first two change requests are refused and the third goes through. The record was made
    // beforehand, so the time measured below covers just the client and its thread.
    refuse.count = 2;
    kernel::InjectFault(refuse);

    Client client;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 1), R(MMSYSERR_NOERROR));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Two refusals, then the accepted request the open waited for.
    EXPECT_EQ(CountRequests(IOCTL_MIXER_WAIT_CHANGE), 3u);
    // There is one retry pause after each refusal, so two pauses are the least the open can take.
    // No upper limit is checked, since a loaded machine may be slower.
    EXPECT_GE(waited, std::chrono::milliseconds(2 * MXD_NOTIFY_RETRY_MS));

    // And it is outstanding: a change comes through.
    ASSERT_EQ(Write(kMonoMute, {1}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(1));
    EXPECT_EQ(CallLog::Get().Calls()[0], Expected(client, MM_MIXM_CONTROL_CHANGE, kMonoMute));
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
}

TEST_F(MixerTest, ThreadRefusedAfterAChangeStillStopsPromptly) {
    Client client;
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 1), R(MMSYSERR_NOERROR));
    kernel::Fault refuse;
    refuse.device = MixerDeviceName();
    refuse.ioControlCode = IOCTL_MIXER_WAIT_CHANGE;
    // Injected after the open, so the thread's first request is already accepted. The write
    // completes that one, and it is the follow-up request that is refused.
    kernel::InjectFault(refuse);
    ASSERT_EQ(Write(kMonoMute, {1}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(1));
    // The thread now retries a request the kernel keeps refusing; closing must end it.
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
    // The close can return only if the stop event also ends the pause between retries; a thread
    // watching just the change event would leave it hanging.
    EXPECT_EQ(Record()->hThread, nullptr);
}

TEST_F(MixerTest, ClientRecordThatCannotBeMadeIsNoMemory) {
    MIXERCAPSW caps = {};
    ASSERT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              R(MMSYSERR_NOERROR));
    Client client;
    // The record exists already, so the next allocation is the client's own. It fails before any
    // thread is started, hence no thread and no request.
    sim::HeapFailNth(1);
    EXPECT_EQ(Open(&client, CALLBACK_FUNCTION, 1), R(MMSYSERR_NOMEM));
    sim::HeapFailNth(0);
    EXPECT_EQ(Record()->hThread, nullptr);
    EXPECT_EQ(CountRequests(IOCTL_MIXER_WAIT_CHANGE), 0u);
}

// Each of the thread's three events in turn, or the thread itself, cannot be made: the
// open answers no memory, closes what it made and frees the client; a later open works.
TEST_F(MixerTest, AThreadOrEventThatCannotBeMadeIsNoMemoryAndLeavesNothing) {
    MIXERCAPSW caps = {};
    ASSERT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              R(MMSYSERR_NOERROR));
    MixerData* record = Record();
    ASSERT_NE(record, nullptr);
    const struct {
        const char* what;
        void (*arm)(unsigned);
        // The position within the order of creation: change, stop and start event, then the
        // thread. Each later case has more to undo; when the start event fails, two events are
        // already open and must be closed.
        unsigned nth;
    } kCases[] = {
        {"change event", sim::EventFailNth, 1},
        {"stop event", sim::EventFailNth, 2},
        {"start event", sim::EventFailNth, 3},
        {"thread", sim::ThreadFailNth, 1},
    };
    const size_t handles = sim::LiveHandles();
    const size_t blocks = sim::HeapLiveBlocks();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Client client;
        c.arm(c.nth);
        EXPECT_EQ(Open(&client, CALLBACK_FUNCTION, 1), R(MMSYSERR_NOMEM));
        // Disarmed before the checks, so that a leftover failure cannot hit the next case or the
        // open at the end.
        c.arm(0);
        EXPECT_EQ(record->hThread, nullptr);
        EXPECT_EQ(record->NotifyOverlapped.hEvent, nullptr);
        EXPECT_EQ(record->hStopEvent, nullptr);
        // The fields must go back to null as well as the handles being closed, as a later open
        // works on this same record.
        EXPECT_EQ(record->hStartEvent, nullptr);
        EXPECT_EQ(record->pClients, nullptr);
        EXPECT_EQ(sim::LiveHandles(), handles);
        EXPECT_EQ(sim::HeapLiveBlocks(), blocks) << "the client record is freed";
        EXPECT_EQ(CountRequests(IOCTL_MIXER_WAIT_CHANGE), 0u);
    }

    Client later;
    ASSERT_EQ(Open(&later, CALLBACK_FUNCTION, 7), R(MMSYSERR_NOERROR));
    EXPECT_NE(record->hThread, nullptr);
    ASSERT_EQ(Write(kBass, {100}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(1));
    EXPECT_EQ(CallLog::Get().Calls()[0], Expected(later, MM_MIXM_CONTROL_CHANGE, kBass));
    ASSERT_EQ(Close(later), R(MMSYSERR_NOERROR));
    EXPECT_EQ(sim::LiveHandles(), handles);
    EXPECT_EQ(sim::HeapLiveBlocks(), blocks);
}

TEST_F(MixerTest, CallbacksCarryEachClientsOwnHandleAndInstance) {
    Client clients[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Open(&clients[i], CALLBACK_FUNCTION, 100 + i), R(MMSYSERR_NOERROR));
    }
    ASSERT_EQ(Write(kRecCdVolume, {1000, 2000}, 2), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(3));
    // The clients were opened as 0, 1, 2 and are called as 2, 1, 0. Setting both channels is one
    // control change, so each client gets one call.
    const std::vector<Call> expected = {Expected(clients[2], MM_MIXM_CONTROL_CHANGE, kRecCdVolume),
                                        Expected(clients[1], MM_MIXM_CONTROL_CHANGE, kRecCdVolume),
                                        Expected(clients[0], MM_MIXM_CONTROL_CHANGE, kRecCdVolume)};
    EXPECT_EQ(CallLog::Get().Calls(), expected);
    for (const Client& client : clients) ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
}

TEST_F(MixerTest, EventCallbackClientsAreSignalled) {
    // An auto-reset event that starts unsignalled, so the wait below can be satisfied only by the
    // driver's notification.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    MIXEROPENDESC desc = {};
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(event);
    DWORD_PTR instance = 0;
    ASSERT_EQ(Mxd(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&desc),
                  CALLBACK_EVENT),
              R(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kSynthMute, {1}, 1), R(MMSYSERR_NOERROR));
    // The time limit turns a lost notification into a failure instead of a test that hangs.
    EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
    ASSERT_EQ(Mxd(MXDM_CLOSE, instance), R(MMSYSERR_NOERROR));
    // The event must outlive the client, because the driver may signal it until the close has
    // returned.
    CloseHandle(event);
}

TEST_F(MixerTest, WindowCallbackClientsGetThePostedMessage) {
    // Throws away messages posted earlier, so that the first one read below belongs to this test.
    sim::TakePostedMessages();
    Client function;
    ASSERT_EQ(Open(&function, CALLBACK_FUNCTION, 1), R(MMSYSERR_NOERROR));
    // Opened last, so called first: its message is posted before the function client runs.
    MIXEROPENDESC desc = {};
    // The mixer handle given at the open comes back as wParam of the posted message, while the
    // control id travels in lParam.
    desc.hmx = reinterpret_cast<HMIXER>(0x4242);
    desc.dwCallback = 0x777;  // the window
    DWORD_PTR window = 0;
    ASSERT_EQ(Mxd(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&window), reinterpret_cast<DWORD_PTR>(&desc),
                  CALLBACK_WINDOW),
              R(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kMonoMute, {1}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(1));
    std::vector<sim::PostedMessage> posted = sim::TakePostedMessages();
    ASSERT_GE(posted.size(), 1u);
    EXPECT_EQ(posted[0].target, 0x777u);
    EXPECT_EQ(posted[0].message, static_cast<DWORD>(MM_MIXM_CONTROL_CHANGE));
    EXPECT_EQ(posted[0].wParam, 0x4242u);
    EXPECT_EQ(posted[0].lParam, static_cast<DWORD_PTR>(kMonoMute));
    ASSERT_EQ(Mxd(MXDM_CLOSE, window), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Close(function), R(MMSYSERR_NOERROR));
}

TEST_F(MixerTest, OpensAndClosesFromSeveralThreadsKeepOneThreadAtMost) {
    MIXERCAPSW caps = {};
    ASSERT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              R(MMSYSERR_NOERROR));
    // Failures are counted rather than asserted in the threads, since a fatal assertion would
    // leave only the lambda and not the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            // Four threads of ten rounds make 40 opens and closes, so a last close that stops the
            // thread can meet an open that needs it.
            for (int round = 0; round < 10; ++round) {
                Client client;
                if (Open(&client, CALLBACK_FUNCTION, t).value != MMSYSERR_NOERROR) ++failures;
                if (Write(kBass, {round * 100}, 1).value != MMSYSERR_NOERROR) ++failures;
                if (Close(client).value != MMSYSERR_NOERROR) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Whichever thread closed last must have stopped the notification thread and left the client
    // list empty.
    EXPECT_EQ(Record()->hThread, nullptr);
    EXPECT_EQ(Record()->pClients, nullptr);
}

TEST_F(MixerTest, FreeingTheLibraryReleasesTheMixerDevice) {
    Client client;
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 1), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
    auto device = kernel::FindDevice(MixerDeviceName());
    // The last close ends the thread but not the record, which still holds its one device handle.
    // Only freeing the driver gives that up.
    ASSERT_EQ(device->OpenHandles(), 1);
    UnloadDriver();
    EXPECT_EQ(device->OpenHandles(), 0) << "DRV_FREE should close the mixer device";
}

}  // namespace
