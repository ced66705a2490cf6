// Every request the library sends to the kernel, on every device, refused and answered
// short, and every data and notification request left pending. Each device's workload
// touches every request kind of that device; under each fault it must not crash, answer
// only codes the messages have, hand the caller no bytes of its own stack, lose no buffer,
// and still get through its reset and close; no handle stays open, and a run without the
// fault works again afterwards.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "kernel/clock.h"
#include "kernel/wave.h"
#include "midi/engine.h"
#include "tests/support/machine.h"
#include "tests/sweeps/sweep_support.h"

namespace {

constexpr uint8_t kStackPaint = 0xA5;
constexpr uint8_t kCallerFill = 0x5A;

// Fills the stack below the caller with a pattern, so that a record the library fills
// from its own uninitialised locals shows the pattern.
__attribute__((noinline)) void PaintStack() {
    volatile uint8_t area[32 * 1024];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = kStackPaint;
}

// Four painted bytes in a row in what the caller got back.
::testing::AssertionResult NoStackBytes(const void* record, size_t size, const char* what) {
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    for (size_t i = 0; i + 4 <= size; ++i) {
        if (bytes[i] == kStackPaint && bytes[i + 1] == kStackPaint && bytes[i + 2] == kStackPaint &&
            bytes[i + 3] == kStackPaint) {
            return ::testing::AssertionFailure() << what << ": stack bytes at offset " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

bool IsResultCode(DWORD result) {
    return result <= MMSYSERR_LASTERROR || (result >= WAVERR_BADFORMAT && result <= WAVERR_SYNC) ||
           (result >= MIDIERR_UNPREPARED && result <= MIDIERR_NODEVICE) ||
           (result >= MIXERR_INVALLINE && result <= MIXERR_INVALVALUE);
}

#define EXPECT_CODE(call)                                                               \
    do {                                                                                \
        const DWORD result_ = (call);                                                   \
        EXPECT_TRUE(IsResultCode(result_)) << #call << " answered " << result_;        \
    } while (0)

std::mutex gMutex;
std::vector<std::pair<UINT, DWORD_PTR>> gCalls;  // guarded by gMutex

void CALLBACK Record(HDRVR, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back({msg, p1});
}

size_t Returned(UINT msg, const void* header) {
    std::lock_guard<std::mutex> lock(gMutex);
    size_t n = 0;
    for (const auto& call : gCalls) n += call.first == msg && call.second == reinterpret_cast<DWORD_PTR>(header);
    return n;
}

// A record the caller hands over, prefilled, queried after the stack is painted.
template <typename T>
struct Filled {
    Filled() { std::memset(&value, kCallerFill, sizeof value); }
    DWORD_PTR Ptr() {
        PaintStack();
        return reinterpret_cast<DWORD_PTR>(&value);
    }
    T value;
};

using Entry = DWORD(WINAPI*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// Wave output or input: capabilities, a format query, volume (output), open, two buffers,
// start, position, pause and restart or stop, the clock, reset, close.
void WaveWorkload(bool output) {
    const Entry entry = output ? wodMessage : widMessage;
    const UINT done = output ? WOM_DONE : WIM_DATA;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gCalls.clear();
    }
    Filled<WAVEOUTCAPSW> caps;
    EXPECT_CODE(entry(0, output ? WODM_GETDEVCAPS : WIDM_GETDEVCAPS, 0, caps.Ptr(), sizeof caps.value));
    EXPECT_TRUE(NoStackBytes(&caps.value, sizeof caps.value, "capabilities"));
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
    WAVEOPENDESC desc = {};
    desc.hWave = reinterpret_cast<HWAVE>(0x77);
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Record);
    EXPECT_CODE(entry(0, output ? WODM_OPEN : WIDM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&desc), WAVE_FORMAT_QUERY));
    if (output) {
        Filled<DWORD> volume;
        if (wodMessage(0, WODM_GETVOLUME, 0, volume.Ptr(), 0) == MMSYSERR_NOERROR) {
            EXPECT_TRUE(NoStackBytes(&volume.value, sizeof volume.value, "volume"));
        }
        EXPECT_CODE(wodMessage(0, WODM_SETVOLUME, 0, 0x80008000, 0));
    }
    DWORD_PTR user = 0;
    DWORD result = entry(0, output ? WODM_OPEN : WIDM_OPEN, reinterpret_cast<DWORD_PTR>(&user),
                         reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    EXPECT_TRUE(IsResultCode(result)) << result;
    if (result != MMSYSERR_NOERROR) return;
    std::vector<char> data[2] = {std::vector<char>(600, 0x40), std::vector<char>(300, 0x41)};
    WAVEHDR headers[2] = {};
    bool taken[2] = {};
    for (int i = 0; i < 2; ++i) {
        headers[i].lpData = data[i].data();
        headers[i].dwBufferLength = static_cast<DWORD>(data[i].size());
        headers[i].dwFlags = WHDR_PREPARED;
        result = entry(0, output ? WODM_WRITE : WIDM_ADDBUFFER, user, reinterpret_cast<DWORD_PTR>(&headers[i]),
                       sizeof headers[i]);
        EXPECT_TRUE(IsResultCode(result)) << result;
        taken[i] = result == MMSYSERR_NOERROR || (headers[i].dwFlags & WHDR_INQUEUE);
    }
    EXPECT_CODE(entry(0, output ? WODM_RESTART : WIDM_START, user, 0, 0));
    kernel::MachineClock().AdvanceFrames(400, 8000);
    Filled<MMTIME> time;
    time.value.wType = TIME_BYTES;
    result = entry(0, output ? WODM_GETPOS : WIDM_GETPOS, user, time.Ptr(), sizeof time.value);
    EXPECT_TRUE(IsResultCode(result)) << result;
    if (result == MMSYSERR_NOERROR) {
        EXPECT_TRUE(NoStackBytes(&time.value, sizeof time.value, "position"));
    }
    EXPECT_CODE(entry(0, output ? WODM_PAUSE : WIDM_STOP, user, 0, 0));
    kernel::MachineClock().AdvanceFrames(600, 8000);
    EXPECT_EQ(entry(0, output ? WODM_RESET : WIDM_RESET, user, 0, 0), static_cast<DWORD>(MMSYSERR_NOERROR))
        << "reset";
    for (int i = 0; i < 2; ++i) {
        if (!taken[i]) continue;
        EXPECT_EQ(Returned(done, &headers[i]), 1u) << "buffer " << i << " comes back once";
        EXPECT_EQ(headers[i].dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_DONE)) << i;
    }
    EXPECT_EQ(entry(0, output ? WODM_CLOSE : WIDM_CLOSE, user, 0, 0), static_cast<DWORD>(MMSYSERR_NOERROR))
        << "close";
}

// MIDI output: capabilities, volume, open, short and long data, reset, close.
void MidiWorkload() {
    Filled<MIDIOUTCAPSW> caps;
    EXPECT_CODE(modMessage(0, MODM_GETDEVCAPS, 0, caps.Ptr(), sizeof caps.value));
    EXPECT_TRUE(NoStackBytes(&caps.value, sizeof caps.value, "capabilities"));
    Filled<DWORD> volume;
    if (modMessage(0, MODM_GETVOLUME, 0, volume.Ptr(), 0) == MMSYSERR_NOERROR) {
        EXPECT_TRUE(NoStackBytes(&volume.value, sizeof volume.value, "volume"));
    }
    EXPECT_CODE(modMessage(0, MODM_SETVOLUME, 0, 0xC000C000, 0));
    MIDIOPENDESC desc = {};
    desc.hMidi = reinterpret_cast<HMIDI>(0x99);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Record);
    const DWORD result = modMessage(0, MODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    EXPECT_TRUE(IsResultCode(result)) << result;
    if (result != MMSYSERR_NOERROR) return;
    EXPECT_CODE(modMessage(0, MODM_DATA, 0, 0x643C90, 0));
    BYTE bytes[] = {0xC0, 0x10, 0x90, 0x40, 0x70, 0x80, 0x40, 0x00};
    MIDIHDR header = {};
    header.lpData = reinterpret_cast<LPSTR>(bytes);
    header.dwBufferLength = sizeof bytes;
    header.dwFlags = MHDR_PREPARED;
    EXPECT_EQ(modMessage(0, MODM_LONGDATA, 0, reinterpret_cast<DWORD_PTR>(&header), sizeof header),
              static_cast<DWORD>(MMSYSERR_NOERROR));
    EXPECT_NE(header.dwFlags & MHDR_DONE, 0u) << "the long buffer comes back";
    EXPECT_CODE(modMessage(0, MODM_SETVOLUME, 0, 0x40004000, 0));
    EXPECT_EQ(modMessage(0, MODM_RESET, 0, 0, 0), static_cast<DWORD>(MMSYSERR_NOERROR));
    EXPECT_EQ(modMessage(0, MODM_CLOSE, 0, 0, 0), static_cast<DWORD>(MMSYSERR_NOERROR));
}

// The mixer: capabilities, a client with a callback, a line, its controls, a value read
// and set, close.
void MixerWorkload() {
    Filled<MIXERCAPSW> caps;
    EXPECT_CODE(mxdMessage(0, MXDM_GETDEVCAPS, 0, caps.Ptr(), sizeof caps.value));
    EXPECT_TRUE(NoStackBytes(&caps.value, sizeof caps.value, "capabilities"));
    MIXEROPENDESC desc = {};
    desc.hmx = reinterpret_cast<HMIXER>(0x55);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Record);
    DWORD_PTR client = 0;
    DWORD result = mxdMessage(0, MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&client), reinterpret_cast<DWORD_PTR>(&desc),
                              CALLBACK_FUNCTION);
    EXPECT_TRUE(IsResultCode(result)) << result;
    Filled<MIXERLINEW> line;
    line.value.cbStruct = sizeof line.value;
    line.value.dwDestination = 0;
    result = mxdMessage(0, MXDM_GETLINEINFO, 0, line.Ptr(), MIXER_GETLINEINFOF_DESTINATION);
    EXPECT_TRUE(IsResultCode(result)) << result;
    if (result == MMSYSERR_NOERROR) {
        EXPECT_TRUE(NoStackBytes(&line.value, sizeof line.value, "line"));
    }
    MIXERCONTROLW control;
    MIXERLINECONTROLSW query = {sizeof query};
    query.dwControlID = 0;
    query.cControls = 1;
    query.cbmxctrl = sizeof control;
    query.pamxctrl = &control;
    EXPECT_CODE(mxdMessage(0, MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&query),
                           MIXER_GETLINECONTROLSF_ONEBYID));
    Filled<DWORD[2]> values;
    MIXERCONTROLDETAILS details = {sizeof details};
    details.dwControlID = 0;
    details.cChannels = 2;
    details.cbDetails = sizeof(DWORD);
    details.paDetails = values.value;
    PaintStack();
    result = mxdMessage(0, MXDM_GETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details), 0);
    EXPECT_TRUE(IsResultCode(result)) << result;
    if (result == MMSYSERR_NOERROR) {
        EXPECT_TRUE(NoStackBytes(values.value, sizeof values.value, "values"));
    }
    DWORD set[2] = {30000, 30000};
    details.paDetails = set;
    EXPECT_CODE(mxdMessage(0, MXDM_SETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details), 0));
    if (client != 0) {
        EXPECT_EQ(mxdMessage(0, MXDM_CLOSE, client, 0, 0), static_cast<DWORD>(MMSYSERR_NOERROR));
    }
}

// Each auxiliary device: capabilities, volume read and set.
void AuxWorkload() {
    for (UINT device = 0; device < 2; ++device) {
        Filled<AUXCAPSW> caps;
        EXPECT_CODE(auxMessage(device, AUXDM_GETDEVCAPS, 0, caps.Ptr(), sizeof caps.value));
        EXPECT_TRUE(NoStackBytes(&caps.value, sizeof caps.value, "capabilities"));
        Filled<DWORD> volume;
        if (auxMessage(device, AUXDM_GETVOLUME, 0, volume.Ptr(), 0) == MMSYSERR_NOERROR) {
            EXPECT_TRUE(NoStackBytes(&volume.value, sizeof volume.value, "volume"));
        }
        EXPECT_CODE(auxMessage(device, AUXDM_SETVOLUME, 0, 0x80008000, 0));
    }
}

using RequestKey = std::tuple<std::u16string, sim::IrpKind, DWORD>;

std::string Describe(const RequestKey& key) {
    static const char* kKinds[] = {"create", "close", "read", "write", "control"};
    char code[16];
    std::snprintf(code, sizeof code, "%08X", std::get<2>(key));
    return sim::Utf8(std::get<0>(key)) + " " + kKinds[static_cast<int>(std::get<1>(key))] +
           (std::get<1>(key) == sim::IrpKind::DeviceControl ? std::string(" ") + code : "");
}

// The requests that may be left pending: the notification requests, which the library
// only ever cancels, and the wave devices' data requests, which their reset and close get
// back whether the kernel finishes them or not (a stop that finishes no read leaves the
// buffer queued rather than going round for good). Every other request is waited for
// without a time limit, at once (control requests) or by the next request of the same
// record (the synth's and the mixer's writes), which hangs on NT as well.
bool MayPend(const RequestKey& key) {
    const DWORD code = std::get<2>(key);
    if (std::get<1>(key) == sim::IrpKind::Write) return std::get<0>(key) == kernel::kWaveOutName;
    if (std::get<1>(key) == sim::IrpKind::Read) return std::get<0>(key) == kernel::kWaveInName;
    return std::get<1>(key) == sim::IrpKind::DeviceControl &&
           (code == IOCTL_MIXER_WAIT_CHANGE || code == IOCTL_SYNTH_WAIT_VOLUME);
}

class KernelAnswerSweep : public support::MachineTest {
protected:
    void Sweep(const std::function<void()>& workload) {
        kernel::ClearRequestLog();
        workload();
        ASSERT_FALSE(HasFailure()) << "the workload fails without a fault";
        std::set<RequestKey> seen;
        for (const kernel::LoggedRequest& r : kernel::RequestLog()) {
            if (r.kind == sim::IrpKind::Close) continue;  // never faulted
            seen.insert({r.device, r.kind, r.kind == sim::IrpKind::DeviceControl ? r.ioControlCode : 0});
        }
        // The mixer's record keeps its device open for the life of the process.
        const size_t handles = sim::LiveHandles();
        std::map<std::u16string, int> deviceHandles;
        for (const auto& device : kernel::Devices()) deviceHandles[device->Name()] = device->OpenHandles();
        size_t faults = 0;
        for (const RequestKey& key : seen) {
            std::vector<std::pair<std::string, kernel::Fault>> cases;
            kernel::Fault fault;
            fault.device = std::get<0>(key);
            fault.kind = std::get<1>(key);
            fault.ioControlCode = std::get<2>(key);
            for (DWORD error : {DWORD(ERROR_GEN_FAILURE), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_NOT_ENOUGH_MEMORY)}) {
                fault.action = kernel::Fault::Action::Fail;
                fault.error = error;
                cases.push_back({"refused with " + std::to_string(error), fault});
            }
            if (fault.kind != sim::IrpKind::Create) {
                for (DWORD length : {0u, 1u, 5u}) {
                    fault.action = kernel::Fault::Action::Short;
                    fault.shortLength = length;
                    cases.push_back({"answered with " + std::to_string(length) + " bytes", fault});
                }
            }
            if (MayPend(key)) {
                fault.action = kernel::Fault::Action::Pend;
                cases.push_back({"left pending", fault});
            }
            for (const auto& [what, f] : cases) {
                SCOPED_TRACE(Describe(key) + " " + what);
                kernel::InjectFault(f);
                workload();
                kernel::ClearFaults();
                EXPECT_EQ(sim::LiveHandles(), handles);
                for (const auto& device : kernel::Devices()) {
                    EXPECT_EQ(device->OpenHandles(), deviceHandles[device->Name()]) << sim::Utf8(device->Name());
                }
                workload();  // and the device works again
                ++faults;
                if (HasFailure()) return;
            }
        }
        RecordProperty("requests", static_cast<int>(seen.size()));
        RecordProperty("faults", static_cast<int>(faults));
    }
};

TEST_F(KernelAnswerSweep, WaveOutput) {
    Sweep([] { WaveWorkload(true); });
}

TEST_F(KernelAnswerSweep, WaveInput) {
    Sweep([] { WaveWorkload(false); });
}

TEST_F(KernelAnswerSweep, MidiOutput) { Sweep(MidiWorkload); }

// The same on the Adlib engine, which a kernel that refuses the engine probe gets: its
// own register writes and volume path, each faulted in turn. The probe is refused once
// per workload, behind whatever fault the sweep put first.
TEST_F(KernelAnswerSweep, MidiOutputOnTheAdlibEngine) {
    Sweep([] {
        kernel::Fault probe;
        probe.ioControlCode = IOCTL_SYNTH_ENGINE_PROBE;
        probe.count = 1;
        kernel::InjectFault(probe);
        MidiWorkload();
    });
    EXPECT_EQ(gMidiType, static_cast<DWORD>(MIDI_TYPE_ADLIB));
}

TEST_F(KernelAnswerSweep, Mixer) { Sweep(MixerWorkload); }

TEST_F(KernelAnswerSweep, AuxiliaryDevices) { Sweep(AuxWorkload); }

}  // namespace
