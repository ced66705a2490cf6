// `corvex record OUT.wav --seconds N [--source tone|FILE]`: the wave input device
// recorded into a WAV file, fed by a tone or by a sound file.

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/live_play.h"
#include "host/output_file.h"
#include "host/wave_client.h"

namespace host {

namespace {

const CommandRegistration kRecord("record", [](CLI::App& app, const CommonOptions& common) {
    CLI::App* command = app.add_subcommand("record", "record the wave input device into a WAV file");
    auto options = std::make_shared<RecordOptions>();
    auto* output = command->add_option("output", options->output,
                                       "the WAV file to write, - for standard output (a file already there is "
                                       "replaced once the recording is finished; Ctrl-C ends the recording there)");
    command->add_option("-o,--output", options->output, "the WAV file to write (instead of the argument)")
        ->excludes(output);
    command->add_option("--seconds", options->seconds, "how long to record (at most 604800, a week)")
        ->required()
        ->check(FiniteNumber("SECONDS", 0, kMaxRecordSeconds,
                             "must be a number of seconds above 0, at most 604800 (a week)", true));
    command->add_option("-s,--source", options->source,
                        "what the input hears: \"tone\" (the card's, 440 Hz unless it says), \"input\" (the sound system's input) "
                        "or a sound file (default tone)");
    command->add_option("-i,--input", options->source, "a sound file the input hears (same as --source FILE)");
    command->add_option("--rate", options->rate, "samples per second (default: the source file's; with --source input the input's "
                        "own, at most 48000; 22050 for the tone)");
    command->add_option("--channels", options->channels, "1 or 2 (default: the source file's, at most 2; 2 with --source input; 1 for the tone)");
    command->add_option("--bits", options->bits, "8 or 16 (default 16)");
    command->add_flag("--real-time", options->realTime, "record at the pace of the wall clock");
    command->add_option("--device", options->device, "wave input device number");
    auto stream = std::make_shared<live::StreamOptions>();
    AddStreamOptions(command, stream.get(), false);
    auto quiet = std::make_shared<bool>(false);
    AddQuietFlag(command, quiet.get());
    command->callback([options, stream, quiet, &common]() {
        if (options->output.empty()) {
            std::fprintf(stderr, "corvex: record needs the WAV file to write\n");
            throw CLI::RuntimeError(1);
        }
        const bool fromFile = options->source != "tone" && options->source != "input";
        if (fromFile) RefuseOutputNamingAnInput(options->output, {options->source});
        std::string error;
        live::StopSignals stop;  // before any thread starts, so that every one leaves them to it
        options->stop = [&stop] { return stop.Stopped(); };
        Session session;
        if (!OpenSession(common, &session)) throw CLI::RuntimeError(1);
        options->progress = TerminalProgress("recording " + options->output, *quiet);
        if (options->source != "tone") {
            NoticeWavShortfall(options->source, "the input hears what is there", TerminalNotice());
        }
        WaveRunResult result;
        const bool recorded = options->source == "input"
                                  ? RecordWaveLive(*session.driver, *options, *stream, &error, &result)
                                  : RecordWaveFile(*session.driver, *options, &error, &result);
        if (!recorded) {
            std::fprintf(stderr, "corvex: %s\n", error.c_str());
            throw CLI::RuntimeError(stop.Stopped() ? 128 + stop.Signal() : 1);
        }
        if (result.stopped) {
            std::fprintf(stderr, "corvex: stopped at %.1f s; %s holds what was recorded\n", result.seconds,
                         NamesStandardOutput(options->output) ? "the standard output" : options->output.c_str());
            throw CLI::RuntimeError(128 + stop.Signal());
        }
    });
});

}  // namespace

}  // namespace host
