// modMessage: the device's messages, open and close, long buffers and the entry counter.

#include <functional>
#include <string>
#include <vector>

#include "synth_ext/tamro.h"
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

using ModMessageTest = FmTest;

// The fourth argument of Mod() is the device number. The answer for 99, which is no MODM message,
// is the bad device as well, so the number has to be judged before the message: a driver that
// looked at the message first would answer NOTSUPPORTED.
TEST_F(ModMessageTest, AnyDeviceButZeroIsABadDeviceId) {
    for (UINT msg : std::initializer_list<UINT>{MODM_GETNUMDEVS, MODM_GETDEVCAPS, MODM_OPEN, MODM_DATA, MODM_RESET, 99}) {
        EXPECT_MMR(MMSYSERR_BADDEVICEID, Mod(msg, 0, 0, 1)) << "message " << msg;
    }
}

// On device 0 the unknown numbers 0, 14 and 100 get the same answer as the three named messages,
// so a message added to the driver's dispatch must not change what falls through to its default.
TEST_F(ModMessageTest, UnsupportedMessages) {
    for (UINT msg : std::initializer_list<UINT>{MODM_PREPARE, MODM_UNPREPARE, MODM_CACHEPATCHES, 0, 14, 100}) {
        EXPECT_MMR(MMSYSERR_NOTSUPPORTED, Mod(msg)) << "message " << msg;
    }
}

TEST_F(ModMessageTest, OneSynthesizer) {
    EXPECT_EQ(Mod(MODM_GETNUMDEVS), 1u);
}

TEST_F(ModMessageTest, CapabilitiesCarryTheLibrarysName) {
    MIDIOUTCAPSW caps;
    // Filled with 0xCC first, so that a field the driver leaves alone cannot pass for one it has
    // set.
    std::memset(&caps, 0xCC, sizeof caps);
    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps));
    EXPECT_EQ(sim::Utf8(caps.szPname), "HALVIK Corvex FM Synthesizer");
    EXPECT_EQ(caps.wTechnology, MOD_FMSYNTH);
    EXPECT_EQ(caps.wVoices, 18);
}

// The size the client passes is the limit of the copy. Ten bytes hold wMid, wPid, the version and
// the first character of szPname, so the structure is cut in the middle of the name and must still
// match the full answer up to there; bytes 10 to 15 keep their 0xEE.
TEST_F(ModMessageTest, ShortCapabilityBufferGetsTheFirstBytes) {
    uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(buffer), 10));
    MIDIOUTCAPSW caps;
    ASSERT_EQ(Mod(MODM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps), 0u);
    EXPECT_EQ(std::memcmp(buffer, &caps, 10), 0);
    for (size_t i = 10; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
}

TEST_F(ModMessageTest, OpenAndCloseNotifyTheClient) {
    EXPECT_MMR(MMSYSERR_NOERROR, Open());
    EXPECT_EQ(gMidiOutClient.dwInstance, 0xC11Eu);
    EXPECT_MMR(MMSYSERR_NOERROR, Close());
    ASSERT_EQ(Notifications().size(), 2u);
    EXPECT_EQ(Notifications()[0].msg, static_cast<UINT>(MOM_OPEN));
    EXPECT_EQ(Notifications()[0].instance, 0xC11Eu);
    EXPECT_EQ(Notifications()[1].msg, static_cast<UINT>(MOM_CLOSE));
    // A close while closed still tells the last client.
    EXPECT_MMR(MMSYSERR_NOERROR, Close());
    EXPECT_EQ(Notifications().size(), 3u);
}

TEST_F(ModMessageTest, ASecondOpenIsRefusedByTheKernel) {
    EXPECT_MMR(MMSYSERR_NOERROR, Open());
    // The second client differs in its instance value, so 0xBAD in gMidiOutClient would show that
    // the refused open had replaced the first client, whose later callbacks would then carry the
    // wrong instance.
    MIDIOPENDESC other = {};
    other.dwCallback = reinterpret_cast<DWORD_PTR>(&RecordCallback);
    other.dwInstance = 0xBAD;
    HANDLE first = MidiDeviceHandle;
    EXPECT_MMR(MMSYSERR_ALLOCATED, Mod(MODM_OPEN, reinterpret_cast<DWORD_PTR>(&other), CALLBACK_FUNCTION));
    EXPECT_EQ(gMidiOutClient.dwInstance, 0xC11Eu) << "client record unchanged";
    EXPECT_EQ(Notifications().size(), 1u) << "no callback for the refused open";
    EXPECT_EQ(MidiDeviceHandle, first) << "the open client keeps its device";
}

TEST_F(ModMessageTest, OpenFailsWithoutTheDevice) {
    // The fault hits the create request for the synthesizer's device. The cause, a missing file,
    // is not passed on: the client gets ALLOCATED, no MOM_OPEN, and no handle is left behind.
    kernel::InjectFault({.device = SynthName(), .kind = sim::IrpKind::Create, .error = ERROR_FILE_NOT_FOUND});
    EXPECT_MMR(MMSYSERR_ALLOCATED, Open());
    EXPECT_TRUE(Notifications().empty());
    EXPECT_EQ(MidiDeviceHandle, nullptr);
}

// Open handles on the first device of kind SYNTH_DEVICE, as the simulated kernel counts them.
// Without such a device the answer is -1 and not 0, so a check for "nothing open" fails instead of
// passing for want of a device.
int SynthOpenHandles() {
    for (const auto& device : kernel::Devices()) {
        if (device->Kind() == SYNTH_DEVICE) return device->OpenHandles();
    }
    return -1;
}

// The volume event (first) or the write event (second) cannot be made: the device open
// answers the translated error, MODM_OPEN its one failure code, and nothing stays open.
TEST_F(ModMessageTest, AnEventThatCannotBeMadeLeavesTheDeviceClosed) {
    // Taken before the first attempt and compared after the failures and after the final close of
    // both rounds, so a handle lost on one path shows up in that round.
    const size_t handles = sim::LiveHandles();
    for (unsigned nth : {1u, 2u}) {
        SCOPED_TRACE(nth == 1 ? "volume event" : "write event");
        // A marker no real open would return: if it is still there after the failure, the out
        // parameter was not written.
        HANDLE device = reinterpret_cast<HANDLE>(0x5A5A);
        sim::EventFailNth(nth);
        EXPECT_MMR(MMSYSERR_NOMEM, MidiOpenDevice(&device, TRUE));
        sim::EventFailNth(0);
        EXPECT_EQ(device, reinterpret_cast<HANDLE>(0x5A5A)) << "no handle handed out";
        EXPECT_EQ(VolumeOverlapped.hEvent, nullptr);
        EXPECT_EQ(WriteOverlapped.hEvent, nullptr);
        EXPECT_EQ(SynthOpenHandles(), 0);
        EXPECT_EQ(sim::LiveHandles(), handles);

        // The fault was switched off with 0 after the direct call, so it has to be armed again to
        // make the same event fail on the way through MODM_OPEN.
        sim::EventFailNth(nth);
        EXPECT_MMR(MMSYSERR_ALLOCATED, Open());
        sim::EventFailNth(0);
        EXPECT_TRUE(Notifications().empty());
        EXPECT_EQ(MidiDeviceHandle, nullptr);
        EXPECT_EQ(VolumeOverlapped.hEvent, nullptr);
        EXPECT_EQ(WriteOverlapped.hEvent, nullptr);
        EXPECT_EQ(SynthOpenHandles(), 0);
        EXPECT_EQ(sim::LiveHandles(), handles);

        // The next open finds nothing left over.
        EXPECT_MMR(MMSYSERR_NOERROR, Open());
        EXPECT_NE(VolumeOverlapped.hEvent, nullptr);
        EXPECT_NE(WriteOverlapped.hEvent, nullptr);
        // Drops what the open itself wrote, so that WriteSizes() below can be filled by the note
        // alone.
        Forget();
        EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 60, 100));
        EXPECT_FALSE(WriteSizes().empty()) << "the note reached the device";
        EXPECT_MMR(MMSYSERR_NOERROR, Close());
        EXPECT_EQ(sim::LiveHandles(), handles);
        // This round's open and close have notified the client; without the clearing, the second
        // round would find those entries where it expects none.
        Notifications().clear();
    }
}

// A card without the FM part: the kernel lists no synthesizer.
class NoSynthTest : public FmTest {
protected:
    // The line is appended to the default card text, so the card differs from the one of the other
    // tests in nothing but the FM part.
    std::string CardText() const override { return std::string(kernel::DefaultCardText()) + "fm.present = no\n"; }
};

TEST_F(NoSynthTest, MessagesFindNoDevice) {
    EXPECT_EQ(Mod(MODM_GETNUMDEVS), 0u);
    uint8_t buffer[sizeof(MIDIOUTCAPSW)];
    // The whole buffer gets a pattern because a refused query must leave the caller's memory
    // alone, not merely return an error.
    std::memset(buffer, 0xA5, sizeof buffer);
    EXPECT_MMR(MMSYSERR_BADDEVICEID, Mod(MODM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(buffer), sizeof buffer));
    for (size_t i = 0; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;
    EXPECT_MMR(MMSYSERR_ALLOCATED, Open()) << "an open fails with ALLOCATED whatever the cause";
    EXPECT_TRUE(Notifications().empty());
    EXPECT_MMR(MMSYSERR_BADDEVICEID, Mod(MODM_SETVOLUME, 0xFFFFFFFF));
}

TEST_F(ModMessageTest, ClientWithoutCallbackGetsNoneButPlays) {
    EXPECT_MMR(MMSYSERR_NOERROR, Open(false));
    Forget();
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 60, 100));
    LongBuffer buffer({0x90, 62, 100});
    EXPECT_MMR(MMSYSERR_NOERROR, buffer.Send());
    EXPECT_TRUE(Notifications().empty());
    // Two notes at 14 register writes each, one by short message and one by long buffer: leaving
    // out the callback must not cut short the playing.
    EXPECT_EQ(Trace().size(), 28u);
}

TEST_F(ModMessageTest, LongDataNeedsAPreparedHeader) {
    OpenClean();
    // The second argument sets dwFlags; 0 leaves out MHDR_PREPARED. The refusal comes before any
    // work on the header: no MHDR_DONE, no MOM_DONE, no note.
    LongBuffer buffer({0x90, 60, 100}, 0);
    EXPECT_MMR(MIDIERR_UNPREPARED, buffer.Send());
    EXPECT_EQ(buffer.header.dwFlags, 0u);
    EXPECT_EQ(Notifications().size(), 1u);  // only MOM_OPEN
    EXPECT_TRUE(Trace().empty());
}

TEST_F(ModMessageTest, EmptyLongBufferIsDoneAtOnce) {
    OpenClean();
    LongBuffer buffer({0x90, 60, 100}, MHDR_PREPARED | MHDR_INQUEUE);
    // The three bytes of a note stay in the buffer while the length says 0. A parser that went by
    // the data would play them, and the trace would show it.
    buffer.header.dwBufferLength = 0;
    EXPECT_MMR(MMSYSERR_NOERROR, buffer.Send());
    EXPECT_TRUE(Trace().empty()) << "no byte is read";
    EXPECT_EQ(buffer.header.dwFlags, static_cast<DWORD>(MHDR_PREPARED | MHDR_INQUEUE | MHDR_DONE))
        << "only MHDR_DONE is added";
    // dwUser belongs to the client, so the driver has to hand it back as it came.
    EXPECT_EQ(buffer.header.dwUser, 0x5EB7u);
    ASSERT_EQ(Notifications().size(), 2u);
    EXPECT_EQ(Notifications()[1].msg, static_cast<UINT>(MOM_DONE));
    EXPECT_EQ(Notifications()[1].param1, reinterpret_cast<DWORD_PTR>(&buffer.header));
    EXPECT_EQ(Notifications()[1].param2, 0u);
}

TEST_F(ModMessageTest, MessagesFromTheCallbackAreRefusedWhileInside) {
    OpenClean();
    std::vector<DWORD> inner;
    std::vector<size_t> writesSeen;
    // The hook runs inside the outer Send(), when MOM_DONE is reported: the outer note is already
    // queued but not yet written, which is why both entries of writesSeen must be 0.
    OnNotification() = [&](UINT msg) {
        if (msg != MOM_DONE) return;
        inner.push_back(Short(0x90, 64, 100));
        LongBuffer nested({0x90, 65, 100});
        inner.push_back(nested.Send());
        writesSeen.push_back(WriteSizes().size());  // refused data does not flush
        inner.push_back(Mod(MODM_RESET));
        // Nor does a refused reset: the queue holds the outer call's note, and only
        // that call may send it.
        writesSeen.push_back(WriteSizes().size());
        EXPECT_EQ(nested.header.dwFlags, static_cast<DWORD>(MHDR_PREPARED)) << "not done";
    };
    LongBuffer buffer({0x90, 60, 100});
    EXPECT_MMR(MMSYSERR_NOERROR, buffer.Send());
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_MMR(MIDIERR_NOTREADY, inner[0]);
    EXPECT_MMR(MIDIERR_NOTREADY, inner[1]);
    EXPECT_MMR(MIDIERR_NOTREADY, inner[2]);
    // The refused calls must take back their own count as well as the outer one; a count left
    // above zero would turn away the messages that follow.
    EXPECT_EQ(wMidiOutEntered, 0);
    EXPECT_EQ(writesSeen, (std::vector<size_t>{0, 0}));
    // 14 register writes at 8 bytes each make 112 bytes in a single request.
    EXPECT_EQ(WriteSizes(), (std::vector<size_t>{14 * 8})) << "the outer note, flushed once";
    // Only the outer note sounds, and the refused reset changed nothing.
    int sounding = 0;
    for (const TamroVoice& v : gVoice) sounding += v.fSounding;
    EXPECT_EQ(sounding, 1);
    // The hook refers to local variables of this test, so it has to go before they do; a
    // notification after the test body would reach dead objects.
    OnNotification() = nullptr;
    // Afterwards messages are taken again.
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 67, 100));
}

// The messages that never run the engine come from any thread at any time: none of them
// may send the batch that the call inside is still filling.
TEST_F(ModMessageTest, CallsThatDoNotRunTheEngineSendNothingOfTheBatchBeingFilled) {
    OpenClean();
    DWORD volume = 0;
    // The present volume is read first, so that the MODM_SETVOLUME below sets the same value again
    // and gives the engine nothing new to apply.
    ASSERT_EQ(Mod(MODM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&volume)), 0u);
    struct Inner {
        const char* what;
        std::function<DWORD()> call;
    };
    MIDIOUTCAPSW caps;
    // Each call turns its own expected answer into 0, so that the loop can check them all against
    // MMSYSERR_NOERROR. MODM_GETNUMDEVS, for one, is right with 1, and MODM_PREPARE with
    // NOTSUPPORTED.
    const std::vector<Inner> calls = {
        {"MODM_GETNUMDEVS", [] { return Mod(MODM_GETNUMDEVS) == 1 ? 0u : 1u; }},
        {"MODM_GETDEVCAPS", [&] { return Mod(MODM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps); }},
        {"MODM_GETVOLUME", [&] { return Mod(MODM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&volume)); }},
        {"MODM_SETVOLUME", [&] { return Mod(MODM_SETVOLUME, volume); }},
        {"MODM_PREPARE", [] { return Mod(MODM_PREPARE) == MMSYSERR_NOTSUPPORTED ? 0u : 1u; }},
        {"MODM_DATA to device 1", [] { return Mod(MODM_DATA, 0x00643C90, 0, 1) == MMSYSERR_BADDEVICEID ? 0u : 1u; }},
    };
    std::vector<std::string> sent;
    OnNotification() = [&](UINT msg) {
        if (msg != MOM_DONE) return;
        for (const Inner& inner : calls) {
            // Counted anew for each call, so that a flush is put down to the call that caused it
            // and not to those after it.
            const size_t writesBefore = WriteSizes().size();
            EXPECT_MMR(MMSYSERR_NOERROR, inner.call()) << inner.what;
            if (WriteSizes().size() != writesBefore) sent.push_back(inner.what);
        }
    };
    LongBuffer buffer({0x90, 60, 100});
    EXPECT_MMR(MMSYSERR_NOERROR, buffer.Send());
    OnNotification() = nullptr;
    EXPECT_EQ(sent, std::vector<std::string>{}) << "calls that sent the outer call's batch";
    EXPECT_EQ(WriteSizes(), (std::vector<size_t>{14 * 8})) << "the note, once, from its own call";
}

// A volume change is the engine's work too: a call refused by the counter must leave it
// to the call that is inside, or two threads would fill the register queue at once.
TEST_F(ModMessageTest, ARefusedDataCallDoesNotApplyANewVolume) {
    OpenClean();
    std::vector<DWORD> inner;
    // Starts at a value the check below does not accept, so a hook that never ran cannot look like
    // an unchanged attenuation of 0.
    WORD attenDuringRefusal = 0xFFFF;
    OnNotification() = [&](UINT msg) {
        if (msg != MOM_DONE) return;
        inner.push_back(Mod(MODM_SETVOLUME, 0x10001000));  // attenuation 15 on both sides
        inner.push_back(Short(0x90, 64, 100));
        LongBuffer nested({0x90, 65, 100});
        inner.push_back(nested.Send());
        attenDuringRefusal = wSynthAttenL;
    };
    LongBuffer buffer({0x90, 60, 100});
    EXPECT_MMR(MMSYSERR_NOERROR, buffer.Send());
    OnNotification() = nullptr;
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_MMR(MMSYSERR_NOERROR, inner[0]);
    EXPECT_MMR(MIDIERR_NOTREADY, inner[1]);
    EXPECT_MMR(MIDIERR_NOTREADY, inner[2]);
    EXPECT_EQ(attenDuringRefusal, 0) << "the engine changed during a refused call";
    // The next call that is let in applies it.
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0xB0, 64, 0));
    // Controller 64 with value 0 starts no note; it merely gets a call past the counter. The
    // attenuation of 15 therefore comes from the volume stored during the callback.
    EXPECT_EQ(wSynthAttenL, 15);
}

// The rule for a refused data call: it sends exactly what it did. Refused by the counter it
// does nothing (the volume change waits for the call that is let in, above); refused as
// unprepared it has already applied the volume change it picked up, and those writes reach
// the kernel before it returns, so that the next message's batch holds that message alone.
TEST_F(ModMessageTest, AVolumeChangeSeenByAnUnpreparedLongMessageReachesTheKernelBeforeItReturns) {
    OpenClean();
    ASSERT_EQ(Short(0x90, 60, 100), 0u);  // voices sounding, whose levels the change rewrites
    ASSERT_EQ(Short(0x91, 64, 100), 0u);
    Forget();
    ASSERT_MMR(MMSYSERR_NOERROR, Mod(MODM_SETVOLUME, 0x10001000));  // attenuation 15 on both sides
    EXPECT_TRUE(WriteSizes().empty()) << "the engine hears of it at the next data call";

    LongBuffer unprepared({0x90, 67, 100}, 0);
    EXPECT_MMR(MIDIERR_UNPREPARED, unprepared.Send());
    EXPECT_EQ(unprepared.header.dwFlags, 0u);
    EXPECT_EQ(wSynthAttenL, 15);
    const std::vector<size_t> volumeBatches = WriteSizes();
    EXPECT_FALSE(volumeBatches.empty()) << "the volume change's writes are still queued";
    const std::vector<Reg> volumeWrites = Trace();
    for (const Reg& r : volumeWrites) {
        // A voice's two levels and its output bits (C0-C8), as a volume change writes them.
        const uint16_t low = r.reg & 0xFF;
        EXPECT_TRUE((low >= 0x40 && low <= 0x55) || (low >= 0xC0 && low <= 0xC8)) << "not a volume's write: " << r;
    }
    EXPECT_EQ(wMidiOutEntered, 0);

    ASSERT_EQ(Short(0x92, 67, 100), 0u);
    std::vector<size_t> sizes = WriteSizes();
    ASSERT_EQ(sizes.size(), volumeBatches.size() + 1);
    EXPECT_EQ(sizes.back(), 14u * 8) << "the note's batch carries more than the note";
    EXPECT_EQ(Trace().size(), volumeWrites.size() + 14);
}

TEST_F(ModMessageTest, DataMessagesAllocateNothing) {
    OpenClean();
    const uint64_t before = sim::HeapAllocationCount();
    // Forty notes, keys 40 to 79, are started, bent and let go, more than the 18 voices the device
    // reports, so taking a voice again is covered as well.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Short(0x90, static_cast<uint8_t>(40 + i), 100), 0u);
        ASSERT_EQ(Short(0xE0, 0, static_cast<uint8_t>(i)), 0u);
        ASSERT_EQ(Short(0x80, static_cast<uint8_t>(40 + i), 0), 0u);
    }
    EXPECT_EQ(sim::HeapAllocationCount(), before);
}

TEST_F(ModMessageTest, CloseKeysOffSoundingNotesBeforeTheHandleCloses) {
    OpenClean();
    ASSERT_EQ(Short(0x90, 60, 100), 0u);
    ASSERT_EQ(Short(0x91, 64, 100), 0u);
    Forget();
    EXPECT_MMR(MMSYSERR_NOERROR, Close());
    // The key-on bit is clear but the pitch bits stay: 0x0E is block 3 with frequency high bits 2,
    // 0x0F block 3 with 3. Writing plain zeros would silence the keys too, but would shift the
    // pitch of the releases.
    EXPECT_EQ(Trace(), (std::vector<Reg>{{0x0B0, 0x0E}, {0x0B1, 0x0F}}));
    // The write came before the handle's close.
    std::vector<sim::IrpKind> kinds;
    for (const auto& r : kernel::RequestLog()) {
        if (r.device == SynthName() && (r.kind == sim::IrpKind::Write || r.kind == sim::IrpKind::Close)) {
            kinds.push_back(r.kind);
        }
    }
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), sim::IrpKind::Write);
    // A key-off sent after the close would stand behind it in the log and be the last entry
    // instead.
    EXPECT_EQ(kinds.back(), sim::IrpKind::Close);
}

TEST_F(ModMessageTest, ResetSilencesAndResetsTheChip) {
    OpenClean();
    ASSERT_EQ(Short(0x90, 60, 100), 0u);
    // The bend bytes 0, 0x60 give 16384, a value away from the centre, so the 0 found after the
    // reset is the reset's doing.
    ASSERT_EQ(Short(0xE0, 0, 0x60), 0u);
    Forget();
    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_RESET));
    std::vector<Reg> trace = Trace();
    // One key-off for the one sounding voice, then the 67 writes that reset the chip. The key-off
    // has to come first, as the check on trace[0] demands.
    ASSERT_EQ(trace.size(), 1u + 67u);
    EXPECT_EQ(trace[0].reg, 0x0B0);
    EXPECT_EQ(trace[0].value & FM_KEY_ON_BIT, 0);
    EXPECT_EQ(giBend[0], 0);
    EXPECT_EQ(gVoice[0].fSounding, 0);
}

}  // namespace
}  // namespace fmtest
