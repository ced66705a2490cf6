// Mixer callbacks that call the driver: a client that closes itself from its callback
// (one of several, or the last), and callbacks that open and close clients while other
// threads do the same. The notification thread holds no lock of ours while it calls a
// client, and a close is never waited for by the thread that makes it.

#include <functional>
#include <thread>

#include "tests/mixer/mixer_support.h"

namespace mixertest {
namespace {

// A callback client whose callback runs `onChange` (on the notification thread).
struct Acting {
    DWORD_PTR instance = 0;
    std::function<void(Acting&, UINT message, DWORD_PTR id)> onChange;
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterClose{0};
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::condition_variable changed;

    static void CALLBACK Callback(HDRVR, UINT message, DWORD_PTR self, DWORD_PTR id, DWORD_PTR) {
        auto* acting = reinterpret_cast<Acting*>(self);
        if (acting->closed) ++acting->callsAfterClose;
        if (acting->onChange) acting->onChange(*acting, message, id);
        std::lock_guard<std::mutex> lock(acting->mutex);
        ++acting->calls;
        acting->changed.notify_all();
    }
    Result Open() {
        static int handle;
        MIXEROPENDESC desc = {};
        desc.hmx = reinterpret_cast<HMIXER>(&handle);
        desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Acting::Callback);
        desc.dwInstance = reinterpret_cast<DWORD_PTR>(this);
        closed = false;
        return Mxd(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&desc),
                   CALLBACK_FUNCTION);
    }
    Result Close() {
        closed = true;
        return Mxd(MXDM_CLOSE, instance);
    }
    // Waits (bounded) until the callback has run `count` times and returned.
    bool WaitForCalls(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= count; });
    }
};

// One of two clients closes itself from its callback; the other goes on hearing changes,
// and the closed one hears nothing more.
TEST_F(MixerTest, AClientThatClosesItselfFromItsCallbackIsCalledNoMore) {
    Acting stays, leaves;
    std::atomic<DWORD> closeResult{MMSYSERR_ERROR};
    leaves.onChange = [&](Acting& self, UINT, DWORD_PTR) { closeResult = self.Close().value; };
    ASSERT_EQ(stays.Open(), R(MMSYSERR_NOERROR));
    ASSERT_EQ(leaves.Open(), R(MMSYSERR_NOERROR));  // newest first: called before `stays`
    ASSERT_EQ(Write(kBass, {100}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(stays.WaitForCalls(1));
    EXPECT_EQ(closeResult.load(), static_cast<DWORD>(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kTreble, {200}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(stays.WaitForCalls(2));
    EXPECT_EQ(leaves.calls.load(), 1);
    EXPECT_EQ(leaves.callsAfterClose.load(), 0);
    EXPECT_EQ(Record()->pClients, reinterpret_cast<MixerClient*>(stays.instance));
    ASSERT_EQ(stays.Close(), R(MMSYSERR_NOERROR));
    EXPECT_EQ(Record()->hThread, nullptr);
}

// The last client closes itself from its callback: the thread cannot wait for itself, and
// ends by itself. Meanwhile every open and close in the process goes on: a wave device
// opens and closes, and a new callback client opens, hears the next change and, as the
// last client, stops the thread it got.
TEST_F(MixerTest, TheLastClientClosingItselfFromItsCallbackEndsTheThreadWithoutWaitingForIt) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Acting last;
        std::atomic<DWORD> closeResult{MMSYSERR_ERROR};
        last.onChange = [&](Acting& self, UINT, DWORD_PTR) { closeResult = self.Close().value; };
        ASSERT_EQ(last.Open(), R(MMSYSERR_NOERROR));
        ASSERT_EQ(Write(kBass, {static_cast<LONG>(1000 + round)}, 1), R(MMSYSERR_NOERROR));
        ASSERT_TRUE(last.WaitForCalls(1));

        // The driver's lock is free: a wave output opens and closes.
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
        WAVEOPENDESC desc = {};
        desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
        DWORD_PTR wave = 0;
        ASSERT_EQ(wodMessage(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&wave), reinterpret_cast<DWORD_PTR>(&desc), 0),
                  static_cast<DWORD>(MMSYSERR_NOERROR));
        EXPECT_EQ(wodMessage(0, WODM_CLOSE, wave, 0, 0), static_cast<DWORD>(MMSYSERR_NOERROR));

        Acting next;
        ASSERT_EQ(next.Open(), R(MMSYSERR_NOERROR));
        EXPECT_EQ(closeResult.load(), static_cast<DWORD>(MMSYSERR_NOERROR));
        ASSERT_EQ(Write(kTreble, {static_cast<LONG>(1000 + round)}, 1), R(MMSYSERR_NOERROR));
        ASSERT_TRUE(next.WaitForCalls(1));
        EXPECT_EQ(last.calls.load(), 1);
        ASSERT_EQ(next.Close(), R(MMSYSERR_NOERROR));
        EXPECT_EQ(Record()->hThread, nullptr);
    }
}

// DRV_FREE sent from a callback: the notification thread making it runs the caller and
// cannot be ended under it, nor the library freed. The message is refused (0) and changes
// nothing: the client hears the next change, and its close stops the thread as usual.
TEST_F(MixerTest, DrvFreeFromACallbackIsRefusedAndChangesNothing) {
    Acting client;
    std::vector<LRESULT> freeResults;
    client.onChange = [&](Acting&, UINT, DWORD_PTR) {
        if (!freeResults.empty()) return;
        support::BoundedWait wait("DRV_FREE sent from a mixer callback");
        freeResults.push_back(driver()->Send(DRV_FREE));
    };
    ASSERT_EQ(client.Open(), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kBass, {100}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(client.WaitForCalls(1));
    const int calls = client.calls.load();
    ASSERT_EQ(Write(kTreble, {200}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(client.WaitForCalls(calls + 1));
    EXPECT_EQ(freeResults, (std::vector<LRESULT>{0})) << "refused";
    ASSERT_EQ(client.Close(), R(MMSYSERR_NOERROR));
    EXPECT_EQ(Record()->hThread, nullptr);
}

// Callbacks open a client of their own and close it again, and the first of them closes
// a second client, while two other threads open and close callback clients: every path
// that takes the driver's lock meets the notification thread's, none under the other.
TEST_F(MixerTest, CallbacksThatOpenAndCloseClientsWhileOtherThreadsDoTheSameDoNotDeadlock) {
    constexpr int kChanges = 60;
    constexpr int kOpensPerThread = 150;
    Acting listener;
    std::atomic<int> failures{0};
    listener.onChange = [&](Acting&, UINT, DWORD_PTR) {
        Acting visitor;
        if (visitor.Open().value != MMSYSERR_NOERROR) ++failures;
        if (visitor.Close().value != MMSYSERR_NOERROR) ++failures;
        MIXERCAPSW caps = {};
        if (Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps).value != MMSYSERR_NOERROR) ++failures;
    };
    ASSERT_EQ(listener.Open(), R(MMSYSERR_NOERROR));
    std::vector<std::thread> others;
    for (int t = 0; t < 2; ++t) {
        others.emplace_back([&] {
            for (int i = 0; i < kOpensPerThread; ++i) {
                Acting passing;
                if (passing.Open().value != MMSYSERR_NOERROR) ++failures;
                if (passing.Close().value != MMSYSERR_NOERROR) ++failures;
            }
        });
    }
    for (int i = 0; i < kChanges; ++i) {
        ASSERT_EQ(Write(kBass, {1000 + i}, 1), R(MMSYSERR_NOERROR));  // each one a change
        ASSERT_TRUE(listener.WaitForCalls(i + 1));
    }
    for (std::thread& thread : others) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(listener.calls.load(), kChanges);
    ASSERT_EQ(listener.Close(), R(MMSYSERR_NOERROR));
    EXPECT_EQ(Record()->hThread, nullptr);
    EXPECT_EQ(Record()->pClients, nullptr);
}

}  // namespace
}  // namespace mixertest
