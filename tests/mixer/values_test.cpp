// Control values: element counts, list texts, reads and writes, and what the kernel model
// does with them (bounds, line state, the volumes it shares with the other devices).

#include <atomic>
#include <thread>

#include "tests/mixer/mixer_support.h"

namespace {

using namespace mixertest;

// Drives control value reads and writes through the driver's message entry and checks the answers
// from several sides: the caller's buffer, the kernel's request log, the calls a callback client
// hears, and a later read back. Table-driven cases run in order against one device, so values
// written by one case are still there for the next. Tests that expect notifications open their
// client before the change, wait for a number of calls, and only then compare the whole list. The
// marker prefills value buffers; it lies above 0xFFFF, the highest volume kept, so an element that
// still holds it was not written.
constexpr LONG kMarker = 0x5A5A5A5A;

// One request and its answer. When the result is an error, elements is 0 and the whole buffer must
// stay as it was.
struct CountCase {
    const char* what;
    DWORD control;
    DWORD channels;
    DWORD items;
    DWORD result;
    DWORD elements;  // transferred
};

// The count is channels times items, with items of 0 standing for a plain control that has one
// value per channel. The multiplexer needs its exact item count, so one item short is refused just
// as no items are, while a plain volume refuses any items at all.
TEST_F(MixerTest, ElementCountsFollowChannelsAndItems) {
    const CountCase cases[] = {
        {"stereo volume, one channel", kWaveVolume, 1, 0, MMSYSERR_NOERROR, 1},
        {"stereo volume, both channels", kWaveVolume, 2, 0, MMSYSERR_NOERROR, 2},
        {"stereo volume, three channels", kWaveVolume, 3, 0, MIXERR_INVALVALUE, 0},
        {"stereo volume with items", kWaveVolume, 2, 1, MIXERR_INVALVALUE, 0},
        {"mono volume, one channel", kMicVolume, 1, 0, MMSYSERR_NOERROR, 1},
        {"mono volume, two channels", kMicVolume, 2, 0, MIXERR_INVALVALUE, 0},
        {"uniform mute, one channel", kWaveMute, 1, 0, MMSYSERR_NOERROR, 1},
        {"uniform mute, both channels", kWaveMute, 2, 0, MMSYSERR_NOERROR, 2},
        {"mux, one channel, all items", kWaveInMux, 1, kMuxItems, MMSYSERR_NOERROR, kMuxItems},
        {"mux, both channels", kWaveInMux, 2, kMuxItems, MMSYSERR_NOERROR, 2 * kMuxItems},
        {"mux, one item short", kWaveInMux, 1, kMuxItems - 1, MIXERR_INVALVALUE, 0},
        {"mux without items", kWaveInMux, 1, 0, MIXERR_INVALVALUE, 0},
    };
    for (const CountCase& c : cases) {
        // The largest accepted request is both multiplexer channels, 2 x 4 = 8 elements, so 16
        // leaves at least eight marked elements behind it to show an overrun.
        std::vector<LONG> values(16, kMarker);
        MIXERCONTROLDETAILS details = Details(c.control, c.channels, c.items, sizeof(LONG), values.data());
        ASSERT_EQ(GetValues(&details), R(c.result)) << c.what;
        for (DWORD i = 0; i < values.size(); ++i) {
            if (i < c.elements) {
                EXPECT_NE(values[i], kMarker) << c.what << ": element " << i;
            } else {
                EXPECT_EQ(values[i], kMarker) << c.what << ": element " << i << " is beyond the count";
            }
        }
    }
}

// Whatever cbDetails says, exactly count x cbDetails bytes go to or come from the kernel.
TEST_F(MixerTest, TransfersCountTimesCbDetailsBytes) {
    // One channel is read with two element sizes. Both succeed, and the bytes from cbDetails on
    // must keep their fill.
    for (DWORD cbDetails : {4u, 8u}) {
        std::vector<BYTE> buffer(64, 0xEE);
        MIXERCONTROLDETAILS details = Details(kMasterVolume, 1, 0, cbDetails, buffer.data());
        ASSERT_EQ(GetValues(&details), R(MMSYSERR_NOERROR)) << cbDetails;
        for (size_t i = cbDetails; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << cbDetails;
    }
    // Drops the requests made so far, so that the log's writes are just the three sets below and
    // can be addressed by index.
    kernel::ClearRequestLog();
    std::vector<BYTE> buffer(64, 0);
    for (DWORD cbDetails : {4u, 6u, 8u}) {
        MIXERCONTROLDETAILS details = Details(kMasterVolume, 2, 0, cbDetails, buffer.data());
        // The result is not checked because the subject is the size of the request, which is
        // logged whether or not the kernel accepts it.
        SetValues(&details);  // the kernel refuses element sizes it does not know
    }
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 3u);
    // Two channels times cbDetails: 2 x 4 = 8, 2 x 6 = 12 and 2 x 8 = 16 bytes. The odd size of 6
    // shows that the length is neither rounded nor replaced by sizeof(LONG).
    EXPECT_EQ(writes[0].input.size(), 8u);
    EXPECT_EQ(writes[1].input.size(), 12u);
    EXPECT_EQ(writes[2].input.size(), 16u);
}

TEST_F(MixerTest, ListTextsComeFromTheControlsTextRecords) {
    MIXERCONTROLDETAILS_LISTTEXTW texts[kMuxItems];
    std::memset(texts, 0xA5, sizeof(texts));
    MIXERCONTROLDETAILS details = Details(kWaveInMux, 1, kMuxItems, sizeof(texts[0]), texts);
    ASSERT_EQ(GetValues(&details, MIXER_GETCONTROLDETAILSF_LISTTEXT), R(MMSYSERR_NOERROR));
    // Both arrays are in item order, the same order as the multiplexer's values: a 1 at index 3
    // selects LoopBack.
    const std::u16string names[] = {u"Line", u"Microphone", u"CD Audio", u"LoopBack"};
    const DWORD lines[] = {kRecLineLine, kRecMicLine, kRecCdLine, kRecLoopLine};
    for (DWORD i = 0; i < kMuxItems; ++i) {
        EXPECT_EQ(Text(texts[i].szName), names[i]) << "item " << i;
        EXPECT_EQ(texts[i].dwParam1, lines[i]) << "item " << i;
        // The second parameter is compared with what the line query itself reports, so the list
        // text and the line must agree on the component type.
        MIXERLINEW line;
        ASSERT_EQ(GetLineById(lines[i], &line), R(MMSYSERR_NOERROR));
        EXPECT_EQ(texts[i].dwParam2, line.dwComponentType) << "item " << i;
    }
}

// The written field can be nonzero beside an error result, since texts are copied one at a time
// until the records run out.
struct ListTextCase {
    const char* what;
    DWORD control;
    DWORD channels;
    DWORD items;
    DWORD cbDetails;
    DWORD result;
    DWORD written;  // elements written before the answer
};

// List texts are placed cbDetails bytes apart, which may be wider than the structure but not
// narrower. Asking for two channels means eight elements against four records: the call fails, yet
// the first four texts are already in the buffer.
TEST_F(MixerTest, ListTextsAreBoundedByTheRecordsAndTheElementSize) {
    const DWORD element = sizeof(MIXERCONTROLDETAILS_LISTTEXTW);
    const ListTextCase cases[] = {
        {"control without texts", kMasterVolume, 1, 0, element, MMSYSERR_INVALPARAM, 0},
        {"element too small", kWaveInMux, 1, kMuxItems, element - 2, MMSYSERR_INVALPARAM, 0},
        // Two channels ask for more elements than the control has records.
        {"more elements than records", kWaveInMux, 2, kMuxItems, element, MMSYSERR_INVALPARAM, kMuxItems},
        {"wider elements", kWaveInMux, 1, kMuxItems, element + 8, MMSYSERR_NOERROR, kMuxItems},
    };
    for (const ListTextCase& c : cases) {
        // Room for both channels' worth of elements plus 64 bytes, so that anything written after
        // the fourth text lands in memory that is checked.
        std::vector<BYTE> buffer(element * 2 * kMuxItems + 64, 0xA5);
        MIXERCONTROLDETAILS details = Details(c.control, c.channels, c.items, c.cbDetails, buffer.data());
        ASSERT_EQ(GetValues(&details, MIXER_GETCONTROLDETAILSF_LISTTEXT), R(c.result)) << c.what;
        // The last element counts with its structure size, not its stride. With elements 8 bytes
        // wider, the written part ends at 3 x (element + 8) + element, and the 8 padding bytes
        // after the last text must be untouched too.
        const size_t end = c.written ? (c.written - 1) * c.cbDetails + element : 0;
        for (size_t i = end; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xA5) << c.what << ": byte " << i << " written";
        }
        if (c.written) {
            MIXERCONTROLDETAILS_LISTTEXTW last;
            // Finding the fourth item's name at this offset shows that the stride was cbDetails
            // and not the structure's size.
            std::memcpy(&last, buffer.data() + (c.written - 1) * c.cbDetails, sizeof(last));
            EXPECT_EQ(Text(last.szName), u"LoopBack") << c.what;
        }
    }
}

TEST_F(MixerTest, ControlIdIsCheckedBeforeAnythingElse) {
    LONG value = 0;
    // Everything is wrong at once: the id is one past the last control, and the channels, items
    // and query flags are bad as well. The answer must name the control, whichever other check
    // would also have failed.
    MIXERCONTROLDETAILS details = Details(kControlCount, 7, 9, sizeof(value), &value);
    EXPECT_EQ(GetValues(&details, 0xE), R(MIXERR_INVALCONTROL));
    EXPECT_EQ(SetValues(&details, 0xE), R(MIXERR_INVALCONTROL));
    // Now the control and the count are valid, which leaves the unknown query kind 2 as the only
    // reason to refuse.
    details = Details(kMasterMute, 1, 0, sizeof(value), &value);
    EXPECT_EQ(GetValues(&details, 2), R(MMSYSERR_NOTSUPPORTED));
    EXPECT_EQ(SetValues(&details, 2), R(MMSYSERR_NOTSUPPORTED));
    // With three channels and the same unknown kind, a set answers for the count. Together with
    // the cases above this fixes the order for sets: id, then count, then kind.
    details = Details(kMasterMute, 3, 0, sizeof(value), &value);
    EXPECT_EQ(SetValues(&details, 2), R(MIXERR_INVALVALUE)) << "the count is checked before the kind";
}

// Only the low four bits of the flags pick the query; the object bits the multimedia
// system leaves in them do not matter.
TEST_F(MixerTest, OnlyTheQueryBitsOfTheFlagsCount) {
    LONG value = kMarker;
    MIXERCONTROLDETAILS details = Details(kMasterMute, 1, 0, sizeof(value), &value);
    EXPECT_EQ(GetValues(&details, MIXER_OBJECTF_HANDLE | MIXER_GETCONTROLDETAILSF_VALUE), R(MMSYSERR_NOERROR));
    EXPECT_NE(value, kMarker);
    // Writes back the value that was just read, so the set leaves the mute as it was.
    EXPECT_EQ(SetValues(&details, MIXER_OBJECTF_HANDLE | MIXER_SETCONTROLDETAILSF_CUSTOM), R(MMSYSERR_NOERROR));
    MIXERCONTROLDETAILS_LISTTEXTW texts[kMuxItems] = {};
    details = Details(kWaveInMux, 1, kMuxItems, sizeof(texts[0]), texts);
    EXPECT_EQ(GetValues(&details, MIXER_OBJECTF_HANDLE | MIXER_GETCONTROLDETAILSF_LISTTEXT), R(MMSYSERR_NOERROR));
    EXPECT_EQ(Text(texts[0].szName), u"Line");

    // The same rule for the line controls query: with the handle bit set, it must still be taken
    // as a lookup of one control by its id.
    MIXERCONTROLW control = {};
    MIXERLINECONTROLSW query = {};
    query.cbStruct = sizeof(query);
    query.dwControlID = kWaveMute;
    query.cbmxctrl = sizeof(control);
    query.pamxctrl = &control;
    EXPECT_EQ(Mxd(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&query),
                  MIXER_OBJECTF_HANDLE | MIXER_GETLINECONTROLSF_ONEBYID),
              R(MMSYSERR_NOERROR));
    EXPECT_EQ(control.dwControlID, static_cast<DWORD>(kWaveMute));
}

// Sends the same values once as a value set and once as a custom set, then compares the two kernel
// writes: both must carry the same bytes to the same place.
TEST_F(MixerTest, CustomSetWritesWhatTheValueSetWrites) {
    kernel::ClearRequestLog();
    std::vector<LONG> values = {0x1234, 0x4321};
    MIXERCONTROLDETAILS details = Details(kRecLineVolume, 2, 0, sizeof(LONG), values.data());
    ASSERT_EQ(SetValues(&details, MIXER_SETCONTROLDETAILSF_VALUE), R(MMSYSERR_NOERROR));
    ASSERT_EQ(SetValues(&details, MIXER_SETCONTROLDETAILSF_CUSTOM), R(MMSYSERR_NOERROR));
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    // A write names its control through the file offset, so the data holds nothing but the values.
    EXPECT_EQ(writes[0].offset, static_cast<uint64_t>(kRecLineVolume));
    EXPECT_EQ(writes[0].input, writes[1].input);
    EXPECT_EQ(writes[0].offset, writes[1].offset);
    EXPECT_EQ(Read(kRecLineVolume, 2), values);
}

// Unlike a write, a read passes the control id as the request's input, a single DWORD.
TEST_F(MixerTest, ReadsGoToTheKernelWithTheControlId) {
    kernel::ClearRequestLog();
    Read(kSynthVolume, 2);
    bool found = false;
    for (const auto& r : kernel::RequestLog()) {
        // The log may hold other requests, such as the configuration reads of a first use, so only
        // value reads are examined.
        if (r.ioControlCode != IOCTL_MIXER_READ_VALUES) continue;
        found = true;
        ASSERT_EQ(r.input.size(), sizeof(DWORD));
        DWORD id;
        std::memcpy(&id, r.input.data(), sizeof(id));
        EXPECT_EQ(id, static_cast<DWORD>(kSynthVolume));
    }
    // Without this the test would pass when no value read was logged and the loop checked nothing.
    EXPECT_TRUE(found);
}

// The values read back cover every channel of the control's line, even if fewer were written, and
// run channel by channel: {0, 0, 1, 0, 0, 0, 1, 0} is item 2 chosen on both channels.
struct WriteCase {
    const char* what;
    DWORD control;
    std::vector<LONG> written;
    DWORD channels;
    DWORD items;
    std::vector<LONG> readBack;  // all channels (and items)
};

// Values out of range are accepted and adjusted, not refused: 0x12345 becomes 0xFFFF and a switch
// value of 5 becomes 1. The order of the cases matters, because the last one writes no choice and
// expects the item chosen by the case before it.
TEST_F(MixerTest, KernelKeepsValuesWithinTheirBounds) {
    const WriteCase cases[] = {
        {"volume within", kMicVolume, {1234}, 1, 0, {1234}},
        {"volume above", kMasterVolume, {0x12345, 7}, 2, 0, {0xFFFF, 7}},
        {"volume below", kMasterVolume, {-5, 0x8000}, 2, 0, {0xFFFF, 0x8000}},  // unsigned: -5 is huge
        {"one channel sets both", kRecCdVolume, {0x4000}, 1, 0, {0x4000, 0x4000}},
        {"switch above one", kMonoMute, {5}, 1, 0, {1}},
        {"mux keeps the first choice", kWaveInMux, {0, 0, 1, 1}, 1, kMuxItems, {0, 0, 1, 0, 0, 0, 1, 0}},
        {"mux without a choice keeps the old", kWaveInMux, {0, 0, 0, 0}, 1, kMuxItems, {0, 0, 1, 0, 0, 0, 1, 0}},
    };
    for (const WriteCase& c : cases) {
        ASSERT_EQ(Write(c.control, c.written, c.channels, c.items), R(MMSYSERR_NOERROR)) << c.what;
        // The table does not give the channel count for reading back. It is found from the
        // control, whose query returns the line id, and then from that line's cChannels.
        MIXERLINECONTROLSW query = {};
        MIXERCONTROLW control;
        ASSERT_EQ(GetControlById(c.control, &control, &query), R(MMSYSERR_NOERROR));
        MIXERLINEW line;
        ASSERT_EQ(GetLineById(query.dwLineID, &line), R(MMSYSERR_NOERROR));
        EXPECT_EQ(Read(c.control, line.cChannels, c.items), c.readBack) << c.what;
    }
}

// Two channels are a valid count here, as the read shows, so the write is refused for being a
// write and not for its size.
TEST_F(MixerTest, MetersAreOnlyRead) {
    EXPECT_EQ(Write(kWaveMeter, {100, 100}, 2), R(MMSYSERR_NOTSUPPORTED));
    EXPECT_EQ(Read(kWaveMeter, 2), (std::vector<LONG>{0, 0})) << "nothing plays";
}

TEST_F(MixerTest, RecordingSourceFollowsTheMultiplexer) {
    Client client;
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 9), R(MMSYSERR_NOERROR));
    MIXERLINEW line;
    ASSERT_EQ(GetLineById(kRecMicLine, &line), R(MMSYSERR_NOERROR));
    EXPECT_EQ(line.fdwLine, static_cast<DWORD>(MIXERLINE_LINEF_SOURCE | MIXERLINE_LINEF_ACTIVE))
        << "the microphone is recorded at first";

    // Selects item 3, LoopBack, in place of the microphone. One write causes three calls: one for
    // the control, one for the line that stops being recorded and one for the line that starts.
    ASSERT_EQ(Write(kWaveInMux, {0, 0, 0, 1}, 1, kMuxItems), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(3));
    const std::vector<Call> expected = {Expected(client, MM_MIXM_CONTROL_CHANGE, kWaveInMux),
                                        Expected(client, MM_MIXM_LINE_CHANGE, kRecMicLine),
                                        Expected(client, MM_MIXM_LINE_CHANGE, kRecLoopLine)};
    EXPECT_EQ(CallLog::Get().Calls(), expected);
    // The line that lost the selection is still a source line; only its active flag has gone.
    ASSERT_EQ(GetLineById(kRecMicLine, &line), R(MMSYSERR_NOERROR));
    EXPECT_EQ(line.fdwLine, static_cast<DWORD>(MIXERLINE_LINEF_SOURCE));
    ASSERT_EQ(GetLineById(kRecLoopLine, &line), R(MMSYSERR_NOERROR));
    EXPECT_EQ(line.fdwLine, static_cast<DWORD>(MIXERLINE_LINEF_SOURCE | MIXERLINE_LINEF_ACTIVE));
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
}

// The first write repeats the current value and must stay silent, so the list holds two calls for
// three writes. A call for the repeated value would appear ahead of the others and break the exact
// comparison.
TEST_F(MixerTest, AnUnchangedValueIsNoChange) {
    Client client;
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 9), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kAgc, {1}, 1), R(MMSYSERR_NOERROR)) << "already on";
    ASSERT_EQ(Write(kAgc, {0}, 1), R(MMSYSERR_NOERROR));
    // A marker change after it: once it arrived, nothing else is still on its way.
    ASSERT_EQ(Write(kTreble, {500}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(2));
    const std::vector<Call> expected = {Expected(client, MM_MIXM_CONTROL_CHANGE, kAgc),
                                        Expected(client, MM_MIXM_CONTROL_CHANGE, kTreble)};
    EXPECT_EQ(CallLog::Get().Calls(), expected);
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
}

// ---- Volumes shared with the other devices ----------------------------------------------------
TEST_F(MixerTest, SharedVolumesAreOneValueSeenFromBothSides) {
    // The client is opened first so that it hears each change, whichever side makes it. Each
    // change is waited for before the next is made, which fixes the order of the list compared at
    // the end.
    Client client;
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 4), R(MMSYSERR_NOERROR));

    ASSERT_EQ(Write(kWaveVolume, {0x1000, 0x2000}, 2), R(MMSYSERR_NOERROR));
    // The shared volume is 32 bits wide and the mixer's value is its upper half, so 0x1000 is kept
    // as 0x1000 << 16 = 0x10000000.
    KernelVolume wave = kernel::SharedHardware().Volume(kernel::VolumeSlot::WaveOut);
    EXPECT_EQ(wave.Left, 0x10000000u);
    EXPECT_EQ(wave.Right, 0x20000000u);
    ASSERT_TRUE(CallLog::Get().WaitFor(1));

    // The CD's volume set through the auxiliary device is the mixer's CD volume.
    ASSERT_EQ(R(auxMessage(0, AUXDM_SETVOLUME, 0, 0x30004000u, 0)), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(2));
    // The auxiliary device packs both sides into one DWORD, left in the low word: 0x30004000 gives
    // left 0x4000 and right 0x3000.
    EXPECT_EQ(Read(kCdVolume, 2), (std::vector<LONG>{0x4000, 0x3000}));

    // Set in the hardware model itself, without a call to the driver, and the client must still be
    // told. Read through the mixer, 0x01230000 comes back as its upper half, 0x0123.
    kernel::SharedHardware().SetVolume(kernel::VolumeSlot::Synth, KernelVolume{0x01230000u, 0x04560000u});
    ASSERT_TRUE(CallLog::Get().WaitFor(3));
    EXPECT_EQ(Read(kSynthVolume, 2), (std::vector<LONG>{0x0123, 0x0456}));
    EXPECT_EQ(Read(kSynthVolume, 1), (std::vector<LONG>{0x0456})) << "one channel: the louder";

    const std::vector<Call> expected = {Expected(client, MM_MIXM_CONTROL_CHANGE, kWaveVolume),
                                        Expected(client, MM_MIXM_CONTROL_CHANGE, kCdVolume),
                                        Expected(client, MM_MIXM_CONTROL_CHANGE, kSynthVolume)};
    EXPECT_EQ(CallLog::Get().Calls(), expected);
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
}

// Covers a stereo volume, the multiplexer and a further volume, each set to a distinct value so
// that a mix-up between controls would show.
TEST_F(MixerTest, StateIsKeptInTheRegistryAcrossARestart) {
    ASSERT_EQ(Write(kMasterVolume, {0x1111, 0x2222}, 2), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kWaveInMux, {0, 0, 1, 0}, 1, kMuxItems), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Write(kLineVolume, {0x3333, 0x4444}, 2), R(MMSYSERR_NOERROR));
    UnloadDriver();  // DRV_FREE closes the mixer device, so the kernel driver can stop
    // Clears the hardware model while the driver is stopped, so the values read after the restart
    // cannot simply have survived there.
    kernel::SharedHardware().Reset();
    ASSERT_TRUE(RestartKernelDriver());
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(Read(kMasterVolume, 2), (std::vector<LONG>{0x1111, 0x2222}));
    EXPECT_EQ(Read(kWaveInMux, 1, kMuxItems), (std::vector<LONG>{0, 0, 1, 0}));
    EXPECT_EQ(Read(kLineVolume, 2), (std::vector<LONG>{0x3333, 0x4444}));
}

// ---- Failures and concurrency --------------------------------------------------------------------
TEST_F(MixerTest, KernelErrorsAreTranslated) {
    // First use sends requests of its own. Getting it over with here means the single fault below
    // meets the write it is meant for.
    Read(kMasterMute, 1);  // the record exists
    kernel::Fault fault;
    fault.device = MixerDeviceName();
    fault.kind = sim::IrpKind::Write;
    fault.error = ERROR_BUSY;
    fault.count = 1;
    kernel::InjectFault(fault);
    EXPECT_EQ(Write(kMasterMute, {1}, 1), R(MMSYSERR_ALLOCATED));

    // The same fault description is aimed at value reads and injected again. Its count is still 1,
    // so one read fails and later requests are unaffected.
    fault.kind = sim::IrpKind::DeviceControl;
    fault.ioControlCode = IOCTL_MIXER_READ_VALUES;
    fault.error = ERROR_NOT_SUPPORTED;
    kernel::InjectFault(fault);
    LONG value = kMarker;
    MIXERCONTROLDETAILS details = Details(kMasterMute, 1, 0, sizeof(value), &value);
    EXPECT_EQ(GetValues(&details), R(MMSYSERR_NOTSUPPORTED));
}

TEST_F(MixerTest, PendingWriteIsSuccessAndTheNextWriteWaitsForIt) {
    // Makes the device record before the fault is set, so that the write below is the one left
    // pending.
    Read(kMasterMute, 1);
    kernel::InjectFault({.device = MixerDeviceName(), .kind = sim::IrpKind::Write,
                         .action = kernel::Fault::Action::Pend, .count = 1});
    // A write the kernel has not finished is reported as success. The record keeps it as pending,
    // with an overlapped structure that has not completed.
    EXPECT_EQ(Write(kBass, {100}, 1), R(MMSYSERR_NOERROR));
    MixerData* record = Record();
    EXPECT_TRUE(record->fWritePending);
    EXPECT_FALSE(HasOverlappedIoCompleted(&record->WriteOverlapped));
    // This thread issued it, so it can give it up; the next write then goes out.
    CancelIo(record->hDevice);
    // This write can go out only once the earlier one has ended. Afterwards the pending flag is
    // clear and the control holds 200, the later value.
    EXPECT_EQ(Write(kBass, {200}, 1), R(MMSYSERR_NOERROR));
    EXPECT_FALSE(record->fWritePending);
    EXPECT_EQ(Read(kBass, 1), std::vector<LONG>{200});
}

// Each thread writes to a control of its own, so the final values are known whatever the schedule.
// The open client keeps change notifications running alongside the writes, reads and line queries.
TEST_F(MixerTest, ConcurrentWritesOfOneDeviceAllArrive) {
    Client client;
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 1), R(MMSYSERR_NOERROR));
    const DWORD controls[] = {kMasterVolume, kRecLineVolume, kRecCdVolume, kRecLoopVolume};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (DWORD control : controls) {
        threads.emplace_back([control, &failures] {
            // Both sides differ by one and rise with each step, so the last pass, v = 40, leaves
            // {40, 41}.
            for (LONG v = 1; v <= 40; ++v) {
                if (Write(control, {v, v + 1}, 2).value != MMSYSERR_NOERROR) ++failures;
                std::vector<LONG> values(2, kMarker);
                MIXERCONTROLDETAILS details = Details(control, 2, 0, sizeof(LONG), values.data());
                if (GetValues(&details).value != MMSYSERR_NOERROR) ++failures;
                MIXERLINEW line;
                if (GetLineById(kPlaybackLine, &line).value != MMSYSERR_NOERROR) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (DWORD control : controls) {
        EXPECT_EQ(Read(control, 2), (std::vector<LONG>{40, 41})) << control;
    }
    // Four threads with 40 writes each must give 160 kernel writes: none is lost or merged with
    // another while a different thread is writing.
    EXPECT_EQ(Writes().size(), 4u * 40u);
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
}

}  // namespace
