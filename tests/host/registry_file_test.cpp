// `registry.reg` as a person edits it: what they add is kept through every save, and a save
// never writes a file that the next run cannot read.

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

}  // namespace
