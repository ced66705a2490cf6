// The mixer device (kind 6): the card's mixer as the kernel driver offers it.
//
// The topology is fixed per card and handed out once as the configuration block, every
// name a string number of the library's table. Values live here, except the volumes that
// other devices control on the same hardware (wave output, synth, CD and line input):
// those are the shared hardware slots, so a change from either side is one change.
// Every change (a value write, a slot change, a line state that follows from it) goes to
// every handle that is waiting for changes with IOCTL_MIXER_WAIT_CHANGE.
//
// Card keys:
//   mixer          yes/no (default yes): whether the card has the mixer
//   mixer.zvport   yes/no (default no): whether the ZV port is wired; its switch is disabled
//                  otherwise
//   chip.model     the first Corvex has no tone and 3D stage; those controls are disabled
//   aux.cd, aux.line   a missing input shows as a disconnected line
//
// The mixer's state is kept in "Mixer Settings" (Parameters\Device0, 33 little-endian
// 32-bit entries, left in the low and right in the high half) so that it survives a
// restart; it is read when the driver starts and written after every change.

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>

#include "kernel/kernel.h"
#include "kernel/wave.h"
#include "mixer/mixerblock.h"

namespace kernel {

namespace {

constexpr char kMixerFamily[] = "mixer";
constexpr int kMixerOrder = 60;
constexpr const char16_t* kMixerName = u"CorvexMixer0";
constexpr WORD kMixerProductId = 0x0060;
constexpr DWORD kMixerNameString = 100;  // "Corvex Mixer"

// Product IDs of the devices the lines lead to (their capability records' wPid).
constexpr WORD kWaveOutTargetPid = kWaveOutProductId;
constexpr WORD kWaveInTargetPid = kWaveInProductId;
constexpr WORD kSynthTargetPid = kSynthProductId;

constexpr const char16_t* kSettingsValue = u"Mixer Settings";
constexpr size_t kSettingsEntries = 33;

constexpr DWORD kVolumeMax = 0xFFFF;
constexpr LONG kMeterMin = -32768;
constexpr LONG kMeterMax = 32767;

// ---- Topology -----------------------------------------------------------------------------
enum LineId : BYTE {
    kPlayback,  // destination 0
    kRecording, // destination 1
    kWave,      // playback sources
    kSynth,
    kCd,
    kLine,
    kMic,
    kMono,
    kRecLine,   // recording sources
    kRecMic,
    kRecCd,
    kRecLoop,
    kLineCount
};
constexpr DWORD kDestinationCount = 2;

struct LineSpec {
    BYTE destination;
    BYTE source;
    BYTE channels;
    SHORT shortName;
    SHORT name;
    DWORD componentType;
    WORD targetType;
    WORD targetPid;
    SHORT targetName;
    const char* cardKey;  // the input the line depends on, or null
};

// Indexed by LineId. Destinations count their sources at build time.
constexpr LineSpec kLines[kLineCount] = {
    {0, 0, 2, 110, 111, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_TARGETTYPE_WAVEOUT,
     kWaveOutTargetPid, 101, nullptr},
    {1, 0, 2, 112, 113, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_TARGETTYPE_WAVEIN,
     kWaveInTargetPid, 102, nullptr},
    {0, 0, 2, 120, 121, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, MIXERLINE_TARGETTYPE_WAVEOUT,
     kWaveOutTargetPid, 101, nullptr},
    {0, 1, 2, 122, 123, MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER, MIXERLINE_TARGETTYPE_MIDIOUT,
     kSynthTargetPid, 103, nullptr},
    {0, 2, 2, 126, 127, MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, MIXERLINE_TARGETTYPE_AUX,
     kAuxCdProductId, 105, "aux.cd"},
    {0, 3, 2, 118, 119, MIXERLINE_COMPONENTTYPE_SRC_LINE, MIXERLINE_TARGETTYPE_AUX,
     kAuxLineProductId, 104, "aux.line"},
    {0, 4, 1, 124, 125, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, MIXERLINE_TARGETTYPE_UNDEFINED,
     0, 0, nullptr},
    // No device of its own, but the card names its input.
    {0, 5, 1, 142, 143, MIXERLINE_COMPONENTTYPE_SRC_ANALOG, MIXERLINE_TARGETTYPE_UNDEFINED, 0,
     301, nullptr},
    {1, 0, 2, 118, 119, MIXERLINE_COMPONENTTYPE_SRC_LINE, MIXERLINE_TARGETTYPE_UNDEFINED, 0, 0,
     "aux.line"},
    {1, 1, 1, 124, 125, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, MIXERLINE_TARGETTYPE_UNDEFINED,
     0, 0, nullptr},
    {1, 2, 2, 128, 129, MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, MIXERLINE_TARGETTYPE_UNDEFINED,
     0, 0, "aux.cd"},
    {1, 3, 2, 130, 131, MIXERLINE_COMPONENTTYPE_SRC_ANALOG, MIXERLINE_TARGETTYPE_UNDEFINED, 0,
     0, nullptr},
};

// What a control's value is, for clamping and for the card's features.
enum class Kind { Level, Switch, Meter, Mux };
enum class Feature { Always, ToneAnd3D, ZvPort };

// The recording multiplexer's items: the recording sources, in source order, with the
// source code "Mixer Settings" keeps for each (aux 1, mic 2, line in 4, feedback 8).
struct MuxItem {
    LineId line;
    DWORD code;
};
constexpr MuxItem kMuxItems[] = {{kRecLine, 4}, {kRecMic, 2}, {kRecCd, 1}, {kRecLoop, 8}};
constexpr BYTE kMuxItemCount = sizeof(kMuxItems) / sizeof(kMuxItems[0]);

constexpr int kNoSetting = -1;
constexpr int kMuxSetting = 5;

struct ControlSpec {
    DWORD type;
    DWORD flags;
    LineId line;
    SHORT shortName;
    SHORT name;
    Kind kind;
    DWORD steps;
    Feature feature;
    std::optional<VolumeSlot> slot;  // a volume shared with another device
    int setting;                     // entry of "Mixer Settings", or kNoSetting
    DWORD defaultValue;              // both channels, when "Mixer Settings" is absent
};

constexpr DWORD kUniform = MIXERCONTROL_CONTROLF_UNIFORM;
constexpr DWORD kHalf = 0x8000;  // the reset level of a volume kept in "Mixer Settings"

// In control ID order.
constexpr ControlSpec kControls[] = {
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kPlayback, 150, 151, Kind::Level, 32, Feature::Always,
     std::nullopt, 0, kHalf},
    {MIXERCONTROL_CONTROLTYPE_MUTE, kUniform, kPlayback, 152, 153, Kind::Switch, 0,
     Feature::Always, std::nullopt, 1, 0},
    {MIXERCONTROL_CONTROLTYPE_BASS, kUniform, kPlayback, 237, 238, Kind::Level, 16,
     Feature::ToneAnd3D, std::nullopt, 2, 0},
    {MIXERCONTROL_CONTROLTYPE_TREBLE, kUniform, kPlayback, 239, 240, Kind::Level, 16,
     Feature::ToneAnd3D, std::nullopt, 3, 0},
    {MIXERCONTROL_CONTROLTYPE_STEREOENH, kUniform, kPlayback, 241, 242, Kind::Switch, 0,
     Feature::ToneAnd3D, std::nullopt, 4, 0},
    {MIXERCONTROL_CONTROLTYPE_FADER, kUniform, kPlayback, 233, 234, Kind::Level, 16,
     Feature::ToneAnd3D, std::nullopt, 24, 0},
    {MIXERCONTROL_CONTROLTYPE_ONOFF, kUniform, kPlayback, 144, 145, Kind::Switch, 0,
     Feature::ZvPort, std::nullopt, 26, 0},
    {MIXERCONTROL_CONTROLTYPE_MUX, kUniform | MIXERCONTROL_CONTROLF_MULTIPLE, kRecording, 154,
     155, Kind::Mux, 0, Feature::Always, std::nullopt, kMuxSetting, 2},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kWave, 162, 163, Kind::Level, 32, Feature::Always,
     VolumeSlot::WaveOut, 8, kHalf},
    {MIXERCONTROL_CONTROLTYPE_MUTE, kUniform, kWave, 164, 165, Kind::Switch, 0, Feature::Always,
     std::nullopt, 9, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kWave, 166, 167, Kind::Meter, 0, Feature::Always,
     std::nullopt, kNoSetting, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kSynth, 168, 169, Kind::Level, 32, Feature::Always,
     VolumeSlot::Synth, 10, kHalf},
    {MIXERCONTROL_CONTROLTYPE_MUTE, kUniform, kSynth, 170, 171, Kind::Switch, 0,
     Feature::Always, std::nullopt, 11, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kCd, 172, 173, Kind::Level, 32, Feature::Always,
     VolumeSlot::AuxCd, 12, kHalf},
    {MIXERCONTROL_CONTROLTYPE_MUTE, kUniform, kCd, 174, 175, Kind::Switch, 0, Feature::Always,
     std::nullopt, 13, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kLine, 158, 159, Kind::Level, 32, Feature::Always,
     VolumeSlot::AuxLine, 14, kHalf},
    {MIXERCONTROL_CONTROLTYPE_MUTE, kUniform, kLine, 160, 161, Kind::Switch, 0,
     Feature::Always, std::nullopt, 15, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kMic, 176, 177, Kind::Level, 32, Feature::Always,
     std::nullopt, 16, kHalf},
    // The microphone is kept out of the playback mix until asked for (no feedback).
    {MIXERCONTROL_CONTROLTYPE_MUTE, kUniform, kMic, 178, 179, Kind::Switch, 0, Feature::Always,
     std::nullopt, 17, 1},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kMono, 302, 303, Kind::Level, 32, Feature::Always,
     std::nullopt, 18, kHalf},
    {MIXERCONTROL_CONTROLTYPE_MUTE, kUniform, kMono, 304, 305, Kind::Switch, 0,
     Feature::Always, std::nullopt, 19, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kRecLine, 192, 193, Kind::Level, 16, Feature::Always,
     std::nullopt, 20, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kRecLine, 195, 194, Kind::Meter, 0, Feature::Always,
     std::nullopt, kNoSetting, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kRecMic, 196, 197, Kind::Level, 16, Feature::Always,
     std::nullopt, 21, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kRecMic, 198, 199, Kind::Meter, 0, Feature::Always,
     std::nullopt, kNoSetting, 0},
    {MIXERCONTROL_CONTROLTYPE_ONOFF, kUniform, kRecMic, 190, 191, Kind::Switch, 0,
     Feature::Always, std::nullopt, 22, 1},
    {MIXERCONTROL_CONTROLTYPE_ONOFF, kUniform, kRecMic, 243, 244, Kind::Switch, 0,
     Feature::Always, std::nullopt, 32, 1},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kRecCd, 200, 201, Kind::Level, 16, Feature::Always,
     std::nullopt, 23, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kRecCd, 203, 202, Kind::Meter, 0, Feature::Always,
     std::nullopt, kNoSetting, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kRecLoop, 204, 205, Kind::Level, 16, Feature::Always,
     std::nullopt, 25, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kRecLoop, 207, 206, Kind::Meter, 0, Feature::Always,
     std::nullopt, kNoSetting, 0},
};
constexpr DWORD kControlCount = sizeof(kControls) / sizeof(kControls[0]);
constexpr DWORD kMuxControl = 7;
static_assert(kControls[kMuxControl].kind == Kind::Mux, "the multiplexer's control ID");

BYTE Items(const ControlSpec& control) {
    return control.kind == Kind::Mux ? kMuxItemCount : 0;
}

// Elements of one channel (the items of a list, else one).
DWORD ElementsPerChannel(const ControlSpec& control) {
    return control.kind == Kind::Mux ? kMuxItemCount : 1;
}

bool IsSigned(const ControlSpec& control) {
    DWORD units = control.type & MIXERCONTROL_CT_UNITS_MASK;
    return units == MIXERCONTROL_CT_UNITS_SIGNED || units == MIXERCONTROL_CT_UNITS_DECIBELS;
}

void Bounds(const ControlSpec& control, DWORD bounds[MIXER_BOUNDS_DWORDS]) {
    std::fill(bounds, bounds + MIXER_BOUNDS_DWORDS, 0u);
    switch (control.kind) {
    case Kind::Level: bounds[1] = kVolumeMax; break;
    case Kind::Switch:
    case Kind::Mux: bounds[1] = 1; break;
    case Kind::Meter:
        bounds[0] = static_cast<DWORD>(kMeterMin);
        bounds[1] = static_cast<DWORD>(kMeterMax);
        break;
    }
}

struct Topology {
    bool hasToneAnd3D = true;
    bool hasZvPort = false;
    bool connected[kLineCount] = {};

    bool Disabled(const ControlSpec& control) const {
        switch (control.feature) {
        case Feature::ToneAnd3D: return !hasToneAnd3D;
        case Feature::ZvPort: return !hasZvPort;
        default: return false;
        }
    }
};

template <typename T>
void Put(std::vector<uint8_t>& block, size_t offset, const T& record) {
    std::memcpy(block.data() + offset, &record, sizeof(T));
}

std::vector<uint8_t> BuildBlock(const Topology& topology) {
    const size_t controlsOffset = MIXER_LINES_OFFSET + sizeof(MixerLineRecord) * kLineCount;
    const size_t textsOffset = controlsOffset + sizeof(MixerControlRecord) * kControlCount;
    const size_t size = textsOffset + sizeof(MixerTextRecord) * kMuxItemCount;
    std::vector<uint8_t> block(size, 0);

    MixerConfigHeader header = {};
    header.dwTotalSize = static_cast<DWORD>(size);
    header.wMid = kManufacturerId;
    header.wPid = kMixerProductId;
    header.vDriverVersion = kDriverVersion;
    header.dwProductNameId = kMixerNameString;
    header.cDestinations = kDestinationCount;
    header.cLines = kLineCount;
    header.cControls = kControlCount;
    Put(block, 0, header);

    for (int id = 0; id < kLineCount; ++id) {
        const LineSpec& spec = kLines[id];
        MixerLineRecord line = {};
        line.bDestination = spec.destination;
        line.bSource = spec.source;
        line.bChannels = spec.channels;
        if (id < static_cast<int>(kDestinationCount)) {
            line.bConnections = static_cast<BYTE>(std::count_if(
                kLines + kDestinationCount, kLines + kLineCount,
                [&](const LineSpec& s) { return s.destination == spec.destination; }));
        }
        line.bControls = static_cast<BYTE>(std::count_if(
            kControls, kControls + kControlCount,
            [&](const ControlSpec& c) { return c.line == id; }));
        line.dwUser = static_cast<DWORD>(id);
        line.sShortNameId = spec.shortName;
        line.sNameId = spec.name;
        line.dwComponentType = spec.componentType;
        line.wTargetType = spec.targetType;
        line.wTargetPid = spec.targetPid;
        line.sTargetNameId = spec.targetName;
        Put(block, MIXER_LINES_OFFSET + sizeof(MixerLineRecord) * id, line);
    }

    for (DWORD id = 0; id < kControlCount; ++id) {
        const ControlSpec& spec = kControls[id];
        MixerControlRecord control = {};
        control.dwControlType = spec.type;
        control.fdwControl = spec.flags | (topology.Disabled(spec) ? MIXERCONTROL_CONTROLF_DISABLED : 0);
        control.bLineId = spec.line;
        control.bItems = Items(spec);
        control.sShortNameId = spec.shortName;
        control.sNameId = spec.name;
        Bounds(spec, control.Bounds);
        control.Metrics[0] = spec.steps;
        if (spec.kind == Kind::Mux) control.dwTextOffset = static_cast<DWORD>(textsOffset);
        Put(block, controlsOffset + sizeof(MixerControlRecord) * id, control);
    }

    for (BYTE item = 0; item < kMuxItemCount; ++item) {
        const LineSpec& source = kLines[kMuxItems[item].line];
        MixerTextRecord text = {};
        text.dwParam1 = kMuxItems[item].line;
        text.dwParam2 = source.componentType;
        text.sNameId = source.name;
        Put(block, textsOffset + sizeof(MixerTextRecord) * item, text);
    }
    return block;
}

// The edit tests make to the block that is handed out (MixerEditBlock).
std::mutex gBlockEditMutex;
std::function<void(std::vector<uint8_t>&)> gBlockEdit;

// ---- The device ---------------------------------------------------------------------------
struct Change {
    WORD message;
    WORD id;
    bool operator==(const Change& other) const { return message == other.message && id == other.id; }
};

class MixerDevice : public KernelDevice {
public:
    explicit MixerDevice(const Topology& topology)
        : KernelDevice(kMixerName, MIXER_DEVICE, false),
          topology_(topology),
          block_(BuildBlock(topology)) {
        for (const ControlSpec& control : kControls) {
            const DWORD count = StoredChannels(control) * ElementsPerChannel(control);
            values_.emplace_back(count, 0);
        }
        LoadSettings();
        lineState_ = LineStates();
        listener_ = SharedHardware().AddListener([this](VolumeSlot slot) { OnSlotChanged(slot); });
        std::lock_guard<std::mutex> lock(gBlockEditMutex);
        gBlockEdit = nullptr;  // a new start hands out the block as built
    }
    ~MixerDevice() override { SharedHardware().RemoveListener(listener_); }

protected:
    void OnDeviceControl(const sim::IrpPtr& irp) override {
        switch (irp->ioControlCode) {
        case IOCTL_MIXER_QUERY_CONFIG: QueryConfig(irp); break;
        case IOCTL_MIXER_READ_VALUES: ReadValues(irp); break;
        case IOCTL_MIXER_QUERY_LINE_STATE: QueryLineState(irp); break;
        case IOCTL_MIXER_WAIT_CHANGE: WaitChange(irp); break;
        default: irp->Complete(ERROR_INVALID_FUNCTION, 0); break;
        }
    }

    // A value write: the offset names the control, the data are its elements.
    void OnWrite(const sim::IrpPtr& irp) override {
        if (irp->offset >= kControlCount) {
            irp->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        const DWORD id = static_cast<DWORD>(irp->offset);
        const ControlSpec& control = kControls[id];
        if (control.kind == Kind::Meter) {
            irp->Complete(ERROR_INVALID_FUNCTION, 0);  // a meter is only read
            return;
        }
        if (topology_.Disabled(control)) {
            irp->Complete(ERROR_NOT_SUPPORTED, 0);
            return;
        }
        std::vector<LONG> elements;
        if (!Elements(irp->input, control, &elements)) {
            irp->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        const DWORD written = static_cast<DWORD>(irp->input.size());
        if (control.slot) {
            // The shared slot tells every listener, us included, when it really changes.
            KernelVolume volume = SlotVolume(control, elements);
            SharedHardware().SetVolume(*control.slot, volume);
            irp->Complete(ERROR_SUCCESS, written);
            return;
        }
        std::vector<Change> changes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (Store(id, elements)) {
                changes.push_back({MM_MIXM_CONTROL_CHANGE, static_cast<WORD>(id)});
                LineChangesLocked(&changes);
            }
        }
        irp->Complete(ERROR_SUCCESS, written);
        if (!changes.empty()) Changed(changes);
    }

    void OnCancel(const sim::IrpPtr& irp) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                auto& pending = it->second.pending;
                auto found = std::find(pending.begin(), pending.end(), irp);
                if (found == pending.end()) continue;
                pending.erase(found);
                // Nobody waits on this handle any more: what it missed is not kept.
                if (pending.empty()) waiting_.erase(it);
                break;
            }
        }
        irp->Complete(ERROR_OPERATION_ABORTED, 0);
    }

    void OnClose(const sim::IrpPtr& irp) override {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(irp->file);
    }

    void OnStop() override {
        std::vector<sim::IrpPtr> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [file, state] : waiting_) {
                held.insert(held.end(), state.pending.begin(), state.pending.end());
            }
            waiting_.clear();
        }
        for (const auto& irp : held) irp->Complete(ERROR_OPERATION_ABORTED, 0);
    }

private:
    // A handle that waits for changes: its outstanding requests, and the changes that came
    // while it had none (between a completion and its next request).
    struct Waiter {
        std::vector<sim::IrpPtr> pending;
        std::deque<Change> missed;
    };
    static constexpr size_t kMissedLimit = 64;

    static DWORD StoredChannels(const ControlSpec& control) {
        return (control.flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : kLines[control.line].channels;
    }

    // ---- Requests -----------------------------------------------------------------------
    void QueryConfig(const sim::IrpPtr& irp) const {
        std::vector<uint8_t> block = block_;
        {
            std::lock_guard<std::mutex> lock(gBlockEditMutex);
            if (gBlockEdit) gBlockEdit(block);
        }
        const DWORD size = static_cast<DWORD>(block.size());
        if (irp->outputLength < sizeof(size)) {
            irp->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
        } else if (irp->outputLength < size) {
            CompleteWith(irp, &size, sizeof(size));  // first the size, then the block
        } else {
            CompleteWith(irp, block.data(), block.size());
        }
    }

    void QueryLineState(const sim::IrpPtr& irp) {
        DWORD line;
        if (!ReadInput(irp, &line)) return;
        if (line >= kLineCount) {
            irp->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        if (irp->outputLength < sizeof(DWORD)) {
            irp->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
            return;
        }
        DWORD state;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state = lineState_[line];
        }
        CompleteWith(irp, &state, sizeof(state));
    }

    void ReadValues(const sim::IrpPtr& irp) {
        DWORD id;
        if (!ReadInput(irp, &id)) return;
        if (id >= kControlCount || irp->outputLength % sizeof(LONG) != 0) {
            irp->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        const ControlSpec& control = kControls[id];
        const DWORD perChannel = ElementsPerChannel(control);
        const DWORD channels = kLines[control.line].channels;
        const DWORD requested = irp->outputLength / sizeof(LONG);
        if (requested != perChannel && requested != perChannel * channels) {
            irp->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        std::vector<LONG> stored = Current(id);
        std::vector<LONG> answer(requested);
        for (DWORD element = 0; element < requested; ++element) {
            const DWORD item = element % perChannel;
            if (requested == perChannel) {
                // One channel asked of a control with more: the louder side.
                LONG value = stored[item];
                for (DWORD channel = 1; channel < StoredChannels(control); ++channel) {
                    value = std::max(value, stored[channel * perChannel + item]);
                }
                answer[element] = value;
            } else {
                const DWORD channel = StoredChannels(control) == 1 ? 0 : element / perChannel;
                answer[element] = stored[channel * perChannel + item];
            }
        }
        CompleteWith(irp, answer.data(), answer.size() * sizeof(LONG));
    }

    void WaitChange(const sim::IrpPtr& irp) {
        MixerNotifyRecord record;
        if (!ReadInput(irp, &record)) return;
        if (irp->outputLength < sizeof(record)) {
            irp->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
            return;
        }
        std::optional<Change> ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Waiter& waiter = waiting_[irp->file];
            if (!waiter.missed.empty()) {
                ready = waiter.missed.front();
                waiter.missed.pop_front();
            } else {
                waiter.pending.push_back(irp);
            }
        }
        if (ready) CompleteChange(irp, *ready);
    }

    void CompleteChange(const sim::IrpPtr& irp, const Change& change) {
        MixerNotifyRecord record = {};
        const DWORD sequence = ++sequence_;
        std::memcpy(record.Kernel, &sequence, sizeof(sequence));
        record.wMessage = change.message;
        record.wId = change.id;
        CompleteWith(irp, &record, sizeof(record));
    }

    // ---- Changes ------------------------------------------------------------------------
    void Changed(const std::vector<Change>& changes) {
        SaveSettings();
        std::vector<std::pair<sim::IrpPtr, Change>> ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Change& change : changes) {
                for (auto& [file, waiter] : waiting_) {
                    if (!waiter.pending.empty()) {
                        for (const auto& irp : waiter.pending) ready.emplace_back(irp, change);
                        waiter.pending.clear();
                    } else if (std::find(waiter.missed.begin(), waiter.missed.end(), change) ==
                                   waiter.missed.end() &&
                               waiter.missed.size() < kMissedLimit) {
                        waiter.missed.push_back(change);
                    }
                }
            }
        }
        for (const auto& [irp, change] : ready) CompleteChange(irp, change);
    }

    void OnSlotChanged(VolumeSlot slot) {
        std::vector<Change> changes;
        for (DWORD id = 0; id < kControlCount; ++id) {
            if (kControls[id].slot == slot) changes.push_back({MM_MIXM_CONTROL_CHANGE, static_cast<WORD>(id)});
        }
        if (!changes.empty()) Changed(changes);
    }

    // Line changes that follow from the values now stored.
    void LineChangesLocked(std::vector<Change>* changes) {
        std::vector<DWORD> now = LineStates();
        for (int line = 0; line < kLineCount; ++line) {
            if (now[line] != lineState_[line]) changes->push_back({MM_MIXM_LINE_CHANGE, static_cast<WORD>(line)});
        }
        lineState_ = now;
    }

    // A source plays while it is not muted; a recording source is live while the
    // multiplexer selects it; an input the card lacks is disconnected.
    std::vector<DWORD> LineStates() const {
        std::vector<DWORD> states(kLineCount, 0);
        for (int line = 0; line < kLineCount; ++line) {
            DWORD state = line < static_cast<int>(kDestinationCount) ? 0 : MIXERLINE_LINEF_SOURCE;
            if (!topology_.connected[line]) {
                states[line] = state | MIXERLINE_LINEF_DISCONNECTED;
                continue;
            }
            bool active = true;
            for (DWORD id = 0; id < kControlCount; ++id) {
                if (kControls[id].line == line && kControls[id].type == MIXERCONTROL_CONTROLTYPE_MUTE &&
                    values_[id][0] != 0) {
                    active = false;
                }
            }
            for (BYTE item = 0; item < kMuxItemCount; ++item) {
                if (kMuxItems[item].line == line && values_[kMuxControl][item] == 0) active = false;
            }
            states[line] = state | (active ? MIXERLINE_LINEF_ACTIVE : 0);
        }
        return states;
    }

    // ---- Values -------------------------------------------------------------------------
    // The elements of a write, as the stored layout of the control (every channel).
    bool Elements(const std::vector<uint8_t>& data, const ControlSpec& control,
                  std::vector<LONG>* elements) const {
        const DWORD perChannel = ElementsPerChannel(control);
        const DWORD channels = kLines[control.line].channels;
        if (data.size() % sizeof(LONG) != 0) return false;
        const DWORD given = static_cast<DWORD>(data.size() / sizeof(LONG));
        if (given != perChannel && given != perChannel * channels) return false;
        std::vector<LONG> raw(given);
        std::memcpy(raw.data(), data.data(), data.size());
        const DWORD stored = StoredChannels(control);
        elements->assign(stored * perChannel, 0);
        for (DWORD channel = 0; channel < stored; ++channel) {
            for (DWORD item = 0; item < perChannel; ++item) {
                // One channel given: it sets them all.
                const DWORD from = given == perChannel ? item : channel * perChannel + item;
                (*elements)[channel * perChannel + item] = Clamp(control, raw[from]);
            }
        }
        if (control.kind == Kind::Mux) SelectOne(elements);
        return true;
    }

    static LONG Clamp(const ControlSpec& control, LONG value) {
        DWORD bounds[MIXER_BOUNDS_DWORDS];
        Bounds(control, bounds);
        if (IsSigned(control)) {
            return std::clamp(value, static_cast<LONG>(bounds[0]), static_cast<LONG>(bounds[1]));
        }
        return static_cast<LONG>(std::clamp(static_cast<DWORD>(value), bounds[0], bounds[1]));
    }

    // A single-select list keeps the first item asked for; asking for none keeps the
    // current choice (an empty vector tells Store so).
    static void SelectOne(std::vector<LONG>* items) {
        auto first = std::find_if(items->begin(), items->end(), [](LONG v) { return v != 0; });
        if (first == items->end()) {
            items->clear();
            return;
        }
        const size_t chosen = static_cast<size_t>(first - items->begin());
        for (size_t i = 0; i < items->size(); ++i) (*items)[i] = i == chosen ? 1 : 0;
    }

    // True when the stored value changed.
    bool Store(DWORD id, const std::vector<LONG>& elements) {
        if (elements.empty() || values_[id] == elements) return false;
        values_[id] = elements;
        return true;
    }

    // A control's elements in its stored layout, shared slots read live.
    std::vector<LONG> Current(DWORD id) {
        const ControlSpec& control = kControls[id];
        if (control.slot) {
            KernelVolume volume = SharedHardware().Volume(*control.slot);
            return {static_cast<LONG>(volume.Left >> 16), static_cast<LONG>(volume.Right >> 16)};
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return values_[id];
    }

    static KernelVolume SlotVolume(const ControlSpec& control, const std::vector<LONG>& elements) {
        const DWORD left = static_cast<DWORD>(elements[0]);
        const DWORD right = static_cast<DWORD>(elements.size() > 1 ? elements[1] : elements[0]);
        return KernelVolume{left << 16, right << 16};
    }

    // ---- "Mixer Settings" ---------------------------------------------------------------
    void LoadSettings() {
        RegistryValue saved;
        const bool present = DriverParameter(kSettingsValue, &saved) && saved.type == REG_BINARY &&
                             saved.data.size() == kSettingsEntries * sizeof(DWORD);
        DWORD entries[kSettingsEntries] = {};
        if (present) std::memcpy(entries, saved.data.data(), sizeof(entries));
        for (DWORD id = 0; id < kControlCount; ++id) {
            const ControlSpec& control = kControls[id];
            if (control.kind == Kind::Meter) continue;
            if (control.slot) {
                // The shared volume keeps what the other device set unless a saved state
                // says otherwise.
                if (present) {
                    const DWORD entry = entries[control.setting];
                    SharedHardware().SetVolume(*control.slot,
                                               KernelVolume{(entry & 0xFFFF) << 16, entry & 0xFFFF0000u});
                }
                continue;
            }
            std::vector<LONG> elements;
            if (control.kind == Kind::Mux) {
                const DWORD code = present ? (entries[control.setting] & 0xFFFF) : control.defaultValue;
                elements.assign(kMuxItemCount, 0);
                for (BYTE item = 0; item < kMuxItemCount; ++item) {
                    if (kMuxItems[item].code == code) elements[item] = 1;
                }
                SelectOne(&elements);
                if (elements.empty()) elements = {0, 1, 0, 0};  // the microphone
            } else {
                const DWORD entry = present ? entries[control.setting]
                                            : (control.defaultValue | (control.defaultValue << 16));
                const DWORD stored = StoredChannels(control);
                for (DWORD channel = 0; channel < stored; ++channel) {
                    const LONG half = static_cast<LONG>(channel == 0 ? (entry & 0xFFFF) : (entry >> 16));
                    elements.push_back(Clamp(control, half));
                }
            }
            values_[id] = elements;
        }
    }

    void SaveSettings() {
        // One save at a time, so that the last state read is the last one written.
        std::lock_guard<std::mutex> saving(settingsMutex_);
        DWORD entries[kSettingsEntries] = {};
        {
            RegistryValue saved;
            if (DriverParameter(kSettingsValue, &saved) && saved.type == REG_BINARY &&
                saved.data.size() == sizeof(entries)) {
                std::memcpy(entries, saved.data.data(), sizeof(entries));  // entries we do not use
            }
        }
        for (DWORD id = 0; id < kControlCount; ++id) {
            const ControlSpec& control = kControls[id];
            if (control.setting == kNoSetting) continue;
            std::vector<LONG> value = Current(id);
            DWORD entry;
            if (control.kind == Kind::Mux) {
                entry = 0;
                for (BYTE item = 0; item < kMuxItemCount; ++item) {
                    if (value[item] != 0) entry = kMuxItems[item].code;
                }
            } else {
                const DWORD left = static_cast<DWORD>(value[0]) & 0xFFFF;
                const DWORD right = static_cast<DWORD>(value.size() > 1 ? value[1] : value[0]) & 0xFFFF;
                entry = left | (StoredChannels(control) > 1 ? right << 16 : 0);
            }
            entries[control.setting] = entry;
        }
        HKEY key;
        if (RegCreateKeyW(HKEY_LOCAL_MACHINE, kCardKeyPath, &key) != ERROR_SUCCESS) return;
        RegSetValueExW(key, kSettingsValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(entries),
                       sizeof(entries));
        RegCloseKey(key);
    }

    const Topology topology_;
    const std::vector<uint8_t> block_;
    std::mutex mutex_;
    std::mutex settingsMutex_;
    std::vector<std::vector<LONG>> values_;  // per control, channel after channel
    std::vector<DWORD> lineState_;
    std::map<sim::FileObject*, Waiter> waiting_;
    std::atomic<DWORD> sequence_{0};
    int listener_ = 0;
};

const DeviceFactoryRegistration kMixerFamilyRegistration(
    kMixerFamily, kMixerOrder, [](const CardDescription& card) {
        std::vector<std::shared_ptr<KernelDevice>> devices;
        if (!card.GetFlag("mixer", true)) return devices;
        Topology topology;
        topology.hasToneAnd3D = card.Get("chip.model", "Corvex2") != "Corvex";
        topology.hasZvPort = card.GetFlag("mixer.zvport", false);
        for (int line = 0; line < kLineCount; ++line) {
            topology.connected[line] = kLines[line].cardKey == nullptr || card.GetFlag(kLines[line].cardKey, true);
        }
        devices.push_back(std::make_shared<MixerDevice>(topology));
        return devices;
    });

}  // namespace

void MixerEditBlock(std::function<void(std::vector<uint8_t>& block)> edit) {
    std::lock_guard<std::mutex> lock(gBlockEditMutex);
    gBlockEdit = std::move(edit);
}

}  // namespace kernel
