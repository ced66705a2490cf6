// `corvex midi` as a person uses it: the demo heard on both sides, progress on a long
// render, and bad input or a failed render that leaves the output file that was there.

#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/support/cli.h"

namespace {

using support::CliRun;
namespace fs = std::filesystem;

const std::string kDemo = std::string(CORVEX_SOURCE_DIR) + "/host/demo.mid";
const char kKeepMe[] = "a WAV file the user kept\n";

// Output files of the test, next to its state folder.
class MidiCli : public support::Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        files_ = state_.string() + ".files";
        fs::remove_all(files_);
        fs::create_directories(files_);
    }
    void TearDown() override {
        fs::remove_all(files_);
        Cli::TearDown();
    }
    std::string File(const std::string& name) const { return (files_ / name).string(); }
    std::string Text(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Files whose name says they are an output still being written.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(files_)) {
            if (entry.path().extension() == ".part") names.push_back(entry.path().string());
        }
        return names;
    }
    fs::path files_;
};

bool IsOneErrorLine(const std::string& output) {
    return output.rfind("corvex: ", 0) == 0 && std::count(output.begin(), output.end(), '\n') == 1;
}

// RMS of each channel of a 16-bit stereo WAV file; false when it is not one.
bool ChannelLevels(const std::string& path, double rms[2], sf_count_t* frames) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels != 2) {
        if (file) sf_close(file);
        return false;
    }
    std::vector<short> samples(static_cast<size_t>(info.frames) * 2);
    *frames = sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    double sum[2] = {0, 0};
    for (size_t i = 0; i < samples.size(); ++i) sum[i & 1] += double(samples[i]) * samples[i];
    for (int side = 0; side < 2; ++side) rms[side] = std::sqrt(sum[side] / std::max<sf_count_t>(*frames, 1));
    return true;
}

TEST_F(MidiCli, DemoSoundsOnBothChannelsWithProgress) {
    CliRun run = CorvexOnDefaultMachine("midi " + kDemo + " -o " + File("demo.wav"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("rendering: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("(100%)"), std::string::npos) << run.output;
    double rms[2];
    sf_count_t frames = 0;
    ASSERT_TRUE(ChannelLevels(File("demo.wav"), rms, &frames));
    EXPECT_GT(frames, 44100 * 10);
    EXPECT_GT(rms[0], 100.0) << "left";
    EXPECT_GT(rms[1], 100.0) << "right";
}

TEST_F(MidiCli, SuccessReplacesAnExistingFile) {
    std::ofstream(File("out.wav")) << kKeepMe;
    CliRun run = CorvexOnDefaultMachine("midi " + kDemo + " -q --seconds 1 -o " + File("out.wav"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    double rms[2];
    sf_count_t frames = 0;
    EXPECT_TRUE(ChannelLevels(File("out.wav"), rms, &frames)) << Text("out.wav");
    EXPECT_GT(frames, 44100);
    EXPECT_TRUE(Leftovers().empty());
}

// Every way a render fails keeps the file that was there, and says why in one line.
TEST_F(MidiCli, FailureKeepsTheExistingFile) {
    std::ofstream(File("notmidi.mid")) << "MThx, but not a MIDI file\n";
    fs::create_directories(File("folder.mid"));
    struct Case {
        const char* what;
        std::string arguments;
        bool onBareMachine;
    };
    const std::string out = " -o " + File("out.wav");
    const Case cases[] = {
        {"missing input", "midi " + File("missing.mid") + out, false},
        {"input that is not MIDI", "midi " + File("notmidi.mid") + out, false},
        {"input that is a folder", "midi " + File("folder.mid") + out, false},
        {"no MIDI device on the machine", "midi " + kDemo + out, true},
        {"register log that cannot be written",
         "midi " + kDemo + out + " --fm-log " + File("no/such/folder/log.txt"), false},
    };
    for (const Case& c : cases) {
        std::ofstream(File("out.wav"), std::ios::trunc) << kKeepMe;
        CliRun run = c.onBareMachine ? Corvex(c.arguments) : CorvexOnDefaultMachine(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.output;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << c.what << "\n" << run.output;
        EXPECT_EQ(Text("out.wav"), kKeepMe) << c.what;
        EXPECT_TRUE(Leftovers().empty()) << c.what;
    }
}

TEST_F(MidiCli, BadOptionsAreOneLineNamingTheHelp) {
    const std::string song = kDemo + " -o " + File("out.wav");
    for (const std::string& arguments :
         {"midi " + song + " --rate 5", "midi " + song + " --rate abc", "midi " + song + " --engine opl",
          "midi " + song + " --seconds -3", "midi " + song + " --seconds 0", "midi " + kDemo + " -o ''",
          std::string("midi")}) {  // without -o a file plays live (tests/live)
        CliRun run = CorvexOnDefaultMachine(arguments);
        EXPECT_NE(run.exitCode, 0) << arguments;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << arguments << "\n" << run.output;
        EXPECT_NE(run.output.find("(see corvex midi --help)"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(File("out.wav"))) << arguments;
    }
}

// Interrupted half-way (as by Ctrl-C), a render leaves neither a partial file nor its own
// temporary one.
TEST_F(MidiCli, InterruptedRenderKeepsTheExistingFile) {
    std::ofstream(File("out.wav")) << kKeepMe;
    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(errPipe[1], STDERR_FILENO);
        close(errPipe[0]);
        close(errPipe[1]);
        const std::string out = File("out.wav");
        execl(corvex_.c_str(), corvex_.c_str(), "midi", kDemo.c_str(), "-o", out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(errPipe[1]);
    // The first progress line: the output is being written.
    std::string err;
    char c;
    while (err.find("rendering: ") == std::string::npos && read(errPipe[0], &c, 1) == 1) err.push_back(c);
    ASSERT_NE(err.find("rendering: "), std::string::npos) << err;
    EXPECT_FALSE(Leftovers().empty()) << "the render writes beside the output";
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(errPipe[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the render ended before the interrupt";
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(Text("out.wav"), kKeepMe);
    EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
