// `corvex midi` as a person uses it: the demo heard on both sides, progress on a long
// render, and bad input or a failed render that leaves the output file that was there.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smf/midifile.h"
#include "tests/support/cli.h"

namespace {

using support::CliRun;
namespace fs = std::filesystem;

const std::string kDemo = std::string(CORVEX_SOURCE_DIR) + "/smf/demo.mid";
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
    // Runs corvex with its stderr (and, with `stdoutToo`, its stdout) on a terminal of its
    // own; what the terminal showed. Otherwise stdout goes to `stdoutFile` (or nowhere).
    CliRun OnTerminal(const std::vector<std::string>& arguments, bool stdoutToo = false,
                      const std::string& stdoutFile = "/dev/null") {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no terminal: " << std::strerror(errno);
            return {-1, ""};
        }
        const pid_t child = fork();
        if (child == 0) {
            const int out = stdoutToo ? slave : open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            close(master);
            std::vector<char*> argv = {const_cast<char*>(corvex_.c_str())};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(corvex_.c_str(), argv.data());
            _exit(127);
        }
        close(slave);
        std::string shown;
        char buffer[4096];
        ssize_t n;
        // Ends with EIO once the child's side is closed.
        while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) shown.append(buffer, static_cast<size_t>(n));
        }
        close(master);
        int status = 0;
        waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
    }
    // A shell command line with the corvex command first; exit code, stdout and stderr apart.
    struct Split {
        int code;
        std::string out;
        std::string err;
    };
    Split Shell(const std::string& command) {
        const std::string out = File("shell.out"), err = File("shell.err");
        const int status = std::system(("{ " + command + "; } >'" + out + "' 2>'" + err + "'").c_str());
        Split r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Text("shell.out"), Text("shell.err")};
        fs::remove(out);
        fs::remove(err);
        return r;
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
    CliRun run = OnTerminal({"midi", kDemo, "-o", File("demo.wav")});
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
    // The bare machine is made first (which is said), so that the render's line is the only one.
    ASSERT_EQ(Corvex("devices").exitCode, 0);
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
          std::string("midi"),  // without -o a file plays live (tests/live)
          "midi " + song + " --tail -1", "midi " + song + " --tail x", "midi " + song + " --tail 1e300",
          "midi " + song + " --tail 3601", "midi " + song + " --tail inf", "midi " + song + " --seconds 1e15",
          "midi " + song + " --seconds inf", "midi " + song + " --seconds nan", "midi " + song + " --seconds 86401",
          "midi " + song + " --gain abc", "midi " + song + " --gain 1e9", "midi " + song + " --gain 3 --normalize",
          "midi " + song + " " + kDemo, "midi " + song + " -d " + File("dir"),
          "midi " + kDemo + " " + kDemo + " -d " + File("dir") + " --fm-log " + File("log.txt"),
          "midi " + kDemo + " -d " + File("dir") + " -j 0"}) {
        CliRun run = CorvexOnDefaultMachine(arguments);
        EXPECT_NE(run.exitCode, 0) << arguments;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << arguments << "\n" << run.output;
        EXPECT_NE(run.output.find("(see corvex midi --help)"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(File("out.wav"))) << arguments;
    }
}

// A small file can ask for years of music; the render is refused before it starts, with the
// length the file asks for, and --seconds renders its beginning.
std::string SongBytes(int format, uint16_t division, const std::vector<std::string>& tracks) {
    auto be = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    std::string file = "MThd" + be(6, 4) + be(format, 2) + be(static_cast<uint32_t>(tracks.size()), 2) + be(division, 2);
    for (const std::string& track : tracks) file += "MTrk" + be(static_cast<uint32_t>(track.size()), 4) + track;
    return file;
}

TEST_F(MidiCli, ASongLongerThanADayIsRefusedWithItsLengthAndRendersInPart) {
    const std::string longest = "\xFF\xFF\xFF\x7F";  // the largest delta time: 2^28 - 1 ticks
    const std::string end = std::string("\xFF\x2F\x00", 3);
    const struct {
        const char* what;
        std::string bytes;
        const char* length;
    } kSongs[] = {
        {"one maximal delta at 120 beats a minute", SongBytes(0, 1, {longest + "\x90\x40\x40" + std::string(1, '\0') + end}),
         "4.25 years (1.34e+08 s)"},
        {"SMPTE at 1 frame a second, 1 tick a frame", SongBytes(0, 0xFF01, {longest + end}), "8.51 years (2.68e+08 s)"},
        {"65535 format 2 tracks of one maximal delta each",
         SongBytes(2, 0xFF01, std::vector<std::string>(65535, longest + end)), "5.57e+05 years (1.76e+13 s)"},
    };
    for (const auto& song : kSongs) {
        {
            std::ofstream(File("song.mid"), std::ios::binary) << song.bytes;
        }
        CliRun run = CorvexOnDefaultMachine("midi " + File("song.mid") + " -o " + File("out.wav"));
        EXPECT_EQ(run.exitCode, 1) << song.what;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << song.what << "\n" << run.output;
        EXPECT_NE(run.output.find(File("song.mid") + ": the song asks for " + song.length), std::string::npos)
            << song.what << "\n" << run.output;
        EXPECT_NE(run.output.find(" of music; a render lasts at most 86400 s (a day): --seconds SECONDS renders its "
                                  "beginning\n"),
                  std::string::npos)
            << run.output;
        EXPECT_FALSE(fs::exists(File("out.wav"))) << song.what;

        run = CorvexOnDefaultMachine("midi " + File("song.mid") + " -o " + File("out.wav") + " --seconds 2 --tail 0.5 -q");
        EXPECT_EQ(run.exitCode, 0) << song.what << "\n" << run.output;
        double rms[2];
        sf_count_t frames = 0;
        ASSERT_TRUE(ChannelLevels(File("out.wav"), rms, &frames)) << song.what;
        EXPECT_EQ(frames, 44100 * 5 / 2) << song.what;
        fs::remove(File("out.wav"));
    }
}

// What is not a MIDI file of a sensible size is refused in one line before anything is read
// into memory past the limit; a pipe that ends is read like a file.
TEST_F(MidiCli, OnlyRegularFilesAndPipesOfAtMostTheLimitAreRead) {
    {
        std::ofstream big(File("big.mid"), std::ios::binary);
        big << SongBytes(0, 96, {std::string("\0\xFF\x2F\0", 4)});
        big << std::string(host::kMaxMidiFileBytes, '\0');  // past the limit, whatever it holds
    }
    const struct {
        std::string path;
        const char* says;
    } kRefused[] = {
        {File("big.mid"), ": larger than 16 MB, the most taken for a MIDI file"},
        {"/dev/zero", ": not a regular file or a pipe, so not a MIDI file"},
        {files_.string(), ": a folder, not a MIDI file"},
        {File("missing.mid"), ": cannot open (No such file or directory)"},
    };
    for (const auto& c : kRefused) {
        CliRun run = CorvexOnDefaultMachine("midi " + c.path + " -o " + File("out.wav"));
        EXPECT_EQ(run.exitCode, 1) << c.path;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << c.path << "\n" << run.output;
        EXPECT_NE(run.output.find(c.path + c.says), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(File("out.wav"))) << c.path;
    }
    Split piped = Shell("cat '" + kDemo + "' | " + corvex_ + " midi /dev/stdin -o '" + File("out.wav") + "' -q --seconds 1");
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_TRUE(fs::exists(File("out.wav")));
    piped = Shell("head -c 17000000 /dev/zero | " + corvex_ + " midi /dev/stdin -o '" + File("out2.wav") + "'");
    EXPECT_EQ(piped.code, 1);
    EXPECT_EQ(piped.err, "corvex: /dev/stdin: larger than 16 MB, the most taken for a MIDI file\n");
}

// Interrupted half-way (as by Ctrl-C), a render leaves neither a partial file nor its own
// temporary one.
TEST_F(MidiCli, InterruptedRenderKeepsTheExistingFile) {
    std::ofstream(File("out.wav")) << kKeepMe;
    // Progress shows on a terminal only.
    int errPipe[2];
    ASSERT_EQ(openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr), 0);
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

// Progress is for a person watching a terminal: midi, play and record show it on stderr
// there, -q silences it, and elsewhere (a pipe, a file) stderr stays for errors.
TEST_F(MidiCli, ProgressOnATerminalOnlyAndQuietSilencesIt) {
    ASSERT_EQ(CorvexOnDefaultMachine("midi " + kDemo + " -q -o " + File("song.wav")).exitCode, 0);
    const struct {
        const char* label;
        std::vector<std::string> arguments;
    } cases[] = {
        {"rendering: ", {"midi", kDemo, "-o", File("out.wav")}},
        {"playing ", {"play", File("song.wav"), "-o", File("copy.wav")}},
        {"recording ", {"record", File("take.wav"), "--seconds", "2"}},
    };
    for (const auto& c : cases) {
        CliRun shown = OnTerminal(c.arguments);
        EXPECT_EQ(shown.exitCode, 0) << c.label << shown.output;
        EXPECT_NE(shown.output.find(c.label), std::string::npos) << c.label << ": " << shown.output;
        EXPECT_NE(shown.output.find("(100%)"), std::string::npos) << c.label << ": " << shown.output;

        std::vector<std::string> quiet = c.arguments;
        quiet.push_back("-q");
        CliRun silent = OnTerminal(quiet);
        EXPECT_EQ(silent.exitCode, 0) << c.label << silent.output;
        EXPECT_EQ(silent.output, "") << c.label << " -q";

        std::string line;
        for (const std::string& a : c.arguments) line += " '" + a + "'";
        Split piped = Shell(corvex_ + line);
        EXPECT_EQ(piped.code, 0) << c.label << piped.err;
        EXPECT_EQ(piped.err, "") << c.label << " into a file";
    }
}

// A sound file's samples, 16-bit interleaved, and its format; empty when it cannot be read.
std::vector<short> Samples(const std::string& path, SF_INFO* info) {
    *info = SF_INFO{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, info);
    if (in == nullptr) return {};
    std::vector<short> samples(static_cast<size_t>(info->frames) * info->channels);
    samples.resize(static_cast<size_t>(sf_readf_short(in, samples.data(), info->frames)) * info->channels);
    sf_close(in);
    return samples;
}

// Reads a whole file's bytes.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
uint32_t Le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// -o -: the WAV on standard output, for a pipe (sizes left open, as streaming tools leave
// them) or a file (sizes put in at the end); the summary goes to stderr beside it.
TEST_F(MidiCli, StandardOutputCarriesTheWav) {
    const std::string song = "'" + corvex_ + "' midi '" + kDemo + "' --seconds 2 --rate 22050";
    ASSERT_EQ(Shell(song + " -q -o '" + File("named.wav") + "'").code, 0);
    SF_INFO info;
    const std::vector<short> expected = Samples(File("named.wav"), &info);
    ASSERT_FALSE(expected.empty());

    const struct {
        const char* what;
        std::string command;
        bool sizesOpen;
    } cases[] = {
        {"into a pipe", "(" + song + " -o -; echo $? >'" + File("code") + "') | cat > '" + File("piped.wav") + "'", true},
        {"into a file", song + " -o - > '" + File("piped.wav") + "'", false},
        // Appended, the sizes cannot be gone back to.
        {"appended to a file", ": > '" + File("piped.wav") + "'; " + song + " -o - >> '" + File("piped.wav") + "'", true},
    };
    for (const auto& c : cases) {
        fs::remove(File("code"));
        Split run = Shell(c.command);
        ASSERT_EQ(run.code, 0) << c.what << ": " << run.err;
        if (c.command.find(File("code")) != std::string::npos) {
            EXPECT_EQ(Text("code"), "0\n") << c.what << ": the render's own exit";
        }
        EXPECT_TRUE(run.out.empty()) << c.what << ": " << run.out.size() << " bytes on stdout";
        EXPECT_EQ(run.err.rfind("standard output: 3.", 0), 0u) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find("dBFS"), std::string::npos) << run.err;
        const std::string bytes = Bytes(File("piped.wav"));
        ASSERT_GT(bytes.size(), 44u) << c.what;
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(bytes.substr(36, 4), "data");
        EXPECT_EQ(Le32(bytes, 4), c.sizesOpen ? 0xFFFFFFFFu : bytes.size() - 8) << c.what;
        EXPECT_EQ(Le32(bytes, 40), c.sizesOpen ? 0xFFFFFFFFu : bytes.size() - 44) << c.what;
        SF_INFO got;
        const std::vector<short> samples = Samples(File("piped.wav"), &got);
        EXPECT_EQ(got.channels, 2) << c.what;
        EXPECT_EQ(got.samplerate, 22050) << c.what;
        EXPECT_TRUE(samples == expected) << c.what << ": " << samples.size() / 2 << " frames against " << info.frames;
    }
    // Binary sound is not for a terminal.
    CliRun onTerminal = OnTerminal({"midi", kDemo, "--seconds", "1", "-o", "-"}, true);
    EXPECT_EQ(onTerminal.exitCode, 1);
    EXPECT_NE(onTerminal.output.find("corvex: -o - writes the WAV to standard output, which is a terminal"),
              std::string::npos)
        << onTerminal.output;
}

// A small MIDI file of our own: one note, half a second.
void WriteShortSong(const std::string& path) {
    const char bytes[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0, 12,
                          0, char(0x90), 60, 100, 0x60, char(0x80), 60, 0, 0, char(0xFF), 0x2F, 0};
    std::ofstream(path, std::ios::binary).write(bytes, sizeof bytes);
}

// -d OUTDIR: each file to OUTDIR/NAME.wav in a process of its own; one summary line for
// each file rendered, and the failures named at the end with a failed exit.
TEST_F(MidiCli, BatchRendersEveryFileAndNamesTheFailures) {
    WriteShortSong(File("short.mid"));
    fs::copy_file(kDemo, File("demo.mid"));
    std::ofstream(File("broken.mid")) << "not a MIDI file\n";
    const std::string out = File("out");
    const std::string run = "'" + corvex_ + "' midi --rate 11025 --seconds 3 -d '" + out + "' '" + File("demo.mid") +
                            "' '" + File("short.mid") + "' ";

    Split good = Shell(run + "-j 2");
    ASSERT_EQ(good.code, 0) << good.err;
    EXPECT_EQ(good.err, "");
    for (const char* name : {"demo", "short"}) {
        const std::string wav = out + "/" + name + ".wav";
        double rms[2];
        sf_count_t frames = 0;
        EXPECT_TRUE(ChannelLevels(wav, rms, &frames)) << wav;
        EXPECT_GT(frames, 11025 / 2) << wav;
        EXPECT_NE(("\n" + good.out).find("\n" + wav + ": "), std::string::npos) << good.out;
    }
    EXPECT_EQ(std::count(good.out.begin(), good.out.end(), '\n'), 2) << good.out;

    Split bad = Shell(run + "'" + File("broken.mid") + "' '" + File("missing.mid") + "'");
    EXPECT_EQ(bad.code, 1) << bad.err;
    EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 2) << bad.out;
    const std::string last = bad.err.substr(bad.err.rfind('\n', bad.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("corvex: 2 of 4 files failed: ", 0), 0u) << bad.err;
    EXPECT_NE(last.find(File("broken.mid")), std::string::npos) << last;
    EXPECT_NE(last.find(File("missing.mid")), std::string::npos) << last;
    EXPECT_NE(bad.err.find("corvex: " + File("broken.mid") + ": not a Standard MIDI File"), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(out + "/broken.wav"));
    EXPECT_FALSE(fs::exists(out + "/missing.wav"));
    for (const auto& entry : fs::directory_iterator(out)) EXPECT_NE(entry.path().extension(), ".part");

    // Two inputs of one name would write one file: nothing runs.
    fs::create_directories(File("other"));
    fs::copy_file(kDemo, File("other/short.mid"));
    Split clash = Shell("'" + corvex_ + "' midi -d '" + File("clash") + "' '" + File("short.mid") + "' '" +
                        File("other/short.mid") + "'");
    EXPECT_EQ(clash.code, 1);
    EXPECT_TRUE(IsOneErrorLine(clash.err)) << clash.err;
    EXPECT_NE(clash.err.find("would both be written to " + File("clash") + "/short.wav"), std::string::npos) << clash.err;
    EXPECT_FALSE(fs::exists(File("clash")));
}

// The AdLib engine's notes ring on after the song: the render waits for them to die out
// instead of cutting them at a fixed time.
TEST_F(MidiCli, RingingNotesPlayOutOnTheAdlibEngine) {
    host::MidiFile demo;
    std::string error;
    ASSERT_TRUE(host::ReadMidiFile(kDemo, &demo, &error)) << error;
    ASSERT_EQ(CorvexOnDefaultMachine("midi " + kDemo + " -q --rate 22050 --engine adlib -o " + File("adlib.wav")).exitCode, 0);
    SF_INFO info;
    const std::vector<short> samples = Samples(File("adlib.wav"), &info);
    ASSERT_EQ(info.channels, 2);
    const double seconds = static_cast<double>(info.frames) / info.samplerate;
    EXPECT_GT(seconds, demo.durationSeconds + 1.5) << "the notes still ring 1.5 s after the song";
    EXPECT_LT(seconds, demo.durationSeconds + 10.0);
    // The last 100 ms: the chip at rest (0 down to one step for each of its 36 operators).
    for (size_t i = samples.size() - 2 * 2205; i < samples.size(); ++i) {
        ASSERT_TRUE(samples[i] <= 1 && samples[i] >= -37) << "sample " << i << " is " << samples[i];
    }
}

TEST_F(MidiCli, HelpSaysHowLongARenderLastsAndWhatTheEnginesAre) {
    CliRun help = CorvexOnDefaultMachine("midi --help");
    ASSERT_EQ(help.exitCode, 0);
    std::string text = help.output;
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (const char* words : {"End of Track", "-90 dBFS", "100 ms", "at most 10 s", "--tail 0", "for music that loops",
                              "18 two-operator voices in stereo", "6 melodic and 5 rhythm voices", "-1 dBFS",
                              "OUTDIR/NAME.wav", "standard output"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words;
    }
}

// The default machine is a first configuration of the default card: its synth and master
// volumes are the configuration defaults (half, 32768 on each side), and a song renders on
// it exactly as on a machine a user installed and configured.
TEST_F(MidiCli, TheDefaultMachineRendersAtTheVolumesOfAFirstConfiguration) {
    ASSERT_EQ(Corvex("install").exitCode, 0);
    CliRun configured = Corvex("configure --yes");
    ASSERT_EQ(configured.exitCode, 0) << configured.output;
    auto volumes = [](const std::string& mixer) {
        std::string lines;
        std::istringstream in(mixer);
        for (std::string line; std::getline(in, line);) {
            if (line.find("Master Volume Level") != std::string::npos ||
                line.find("Synthesis Volume Level") != std::string::npos) {
                lines += line + "\n";
            }
        }
        return lines;
    };
    const std::string firstConfiguration = volumes(Corvex("mixer").output);
    EXPECT_EQ(firstConfiguration,
              "    Master Volume Level          32768, 32768  [0..65535]\n"
              "    Synthesis Volume Level       32768, 32768  [0..65535]\n");
    EXPECT_EQ(volumes(CorvexOnDefaultMachine("mixer").output), firstConfiguration);

    const std::string song = "midi " + kDemo + " -q --seconds 2 --rate 11025 -o ";
    ASSERT_EQ(Corvex(song + File("configured.wav")).exitCode, 0);
    ASSERT_EQ(CorvexOnDefaultMachine(song + File("default.wav")).exitCode, 0);
    EXPECT_TRUE(Text("configured.wav") == Text("default.wav")) << "the same song, the same chip, the same volume";
}

}  // namespace
