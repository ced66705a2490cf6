// Both emulators behind the chip adapter, judged on what they render from the driver's
// own programming: pitch, the stereo outputs and the drums, on both engines; and the
// adapter's block entry that a sound callback pulls from.

#include <sndfile.h>

#include <cmath>
#include <tuple>

#include "tests/midi/fm_test.h"
#include "tests/support/cli.h"

namespace fmtest {
namespace {

// Keyed-off or unselected outputs still leave an emulator's floor of a few steps.
constexpr double kSilence = 50.0;
constexpr double kSound = 300.0;

enum class Engine { kTamro, kAdlib };

const char* EngineName(Engine engine) { return engine == Engine::kTamro ? "tamro" : "adlib"; }

using EmulatorCase = std::tuple<chip::Emulator, Engine>;

class EmulatorRender : public FmTest, public ::testing::WithParamInterface<EmulatorCase> {
protected:
    chip::Emulator Emulator() const { return std::get<0>(GetParam()); }
    Engine TheEngine() const { return std::get<1>(GetParam()); }

    std::string CardText() const override {
        std::string text = FmTest::CardText();
        if (TheEngine() == Engine::kTamro) return text;
        const std::string extended = "fm.extended = yes";
        const size_t at = text.find(extended);
        if (at == std::string::npos) return text + "fm.extended = no\n";
        return text.replace(at, extended.size(), "fm.extended = no");
    }

    void SetUp() override {
        FmTest::SetUp();
        kernel::SynthUseChip(kernel::SynthChip().Rate(), Emulator());
        ASSERT_EQ(Open(false), static_cast<DWORD>(MMSYSERR_NOERROR));
        ASSERT_EQ(gMidiType, static_cast<DWORD>(TheEngine() == Engine::kTamro ? MIDI_TYPE_TAMRO : MIDI_TYPE_ADLIB));
        // Full synth volume, so that the levels are the engine's own.
        ASSERT_EQ(Mod(MODM_SETVOLUME, 0xFFFFFFFFu), static_cast<DWORD>(MMSYSERR_NOERROR));
    }

    // Sends a message stamped with the time rendered so far.
    void Send(uint8_t status, uint8_t data1, uint8_t data2 = 0) {
        kernel::SynthSetTime(kernel::SynthChip().RenderedFrames());
        ASSERT_EQ(Short(status, data1, data2), static_cast<DWORD>(MMSYSERR_NOERROR));
    }

    // Both sides of what the chip renders next.
    std::vector<int16_t> RenderSeconds(double seconds) {
        chip::Opl3& opl = kernel::SynthChip();
        std::vector<int16_t> out;
        opl.Render(static_cast<size_t>(seconds * opl.Rate()), &out);
        return out;
    }
};

std::string CaseName(const ::testing::TestParamInfo<EmulatorCase>& info) {
    return std::string(chip::EmulatorName(std::get<0>(info.param))) + "_" + EngineName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Emulators, EmulatorRender,
                         ::testing::Combine(::testing::Values(chip::Emulator::kNuked, chip::Emulator::kDosbox),
                                            ::testing::Values(Engine::kTamro, Engine::kAdlib)),
                         CaseName);

TEST_P(EmulatorRender, Key69OnProgram0SoundsAt440HzOnBothSides) {
    EXPECT_EQ(kernel::SynthChip().Kind(), Emulator());
    Send(0xC0, 0);
    std::vector<int16_t> before = RenderSeconds(0.1);
    EXPECT_LT(chip::Rms(chip::Channel(before, chip::kLeft)), kSilence);
    Send(0x90, 69, 127);
    std::vector<int16_t> note = RenderSeconds(0.5);
    for (int side : {chip::kLeft, chip::kRight}) {
        std::vector<int16_t> mono = chip::Channel(note, side);
        ASSERT_GT(chip::Rms(mono), kSound) << "side " << side << " rms " << chip::Rms(mono);
        EXPECT_NEAR(chip::FundamentalHz(mono, kernel::SynthChip().Rate(), 100.0, 2000.0), 440.0, 4.4)
            << "side " << side;
    }
}

TEST_P(EmulatorRender, ABassDrumOnChannel10SoundsAndDiesAway) {
    std::vector<int16_t> before = RenderSeconds(0.1);
    EXPECT_LT(chip::Rms(chip::Channel(before, chip::kLeft)), kSilence);
    Send(0x99, 36, 127);
    std::vector<int16_t> hit = RenderSeconds(0.2);
    EXPECT_GT(chip::Rms(chip::Channel(hit, chip::kLeft)), kSound);
    Send(0x89, 36, 0);
    RenderSeconds(2.0);
    std::vector<int16_t> after = RenderSeconds(0.2);
    EXPECT_LT(chip::Rms(chip::Channel(after, chip::kLeft)), kSilence);
}

TEST_P(EmulatorRender, PanSendsANoteToOneSide) {
    // The AdLib-compatible engine has no stereo: both sides carry every note.
    struct Row {
        uint8_t pan;
        bool left, right;
    };
    const bool stereo = TheEngine() == Engine::kTamro;
    const Row rows[] = {{0, true, !stereo}, {64, true, true}, {127, !stereo, true}};
    for (const Row& row : rows) {
        Send(0xB0, 10, row.pan);
        Send(0x90, 69, 127);
        std::vector<int16_t> note = RenderSeconds(0.3);
        Send(0x80, 69, 0);
        RenderSeconds(2.0);
        const double left = chip::Rms(chip::Channel(note, chip::kLeft));
        const double right = chip::Rms(chip::Channel(note, chip::kRight));
        if (row.left) EXPECT_GT(left, kSound) << "pan " << int(row.pan);
        else EXPECT_LT(left, kSilence) << "pan " << int(row.pan);
        if (row.right) EXPECT_GT(right, kSound) << "pan " << int(row.pan);
        else EXPECT_LT(right, kSilence) << "pan " << int(row.pan);
    }
}

// ---- The adapter's entries --------------------------------------------------------------------

class Opl3Emulator : public ::testing::TestWithParam<chip::Emulator> {};

INSTANTIATE_TEST_SUITE_P(Emulators, Opl3Emulator, ::testing::Values(chip::Emulator::kNuked, chip::Emulator::kDosbox),
                         [](const ::testing::TestParamInfo<chip::Emulator>& info) {
                             return std::string(chip::EmulatorName(info.param));
                         });

// A tone keyed on at frame 1000 and off at 3000 (two-operator, sustained sine carrier,
// 440 Hz-ish, fast release).
void ProgramTone(chip::Opl3& opl) {
    const Reg setup[] = {{0x105, 0x01}, {0x020, 0x21}, {0x023, 0x21}, {0x040, 0x3F}, {0x043, 0x00},
                         {0x060, 0xF0}, {0x063, 0xF0}, {0x080, 0x0F}, {0x083, 0x0F},
                         {0x0A0, 0x40}, {0x0C0, 0x30}};
    for (const Reg& r : setup) opl.Write(1000, r.reg, r.value);
    opl.Write(1000, 0x0B0, 0x32);
    opl.Write(3000, 0x0B0, 0x12);
}

// Pulled in blocks of any size, a sound callback's way, the chip renders what one long
// render gives: the writes land on their frames whatever the block edges.
TEST_P(Opl3Emulator, BlocksOfAnySizeRenderAsOneRender) {
    chip::Opl3 whole(44100, GetParam());
    chip::Opl3 pulled(44100, GetParam());
    ProgramTone(whole);
    ProgramTone(pulled);
    constexpr size_t kFrames = 8000;
    std::vector<int16_t> expected;
    EXPECT_EQ(whole.RenderUntil(kFrames, &expected), kFrames);
    std::vector<int16_t> got(kFrames * 2, 0x5A5A);
    size_t at = 0;
    for (size_t block : {1u, 999u, 1u, 511u, 512u, 1500u, 64u}) {
        EXPECT_EQ(pulled.RenderBlock(got.data() + at * 2, block), block);
        at += block;
    }
    pulled.RenderBlock(got.data() + at * 2, kFrames - at);
    EXPECT_EQ(pulled.RenderedFrames(), kFrames);
    // The same emulator fed the same writes at the same frames gives the same samples;
    // across emulators only tolerances hold.
    EXPECT_TRUE(got == expected);
    std::vector<int16_t> left = chip::Channel(got, chip::kLeft);
    EXPECT_LT(chip::Rms(std::vector<int16_t>(left.begin(), left.begin() + 1000)), kSilence);
    EXPECT_GT(chip::Rms(std::vector<int16_t>(left.begin() + 1500, left.begin() + 3000)), kSound);
    EXPECT_LT(chip::Rms(std::vector<int16_t>(left.begin() + 5000, left.end())), kSilence);
}

TEST(Opl3Emulators, NamesParse) {
    chip::Emulator e = chip::Emulator::kDosbox;
    EXPECT_TRUE(chip::ParseEmulator("nuked", &e));
    EXPECT_EQ(e, chip::Emulator::kNuked);
    EXPECT_TRUE(chip::ParseEmulator("dosbox", &e));
    EXPECT_EQ(e, chip::Emulator::kDosbox);
    for (const char* bad : {"", "Nuked", "dosbox ", "mame"}) {
        EXPECT_FALSE(chip::ParseEmulator(bad, &e)) << bad;
        EXPECT_EQ(e, chip::Emulator::kDosbox) << bad;
    }
}

// ---- The command ---------------------------------------------------------------------------------

// A 16-bit stereo WAV file's samples; empty when it is not one.
std::vector<int16_t> ReadStereoWav(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<int16_t> samples;
    if (file != nullptr && info.channels == 2) {
        samples.resize(static_cast<size_t>(info.frames) * 2);
        samples.resize(static_cast<size_t>(sf_readf_short(file, samples.data(), info.frames)) * 2);
    }
    if (file != nullptr) sf_close(file);
    return samples;
}

using support::CliRun;
namespace fs = std::filesystem;

class EmulatorCli : public support::Cli {};

TEST_F(EmulatorCli, TheDemoSoundsOnEitherEmulatorAndTheOptionReachesTheChip) {
    const std::string demo = std::string(CORVEX_SOURCE_DIR) + "/smf/demo.mid";
    std::vector<int16_t> renders[2];
    int index = 0;
    for (const char* emulator : {"nuked", "dosbox"}) {
        const std::string wav = state_.string() + "-" + emulator + ".wav";
        CliRun run = CorvexOnDefaultMachine("midi " + demo + " -o " + wav + " --rate 22050 --seconds 4 --tail 1.5 -q --emulator " +
                                            emulator);
        ASSERT_EQ(run.exitCode, 0) << emulator << ": " << run.output;
        std::vector<int16_t>& samples = renders[index++];
        samples = ReadStereoWav(wav);
        fs::remove(wav);
        EXPECT_NEAR(static_cast<double>(samples.size() / 2), 5.5 * 22050, 2) << emulator << ": 4 s and a tail of 1.5 s";
        for (int side : {chip::kLeft, chip::kRight}) {
            EXPECT_GT(chip::Rms(chip::Channel(samples, side)), 100.0) << emulator << " side " << side;
        }
    }
    // Each emulator sounds in its own way: the same samples would mean one emulator twice.
    EXPECT_FALSE(renders[0] == renders[1]);
}

TEST_F(EmulatorCli, AnUnknownEmulatorIsOneLineAndNothingWritten) {
    const std::string wav = state_.string() + "-x.wav";
    CliRun run = CorvexOnDefaultMachine("midi " + std::string(CORVEX_SOURCE_DIR) + "/smf/demo.mid -o " + wav +
                                        " --emulator mame");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output.rfind("corvex: --emulator: must be nuked or dosbox, not mame", 0), 0u) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_FALSE(fs::exists(wav));
}

}  // namespace
}  // namespace fmtest
