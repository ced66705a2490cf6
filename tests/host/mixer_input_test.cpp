// `corvex mixer` as a person uses it: on a card without a mixer it says so, `mixer watch`
// takes names and list items with spaces, and numbers are read as people write them.

#include <algorithm>

#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;
namespace fs = std::filesystem;

// The prefix has to sit at position 0 and the output has to hold exactly one newline, so empty
// output, a second line, or ordinary output ahead of the error all fail.
bool IsOneErrorLine(const std::string& output) {
    return output.rfind("corvex: ", 0) == 0 && std::count(output.begin(), output.end(), '\n') == 1;
}

class MixerInputCli : public Cli {
protected:
    // The base SetUp has to come first, since the commands run on the machine it prepares. A
    // failed ASSERT here makes GoogleTest skip the test body, so no test runs on a half-configured
    // machine.
    void SetUp() override {
        Cli::SetUp();
        ASSERT_EQ(Corvex("install").exitCode, 0);
        ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    }
};

// Built on plain Cli because card.txt has to be in place before `install`, which MixerInputCli
// would already have run by the time the body starts.
TEST_F(Cli, CardWithoutAMixerSaysSoInEveryMixerCommand) {
    fs::create_directories(state_);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // first command runs.
    std::ofstream(state_ / "card.txt") << "# this one was built without the mixer part\nmixer = no\n";
    ASSERT_EQ(Corvex("install").exitCode, 0);
    ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    CliRun devices = Corvex("devices");
    ASSERT_EQ(devices.exitCode, 0) << devices.output;
    EXPECT_NE(devices.output.find("wave output  0:"), std::string::npos) << devices.output;
    EXPECT_EQ(devices.output.find("mixer "), std::string::npos) << devices.output;
    for (const char* command : {"mixer", "mixer set \"Master Mute\" on", "mixer watch"}) {
        // The text is a line that `mixer watch` would accept on a card with a mixer, so the
        // refusal can only come from the card.
        CliRun run = Corvex(command, "Master Mute on\n");
        EXPECT_EQ(run.exitCode, 1) << command << "\n" << run.output;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << command << "\n" << run.output;
        EXPECT_NE(run.output.find("the card has no mixer"), std::string::npos) << command << "\n" << run.output;
        // With the driver installed, the message must not blame it. The last check of this test
        // expects that other wording once the driver is removed.
        EXPECT_EQ(run.output.find("not running"), std::string::npos) << command << "\n" << run.output;
    }
    // Without the kernel driver it is that which is missing, whatever the card.
    ASSERT_EQ(Corvex("remove").exitCode, 0);
    // card.txt still says `mixer = no`, so both reasons now apply, and the missing driver is the
    // one that has to be reported.
    CliRun run = Corvex("mixer");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("the kernel driver is not running"), std::string::npos) << run.output;
}

// Each line goes to a watch of its own, so one misread line cannot affect the exit code or output
// of the next.
TEST_F(MixerInputCli, WatchTakesNamesAndListItemsWithSpaces) {
    struct Case {
        const char* line;
        const char* prints;
    };
    // The split between name and value cannot be a fixed word: it falls after the first word in
    // "WaveInMux CD Audio" and after the third in "Wave Input Mux   LoopBack". Quotes, leading
    // spaces, a trailing carriage return and a "Volume Control/" prefix must not end up in either
    // part. 50% of 65535 is 32767.5, which is rounded up to 32768, and one number sets both
    // channels.
    const Case cases[] = {
        {"WaveInMux CD Audio", "Recording Control/Wave Input Mux = CD Audio  ["},
        {"Wave Input Mux   LoopBack", "Recording Control/Wave Input Mux = LoopBack  ["},
        {"\"Wave Input Mux\" Line", "Recording Control/Wave Input Mux = Line  ["},
        {"  Master Volume Level 50%\r", "Volume Control/Master Volume Level = 32768, 32768  ["},
        {"Volume Control/Master Mute on", "Volume Control/Master Mute = on"},
    };
    for (const Case& c : cases) {
        CliRun run = Corvex("mixer watch", std::string(c.line) + "\n");
        EXPECT_EQ(run.exitCode, 0) << c.line << "\n" << run.output;
        // The two spaces and bracket in most expectations mark the end of the value, so "= Line
        // [" cannot match a longer item. The switch prints no bracket.
        EXPECT_NE(run.output.find(c.prints), std::string::npos) << c.line << "\n" << run.output;
        EXPECT_EQ(run.output.find("corvex: "), std::string::npos) << c.line << "\n" << run.output;
    }
    // A line that names no control is still one clear line, and the watch goes on.
    CliRun run = Corvex("mixer watch", "Radio Volume 3\nMaster Mute off\n");
    // The good second line does not clear the failure of the first: the run still ends with 1.
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // The quoted name leaves out the 3, so the value is split off even when no control matches.
    EXPECT_NE(run.output.find("corvex: the mixer has no control named \"Radio Volume\""), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Volume Control/Master Mute = off"), std::string::npos) << run.output;
}

TEST_F(MixerInputCli, NumbersAreDecimalUnlessWrittenInHexadecimal) {
    struct Case {
        const char* value;
        const char* prints;
    };
    // Read as octal, 010 would give 8 and 08 would be no number at all. The pair "0X1f,09" gives
    // each channel its own number, 31 and 9, and shows that the base is chosen for each one
    // separately.
    const Case cases[] = {
        {"010", "= 10, 10  ["},       {"08", "= 8, 8  ["},        {"0x10", "= 16, 16  ["},
        {"0X1f,09", "= 31, 9  ["},    {"+12", "= 12, 12  ["},     {"0", "= 0, 0  ["},
    };
    for (const Case& c : cases) {
        CliRun run = Corvex(std::string("mixer set \"Master Volume Level\" ") + c.value);
        EXPECT_EQ(run.exitCode, 0) << c.value << "\n" << run.output;
        EXPECT_NE(run.output.find(std::string("Volume Control/Master Volume Level ") + c.prints), std::string::npos)
            << c.value << "\n"
            << run.output;
    }
    // The same spelling has to mean the same number when it comes as a watched line and not as an
    // argument.
    CliRun watch = Corvex("mixer watch", "Master Volume Level 010\n");
    EXPECT_EQ(watch.exitCode, 0) << watch.output;
    EXPECT_NE(watch.output.find("Volume Control/Master Volume Level = 10, 10  ["), std::string::npos) << watch.output;
    // A prefix without digits, an exponent, a binary prefix and a space between digits: each
    // begins with a readable digit, so a reader that stopped at the first bad character would take
    // them as 0, 1, 0 and 12.
    for (const char* value : {"0x", "1e3", "0b11", "12 3"}) {
        // The inner quotes keep "12 3" together as one argument, so it is the number that is
        // refused and not the count of arguments.
        CliRun run = Corvex(std::string("mixer set \"Master Volume Level\" \"") + value + "\"");
        EXPECT_EQ(run.exitCode, 1) << value << "\n" << run.output;
        EXPECT_NE(run.output.find("is not a number"), std::string::npos) << value << "\n" << run.output;
    }
}

}  // namespace
