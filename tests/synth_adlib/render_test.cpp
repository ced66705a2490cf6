// What the chip renders from the AdLib-compatible engine's programming, with tolerances.

#include "kernel/kernel.h"
#include "tests/synth_adlib/adlib_test.h"

namespace adlibtest {
namespace {

// Keyed-off slots at their quietest still leave the emulator's floor of a few steps.
constexpr double kSilence = 50.0;
constexpr double kSound = 300.0;

class AdlibRender : public AdlibMachine {
protected:
    void SetUp() override {
        AdlibMachine::SetUp();
        ASSERT_NO_FATAL_FAILURE(OpenMidi());
    }

    std::vector<int16_t> RenderSeconds(double seconds) {
        chip::Opl3& opl = kernel::SynthChip();
        std::vector<int16_t> out;
        opl.Render(static_cast<size_t>(seconds * opl.Rate()), &out);
        return chip::Channel(out, chip::kLeft);
    }
};

TEST_F(AdlibRender, Key69OnProgram0SoundsAt440Hz) {
    Send(0xC0, 0);
    std::vector<int16_t> before = RenderSeconds(0.1);
    EXPECT_LT(chip::Rms(before), kSilence);
    Send(0x90, 69, 127);
    std::vector<int16_t> note = RenderSeconds(0.5);
    ASSERT_GT(chip::Rms(note), kSound) << "rms " << chip::Rms(note);
    double hz = chip::FundamentalHz(note, kernel::SynthChip().Rate(), 100.0, 2000.0);
    EXPECT_NEAR(hz, 440.0, 4.4);
}

TEST_F(AdlibRender, ABassDrumHitOnChannel10Sounds) {
    std::vector<int16_t> before = RenderSeconds(0.1);
    EXPECT_LT(chip::Rms(before), kSilence);
    Send(0x99, 36, 127);
    std::vector<int16_t> hit = RenderSeconds(0.2);
    EXPECT_GT(chip::Rms(hit), kSound) << "rms " << chip::Rms(hit);
    // ... on the rhythm section's bass drum.
    EXPECT_EQ(percBits & 0x10, 0x10);
}

TEST_F(AdlibRender, ANoteOffLetsTheNoteDieAway) {
    Send(0x90, 60, 127);
    std::vector<int16_t> held = RenderSeconds(0.3);
    Send(0x80, 60, 0);
    RenderSeconds(2.0);
    std::vector<int16_t> after = RenderSeconds(0.2);
    EXPECT_GT(chip::Rms(held), kSound) << "rms " << chip::Rms(held);
    EXPECT_LT(chip::Rms(after), kSilence) << "rms " << chip::Rms(after);
}

}  // namespace
}  // namespace adlibtest
