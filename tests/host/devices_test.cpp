// `corvex devices` and the machines it runs on.

#include <sndfile.h>

#include <algorithm>
#include <vector>

#include "tests/support/cli.h"

namespace {

using support::CardWith;
using support::Cli;
using support::CliRun;
namespace fs = std::filesystem;

TEST_F(Cli, DefaultMachineListsEveryDeviceWithItsName) {
    CliRun run = CorvexOnDefaultMachine("devices");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The kind of device is padded so that its index lands in the same column: "auxiliary" is 9
    // letters and 4 spaces, "mixer" 5 and 8, 13 in both cases.
    for (const char* line : {"auxiliary    0: Corvex CD-Audio", "auxiliary    1: Corvex Aux In",
                             "wave output  0: Corvex Playback", "wave input   0: Corvex Recording",
                             "MIDI output  0: HALVIK Corvex FM Synthesizer",
                             "mixer        0: Corvex Mixer"}) {
        // Each line is looked for anywhere in the output, so neither the order nor further lines
        // matter.
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
}

TEST_F(Cli, NewStateFolderIsABareMachineKeptBetweenRuns) {
    CliRun first = Corvex("devices");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("no devices"), std::string::npos) << first.output;
    EXPECT_TRUE(fs::exists(state_ / "registry.reg"));
    EXPECT_TRUE(fs::exists(state_ / "card.txt"));
    // A bare machine has no driver settings yet, so the word may not occur anywhere in the
    // registry.
    EXPECT_EQ(Registry().find("Parameters"), std::string::npos) << Registry();
}

// Install and configure come first, and devices then has to find the driver running without a
// command that starts it.
TEST_F(Cli, KernelDriverOfAStateFolderStartsAtBoot) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    CliRun run = Corvex("devices");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("auxiliary    0: Corvex CD-Audio"), std::string::npos) << run.output;
}

// The card says which devices there are and what the output offers; the listing says so.
TEST_F(Cli, TheCardChoosesTheDevicesAndTheOutputsPitchAndRate) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    CliRun plain = Corvex("devices");
    EXPECT_NE(plain.output.find("wave output  0: Corvex Playback (manufacturer 197, product 97, version 4.0)\n"),
              std::string::npos)
        << plain.output;
    std::string card;
    {
        std::ifstream file(state_ / "card.txt");
        card.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const size_t cd = card.find("aux.cd = yes");
    ASSERT_NE(cd, std::string::npos) << card;
    card.replace(cd, 12, "aux.cd = no");
    std::ofstream(state_ / "card.txt") << card << "wave.pitch = yes\nwave.rate = yes\nwave.in = no\n";
    CliRun run = Corvex("devices");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("wave output  0: Corvex Playback (manufacturer 197, product 97, version 4.0, pitch, "
                              "playback rate)\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("wave input"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("auxiliary    0: Corvex Aux In"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("auxiliary    1"), std::string::npos) << run.output;
}

// Rises through zero of a mono 16-bit recording: a tone of F Hz rises F times a second.
int Rises(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return -1;
    std::vector<short> samples(static_cast<size_t>(info.frames));
    sf_read_short(file, samples.data(), info.frames);
    sf_close(file);
    int rises = 0;
    for (size_t i = 1; i < samples.size(); ++i) rises += samples[i - 1] < 0 && samples[i] >= 0 ? 1 : 0;
    return rises;
}

// `corvex record` records the tone the card's input hears, as corvex.sys's input does.
TEST_F(Cli, ARecordingOfTheToneHearsTheCardsTone) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    const fs::path take = state_ / "take.wav";
    for (const auto& [tone, rises] : {std::pair<const char*, int>{nullptr, 440}, {"1000", 1000}}) {
        if (tone != nullptr) std::ofstream(state_ / "card.txt") << CardWith("wave.tone", tone);
        CliRun run = Corvex("record " + take.string() + " --seconds 1 --rate 22050 --channels 1 --bits 16");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NEAR(Rises(take), rises, 1) << (tone ? tone : "the default card");
    }
}

TEST_F(Cli, BrokenStateFolderIsOneClearError) {
    fs::create_directories(state_);
    std::ofstream(state_ / "registry.reg") << "this is not a registry\n";
    CliRun run = Corvex("devices");
    EXPECT_NE(run.exitCode, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(run.output.rfind("corvex: ", 0), 0u) << run.output;
    // One line break means one line, so a second message or a partial device list would fail here.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
}

}  // namespace
