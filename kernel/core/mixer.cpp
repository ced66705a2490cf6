// The mixer device of the kernel core: topology, configuration block, values, line states
// and "Mixer Settings".

#include "kernel/core/mixer.h"

namespace {

// Product IDs of the devices the lines lead to (their capability records' wPid).
#define WAVE_OUT_TARGET_PID 0x0061
#define WAVE_IN_TARGET_PID 0x0062
#define AUX_CD_TARGET_PID 0x0051
#define AUX_LINE_TARGET_PID 0x0052

// Levels use the full unsigned 16-bit range, so one channel fits exactly into one half of a "Mixer
// Settings" entry.
#define VOLUME_MAX 0xFFFF
#define METER_MIN (-32768)
#define METER_MAX 32767

// ---- Topology -------------------------------------------------------------------------------
enum LineId {
    // The order is relied on throughout: a LineId indexes kLines, the topology's connected array
    // and lineState. The destinations must stay first, because LineState and CountSources take
    // every number below CORE_MIXER_DESTINATIONS for a destination.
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
static_assert(kLineCount == CORE_MIXER_LINES, "the mixer's lines");

// One row of the fixed topology. CoreMixerBuildBlock copies a row into the line's record, except
// for cardKey, which is handed out only through CoreMixerLineCardKey.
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

// Indexed by LineId. Destinations count their sources when the block is built.
const LineSpec kLines[kLineCount] = {
    {0, 0, 2, 110, 111, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_TARGETTYPE_WAVEOUT,
     WAVE_OUT_TARGET_PID, 101, nullptr},
    {1, 0, 2, 112, 113, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MIXERLINE_TARGETTYPE_WAVEIN,
     WAVE_IN_TARGET_PID, 102, nullptr},
    {0, 0, 2, 120, 121, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, MIXERLINE_TARGETTYPE_WAVEOUT,
     WAVE_OUT_TARGET_PID, 101, nullptr},
    {0, 1, 2, 122, 123, MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER, MIXERLINE_TARGETTYPE_MIDIOUT,
     CORE_SYNTH_PRODUCT_ID, 103, nullptr},
    {0, 2, 2, 126, 127, MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, MIXERLINE_TARGETTYPE_AUX,
     AUX_CD_TARGET_PID, 105, "aux.cd"},
    {0, 3, 2, 118, 119, MIXERLINE_COMPONENTTYPE_SRC_LINE, MIXERLINE_TARGETTYPE_AUX,
     AUX_LINE_TARGET_PID, 104, "aux.line"},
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
enum Kind { kLevel, kSwitch, kMeter, kMux };
// A control whose feature is missing still keeps its row and its ID. Disabled decides from this
// value whether the block flags it and whether writes are refused.
enum Feature { kAlways, kToneAnd3D, kZvPort };

// The recording multiplexer's items: the recording sources, in source order, with the
// source code "Mixer Settings" keeps for each (aux 1, mic 2, line in 4, feedback 8).
struct MuxItem {
    LineId line;
    DWORD code;
};
// An item's position here is its element index in the multiplexer's value and its text's index in
// the block, so all three follow this order. The code is used only in "Mixer Settings": with line
// in chosen, the elements are {1, 0, 0, 0} and the saved code is 4.
const MuxItem kMuxItems[CORE_MIXER_MUX_ITEMS] = {{kRecLine, 4}, {kRecMic, 2}, {kRecCd, 1}, {kRecLoop, 8}};
#define MUX_MICROPHONE 1  // the item a saved state that names no source selects

// Zero cannot mark a missing setting, because entry 0 belongs to the playback volume.
#define NO_SETTING (-1)
#define NOT_SHARED (-1)

// The row's position is the control's ID, which callers use as the write offset and receive in
// change messages. A row inserted in the middle renumbers every later control and also moves the
// row that MUX_CONTROL must name.
struct ControlSpec {
    DWORD type;
    DWORD flags;
    LineId line;
    SHORT shortName;
    SHORT name;
    Kind kind;
    DWORD steps;
    Feature feature;
    // With a slot set, the entry in CoreMixerState::values stays zero and is not the volume. The
    // real value comes from the slot through CoreMixerCurrent.
    int slot;          // the CoreVolumeSlot of a volume shared with another device, or NOT_SHARED
    int setting;       // entry of "Mixer Settings", or NO_SETTING
    // For the multiplexer this is a source code from kMuxItems and not a level: its default 2
    // selects the microphone.
    DWORD defaultValue;  // both channels, when "Mixer Settings" is absent
};

// A uniform control keeps one value for all channels, even on a stereo line. StoredChannels turns
// this flag into the storage layout.
#define UNIFORM MIXERCONTROL_CONTROLF_UNIFORM
#define HALF 0x8000  // the reset level of a volume kept in "Mixer Settings"

// In control ID order.
const ControlSpec kControls[] = {
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kPlayback, 150, 151, kLevel, 32, kAlways, NOT_SHARED, 0, HALF},
    {MIXERCONTROL_CONTROLTYPE_MUTE, UNIFORM, kPlayback, 152, 153, kSwitch, 0, kAlways, NOT_SHARED, 1, 0},
    {MIXERCONTROL_CONTROLTYPE_BASS, UNIFORM, kPlayback, 237, 238, kLevel, 16, kToneAnd3D, NOT_SHARED, 2, 0},
    {MIXERCONTROL_CONTROLTYPE_TREBLE, UNIFORM, kPlayback, 239, 240, kLevel, 16, kToneAnd3D, NOT_SHARED, 3, 0},
    {MIXERCONTROL_CONTROLTYPE_STEREOENH, UNIFORM, kPlayback, 241, 242, kSwitch, 0, kToneAnd3D, NOT_SHARED, 4, 0},
    {MIXERCONTROL_CONTROLTYPE_FADER, UNIFORM, kPlayback, 233, 234, kLevel, 16, kToneAnd3D, NOT_SHARED, 24, 0},
    {MIXERCONTROL_CONTROLTYPE_ONOFF, UNIFORM, kPlayback, 144, 145, kSwitch, 0, kZvPort, NOT_SHARED, 26, 0},
    {MIXERCONTROL_CONTROLTYPE_MUX, UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE, kRecording, 154, 155, kMux, 0,
     kAlways, NOT_SHARED, 5, 2},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kWave, 162, 163, kLevel, 32, kAlways, CoreSlotWaveOut, 8, HALF},
    {MIXERCONTROL_CONTROLTYPE_MUTE, UNIFORM, kWave, 164, 165, kSwitch, 0, kAlways, NOT_SHARED, 9, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kWave, 166, 167, kMeter, 0, kAlways, NOT_SHARED, NO_SETTING, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kSynth, 168, 169, kLevel, 32, kAlways, CoreSlotSynth, 10, HALF},
    {MIXERCONTROL_CONTROLTYPE_MUTE, UNIFORM, kSynth, 170, 171, kSwitch, 0, kAlways, NOT_SHARED, 11, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kCd, 172, 173, kLevel, 32, kAlways, CoreSlotAuxCd, 12, HALF},
    {MIXERCONTROL_CONTROLTYPE_MUTE, UNIFORM, kCd, 174, 175, kSwitch, 0, kAlways, NOT_SHARED, 13, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kLine, 158, 159, kLevel, 32, kAlways, CoreSlotAuxLine, 14, HALF},
    {MIXERCONTROL_CONTROLTYPE_MUTE, UNIFORM, kLine, 160, 161, kSwitch, 0, kAlways, NOT_SHARED, 15, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kMic, 176, 177, kLevel, 32, kAlways, NOT_SHARED, 16, HALF},
    // The microphone is kept out of the playback mix until asked for (no feedback).
    {MIXERCONTROL_CONTROLTYPE_MUTE, UNIFORM, kMic, 178, 179, kSwitch, 0, kAlways, NOT_SHARED, 17, 1},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kMono, 302, 303, kLevel, 32, kAlways, NOT_SHARED, 18, HALF},
    {MIXERCONTROL_CONTROLTYPE_MUTE, UNIFORM, kMono, 304, 305, kSwitch, 0, kAlways, NOT_SHARED, 19, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kRecLine, 192, 193, kLevel, 16, kAlways, NOT_SHARED, 20, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kRecLine, 195, 194, kMeter, 0, kAlways, NOT_SHARED, NO_SETTING, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kRecMic, 196, 197, kLevel, 16, kAlways, NOT_SHARED, 21, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kRecMic, 198, 199, kMeter, 0, kAlways, NOT_SHARED, NO_SETTING, 0},
    {MIXERCONTROL_CONTROLTYPE_ONOFF, UNIFORM, kRecMic, 190, 191, kSwitch, 0, kAlways, NOT_SHARED, 22, 1},
    {MIXERCONTROL_CONTROLTYPE_ONOFF, UNIFORM, kRecMic, 243, 244, kSwitch, 0, kAlways, NOT_SHARED, 32, 1},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kRecCd, 200, 201, kLevel, 16, kAlways, NOT_SHARED, 23, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kRecCd, 203, 202, kMeter, 0, kAlways, NOT_SHARED, NO_SETTING, 0},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kRecLoop, 204, 205, kLevel, 16, kAlways, NOT_SHARED, 25, 0},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, 0, kRecLoop, 207, 206, kMeter, 0, kAlways, NOT_SHARED, NO_SETTING, 0},
};
static_assert(sizeof(kControls) / sizeof(kControls[0]) == CORE_MIXER_CONTROLS, "the mixer's controls");
// Index of the multiplexer's row in kControls. LineState reads the selected recording source
// through it, so it must be adjusted when a row is added or removed before that one.
#define MUX_CONTROL 7

// Tells whether the card lacks the stage a control needs. The block and the write check both ask
// here, so a control shown as disabled is also one that refuses writes.
bool Disabled(const CoreMixerTopology* topology, const ControlSpec& control) {
    switch (control.feature) {
    case kToneAnd3D: return !topology->hasToneAnd3D;
    case kZvPort: return !topology->hasZvPort;
    default: return false;
    }
}

// Elements of one channel (the items of a list, else one).
DWORD ElementsPerChannel(const ControlSpec& control) {
    return control.kind == kMux ? CORE_MIXER_MUX_ITEMS : 1;
}

// The number of channels kept, which can be fewer than the line has: a mute on a stereo line keeps
// 1, its volume keeps 2.
DWORD StoredChannels(const ControlSpec& control) {
    return (control.flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : kLines[control.line].channels;
}

// The result must not exceed CORE_MIXER_ELEMENTS, the size of the array in CoreMixerValue. A
// stereo volume needs 2 x 1 = 2 and the uniform multiplexer 1 x 4 = 4; a list kept per channel on
// a stereo line would need 8 and not fit.
DWORD StoredElements(const ControlSpec& control) {
    return StoredChannels(control) * ElementsPerChannel(control);
}

// The units are part of the control type itself. They decide whether the bounds, which are stored
// as DWORDs, are compared as signed or unsigned numbers.
bool IsSigned(const ControlSpec& control) {
    DWORD units = control.type & MIXERCONTROL_CT_UNITS_MASK;
    return units == MIXERCONTROL_CT_UNITS_SIGNED || units == MIXERCONTROL_CT_UNITS_DECIBELS;
}

// Entry 0 is the lowest and entry 1 the highest value; the rest stay zero. The same array serves
// Clamp and the control's record in the block, so what callers are told and what is enforced
// agree.
void Bounds(const ControlSpec& control, DWORD bounds[MIXER_BOUNDS_DWORDS]) {
    for (int i = 0; i < MIXER_BOUNDS_DWORDS; ++i) bounds[i] = 0;
    switch (control.kind) {
    case kLevel: bounds[1] = VOLUME_MAX; break;
    case kSwitch:
    case kMux: bounds[1] = 1; break;
    case kMeter:
        // The negative limit is kept as its 32-bit pattern, 0xFFFF8000. A reader has to cast it
        // back to LONG to get -32768.
        bounds[0] = static_cast<DWORD>(static_cast<LONG>(METER_MIN));
        bounds[1] = static_cast<DWORD>(METER_MAX);
        break;
    }
}

// Brings a value into the control's bounds instead of rejecting it. A switch given 5 becomes 1,
// and a level given 0x12345 becomes 0xFFFF.
LONG Clamp(const ControlSpec& control, LONG value) {
    DWORD bounds[MIXER_BOUNDS_DWORDS];
    Bounds(control, bounds);
    if (IsSigned(control)) {
        const LONG low = static_cast<LONG>(bounds[0]);
        const LONG high = static_cast<LONG>(bounds[1]);
        return value < low ? low : value > high ? high : value;
    }
    // With unsigned units a negative input is a very large number and ends at the upper bound, not
    // at 0: -1 on a level gives 0xFFFF.
    const DWORD raw = static_cast<DWORD>(value);
    return static_cast<LONG>(raw < bounds[0] ? bounds[0] : raw > bounds[1] ? bounds[1] : raw);
}

// A single-select list keeps the first item asked for; asking for none keeps the current
// choice (count 0).
void SelectOne(CoreMixerValue* value) {
    // The count serves as the mark for "nothing found yet", since no valid index equals it. The
    // loop stops at the first nonzero item, so {0, 1, 0, 1} becomes {0, 1, 0, 0}.
    DWORD chosen = value->count;
    for (DWORD i = 0; i < value->count && chosen == value->count; ++i) {
        if (value->elements[i] != 0) chosen = i;
    }
    // Callers must handle the count of 0: CoreMixerStore then changes nothing, and CoreMixerStart
    // falls back to the microphone.
    if (chosen == value->count) {
        value->count = 0;
        return;
    }
    for (DWORD i = 0; i < value->count; ++i) value->elements[i] = i == chosen ? 1 : 0;
}

// Compares only the elements within the count; whatever lies behind them does not matter.
bool SameValue(const CoreMixerValue* a, const CoreMixerValue* b) {
    if (a->count != b->count) return false;
    for (DWORD i = 0; i < a->count; ++i) {
        if (a->elements[i] != b->elements[i]) return false;
    }
    return true;
}

// A source plays while it is not muted; a recording source is live while the multiplexer
// selects it; an input the card lacks is disconnected.
DWORD LineState(const CoreMixerState* state, DWORD line) {
    // The result depends on the topology, the mutes and the multiplexer, so both parts of the
    // state must be filled in before this is called. A muted destination does not make its sources
    // inactive: each line looks only at its own mute.
    DWORD flags = line < CORE_MIXER_DESTINATIONS ? 0 : MIXERLINE_LINEF_SOURCE;
    // This comes before the mute and multiplexer checks, so a disconnected line is not reported as
    // active even when it is unmuted or selected.
    if (!state->topology.connected[line]) return flags | MIXERLINE_LINEF_DISCONNECTED;
    bool active = true;
    for (DWORD id = 0; id < CORE_MIXER_CONTROLS; ++id) {
        // Element 0 is enough because every mute in kControls is uniform.
        if (static_cast<DWORD>(kControls[id].line) == line &&
            kControls[id].type == MIXERCONTROL_CONTROLTYPE_MUTE && state->values[id].elements[0] != 0) {
            active = false;
        }
    }
    // Only the recording sources appear in kMuxItems. For every other line this loop finds no
    // match and leaves the result alone.
    for (DWORD item = 0; item < CORE_MIXER_MUX_ITEMS; ++item) {
        if (static_cast<DWORD>(kMuxItems[item].line) == line && state->values[MUX_CONTROL].elements[item] == 0) {
            active = false;
        }
    }
    return flags | (active ? MIXERLINE_LINEF_ACTIVE : 0);
}

// Counting starts behind the destinations because their own rows also carry a destination number
// and would count themselves. The table gives 6 sources for playback and 4 for recording.
BYTE CountSources(DWORD destination) {
    BYTE count = 0;
    for (DWORD line = CORE_MIXER_DESTINATIONS; line < CORE_MIXER_LINES; ++line) {
        if (kLines[line].destination == destination) ++count;
    }
    return count;
}

BYTE CountControls(DWORD line) {
    BYTE count = 0;
    for (DWORD id = 0; id < CORE_MIXER_CONTROLS; ++id) {
        if (static_cast<DWORD>(kControls[id].line) == line) ++count;
    }
    return count;
}

}  // namespace

void CoreMixerTopologyOf(const CoreCard* card, CoreMixerTopology* topology) {
    CoreZero(topology, sizeof *topology);
    topology->hasToneAnd3D = card->model != CoreChipCorvex;
    topology->hasZvPort = card->mixerZvPort;
    for (DWORD line = 0; line < CORE_MIXER_LINES; ++line) {
        topology->connected[line] = CoreCardHasInput(card, kLines[line].cardKey);
    }
}

void CoreMixerBuildBlock(const CoreMixerTopology* topology, uint8_t block[CORE_MIXER_BLOCK_BYTES]) {
    // The block is laid out as header, lines, controls and item texts, without gaps after the line
    // offset. CORE_MIXER_BLOCK_BYTES adds up the same parts, so a new section has to be entered in
    // both places.
    const size_t controlsOffset = MIXER_LINES_OFFSET + sizeof(MixerLineRecord) * CORE_MIXER_LINES;
    const size_t textsOffset = controlsOffset + sizeof(MixerControlRecord) * CORE_MIXER_CONTROLS;
    CoreZero(block, CORE_MIXER_BLOCK_BYTES);

    MixerConfigHeader header;
    // Each record is cleared before it is filled, so fields not set here, and padding, go out as
    // zero and not as leftover stack contents. It is built in a local variable and copied, because
    // the byte block promises no alignment.
    CoreZero(&header, sizeof header);
    header.dwTotalSize = static_cast<DWORD>(CORE_MIXER_BLOCK_BYTES);
    header.wMid = CORE_MANUFACTURER_ID;
    header.wPid = CORE_MIXER_PRODUCT_ID;
    header.vDriverVersion = CORE_DRIVER_VERSION;
    header.dwProductNameId = CORE_MIXER_NAME_STRING;
    header.cDestinations = CORE_MIXER_DESTINATIONS;
    header.cLines = CORE_MIXER_LINES;
    header.cControls = CORE_MIXER_CONTROLS;
    CoreCopy(block, &header, sizeof header);

    for (DWORD id = 0; id < CORE_MIXER_LINES; ++id) {
        const LineSpec& spec = kLines[id];
        MixerLineRecord line;
        CoreZero(&line, sizeof line);
        line.bDestination = spec.destination;
        line.bSource = spec.source;
        line.bChannels = spec.channels;
        // Sources keep 0 connections from the clearing above; only destinations have lines leading
        // into them.
        if (id < CORE_MIXER_DESTINATIONS) line.bConnections = CountSources(spec.destination);
        line.bControls = CountControls(id);
        // The line's index, which is also the number CoreMixerQueryLineState expects as its input.
        line.dwUser = id;
        line.sShortNameId = spec.shortName;
        line.sNameId = spec.name;
        line.dwComponentType = spec.componentType;
        line.wTargetType = spec.targetType;
        line.wTargetPid = spec.targetPid;
        line.sTargetNameId = spec.targetName;
        CoreCopy(block + MIXER_LINES_OFFSET + sizeof(MixerLineRecord) * id, &line, sizeof line);
    }

    for (DWORD id = 0; id < CORE_MIXER_CONTROLS; ++id) {
        const ControlSpec& spec = kControls[id];
        MixerControlRecord control;
        CoreZero(&control, sizeof control);
        control.dwControlType = spec.type;
        // A missing feature only sets a flag. Leaving the record out would shift the IDs of the
        // controls behind it.
        control.fdwControl = spec.flags | (Disabled(topology, spec) ? MIXERCONTROL_CONTROLF_DISABLED : 0);
        control.bLineId = static_cast<BYTE>(spec.line);
        control.bItems = spec.kind == kMux ? CORE_MIXER_MUX_ITEMS : 0;
        control.sShortNameId = spec.shortName;
        control.sNameId = spec.name;
        Bounds(spec, control.Bounds);
        control.Metrics[0] = spec.steps;
        // The offset counts from the start of the block. It can be the start of the whole text
        // section because the table has a single list control.
        if (spec.kind == kMux) control.dwTextOffset = static_cast<DWORD>(textsOffset);
        CoreCopy(block + controlsOffset + sizeof(MixerControlRecord) * id, &control, sizeof control);
    }

    // The texts follow kMuxItems, so text n describes element n of the multiplexer's value. Name
    // and component type are taken from the source line, which keeps an item named like the line
    // it selects.
    for (DWORD item = 0; item < CORE_MIXER_MUX_ITEMS; ++item) {
        const LineSpec& source = kLines[kMuxItems[item].line];
        MixerTextRecord text;
        CoreZero(&text, sizeof text);
        text.dwParam1 = static_cast<DWORD>(kMuxItems[item].line);
        text.dwParam2 = source.componentType;
        text.sNameId = source.name;
        CoreCopy(block + textsOffset + sizeof(MixerTextRecord) * item, &text, sizeof text);
    }
}

void CoreMixerStart(CoreMixerState* state, const CoreMixerTopology* topology,
                    const DWORD* settings, const CoreVolumes* volumes) {
    CoreZero(state, sizeof *state);
    state->topology = *topology;
    for (DWORD id = 0; id < CORE_MIXER_CONTROLS; ++id) {
        const ControlSpec& control = kControls[id];
        CoreMixerValue* value = &state->values[id];
        // The count is set for meters and shared volumes too, though their elements stay zero
        // here.
        value->count = StoredElements(control);
        if (control.kind == kMeter) continue;
        if (control.slot != NOT_SHARED) {
            // The shared volume keeps what the other device set unless a saved state says
            // otherwise.
            if (settings != nullptr) {
                // An entry holds 16 bits per side, while the slot expects them in the upper half
                // of 32 bits. Entry 0x80004000 gives Left 0x40000000 and Right 0x80000000.
                const DWORD entry = settings[control.setting];
                KernelVolume volume = {(entry & 0xFFFF) << 16, entry & 0xFFFF0000u};
                volumes->Set(volumes->context, static_cast<CoreVolumeSlot>(control.slot), volume);
            }
            continue;
        }
        if (control.kind == kMux) {
            // Only the low half carries the source code; the high half is ignored.
            const DWORD code = settings != nullptr ? (settings[control.setting] & 0xFFFF) : control.defaultValue;
            for (DWORD item = 0; item < CORE_MIXER_MUX_ITEMS; ++item) {
                value->elements[item] = kMuxItems[item].code == code ? 1 : 0;
            }
            SelectOne(value);
            // A saved code that matches no item, such as 3, leaves every element zero, and
            // SelectOne then sets the count to 0. The count has to be restored along with the
            // choice, or the multiplexer would be kept as an empty value.
            if (value->count == 0) {
                value->count = CORE_MIXER_MUX_ITEMS;
                value->elements[MUX_MICROPHONE] = 1;
            }
            continue;
        }
        // The default is doubled into both halves, so HALF becomes 0x80008000 and the loop below
        // can treat defaults and saved entries alike.
        const DWORD entry = settings != nullptr ? settings[control.setting]
                                                : (control.defaultValue | (control.defaultValue << 16));
        for (DWORD channel = 0; channel < value->count; ++channel) {
            // Controls that keep one channel use only the low half. Saved values are clamped like
            // written ones, so a switch saved as 0x8000 starts as 1.
            const LONG half = static_cast<LONG>(channel == 0 ? (entry & 0xFFFF) : (entry >> 16));
            value->elements[channel] = Clamp(control, half);
        }
    }
    // This runs last because LineState needs the finished values. The results are the baseline
    // against which CoreMixerStore later detects line changes.
    for (DWORD line = 0; line < CORE_MIXER_LINES; ++line) state->lineState[line] = LineState(state, line);
}

// Three cases by buffer length: below 4 bytes is an error, below the block's size gets just the
// 4-byte total, and anything larger gets the whole block. A caller can therefore ask with a DWORD,
// allocate, and ask again.
DWORD CoreMixerQueryConfig(const void* block, size_t size, CoreRequest* request) {
    request->answered = 0;
    const DWORD total = static_cast<DWORD>(size);
    if (request->outputLength < sizeof total) return ERROR_INSUFFICIENT_BUFFER;
    if (request->outputLength < size) return CoreAnswer(request, &total, sizeof total);
    return CoreAnswer(request, block, size);
}

DWORD CoreMixerQueryLineState(const CoreMixerState* state, CoreRequest* request) {
    request->answered = 0;
    DWORD line;
    if (request->inputLength < sizeof line || request->input == nullptr) return ERROR_INVALID_PARAMETER;
    CoreCopy(&line, request->input, sizeof line);
    // The number comes from the caller and is used as an array index below, so it must be checked
    // first.
    if (line >= CORE_MIXER_LINES) return ERROR_INVALID_PARAMETER;
    if (request->outputLength < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    return CoreAnswer(request, &state->lineState[line], sizeof(DWORD));
}

// The slot is written only when the answer is true; an unknown ID counts as not shared.
bool CoreMixerShared(DWORD id, CoreVolumeSlot* slot) {
    if (id >= CORE_MIXER_CONTROLS || kControls[id].slot == NOT_SHARED) return false;
    *slot = static_cast<CoreVolumeSlot>(kControls[id].slot);
    return true;
}

DWORD CoreMixerReadTarget(const CoreRequest* request, DWORD* id) {
    if (request->inputLength < sizeof *id || request->input == nullptr) return ERROR_INVALID_PARAMETER;
    CoreCopy(id, request->input, sizeof *id);
    // The ID is checked before it indexes kControls, and an output length that is no whole number
    // of elements is refused.
    if (*id >= CORE_MIXER_CONTROLS || request->outputLength % sizeof(LONG) != 0) return ERROR_INVALID_PARAMETER;
    const ControlSpec& control = kControls[*id];
    const DWORD perChannel = ElementsPerChannel(control);
    const DWORD requested = static_cast<DWORD>(request->outputLength / sizeof(LONG));
    // The caller chooses between one channel and all channels of the line by the buffer's size. A
    // stereo volume accepts 1 or 2 elements, the multiplexer 4 or 8; an empty buffer matches
    // neither. CoreMixerAnswerValues relies on this check.
    if (requested != perChannel && requested != perChannel * kLines[control.line].channels) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// The ID must already be checked. This is the one place that hides where a value lives, so both
// reads and saving go through it.
void CoreMixerCurrent(const CoreMixerState* state, const CoreVolumes* volumes, DWORD id,
                      CoreMixerValue* value) {
    const ControlSpec& control = kControls[id];
    if (control.slot != NOT_SHARED) {
        KernelVolume volume = volumes->Get(volumes->context, static_cast<CoreVolumeSlot>(control.slot));
        // Both channels can be filled in without asking the table, because every control with a
        // slot sits on a stereo line.
        value->count = 2;
        value->elements[0] = static_cast<LONG>(volume.Left >> 16);
        value->elements[1] = static_cast<LONG>(volume.Right >> 16);
        return;
    }
    *value = state->values[id];
}

// Expects a request that CoreMixerReadTarget accepted. That limits the elements to 8, the size of
// the answer array, which the final length also depends on.
DWORD CoreMixerAnswerValues(DWORD id, const CoreMixerValue* current, CoreRequest* request) {
    const ControlSpec& control = kControls[id];
    const DWORD perChannel = ElementsPerChannel(control);
    const DWORD stored = StoredChannels(control);
    const DWORD requested = static_cast<DWORD>(request->outputLength / sizeof(LONG));
    LONG answer[CORE_MIXER_ELEMENTS * 2];
    for (DWORD element = 0; element < requested && element < CORE_MIXER_ELEMENTS * 2; ++element) {
        const DWORD item = element % perChannel;
        if (requested == perChannel) {
            // One channel asked of a control with more: the louder side.
            LONG value = current->elements[item];
            // A volume of {0x4000, 0x8000} read as one channel answers 0x8000. Controls that store
            // one channel skip this loop.
            for (DWORD channel = 1; channel < stored; ++channel) {
                const LONG other = current->elements[channel * perChannel + item];
                if (other > value) value = other;
            }
            answer[element] = value;
        } else {
            // A uniform control repeats its one stored channel: a mute read with 2 elements
            // answers the same value twice, and the multiplexer read with 8 repeats its 4 items.
            const DWORD channel = stored == 1 ? 0 : element / perChannel;
            answer[element] = current->elements[channel * perChannel + item];
        }
    }
    return CoreAnswer(request, answer, requested * sizeof(LONG));
}

DWORD CoreMixerCheckWrite(const CoreMixerTopology* topology, ULONGLONG offset, const void* data,
                          size_t length, DWORD* id, CoreMixerValue* value) {
    // The full 64-bit offset is compared before it is narrowed. Otherwise 0x100000003 would be cut
    // down to control 3.
    if (offset >= CORE_MIXER_CONTROLS) return ERROR_INVALID_PARAMETER;
    *id = static_cast<DWORD>(offset);
    const ControlSpec& control = kControls[*id];
    if (control.kind == kMeter) return ERROR_INVALID_FUNCTION;  // a meter is only read
    if (Disabled(topology, control)) return ERROR_NOT_SUPPORTED;
    const DWORD perChannel = ElementsPerChannel(control);
    const DWORD channels = kLines[control.line].channels;
    if (length % sizeof(LONG) != 0) return ERROR_INVALID_PARAMETER;
    const DWORD given = static_cast<DWORD>(length / sizeof(LONG));
    // The same two sizes are accepted as for reading. A write without data has 0 elements and
    // fails here, before any byte is read.
    if (given != perChannel && given != perChannel * channels) return ERROR_INVALID_PARAMETER;
    const DWORD stored = StoredChannels(control);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    value->count = stored * perChannel;
    // The loop runs over the channels kept, not those given. For a uniform control written with
    // both channels, only the first is used: a mute given {1, 0} is stored as 1.
    for (DWORD channel = 0; channel < stored; ++channel) {
        for (DWORD item = 0; item < perChannel; ++item) {
            // One channel given: it sets them all.
            const DWORD from = given == perChannel ? item : channel * perChannel + item;
            LONG raw;
            // Copied byte by byte into a LONG, so the caller's data need not be aligned.
            CoreCopy(&raw, bytes + from * sizeof(LONG), sizeof raw);
            value->elements[channel * perChannel + item] = Clamp(control, raw);
        }
    }
    // Clamping has already reduced each item to 0 or 1. When no item is chosen the write still
    // succeeds, with a count of 0.
    if (control.kind == kMux) SelectOne(value);
    return ERROR_SUCCESS;
}

// Expects clamped values: at most 0xFFFF, so the shift loses no bits, and full level becomes
// 0xFFFF0000. A value with one channel sets both sides. Nothing is written to the mixer state
// here.
void CoreMixerSetShared(const CoreVolumes* volumes, CoreVolumeSlot slot, const CoreMixerValue* value) {
    const DWORD left = static_cast<DWORD>(value->elements[0]);
    const DWORD right = static_cast<DWORD>(value->count > 1 ? value->elements[1] : value->elements[0]);
    KernelVolume volume = {left << 16, right << 16};
    volumes->Set(volumes->context, slot, volume);
}

size_t CoreMixerStore(CoreMixerState* state, DWORD id, const CoreMixerValue* value,
                      CoreMixerChange changes[CORE_MIXER_MAX_CHANGES]) {
    if (value->count == 0 || SameValue(&state->values[id], value)) return 0;
    // The value must be stored before the loop below, since LineState reads it from the state.
    state->values[id] = *value;
    size_t count = 0;
    changes[count++] = {static_cast<WORD>(MM_MIXM_CONTROL_CHANGE), static_cast<WORD>(id)};
    // All lines are checked because one control can affect several: moving the multiplexer from
    // one connected source to another changes both lines. With the control's own change that makes
    // at most 1 + 12 entries, just what the array holds.
    for (DWORD line = 0; line < CORE_MIXER_LINES; ++line) {
        const DWORD now = LineState(state, line);
        if (now == state->lineState[line]) continue;
        // Moves the baseline forward; without this the same line change would be reported again on
        // the next store.
        state->lineState[line] = now;
        changes[count++] = {static_cast<WORD>(MM_MIXM_LINE_CHANGE), static_cast<WORD>(line)};
    }
    return count;
}

// Only control changes are reported, because line states do not depend on volumes. The wave output
// slot, for instance, yields control 8.
size_t CoreMixerSlotChanges(CoreVolumeSlot slot, CoreMixerChange changes[CORE_MIXER_MAX_CHANGES]) {
    size_t count = 0;
    for (DWORD id = 0; id < CORE_MIXER_CONTROLS && count < CORE_MIXER_MAX_CHANGES; ++id) {
        if (kControls[id].slot == static_cast<int>(slot)) {
            changes[count++] = {static_cast<WORD>(MM_MIXM_CONTROL_CHANGE), static_cast<WORD>(id)};
        }
    }
    return count;
}

// The counterpart of CoreMixerStart: both use the same entry numbers, halves and source codes, so
// a change to the format has to be made in both.
void CoreMixerSettings(const CoreMixerState* state, const CoreVolumes* volumes,
                       DWORD entries[CORE_MIXER_SETTINGS]) {
    for (DWORD id = 0; id < CORE_MIXER_CONTROLS; ++id) {
        const ControlSpec& control = kControls[id];
        // This skips the meters. Entries 6, 7 and 27 to 31 belong to no control and are not
        // written either, so the caller should fill the array beforehand.
        if (control.setting == NO_SETTING) continue;
        CoreMixerValue value;
        CoreMixerCurrent(state, volumes, id, &value);
        DWORD entry = 0;
        if (control.kind == kMux) {
            for (DWORD item = 0; item < CORE_MIXER_MUX_ITEMS; ++item) {
                if (value.elements[item] != 0) entry = kMuxItems[item].code;
            }
        } else {
            const DWORD left = static_cast<DWORD>(value.elements[0]) & 0xFFFF;
            const DWORD right = static_cast<DWORD>(value.count > 1 ? value.elements[1] : value.elements[0]) & 0xFFFF;
            // Controls that keep one channel leave the high half 0, which CoreMixerStart does not
            // read for them. A stereo volume of {0x4000, 0x8000} becomes 0x80004000.
            entry = left | (StoredChannels(control) > 1 ? right << 16 : 0);
        }
        entries[control.setting] = entry;
    }
}

// Both buffers must hold a whole record, since CoreMixerAnswerChange later answers with one. The
// input's contents are not examined here.
DWORD CoreMixerCheckWait(const CoreRequest* request) {
    if (request->inputLength < sizeof(MixerNotifyRecord) || request->input == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (request->outputLength < sizeof(MixerNotifyRecord)) return ERROR_INSUFFICIENT_BUFFER;
    return ERROR_SUCCESS;
}

DWORD CoreMixerAnswerChange(const CoreMixerChange* change, DWORD sequence, CoreRequest* request) {
    MixerNotifyRecord record;
    CoreZero(&record, sizeof record);
    // The sequence number goes into the first bytes of the Kernel field; the rest of that field
    // stays zero.
    CoreCopy(record.Kernel, &sequence, sizeof sequence);
    record.wMessage = change->message;
    record.wId = change->id;
    return CoreAnswer(request, &record, sizeof record);
}

// Must run before a list is first used. The old entries may stay in the array, because only those
// within the count are ever read.
void CoreMixerMissedClear(CoreMixerMissed* missed) {
    missed->first = 0;
    missed->count = 0;
}

// Keeps a ring that starts at `first`. When it is full the new change is dropped and the older
// ones stay. The mixer's own changes cannot fill it: 31 controls and 12 lines make 43 different
// changes for 64 places.
void CoreMixerMissedAdd(CoreMixerMissed* missed, const CoreMixerChange* change) {
    if (missed->count == CORE_MIXER_MISSED) return;
    for (DWORD i = 0; i < missed->count; ++i) {
        // The index wraps around the end of the array: with first at 60, the entry for i = 5 lies
        // in place 1.
        const CoreMixerChange& kept = missed->changes[(missed->first + i) % CORE_MIXER_MISSED];
        // A change names only what changed, not the new value, so one notice is enough for several
        // changes. It keeps its earlier place in the order.
        if (kept.message == change->message && kept.id == change->id) return;
    }
    missed->changes[(missed->first + missed->count) % CORE_MIXER_MISSED] = *change;
    ++missed->count;
}

// On an empty list the caller's change is left untouched.
bool CoreMixerMissedTake(CoreMixerMissed* missed, CoreMixerChange* change) {
    if (missed->count == 0) return false;
    *change = missed->changes[missed->first];
    missed->first = (missed->first + 1) % CORE_MIXER_MISSED;
    --missed->count;
    return true;
}
