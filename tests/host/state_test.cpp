// The state folder of `corvex --state DIR`: what the user put there is kept, and what
// cannot be used is one clear line that changes nothing.

#include <algorithm>

#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;
namespace fs = std::filesystem;

// An error that runs over two lines, or any other output before the "corvex: " prefix, fails this
// check.
bool IsOneErrorLine(const std::string& output) {
    return output.rfind("corvex: ", 0) == 0 && std::count(output.begin(), output.end(), '\n') == 1;
}

// Binary mode keeps line endings as they are, so a comparison sees every byte. A file that cannot
// be opened reads as an empty string.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only the folder's own entries are looked at, not those in subfolders. The iterator throws if the
// folder does not exist, so call this once it has been made.
bool HasLeftovers(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".part") return true;
    }
    return false;
}

TEST_F(Cli, CardDescribedInANewFolderIsTheMachinesCard) {
    // The card the user wrote comes back as it was written.
    const std::string card =
        "chip.model = Corvex2\nchip.version = 0x20\nfm.extended = no\nport.codec = 0x530\n"
        "port.fm = 0x388\n";
    fs::create_directories(state_);
    std::ofstream(state_ / "card.txt") << card;
    // There is no `install` before this: the first command on a folder that holds only card.txt
    // has to create the registry itself.
    CliRun run = Corvex("devices");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(state_ / "registry.reg"));
    EXPECT_EQ(Read(state_ / "card.txt"), card);
}

TEST_F(Cli, StateThatCannotBeUsedIsOneLineAndChangesNothing) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& state);
    };
    // Each function starts from a state folder that has been removed, so it creates what it needs.
    // The second case adds a registry with a proper header line, which leaves card.txt as the only
    // obstacle.
    const Case cases[] = {
        {"registry.reg is a folder", [](const fs::path& s) { fs::create_directories(s / "registry.reg"); }},
        {"card.txt is a folder",
         [](const fs::path& s) {
             fs::create_directories(s / "card.txt");
             std::ofstream(s / "registry.reg") << "Windows Registry Editor Version 5.00\n";
         }},
        {"registry.reg is broken", [](const fs::path& s) {
             fs::create_directories(s);
             std::ofstream(s / "registry.reg") << "not a registry\n";
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(state_);
        c.make(state_);
        // Where registry.reg is a folder or absent there is no text to keep. The string then stays
        // empty, and the comparison after the commands is skipped.
        const std::string registry = fs::is_regular_file(state_ / "registry.reg") ? Registry() : "";
        // The commands run one after another on the same state without a reset, so damage done by
        // one would still be there for the comparison below. The list mixes commands that read
        // with ones that change the machine.
        for (const char* command : {"devices", "mixer", "mixer set \"Master Mute\" on", "install"}) {
            CliRun run = Corvex(command);
            EXPECT_EQ(run.exitCode, 1) << c.what << ": " << command << "\n" << run.output;
            EXPECT_TRUE(IsOneErrorLine(run.output)) << c.what << ": " << command << "\n" << run.output;
        }
        if (!registry.empty()) {
            EXPECT_EQ(Registry(), registry) << c.what;
        }
        EXPECT_FALSE(HasLeftovers(state_)) << c.what;
    }
}

TEST_F(Cli, StateFolderThatIsAFileIsOneLineAndKeepsTheFile) {
    // This puts a plain file at the path where the folder is expected, so it only works while
    // nothing exists at state_ yet.
    std::ofstream(state_) << "my notes\n";
    CliRun run = Corvex("devices");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(IsOneErrorLine(run.output)) << run.output;
    EXPECT_EQ(Read(state_), "my notes\n");
    fs::remove(state_);
}

TEST_F(Cli, CommandLineMistakeIsOneLineNamingTheHelp) {
    // The empty string is a run without any arguments, which counts as a mistake as well. The
    // others are an unknown command, an unknown option and a command without its operands.
    for (const char* arguments : {"", "nosuchcommand", "devices --bogus", "mixer set"}) {
        CliRun run = CorvexOnDefaultMachine(arguments);
        EXPECT_NE(run.exitCode, 0) << arguments;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(" --help)"), std::string::npos) << arguments << "\n" << run.output;
    }
}

}  // namespace
