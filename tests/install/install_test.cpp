// `corvex` as a Linux program: installed into a prefix and moved, it still finds its
// libraries, the driver and its resources; its man page names every option its --help
// shows; its bash completion completes what a person types.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kBuildDir = CORVEX_BUILD_DIR;
const fs::path kSourceDir = CORVEX_SOURCE_DIR;

struct ShellRun {
    int exitCode;
    std::string output;
};

// A shell command, its standard output and error together.
ShellRun Shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("corvex-install-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// Installed into a prefix, then the whole tree moved elsewhere: the command runs from
// there on its own libraries, driver and resources (none of the build tree's), and a
// render, the device list and the live command's help work.
TEST_F(Folder, AnInstalledTreeWorksAfterItMoved) {
    const fs::path prefix = root_ / "prefix";
    ShellRun install = Shell(std::string(CORVEX_CMAKE) + " --install " + Quoted(kBuildDir) + " --prefix " + Quoted(prefix));
    ASSERT_EQ(install.exitCode, 0) << install.output;
    const fs::path moved = root_ / "moved elsewhere";
    fs::rename(prefix, moved);
    const fs::path corvex = moved / "bin" / "corvex";
    ASSERT_TRUE(fs::exists(corvex));

    // Nothing it loads is named by an absolute path.
    for (const char* file : {"bin/corvex", "lib/corvex/corvex32.so", "lib/corvex/libcorvexmachine.so",
                             "lib/corvex/libcorvexsim.so"}) {
        ASSERT_TRUE(fs::exists(moved / file)) << file << "\n" << install.output;
        ShellRun dynamic = Shell("readelf -d " + Quoted(moved / file));
        ASSERT_EQ(dynamic.exitCode, 0) << dynamic.output;
        EXPECT_EQ(dynamic.output.find("[/"), std::string::npos) << file << ":\n" << dynamic.output;
        EXPECT_NE(dynamic.output.find("$ORIGIN"), std::string::npos) << file << ":\n" << dynamic.output;
    }
    EXPECT_TRUE(fs::exists(moved / "share/corvex/corvex32.res"));
    EXPECT_TRUE(fs::exists(moved / "share/man/man1/corvex.1.gz"));
    EXPECT_TRUE(fs::exists(moved / "share/bash-completion/completions/corvex"));

    const std::string run = "env -u CORVEX_DRIVER -u CORVEX_DRIVER_RESOURCES " + Quoted(corvex);
    ShellRun version = Shell(run + " --version");
    EXPECT_EQ(version.exitCode, 0) << version.output;
    EXPECT_NE(version.output.find("driver: " + (moved / "bin/../lib/corvex/corvex32.so").string()), std::string::npos)
        << version.output;
    EXPECT_NE(version.output.find("resources: " + (moved / "bin/../share/corvex/corvex32.res").string()),
              std::string::npos)
        << version.output;

    ShellRun devices = Shell(run + " devices");
    EXPECT_EQ(devices.exitCode, 0) << devices.output;
    EXPECT_NE(devices.output.find("MIDI output  0:"), std::string::npos) << devices.output;

    const fs::path wav = root_ / "demo.wav";
    ShellRun render = Shell(run + " midi " + Quoted(kSourceDir / "smf/demo.mid") + " --seconds 1 -o " + Quoted(wav));
    EXPECT_EQ(render.exitCode, 0) << render.output;
    EXPECT_GT(fs::exists(wav) ? fs::file_size(wav) : 0, 44100u * 4) << render.output;

    ShellRun synth = Shell(run + " synth --help");
    EXPECT_EQ(synth.exitCode, 0) << synth.output;
    EXPECT_NE(synth.output.find("--midi-api"), std::string::npos) << synth.output;

    // The overrides still win over what the tree holds.
    ShellRun missing = Shell("CORVEX_DRIVER=" + Quoted(root_ / "none.so") + " " + Quoted(corvex) + " devices");
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    EXPECT_NE(missing.output.find("none.so"), std::string::npos) << missing.output;
}

// ---- The man page ---------------------------------------------------------------------------
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The long and short names of every option a --help lists.
std::vector<std::string> HelpOptions(const std::string& help) {
    std::vector<std::string> names;
    const std::regex option(R"(^  (-[A-Za-z0-9],)?(--[a-z][a-z0-9-]*))");
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, option)) continue;
        if (m[1].matched) names.push_back(m[1].str().substr(0, 2));
        names.push_back(m[2].str());
    }
    return names;
}

// The man page's section of a subcommand: from "## corvex NAME" to the next heading, with
// the live options every live subcommand refers to.
std::string ManSection(const std::string& man, const std::string& name) {
    const size_t at = man.find("\n## corvex " + name);
    if (at == std::string::npos) return "";
    const size_t end = man.find("\n#", at + 1);
    return man.substr(at, end - at);
}

TEST(ManPage, EveryOptionOfEveryHelpIsInIt) {
    const std::string man = ReadFile(kSourceDir / "cli/corvex.1.scd");
    ASSERT_FALSE(man.empty());
    const std::string corvex = (kBuildDir / "corvex").string();
    const size_t liveAt = man.find("\n# LIVE OPTIONS");
    ASSERT_NE(liveAt, std::string::npos);
    const std::string live = man.substr(liveAt, man.find("\n# ", liveAt + 1) - liveAt);
    struct Page {
        std::string command;  // as typed after corvex
        std::string section;  // where the man page tells of it
    };
    std::vector<Page> pages = {{"", man.substr(0, man.find("\n# SUBCOMMANDS"))}};
    ShellRun top = Shell(corvex + " --help");
    ASSERT_EQ(top.exitCode, 0) << top.output;
    // Every subcommand the command has, from its own help.
    std::istringstream in(top.output.substr(top.output.find("Subcommands:")));
    int subcommands = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex(R"(^  ([a-z-]+) )"))) continue;
        ++subcommands;
        const std::string section = ManSection(man, m[1].str());
        EXPECT_FALSE(section.empty()) << "no section \"## corvex " << m[1].str() << "\"";
        pages.push_back({m[1].str(), section + live});
        if (m[1].str() == "mixer") {
            for (const char* sub : {"set", "watch", "apply"}) pages.push_back({std::string("mixer ") + sub, section});
        }
    }
    EXPECT_GE(subcommands, 10) << top.output;
    for (const Page& page : pages) {
        ShellRun help = Shell(corvex + " " + page.command + " --help");
        ASSERT_EQ(help.exitCode, 0) << page.command << "\n" << help.output;
        const std::vector<std::string> options = HelpOptions(help.output);
        EXPECT_FALSE(options.empty()) << page.command;
        for (const std::string& option : options) {
            if (!page.command.empty() && (option == "-h" || option == "--help")) continue;  // told once, above
            EXPECT_NE(page.section.find("*" + option + "*"), std::string::npos)
                << "corvex " << page.command << ": " << option << " is not in its part of the man page";
        }
    }
    // --version is the command's own: its help lists it too.
    EXPECT_NE(pages[0].section.find("*--version*"), std::string::npos);
}

// The page CMake built from the source is what man shows.
TEST(ManPage, IsBuiltAndReadsAsAManPage) {
    ShellRun man = Shell("man -l " + Quoted(kBuildDir / "corvex.1") + " | col -b");
    ASSERT_EQ(man.exitCode, 0) << man.output;
    for (const char* says : {"NAME", "corvex - the Corvex sound driver", "EXIT STATUS", "CORVEX_DRIVER_RESOURCES",
                             "corvex midi FILE..."}) {
        EXPECT_NE(man.output.find(says), std::string::npos) << says << "\n" << man.output.substr(0, 2000);
    }
}

// ---- Bash completion ------------------------------------------------------------------------
// What the completion offers for the words typed so far, the last being the one completed
// (in `folder`, on the machine in `state`), one per line, sorted.
std::string Complete(const std::vector<std::string>& typed, const fs::path& folder) {
    std::string words = "COMP_WORDS=(" + Quoted(kBuildDir / "corvex");
    for (const std::string& word : typed) words += " " + Quoted(word);
    words += "); COMP_CWORD=" + std::to_string(typed.size()) + "; ";
    const std::string script = "cd " + Quoted(folder) + " && bash --norc -c '" +
                               std::regex_replace(
                                   "source " + Quoted(kSourceDir / "cli/corvex.bash") + "; " + words +
                                       "_corvex; ((${#COMPREPLY[@]} == 0)) || printf \"%s\\n\" \"${COMPREPLY[@]}\"",
                                   std::regex("'"), "'\\''") +
                               "' | LC_ALL=C sort";
    return Shell(script).output;
}

TEST_F(Folder, BashCompletesWhatAPersonTypes) {
    const fs::path here = root_ / "here";
    fs::create_directories(here / "songs");
    std::ofstream(here / "song.mid") << "MThd";
    std::ofstream(here / "Loud.MID") << "MThd";
    std::ofstream(here / "take.wav") << "RIFF";
    std::ofstream(here / "notes.txt") << "x";
    const fs::path state = root_ / "state";
    ASSERT_EQ(Shell(Quoted(kBuildDir / "corvex") + " --state " + Quoted(state) + " install --yes").exitCode, 0);
    struct Case {
        std::vector<std::string> typed;
        const char* offers;
    };
    const Case cases[] = {
        {{"de"}, "devices\n"},
        {{"m"}, "midi\nmixer\n"},
        {{"--st"}, "--state\n"},
        {{"--ver"}, "--version\n"},
        {{"midi", ""}, "Loud.MID\nsong.mid\nsongs/\n"},  // MIDI files and folders, not the rest
        {{"play", ""}, "songs/\ntake.wav\n"},
        {{"midi", "song.mid", "--emu"}, "--emulator\n"},
        {{"midi", "song.mid", "--emulator", ""}, "dosbox\nnuked\n"},
        {{"midi", "--engine", "a"}, "adlib\nauto\n"},
        {{"synth", "--api", "p"}, "pulse\n"},
        {{"synth", "--midi-api", ""}, "alsa\nauto\njack\n"},
        {{"synth", "--mi"}, "--midi-api\n"},
        {{"midi", "-o", ""}, "-\nsongs/\ntake.wav\n"},
        {{"record", "x.wav", "--source", "t"}, "take.wav\ntone\n"},
        {{"midi", "--rate", ""}, ""},  // a number: nothing to offer
        {{"--state", "so"}, "songs\n"},
        {{"mixer", ""}, "apply\nset\nwatch\n"},
        {{"--state", "mixer", "m"}, "midi\nmixer\n"},  // a folder named mixer is no subcommand
        {{"play", "--device", "1", ""}, "songs/\ntake.wav\n"},
        {{"mixer", "--lang", "d"}, "da\nde\n"},
        {{"mixer", "--lang", "de", "s"}, "set\n"},
        {{"--state", state.string(), "mixer", "set", "Master"}, "Master\\ Mute\nMaster\\ Volume\\ Level\n"},
        {{"--state", state.string(), "mixer", "set", "Master\\ V"}, "Master\\ Volume\\ Level\n"},
        {{"--state", state.string(), "mixer", "set", "Master Mute", ""}, ""},  // the value: a person's own
    };
    for (const Case& c : cases) {
        std::string typed;
        for (const std::string& word : c.typed) typed += word + " ";
        EXPECT_EQ(Complete(c.typed, here), c.offers) << "corvex " << typed;
    }
}

}  // namespace
