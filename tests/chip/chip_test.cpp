// The FM chip adapter and the kernel's synth device: timestamped writes, the register log,
// the port decoding, the engine probe and the synth volume; and what the chip renders
// from what the driver programs.

#include <cmath>
#include <sstream>

#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

// Output frames per second, so kRate / 2 is both half a second and frame 22050 in the tests below.
constexpr unsigned kRate = 44100;

// A two-operator tone on channel 0 of the first bank: 440 Hz-ish sine carrier.
void ProgramSine(chip::Opl3& opl, uint64_t time, bool keyOn) {
    // Operators 0x00 and 0x03 form the channel's pair. The first is set to the quietest level,
    // 0x3F, and the second to the loudest, 0, so the second is heard as a nearly plain sine. 0x30
    // in 0x0C0 enables outputs A and B.
    const Reg setup[] = {{0x105, 0x01}, {0x020, 0x01}, {0x023, 0x01}, {0x040, 0x3F}, {0x043, 0x00},
                         {0x060, 0xF0}, {0x063, 0xF0}, {0x080, 0x00}, {0x083, 0x00},
                         {0x0A0, 0x40}, {0x0C0, 0x30}};
    for (const Reg& r : setup) opl.Write(time, r.reg, r.value);
    // Written last, so the note starts with its setup complete. 0x12 is block 4 with top F-number
    // bits 2, which with the 0x40 in 0x0A0 makes 0x240; 0x20 on top is the key-on bit.
    opl.Write(time, 0x0B0, keyOn ? 0x32 : 0x12);
}

TEST(Opl3, RendersSilenceUntilTheWriteTimeThenSound) {
    chip::Opl3 opl(kRate);
    ProgramSine(opl, kRate / 2, true);
    std::vector<int16_t> out;
    // The writes are stamped with frame 22050, so rendering up to that frame must not hear them
    // yet.
    EXPECT_EQ(opl.RenderUntil(kRate / 2, &out), kRate / 2);
    EXPECT_EQ(chip::Rms(chip::Channel(out, chip::kLeft)), 0.0);
    out.clear();
    opl.Render(kRate / 2, &out);
    EXPECT_GT(chip::Rms(chip::Channel(out, chip::kLeft)), 500.0);
    // Both halves count towards the total: 22050 + 22050 frames.
    EXPECT_EQ(opl.RenderedFrames(), kRate);
}

// The batch boundaries land where each batch began, empty batches and one at the end
// included; with logging off they are not kept, and ClearLog and Reset drop them.
TEST(Opl3, LogMarksWhereEachBatchBegan) {
    chip::Opl3 opl(kRate);
    opl.MarkBatch(4);
    opl.Write(5, 0x1A0, 0x12);
    opl.Write(5, 0x0BD, 0xC0);
    opl.MarkBatch(0);
    // This mark and the empty batch before it both fall after the second write, so they share a
    // position and must be printed in the order they were made.
    opl.MarkBatch(6);
    opl.Write(9, 0x020, 0x01);
    opl.MarkBatch(1);
    opl.SetLogging(false);
    // Neither this mark nor the write after it may appear in the expected text, since logging is
    // off.
    opl.MarkBatch(2);
    opl.Write(10, 0x021, 0x02);
    EXPECT_EQ(chip::FormatLog(opl.LogWithBatches()),
              "# write 4\n5 1A0 12\n5 0BD C0\n# write 0\n# write 6\n9 020 01\n# write 1\n");
    EXPECT_EQ(chip::FormatLog(opl.Log()), "5 1A0 12\n5 0BD C0\n9 020 01\n") << "the plain log is unchanged";
    opl.SetLogging(true);
    opl.ClearLog();
    // Printed without a batch line above it, which shows that clearing dropped the four earlier
    // marks together with the writes.
    opl.Write(11, 0x022, 0x03);
    EXPECT_EQ(chip::FormatLog(opl.LogWithBatches()), "11 022 03\n");
    opl.MarkBatch(2);
    opl.Reset();
    EXPECT_TRUE(opl.LogWithBatches().batches.empty());
}

TEST(Opl3, LogKeepsEveryWriteWithItsTime) {
    chip::Opl3 opl(kRate);
    opl.Write(5, 0x1A0, 0x12);
    opl.Write(7, 0x0BD, 0xC0);
    auto log = opl.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].time, 5u);
    EXPECT_EQ(log[0].reg, 0x1A0);
    EXPECT_EQ(log[1].value, 0xC0);
    // The text form is the time in decimal, the register as three hex digits and the value as two.
    EXPECT_EQ(chip::FormatLog(log), "5 1A0 12\n7 0BD C0\n");
    // Turning logging off stops new entries but keeps the two already there, until ClearLog
    // empties the log.
    opl.SetLogging(false);
    opl.Write(8, 0x020, 1);
    EXPECT_EQ(opl.LogSize(), 2u);
    opl.ClearLog();
    EXPECT_EQ(opl.LogSize(), 0u);
}

// A live synth logs a whole session under the lock its sound callback renders under: what
// the log holds stays where it is as it grows (a copy of it all would hold the callback up),
// and every entry reads back in order across the chunks, after a clear too.
TEST(Chunked, AppendsNeverMoveWhatIsHeld) {
    using Log = chip::Chunked<chip::RegisterWrite>;
    Log log;
    const size_t count = 3 * Log::kChunk + 1;
    log.Append({0, 0x0A0, 0});
    const chip::RegisterWrite* first = &log[0];
    for (size_t i = 1; i < count; ++i) log.Append({i, static_cast<uint16_t>(i % 0x200), static_cast<uint8_t>(i)});
    EXPECT_EQ(&log[0], first) << "the first entry moved as the log grew";
    ASSERT_EQ(log.Size(), count);
    const std::vector<chip::RegisterWrite> all = log.ToVector();
    ASSERT_EQ(all.size(), count);
    for (size_t i : {size_t{0}, Log::kChunk - 1, Log::kChunk, 2 * Log::kChunk + 7, count - 1}) {
        EXPECT_EQ(log[i].time, i);
        EXPECT_EQ(all[i].time, i);
        EXPECT_EQ(all[i].value, static_cast<uint8_t>(i));
    }
    log.Clear();
    EXPECT_EQ(log.Size(), 0u);
    log.Append({7, 0x0B0, 0x20});
    EXPECT_EQ(log.ToVector().size(), 1u);
    EXPECT_EQ(log[0].time, 7u);
}

// The log written out piece by piece is FormatLog's text of the whole, batch lines where
// the batches began (on a chunk's edge too), with times from the origin on and none below 0.
TEST(Opl3, LogTextFromAnOriginIsFormatLogsText) {
    chip::Opl3 opl(kRate);
    opl.MarkBatch(2);
    opl.Write(3, 0x0A0, 0x41);
    opl.Write(10, 0x1B0, 0x22);
    std::ostringstream small;
    opl.WriteLogText(small, 5);
    EXPECT_EQ(small.str(), "# write 2\n0 0A0 41\n5 1B0 22\n");

    opl.ClearLog();
    const size_t count = 2 * chip::Chunked<chip::RegisterWrite>::kChunk + 5;
    for (size_t i = 0; i < count; ++i) {
        if (i % 7 == 0 || i == chip::Chunked<chip::RegisterWrite>::kChunk) opl.MarkBatch(static_cast<uint32_t>(i % 11));
        opl.Write(100 + i, static_cast<uint16_t>(i % 0x200), static_cast<uint8_t>(i));
    }
    opl.MarkBatch(1);
    chip::RegisterLog log = opl.LogWithBatches();
    ASSERT_EQ(log.writes.size(), count);
    for (chip::RegisterWrite& w : log.writes) w.time = w.time > 150 ? w.time - 150 : 0;
    std::ostringstream text;
    opl.WriteLogText(text, 150);
    EXPECT_EQ(text.str(), chip::FormatLog(log));
    EXPECT_EQ(text.str().rfind("# write 1\n"), text.str().size() - 10) << "the batch at the end";
}

TEST(Opl3, FundamentalOfARenderedSine) {
    chip::Opl3 opl(kRate);
    ProgramSine(opl, 0, true);
    std::vector<int16_t> out;
    opl.Render(kRate / 2, &out);
    // F-number 0x240 at block 4: 576 * 49716 / 2^16 Hz.
    const double expected = 576.0 * 49716.0 / 65536.0;
    // The expected pitch is about 437 Hz, so the one percent allowed is a little over 4 Hz.
    EXPECT_NEAR(chip::FundamentalHz(chip::Channel(out, chip::kLeft), kRate), expected, expected * 0.01);
}

// ---- The synth device --------------------------------------------------------------------------

class SynthDeviceTest : public FmTest {
protected:
    // A handle opened for reading alone is synchronous; other access gets an overlapped handle,
    // which the volume wait needs in order to stay pending.
    HANDLE OpenDevice(DWORD access) {
        std::u16string path = u"\\\\.\\" + SynthName();
        return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), access, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, access == GENERIC_READ ? 0 : FILE_FLAG_OVERLAPPED, nullptr);
    }
};

TEST_F(SynthDeviceTest, OneReadWriteClientAtATime) {
    HANDLE first = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    // Opened while the first client still holds the device, so its success shows that the limit
    // applies to read-write opens.
    HANDLE reader = OpenDevice(GENERIC_READ);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "read-only opens are not counted";
    CloseHandle(reader);
    CloseHandle(first);
}

TEST_F(SynthDeviceTest, WritesDecodeIntoStampedRegisterWrites) {
    HANDLE device = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Ports 0x388 and 0x38A latch a register index for bank 0 and bank 1, and the port after each
    // writes the data. So 0x38A, 0x05 then 0x38B, 0x01 writes 0x01 to 0x105. The last record sends
    // data with no new index and reaches 0x0BD again, so six records make three register writes.
    const FmPortWrite records[] = {{0x38A, 0x05}, {0x38B, 0x01}, {0x388, 0xBD}, {0x389, 0xC0},
                                   {0x300, 0x55}, {0x389, 0x80}};
    kernel::SynthSetTime(1234);
    OVERLAPPED ov = {};
    DWORD written = 0;
    BOOL ok = WriteFile(device, records, sizeof records, &written, &ov);
    // On an overlapped handle the write may finish at once or report that it is pending, and both
    // count as accepted.
    EXPECT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
    auto log = kernel::SynthChip().Log();
    ASSERT_EQ(log.size(), 3u) << "an unknown port is dropped";
    EXPECT_EQ(log[0].reg, 0x105);
    EXPECT_EQ(log[0].time, 1234u);
    EXPECT_EQ(log[1].reg, 0x0BD);
    EXPECT_EQ(log[2].reg, 0x0BD) << "the index stays latched";
    EXPECT_EQ(log[2].value, 0x80);
    CloseHandle(device);
}

TEST_F(SynthDeviceTest, CapabilitiesNameTheLibrarysString) {
    MIDIOUTCAPSW caps;
    ASSERT_EQ(sndGetData(SYNTH_DEVICE, 0, sizeof caps, &caps, IOCTL_SYNTH_QUERY_CAPS), 0u);
    // At this level the name field starts with a string number, not text, so its first four bytes
    // are read as a DWORD.
    DWORD id;
    std::memcpy(&id, caps.szPname, sizeof id);
    EXPECT_EQ(id, 103u);
}

TEST_F(SynthDeviceTest, ProbeAcceptsTheExtendedMode) {
    HANDLE device = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    DWORD returned;
    // The probe carries no data either way, so the success of the call is the whole answer.
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_SYNTH_ENGINE_PROBE, nullptr, 0, nullptr, 0, &returned, nullptr));
    CloseHandle(device);
}

TEST_F(SynthDeviceTest, VolumeWaitCompletesOnlyWhenTheVolumeDiffers) {
    HANDLE device = OpenDevice(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Goes in as the volume the caller knows and comes back as the current one. Using one buffer
    // for both means that the next wait compares against the latest answer. It must stay valid,
    // like ov, while a request is pending.
    KernelVolume known = {0, 0};
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD returned = 0;
    // Differs from the kernel's full volume: at once.
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_SYNTH_WAIT_VOLUME, &known, sizeof known, &known,
                                sizeof known, &returned, &ov));
    EXPECT_EQ(known.Left, 0xFFFF0000u);
    // The same: pends until the volume changes.
    ResetEvent(event);
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_SYNTH_WAIT_VOLUME, &known, sizeof known, &known,
                                 sizeof known, &returned, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // A zero timeout just polls: the event must still be unsignalled while the volume is
    // unchanged.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    KernelVolume quiet = {0x10000000, 0x20000000};
    ASSERT_EQ(sndSetData(SYNTH_DEVICE, 0, sizeof quiet, &quiet, IOCTL_SYNTH_STORE_VOLUME), 0u);
    ASSERT_TRUE(GetOverlappedResult(device, &ov, &returned, TRUE));
    EXPECT_EQ(returned, sizeof(KernelVolume));
    EXPECT_EQ(known.Left, 0x10000000u);
    EXPECT_EQ(known.Right, 0x20000000u);
    // The store has to reach the shared hardware state as well as complete the wait.
    KernelVolume shared = kernel::SharedHardware().Volume(kernel::VolumeSlot::Synth);
    EXPECT_EQ(shared.Right, 0x20000000u);
    // A pending wait ends with the handle.
    ResetEvent(event);
    // known now holds the quiet volume that was just stored, so this wait pends again.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_SYNTH_WAIT_VOLUME, &known, sizeof known, &known,
                                 sizeof known, &returned, &ov));
    CloseHandle(device);
    // Polled without a timeout, so the wait must already have ended by the time CloseHandle
    // returns.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(event);
}

TEST_F(SynthDeviceTest, AVolumeChangeFromTheHardwareSideCompletesTheWait) {
    OpenClean();
    kernel::SharedHardware().SetVolume(kernel::VolumeSlot::Synth, {0x40000000, 0x40000000});
    // MidiVolume is looked at after one more short message has gone through the driver, here
    // controller 64 with value 0.
    ASSERT_EQ(Short(0xB0, 64, 0), 0u);
    EXPECT_EQ(MidiVolume.Left, 0x40000000u);
}

// ---- What is heard -------------------------------------------------------------------------------

class HeardTest : public FmTest {
protected:
    // Renders `seconds` of what the driver has programmed so far, advancing the synth time.
    std::vector<int16_t> RenderSeconds(double seconds) {
        chip::Opl3& opl = kernel::SynthChip();
        // The target is an absolute frame, counted from what has been rendered so far: 0.05 s at
        // 44100 frames per second would add 2205.
        uint64_t until = opl.RenderedFrames() + static_cast<uint64_t>(seconds * opl.Rate());
        std::vector<int16_t> out;
        opl.RenderUntil(until, &out);
        // Moves the synth clock to the frame just reached. Otherwise the driver's next writes
        // would carry times that have already been rendered.
        kernel::SynthSetTime(until);
        return out;
    }
};

TEST_F(HeardTest, Key69OnProgram0SoundsAt440Hz) {
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    RenderSeconds(0.05);
    ASSERT_EQ(Short(0x90, 69, 127), 0u);
    RenderSeconds(0.05);  // past the attack
    std::vector<int16_t> out = RenderSeconds(0.3);
    std::vector<int16_t> left = chip::Channel(out, chip::kLeft);
    ASSERT_GT(chip::Rms(left), 200.0) << "the note sounds";
    // One percent of 440 Hz; the neighbouring keys lie about 25 Hz away, so a wrong key cannot
    // pass.
    EXPECT_NEAR(chip::FundamentalHz(left, kernel::SynthChip().Rate()), 440.0, 4.4);
    ASSERT_EQ(Short(0x80, 69, 0), 0u);
}

TEST_F(HeardTest, PanAbove80SilencesOneOutput) {
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    // Controller 10 is pan. It is sent before the note, so the note has to start with the output
    // already off.
    ASSERT_EQ(Short(0xB0, 10, 127), 0u);
    ASSERT_EQ(Short(0x90, 60, 127), 0u);
    RenderSeconds(0.05);
    std::vector<int16_t> out = RenderSeconds(0.3);
    // Exactly zero, because the output is switched off and not just made quieter.
    EXPECT_EQ(chip::Rms(chip::Channel(out, chip::kLeft)), 0.0) << "output A is off";
    EXPECT_GT(chip::Rms(chip::Channel(out, chip::kRight)), 200.0) << "output B sounds";
    // Centre again: both.
    ASSERT_EQ(Short(0xB0, 10, 64), 0u);
    // No new note is played, so the pan change has to act on the one still sounding.
    out = RenderSeconds(0.2);
    EXPECT_GT(chip::Rms(chip::Channel(out, chip::kLeft)), 200.0);
    EXPECT_GT(chip::Rms(chip::Channel(out, chip::kRight)), 200.0);
}

TEST_F(HeardTest, AResetChipIsSilent) {
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    ASSERT_EQ(Short(0x90, 60, 127), 0u);
    RenderSeconds(0.2);
    // The note has had no note-off, so the reset itself must end it.
    ASSERT_EQ(Mod(MODM_RESET), 0u);
    RenderSeconds(0.5);  // the release plays out
    std::vector<int16_t> out = RenderSeconds(0.2);
    // Every operator at level 63 and keyed off: below one step of the 16-bit output.
    EXPECT_LT(chip::Rms(chip::Channel(out, chip::kLeft)), 2.0);
    // A small limit instead of exact zero, since operators at the quietest level may still leave a
    // trace in the output.
    EXPECT_LT(chip::Rms(chip::Channel(out, chip::kRight)), 2.0);
}

}  // namespace
}  // namespace fmtest
