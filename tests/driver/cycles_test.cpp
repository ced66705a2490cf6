// DRV_LOAD and DRV_FREE again and again in one process, as a driver manager may send them
// without unloading the image: the same devices every time, and nothing of a load left
// running or open after its DRV_FREE, whether the devices were closed before it or not.

#include <dirent.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/wave_client.h"
#include "kernel/clock.h"
#include "midi/midi.h"
#include "mixer/mixer.h"
#include "tests/support/machine.h"
#include "wave/wave.h"

namespace {

const DWORD kKinds[] = {WAVE_IN, WAVE_OUT, AUX_DEVICE, MIXER_DEVICE, SYNTH_DEVICE};

// What a client can learn of the devices: the list by kind and index, and every entry
// point's count.
struct DeviceView {
    std::map<DWORD, std::vector<std::u16string>> names;
    std::vector<DWORD> counts;
    bool operator==(const DeviceView& other) const { return names == other.names && counts == other.counts; }
};

DeviceView View() {
    DeviceView view;
    for (DWORD kind : kKinds) {
        for (DWORD i = 0; i < sndGetNumDevs(kind); ++i) view.names[kind].push_back(sndFindDevice(kind, i)->Name);
    }
    view.counts = {widMessage(0, WIDM_GETNUMDEVS, 0, 0, 0), wodMessage(0, WODM_GETNUMDEVS, 0, 0, 0),
                   auxMessage(0, AUXDM_GETNUMDEVS, 0, 0, 0), modMessage(0, MODM_GETNUMDEVS, 0, 0, 0),
                   mxdMessage(0, MXDM_GETNUMDEVS, 0, 0, 0)};
    return view;
}

std::ostream& operator<<(std::ostream& out, const DeviceView& view) {
    for (const auto& [kind, names] : view.names) out << "kind " << kind << ": " << names.size() << " ";
    out << "counts";
    for (DWORD count : view.counts) out << " " << count;
    return out;
}

// The threads of this process, as the system counts them.
size_t ProcessThreads() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// A thread whose end the library waited for may still be leaving the system's books for a
// moment after its handle is signalled: give it a bounded number of turns to go.
size_t ProcessThreadsSettled(size_t expected) {
    size_t count = ProcessThreads();
    for (int turn = 0; count > expected && turn < 100000; ++turn) {
        std::this_thread::yield();
        count = ProcessThreads();
    }
    return count;
}

size_t CountDeviceEntries() {
    size_t count = 0;
    for (DeviceEntry* entry = DeviceList; entry != nullptr; entry = entry->Next) ++count;
    return count;
}

size_t CountWaveRecords() {
    size_t count = 0;
    for (WaveClient* client = WaveHandleList; client != nullptr; client = client->Next) ++count;
    return count;
}

class LoadCyclesTest : public support::MachineTest {
protected:
    void Free() { ASSERT_EQ(driver()->Send(DRV_FREE), 1); }
    void Load() { ASSERT_EQ(driver()->Send(DRV_LOAD), 1); }

    // Every kernel device has no handle open: the kernel driver could stop.
    static std::vector<std::u16string> DevicesStillOpen() {
        std::vector<std::u16string> open;
        for (const auto& device : kernel::Devices()) {
            if (device->OpenHandles() != 0) open.push_back(device->Name());
        }
        return open;
    }
};

TEST_F(LoadCyclesTest, EveryLoadFindsTheSameDevicesAndCounts) {
    const DeviceView first = View();
    const size_t entries = CountDeviceEntries();
    ASSERT_EQ(first.names.size(), std::size(kKinds)) << "the default machine has every kind";
    MIXERCAPSW mixerCaps = {};
    ASSERT_EQ(mxdMessage(0, MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&mixerCaps), sizeof mixerCaps),
              MMSYSERR_NOERROR);
    Free();
    const size_t blocksFreed = sim::HeapLiveBlocks();
    for (int cycle = 1; cycle <= 4; ++cycle) {
        Load();
        EXPECT_EQ(View(), first) << "after load " << cycle + 1;
        EXPECT_EQ(CountDeviceEntries(), entries) << "after load " << cycle + 1;
        MIXERCAPSW caps = {};
        EXPECT_EQ(mxdMessage(0, MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(std::u16string(caps.szPname), std::u16string(mixerCaps.szPname));
        EXPECT_EQ(mxdMessage(1, MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps),
                  MMSYSERR_BADDEVICEID)
            << "no second mixer after load " << cycle + 1;
        Free();
        EXPECT_EQ(sim::HeapLiveBlocks(), blocksFreed) << "after free " << cycle + 1;
    }
    Load();  // for the fixture's DRV_FREE
}

// Devices are used in every load; in every other load they are left open for DRV_FREE to
// deal with. After each DRV_FREE no kernel handle, object handle or thread of the library
// is left, and the only heap blocks are the records kept for the life of the process: the
// device list's entries and the wave client records.
TEST_F(LoadCyclesTest, DevicesOpenOrClosedAtFreeLeaveNoHandleThreadOrBlock) {
    kernel::MachineClock().Reset();
    Free();
    // The thread sanitizer starts a helper thread of its own with the process's first
    // thread; one started and ended here makes sure it is in the count from the start.
    std::thread([] {}).join();
    const size_t handles = sim::LiveHandles();
    // The thread sanitizer starts a thread of its own at the process's first thread start and
    // keeps it: start one here, so that it is in the count before the library's first.
    std::thread([] {}).join();
    const size_t threads = ProcessThreads();
    const size_t blocks = sim::HeapLiveBlocks();
    const size_t entries = CountDeviceEntries();
    const size_t waveRecords = CountWaveRecords();
    const WAVEFORMATEX format = host::PcmFormat(8000, 1, 8);

    for (int cycle = 0; cycle < 6; ++cycle) {
        const bool leaveOpen = cycle % 2 == 1;
        Load();

        // MIDI: a note sounding when the device closes, or when the library goes.
        MIDIOPENDESC midiDesc = {};
        ASSERT_EQ(modMessage(0, MODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&midiDesc), CALLBACK_NULL),
                  MMSYSERR_NOERROR);
        ASSERT_EQ(modMessage(0, MODM_DATA, 0, 0x00643C90, 0), MMSYSERR_NOERROR);

        // The mixer: a callback client hears a change, so its thread runs.
        HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        MIXEROPENDESC mixerDesc = {};
        mixerDesc.dwCallback = reinterpret_cast<DWORD_PTR>(changed);
        DWORD_PTR mixerClient = 0;
        ASSERT_EQ(mxdMessage(0, MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&mixerClient),
                             reinterpret_cast<DWORD_PTR>(&mixerDesc), CALLBACK_EVENT),
                  MMSYSERR_NOERROR);
        LONG bass = 1000 + cycle;
        MIXERCONTROLDETAILS details = {};
        details.cbStruct = sizeof details;
        details.dwControlID = 2;  // bass
        details.cChannels = 1;
        details.cbDetails = sizeof(LONG);
        details.paDetails = &bass;
        ASSERT_EQ(mxdMessage(0, MXDM_SETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details),
                             MIXER_SETCONTROLDETAILSF_VALUE),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(WaitForSingleObject(changed, 30000), WAIT_OBJECT_0) << "cycle " << cycle;

        // The aux device: one-shot requests only.
        DWORD volume = 0;
        EXPECT_EQ(auxMessage(0, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume), 0), MMSYSERR_NOERROR);
        EXPECT_EQ(auxMessage(0, AUXDM_SETVOLUME, 0, volume, 0), MMSYSERR_NOERROR);

        // Wave out plays a buffer; when left open, a second one is still queued.
        DWORD result = MMSYSERR_ERROR;
        auto out = host::WaveStream::Open(wodMessage, true, 0, format, &result);
        ASSERT_NE(out, nullptr) << host::WaveResultName(result);
        host::WaveBuffer played(100), queued(4000);
        ASSERT_EQ(out->Queue(&played.header), MMSYSERR_NOERROR);
        kernel::MachineClock().AdvanceFrames(100, 8000);
        EXPECT_TRUE(out->WaitForReturned(1, std::chrono::seconds(30))) << "cycle " << cycle;
        auto in = host::WaveStream::Open(widMessage, false, 0, format, &result);
        ASSERT_NE(in, nullptr) << host::WaveResultName(result);

        if (leaveOpen) {
            ASSERT_EQ(out->Queue(&queued.header), MMSYSERR_NOERROR);
        } else {
            EXPECT_EQ(out->Close(), MMSYSERR_NOERROR);
            EXPECT_EQ(in->Close(), MMSYSERR_NOERROR);
            EXPECT_EQ(mxdMessage(0, MXDM_CLOSE, mixerClient, 0, 0), MMSYSERR_NOERROR);
            EXPECT_EQ(modMessage(0, MODM_CLOSE, 0, 0, 0), MMSYSERR_NOERROR);
        }
        Free();
        if (leaveOpen) {
            out->Abandon();  // the library let go of them itself
            in->Abandon();
        }
        CloseHandle(changed);

        EXPECT_EQ(DevicesStillOpen(), std::vector<std::u16string>{}) << "cycle " << cycle;
        EXPECT_EQ(MidiDeviceHandle, nullptr) << "cycle " << cycle;
        EXPECT_EQ(sim::LiveHandles(), handles) << "cycle " << cycle;
        EXPECT_EQ(ProcessThreadsSettled(threads), threads) << "cycle " << cycle;
        const size_t newWaveRecords = CountWaveRecords() - waveRecords;
        EXPECT_LE(newWaveRecords, 2u) << "one record per wave device, reused by every load";
        EXPECT_EQ(CountDeviceEntries(), entries) << "cycle " << cycle;
        EXPECT_EQ(sim::HeapLiveBlocks(), blocks + newWaveRecords) << "cycle " << cycle;
    }
    Load();  // for the fixture's DRV_FREE, after which the kernel driver must stop
}

}  // namespace
