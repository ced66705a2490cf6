// `corvex midi FILE.mid -o OUT.wav`: plays a Standard MIDI File through the driver's FM
// synthesizer and writes what the emulated chip sounds to a WAV file.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "host/host.h"
#include "host/midifile.h"
#include "host/render.h"
#include "kernel/kernel.h"

namespace host {

namespace {

struct MidiOptions {
    std::string input;
    std::string output;
    unsigned rate = 44100;
    std::string fmLog;
    std::string engine = "auto";
    std::string emulator = "nuked";
    double seconds = 0;
    bool quiet = false;
};

constexpr double kProgressFromSeconds = 10.0;  // shorter files render before anyone waits

// Progress on stderr: a line that rewrites itself on a terminal, every tenth otherwise.
class Progress {
public:
    explicit Progress(bool enabled) : enabled_(enabled), tty_(isatty(STDERR_FILENO) != 0) {}
    void Show(double done, double total) {
        if (!enabled_ || total <= 0) return;
        const int percent = static_cast<int>(100.0 * done / total);
        const int step = tty_ ? 1 : 10;
        if (percent / step == last_ / step) return;
        last_ = percent;
        std::fprintf(stderr, tty_ ? "\rrendering: %5.1f s of %.1f s (%d%%)" : "rendering: %.1f s of %.1f s (%d%%)\n",
                     done, total, percent);
        if (tty_ && percent >= 100) std::fputc('\n', stderr);
    }

private:
    bool enabled_;
    bool tty_;
    int last_ = -1;
};

// Chooses the card's answer to the engine probe and restarts the kernel driver so that its
// synth device answers so. "auto" leaves the card as it is.
bool ChooseEngine(const std::string& engine, std::string* error) {
    if (engine == "auto") return true;
    kernel::Card().Set("fm.extended", engine == "tamro" ? "yes" : "no");
    if (!kernel::DriverRunning()) return kernel::StartDriver(error);
    return kernel::StopDriver(error) && kernel::StartDriver(error);
}

int RunMidi(const CommonOptions& common, const MidiOptions& options) {
    MidiFile file;
    std::string error;
    if (!ReadMidiFile(options.input, &file, &error)) {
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
    chip::ParseEmulator(options.emulator, &render.emulator);  // the option allows only known names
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
    CLI::App* command = app.add_subcommand("midi", "render a MIDI file through the FM synthesizer to a WAV file");
    command->add_option("file", options->input, "Standard MIDI File (type 0 or 1)")->required();
    command->add_option("-o,--output", options->output,
                        "WAV file to write; a file already there is replaced when the render succeeds")
        ->required()
        ->check(CLI::Validator(
            [](std::string& path) { return std::string(path.empty() ? "needs a file name" : ""); },
            "FILE"));
    command->add_option("--rate", options->rate, "sample rate in Hz")
        ->check(CLI::Range(8000u, 192000u))
        ->default_val(44100u);
    command->add_option("--fm-log", options->fmLog, "also write the chip's register writes to this file");
    command->add_option("--engine", options->engine,
                        "auto: the card decides; adlib or tamro: the card answers the engine probe so")
        ->check(CLI::IsMember({"auto", "adlib", "tamro"}))
        ->default_val("auto");
    command->add_option("--emulator", options->emulator,
                        "what emulates the FM chip: nuked (Nuked OPL3, accurate) or dosbox "
                        "(DOSBox's OPL3 emulator, about twice as fast)")
        ->check(CLI::IsMember({"nuked", "dosbox"}))
        ->default_val("nuked");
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
    command->callback([&common, options]() {
        int code = RunMidi(common, *options);
        if (code != 0) throw CLI::RuntimeError(code);
    });
});

}  // namespace

}  // namespace host
