// `registry.reg` as a person edits it: what they add is kept through every save, and a save
// never writes a file that the next run cannot read.

#include <algorithm>

#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;

TEST_F(Cli, HandEditedRegistryKeepsEveryValueThroughSaves) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    {
        std::ofstream registry(state_ / "registry.reg", std::ios::app);
        registry << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Notes]\n"
                    "; the ports tried so far: 0x530, 0x604,\\\n"
                    "\"after the comment\"=dword:00000002\n"
                    "\"two\\nlines\"=dword:00000001\n"
                    "\"text\"=hex(1):61,00,0a,00,62,00,00,00\n"
                    "\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Notes\\\\\\nkey]\n";
    }
    // Each of these saves the machine, and each run reads what the one before saved.
    for (const char* command : {"mixer set \"Master Mute\" on", "mixer set \"Master Mute\" off", "devices"}) {
        CliRun run = Corvex(command);
        EXPECT_EQ(run.exitCode, 0) << command << "\n" << run.output;
        const std::string registry = Registry();
        EXPECT_NE(registry.find("\"after the comment\"=dword:00000002\n"), std::string::npos) << command << "\n"
                                                                                            << registry;
        EXPECT_NE(registry.find("\"two\\nlines\"=dword:00000001\n"), std::string::npos) << command << "\n"
                                                                                       << registry;
        EXPECT_NE(registry.find("\"text\"=hex(1):61,00,0a,00,62,00,00,00\n"), std::string::npos) << command;
        EXPECT_NE(registry.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Notes\\\\\\nkey]\n"), std::string::npos)
            << command << "\n"
            << registry;
    }
}

// Keys nested past a registry's 512 levels are refused in one line naming the file and the
// line (100000 levels once overflowed the stack of the save; 20000 wrote 400 MB), and the
// machine's state is left as it was; 512 levels load and save.
TEST_F(Cli, KeysNestedPastFiveHundredTwelveLevelsAreRefusedByFileAndLine) {
    ASSERT_EQ(Corvex("install --yes").exitCode, 0);
    auto nested = [](size_t depth) {
        std::string path = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Deep";
        for (size_t i = 1; i < depth - 1; ++i) path += "\\k";
        return path + "]\n\"v\"=dword:00000001\n\n";
    };
    const std::string kept = Registry();
    for (size_t depth : {513u, 20000u, 100000u}) {
        {
            std::ofstream registry(state_ / "registry.reg", std::ios::app);
            registry << nested(depth);
        }
        CliRun run = Corvex("devices");
        EXPECT_EQ(run.exitCode, 1) << depth;
        const size_t line = static_cast<size_t>(std::count(kept.begin(), kept.end(), '\n')) + 1;
        EXPECT_EQ(run.output, "corvex: " + (state_ / "registry.reg").string() + ": line " + std::to_string(line) +
                                  ": the key lies " + std::to_string(depth) + " levels deep; a registry has at most 512\n");
        std::ofstream(state_ / "registry.reg", std::ios::trunc) << kept;
    }
    {
        std::ofstream registry(state_ / "registry.reg", std::ios::app);
        registry << nested(512);
    }
    CliRun run = Corvex("devices");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(Registry().find(nested(512)), std::string::npos);
}

}  // namespace
