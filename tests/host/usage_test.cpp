// The command line as a person types it, mistakes included: a usage error is one line in
// the command's own words, naming the help to read, and exits with 2 having done nothing;
// a failure of the work exits with 1; --version names the driver's version and the commit.

#include <algorithm>
#include <fstream>
#include <regex>

#include "tests/support/cli.h"

namespace {

namespace fs = std::filesystem;
using support::CliRun;

class Usage : public support::Cli {};

TEST_F(Usage, UsageErrorsAreOneLineOfTheCommandsOwnAndExitWithTwo) {
    const std::string demo = std::string(CORVEX_SOURCE_DIR) + "/smf/demo.mid";
    const std::string wav = state_.string() + "-out.wav";
    struct Case {
        std::string arguments;
        std::string says;
    };
    const Case cases[] = {
        {"devcies", "corvex: unknown subcommand \"devcies\" (did you mean \"devices\"?) (see corvex --help)"},
        {"syth --help", "unknown subcommand \"syth\" (did you mean \"synth\"?)"},
        {"frobnicate", "corvex: unknown subcommand \"frobnicate\" (see corvex --help)"},
        {"", "corvex: which subcommand? configure, devices, install, midi, mixer, play, pnp-install, record, remove "
             "or synth (see corvex --help)"},
        {"mixer sett", "unknown subcommand \"sett\" (did you mean \"set\"?) (see corvex mixer --help)"},
        {"midi " + demo + " -o " + wav + " --emulatr dosbox",
         "unknown option \"--emulatr\" (did you mean \"--emulator\"?) (see corvex midi --help)"},
        {"--stat x devices", "unknown option \"--stat\" (did you mean \"--state\"?)"},
        {"midi " + demo + " -o " + wav + " --rate 44100.5",
         "corvex: --rate: must be a whole number from 8000 to 192000, not 44100.5 (see corvex midi --help)"},
        {"midi " + demo + " -o " + wav + " --rate 7999", "must be a whole number from 8000 to 192000, not 7999"},
        {"midi " + demo + " -d x -j 0", "--jobs: must be a whole number from 1 to 1024, not 0"},
        {"synth --period 8193", "--period: must be a whole number from 16 to 8192, not 8193"},
        {"midi " + demo + " -o " + wav + " --engine opl", "--engine: must be auto, adlib or tamro, not opl"},
        {"synth --midi-api oss", "--midi-api: must be auto, jack or alsa, not oss"},
        {"midi " + demo + " -o " + wav + " --seconds 1 --seconds 2", "corvex: --seconds is given more than once"},
        {"record a.wav -o " + wav + " --seconds 1", "corvex: output and --output cannot be given together"},
        {"midi " + demo + " -o " + wav + " -d x", "--output and --output-dir cannot be given together"},
        {"devices extra", "corvex: \"extra\" is one argument too many (see corvex devices --help)"},
        {"--state", "corvex: --state needs a value (see corvex --help)"},
        {"mixer --lang klingon", "--lang wants en, de, es, fr, it, ja or a locale number, not klingon"},
    };
    for (const Case& c : cases) {
        CliRun run = CorvexOnDefaultMachine(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.arguments << "\n" << run.output;
        for (const char* theirs : {"At Most", "not in range", "A subcommand is required", "not expected", "excludes"}) {
            EXPECT_EQ(run.output.find(theirs), std::string::npos) << c.arguments << "\n" << run.output;
        }
    }
    EXPECT_FALSE(fs::exists(wav));
}

TEST_F(Usage, AFailureOfTheWorkExitsWithOne) {
    const std::string wav = state_.string() + "-out.wav";
    for (const std::string& arguments :
         {"midi " + state_.string() + "-none.mid -o " + wav, "play " + state_.string() + "-none.wav -o " + wav}) {
        CliRun run = CorvexOnDefaultMachine(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments << "\n" << run.output;
        EXPECT_EQ(run.output.rfind("corvex: ", 0), 0u) << arguments << "\n" << run.output;
    }
}

// The version of the driver's version block, the commit, and where the driver was found.
TEST_F(Usage, VersionNamesTheDriversVersionAndTheCommit) {
    std::ifstream rc(std::string(CORVEX_SOURCE_DIR) + "/resources/version.rc");
    std::string line, version;
    while (std::getline(rc, line)) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(^FILEVERSION (\d+),(\d+),(\d+),(\d+))"))) {
            version = m[1].str() + "." + m[2].str() + "." + m[3].str() + "." + m[4].str();
        }
    }
    ASSERT_FALSE(version.empty());
    CliRun run = CorvexOnDefaultMachine("--version");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("^corvex " + std::regex_replace(version, std::regex("\\."), "\\.") +
                                                         R"( \(commit ([0-9a-f]{12}(, with changes)?|unknown)\)\n)")))
        << run.output;
    EXPECT_NE(run.output.find("driver: " + std::string(CORVEX_DRIVER_MODULE) + "\n"), std::string::npos) << run.output;
}

}  // namespace
