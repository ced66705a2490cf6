// `corvex configure` as a person at the terminal and an unattended script run it: only an
// explicit OK, Cancel or close ends the dialog, and a change the card refuses leaves the
// machine as it was.
#include <algorithm>

#include "kernel/kernel.h"
#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;
namespace fs = std::filesystem;

using support::CardWith;

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class Terminal : public Cli {
protected:
    void WriteCard(const std::string& text) {
        fs::create_directories(state_);
        std::ofstream(state_ / "card.txt") << text;
    }
    // A machine on which the driver was installed and configured with its defaults
    // (codec IRQ 5, DMA 1), on the card given.
    void Configured(const std::string& card = kernel::DefaultCardText()) {
        WriteCard(card);
        CliRun run = Corvex("install --yes");
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }
    bool ServiceInstalled() {
        return Registry().find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\corvex]\n\"Type\"=") !=
               std::string::npos;
    }
};

const char kNoDma[] = "There are no available DMA channels. The sound card will not work.";

TEST_F(Terminal, LinesTheDialogDoesNotUnderstandPressNothing) {
    // Each is followed by the end of the input, which is Cancel: a line that pressed a
    // button would leave IRQ 7 applied.
    const char* const lines[] = {
        "help", "?", "HELP", "", "   ", "okay", "1035=x", "1035=9", "1035=-1", "1035 = 2x", "9999",
        "9999=1", "1046", "1047", "1e3", "0x1", "-1", "ok cancel", "=2",
    };
    Configured();
    const std::string before = Registry();
    for (const char* line : lines) {
        CliRun run = Corvex("configure", std::string("1035=2\n") + line + "\n");
        EXPECT_EQ(run.exitCode, 1) << "[" << line << "]\n" << run.output;
        EXPECT_NE(run.output.find("corvex: the configuration was cancelled"), std::string::npos)
            << "[" << line << "]\n" << run.output;
        EXPECT_EQ(run.output.find("the card is configured"), std::string::npos) << "[" << line << "]\n" << run.output;
        EXPECT_EQ(Registry(), before) << "[" << line << "] Cancel on a configured card changes nothing";
    }
}

TEST_F(Terminal, EachLineNotUnderstoodIsAnsweredWithHowToGetHelp) {
    Configured();
    CliRun run = Corvex("configure", "banana\n1046\n9999\n1035=77\nhelp\n");
    EXPECT_NE(run.output.find("not understood: banana; type help for the choices"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("control #1046 cannot be clicked now (disabled or hidden)"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("there is no control #9999; type help for the choices"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("list #1035 has no item 77"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  <id>=<item>     choose item <item> of the list #<id>"), std::string::npos)
        << run.output;
    // The dialog is drawn once: nothing of this reached it.
    EXPECT_EQ(Count(run.output, "== Corvex Configuration =="), 1u) << run.output;
    EXPECT_EQ(run.exitCode, 1);
}

TEST_F(Terminal, TyposAfterAFailedApplyKeepTheService) {
    // DMA channel 3 is taken on this machine: choosing it fails the apply, and the dialog
    // stays open. What follows must neither apply again nor close the window (which would
    // delete the service and its configuration).
    Configured(CardWith("dma.free", "0, 1"));
    const std::string before = Registry();
    CliRun run = Corvex("configure", "1004\nok\nfoo\nbar\n");
    EXPECT_EQ(Count(run.output, std::string("[HALVIK Corvex Driver Alert] ") + kNoDma), 1u) << "one apply, one message\n" << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(std::string("corvex: the card refused the configuration, nothing was changed: ") + kNoDma),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(ServiceInstalled()) << Registry();
    EXPECT_EQ(Registry(), before) << "the end of the input cancels, and Cancel keeps the machine";
}

TEST_F(Terminal, AfterARefusalThePersonChoosesAgain) {
    Configured(CardWith("dma.free", "0, 1"));
    // DMA 3 is refused; back on DMA 1, the settings the dialog opened with, OK applies again.
    CliRun run = Corvex("configure", "1004\nok\n1003\nok\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("the card is configured"), std::string::npos) << run.output;
    EXPECT_NE(Corvex("devices").output.find("wave output  0: Corvex Playback"), std::string::npos);
}

TEST_F(Terminal, CloseAfterARefusalIsWhatTheDriverDoesThen) {
    Configured(CardWith("dma.free", "0, 1"));
    CliRun run = Corvex("configure", "1004\nok\nclose\n");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_FALSE(ServiceInstalled()) << "the driver deletes its service on close after a failure";
}

TEST_F(Terminal, OkWithoutChangesIsASuccess) {
    Configured();
    const std::string before = Registry();
    for (const char* how : {"--yes", ""}) {
        CliRun run = Corvex(std::string("configure ") + how, "ok\n");
        EXPECT_EQ(run.exitCode, 0) << how << "\n" << run.output;
        EXPECT_NE(run.output.find("the configuration is unchanged"), std::string::npos) << how << "\n" << run.output;
        EXPECT_EQ(Registry(), before) << how;
    }
}

TEST_F(Terminal, AChangeTheCardRefusesLeavesAConfiguredMachineAsItWas) {
    Configured(CardWith("dma.free", "0, 1"));
    const std::string registry = Registry();
    const std::string card = [&] {
        std::ifstream in(state_ / "card.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }();
    CliRun run = Corvex("configure --set dma=3");
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("corvex: the card refused the configuration, nothing was changed: ") + kNoDma),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Registry(), registry) << "service, its key and every value as they were";
    std::ifstream in(state_ / "card.txt");
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), card);
    CliRun devices = Corvex("devices");
    EXPECT_NE(devices.output.find("wave output  0: Corvex Playback"), std::string::npos) << devices.output;
}

TEST_F(Terminal, ARefusedFirstConfigurationEndsAsItsCancel) {
    WriteCard(CardWith("dma.free", "0, 1"));
    ASSERT_EQ(Corvex("install").exitCode, 0);
    CliRun run = Corvex("configure --set dma=3");
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("corvex: the card refused the configuration, nothing was changed: ") + kNoDma),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(ServiceInstalled()) << "Cancel of a first configuration deletes the service\n" << Registry();
    CliRun again = Corvex("configure --yes");
    EXPECT_EQ(again.exitCode, 0) << "the card can still be set up\n" << again.output;
    EXPECT_TRUE(ServiceInstalled());
}

TEST_F(Terminal, AChoiceThatCannotBeMadeKeepsTheMachine) {
    Configured();
    const std::string before = Registry();
    CliRun run = Corvex("configure --set irq=5,dmain=0");
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("corvex: --set dmain: DMA channel 0 cannot be chosen now"), std::string::npos)
        << run.output;
    EXPECT_EQ(Registry(), before);
}

}  // namespace
