// The driver played live: the synth device's chip on a sound output, MIDI from a port or a
// file onto modMessage as it comes, and the wave devices on live streams. The sound
// system's side is live/; this is the multimedia system's side of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "host/wave_client.h"
#include "live/live.h"
#include "render/render.h"
#include "smf/midifile.h"
#include "smf/sequencer.h"

namespace CLI {
class App;
}

namespace host {

// An output that has run no period for kOutputStallLimit has stopped (its server went
// away, or dropped the client); the live commands look every kOutputStallCheck.
inline constexpr std::chrono::milliseconds kOutputStallLimit{5000};
inline constexpr std::chrono::milliseconds kOutputStallCheck{500};
// Whether a live stream goes on (live::Stream::Going with kOutputStallLimit; why not in
// *why); what it has to tell as it does (it went on at the server's new period) is a line on
// stderr.
bool StreamGoing(live::Stream& stream, std::string* why);
// The longest a stop waits for the releases of the notes it let go, and what the live
// commands say when it ran out.
inline constexpr std::chrono::milliseconds kStopQuietLimit{3000};
inline constexpr char kCutOffLine[] = "corvex: notes still sounded 3 s after the reset; they were cut off\n";
static_assert(kStopQuietLimit == std::chrono::seconds(3), "the line names the bound");

// The options of every live command: --api, --device, --no-connect, --period, --name and,
// with `withRate`, --rate (the output's own rate), into `options`.
void AddStreamOptions(CLI::App* command, live::StreamOptions* options, bool withRate = true);

// Opens the session, then chooses the card's answer to the engine probe and restarts the
// kernel driver so that its synth device answers so: "tamro" (the extended engine),
// "adlib", or "auto" (the card as it is). False after one line on stderr.
bool OpenSessionOnEngine(const CommonOptions& common, const std::string& engine, Session* session);

// The synth device's chip sounding on an output, the machine's clock in real time, and the
// MIDI output device open. Ends with MODM_RESET, the releases played out, MODM_CLOSE, and
// the output stopped.
class LiveSynth {
public:
    explicit LiveSynth(const Driver& driver) : driver_(driver) {}
    ~LiveSynth();
    // Opens the output at the sound system's rate, gives the chip its rate and opens the
    // MIDI output device. The chip renders at options.rate when it names one, resampled to
    // the output's rate when they differ (as `play` does with a file's), else at the
    // output's. With `keepLog` the chip keeps its register log.
    // `gainDb` raises (or lowers) what the chip sounds, clipped at full scale.
    bool Start(const live::StreamOptions& options, bool keepLog, double gainDb, std::string* error);
    // Sends one complete MIDI message (short as MODM_DATA, system exclusive as
    // MODM_LONGDATA, a System Reset as MODM_RESET); any thread may call it. The driver's
    // result.
    DWORD Send(const uint8_t* bytes, size_t size);
    DWORD Send(const MidiEvent& event);
    // MODM_CLOSE (the key-offs of what still sounds) and MODM_OPEN again, between songs.
    void CloseDevice();
    bool OpenDevice(std::string* error);
    // MODM_RESET when the device is open, then the output until it has fallen quiet
    // (bounded by kStopQuietLimit), MODM_CLOSE, and the output stopped. False when the
    // bound cut the releases off. Safe to call twice.
    bool Stop();

    live::Stream& Output() { return *stream_; }
    // The chip's rate, and a period of the output in the chip's frames.
    unsigned Rate() const { return rate_; }
    uint64_t PeriodFrames() const;
    // The output's description, and the chip's rate where it is not the output's:
    // "JACK, 48000 Hz, 256 frames a period, client corvex; the chip at 44100 Hz, resampled".
    std::string Description() const;
    int Refused() const;
    // Writes the chip's register log to the file `path` with times from `origin` on
    // (frames at Rate()), in the render's text form; false when the file cannot be written.
    bool WriteLog(const std::string& path, uint64_t origin) const;

private:
    const Driver& driver_;
    std::unique_ptr<live::ChipOutput> chip_;
    std::unique_ptr<live::Stream> stream_;
    // What the output's thread renders once the chip is there (null until then: silence).
    std::unique_ptr<live::RenderFn> render_;
    std::shared_ptr<std::atomic<live::RenderFn*>> ready_;
    unsigned rate_ = 0;
    std::mutex sendMutex_;   // messages from several ports reach the driver one at a time
    std::unique_ptr<Sequencer> sequencer_;  // guarded by sendMutex_ once started
    bool started_ = false;
};

// `corvex midi FILE` without an output: plays the file through a LiveSynth at its own
// tempo. The register log (options.fmLogPath) has times from the song's start. Stops early,
// cleanly, when `stop` says so (a signal). False with one line in *error.
struct LiveMidiResult {
    bool interrupted = false;
    bool cutOff = false;  // the stop's wait for the releases ran out
    uint64_t xruns = 0;
    int refused = 0;
    std::string output;  // the stream's description
};
bool PlayMidiLive(const Driver& driver, const std::vector<MidiFile>& files,
                  const std::vector<std::string>& names, const RenderOptions& options,
                  const live::StreamOptions& stream, live::StopSignals& stop,
                  LiveMidiResult* result, std::string* error);

// `corvex play FILE` without an output: the wave output device into a sound output.
bool PlayWaveLive(const Driver& driver, PlayOptions options, const live::StreamOptions& stream,
                  std::string* error, WaveRunResult* result = nullptr);
// `corvex record --source input`: a sound input into the wave input device.
bool RecordWaveLive(const Driver& driver, RecordOptions options, const live::StreamOptions& stream,
                    std::string* error, WaveRunResult* result = nullptr);

}  // namespace host
