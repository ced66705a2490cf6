// Capabilities, line and control descriptions of the kernel model's topology.

#include "kernel/wave.h"
#include "tests/mixer/mixer_support.h"

namespace {

using namespace mixertest;

// A line query by target, as the multimedia system fills it in for MIXER_GETLINEINFOF_TARGETTYPE:
// type, product and version, and the first `nameChars` characters of the product name.
MIXERLINEW ByTarget(DWORD type, WORD mid, WORD pid, MMVERSION version, const WCHAR* name, size_t nameChars) {
    // Zeroing the whole structure first matters: characters after the copied name stay 0 and end
    // it. The 15 characters of "Corvex Playback" fill szPname[0] to [14] and [15] is the
    // terminator. The fields not set here go into the query as 0.
    MIXERLINEW line = {};
    line.Target.dwType = type;
    line.Target.wMid = mid;
    line.Target.wPid = pid;
    line.Target.vDriverVersion = version;
    // There is no bounds check, so `nameChars` must not exceed MAXPNAMELEN, the length of szPname.
    // A name passed without its terminator must be shorter than that, or nothing ends it.
    std::copy(name, name + nameChars, line.Target.szPname);
    return line;
}

// Fill pattern for memory the driver may or may not write. It is nonzero, so it differs from a
// cleared field, and it reads as 0xA5A5 in a WORD or WCHAR and 0xA5A5A5A5 in a DWORD.
constexpr BYTE kSentinel = 0xA5;

// The second message parameter is the number of bytes the caller has room for. The test calls once
// with less than a MIXERCAPSW and once with more, and checks the bytes on the far side of each
// limit.
TEST_F(MixerTest, DevCapsAreCutToTheCallersSize) {
    struct {
        MIXERCAPSW caps;
        BYTE beyond[16];
    } record;
    std::memset(&record, kSentinel, sizeof(record));
    // Ten bytes end in the middle of the structure: wMid takes 2, wPid 2, vDriverVersion 4, and
    // the last 2 hold the first character of szPname. The call must still succeed.
    ASSERT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&record), 10), R(MMSYSERR_NOERROR));
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&record);
    // Byte 10 is the second character of the name, the first byte the driver must leave alone.
    for (size_t i = 10; i < sizeof(record); ++i) ASSERT_EQ(bytes[i], kSentinel) << "byte " << i;
    EXPECT_EQ(record.caps.wMid, kernel::kManufacturerId);

    // Filled again so that nothing written by the short call can satisfy the checks of the long
    // one. The record is 96 bytes, the 80 of MIXERCAPSW and 16 more, so the size passed exceeds
    // what there is to copy.
    std::memset(&record, kSentinel, sizeof(record));
    ASSERT_EQ(Mxd(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&record), sizeof(record)),
              R(MMSYSERR_NOERROR));
    for (BYTE b : record.beyond) ASSERT_EQ(b, kSentinel) << "at most 80 bytes are copied";
    EXPECT_EQ(Text(record.caps.szPname), u"Corvex Mixer");
    EXPECT_EQ(record.caps.vDriverVersion, kernel::kDriverVersion);
    EXPECT_EQ(record.caps.cDestinations, kDestinations);
    EXPECT_EQ(record.caps.fdwSupport, 0u);
}

// One row of the line query table. The four input fields are copied into the query in each case,
// whichever of them the query kind in `flags` reads, so a row leaves the irrelevant ones 0.
struct LineQuery {
    const char* what;
    DWORD flags;
    DWORD destination;
    DWORD source;
    DWORD lineId;
    DWORD componentType;
    DWORD result;
    // Compared only when `result` is MMSYSERR_NOERROR. The 0 in the refused rows is a filler and
    // does not mean kPlaybackLine.
    DWORD foundLine;
};

const LineQuery kLineQueries[] = {
    {"first destination", MIXER_GETLINEINFOF_DESTINATION, 0, 0, 0, 0, MMSYSERR_NOERROR, kPlaybackLine},
    {"last destination", MIXER_GETLINEINFOF_DESTINATION, 1, 0, 0, 0, MMSYSERR_NOERROR, kRecordingLine},
    {"destination past the last", MIXER_GETLINEINFOF_DESTINATION, 2, 0, 0, 0, MIXERR_INVALLINE, 0},
    {"other flag bits ignored", MIXER_GETLINEINFOF_DESTINATION | MIXER_OBJECTF_HANDLE, 1, 0, 0, 0,
     MMSYSERR_NOERROR, kRecordingLine},
    {"last line id", MIXER_GETLINEINFOF_LINEID, 0, 0, kLineCount - 1, 0, MMSYSERR_NOERROR, kRecLoopLine},
    {"line id equal to the count", MIXER_GETLINEINFOF_LINEID, 0, 0, kLineCount, 0, MIXERR_INVALLINE, 0},
    // Destination 0's own bytes are (0, 0), but a source query never answers a destination.
    {"first source of playback", MIXER_GETLINEINFOF_SOURCE, 0, 0, 0, 0, MMSYSERR_NOERROR, kWaveLine},
    {"first source of recording", MIXER_GETLINEINFOF_SOURCE, 1, 0, 0, 0, MMSYSERR_NOERROR, kRecLineLine},
    {"last source of playback", MIXER_GETLINEINFOF_SOURCE, 0, 5, 0, 0, MMSYSERR_NOERROR, kMonoLine},
    {"source past the last", MIXER_GETLINEINFOF_SOURCE, 0, 6, 0, 0, MIXERR_INVALLINE, 0},
    {"source of a missing destination", MIXER_GETLINEINFOF_SOURCE, 2, 0, 0, 0, MIXERR_INVALLINE, 0},
    // Two microphone lines: the lower line ID answers.
    {"component type of two lines", MIXER_GETLINEINFOF_COMPONENTTYPE, 0, 0, 0,
     MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, MMSYSERR_NOERROR, kMicLine},
    {"component type of a destination", MIXER_GETLINEINFOF_COMPONENTTYPE, 0, 0, 0,
     MIXERLINE_COMPONENTTYPE_DST_WAVEIN, MMSYSERR_NOERROR, kRecordingLine},
    {"component type nobody has", MIXER_GETLINEINFOF_COMPONENTTYPE, 0, 0, 0,
     MIXERLINE_COMPONENTTYPE_DST_HEADPHONES, MIXERR_INVALLINE, 0},
    {"unknown query", 5, 0, 0, 0, 0, MMSYSERR_NOTSUPPORTED, 0},
    {"largest query value", MIXER_GETLINEINFOF_QUERYMASK, 0, 0, 0, 0, MMSYSERR_NOTSUPPORTED, 0},
};

TEST_F(MixerTest, LineQueriesAtAndPastTheirBounds) {
    for (const LineQuery& q : kLineQueries) {
        // A new zeroed structure for each row, because a successful query overwrites it with the
        // description of the line found.
        MIXERLINEW line = {};
        line.dwDestination = q.destination;
        line.dwSource = q.source;
        line.dwLineID = q.lineId;
        line.dwComponentType = q.componentType;
        ASSERT_EQ(GetLine(&line, q.flags), R(q.result)) << q.what;
        if (q.result == MMSYSERR_NOERROR) {
            EXPECT_EQ(line.dwLineID, q.foundLine) << q.what;
        }
    }
}

// Goes through GetLine and not GetLineById, which would clear the structure and with it the fill
// that reveals unwritten fields.
TEST_F(MixerTest, DescribesASourceLine) {
    MIXERLINEW line;
    std::memset(&line, kSentinel, sizeof(line));  // every field below must be written
    // Set after the fill, since the ID is the input of this query.
    line.dwLineID = kWaveLine;
    ASSERT_EQ(GetLine(&line, MIXER_GETLINEINFOF_LINEID), R(MMSYSERR_NOERROR));
    EXPECT_EQ(line.cbStruct, sizeof(MIXERLINEW));
    // Destination 0, source 0 is the same pair for which the source query in kLineQueries finds
    // kWaveLine; the two ways to reach the line have to agree.
    EXPECT_EQ(line.dwDestination, 0u);
    EXPECT_EQ(line.dwSource, 0u);
    // Compared as a whole and not by mask, so an additional flag such as
    // MIXERLINE_LINEF_DISCONNECTED fails here too.
    EXPECT_EQ(line.fdwLine, static_cast<DWORD>(MIXERLINE_LINEF_SOURCE | MIXERLINE_LINEF_ACTIVE));
    const DWORD_PTR user = line.dwUser;  // packed: no reference to the field
    // The driver uses dwUser to carry the line ID.
    EXPECT_EQ(user, static_cast<DWORD_PTR>(kWaveLine));
    EXPECT_EQ(line.dwComponentType, static_cast<DWORD>(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT));
    EXPECT_EQ(line.cChannels, 2u);
    EXPECT_EQ(line.cConnections, 0u);
    // The three are kWaveVolume, kWaveMute and kWaveMeter, the ones
    // AllControlsAreWrittenAtTheCallersSpacing lists. An MIXER_GETLINECONTROLSF_ALL query has to
    // give exactly this count.
    EXPECT_EQ(line.cControls, 3u);
    EXPECT_EQ(Text(line.szShortName), u"Wave");
    EXPECT_EQ(Text(line.szName), u"Wave");
    EXPECT_EQ(line.Target.dwType, static_cast<DWORD>(MIXERLINE_TARGETTYPE_WAVEOUT));
    EXPECT_EQ(line.Target.dwDeviceID, 0u);
    EXPECT_EQ(line.Target.wMid, kernel::kManufacturerId);
    EXPECT_EQ(line.Target.vDriverVersion, kernel::kDriverVersion);
    EXPECT_EQ(Text(line.Target.szPname), u"Corvex Playback");
}

// The counts follow from the topology enums: playback has the six sources kWaveLine to kMonoLine
// and the seven controls kMasterVolume to kZvPort, recording the four sources kRecLineLine to
// kRecLoopLine and the one control kWaveInMux.
TEST_F(MixerTest, DescribesTheDestinations) {
    MIXERLINEW line;
    ASSERT_EQ(GetLineById(kPlaybackLine, &line), R(MMSYSERR_NOERROR));
    EXPECT_EQ(Text(line.szName), u"Volume Control");
    EXPECT_EQ(line.cConnections, 6u);
    // Seven includes kZvPort although it is disabled, so a caller sizing its array from cControls
    // leaves room for it.
    EXPECT_EQ(line.cControls, 7u);
    // A destination is active without MIXERLINE_LINEF_SOURCE, the bit that tells it from a source
    // line.
    EXPECT_EQ(line.fdwLine, static_cast<DWORD>(MIXERLINE_LINEF_ACTIVE));
    ASSERT_EQ(GetLineById(kRecordingLine, &line), R(MMSYSERR_NOERROR));
    EXPECT_EQ(Text(line.szShortName), u"Rec");
    EXPECT_EQ(Text(line.szName), u"Recording Control");
    EXPECT_EQ(line.cConnections, 4u);
    EXPECT_EQ(line.cControls, 1u);
    EXPECT_EQ(Text(line.Target.szPname), u"Corvex Recording");
}

// For a line whose target type is 0 the driver writes just the type and the name of the target.
// Device ID, manufacturer, product and version keep the caller's bytes, and a change that clears
// them would break this test.
TEST_F(MixerTest, LineWithoutTargetStillGetsItsTargetNameAndKeepsTheRest) {
    MIXERLINEW line;
    std::memset(&line, kSentinel, sizeof(line));
    line.cbStruct = sizeof(line);
    line.dwLineID = kMonoLine;
    ASSERT_EQ(GetLine(&line, MIXER_GETLINEINFOF_LINEID), R(MMSYSERR_NOERROR));
    EXPECT_EQ(line.Target.dwType, 0u);
    EXPECT_EQ(Text(line.Target.szPname), u"Corvex Mono In");
    // The caller's fill, four bytes of 0xA5 read as one DWORD; the three checks after the next
    // line down to the version rest on the same pattern.
    EXPECT_EQ(line.Target.dwDeviceID, 0xA5A5A5A5u);
    EXPECT_EQ(line.Target.wMid, 0xA5A5);
    EXPECT_EQ(line.Target.wPid, 0xA5A5);
    EXPECT_EQ(line.Target.vDriverVersion, 0xA5A5A5A5u);
    EXPECT_EQ(Text(line.szName), u"Mono In");

    // A string number of 0 is an empty name, the whole field cleared.
    std::memset(&line, kSentinel, sizeof(line));
    ASSERT_EQ(GetLineById(kMicLine, &line), R(MMSYSERR_NOERROR));
    for (WCHAR c : line.Target.szPname) ASSERT_EQ(c, 0);
}

// One row of the target query table. A row has to match in type, manufacturer, product, version
// and name together to find a line.
struct TargetQuery {
    const char* what;
    DWORD type;
    WORD mid;
    WORD pid;
    MMVERSION version;
    // Kept as a char16_t literal, which can be handed on as WCHAR text because the two are the
    // same type in this build.
    const char16_t* name;
    DWORD result;
    DWORD foundLine;
};

// The refused rows each change one field of a row that succeeds, so a failure points at the
// comparison that went wrong. "Corvex CD" is the beginning of the name that finds kCdLine, which
// shows that the whole name has to match and a prefix is not enough.
TEST_F(MixerTest, TargetTypeQueriesMatchNamesWhateverTheirCase) {
    const WORD mid = kernel::kManufacturerId;
    const MMVERSION version = kernel::kDriverVersion;
    // The Wave line's own target also has type WAVEOUT and the name "Corvex Playback", as
    // DescribesASourceLine checks, yet the expected answer for that target is the destination
    // kPlaybackLine.
    const TargetQuery queries[] = {
        {"wave output", MIXERLINE_TARGETTYPE_WAVEOUT, mid, kernel::kWaveOutProductId, version, u"Corvex Playback",
         MMSYSERR_NOERROR, kPlaybackLine},
        {"other case", MIXERLINE_TARGETTYPE_WAVEOUT, mid, kernel::kWaveOutProductId, version, u"cORVEX pLAYBACK",
         MMSYSERR_NOERROR, kPlaybackLine},
        {"cd", MIXERLINE_TARGETTYPE_AUX, mid, kernel::kAuxCdProductId, version, u"CORVEX CD-AUDIO",
         MMSYSERR_NOERROR, kCdLine},
        {"synth", MIXERLINE_TARGETTYPE_MIDIOUT, mid, kernel::kSynthProductId, version,
         u"HALVIK Corvex FM Synthesizer", MMSYSERR_NOERROR, kSynthLine},
        {"other name", MIXERLINE_TARGETTYPE_AUX, mid, kernel::kAuxCdProductId, version, u"Corvex CD",
         MIXERR_INVALLINE, 0},
        {"other manufacturer", MIXERLINE_TARGETTYPE_WAVEOUT, static_cast<WORD>(mid + 1), kernel::kWaveOutProductId,
         version, u"Corvex Playback", MIXERR_INVALLINE, 0},
        {"other version", MIXERLINE_TARGETTYPE_WAVEOUT, mid, kernel::kWaveOutProductId, version + 1, u"Corvex Playback",
         MIXERR_INVALLINE, 0},
        {"other product", MIXERLINE_TARGETTYPE_WAVEOUT, mid, kernel::kWaveInProductId, version, u"Corvex Playback",
         MIXERR_INVALLINE, 0},
    };
    for (const TargetQuery& q : queries) {
        std::u16string name(q.name);
        // name.size() leaves the terminator out; the zeroed structure in ByTarget supplies it.
        MIXERLINEW line = ByTarget(q.type, q.mid, q.pid, q.version, name.data(), name.size());
        ASSERT_EQ(GetLine(&line, MIXER_GETLINEINFOF_TARGETTYPE), R(q.result)) << q.what;
        if (q.result == MMSYSERR_NOERROR) {
            EXPECT_EQ(line.dwLineID, q.foundLine) << q.what;
            EXPECT_EQ(line.cbStruct, sizeof(MIXERLINEW)) << q.what;
            // ByTarget left szName empty, so a name here can only come from the driver: a match
            // returns the full description of the line and not just its ID.
            EXPECT_FALSE(Text(line.szName).empty()) << q.what;
        }
    }
}

// As the multimedia system asks: the target taken from the other device's capabilities.
TEST_F(MixerTest, TargetsMatchTheOtherDevicesCapabilities) {
    struct Device {
        const char* what;
        // The four message functions share one signature with the device number first, then
        // message, user value and two parameters, so a single loop can call them.
        DWORD (*message)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
        UINT getDevCaps;
        DWORD targetType;
        DWORD line;
    };
    const Device devices[] = {
        {"wave output", wodMessage, WODM_GETDEVCAPS, MIXERLINE_TARGETTYPE_WAVEOUT, kPlaybackLine},
        {"wave input", widMessage, WIDM_GETDEVCAPS, MIXERLINE_TARGETTYPE_WAVEIN, kRecordingLine},
        {"cd", auxMessage, AUXDM_GETDEVCAPS, MIXERLINE_TARGETTYPE_AUX, kCdLine},
        {"synth", modMessage, MODM_GETDEVCAPS, MIXERLINE_TARGETTYPE_MIDIOUT, kSynthLine},
    };
    for (const Device& d : devices) {
        // The capability structures of wave output, wave input, aux and MIDI output all begin with
        // these four fields. `rest` takes whatever follows them, which differs by device, so one
        // buffer serves the four calls.
        struct {
            WORD wMid;
            WORD wPid;
            MMVERSION vDriverVersion;
            WCHAR szPname[MAXPNAMELEN];
            BYTE rest[64];
        } caps = {};
        ASSERT_EQ(R(d.message(0, d.getDevCaps, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps))),
                  R(MMSYSERR_NOERROR))
            << d.what;
        // The full field is copied, terminator and all. That is the most szPname can take, as both
        // fields hold MAXPNAMELEN characters.
        MIXERLINEW line =
            ByTarget(d.targetType, caps.wMid, caps.wPid, caps.vDriverVersion, caps.szPname, MAXPNAMELEN);
        ASSERT_EQ(GetLine(&line, MIXER_GETLINEINFOF_TARGETTYPE), R(MMSYSERR_NOERROR)) << d.what;
        EXPECT_EQ(line.dwLineID, d.line) << d.what;
    }
}

// The driver fills the structure in steps and asks the kernel for the line's state on the way.
// When that request fails, what was written before it stays and the rest is untouched, so a caller
// must not use the structure after an error.
TEST_F(MixerTest, RefusedLineStateLeavesTheLinePartlyWritten) {
    // The kernel's ERROR_BUSY reaches the client as MMSYSERR_ALLOCATED. Both queries of this test
    // are expected to meet this fault.
    kernel::InjectFault(
        {.device = u"CorvexMixer0", .ioControlCode = IOCTL_MIXER_QUERY_LINE_STATE, .error = ERROR_BUSY});
    MIXERLINEW line;
    std::memset(&line, kSentinel, sizeof(line));
    line.dwLineID = kCdLine;
    ASSERT_EQ(GetLine(&line, MIXER_GETLINEINFOF_LINEID), R(MMSYSERR_ALLOCATED));
    EXPECT_EQ(line.dwLineID, static_cast<DWORD>(kCdLine));
    // Playback's sources start at kWaveLine (2), so kCdLine (4) is source 2. The value shows that
    // this field is written before the state is requested.
    EXPECT_EQ(line.dwSource, 2u);
    EXPECT_EQ(line.cControls, 0xA5A5A5A5u) << "nothing after the state is written";
    EXPECT_EQ(line.szName[0], 0xA5A5);

    // A target search ends at the first candidate it cannot describe, with that error,
    // and the caller's structure keeps what it held.
    MIXERLINEW target;
    // Unlike the ID query above, a failed target search must not leave partial results, so here
    // the untouched fields need a recognizable content as well.
    std::memset(&target, kSentinel, sizeof(target));
    target.cbStruct = sizeof(target);
    target.Target.dwType = MIXERLINE_TARGETTYPE_WAVEOUT;
    target.Target.wMid = kernel::kManufacturerId;
    target.Target.wPid = kernel::kWaveOutProductId;
    target.Target.vDriverVersion = kernel::kDriverVersion;
    const std::u16string name = u"Corvex Playback";
    std::copy(name.begin(), name.end(), target.Target.szPname);
    // The fill left no zero in szPname, so the terminator has to be written by hand, at index 15
    // for this name. Without it the name would run on into the 0xA5A5 characters and match no
    // line.
    target.Target.szPname[name.size()] = 0;
    // The copy has to be taken after the last input is set and before the call, as it is the
    // reference for the byte comparison at the end.
    const MIXERLINEW asked = target;
    ASSERT_EQ(Mxd(MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(&target), MIXER_GETLINEINFOF_TARGETTYPE),
              R(MMSYSERR_ALLOCATED));
    EXPECT_EQ(std::memcmp(&target, &asked, sizeof(target)), 0);
}

// ---- Controls ------------------------------------------------------------------------------
TEST_F(MixerTest, AllControlsAreWrittenAtTheCallersSpacing) {
    // A MIXERCONTROLW has 228 bytes, so the elements start at 0, 240 and 480 and 12 bytes lie
    // unused after each. A driver that stepped by its own structure size would put the second
    // element at 228.
    constexpr DWORD kSpacing = sizeof(MIXERCONTROLW) + 12;
    std::vector<BYTE> elements(kSpacing * 3, kSentinel);
    MIXERLINECONTROLSW query = {};
    query.cbStruct = sizeof(query);
    query.dwLineID = kWaveLine;
    query.cControls = 3;
    // On input this is the distance from one element to the next, not merely the size of one.
    query.cbmxctrl = kSpacing;
    query.pamxctrl = reinterpret_cast<MIXERCONTROLW*>(elements.data());
    ASSERT_EQ(Mxd(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&query), MIXER_GETLINECONTROLSF_ALL),
              R(MMSYSERR_NOERROR));
    // The driver replaces the spacing with the size it wrote per element. The elements themselves
    // still lie at the caller's spacing, so the code below goes on using kSpacing and not this
    // field.
    EXPECT_EQ(query.cbmxctrl, sizeof(MIXERCONTROLW));
    // The controls arrive in ascending ID order, here 8, 9 and 10.
    const DWORD ids[] = {kWaveVolume, kWaveMute, kWaveMeter};
    const char16_t* names[] = {u"WaveOutVol", u"MuteWave", u"WaveMeter"};
    for (int i = 0; i < 3; ++i) {
        MIXERCONTROLW control;
        // Copied out because `elements` is a plain byte buffer; the checks then read a proper
        // structure.
        std::memcpy(&control, elements.data() + i * kSpacing, sizeof(control));
        EXPECT_EQ(control.cbStruct, sizeof(MIXERCONTROLW));
        EXPECT_EQ(control.dwControlID, ids[i]);
        EXPECT_EQ(Text(control.szShortName), names[i]);
        // Covers bytes 228 to 239 of each element, the last one included, so a write past the end
        // of an element is caught.
        for (DWORD b = sizeof(MIXERCONTROLW); b < kSpacing; ++b) {
            ASSERT_EQ(elements[i * kSpacing + b], kSentinel) << "gap after element " << i;
        }
    }
    MIXERCONTROLW volume;
    std::memcpy(&volume, elements.data(), sizeof(volume));
    EXPECT_EQ(volume.dwControlType, static_cast<DWORD>(MIXERCONTROL_CONTROLTYPE_VOLUME));
    EXPECT_EQ(Text(volume.szName), u"Wave Out Volume Level");
    EXPECT_EQ(volume.Bounds.dwMinimum, 0u);
    EXPECT_EQ(volume.Bounds.dwMaximum, 0xFFFFu);
    EXPECT_EQ(volume.Metrics.cSteps, 32u);
    // Bounds is a union. A meter is signed and read through lMinimum and lMaximum, while the
    // volume above uses the unsigned members with 0 to 0xFFFF.
    MIXERCONTROLW meter;
    std::memcpy(&meter, elements.data() + 2 * kSpacing, sizeof(meter));
    EXPECT_EQ(meter.Bounds.lMinimum, -32768);
    EXPECT_EQ(meter.Bounds.lMaximum, 32767);
}

struct ControlsQuery {
    const char* what;
    DWORD flags;
    DWORD lineId;
    // Holds a control ID or a control type depending on `flags`. Both share one union member in
    // MIXERLINECONTROLSW, which is why the loop can store either through dwControlID.
    DWORD idOrType;
    DWORD count;
    DWORD cbmxctrl;
    DWORD result;
};

// Each row has one reason to be refused, with the other arguments in order. An element size is too
// small from one byte under sizeof(MIXERCONTROLW), and for MIXER_GETLINECONTROLSF_ALL the count
// has to equal the line's: 2 is refused for the three controls of kWaveLine.
TEST_F(MixerTest, ControlQueriesRefuseBadArgumentsAndWriteNothing) {
    const ControlsQuery queries[] = {
        {"all: line past the last", MIXER_GETLINECONTROLSF_ALL, kLineCount, 0, 3, sizeof(MIXERCONTROLW),
         MIXERR_INVALLINE},
        {"all: count differs", MIXER_GETLINECONTROLSF_ALL, kWaveLine, 0, 2, sizeof(MIXERCONTROLW),
         MMSYSERR_INVALPARAM},
        {"all: element too small", MIXER_GETLINECONTROLSF_ALL, kWaveLine, 0, 3, sizeof(MIXERCONTROLW) - 1,
         MMSYSERR_INVALPARAM},
        {"by id: past the last", MIXER_GETLINECONTROLSF_ONEBYID, 0, kControlCount, 1,
         sizeof(MIXERCONTROLW), MIXERR_INVALCONTROL},
        {"by id: disabled", MIXER_GETLINECONTROLSF_ONEBYID, 0, kZvPort, 1, sizeof(MIXERCONTROLW),
         MIXERR_INVALCONTROL},
        {"by id: element too small", MIXER_GETLINECONTROLSF_ONEBYID, 0, kMasterVolume, 1, 0,
         MMSYSERR_INVALPARAM},
        {"by type: line past the last", MIXER_GETLINECONTROLSF_ONEBYTYPE, kLineCount,
         MIXERCONTROL_CONTROLTYPE_VOLUME, 1, sizeof(MIXERCONTROLW), MIXERR_INVALLINE},
        {"by type: none on the line", MIXER_GETLINECONTROLSF_ONEBYTYPE, kPlaybackLine,
         MIXERCONTROL_CONTROLTYPE_PEAKMETER, 1, sizeof(MIXERCONTROLW), MIXERR_INVALCONTROL},
        {"by type: element too small", MIXER_GETLINECONTROLSF_ONEBYTYPE, kWaveLine,
         MIXERCONTROL_CONTROLTYPE_VOLUME, 1, 100, MMSYSERR_INVALPARAM},
        {"unknown query", 3, kWaveLine, 0, 3, sizeof(MIXERCONTROLW), MMSYSERR_NOTSUPPORTED},
    };
    for (const ControlsQuery& q : queries) {
        // Room for four elements, one more than the largest count asked for, so even a write past
        // the requested elements lands in memory that is checked.
        std::vector<BYTE> elements(sizeof(MIXERCONTROLW) * 4, kSentinel);
        MIXERLINECONTROLSW query = {};
        query.cbStruct = sizeof(query);
        query.dwLineID = q.lineId;
        query.dwControlID = q.idOrType;
        query.cControls = q.count;
        query.cbmxctrl = q.cbmxctrl;
        query.pamxctrl = reinterpret_cast<MIXERCONTROLW*>(elements.data());
        ASSERT_EQ(Mxd(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&query), q.flags), R(q.result))
            << q.what;
        for (BYTE b : elements) ASSERT_EQ(b, kSentinel) << q.what << ": nothing written";
        // A successful query sets this field to sizeof(MIXERCONTROLW); a refused one has to leave
        // the caller's value.
        EXPECT_EQ(query.cbmxctrl, q.cbmxctrl) << q.what;
    }
}

// The refusal by ID is the "by id: disabled" row of the test before. A disabled control stays part
// of its line, so clients that list controls have to look at MIXERCONTROL_CONTROLF_DISABLED
// themselves.
TEST_F(MixerTest, DisabledControlIsHiddenByIdButListedByTypeAndWithAll) {
    MIXERCONTROLW control = {};
    MIXERLINECONTROLSW query = {};
    query.cbStruct = sizeof(query);
    query.dwLineID = kPlaybackLine;
    query.dwControlType = MIXERCONTROL_CONTROLTYPE_ONOFF;
    query.cControls = 1;
    query.cbmxctrl = sizeof(control);
    query.pamxctrl = &control;
    ASSERT_EQ(Mxd(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&query), MIXER_GETLINECONTROLSF_ONEBYTYPE),
              R(MMSYSERR_NOERROR));
    EXPECT_EQ(control.dwControlID, static_cast<DWORD>(kZvPort));
    EXPECT_NE(control.fdwControl & MIXERCONTROL_CONTROLF_DISABLED, 0u);
    EXPECT_EQ(Text(control.szName), u"ZV port enable");

    std::vector<MIXERCONTROLW> all(7);
    // The query is used again: line and element size carry over from above, only the count and the
    // array change. The count must be 7, the cControls value of the playback line.
    query.cControls = 7;
    query.pamxctrl = all.data();
    ASSERT_EQ(Mxd(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&query), MIXER_GETLINECONTROLSF_ALL),
              R(MMSYSERR_NOERROR));
    // An ID works as an index here only because the playback line's controls start at ID 0. On
    // kWaveLine, index 0 is control 8.
    EXPECT_EQ(all[kZvPort].dwControlID, static_cast<DWORD>(kZvPort));
    EXPECT_NE(all[kZvPort].fdwControl & MIXERCONTROL_CONTROLF_DISABLED, 0u);
}

TEST_F(MixerTest, ByIdReportsTheControlsLine) {
    MIXERCONTROLW control = {};
    MIXERLINECONTROLSW query = {};
    // An ID no line has. GetControlById does not touch this field, so the value found afterwards
    // is the one the driver wrote.
    query.dwLineID = 0xDEAD;
    ASSERT_EQ(GetControlById(kWaveInMux, &control, &query), R(MMSYSERR_NOERROR));
    EXPECT_EQ(query.dwLineID, static_cast<DWORD>(kRecordingLine));
    // A multiple-item control reports its number of items here, and a caller needs it to size the
    // value array for the control.
    EXPECT_EQ(control.cMultipleItems, kMuxItems);
    EXPECT_EQ(control.fdwControl, static_cast<DWORD>(MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE));
    EXPECT_EQ(Text(control.szShortName), u"WaveInMux");
    EXPECT_EQ(Text(control.szName), u"Wave Input Mux");

    // The first of two switches of one type on a line answers the type query.
    MIXERLINECONTROLSW byType = {};
    // cControls stays 0 in this query, and it still succeeds: a query by type does not insist on a
    // count the way MIXER_GETLINECONTROLSF_ALL does.
    byType.cbStruct = sizeof(byType);
    byType.dwLineID = kRecMicLine;
    byType.dwControlType = MIXERCONTROL_CONTROLTYPE_ONOFF;
    byType.cbmxctrl = sizeof(control);
    byType.pamxctrl = &control;
    ASSERT_EQ(Mxd(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&byType), MIXER_GETLINECONTROLSF_ONEBYTYPE),
              R(MMSYSERR_NOERROR));
    // kRecMicLine has kAgc (25) and kMicBoost (26); the lower ID answers, as with the two
    // microphone lines in kLineQueries.
    EXPECT_EQ(control.dwControlID, static_cast<DWORD>(kAgc));
    EXPECT_EQ(Text(control.szName), u"Auto Gain Control");
}

// Walks the ID ranges from 0 up to the two counts, so a line or control added to the enums is
// covered without a change here.
TEST_F(MixerTest, EveryLineAndControlHasANameFromTheTable) {
    for (DWORD id = 0; id < kLineCount; ++id) {
        MIXERLINEW line;
        ASSERT_EQ(GetLineById(id, &line), R(MMSYSERR_NOERROR)) << "line " << id;
        EXPECT_FALSE(Text(line.szShortName).empty()) << "line " << id;
        EXPECT_FALSE(Text(line.szName).empty()) << "line " << id;
    }
    for (DWORD id = 0; id < kControlCount; ++id) {
        // Disabled on the default card, so the query by ID would refuse it; its name is checked
        // through the query by type.
        if (id == kZvPort) continue;
        MIXERCONTROLW control;
        ASSERT_EQ(GetControlById(id, &control), R(MMSYSERR_NOERROR)) << "control " << id;
        EXPECT_FALSE(Text(control.szShortName).empty()) << "control " << id;
        EXPECT_FALSE(Text(control.szName).empty()) << "control " << id;
    }
}

// The first Corvex has no tone and 3D stage, and neither CD nor line input here.
class FirstModelTest : public MixerTest {
protected:
    // Starts from the default card and replaces three settings, so whatever is not set here stays
    // as in the MixerTest fixture. The returned text is a complete description and not just the
    // differences.
    std::string CardText() const override {
        kernel::CardDescription card;
        card.Parse(kernel::DefaultCardText(), nullptr);
        card.Set("chip.model", "Corvex");
        card.Set("chip.version", "0x21");
        card.Set("aux.cd", "no");
        return card.Text();
    }
};

// A missing feature keeps its IDs. The controls still exist but are refused, and the lines are
// still described but marked as disconnected, so the other IDs do not shift between models.
TEST_F(FirstModelTest, ToneAnd3DAreDisabledAndAMissingInputIsDisconnected) {
    for (DWORD id : {kBass, kTreble, k3dEnhance, k3dWidth}) {
        MIXERCONTROLW control;
        EXPECT_EQ(GetControlById(id, &control), R(MIXERR_INVALCONTROL)) << "control " << id;
        LONG value = 7;
        // One channel, no multiple items, one LONG: a well-formed request. The refusal therefore
        // comes from the control's state, and setting gives MMSYSERR_NOTSUPPORTED where describing
        // gives MIXERR_INVALCONTROL.
        MIXERCONTROLDETAILS details = Details(id, 1, 0, sizeof(value), &value);
        EXPECT_EQ(SetValues(&details), R(MMSYSERR_NOTSUPPORTED)) << "control " << id;
    }
    MIXERLINEW line;
    ASSERT_EQ(GetLineById(kCdLine, &line), R(MMSYSERR_NOERROR));
    // The exact value shows that MIXERLINE_LINEF_ACTIVE is gone as well.
    EXPECT_EQ(line.fdwLine, static_cast<DWORD>(MIXERLINE_LINEF_SOURCE | MIXERLINE_LINEF_DISCONNECTED));
    // The CD input appears on both sides, as a source of playback and of recording, and one card
    // setting disconnects both lines.
    ASSERT_EQ(GetLineById(kRecCdLine, &line), R(MMSYSERR_NOERROR));
    EXPECT_NE(line.fdwLine & MIXERLINE_LINEF_DISCONNECTED, 0u);
}

}  // namespace
