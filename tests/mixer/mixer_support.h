// What the mixer tests share: the fixture, calls of mxdMessage with readable results,
// a client callback that records what it gets, and the kernel model's topology.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/result_names.h"
#include "mixer/mixer.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/machine.h"

namespace mixertest {

// The kernel model's lines and controls, by ID.
enum Line : DWORD {
    // The position is the ID, and the order carries meaning: destinations 0 and 1 first, then
    // playback's sources 2 to 7, then recording's 8 to 11. kLineCount (12) is the first ID that
    // does not exist. An entry put in the middle shifts the IDs after it.
    kPlaybackLine, kRecordingLine, kWaveLine, kSynthLine, kCdLine, kLineInLine, kMicLine,
    kMonoLine, kRecLineLine, kRecMicLine, kRecCdLine, kRecLoopLine, kLineCount
};
// Controls of one line have consecutive IDs: 0 to 6 belong to playback, 7 to recording, 8 to 10 to
// the Wave line. Tests depend on this when they list a line's controls in order. kControlCount
// (31) is the first invalid ID.
enum Control : DWORD {
    kMasterVolume, kMasterMute, kBass, kTreble, k3dEnhance, k3dWidth, kZvPort, kWaveInMux,
    kWaveVolume, kWaveMute, kWaveMeter, kSynthVolume, kSynthMute, kCdVolume, kCdMute,
    kLineVolume, kLineMute, kMicVolume, kMicMute, kMonoVolume, kMonoMute, kRecLineVolume,
    kRecLineMeter, kRecMicVolume, kRecMicMeter, kAgc, kMicBoost, kRecCdVolume, kRecCdMeter,
    kRecLoopVolume, kRecLoopMeter, kControlCount
};
constexpr DWORD kMuxItems = 4;
constexpr DWORD kDestinations = 2;

inline const char* ResultName(DWORD result) { return support::MmResultName(result); }

// A result printed by name, so that a failure reads as words.
struct Result {
    DWORD value;
    // Makes results comparable in the test macros; expected values are wrapped by R() so that both
    // sides have this type.
    bool operator==(const Result& other) const { return value == other.value; }
};
inline std::ostream& operator<<(std::ostream& out, const Result& r) {
    return out << ResultName(r.value) << " (" << r.value << ")";
}
inline Result R(DWORD value) { return Result{value}; }

inline std::string MixerMessageName(UINT uMsg) {
    static const char* const kNames[] = {"MXDM_GETNUMDEVS",       "MXDM_GETDEVCAPS",       "MXDM_OPEN",
                                         "MXDM_CLOSE",            "MXDM_GETLINEINFO",      "MXDM_GETLINECONTROLS",
                                         "MXDM_GETCONTROLDETAILS", "MXDM_SETCONTROLDETAILS"};
    if (uMsg >= MXDM_GETNUMDEVS && uMsg <= MXDM_SETCONTROLDETAILS) return kNames[uMsg - MXDM_GETNUMDEVS];
    return uMsg == MXDM_INIT ? "MXDM_INIT" : "mixer message " + std::to_string(uMsg);
}

// Every message a bounded wait: a close that waits for a notification thread that never
// ends fails in seconds, naming the message.
inline Result Mxd(UINT uMsg, DWORD_PTR dwUser = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0,
                  UINT id = 0) {
    support::BoundedWait wait("the answer to " + MixerMessageName(uMsg));
    return R(mxdMessage(id, uMsg, dwUser, p1, p2));
}

// Sets cbStruct and nothing else. The caller fills in the fields its query reads, and the rest
// reaches the driver as it was.
inline Result GetLine(MIXERLINEW* line, DWORD flags) {
    line->cbStruct = sizeof(*line);
    return Mxd(MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(line), flags);
}

inline Result GetLineById(DWORD id, MIXERLINEW* line) {
    *line = MIXERLINEW();
    // Set after the structure was cleared. Whatever the caller had in it is lost, so use GetLine
    // when its earlier content matters.
    line->dwLineID = id;
    return GetLine(line, MIXER_GETLINEINFOF_LINEID);
}

// Pass `query` to see what the driver writes back, such as dwLineID. Fields not assigned here then
// keep the caller's values; without it a zeroed local structure is used.
inline Result GetControlById(DWORD id, MIXERCONTROLW* control, MIXERLINECONTROLSW* query = nullptr) {
    MIXERLINECONTROLSW local = {};
    MIXERLINECONTROLSW* q = query ? query : &local;
    q->cbStruct = sizeof(*q);
    q->dwControlID = id;
    q->cControls = 1;
    q->cbmxctrl = sizeof(*control);
    q->pamxctrl = control;
    return Mxd(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(q),
               MIXER_GETLINECONTROLSF_ONEBYID);
}

// `cbDetails` is the size of one element, not of the array. The array is only pointed to: it has
// to outlive the request and hold `channels` elements, times `items` if that is not 0.
inline MIXERCONTROLDETAILS Details(DWORD control, DWORD channels, DWORD items, DWORD cbDetails,
                                   void* elements) {
    MIXERCONTROLDETAILS details = {};
    details.cbStruct = sizeof(details);
    details.dwControlID = control;
    details.cChannels = channels;
    details.cMultipleItems = items;
    details.cbDetails = cbDetails;
    details.paDetails = elements;
    return details;
}

inline Result GetValues(MIXERCONTROLDETAILS* details, DWORD flags = MIXER_GETCONTROLDETAILSF_VALUE) {
    return Mxd(MXDM_GETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(details), flags);
}

inline Result SetValues(MIXERCONTROLDETAILS* details, DWORD flags = MIXER_SETCONTROLDETAILSF_VALUE) {
    return Mxd(MXDM_SETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(details), flags);
}

// Element values of a control through the library, one LONG per channel (and item).
inline std::vector<LONG> Read(DWORD control, DWORD channels, DWORD items = 0) {
    // An `items` of 0 means a control without multiple items and counts as one: 2 channels give 2
    // values, 2 channels with 4 items give 8. The fill makes a value the driver did not write
    // stand out.
    std::vector<LONG> values((items ? items : 1) * channels, 0x5A5A5A5A);
    MIXERCONTROLDETAILS details = Details(control, channels, items, sizeof(LONG), values.data());
    // A failure is recorded but does not end the test, and the caller then gets the fill values
    // back.
    EXPECT_EQ(GetValues(&details), R(MMSYSERR_NOERROR)) << "reading control " << control;
    return values;
}

// Takes the values by copy because paDetails needs a writable pointer. The caller has to supply
// channels times items of them, with 0 items counting as one; the size is not checked here.
inline Result Write(DWORD control, std::vector<LONG> values, DWORD channels, DWORD items = 0) {
    MIXERCONTROLDETAILS details = Details(control, channels, items, sizeof(LONG), values.data());
    return SetValues(&details);
}

// Reads up to the first zero character, so the field has to be terminated.
inline std::u16string Text(const WCHAR* text) { return std::u16string(text); }

// ---- Callbacks ---------------------------------------------------------------------------
struct Call {
    HDRVR device;
    UINT message;
    DWORD_PTR instance;
    DWORD_PTR param1;
    DWORD_PTR param2;
    // All five values count, so a callback with the right message but a wrong instance or a stray
    // second parameter does not pass as equal.
    bool operator==(const Call& other) const {
        return device == other.device && message == other.message &&
               instance == other.instance && param1 == other.param1 && param2 == other.param2;
    }
};
inline std::ostream& operator<<(std::ostream& out, const Call& c) {
    return out << "{hmx " << c.device << ", msg 0x" << std::hex << c.message << std::dec
               << ", instance " << c.instance << ", p1 " << c.param1 << ", p2 " << c.param2 << "}";
}

// Every client callback of a test lands here, in the order the thread made them.
class CallLog {
public:
    static CallLog& Get() {
        static CallLog log;
        return log;
    }
    void Add(const Call& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        changed_.notify_all();
    }
    // Waits until at least `count` calls came; false after the tests' limit, so that a
    // missing callback fails the test instead of hanging it.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, support::kWaitLimit, [&] { return calls_.size() >= count; });
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

inline void CALLBACK RecordCall(HDRVR device, UINT message, DWORD_PTR instance, DWORD_PTR p1,
                                DWORD_PTR p2) {
    CallLog::Get().Add(Call{device, message, instance, p1, p2});
}

// An open mixer client as the multimedia system makes one.
struct Client {
    DWORD_PTR instance = 0;  // what the driver handed back
    HMIXER hmx = nullptr;
    DWORD_PTR callbackInstance = 0;
};

inline Result Open(Client* client, DWORD fdwOpen, DWORD_PTR callbackInstance, UINT id = 0) {
    // Only the addresses are used, as handles that are not null and differ from each other. After
    // 16 opens they repeat, so no more than 16 clients should be open at once if a test tells them
    // apart by handle.
    static int handles[16];
    static std::atomic<int> next{0};
    MIXEROPENDESC desc = {};
    desc.hmx = reinterpret_cast<HMIXER>(&handles[next++ % 16]);
    // RecordCall is passed only if the flags name a callback type; with CALLBACK_NULL the driver
    // gets 0.
    desc.dwCallback = (fdwOpen & CALLBACK_TYPEMASK) ? reinterpret_cast<DWORD_PTR>(&RecordCall) : 0;
    desc.dwInstance = callbackInstance;
    // Stored before the call, so Expected() can be used on the client whatever the open returns.
    client->hmx = desc.hmx;
    client->callbackInstance = callbackInstance;
    // The user value is an address here: the driver stores its instance there, and Close passes
    // that instance back.
    return Mxd(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&client->instance),
               reinterpret_cast<DWORD_PTR>(&desc), fdwOpen, id);
}

inline Result Close(const Client& client) { return Mxd(MXDM_CLOSE, client.instance); }

// The callback a client should get for a changed line or control: its own handle and instance, the
// ID as first parameter and 0 as second.
inline Call Expected(const Client& client, UINT message, DWORD id) {
    return Call{reinterpret_cast<HDRVR>(client.hmx), message, client.callbackInstance, id, 0};
}

// ---- Kernel side ---------------------------------------------------------------------------
inline const std::u16string& MixerDeviceName() {
    static std::u16string name;
    // Looked up again on each call, so the name follows the current device. The returned reference
    // is to one shared string; copy it to keep a value. The mixer device has to exist, as the
    // result is used without a check.
    name = sndFindDevice(MIXER_DEVICE, 0)->Name;
    return name;
}

// Counts from the whole request log, so a test interested in one step compares the numbers before
// and after it.
inline size_t CountRequests(DWORD ioctl) {
    size_t count = 0;
    for (const auto& r : kernel::RequestLog()) {
        if (r.device == MixerDeviceName() && r.kind == sim::IrpKind::DeviceControl && r.ioControlCode == ioctl) ++count;
    }
    return count;
}

inline size_t CountKind(sim::IrpKind kind) {
    size_t count = 0;
    for (const auto& r : kernel::RequestLog()) {
        if (r.device == MixerDeviceName() && r.kind == kind) ++count;
    }
    return count;
}

inline std::vector<kernel::LoggedRequest> Writes() {
    std::vector<kernel::LoggedRequest> writes;
    for (const auto& r : kernel::RequestLog()) {
        if (r.device == MixerDeviceName() && r.kind == sim::IrpKind::Write) writes.push_back(r);
    }
    return writes;
}

// The driver's own data for the first mixer device, for tests that look at its state directly. The
// result is null if the lookup does not set the pointer.
inline MixerData* Record() {
    PVOID data = nullptr;
    sndFindDeviceInstanceData(MIXER_DEVICE, 0, &data);
    return static_cast<MixerData*>(data);
}

// The mixer fixture: the default machine with the library loaded.
class MixerTest : public support::MachineTest {
protected:
    void SetUp() override {
        // Cleared before the machine is set up, so calls from an earlier test are gone while any
        // made during the setup itself are kept.
        CallLog::Get().Clear();
        support::MachineTest::SetUp();
    }
};

}  // namespace mixertest
