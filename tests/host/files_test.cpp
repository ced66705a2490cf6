// What `corvex` does with the files it writes when the world gets in the way: a recording
// or a play stopped by a signal, a full disk (a file-size limit), an output that names an
// input, the standard output that cannot be written, and a batch stopped half-way.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/cli.h"

namespace {

namespace fs = std::filesystem;

const std::string kDemo = std::string(CORVEX_SOURCE_DIR) + "/smf/demo.mid";
const char kKeepMe[] = "a WAV file the user kept\n";

// Waits, looking every few milliseconds, until `ready` holds; false after `limit`, which
// only a fault reaches.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How a child is started: an ignored SIGINT inherited (a script's background job), a
// file-size limit (ulimit -f), a descriptor for its standard input.
struct Start {
    bool ignoreInterrupt = false;
    rlim_t fileSizeLimit = RLIM_INFINITY;
    int input = -1;
    int output = -1;  // its standard output, instead of a file
};

struct Ended {
    bool exited = false;
    int code = -1;    // the exit code, when it exited
    int signal = 0;   // the signal that ended it, otherwise
    std::string err;  // what it said on stderr
    std::string out;
};

class FilesCli : public support::Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        files_ = state_.string() + ".files";
        fs::remove_all(files_);
        fs::create_directories(files_);
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        fs::remove_all(files_);
        Cli::TearDown();
    }
    std::string File(const std::string& name) const { return (files_ / name).string(); }
    std::string Text(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Files in `folder` whose name says they are an output still being written.
    static std::vector<fs::path> Pending(const fs::path& folder) {
        std::vector<fs::path> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().extension() == ".part") names.push_back(entry.path());
        }
        return names;
    }
    // corvex ARGUMENTS in a process of its own, stdout and stderr into files.
    pid_t Spawn(const std::vector<std::string>& arguments, const Start& start = {}) {
        const std::string out = File("child.out"), err = File("child.err");
        const pid_t child = fork();
        if (child == 0) {
            if (start.ignoreInterrupt) signal(SIGINT, SIG_IGN);
            signal(SIGPIPE, SIG_DFL);
            if (start.fileSizeLimit != RLIM_INFINITY) {
                const struct rlimit limit = {start.fileSizeLimit, start.fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (start.input >= 0) dup2(start.input, STDIN_FILENO);
            dup2(start.output >= 0 ? start.output : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                 STDOUT_FILENO);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
            std::vector<char*> argv = {const_cast<char*>(corvex_.c_str())};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(corvex_.c_str(), argv.data());
            _exit(127);
        }
        return child;
    }
    // Waits for the child; one that has not ended within the limit is killed and fails.
    Ended Wait(pid_t child) {
        int status = 0;
        const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the command did not end";
        }
        Ended e;
        e.exited = WIFEXITED(status);
        e.code = e.exited ? WEXITSTATUS(status) : -1;
        e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        e.err = Text(File("child.err"));
        e.out = Text(File("child.out"));
        return e;
    }
    Ended Run(const std::vector<std::string>& arguments, const Start& start = {}) {
        return Wait(Spawn(arguments, start));
    }
    // corvex ARGUMENTS with its standard output into a pipe: what came through it. A
    // failed exit fails the test.
    std::string Piped(const std::vector<std::string>& arguments) {
        int ends[2];
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "no pipe";
            return "";
        }
        Start start;
        start.output = ends[1];
        const pid_t child = Spawn(arguments, start);
        close(ends[1]);
        std::string came;
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) came.append(buffer, static_cast<size_t>(n));
        }
        close(ends[0]);
        const Ended e = Wait(child);
        EXPECT_EQ(e.code, 0) << e.err;
        return came;
    }
    fs::path files_;
};

bool IsOneErrorLine(const std::string& output) {
    return output.rfind("corvex: ", 0) == 0 && std::count(output.begin(), output.end(), '\n') == 1;
}

// A WAV file as libsndfile reads it: its frames and rate; false when it is none.
bool ReadWav(const std::string& path, sf_count_t* frames, int* rate, std::vector<short>* samples = nullptr) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return false;
    *frames = info.frames;
    *rate = info.samplerate;
    std::vector<short> all(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t read = sf_readf_short(file, all.data(), info.frames);
    sf_close(file);
    if (samples) *samples = std::move(all);
    return read == info.frames;
}

std::string Le32Text(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A plain PCM WAV header (44 bytes) with open-ended sizes, as a stream carries it.
std::string StreamHeader(uint32_t rate, uint16_t channels) {
    std::string h = "RIFF" + Le32Text(0xFFFFFFFFu) + "WAVEfmt " + Le32Text(16);
    const uint16_t block = static_cast<uint16_t>(channels * 2);
    h += std::string("\x01\x00", 2) + std::string(1, static_cast<char>(channels)) + std::string(1, '\0');
    h += Le32Text(rate) + Le32Text(rate * block);
    h += std::string(1, static_cast<char>(block)) + std::string(1, '\0') + std::string("\x10\x00", 2);
    return h + "data" + Le32Text(0xFFFFFFFFu);
}

// A MIDI file of one note held for `seconds` (at 120 beats a minute, 96 ticks a beat),
// with `padding` bytes of a text event to make it that much longer on disk.
void WriteHeldNote(const std::string& path, unsigned seconds, size_t padding = 0) {
    std::string track;
    auto variable = [&](uint32_t value) {
        std::string bytes(1, static_cast<char>(value & 0x7F));
        while ((value >>= 7) != 0) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
        track += bytes;
    };
    if (padding > 0) {
        track += std::string("\x00\xFF\x01", 3);
        variable(static_cast<uint32_t>(padding));
        track += std::string(padding, 'x');
    }
    track += std::string("\x00\x90\x3C\x64", 4);
    variable(seconds * 2 * 96);
    track += std::string("\x80\x3C\x00", 3);
    track += std::string("\x00\xFF\x2F\x00", 4);
    std::string file = std::string("MThd") + std::string("\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60", 10) + "MTrk";
    const uint32_t size = static_cast<uint32_t>(track.size());
    for (int shift = 24; shift >= 0; shift -= 8) file += static_cast<char>(size >> shift);
    std::ofstream(path, std::ios::binary) << file << track;
}

// ---- A recording stopped ------------------------------------------------------------------------

// Ctrl-C (or SIGTERM, SIGHUP) is how a recording is stopped: the file is finished for what
// was recorded and the command says how far it came; the file that was there is replaced
// only then. An ignored SIGINT inherited from a script's background job does not keep the
// recording from stopping.
TEST_F(FilesCli, RecordingStoppedBySignalIsFinishedForWhatWasRecorded) {
    struct Case {
        const char* what;
        int signal;
        bool ignoredBefore;
        const char* seconds;
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, false, "600"},
        {"SIGTERM", SIGTERM, false, "600"},
        {"SIGHUP", SIGHUP, false, "600"},
        {"SIGINT with SIGINT ignored by the parent", SIGINT, true, "600"},
        // 4.4 GB at 22050 Hz, 16-bit mono: begun as RF64, ended small enough for WAV.
        {"a recording meant to pass 4 GiB", SIGINT, false, "100000"},
    };
    const int rate = 22050;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = File("take.wav");
        std::ofstream(out) << kKeepMe;
        Start start;
        start.ignoreInterrupt = c.ignoredBefore;
        const pid_t child = Spawn({"record", out, "--seconds", c.seconds, "--real-time"}, start);
        // Recording: the file in progress holds a fifth of a second.
        ASSERT_TRUE(WaitUntil([&] {
            for (const fs::path& part : Pending(files_)) {
                std::error_code ec;
                if (fs::file_size(part, ec) > 44 + rate * 2 / 5) return true;
            }
            return false;
        })) << "no recording in progress";
        EXPECT_EQ(Text(out), kKeepMe) << "the file there is kept while the recording runs";
        kill(child, c.signal);
        const Ended e = Wait(child);
        EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
        EXPECT_EQ(e.code, 128 + c.signal);
        ASSERT_TRUE(IsOneErrorLine(e.err)) << e.err;
        double said = -1;
        ASSERT_EQ(std::sscanf(e.err.c_str(), "corvex: stopped at %lf s;", &said), 1) << e.err;
        sf_count_t frames = 0;
        int fileRate = 0;
        ASSERT_TRUE(ReadWav(out, &frames, &fileRate)) << "the recording is a finished WAV file";
        EXPECT_EQ(fileRate, rate);
        EXPECT_GE(frames, rate / 5);
        EXPECT_NEAR(static_cast<double>(frames) / rate, said, 0.05) << "the line says what the file holds";
        // A plain WAV header; one begun as RF64 keeps the room its size chunk took.
        const bool large = std::string(c.seconds) == "100000";
        EXPECT_EQ(Text(out).substr(0, 16), std::string("RIFF") + Text(out).substr(4, 4) + (large ? "WAVEJUNK" : "WAVEfmt "));
        EXPECT_TRUE(Pending(files_).empty());
    }
}

// A play into a file stopped half-way leaves the file that was there, and no other. The
// input comes through a pipe, so that the play is surely half-way when it is stopped.
TEST_F(FilesCli, PlayStoppedBySignalKeepsTheFileThatWasThere) {
    struct Case {
        const char* what;
        int signal;
        bool ignoredBefore;
    };
    for (const Case& c : {Case{"SIGINT", SIGINT, false}, Case{"SIGTERM", SIGTERM, false},
                          Case{"SIGINT with SIGINT ignored by the parent", SIGINT, true}}) {
        SCOPED_TRACE(c.what);
        const int stopSignal = c.signal;
        const std::string out = File("played.wav");
        std::ofstream(out) << kKeepMe;
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        Start start;
        start.ignoreInterrupt = c.ignoredBefore;
        start.input = feed[0];
        const pid_t child = Spawn({"play", "/dev/stdin", "-o", out}, start);
        close(feed[0]);
        const std::string header = StreamHeader(22050, 1);
        ASSERT_EQ(write(feed[1], header.data(), header.size()), static_cast<ssize_t>(header.size()));
        const std::vector<char> second(22050 * 2, '\x10');
        ASSERT_EQ(write(feed[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
        ASSERT_TRUE(WaitUntil([&] {
            for (const fs::path& part : Pending(files_)) {
                std::error_code ec;
                if (fs::file_size(part, ec) > 44) return true;
            }
            return false;
        })) << "no play in progress";
        kill(child, stopSignal);
        // More to play, until the command has stopped (a bounded amount: it stops at the
        // next buffer).
        for (int i = 0; i < 600 && write(feed[1], second.data(), second.size()) > 0; ++i) {
        }
        close(feed[1]);
        const Ended e = Wait(child);
        EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
        EXPECT_EQ(e.code, 128 + stopSignal);
        EXPECT_TRUE(IsOneErrorLine(e.err)) << e.err;
        EXPECT_EQ(e.err.rfind("corvex: stopped at ", 0), 0u) << e.err;
        EXPECT_TRUE(Text(out) == kKeepMe) << "the file that was there is gone";
        EXPECT_TRUE(Pending(files_).empty());
    }
}

// ---- A full disk ------------------------------------------------------------------------------------

// A write that fails (here a file-size limit, as ulimit -f sets, which a full disk does
// the same way) fails the command with one line and leaves the file that was there and
// no partial one, in every command that writes a WAV file.
TEST_F(FilesCli, FullDiskLeavesTheOldFileAndNoNewOne) {
    const std::string input = File("input.wav");
    ASSERT_EQ(Run({"record", input, "--seconds", "5", "--rate", "22050", "-q"}).code, 0);
    const std::string out = File("out.wav");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"record", {"record", out, "--seconds", "10", "-q"}},
        {"record from a file", {"record", out, "--seconds", "10", "--source", input, "-q"}},
        {"play -o", {"play", input, "-o", out, "-q"}},
        {"midi -o", {"midi", kDemo, "-o", out, "-q"}},
        {"midi -o --fm-log", {"midi", kDemo, "-o", out, "--fm-log", File("log.txt"), "-q"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(out) << kKeepMe;
        Start start;
        start.fileSizeLimit = 64 * 1024;  // input.wav is 220 kB
        const Ended e = Run(c.arguments, start);
        EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
        EXPECT_EQ(e.code, 1);
        EXPECT_TRUE(IsOneErrorLine(e.err)) << e.err;
        EXPECT_TRUE(Text(out) == kKeepMe) << "the file that was there is gone";
        EXPECT_FALSE(fs::exists(File("log.txt")));
        EXPECT_TRUE(Pending(files_).empty());
    }
}

// The standard output that cannot take what is printed (a full disk, /dev/full) fails the
// command with one line.
TEST_F(FilesCli, StandardOutputThatCannotBeWrittenFailsTheCommand) {
    for (const char* command : {"devices", "mixer", "--help"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> arguments;
        std::istringstream words(command);
        for (std::string word; words >> word;) arguments.push_back(word);
        const int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        const std::string err = File("full.err");
        const pid_t child = fork();
        if (child == 0) {
            dup2(full, STDOUT_FILENO);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
            std::vector<char*> argv = {const_cast<char*>(corvex_.c_str())};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(corvex_.c_str(), argv.data());
            _exit(127);
        }
        close(full);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(Text(err), "corvex: cannot write the standard output: No space left on device\n");
    }
}

// ---- Outputs and inputs ------------------------------------------------------------------------------

// An output that is one of the inputs, by any name, is refused before anything is written.
TEST_F(FilesCli, OutputThatIsAnInputIsRefused) {
    const std::string song = File("song.mid");
    fs::copy_file(kDemo, song);
    const std::string sound = File("sound.wav");
    ASSERT_EQ(Run({"record", sound, "--seconds", "1", "-q"}).code, 0);
    fs::create_directories(File("batch"));
    // A MIDI file whose name is the one the batch would write.
    fs::copy_file(kDemo, File("batch/take.wav"));
    const std::string sameSong = files_.string() + "/./song.mid";
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string input;
    };
    const Case cases[] = {
        {"midi -o", {"midi", song, "-o", song}, song},
        {"midi -o by another name", {"midi", song, "-o", sameSong}, song},
        {"midi --fm-log", {"midi", song, "-o", File("x.wav"), "--fm-log", song}, song},
        {"midi -d", {"midi", File("batch/take.wav"), "-d", File("batch")}, File("batch/take.wav")},
        {"play -o", {"play", sound, "-o", sound}, sound},
        {"record over its source", {"record", sound, "--seconds", "1", "--source", sound}, sound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = Text(c.input);
        const Ended e = Run(c.arguments);
        EXPECT_EQ(e.code, 1);
        EXPECT_TRUE(IsOneErrorLine(e.err)) << e.err;
        EXPECT_NE(e.err.find("is the input"), std::string::npos) << e.err;
        EXPECT_TRUE(Text(c.input) == before) << "the input changed";
        EXPECT_FALSE(fs::exists(File("x.wav")));
    }
}

// -o /dev/stdout is the standard output, as -o - is: into a pipe, the same WAV stream.
TEST_F(FilesCli, DevStdoutIsTheStandardOutput) {
    std::string streams[2];
    const char* names[2] = {"-", "/dev/stdout"};
    for (int i = 0; i < 2; ++i) {
        streams[i] = Piped({"midi", kDemo, "--seconds", "1", "-q", "-o", names[i]});
    }
    ASSERT_GT(streams[0].size(), 44u);
    EXPECT_TRUE(streams[1] == streams[0]) << "-o /dev/stdout wrote another stream than -o -";

    // play -o and record stream alike: into a pipe, the WAV with open-ended sizes and the
    // samples a file gets.
    const std::string recorded = File("tone.wav");
    ASSERT_EQ(Run({"record", recorded, "--seconds", "1", "-q"}).code, 0);
    const std::string file = Text(recorded);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"record", "-", "--seconds", "1", "-q"},
          std::vector<std::string>{"record", "/dev/stdout", "--seconds", "1", "-q"},
          std::vector<std::string>{"play", recorded, "-o", "-", "-q"},
          std::vector<std::string>{"play", recorded, "-o", "/dev/stdout", "-q"}}) {
        SCOPED_TRACE(arguments[0] + " " + arguments[arguments[0] == "play" ? 3 : 1]);
        const std::string stream = Piped(arguments);
        ASSERT_EQ(stream.size(), file.size());
        EXPECT_EQ(stream.substr(4, 4), "\xFF\xFF\xFF\xFF");
        EXPECT_EQ(stream.substr(40, 4), "\xFF\xFF\xFF\xFF");
        EXPECT_TRUE(stream.substr(44) == file.substr(44)) << "the samples differ from the file's";
    }
    EXPECT_FALSE(fs::exists("-"));

    // On a terminal, both are refused alike, before anything is written there.
    std::string shown[2];
    int codes[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(slave, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            close(master);
            execl(corvex_.c_str(), corvex_.c_str(), "midi", kDemo.c_str(), "--seconds", "1", "-q", "-o", names[i],
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(slave);
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) shown[i].append(buffer, static_cast<size_t>(n));
        }
        close(master);
        int status = 0;
        waitpid(child, &status, 0);
        codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    EXPECT_EQ(codes[0], 1);
    EXPECT_EQ(codes[1], codes[0]);
    EXPECT_NE(shown[0].find("which is a terminal here"), std::string::npos) << shown[0];
    EXPECT_TRUE(shown[1] == shown[0]) << "what -o /dev/stdout showed on a terminal: " << shown[1].size() << " bytes";
}

// ---- Batches -------------------------------------------------------------------------------------------

// A batch stopped (SIGTERM, or Ctrl-C, to the command alone) passes the signal on to its
// workers and waits for them: when it has ended, none of them runs on, and nothing is left
// half-written.
TEST_F(FilesCli, StoppedBatchStopsItsWorkersAndLeavesNoPartialFile) {
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stopSignal));
        std::vector<std::string> arguments = {"midi", "-j", "2", "-d", File("out")};
        for (const char* name : {"a", "b", "c", "d"}) {
            WriteHeldNote(File(std::string(name) + ".mid"), 3600);
            arguments.push_back(File(std::string(name) + ".mid"));
        }
        const pid_t batch = Spawn(arguments);
        // Both workers are writing; their process numbers are in the names of their files.
        std::vector<pid_t> workers;
        ASSERT_TRUE(WaitUntil([&] {
            workers.clear();
            for (const fs::path& part : Pending(File("out"))) {
                const std::string name = part.stem().string();  // NAME.wav.PID
                workers.push_back(std::stoi(name.substr(name.rfind('.') + 1)));
            }
            return workers.size() == 2;
        })) << "the workers did not start";
        kill(batch, stopSignal);
        const Ended e = Wait(batch);
        EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
        EXPECT_EQ(e.code, 128 + stopSignal);
        const std::string last = e.err.substr(e.err.rfind('\n', e.err.size() - 2) + 1);
        EXPECT_EQ(last.rfind("corvex: stopped by ", 0), 0u) << e.err;
        for (const pid_t worker : workers) {
            EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " runs on";
            if (kill(worker, 0) == 0) kill(worker, SIGKILL);
        }
        EXPECT_TRUE(Pending(File("out")).empty());
        for (const char* name : {"a", "b", "c", "d"}) EXPECT_FALSE(fs::exists(File("out/" + std::string(name) + ".wav")));
        fs::remove_all(File("out"));
    }
}

// The longest files (by size) are rendered first, so that the batch ends on short ones.
TEST_F(FilesCli, BatchRendersTheLongestFilesFirst) {
    const size_t paddings[] = {10, 3000, 200, 0, 50000};
    std::vector<std::string> arguments = {"midi", "-j", "1", "--rate", "8000", "--tail", "0", "-d", File("out")};
    for (size_t i = 0; i < std::size(paddings); ++i) {
        const std::string name = File("song" + std::to_string(i) + ".mid");
        WriteHeldNote(name, 1, paddings[i]);
        arguments.push_back(name);
    }
    const Ended e = Run(arguments);
    ASSERT_EQ(e.code, 0) << e.err;
    std::string order;
    std::istringstream lines(e.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("/out/song");
        ASSERT_NE(at, std::string::npos) << line;
        order += line[at + 9];
    }
    EXPECT_EQ(order, "41203");
}

}  // namespace
