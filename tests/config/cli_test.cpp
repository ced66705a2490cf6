// `corvex install`, `configure`, `pnp-install` and `remove` as a person runs them, on a
// state folder of their own.
#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;

// Runs the commands in the order they depend on: the driver is installed, then configured, and
// only then are its devices expected in the listing.
TEST_F(Cli, InstallConfigureThenTheDevicesAreThere) {
    CliRun install = Corvex("install");
    EXPECT_EQ(install.exitCode, 0) << install.output;
    CliRun configure = Corvex("configure --yes");
    EXPECT_EQ(configure.exitCode, 0) << configure.output;
    EXPECT_NE(configure.output.find("Corvex2 hardware setup"), std::string::npos) << configure.output;
    // Pins the printed form of a list: its control number, then each entry behind its index, with
    // the asterisk on 530h.
    EXPECT_NE(configure.output.find("list #1034: 0)*530h 1) 608h 2) E80h 3) F40h"), std::string::npos)
        << configure.output;
    CliRun devices = Corvex("devices");
    EXPECT_EQ(devices.exitCode, 0) << devices.output;
    EXPECT_NE(devices.output.find("Corvex Playback"), std::string::npos) << devices.output;
}

TEST_F(Cli, ChoicesAreAppliedAndMessagesPrintedWithTheirCaption) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    CliRun configure = Corvex("configure --set port=0xE80,irq=7,dual=on,dmain=0,mpu=on,mpuirq=9");
    EXPECT_EQ(configure.exitCode, 0) << configure.output;
    std::string registry = Registry();
    // The port asked for was E80, but the registry holds 530 as eight hexadecimal digits. The
    // other choices from the same command line are kept as given.
    EXPECT_NE(registry.find("\"Port\"=dword:00000530"), std::string::npos) << "moved back by the kernel driver";
    EXPECT_NE(registry.find("\"Interrupt\"=dword:00000007"), std::string::npos);
    EXPECT_NE(registry.find("\"Dual DMA\"=dword:00000001"), std::string::npos);
    EXPECT_NE(registry.find("\"MPU Int\"=dword:00000009"), std::string::npos);
    // The card's codec answers at 0x530: the kernel driver moves the port back and says so.
    EXPECT_NE(configure.output.find("[HALVIK Corvex Driver Alert] The board is not at IO port E80, but was found at 530."),
              std::string::npos)
        << configure.output;
}

TEST_F(Cli, AChoiceTheCardDoesNotOfferIsOneClearError) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    // Interrupt 4 is not in the Corvex2 list, which goes from 3 straight to 5.
    CliRun configure = Corvex("configure --set irq=4");
    EXPECT_NE(configure.exitCode, 0);
    // The two spaces before the 4 belong to the expected text; the dialog's interrupt entries are
    // likewise padded to two characters, as in " 5".
    EXPECT_NE(configure.output.find("corvex: --set irq:  4 is not one of the card's choices"), std::string::npos)
        << configure.output;
}

TEST_F(Cli, TheTerminalDialogInGerman) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    // The second argument is what the person types: the control number 1001 switches the dual DMA
    // box, and ok then presses the button.
    CliRun configure = Corvex("configure --lang de", "1001\nok\n");
    EXPECT_EQ(configure.exitCode, 0) << configure.output;
    EXPECT_NE(configure.output.find("== Corvex-Konfiguration =="), std::string::npos) << configure.output;
    // The box is ticked in this line, so the dialog must have been printed again after the first
    // input and not only at the start.
    EXPECT_NE(configure.output.find("[x] Dual-DMA verwenden #1001"), std::string::npos) << configure.output;
    EXPECT_NE(Registry().find("\"Dual DMA\"=dword:00000001"), std::string::npos);
}

TEST_F(Cli, EndOfInputClosesTheDialog) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    // With neither --yes nor any typed input, the dialog reaches the end of input at once. That
    // has to count as a cancel with a failing exit code, not as an OK.
    CliRun configure = Corvex("configure");
    EXPECT_NE(configure.exitCode, 0);
    EXPECT_NE(configure.output.find("corvex: the configuration was cancelled"), std::string::npos)
        << configure.output;
}

TEST_F(Cli, PlugAndPlayInstallConfigureAndRemove) {
    CliRun install = Corvex("pnp-install --yes");
    EXPECT_EQ(install.exitCode, 0) << install.output;
    EXPECT_NE(install.output.find("== Corvex2 PnP Driver Configuration =="), std::string::npos) << install.output;
    // Configuring again on top of the plug and play install has to work too, since pnp-install has
    // already shown its own dialog.
    CliRun configure = Corvex("configure --yes");
    EXPECT_EQ(configure.exitCode, 0) << configure.output;
    CliRun remove = Corvex("remove");
    EXPECT_EQ(remove.exitCode, 0) << remove.output;
    EXPECT_EQ(Registry().find("PnP Device"), std::string::npos) << "the service key went with the driver";
}

TEST_F(Cli, AnUnknownLanguageIsRefused) {
    CliRun run = Corvex("configure --lang xx");
    // No install comes first, so the language is refused even without a driver. The exit code is
    // pinned to 2 here, while the other refusals above only have to be nonzero.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("--lang wants"), std::string::npos) << run.output;
}

}  // namespace
