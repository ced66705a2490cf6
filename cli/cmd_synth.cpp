// `corvex synth`: the driver's MIDI output device as a software synthesizer. It offers a
// MIDI input port (JACK, and the ALSA sequencer where there is one), plays every message
// that comes in through modMessage, and sounds on the sound system until Ctrl-C or SIGTERM.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "cli/live_play.h"
#include "live/live.h"

namespace host {

namespace {


struct SynthOptions {
    std::string engine = "auto";
    live::StreamOptions stream;
    std::string midiApi = "auto";
    std::string fmLog;
    double gain = 0;
    bool quiet = false;
};

int RunSynth(const CommonOptions& common, const SynthOptions& options) {
    live::StopSignals stop;  // before any thread starts, so that every one leaves them to it
    std::string error;
    int code = 0;
    {
        Session session;
        if (!OpenSessionOnEngine(common, options.engine, &session)) return 1;
        LiveSynth synth(*session.driver);
        if (!synth.Start(options.stream, !options.fmLog.empty(), options.gain, &error)) {
            std::fprintf(stderr, "corvex: %s\n", error.c_str());
            return 1;
        }
        live::MidiInputOptions midi;
        midi.api = options.midiApi;
        midi.name = options.stream.name + "-midi";
        std::unique_ptr<live::MidiInput> input = live::MidiInput::Open(
            midi, [&synth](const uint8_t* bytes, size_t size) { synth.Send(bytes, size); }, &error);
        if (!input) {
            synth.Stop();
            std::fprintf(stderr, "corvex: %s\n", error.c_str());
            return 1;
        }
        if (!options.quiet) {
            std::printf("corvex synth: sounding on %s (the back end buffers %ld frames more)\n",
                        synth.Description().c_str(), synth.Output().BackEndLatency());
            for (const std::string& port : input->Ports()) std::printf("MIDI input: %s\n", port.c_str());
            for (const std::string& missing : input->Missing()) std::printf("MIDI input: %s\n", missing.c_str());
            std::printf("connect a MIDI program to it; Ctrl-C stops\n");
            std::fflush(stdout);
        }
        // Until a signal, or until the output stops running (its server went away).
        std::string why;
        while (!stop.WaitFor(kOutputStallCheck)) {
            if (!StreamGoing(synth.Output(), &why)) break;
            if (input->ServerGone(&why)) {
                why = "the JACK server shut the MIDI port down" + (why.empty() ? std::string() : " (" + why + ")");
                break;
            }
        }
        // A server that went away is left to the output's library to part from first.
        if (!why.empty()) synth.Output().AwaitLibraryClose();
        input->Close();  // nothing new comes in while the notes are let go
        if (!synth.Stop()) std::fputs(kCutOffLine, stderr);
        if (input->Dropped() > 0) {
            std::fprintf(stderr, "corvex: %llu MIDI messages were dropped: the driver fell behind the port\n",
                         static_cast<unsigned long long>(input->Dropped()));
        }
        if (!why.empty()) {
            std::fprintf(stderr, "corvex: %s\n", why.c_str());
            code = 1;
        }
        if (!options.fmLog.empty() && !synth.WriteLog(options.fmLog, 0)) {
            std::fprintf(stderr, "corvex: cannot write the register log %s\n", options.fmLog.c_str());
            code = 1;
        }
        if (!options.quiet) {
            // The underruns are the server's as it reports them to every client; the
            // callback's own time says whether this one had a part in them.
            const live::CallbackTimes times = synth.Output().Times();
            std::printf("corvex synth: stopped, %llu underruns; the callback took %.3f ms a period on average, "
                        "%.3f ms at most, of %.3f ms (%llu periods, %llu longer than one); at most %.3f ms from "
                        "one callback to the next; at most %.3f ms of CPU in one; %llu waited, %llu preempted; "
                        "%llu took a page fault, %llu one read in; the longest used %.3f ms of CPU and took %llu "
                        "page faults\n",
                        static_cast<unsigned long long>(synth.Output().Xruns()), times.meanMs, times.maxMs,
                        times.periodMs, static_cast<unsigned long long>(times.periods),
                        static_cast<unsigned long long>(times.overPeriod), times.maxGapMs, times.maxCpuMs,
                        static_cast<unsigned long long>(times.waited), static_cast<unsigned long long>(times.preempted),
                        static_cast<unsigned long long>(times.faulted), static_cast<unsigned long long>(times.faultedDisk),
                        times.longestCpuMs, static_cast<unsigned long long>(times.longestFaults));
        }
    }  // DRV_FREE as the driver is let go
    return code;
}

const CommandRegistration kSynth("synth", [](CLI::App& app, const CommonOptions& common) {
    auto options = std::make_shared<SynthOptions>();
    CLI::App* command = app.add_subcommand(
        "synth", "play the FM synthesizer live: a MIDI input port that other programs connect to");
    command->add_option("--engine", options->engine,
                        "auto: the card decides; tamro: the extended engine, 18 stereo voices; "
                        "adlib: the AdLib engine")
        ->check(OneOf({"auto", "adlib", "tamro"}))
        ->default_val("auto");
    AddStreamOptions(command, &options->stream, false);
    command->add_option("--rate", options->stream.rate,
                        "the rate the chip renders at, in Hz, resampled to the sound system's where that differs "
                        "(default: the sound system's)")
        ->check(WholeNumberIn(8000, 192000));
    command->add_option("--midi-api", options->midiApi,
                        "MIDI input: auto (a JACK port, and an ALSA sequencer port where there is one), jack or alsa")
        ->check(OneOf({"auto", "jack", "alsa"}))
        ->default_val("auto");
    command->add_option("--gain", options->gain,
                        "raise (or lower) the chip's output by DB decibels; samples beyond full scale are clipped")
        ->check(CLI::Range(-100.0, 100.0));
    command->add_option("--fm-log", options->fmLog, "write the chip's register writes to this file at the end");
    command->add_flag("-q,--quiet", options->quiet, "say nothing but errors");
    command->callback([&common, options]() {
        int code = RunSynth(common, *options);
        if (code != 0) throw CLI::RuntimeError(code);
    });
});

}  // namespace

}  // namespace host
