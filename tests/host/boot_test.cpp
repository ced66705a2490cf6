// A state folder whose kernel driver cannot start, a Plug and Play card taken out of the
// machine, and what the configuration leaves for `corvex devices` to show.
#include "kernel/kernel.h"
#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;
namespace fs = std::filesystem;

using support::CardWith;

bool Has(const CliRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

class Boot : public Cli {
protected:
    // The folder is made first because an ofstream does not create missing folders. The stream is
    // a temporary, so the text is flushed and the file closed at the end of the statement, before
    // the next command runs. A second call replaces the whole card.
    void WriteCard(const std::string& text) {
        fs::create_directories(state_);
        std::ofstream(state_ / "card.txt") << text;
    }
    // The pattern runs across a line break: it matches only when "Type" is the first value right
    // under the service's own key, so a key left behind without it counts as not installed.
    bool ServiceInstalled() {
        return Registry().find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\corvex]\n\"Type\"=") !=
               std::string::npos;
    }
    // The target is removed first: a recursive copy without an overwrite option fails on a file
    // that already exists, and files the source does not have would stay behind.
    void Copy(const fs::path& from, const fs::path& to) {
        fs::remove_all(to);
        fs::copy(from, to, fs::copy_options::recursive);
    }
};

// The devices count as up when this line shows. Both spaces before the 0 belong to the text, as
// the match is exact.
const char kPlayback[] = "wave output  0: Corvex Playback";

TEST_F(Boot, AKernelDriverThatFailsAtBootLeavesTheFolderUsable) {
    WriteCard(kernel::DefaultCardText());
    ASSERT_EQ(Corvex("install --yes").exitCode, 0);
    // Something else on the machine took DMA channel 1, the configured one.
    WriteCard(CardWith("dma.free", "0"));
    // Beside the state folder, not inside it, so that clearing the state folder before a restore
    // leaves the copy alone.
    const fs::path failed = state_.string() + ".failed";
    Copy(state_, failed);

    CliRun devices = Corvex("devices");
    EXPECT_EQ(devices.exitCode, 0) << devices.output;
    EXPECT_TRUE(Has(devices, "no devices: the kernel driver did not start at boot: There are no available DMA "
                             "channels. The sound card will not work."))
        << devices.output;
    EXPECT_FALSE(Has(devices, "capabilities not available")) << "no devices of the last run" << devices.output;

    // configure opens; applying reports what the kernel driver found, and a free channel
    // brings the card back.
    CliRun again = Corvex("configure --yes");
    // Nothing here moves the configuration off channel 1 while the card offers only channel 0, so
    // this run fails after showing its page. The next one asks for dma=0, which is free.
    EXPECT_NE(again.exitCode, 0) << again.output;
    EXPECT_TRUE(Has(again, "== Corvex Configuration ==")) << again.output;
    EXPECT_TRUE(Has(again, "[HALVIK Corvex Driver Alert] There are no available DMA channels.")) << again.output;
    CliRun other = Corvex("configure --set dma=0");
    EXPECT_EQ(other.exitCode, 0) << other.output;
    EXPECT_TRUE(Has(Corvex("devices"), kPlayback));

    // remove and install work on the failed machine too.
    Copy(failed, state_);
    CliRun remove = Corvex("remove");
    EXPECT_EQ(remove.exitCode, 0) << remove.output;
    EXPECT_FALSE(ServiceInstalled());
    // The remove above took the service out, so the failed state has to be put back or install
    // would meet a different machine.
    Copy(failed, state_);
    CliRun install = Corvex("install");
    EXPECT_EQ(install.exitCode, 0) << install.output;
    // From the first copy on, the checks are EXPECTs, which carry on after a failure, so a failed
    // check does not skip this cleanup.
    fs::remove_all(failed);
}

TEST_F(Boot, TheHintOfAMachineWithoutDevicesLeadsToDevices) {
    CliRun bare = Corvex("devices");
    // The hint is matched with its command, and the same command is run next, so the advice itself
    // is put to the test.
    ASSERT_TRUE(Has(bare, "no devices: the kernel driver is not installed (corvex install --configure sets the "
                          "card up)"))
        << bare.output;
    ASSERT_EQ(Corvex("install --configure", "ok\n").exitCode, 0);
    EXPECT_TRUE(Has(Corvex("devices"), kPlayback));
}

TEST_F(Boot, AQuietPlugAndPlayInstallationBringsTheDevicesUp) {
    CliRun install = Corvex("pnp-install --quiet");
    ASSERT_EQ(install.exitCode, 0) << install.output;
    EXPECT_FALSE(Has(install, "PnP Driver Configuration")) << "a quiet installation shows no page";
    CliRun devices = Corvex("devices");
    EXPECT_TRUE(Has(devices, kPlayback)) << devices.output;
    EXPECT_TRUE(Has(devices, "MIDI output  0: HALVIK Corvex FM Synthesizer")) << devices.output;
}

TEST_F(Boot, ADeclinedPlugAndPlayDeviceKeepsNoService) {
    CliRun install = Corvex("pnp-install --quiet --id *ABC0001");
    EXPECT_NE(install.exitCode, 0) << install.output;
    // The exit code alone would not show a service left half installed.
    EXPECT_FALSE(ServiceInstalled()) << Registry();
}

TEST_F(Boot, RemovingAPlugAndPlayCardThatIsNoLongerThere) {
    WriteCard(kernel::DefaultCardText());
    ASSERT_EQ(Corvex("pnp-install --yes").exitCode, 0);
    WriteCard(CardWith("chip.present", "no"));
    CliRun remove = Corvex("remove");
    EXPECT_EQ(remove.exitCode, 1) << remove.output;
    EXPECT_TRUE(Has(remove, "[HALVIK Corvex Driver Alert] An unexpected error has occurred")) << remove.output;
    EXPECT_TRUE(Has(remove, "corvex: the driver was not removed")) << remove.output;
    // The alert only says that the removal failed. This value and the service still being
    // registered show that the installation is intact, which the second remove relies on.
    EXPECT_NE(Registry().find("\"PnP Device\"="), std::string::npos) << "nothing was removed";
    EXPECT_TRUE(ServiceInstalled());
    // With the card back in, it can be removed.
    WriteCard(kernel::DefaultCardText());
    CliRun back = Corvex("remove");
    EXPECT_EQ(back.exitCode, 0) << back.output;
    EXPECT_FALSE(ServiceInstalled());
}

TEST_F(Boot, TheSynthesizerIsNamedInTheMidiMapper) {
    ASSERT_EQ(Corvex("install --yes").exitCode, 0);
    EXPECT_NE(Registry().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Midimap]\n"
                              "\"Mapping Name\"=\"CORVEX-FM\""),
              std::string::npos)
        << Registry();
    EXPECT_TRUE(Has(Corvex("devices"), "MIDI mapper: CORVEX-FM"));
    // The same name is expected on a machine other than the one installed above.
    EXPECT_TRUE(Has(CorvexOnDefaultMachine("devices"), "MIDI mapper: CORVEX-FM"));
}

}  // namespace
