// `corvex mixer set` as a person types it: a value the control cannot take is refused
// in one line, before it reaches the driver, and the machine keeps what it had.

#include <algorithm>

#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;

bool IsOneErrorLine(const std::string& output) {
    return output.rfind("corvex: ", 0) == 0 && std::count(output.begin(), output.end(), '\n') == 1;
}

class MixerCli : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        ASSERT_EQ(Corvex("install").exitCode, 0);
        ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    }
};

TEST_F(MixerCli, ValueTheControlCannotTakeIsRefusedAndChangesNothing) {
    struct Case {
        const char* name;
        const char* value;
        const char* says;
    };
    const Case cases[] = {
        {"Master Volume Level", "-5", "-5 is outside 0..65535"},  // not the loudest setting
        {"Master Volume Level", "65536", "65536 is outside 0..65535"},
        {"Master Volume Level", "70000,1", "70000 is outside 0..65535"},
        {"Master Volume Level", "101%", "not between 0% and 100%"},
        {"Master Volume Level", "-1%", "not between 0% and 100%"},
        {"Master Volume Level", "1,", "is not a number"},
        {"Master Volume Level", "loud", "is not a number"},
        {"Master Volume Level", "1,2,3", "takes 2 value(s), not 3"},
        {"Master Mute", "maybe", "a switch is on or off"},
        {"Wave Input Mux", "Radio", "is not one of"},
        {"Wave Output Meter", "3", "a meter can only be read"},
        {"ZV port enable", "on", "not available on this card"},
        {"Loudness", "50%", "(corvex mixer lists them)"},
    };
    const std::string before = Registry();
    for (const Case& c : cases) {
        CliRun run = Corvex(std::string("mixer set \"") + c.name + "\" " + c.value);
        EXPECT_EQ(run.exitCode, 1) << c.name << " " << c.value << "\n" << run.output;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << c.name << " " << c.value << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << " " << c.value << "\n" << run.output;
    }
    EXPECT_EQ(Registry(), before);
}

TEST_F(MixerCli, ValuesAtTheBoundsAreSetAndKept) {
    for (const char* value : {"0", "65535", "0%", "100%", "0x10,65535"}) {
        CliRun run = Corvex(std::string("mixer set \"Master Volume Level\" ") + value);
        EXPECT_EQ(run.exitCode, 0) << value << "\n" << run.output;
    }
    CliRun list = Corvex("mixer");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("16, 65535  [0..65535]"), std::string::npos) << list.output;
}

}  // namespace
