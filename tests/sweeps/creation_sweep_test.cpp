// Every open path with the n-th heap allocation, event, thread or global-memory block
// failing, for n = 1, 2, ... until the path gets through without reaching the failure.
// Each run must not crash and must answer a code its messages may answer; the heap's live
// blocks and the open handles must be back where they stood after the path's first
// successful run (records the library keeps for the life of the process are made by
// then; a failed load has no device list at all); and the next run without a failure must
// succeed and leave exactly that count. Each run loads the library and frees it again, so
// that what DRV_FREE tears down is made anew by every run.
#include <functional>
#include <mutex>
#include <vector>

#include "kernel/clock.h"
#include "tests/support/machine.h"
#include "tests/sweeps/sweep_support.h"

namespace {

using sweep::OneOf;

std::mutex gMutex;
std::vector<UINT> gCalls;  // guarded by gMutex: callback messages, in order

void CALLBACK Record(HDRVR, UINT msg, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(msg);
}

size_t Calls(UINT msg) {
    std::lock_guard<std::mutex> lock(gMutex);
    size_t n = 0;
    for (UINT m : gCalls) n += m == msg;
    return n;
}

class CreationSweep : public support::MachineTest {
protected:
    // One run of `path` on a library loaded for it (DRV_LOAD) and freed after it
    // (DRV_FREE), so that every run makes what the path makes, with `injector` failing its
    // nth creation from the start of the path (from the load for LoadAndEnable).
    struct Run {
        bool ok;
        bool reached;
    };
    Run RunOnce(const std::function<bool()>& path, const sweep::Injector* injector, unsigned nth,
                bool armBeforeLoad) {
        if (injector && armBeforeLoad) injector->arm(nth);
        EXPECT_EQ(LoadDriver(), 1);
        if (injector && !armBeforeLoad) injector->arm(nth);
        Run run;
        run.ok = path();
        run.reached = injector && !injector->pending();
        if (injector) injector->arm(0);
        UnloadDriver();
        return run;
    }

    // Runs `path` under every injector in turn.
    void Sweep(const std::function<bool()>& path, bool armBeforeLoad = false) {
        UnloadDriver();
        ASSERT_TRUE(RunOnce(path, nullptr, 0, armBeforeLoad).ok) << "the path fails without any failure injected";
        const size_t blocks = sim::HeapLiveBlocks();
        const size_t handles = sim::LiveHandles();
        for (const sweep::Injector& injector : sweep::kInjectors) {
            unsigned nth = 1;
            for (; nth <= sweep::kMostCreations; ++nth) {
                SCOPED_TRACE(std::string(injector.name) + " " + std::to_string(nth) + " failing");
                const Run run = RunOnce(path, &injector, nth, armBeforeLoad);
                // A load that failed keeps no device list, which a loaded library keeps.
                EXPECT_LE(sim::HeapLiveBlocks(), blocks);
                EXPECT_EQ(sim::LiveHandles(), handles);
                if (!run.reached) {
                    EXPECT_TRUE(run.ok) << "the path failed with no failure reached";
                    break;
                }
                EXPECT_TRUE(RunOnce(path, nullptr, 0, armBeforeLoad).ok) << "the run after the failure fails";
                EXPECT_EQ(sim::HeapLiveBlocks(), blocks);
                EXPECT_EQ(sim::LiveHandles(), handles);
                if (HasFailure()) return;  // one failing n says enough
            }
            EXPECT_LE(nth, sweep::kMostCreations) << injector.name << ": the sweep did not end";
            RecordProperty(injector.name, static_cast<int>(nth - 1));  // failures the path reached
        }
        ASSERT_EQ(LoadDriver(), 1);  // for the fixture's tear-down
    }

    // Output: open, one buffer written and played, reset, close.
    static bool WaveOut() {
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
        return WaveStream(wodMessage, WODM_OPEN, WODM_WRITE, WODM_RESTART, WODM_RESET, WODM_CLOSE, WOM_DONE,
                          format);
    }
    // Input: open, one buffer added, started, recorded into, reset, close.
    static bool WaveIn() {
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
        return WaveStream(widMessage, WIDM_OPEN, WIDM_ADDBUFFER, WIDM_START, WIDM_RESET, WIDM_CLOSE, WIM_DATA,
                          format);
    }
    static bool WaveStream(DWORD(WINAPI* entry)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR), UINT open,
                           UINT add, UINT start, UINT reset, UINT close, UINT done, WAVEFORMATEX format) {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gCalls.clear();
        }
        WAVEOPENDESC desc = {};
        desc.hWave = reinterpret_cast<HWAVE>(0x77);
        desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
        desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Record);
        DWORD_PTR user = 0;
        DWORD result = entry(0, open, reinterpret_cast<DWORD_PTR>(&user), reinterpret_cast<DWORD_PTR>(&desc),
                             CALLBACK_FUNCTION);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR, MMSYSERR_NOMEM})) << "open";
        if (result != MMSYSERR_NOERROR) return false;
        std::vector<char> data(800, 0x40);
        WAVEHDR header = {};
        header.lpData = data.data();
        header.dwBufferLength = static_cast<DWORD>(data.size());
        header.dwFlags = WHDR_PREPARED;
        result = entry(0, add, user, reinterpret_cast<DWORD_PTR>(&header), sizeof header);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR, MMSYSERR_NOMEM})) << "buffer";
        bool ok = result == MMSYSERR_NOERROR;
        const bool taken = ok || (header.dwFlags & WHDR_INQUEUE);
        result = entry(0, start, user, 0, 0);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR, MMSYSERR_NOMEM})) << "start";
        ok = ok && result == MMSYSERR_NOERROR;
        kernel::MachineClock().AdvanceFrames(800, 8000);
        result = entry(0, reset, user, 0, 0);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR})) << "reset";
        if (taken) {
            EXPECT_EQ(Calls(done), 1u) << "the buffer comes back once";
            EXPECT_EQ(header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_DONE));
        }
        result = entry(0, close, user, 0, 0);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR})) << "close";
        return ok && result == MMSYSERR_NOERROR;
    }

    // MIDI output on the engine the probe chooses: open, notes short and long, reset, close.
    static bool Midi(bool adlib) {
        kernel::ClearFaults();
        if (adlib) {
            kernel::Fault probe;
            probe.ioControlCode = IOCTL_SYNTH_ENGINE_PROBE;
            kernel::InjectFault(probe);
        }
        MIDIOPENDESC desc = {};
        desc.hMidi = reinterpret_cast<HMIDI>(0x99);
        desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Record);
        DWORD result = modMessage(0, MODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
        kernel::ClearFaults();
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR, MMSYSERR_ALLOCATED, MMSYSERR_NOMEM})) << "open";
        if (result != MMSYSERR_NOERROR) return false;
        EXPECT_TRUE(OneOf(modMessage(0, MODM_DATA, 0, 0x643C90, 0), {MMSYSERR_NOERROR}));
        BYTE bytes[] = {0xC0, 0x10, 0x90, 0x40, 0x70, 0x99, 0x24, 0x60};
        MIDIHDR header = {};
        header.lpData = reinterpret_cast<LPSTR>(bytes);
        header.dwBufferLength = sizeof bytes;
        header.dwFlags = MHDR_PREPARED;
        EXPECT_TRUE(OneOf(modMessage(0, MODM_LONGDATA, 0, reinterpret_cast<DWORD_PTR>(&header), sizeof header),
                          {MMSYSERR_NOERROR}));
        EXPECT_TRUE(OneOf(modMessage(0, MODM_RESET, 0, 0, 0), {MMSYSERR_NOERROR}));
        result = modMessage(0, MODM_CLOSE, 0, 0, 0);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR})) << "close";
        return result == MMSYSERR_NOERROR;
    }

    // The mixer opened by a client with a function callback, a value set, closed.
    static bool MixerClient() {
        MIXEROPENDESC desc = {};
        desc.hmx = reinterpret_cast<HMIXER>(0x55);
        desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Record);
        DWORD_PTR client = 0;
        DWORD result = mxdMessage(0, MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&client),
                                  reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR, MMSYSERR_NOMEM, MMSYSERR_BADDEVICEID})) << "open";
        if (result != MMSYSERR_NOERROR) return false;
        MIXERCAPSW caps = {};
        result = mxdMessage(0, MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR})) << "capabilities";
        result = mxdMessage(0, MXDM_CLOSE, client, 0, 0);
        EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR})) << "close";
        return result == MMSYSERR_NOERROR;
    }

    // Each auxiliary device: capabilities, volume read and set.
    static bool Aux() {
        bool ok = true;
        const DWORD count = auxMessage(0, AUXDM_GETNUMDEVS, 0, 0, 0);
        EXPECT_EQ(count, 2u);
        for (UINT device = 0; device < count; ++device) {
            AUXCAPSW caps = {};
            DWORD result = auxMessage(device, AUXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps);
            EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR, MMSYSERR_NOMEM})) << "capabilities";
            ok = ok && result == MMSYSERR_NOERROR;
            DWORD volume = 0;
            result = auxMessage(device, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume), 0);
            EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR, MMSYSERR_NOMEM})) << "volume";
            ok = ok && result == MMSYSERR_NOERROR;
            result = auxMessage(device, AUXDM_SETVOLUME, 0, 0x80008000, 0);
            EXPECT_TRUE(OneOf(result, {MMSYSERR_NOERROR, MMSYSERR_NOMEM})) << "set volume";
            ok = ok && result == MMSYSERR_NOERROR;
        }
        return ok;
    }
};

TEST_F(CreationSweep, LoadAndEnable) {
    static const DWORD wanted[] = {1, 1, 1, 2, 1};
    Sweep([this] {
        EXPECT_EQ(driver()->Send(DRV_ENABLE), 1);
        const DWORD counts[] = {wodMessage(0, WODM_GETNUMDEVS, 0, 0, 0), widMessage(0, WIDM_GETNUMDEVS, 0, 0, 0),
                                modMessage(0, MODM_GETNUMDEVS, 0, 0, 0), auxMessage(0, AUXDM_GETNUMDEVS, 0, 0, 0),
                                mxdMessage(0, MXDM_GETNUMDEVS, 0, 0, 0)};
        // A load that could not list the devices has none; it never has some of them.
        bool none = true, all = true;
        for (size_t i = 0; i < 5; ++i) {
            none = none && counts[i] == 0;
            all = all && counts[i] == wanted[i];
        }
        EXPECT_TRUE(none || all);
        return all;
    }, true);
}

TEST_F(CreationSweep, WaveOutputOpenWriteClose) { Sweep(WaveOut); }

TEST_F(CreationSweep, WaveInputOpenAddStartClose) { Sweep(WaveIn); }

TEST_F(CreationSweep, MidiOnTheExtendedEngine) {
    Sweep([] { return Midi(false); });
}

TEST_F(CreationSweep, MidiOnTheAdlibEngine) {
    Sweep([] { return Midi(true); });
}

TEST_F(CreationSweep, MixerOpenWithACallbackClient) { Sweep(MixerClient); }

TEST_F(CreationSweep, AuxiliaryDevices) { Sweep(Aux); }

}  // namespace
