// `corvex midi FILE.mid -o OUT.wav`: plays a Standard MIDI File through the driver's FM
// synthesizer and writes what the emulated chip sounds to a WAV file (or, with -o -, to
// standard output). `corvex midi A.mid B.mid ... -d OUTDIR` renders each file to
// OUTDIR/NAME.wav, several at once. Without -o and -d the files play live, one after another,
// on the sound system.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "cli/live_play.h"
#include "host/output_file.h"
#include "kernel/kernel.h"
#include "render/render.h"
#include "smf/midifile.h"

namespace host {

namespace {

struct MidiOptions {
    std::vector<std::string> inputs;
    std::string output;     // -o: one WAV file, or "-" for standard output
    std::string outputDir;  // -d: a WAV file in this folder for each input
    bool rateGiven = false;
    live::StreamOptions stream;
    unsigned rate = 44100;
    std::string fmLog;
    std::string engine = "auto";
    std::string emulator = "nuked";
    double seconds = 0;
    double tail = 0;
    bool fixedTail = false;  // --tail was given
    double gain = 0;
    bool normalize = false;
    unsigned jobs = 0;  // 0: one for each core
    bool quiet = false;
};

constexpr char kStandardOutput[] = "-";
constexpr double kProgressFromSeconds = 10.0;  // shorter files render before anyone waits
constexpr double kMaxGainDb = 100.0;

// The files played live on the sound system, one after another.
int RunMidiLive(const CommonOptions& common, const MidiOptions& options) {
    if (options.normalize) {
        std::fprintf(stderr, "corvex: --normalize needs the whole render before it plays: use it with -o or -d "
                             "(live, --gain sets the level)\n");
        return 1;
    }
    live::StopSignals stop;  // before any thread starts, so that every one leaves them to it
    std::vector<MidiFile> files(options.inputs.size());
    std::string error;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!ReadMidiFile(options.inputs[i], &files[i], &error)) {
            std::fprintf(stderr, "corvex: %s\n", error.c_str());
            return 1;
        }
    }
    Session session;
    if (!OpenSessionOnEngine(common, options.engine, &session)) return 1;
    RenderOptions render;
    render.fmLogPath = options.fmLog;
    render.maxSeconds = options.seconds;
    render.gainDb = options.gain;
    render.progress = TerminalProgress("playing", options.quiet);
    live::StreamOptions stream = options.stream;
    if (options.rateGiven) stream.rate = options.rate;
    LiveMidiResult result;
    if (!PlayMidiLive(*session.driver, files, options.inputs, render, stream, stop, &result, &error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    if (result.cutOff) std::fputs(kCutOffLine, stderr);
    if (!options.quiet) {
        std::printf("played on %s%s, %llu underruns\n", result.output.c_str(),
                    result.interrupted ? " (interrupted)" : "", static_cast<unsigned long long>(result.xruns));
        if (result.refused > 0) std::printf("the driver refused %d events\n", result.refused);
    }
    return result.interrupted ? 128 + stop.Signal() : 0;
}

std::string Decibels(double db) {
    if (std::isinf(db)) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", db);
    return text;
}

// One line: what was written, how long, and its level.
std::string Summary(const std::string& output, const MidiOptions& options, const RenderStats& stats) {
    char text[256];
    std::snprintf(text, sizeof text, "%s: %.1f s at %u Hz (music %.1f s), %llu register writes",
                  output == kStandardOutput ? "standard output" : output.c_str(),
                  static_cast<double>(stats.frames) / options.rate, options.rate, stats.musicSeconds,
                  static_cast<unsigned long long>(stats.registerWrites));
    std::string line = text;
    const char* sides[2] = {"left", "right"};
    for (int side = 0; side < 2; ++side) {
        line += std::string(", ") + sides[side] + " RMS " + Decibels(Dbfs(stats.rms[side])) + " dBFS peak " +
                Decibels(Dbfs(stats.peak[side])) + " dBFS";
    }
    if (options.normalize) {
        line += ", normalized by " + std::string(stats.gainDb >= 0 ? "+" : "") + Decibels(stats.gainDb) + " dB";
    } else if (options.gain != 0) {
        line += ", gain " + std::string(options.gain > 0 ? "+" : "") + Decibels(options.gain) + " dB, " +
                std::to_string(stats.clipped) + " samples clipped";
    }
    return line;
}

int RenderOne(const CommonOptions& common, const MidiOptions& options, const std::string& input,
              const std::string& output, bool showProgress) {
    MidiFile file;
    std::string error;
    if (!ReadMidiFile(input, &file, &error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    RenderOptions render;
    render.rate = options.rate;
    chip::ParseEmulator(options.emulator, &render.emulator);  // the option allows only known names
    render.fmLogPath = options.fmLog;
    render.maxSeconds = options.seconds;
    if (options.fixedTail) render.tailSeconds = options.tail;
    render.gainDb = options.gain;
    render.normalize = options.normalize;
    render.progress = TerminalProgress(
        "rendering", options.quiet || !showProgress || file.durationSeconds < kProgressFromSeconds);
    // Said before anything starts, with the file's name.
    if (!CheckRenderLength(file, render, &error)) {
        std::fprintf(stderr, "corvex: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    Session session;
    if (!OpenSessionOnEngine(common, options.engine, &session)) return 1;

    RenderStats stats;
    if (!RenderMidi(*session.driver, file, output, render, &stats, &error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    if (!options.quiet) {
        // With the WAV on standard output, what is said goes beside it.
        FILE* say = output == kStandardOutput ? stderr : stdout;
        std::fprintf(say, "%s\n", Summary(output, options, stats).c_str());
        if (stats.refused > 0) std::fprintf(say, "the driver refused %d events\n", stats.refused);
    }
    return 0;
}

unsigned Cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// ---- A batch stopped by a signal ------------------------------------------------------------
// The workers running, where the handler finds them (0: a free place), and the signal that
// stopped the batch (0: none).
constexpr size_t kMaxWorkers = 1024;  // the most -j allows
volatile sig_atomic_t gWorkers[kMaxWorkers];
volatile sig_atomic_t gBatchStop = 0;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal goes on to every worker, which removes its output in progress and ends; the
// batch starts no more and waits for them.
void PassOnToWorkers(int signal) {
    const int saved = errno;
    if (gBatchStop == 0) gBatchStop = signal;
    for (size_t i = 0; i < kMaxWorkers; ++i) {
        if (gWorkers[i] > 0) kill(static_cast<pid_t>(gWorkers[i]), signal);
    }
    errno = saved;
}

// While it lives, the stop signals are passed on to the workers.
class BatchSignals {
public:
    BatchSignals() {
        gBatchStop = 0;
        struct sigaction action = {};
        action.sa_handler = PassOnToWorkers;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < kCount; ++i) sigaction(kStopSignals[i], &action, &previous_[i]);
    }
    ~BatchSignals() {
        for (int i = 0; i < kCount; ++i) sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
    // A worker's first step: the signals as a process of its own has them.
    static void InWorker() {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
    }
    // Holds the signals off while a worker is started and recorded.
    static void Hold(sigset_t* previous) {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kStopSignals) sigaddset(&set, signal);
        sigprocmask(SIG_BLOCK, &set, previous);
    }
    static void Release(const sigset_t& previous) { sigprocmask(SIG_SETMASK, &previous, nullptr); }

private:
    static constexpr int kCount = 3;
    struct sigaction previous_[kCount];
};

void RecordWorker(pid_t pid) {
    for (size_t i = 0; i < kMaxWorkers; ++i) {
        if (gWorkers[i] == 0) {
            gWorkers[i] = pid;
            return;
        }
    }
}

void ForgetWorker(pid_t pid) {
    for (size_t i = 0; i < kMaxWorkers; ++i) {
        if (gWorkers[i] == pid) gWorkers[i] = 0;
    }
}

// The inputs in the order they are rendered: the longest files first, so that the last
// renders to finish are short ones and the cores stay busy to the end.
std::vector<size_t> LongestFirst(const std::vector<std::string>& inputs) {
    std::vector<uintmax_t> sizes;
    for (const std::string& input : inputs) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(input, ec);
        sizes.push_back(ec ? 0 : size);
    }
    std::vector<size_t> order(inputs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

// Every input into OUTDIR/NAME.wav, each in a process of its own (the machine and the driver
// are process-wide), as many at once as there are cores.
int RenderBatch(const CommonOptions& common, const MidiOptions& options) {
    namespace fs = std::filesystem;
    std::vector<std::string> outputs;
    std::map<std::string, std::string> inputOf;  // output -> the input that goes there
    for (const std::string& input : options.inputs) {
        const std::string output = (fs::path(options.outputDir) / fs::path(input).stem()).string() + ".wav";
        auto [it, fresh] = inputOf.emplace(output, input);
        if (!fresh) {
            std::fprintf(stderr, "corvex: %s and %s would both be written to %s\n", it->second.c_str(),
                         input.c_str(), output.c_str());
            return 1;
        }
        outputs.push_back(output);
        std::string error;
        if (!OutputIsNoInput(output, options.inputs, &error)) {
            std::fprintf(stderr, "corvex: %s\n", error.c_str());
            return 1;
        }
    }
    std::error_code ec;
    fs::create_directories(options.outputDir, ec);
    if (ec || !fs::is_directory(options.outputDir, ec)) {
        std::fprintf(stderr, "corvex: cannot make the folder %s: %s\n", options.outputDir.c_str(),
                     ec ? ec.message().c_str() : "a file of that name is there");
        return 1;
    }

    const size_t jobs = std::min<size_t>(options.jobs > 0 ? options.jobs : Cores(), kMaxWorkers);
    std::map<pid_t, size_t> running;  // process -> input
    std::vector<std::string> failed;
    auto fail = [&](size_t index, const std::string& why) {
        failed.push_back(options.inputs[index] + (why.empty() ? "" : " (" + why + ")"));
    };
    std::fflush(stdout);
    std::fflush(stderr);
    const std::vector<size_t> order = LongestFirst(options.inputs);
    BatchSignals signals;
    size_t next = 0;  // in `order`
    size_t rendered = 0;
    while ((next < order.size() && gBatchStop == 0) || !running.empty()) {
        while (next < order.size() && running.size() < jobs && gBatchStop == 0) {
            const size_t index = order[next++];
            sigset_t held;
            BatchSignals::Hold(&held);
            const pid_t child = fork();
            if (child == 0) {
                BatchSignals::InWorker();
                BatchSignals::Release(held);
                // Several renders share the terminal: no progress, one summary line each. The
                // child leaves without the exit handlers of the process it was forked from
                // (they are the parent's to run), once what it printed is out.
                const int code = RenderOne(common, options, options.inputs[index], outputs[index], false);
                std::fflush(nullptr);
                _exit(code);
            }
            if (child < 0) {
                fail(index, std::string("cannot start: ") + std::strerror(errno));
            } else {
                running[child] = index;
                RecordWorker(child);
            }
            BatchSignals::Release(held);
        }
        if (running.empty()) continue;
        int status = 0;
        const pid_t done = waitpid(-1, &status, 0);
        if (done < 0) {
            if (errno == EINTR) continue;
            for (const auto& [pid, index] : running) fail(index, "lost");
            break;
        }
        auto it = running.find(done);
        if (it == running.end()) continue;
        ForgetWorker(done);
        if (WIFSIGNALED(status)) {
            fail(it->second, std::string("ended by ") + strsignal(WTERMSIG(status)));
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fail(it->second, "");
        } else {
            ++rendered;
        }
        // What a worker that did not finish left in progress goes (it removes its own, unless
        // it was killed outright).
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            unlink(PendingName(outputs[it->second], done).c_str());
            if (!options.fmLog.empty()) unlink(PendingName(options.fmLog, done).c_str());
        }
        running.erase(it);
    }
    if (gBatchStop != 0) {
        std::fprintf(stderr, "corvex: stopped by %s: %zu of %zu files were rendered, the others not written\n",
                     strsignal(gBatchStop), rendered, options.inputs.size());
        return 128 + gBatchStop;
    }
    if (failed.empty()) return 0;
    std::string names;
    for (const std::string& name : failed) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "corvex: %zu of %zu files failed: %s\n", failed.size(), options.inputs.size(),
                 names.c_str());
    return 1;
}

// What the command line cannot say by itself about -o and -d.
void CheckOutputs(MidiOptions& options) {
    if (NamesStandardOutput(options.output)) options.output = kStandardOutput;
    if (!options.output.empty() && options.inputs.size() > 1) {
        throw CLI::ValidationError("-o", "takes one MIDI file; several are rendered with -d OUTDIR "
                                         "(without -o and -d they play live, one after another)");
    }
    if (!options.outputDir.empty() && !options.fmLog.empty() && options.inputs.size() > 1) {
        throw CLI::ValidationError("--fm-log", "takes one MIDI file, not several");
    }
    for (const std::string* output : {&options.output, &options.fmLog}) {
        RefuseOutputNamingAnInput(*output, options.inputs);
    }
}

const char kLengthRule[] =
    "A render lasts to the song's end, the last End of Track of its tracks (with --seconds, that "
    "much of it); the notes still sounding are keyed off there, and the render goes on until the "
    "chip's output has stayed below -90 dBFS (peak of either side, from the chip's resting level) "
    "for 100 ms, at most 10 s more. --tail SECONDS makes that a fixed time; --tail 0 ends exactly "
    "at the song's end, for music that loops.";

const CommandRegistration kMidi("midi", [](CLI::App& app, const CommonOptions& common) {
    auto options = std::make_shared<MidiOptions>();
    CLI::App* command = app.add_subcommand("midi", "render MIDI files through the FM synthesizer to WAV files, or without -o play them live");
    command->footer(kLengthRule);
    command->add_option("files", options->inputs, "Standard MIDI Files (type 0, 1 or 2)")->required();
    CLI::Option* output =
        command
            ->add_option("-o,--output", options->output,
                         "WAV file to write, - for standard output; a file already there is replaced when the "
                         "render succeeds; without -o and -d the files play live on the sound system")
            ->check(CLI::Validator(
                [](std::string& path) { return std::string(path.empty() ? "needs a file name" : ""); }, "FILE"));
    command
        ->add_option("-d,--output-dir", options->outputDir,
                     "render every file to OUTDIR/NAME.wav, several at once (made when missing)")
        ->excludes(output)
        ->check(CLI::Validator(
            [](std::string& path) { return std::string(path.empty() ? "needs a folder name" : ""); }, "OUTDIR"));
    command->add_option("-j,--jobs", options->jobs, "with -d: renders at once (default: one for each core)")
        ->check(WholeNumberIn(1, 1024));
    CLI::Option* rate =
        command->add_option("--rate", options->rate,
                            "sample rate in Hz (default 44100); live, the rate the chip renders at, resampled to the "
                            "sound system's where that differs (default: the sound system's)")
            ->check(WholeNumberIn(8000, 192000))
            ->default_val(44100u);
    AddStreamOptions(command, &options->stream, false);
    command->add_option("--fm-log", options->fmLog, "also write the chip's register writes to this file");
    command->add_option("--engine", options->engine,
                        "auto: the card decides, answering the driver's engine probe; tamro: the extended-mode "
                        "engine, 18 two-operator voices in stereo, with pan; adlib: the AdLib-compatible engine, "
                        "6 melodic and 5 rhythm voices, in mono")
        ->check(OneOf({"auto", "adlib", "tamro"}))
        ->default_val("auto");
    command->add_option("--emulator", options->emulator,
                        "what emulates the FM chip: nuked (Nuked OPL3, accurate) or dosbox "
                        "(DOSBox's OPL3 emulator, about twice as fast)")
        ->check(OneOf({"nuked", "dosbox"}))
        ->default_val("nuked");
    command->add_option("--seconds", options->seconds, "render at most this many seconds of music")
        ->check(FiniteNumber("SECONDS", 0, kMaxRenderSeconds,
                             "must be a number of seconds above 0, at most 86400 (a day)", true));
    command->add_option("--tail", options->tail,
                        "seconds of sound after the music (default: until quiet, see below; 0: none)")
        ->check(FiniteNumber("SECONDS", 0, kMaxFixedTailSeconds, "must be a number of seconds from 0 to 3600"))
        ->each([options](const std::string&) { options->fixedTail = true; });
    CLI::Option* gain =
        command->add_option("--gain", options->gain, "raise (or lower) the chip's output by DB decibels; "
                                                     "samples beyond full scale are clipped and counted")
            ->check(FiniteNumber("DB", -kMaxGainDb, kMaxGainDb, "must be a number of decibels from -100 to 100"));
    command->add_flag("--normalize", options->normalize,
                      "scale the whole render so that its peak is at -1 dBFS (the render is kept in a "
                      "temporary file until its peak is known)")
        ->excludes(gain);
    AddQuietFlag(command, &options->quiet, "no progress and no summary");
    command->callback([&common, options, rate]() {
        options->rateGiven = rate->count() > 0;
        CheckOutputs(*options);
        const int code = !options->outputDir.empty() ? RenderBatch(common, *options)
                         : options->output.empty()   ? RunMidiLive(common, *options)
                                                     : RenderOne(common, *options, options->inputs.front(),
                                                                 options->output, true);
        if (code != 0) throw CLI::RuntimeError(code);
    });
});

}  // namespace

}  // namespace host
