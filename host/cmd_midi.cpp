// `corvex midi FILE.mid -o OUT.wav`: plays a Standard MIDI File through the driver's FM
// synthesizer and writes what the emulated chip sounds to a WAV file. Without -o the files
// play live, one after another, on the sound system.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "host/host.h"
#include "host/live_play.h"
#include "host/midifile.h"
#include "host/render.h"
#include "kernel/kernel.h"

namespace host {

namespace {

struct MidiOptions {
    std::vector<std::string> inputs;
    std::string output;
    bool rateGiven = false;
    live::StreamOptions stream;
    unsigned rate = 44100;
    std::string fmLog;
    std::string engine = "auto";
    double seconds = 0;
    bool quiet = false;
};

constexpr double kProgressFromSeconds = 10.0;  // shorter files render before anyone waits

// Progress on stderr: a line that rewrites itself on a terminal, every tenth otherwise.
class Progress {
public:
    explicit Progress(bool enabled, const char* verb = "rendering")
        : enabled_(enabled), tty_(isatty(STDERR_FILENO) != 0), verb_(verb) {}
    void Show(double done, double total) {
        if (!enabled_ || total <= 0) return;
        const int percent = static_cast<int>(100.0 * done / total);
        const int step = tty_ ? 1 : 10;
        if (percent / step == last_ / step) return;
        last_ = percent;
        std::fprintf(stderr, tty_ ? "\r%s: %5.1f s of %.1f s (%d%%)" : "%s: %.1f s of %.1f s (%d%%)\n",
                     verb_, done, total, percent);
        if (tty_ && percent >= 100) std::fputc('\n', stderr);
    }

private:
    bool enabled_;
    bool tty_;
    const char* verb_;
    int last_ = -1;
};

// The files played live on the sound system, one after another.
int RunMidiLive(const CommonOptions& common, const MidiOptions& options) {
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
    if (!OpenSession(common, &session)) return 1;
    if (!ChooseEngine(options.engine, &error)) {
        std::fprintf(stderr, "corvex: cannot choose the %s engine: %s\n", options.engine.c_str(), error.c_str());
        return 1;
    }
    RenderOptions render;
    render.fmLogPath = options.fmLog;
    render.maxSeconds = options.seconds;
    Progress progress(!options.quiet, "playing");
    render.progress = [&progress](double done, double total) { progress.Show(done, total); };
    live::StreamOptions stream = options.stream;
    if (options.rateGiven) stream.rate = options.rate;
    LiveMidiResult result;
    if (!PlayMidiLive(*session.driver, files, options.inputs, render, stream, stop, &result, &error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    if (!options.quiet) {
        std::printf("played on %s%s, %llu underruns\n", result.output.c_str(),
                    result.interrupted ? " (interrupted)" : "", static_cast<unsigned long long>(result.xruns));
        if (result.refused > 0) std::printf("the driver refused %d events\n", result.refused);
    }
    return result.interrupted ? 128 + stop.Signal() : 0;
}

int RunMidi(const CommonOptions& common, const MidiOptions& options) {
    if (options.output.empty()) return RunMidiLive(common, options);
    if (options.inputs.size() != 1) {
        std::fprintf(stderr, "corvex: -o takes one MIDI file (without -o several play one after another)\n");
        return 1;
    }
    MidiFile file;
    std::string error;
    if (!ReadMidiFile(options.inputs[0], &file, &error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    Session session;
    if (!OpenSession(common, &session)) return 1;
    if (!ChooseEngine(options.engine, &error)) {
        std::fprintf(stderr, "corvex: cannot choose the %s engine: %s\n", options.engine.c_str(),
                     error.c_str());
        return 1;
    }

    RenderOptions render;
    render.rate = options.rate;
    render.fmLogPath = options.fmLog;
    render.maxSeconds = options.seconds;
    Progress progress(!options.quiet && file.durationSeconds >= kProgressFromSeconds);
    render.progress = [&progress](double done, double total) { progress.Show(done, total); };

    RenderStats stats;
    if (!RenderMidi(*session.driver, file, options.output, render, &stats, &error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    if (!options.quiet) {
        std::printf("%s: %.1f s at %u Hz, %llu register writes, level left %.0f right %.0f (RMS)\n",
                    options.output.c_str(), static_cast<double>(stats.frames) / options.rate,
                    options.rate, static_cast<unsigned long long>(stats.registerWrites), stats.rms[0],
                    stats.rms[1]);
        if (stats.refused > 0) std::printf("the driver refused %d events\n", stats.refused);
    }
    return 0;
}

const CommandRegistration kMidi("midi", [](CLI::App& app, const CommonOptions& common) {
    auto options = std::make_shared<MidiOptions>();
    CLI::App* command = app.add_subcommand("midi", "render a MIDI file through the FM synthesizer to a WAV file, "
                                                      "or without -o play MIDI files live");
    command->add_option("file", options->inputs, "Standard MIDI Files (type 0 or 1)")->required();
    command->add_option("-o,--output", options->output,
                        "WAV file to write; a file already there is replaced when the render succeeds; "
                        "without it the files play live on the sound system")
        ->check(CLI::Validator(
            [](std::string& path) { return std::string(path.empty() ? "needs a file name" : ""); },
            "FILE"));
    CLI::Option* rate = command->add_option("--rate", options->rate, "sample rate in Hz (live: default the sound system's)")
        ->check(CLI::Range(8000u, 192000u))
        ->default_val(44100u);
    AddStreamOptions(command, &options->stream, false);
    command->add_option("--fm-log", options->fmLog, "also write the chip's register writes to this file");
    command->add_option("--engine", options->engine,
                        "auto: the card decides; adlib or tamro: the card answers the engine probe so")
        ->check(CLI::IsMember({"auto", "adlib", "tamro"}))
        ->default_val("auto");
    command->add_option("--seconds", options->seconds, "render at most this many seconds of music")
        ->check(CLI::Validator(
            [](std::string& text) {
                double seconds = 0;
                const bool number = CLI::detail::lexical_cast(text, seconds);
                const bool positive = number && std::isfinite(seconds) && seconds > 0;
                return std::string(positive ? "" : "must be a number of seconds above 0");
            },
            "SECONDS"));
    command->add_flag("-q,--quiet", options->quiet, "no progress and no summary");
    command->callback([&common, options, rate]() {
        options->rateGiven = rate->count() > 0;
        int code = RunMidi(common, *options);
        if (code != 0) throw CLI::RuntimeError(code);
    });
});

}  // namespace

}  // namespace host
