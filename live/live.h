// Live sound on Linux: the sound system's outputs, inputs and MIDI ports (RtAudio and
// RtMidi, with their JACK, PulseAudio and ALSA back ends), and what ties them to the
// simulated card: the FM chip rendered period by period into an output, the wave output
// device's samples played and the wave input device fed from an input.
//
// Everything here runs the sound libraries' callbacks on their own threads; what a
// callback shares with the rest of the process is guarded where it is declared.
// Failures are one line of text: what was tried, what the libraries said about it, and
// how to choose another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/wave.h"

class RtAudio;
class RtMidiIn;

namespace live {

// ---- Choosing a sound system ------------------------------------------------------------------
struct StreamOptions {
    std::string api = "auto";   // auto (JACK, then PulseAudio, then ALSA), jack, pulse or alsa
    std::string device;         // a device by name (part of it will do); JACK: the client whose
                                // ports are connected to; empty: the system's default
    bool connect = true;        // JACK: connect the ports at all
    unsigned rate = 0;          // frames per second; 0: the sound system's own
    unsigned period = 256;      // frames per callback
    std::string name = "corvex";  // the client's (JACK) or stream's name
};

// The back ends `api` names, in the order they are tried ("auto" tries all that are built).
std::vector<std::string> BackEnds(const std::string& api);
// The flags that choose, as a user reads them in an error line.
extern const char kChooseHint[];

// ---- Sound output and input -------------------------------------------------------------------
// Fills `frames` frames of interleaved stereo 16-bit samples.
using RenderFn = std::function<void(int16_t* stereo, size_t frames)>;
// Takes `frames` frames of interleaved samples, `channels` to a frame.
using CaptureFn = std::function<void(const int16_t* samples, size_t frames, unsigned channels)>;

class Stream {
public:
    // Opens and starts an output; the callback runs on the sound system's thread from the
    // first period until Stop. Null with one line in *error when no back end tried opens.
    static std::unique_ptr<Stream> OpenOutput(const StreamOptions& options, RenderFn render,
                                              std::string* error);
    static std::unique_ptr<Stream> OpenInput(const StreamOptions& options, unsigned channels,
                                             CaptureFn capture, std::string* error);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    unsigned Rate() const { return rate_; }
    unsigned Period() const { return period_; }
    // "JACK, 48000 Hz, 256 frames a period, client corvex" and the like.
    std::string Description() const;
    // Frames the back end buffers beyond the period, as it reports them.
    long BackEndLatency() const;
    // Periods the back end reported lost (output underruns, input overruns).
    uint64_t Xruns() const { return xruns_.load(); }
    // Callbacks run so far.
    uint64_t Periods();
    // Whether the back end still runs the stream (a server that went away has closed it).
    bool Alive() const;
    // False once the back end has run no callback for `limit` (the server went away, or
    // dropped the client); the reason, if the library gave one, in *why.
    bool Running(std::chrono::milliseconds limit, std::string* why);
    // Stops the callbacks: once it returns, none runs again.
    void Stop();

private:
    Stream() = default;
    static std::unique_ptr<Stream> Open(const StreamOptions& options, bool output, unsigned channels,
                                        RenderFn render, CaptureFn capture, std::string* error);
    bool OpenOn(const std::string& backEnd, const StreamOptions& options, std::string* reason);
    static int Callback(void* out, void* in, unsigned frames, double time, unsigned status,
                        void* self);

    std::unique_ptr<RtAudio> audio_;
    std::string backEnd_;
    std::string name_;
    bool output_ = true;
    unsigned channels_ = 2;
    unsigned rate_ = 0;
    unsigned period_ = 0;
    RenderFn render_;
    CaptureFn capture_;
    std::atomic<uint64_t> xruns_{0};
    std::mutex periodMutex_;
    std::condition_variable periodDone_;
    uint64_t periods_ = 0;  // callbacks run; guarded by periodMutex_
    uint64_t seenPeriods_ = 0;  // what Running saw last, and when
    std::chrono::steady_clock::time_point seenAt_ = std::chrono::steady_clock::now();
    bool running_ = false;
};

// ---- MIDI input ---------------------------------------------------------------------------------
// One complete MIDI message (a short message or a whole system exclusive one).
using MidiFn = std::function<void(const uint8_t* bytes, size_t size)>;

struct MidiInputOptions {
    std::string api = "auto";     // auto (a JACK port, and an ALSA sequencer port where there
                                  // is one), jack or alsa
    std::string name = "corvex";  // the client's name; the port is called "midi_in"
};

class MidiInput {
public:
    // Opens the ports that other programs connect to. Null with one line in *error when
    // not one opens.
    static std::unique_ptr<MidiInput> Open(const MidiInputOptions& options, MidiFn take,
                                           std::string* error);
    ~MidiInput();
    // One line for each open port: "JACK MIDI port corvex-midi:midi_in".
    const std::vector<std::string>& Ports() const { return ports_; }
    // Closes the ports: once it returns, no message is taken again.
    void Close();

private:
    MidiInput() = default;
    static void Callback(double time, std::vector<unsigned char>* message, void* self);

    std::vector<std::unique_ptr<RtMidiIn>> inputs_;
    std::vector<std::string> ports_;
    std::mutex mutex_;
    MidiFn take_;        // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
};

// ---- The card's FM chip on an output ------------------------------------------------------------
// Renders the synth device's chip into an output, one period at a time. At the start of
// each period it tells the synth device where the output's sample clock stands, so that a
// register write arriving while one period plays is stamped into the next.
class ChipOutput {
public:
    // The chip must already render at the output's rate (kernel::SynthUseChip).
    ChipOutput(unsigned rate, uint32_t period);
    // Goes back to the time the host sets (kernel::SynthStopFollowing).
    ~ChipOutput();
    void Render(int16_t* stereo, size_t frames);

    // Waits until the output has stayed at or below `level` for `quiet` (frames at the
    // rate); false when `timeout` passed first.
    bool WaitQuiet(int level, uint64_t quiet, std::chrono::milliseconds timeout);

private:
    unsigned rate_;
    std::vector<int16_t> block_;  // the audio thread's only
    std::mutex mutex_;
    std::condition_variable rendered_;
    int quietLevel_ = 0;         // guarded by mutex_
    uint64_t quietFrames_ = 0;   // frames at or below quietLevel_ at the end; guarded by mutex_
};

// ---- The wave devices on an output and an input -------------------------------------------------
// The wave output device's sink: what the device plays goes to a sound output, resampled
// to its rate (libsamplerate) when the stream's rate is not the output's.
class LiveSink : public kernel::WaveSink {
public:
    explicit LiveSink(unsigned outputRate);
    ~LiveSink() override;
    void Begin(const WAVEFORMATEX& format) override;
    void Write(const uint8_t* data, size_t size) override;
    // The output's callback: frames in play order, silence where none have come. Nothing
    // plays until `prefill` frames wait, so that the device's steps do not leave gaps.
    void Render(int16_t* stereo, size_t frames);
    void SetPrefill(size_t frames);
    // Frames handed to the output so far, and frames of silence it had to fill in after
    // playing had begun.
    uint64_t Played() const;
    uint64_t Gaps() const;
    // Ends the stream: what the resampler still holds comes out, and the prefill no longer
    // holds the last frames back.
    void Drain();
    // Waits until every frame written has been played; false on time-out.
    bool WaitPlayed(std::chrono::milliseconds timeout);

private:
    void Push(const std::vector<int16_t>& stereo);
    void Resample(const float* in, size_t frames, bool last);

    const unsigned outputRate_;
    mutable std::mutex mutex_;
    std::condition_variable played_;
    WAVEFORMATEX format_{};        // guarded by mutex_
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;  // guarded by mutex_
    std::vector<int16_t> queue_;   // interleaved stereo; guarded by mutex_
    size_t head_ = 0;              // guarded by mutex_
    size_t prefill_ = 0;           // guarded by mutex_
    bool playing_ = false;         // guarded by mutex_
    bool draining_ = false;        // guarded by mutex_
    uint64_t played_frames_ = 0;   // guarded by mutex_
    uint64_t gaps_ = 0;            // guarded by mutex_
};

// The wave input device's source: what a sound input hears, converted to the recording's
// format (and resampled when the rates differ). Frames the input has not delivered yet are
// silence.
class LiveSource : public kernel::WaveSource {
public:
    explicit LiveSource(unsigned inputRate);
    ~LiveSource() override;
    void Begin(const WAVEFORMATEX& format) override;
    void Read(uint8_t* data, size_t size) override;
    // The input's callback.
    void Capture(const int16_t* samples, size_t frames, unsigned channels);
    uint64_t Captured() const;

private:
    const unsigned inputRate_;
    mutable std::mutex mutex_;
    WAVEFORMATEX format_{};       // guarded by mutex_
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;  // guarded by mutex_
    std::vector<int16_t> queue_;  // interleaved stereo at the recording's rate; guarded by mutex_
    size_t head_ = 0;             // guarded by mutex_
    uint64_t captured_ = 0;       // guarded by mutex_
};

// ---- What the sound system offers -------------------------------------------------------------
// Lists every output, input and MIDI port of every back end, one a line, on `out`; the
// back ends that are not there say why.
void ListDevices(std::string* out);

// ---- Ending on a signal ---------------------------------------------------------------------------
// Blocks SIGINT, SIGTERM and SIGHUP for the process (make it before any sound library
// starts a thread, so that theirs inherit the mask) and waits for them on a thread of its
// own. The signals are back as they were once it is destroyed.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    // True once a signal came (or Stop was called).
    bool Stopped() const;
    int Signal() const;
    // Waits until a signal comes or `timeout` passes; true when it came.
    bool WaitFor(std::chrono::nanoseconds timeout);
    void Wait();
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace live
