// `corvex play FILE [-o OUT.wav]`: a sound file streamed through the wave output device.

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/live_play.h"
#include "host/output_file.h"
#include "host/wave_client.h"

namespace host {

namespace {

const CommandRegistration kPlay("play", [](CLI::App& app, const CommonOptions& common) {
    CLI::App* command = app.add_subcommand("play", "stream a sound file through the wave output device");
    auto options = std::make_shared<PlayOptions>();
    command->add_option("file", options->input, "the sound file (WAV, PCM 8 or 16 bits)")->required();
    command->add_option("-o,--output", options->output,
                        "write what the device plays to this WAV file, as fast as possible (a file already "
                        "there is replaced once the whole file was played), - for standard output; without "
                        "it the file plays live on the sound system");
    command->add_option("--device", options->device, "wave output device number");
    auto stream = std::make_shared<live::StreamOptions>();
    AddStreamOptions(command, stream.get());
    auto quiet = std::make_shared<bool>(false);
    AddQuietFlag(command, quiet.get());
    command->callback([options, stream, quiet, &common]() {
        RefuseOutputNamingAnInput(options->output, {options->input});
        std::string error;
        live::StopSignals stop;  // before any thread starts, so that every one leaves them to it
        options->stop = [&stop] { return stop.Stopped(); };
        Session session;
        if (!OpenSession(common, &session)) throw CLI::RuntimeError(1);
        options->progress = TerminalProgress("playing " + options->input, *quiet);
        NoticeWavShortfall(options->input, "playing what is there", TerminalNotice());
        WaveRunResult result;
        const bool played = options->output.empty()
                                ? PlayWaveLive(*session.driver, *options, *stream, &error, &result)
                                : PlayWaveFile(*session.driver, *options, &error, &result);
        if (!played) {
            std::fprintf(stderr, "corvex: %s\n", error.c_str());
            throw CLI::RuntimeError(stop.Stopped() ? 128 + stop.Signal() : 1);
        }
        if (result.stopped) {
            if (options->output.empty()) {
                std::fprintf(stderr, "corvex: stopped at %.1f s\n", result.seconds);
            } else if (NamesStandardOutput(options->output)) {
                std::fprintf(stderr, "corvex: stopped at %.1f s; the standard output has what was played\n",
                             result.seconds);
            } else {
                std::fprintf(stderr, "corvex: stopped at %.1f s; %s was not written\n", result.seconds,
                             options->output.c_str());
            }
            throw CLI::RuntimeError(128 + stop.Signal());
        }
    });
});

}  // namespace

}  // namespace host
