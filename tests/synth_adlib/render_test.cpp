// What the chip renders from the AdLib-compatible engine's programming, with tolerances.

#include <fstream>
#include <sstream>

#include "kernel/kernel.h"
#include "render/render.h"
#include "smf/midifile.h"
#include "tests/synth_adlib/adlib_test.h"

namespace adlibtest {
namespace {

// Keyed-off slots at their quietest still leave the emulator's floor of a few steps.
constexpr double kSilence = 50.0;
// The gap above kSilence keeps the emulator's floor from passing as a note.
constexpr double kSound = 300.0;

class AdlibRender : public AdlibMachine {
protected:
    void SetUp() override {
        AdlibMachine::SetUp();
        ASSERT_NO_FATAL_FAILURE(OpenMidi());
    }

    // The chip keeps its state between calls, so each render continues where the last one stopped,
    // and a message sent in between takes effect at that point. The left channel alone is
    // returned.
    std::vector<int16_t> RenderSeconds(double seconds) {
        chip::Opl3& opl = kernel::SynthChip();
        std::vector<int16_t> out;
        opl.Render(static_cast<size_t>(seconds * opl.Rate()), &out);
        return chip::Channel(out, chip::kLeft);
    }
};

TEST_F(AdlibRender, Key69OnProgram0SoundsAt440Hz) {
    Send(0xC0, 0);
    // Silence beforehand shows that the sound measured later comes from the note.
    std::vector<int16_t> before = RenderSeconds(0.1);
    EXPECT_LT(chip::Rms(before), kSilence);
    Send(0x90, 69, 127);
    std::vector<int16_t> note = RenderSeconds(0.5);
    ASSERT_GT(chip::Rms(note), kSound) << "rms " << chip::Rms(note);
    // Key 69 is chip pitch 57: block 4, note 9, number 579. At the chip's 49716 Hz that is 579 *
    // 49716 / 65536 = 439.2 Hz, inside the 1% tolerance; a semitone would be about 26 Hz off.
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
    // Key-off starts the release rather than cutting the sound, so two seconds are rendered and
    // thrown away before measuring.
    RenderSeconds(2.0);
    std::vector<int16_t> after = RenderSeconds(0.2);
    EXPECT_GT(chip::Rms(held), kSound) << "rms " << chip::Rms(held);
    EXPECT_LT(chip::Rms(after), kSilence) << "rms " << chip::Rms(after);
}

// The demo song, sequenced onto modMessage as the multimedia system plays a file.
class AdlibSong : public AdlibMachine {};

TEST_F(AdlibSong, TheDemoRendersAudiblyThroughThisEngine) {
    host::MidiFile song;
    std::string error;
    ASSERT_TRUE(host::ReadMidiFile(std::string(CORVEX_SOURCE_DIR) + "/smf/demo.mid", &song, &error)) << error;
    host::RenderOptions options;
    options.rate = 22050;
    options.fmLogPath = testing::TempDir() + "adlib-demo.fmlog";
    host::RenderStats stats;
    ASSERT_TRUE(host::RenderMidi(*driver(), song, "", options, &stats, &error)) << error;
    EXPECT_EQ(gMidiType, static_cast<DWORD>(MIDI_TYPE_ADLIB));
    EXPECT_EQ(stats.refused, 0);
    EXPECT_GT(stats.rms[0], 100.0);
    EXPECT_GT(stats.rms[1], 100.0);

    std::ifstream log(options.fmLogPath);
    std::string line;
    size_t writes = 0, melodicKeyOns = 0, rhythmHits = 0;
    while (std::getline(log, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        unsigned long long frame;
        unsigned reg, value;
        fields >> std::hex >> frame >> reg >> value;
        ASSERT_TRUE(fields) << line;
        ++writes;
        EXPECT_LT(reg, 0x100u) << "second-bank write: " << line;
        if (reg >= 0xB0 && reg <= 0xB5 && (value & 0x20)) ++melodicKeyOns;
        if (reg == 0xBD && (value & 0x1F)) ++rhythmHits;
    }
    EXPECT_EQ(writes, stats.registerWrites);
    EXPECT_GT(melodicKeyOns, 10u);
    EXPECT_GT(rhythmHits, 10u);
    std::remove(options.fmLogPath.c_str());
}

}  // namespace
}  // namespace adlibtest
