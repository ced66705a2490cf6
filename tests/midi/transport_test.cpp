// The FM register transport and the synth volume.

#include "synth_ext/tamro.h"
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

using TransportTest = FmTest;

// Turns the raw bytes of a logged request back into port records. The division rounds down, so an
// input that is no multiple of the record size loses its tail without a word.
std::vector<FmPortWrite> Records(const std::vector<uint8_t>& bytes) {
    std::vector<FmPortWrite> records(bytes.size() / sizeof(FmPortWrite));
    std::memcpy(records.data(), bytes.data(), records.size() * sizeof(FmPortWrite));
    return records;
}

// Bit 8 of the register number picks the bank and the low byte is the index. 0x105 therefore
// becomes 0x05 at port 0x38A with its value at 0x38B, while 0x0BD uses 0x388 and 0x389.
TEST_F(TransportTest, EachBankHasItsIndexAndDataPort) {
    OpenClean();
    MidiSendFM(0x105, 0x01);
    MidiSendFM(0x0BD, 0xC0);
    MidiFlush();

    auto writes = SynthRequests(sim::IrpKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    auto records = Records(writes[0].input);
    ASSERT_EQ(records.size(), 4u);
    const WORD expected[4][2] = {{0x38A, 0x05}, {0x38B, 0x01}, {0x388, 0xBD}, {0x389, 0xC0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].wPort, expected[i][0]) << "record " << i;
        EXPECT_EQ(records[i].wValue, expected[i][1]) << "record " << i;
    }
    // And the kernel decodes them back into the two banks.
    EXPECT_EQ(Trace(), (std::vector<Reg>{{0x105, 0x01}, {0x0BD, 0xC0}}));
}

TEST_F(TransportTest, FortyOneWritesInOneMessageLeaveInTwoRequests) {
    OpenClean();
    // A register write takes two records, index then data, of 4 bytes each, so 40 writes make 40 *
    // 2 * 4 = 320 bytes. The modulo keeps the registers within 0x40 to 0x55, and repeated
    // registers are still sent, not merged.
    for (int i = 0; i < 41; ++i) MidiSendFM(0x40 + (i % 0x16), static_cast<BYTE>(i));
    // The 41st write found the buffer full: the first 40 left already.
    EXPECT_EQ(WriteSizes(), (std::vector<size_t>{320}));
    // The position counts records, not bytes or register writes: the 41st write left an index and
    // a data record, the 8 bytes of the second request.
    EXPECT_EQ(MidiPosition, 2u);
    MidiFlush();
    EXPECT_EQ(WriteSizes(), (std::vector<size_t>{320, 8}));
    EXPECT_EQ(Trace().size(), 41u);
}

TEST_F(TransportTest, FlushOfAnEmptyQueueWritesNothing) {
    OpenClean();
    MidiFlush();
    EXPECT_TRUE(WriteSizes().empty());
    // Nor does a message that writes no register.
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0xB0, 64, 127));  // sustain: ignored
    EXPECT_TRUE(WriteSizes().empty());
}

TEST_F(TransportTest, ANoteOnLeavesInOneWrite) {
    OpenClean();
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 60, 64));
    // Fourteen register writes queue up and leave together when the message ends, rather than one
    // request for each register.
    EXPECT_EQ(WriteSizes(), (std::vector<size_t>{14 * 2 * sizeof(FmPortWrite)}));
}

// The device was never opened here. The flush must still reset the position, or the stale records
// would go out with the first flush after a later open.
TEST_F(TransportTest, WritesWithoutADeviceAreDroppedAndTheQueueEmptied) {
    MidiSendFM(0x20, 1);
    MidiFlush();
    EXPECT_EQ(MidiPosition, 0u);
    EXPECT_TRUE(Trace().empty());
}

// Attenuation grows by 4 for each halving of the volume: 0x4000 gives 7, and 0x1000, two halvings
// lower, gives 7 + 2 * 4 = 15. Zero has no logarithm and gets 67, one halving's step beyond the 63
// of volume 1.
TEST(VolLinearToLog, SampleValues) {
    const struct {
        WORD volume;
        BYTE atten;
    } cases[] = {{0xFFFF, 0}, {0xF000, 0}, {0xE000, 0}, {0xC000, 1}, {0xA000, 2},
                 {0x8000, 3}, {0x4000, 7}, {0x1000, 15}, {0x0100, 31}, {0x0010, 47},
                 {0x0001, 63}, {0x0000, 67}};
    for (const auto& c : cases) {
        EXPECT_EQ(VolLinearToLog(c.volume), c.atten) << std::hex << "volume 0x" << c.volume;
    }
    // The counter is wider than the argument on purpose: a WORD would wrap from 0xFFFF to 0 and
    // the loop would not end.
    for (DWORD v = 0; v <= 0xFFFF; ++v) ASSERT_LE(VolLinearToLog(static_cast<WORD>(v)), 67);
}

TEST_F(TransportTest, SetVolumeReachesTheEngineAtTheNextDataMessage) {
    OpenClean();
    EXPECT_EQ(wSynthAttenL, 0);
    EXPECT_EQ(wSynthAttenR, 0);

    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_SETVOLUME, 0x40001000));  // left 0x1000, right 0x4000
    EXPECT_EQ(wSynthAttenL, 0) << "the engine must not change during MODM_SETVOLUME";
    EXPECT_TRUE(Trace().empty());

    // The sustain controller writes no register of its own, so whatever reaches the trace here
    // comes from the volume pickup: 18 voices * 3 writes = 54.
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0xB0, 64, 0));
    EXPECT_EQ(wSynthAttenL, 15);
    EXPECT_EQ(wSynthAttenR, 7);
    EXPECT_EQ(Trace().size(), 54u) << "three writes for each of the 18 voices";
}

TEST_F(TransportTest, SetVolumeSendsBothSidesInTheUpperHalf) {
    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_SETVOLUME, 0xFFFF0000));  // left 0, right 0xFFFF
    auto stores = SynthRequests(sim::IrpKind::DeviceControl);
    ASSERT_FALSE(stores.empty());
    // The store is taken as the last control request, since others may come before it in the log.
    const auto& store = stores.back();
    EXPECT_EQ(store.ioControlCode, static_cast<DWORD>(IOCTL_SYNTH_STORE_VOLUME));
    KernelVolume sent;
    ASSERT_EQ(store.input.size(), sizeof sent);
    std::memcpy(&sent, store.input.data(), sizeof sent);
    EXPECT_EQ(sent.Left, 0u);
    // The 16-bit side moves into the upper half of a 32-bit field, 0xFFFF becoming 0xFFFF0000.
    // Reading the volume back below must undo this and pack right and left into one DWORD again.
    EXPECT_EQ(sent.Right, 0xFFFF0000u);

    DWORD volume = 0x12345678;
    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&volume)));
    EXPECT_EQ(volume, 0xFFFF0000u);
}

TEST_F(TransportTest, FirstOpenAppliesSilenceThenTheKernelsVolume) {
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    // Voice 0's carrier (operator offset 3) on patch 0 (level 6), velocity table value 40:
    // first with the zeroed volume (attenuation 67: 63), then with the kernel's full volume.
    std::vector<uint8_t> carrier = Values(0x043);
    ASSERT_GE(carrier.size(), 3u);
    EXPECT_EQ(carrier[0], 0x3F);
    EXPECT_EQ(carrier[1], 6 + 40);
    EXPECT_EQ(carrier[2], 0x3F) << "then the reset quietens every operator";
    // Both outputs off at attenuation 67; at full volume the channel's stereo mask, which
    // only the reset that follows sets (zero until then).
    std::vector<uint8_t> connect = Values(0x0C0);
    ASSERT_GE(connect.size(), 2u);
    // The mask clears bits 4 and 5, the two output enables, and leaves 0x08 of 0x38.
    EXPECT_EQ(connect[0], 0x38 & 0xCF);
    EXPECT_EQ(connect[1], 0x00);
    EXPECT_EQ(wSynthAttenL, 0);
}

TEST_F(TransportTest, VolumeKeptAcrossCloseAndOpen) {
    // The volume is set while the device is closed, so each open has to fetch it from the kernel:
    // 0x8000 gives attenuation 3 both times.
    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_SETVOLUME, 0x80008000));
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    EXPECT_EQ(wSynthAttenL, 3);
    EXPECT_EQ(MidiVolume.Left, 0x80000000u);
    Close();
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    EXPECT_EQ(wSynthAttenL, 3);
}

TEST_F(TransportTest, AFailedVolumeRequestIsRetriedAtTheNextCheck) {
    // Only one wait request fails. The open succeeds regardless, with the zeroed volume, and the
    // next short message asks again and gets 0x4000, attenuation 7.
    kernel::InjectFault({.device = SynthName(), .ioControlCode = IOCTL_SYNTH_WAIT_VOLUME, .error = ERROR_GEN_FAILURE,
                         .count = 1});
    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_SETVOLUME, 0x40004000));
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    // The first request failed: the open applied only the zeroed buffer.
    EXPECT_EQ(wSynthAttenL, 67);
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0xB0, 64, 0));
    EXPECT_EQ(wSynthAttenL, 7);
}

// The requests made on handles of their own: a kernel failure comes back translated, the
// caller's buffer keeps what it had, and the handle is closed all the same.
TEST_F(TransportTest, FailedOneShotRequestsReturnTheTranslatedError) {
    const struct {
        const char* name;
        UINT msg;
        DWORD ioctl;
        DWORD error;
        DWORD result;
    } cases[] = {
        {"capabilities", MODM_GETDEVCAPS, IOCTL_SYNTH_QUERY_CAPS, ERROR_BUSY, MMSYSERR_ALLOCATED},
        {"get volume", MODM_GETVOLUME, IOCTL_SYNTH_QUERY_VOLUME, ERROR_ACCESS_DENIED, MMSYSERR_BADDEVICEID},
        {"set volume", MODM_SETVOLUME, IOCTL_SYNTH_STORE_VOLUME, ERROR_NOT_SUPPORTED, MMSYSERR_NOTSUPPORTED},
    };
    auto device = kernel::FindDevice(SynthName());
    ASSERT_NE(device, nullptr);
    for (const auto& c : cases) {
        kernel::InjectFault({.device = SynthName(), .ioControlCode = c.ioctl, .error = c.error, .count = 1});
        uint8_t buffer[sizeof(MIDIOUTCAPSW)];
        std::memset(buffer, 0xA5, sizeof buffer);
        // For the set message the parameter is the volume itself, not a pointer, so the buffer
        // check below matters for the two messages that read.
        DWORD_PTR p1 = c.msg == MODM_SETVOLUME ? 0x12345678 : reinterpret_cast<DWORD_PTR>(buffer);
        EXPECT_MMR(c.result, Mod(c.msg, p1, sizeof buffer)) << c.name;
        for (size_t i = 0; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xA5) << c.name << " byte " << i;
        EXPECT_EQ(device->OpenHandles(), 0) << c.name;
    }
    EXPECT_EQ(kernel::SharedHardware().Volume(kernel::VolumeSlot::Synth).Left, 0xFFFF0000u)
        << "the refused store changed nothing";
}

TEST_F(TransportTest, TheProbeChoosesTheEngine) {
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    EXPECT_EQ(gMidiType, static_cast<DWORD>(MIDI_TYPE_TAMRO));
}

class RefusedProbeTest : public FmTest {
protected:
    std::string CardText() const override {
        std::string text = kernel::DefaultCardText();
        // 17 is the length of the text being replaced. If the default card text lost that line,
        // find would return npos and replace would throw, so the test cannot pass quietly on an
        // unchanged card.
        text.replace(text.find("fm.extended = yes"), 17, "fm.extended = no");
        return text;
    }
};

TEST_F(RefusedProbeTest, ARefusedProbeChoosesTheAdlibEngine) {
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    EXPECT_EQ(gMidiType, static_cast<DWORD>(MIDI_TYPE_ADLIB));
    EXPECT_EQ(glpPatch, nullptr) << "the extended-mode patch set is not loaded";
}

}  // namespace
}  // namespace fmtest
