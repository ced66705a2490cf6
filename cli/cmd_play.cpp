// `corvex play FILE [-o OUT.wav]`: a sound file streamed through the wave output device.

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/live_play.h"
#include "host/wave_client.h"

namespace host {

namespace {

const CommandRegistration kPlay("play", [](CLI::App& app, const CommonOptions& common) {
    CLI::App* command = app.add_subcommand("play", "stream a sound file through the wave output device");
    auto options = std::make_shared<PlayOptions>();
    command->add_option("file", options->input, "the sound file (WAV, PCM 8 or 16 bits)")->required();
    command->add_option("-o,--output", options->output,
                        "write what the device plays to this WAV file, as fast as possible; "
                        "without it the file plays live on the sound system");
    command->add_option("--device", options->device, "wave output device number");
    auto stream = std::make_shared<live::StreamOptions>();
    AddStreamOptions(command, stream.get());
    auto quiet = std::make_shared<bool>(false);
    AddQuietFlag(command, quiet.get());
    command->callback([options, stream, quiet, &common]() {
        Session session;
        if (!OpenSession(common, &session)) throw CLI::RuntimeError(1);
        options->progress = TerminalProgress("playing " + options->input, *quiet);
        NoticeWavShortfall(options->input, "playing what is there", TerminalNotice());
        std::string error;
        const bool played = options->output.empty() ? PlayWaveLive(*session.driver, *options, *stream, &error)
                                                    : PlayWaveFile(*session.driver, *options, &error);
        if (!played) {
            std::fprintf(stderr, "corvex: %s\n", error.c_str());
            throw CLI::RuntimeError(1);
        }
    });
});

}  // namespace

}  // namespace host
