// `card.txt` is the user's file: the commands keep it as it was written, and a card they
// cannot take is one line naming the file, the line and the key, before anything runs.

#include <algorithm>

#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool IsOneErrorLine(const std::string& output) {
    return output.rfind("corvex: ", 0) == 0 && std::count(output.begin(), output.end(), '\n') == 1;
}

// Commands that read the machine, change it and save it.
const char* const kCommands[] = {"devices", "mixer", "mixer set \"Master Mute\" on", "configure --yes",
                                 "remove", "install"};

TEST_F(Cli, CardFileKeepsItsCommentsOrderAndSpacingThroughEveryCommand) {
    const std::string card =
        "# The card in the study machine.\n"
        "\n"
        "chip.model   = Corvex2    # bought in 1997\n"
        "port.codec=0x530\n"
        "\tirq.free = 5, 7,9 ,10, 11\r\n"
        "# the sound blaster port is taken by the network card, so it moved\n"
        "port.sb = 0x240\n"
        "fm.extended = Yes";  // no line break at the end
    fs::create_directories(state_);
    Write(state_ / "card.txt", card);
    for (const char* command : {"install", "configure --yes", "devices", "mixer", "mixer set \"Master Mute\" on",
                                "remove", "install"}) {
        CliRun run = Corvex(command);
        EXPECT_EQ(run.exitCode, 0) << command << "\n" << run.output;
        EXPECT_EQ(Read(state_ / "card.txt"), card) << command;
    }
}

TEST_F(Cli, CardFileTheMachineCannotTakeIsOneLineAndNothingRunsOrIsSaved) {
    struct Case {
        const char* line;  // put in as the card's third line
        const char* says;
    };
    const Case cases[] = {
        {"chip.version = banana", "card.txt: line 3: chip.version: \"banana\" is not a number"},
        {"port.codec = -5", "card.txt: line 3: port.codec: \"-5\" is not a number"},
        {"irq.free = 5, x", "card.txt: line 3: irq.free: \"x\" is not a number"},
        {"dma.free = 9", "card.txt: line 3: dma.free: \"9\" is outside 0..7"},
        {"fm.extnded = no", "card.txt: line 3: unknown key \"fm.extnded\" (did you mean \"fm.extended\"?)"},
        {"volume = 11", "card.txt: line 3: unknown key \"volume\""},
    };
    ASSERT_EQ(Corvex("install").exitCode, 0);
    ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    const std::string registry = Read(state_ / "registry.reg");
    for (const Case& c : cases) {
        const std::string card = std::string("# my card\nchip.model = Corvex2\n") + c.line + "\n";
        Write(state_ / "card.txt", card);
        for (const char* command : kCommands) {
            CliRun run = Corvex(command);
            EXPECT_EQ(run.exitCode, 1) << c.line << ": " << command << "\n" << run.output;
            EXPECT_TRUE(IsOneErrorLine(run.output)) << c.line << ": " << command << "\n" << run.output;
            EXPECT_NE(run.output.find(c.says), std::string::npos) << c.line << ": " << command << "\n" << run.output;
        }
        EXPECT_EQ(Read(state_ / "registry.reg"), registry) << c.line;
        EXPECT_EQ(Read(state_ / "card.txt"), card) << c.line;
    }

    // A new folder with a card it cannot take is not made into a machine either.
    fs::remove_all(state_);
    fs::create_directories(state_);
    Write(state_ / "card.txt", "chip.version = banana\n");
    CliRun run = Corvex("devices");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(IsOneErrorLine(run.output)) << run.output;
    EXPECT_FALSE(fs::exists(state_ / "registry.reg"));
    EXPECT_EQ(Read(state_ / "card.txt"), "chip.version = banana\n");
}

}  // namespace
