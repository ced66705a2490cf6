// The mixer from several threads at once: first use racing, queries and value sets while
// callback clients open and close, and change notifications that reach exactly the
// clients that are open. Threads start together from a barrier; schedules come from fixed
// seeds and end by counts.

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "tests/mixer/mixer_support.h"

namespace {

using namespace mixertest;

// ---- First use -------------------------------------------------------------------------------
// Whatever message each thread sends first, the device gets one record and one kernel
// handle, and DRV_FREE leaves none.
TEST_F(MixerTest, ThreadsUsingTheDeviceFirstTogetherMakeOneRecordAndOneHandle) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    auto device = kernel::FindDevice(MixerDeviceName());
    for (int round = 0; round < kRounds; ++round) {
        kernel::ClearRequestLog();
        const size_t blocksBefore = sim::HeapLiveBlocks();
        std::barrier start(kThreads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                MIXERCAPSW caps = {};
                MIXERLINEW line;
                Client client;
                start.arrive_and_wait();
                switch ((t + round) % 4) {
                case 0:
                    if (Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)).value != MMSYSERR_NOERROR) ++failures;
                    break;
                case 1:
                    if (GetLineById(kWaveLine, &line).value != MMSYSERR_NOERROR) ++failures;
                    break;
                case 2:
                    if (Open(&client, CALLBACK_FUNCTION, t).value != MMSYSERR_NOERROR) ++failures;
                    if (Close(client).value != MMSYSERR_NOERROR) ++failures;
                    break;
                case 3:
                    if (Read(kMasterVolume, 2).size() != 2) ++failures;
                    break;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        ASSERT_NE(Record(), nullptr);
        EXPECT_EQ(CountKind(sim::IrpKind::Create), 1u) << "kernel opens in round " << round;
        EXPECT_EQ(CountRequests(IOCTL_MIXER_QUERY_CONFIG), 2u) << "block reads in round " << round;
        EXPECT_EQ(device->OpenHandles(), 1) << "round " << round;
        EXPECT_EQ(Record()->hThread, nullptr);

        // What DRV_FREE does for the mixer; the next round's threads use it first again.
        TerminateMixer();
        EXPECT_EQ(Record(), nullptr);
        ASSERT_EQ(device->OpenHandles(), 0) << "handles left after round " << round;
        EXPECT_EQ(sim::HeapLiveBlocks(), blocksBefore) << "round " << round;
    }
}

// ---- Queries, values and notifications -----------------------------------------------------------
constexpr int kClients = 64;

// One slot per client a test opens: the callback checks that the client is still open.
struct ClientSlot {
    std::atomic<bool> open{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsWhileClosed{0};
    std::atomic<int> wrongCalls{0};
    HMIXER hmx = nullptr;
    std::mutex mutex;
    std::condition_variable called;

    // Waits until more than `count` calls came; false after a generous limit, so that a
    // missing callback fails the test instead of hanging it.
    bool WaitForMoreThan(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return called.wait_for(lock, std::chrono::seconds(30), [&] { return calls > count; });
    }
};
std::array<ClientSlot, kClients>& Slots() {
    static std::array<ClientSlot, kClients> slots;
    return slots;
}

void CALLBACK CheckedCall(HDRVR device, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    ClientSlot& slot = Slots()[instance];
    if (!slot.open) ++slot.callsWhileClosed;
    if (reinterpret_cast<HMIXER>(device) != slot.hmx || p2 != 0 ||
        (message != MM_MIXM_CONTROL_CHANGE && message != MM_MIXM_LINE_CHANGE) ||
        (message == MM_MIXM_CONTROL_CHANGE && p1 >= kControlCount) ||
        (message == MM_MIXM_LINE_CHANGE && p1 >= kLineCount)) {
        ++slot.wrongCalls;
    }
    std::lock_guard<std::mutex> lock(slot.mutex);
    ++slot.calls;
    slot.called.notify_all();
}

// Opens client `index` with the checking callback; the slot is marked open before the
// open, as a callback may come before MXDM_OPEN returns.
DWORD_PTR OpenChecked(int index) {
    ClientSlot& slot = Slots()[index];
    static int handles[kClients];
    slot.hmx = reinterpret_cast<HMIXER>(&handles[index]);
    slot.open = true;
    MIXEROPENDESC desc = {};
    desc.hmx = slot.hmx;
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&CheckedCall);
    desc.dwInstance = static_cast<DWORD_PTR>(index);
    DWORD_PTR instance = 0;
    EXPECT_EQ(Mxd(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&desc),
                  CALLBACK_FUNCTION),
              R(MMSYSERR_NOERROR));
    return instance;
}

void CloseChecked(int index, DWORD_PTR instance) {
    EXPECT_EQ(Mxd(MXDM_CLOSE, instance), R(MMSYSERR_NOERROR));
    Slots()[index].open = false;  // from here on no callback may come
}

// The stereo volumes each thread owns: the last value a thread wrote is the value read.
const DWORD kOwnedVolumes[][2] = {
    {kMasterVolume, kWaveVolume}, {kSynthVolume, kCdVolume}, {kLineVolume, kRecLoopVolume},
    {kRecLineVolume, kRecCdVolume}};
constexpr int kWorkers = 4;

struct Snapshot {
    std::u16string name;
    DWORD lineId;
    DWORD controls;
    DWORD connections;
};

Snapshot Describe(DWORD lineId) {
    MIXERLINEW line;
    EXPECT_EQ(GetLineById(lineId, &line), R(MMSYSERR_NOERROR));
    return {Text(line.szName), line.dwLineID, line.cControls, line.cConnections};
}

TEST_F(MixerTest, QueriesSetsAndNotificationsFromSeveralThreadsWhileClientsComeAndGo) {
    for (ClientSlot& slot : Slots()) {
        slot.open = false;
        slot.calls = 0;
        slot.callsWhileClosed = 0;
        slot.wrongCalls = 0;
    }
    std::vector<Snapshot> lines;
    for (DWORD id = 0; id < kLineCount; ++id) lines.push_back(Describe(id));

    // One client stays open all along: it must hear every change.
    const DWORD_PTR listener = OpenChecked(kClients - 1);
    constexpr int kSteps = 200;
    std::barrier start(kWorkers);
    std::array<std::array<LONG, 2>, kWorkers> lastWritten;
    for (auto& owned : lastWritten) owned = {-1, -1};  // -1: not written
    std::atomic<int> failures{0};
    std::atomic<int> writes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(3000 + t);
            int nextClient = t;  // clients t, t + 4, t + 8, ... belong to this thread
            DWORD_PTR open = 0;
            int openIndex = -1;
            start.arrive_and_wait();
            for (int step = 0; step < kSteps; ++step) {
                switch (random() % 5) {
                case 0:  // a callback client comes or goes
                    if (openIndex >= 0) {
                        CloseChecked(openIndex, open);
                        openIndex = -1;
                    } else if (nextClient < kClients - 1) {
                        openIndex = nextClient;
                        open = OpenChecked(openIndex);
                        nextClient += kWorkers;
                    }
                    break;
                case 1: {
                    const int which = static_cast<int>(random() % 2);
                    const LONG left = static_cast<LONG>(random() % 0x10000);
                    const LONG right = static_cast<LONG>(random() % 0x10000);
                    if (Write(kOwnedVolumes[t][which], {left, right}, 2).value != MMSYSERR_NOERROR) ++failures;
                    lastWritten[t][which] = left;  // the left side stands for both
                    ++writes;
                    break;
                }
                case 2: {
                    const DWORD id = static_cast<DWORD>(random() % kLineCount);
                    const Snapshot seen = Describe(id);
                    if (seen.name != lines[id].name || seen.lineId != id || seen.controls != lines[id].controls ||
                        seen.connections != lines[id].connections) {
                        ++failures;
                    }
                    break;
                }
                case 3: {
                    MIXERCONTROLW control;
                    const DWORD id = static_cast<DWORD>(random() % kControlCount);
                    MIXERLINECONTROLSW query = {};
                    const Result result = GetControlById(id, &control, &query);
                    if (result.value == MMSYSERR_NOERROR && control.dwControlID != id) ++failures;
                    break;
                }
                case 4: {
                    std::vector<LONG> values(2, 0x5A5A5A5A);
                    MIXERCONTROLDETAILS details = Details(kMasterVolume, 2, 0, sizeof(LONG), values.data());
                    if (GetValues(&details).value != MMSYSERR_NOERROR || values[0] < 0 || values[0] > 0xFFFF) ++failures;
                    break;
                }
                }
            }
            if (openIndex >= 0) CloseChecked(openIndex, open);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    for (int t = 0; t < kWorkers; ++t) {
        for (int which = 0; which < 2; ++which) {
            if (lastWritten[t][which] < 0) continue;  // never written by this schedule
            EXPECT_EQ(Read(kOwnedVolumes[t][which], 2)[0], lastWritten[t][which])
                << "control " << kOwnedVolumes[t][which];
        }
    }
    // A change after the storm reaches the listener, which is still the only client.
    const int heard = Slots()[kClients - 1].calls;
    ASSERT_EQ(Write(kBass, {1234}, 1), R(MMSYSERR_NOERROR));
    EXPECT_TRUE(Slots()[kClients - 1].WaitForMoreThan(heard)) << "the listener heard of the change";
    CloseChecked(kClients - 1, listener);

    int whileClosed = 0, wrong = 0;
    for (ClientSlot& slot : Slots()) {
        whileClosed += slot.callsWhileClosed;
        wrong += slot.wrongCalls;
    }
    EXPECT_EQ(whileClosed, 0) << "callbacks to clients that had closed";
    EXPECT_EQ(wrong, 0) << "callbacks with another client's handle or a bad message";
    EXPECT_GE(Slots()[kClients - 1].calls.load(), 1);
    EXPECT_EQ(Record()->hThread, nullptr) << "the last client's close stops the thread";
    EXPECT_EQ(Record()->pClients, nullptr);
    EXPECT_EQ(kernel::FindDevice(MixerDeviceName())->OpenHandles(), 1);
}

}  // namespace
