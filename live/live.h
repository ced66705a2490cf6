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
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "kernel/wave.h"

class RtAudio;
class RtMidiIn;
struct SRC_STATE_tag;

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

// A count that the sound system's thread raises once a period and other threads wait on.
// The raising thread takes the lock only while someone waits, so that it never waits for
// a thread that happens to hold it at another time.
class PeriodCount {
public:
    // The sound system's thread, once a period.
    void Advance();
    uint64_t Value() const { return count_.load(std::memory_order_acquire); }
    // Waits until `done()` holds (checked after every period) or `timeout` passes; whether it
    // held.
    bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done);

private:
    std::atomic<uint64_t> count_{0};
    std::atomic<int> waiters_{0};
    std::mutex mutex_;
    std::condition_variable advanced_;
};

// How long the callbacks took, as the sound system's thread measured them.
struct CallbackTimes {
    uint64_t periods = 0;       // callbacks run
    double periodMs = 0;        // the time a period lasts
    double meanMs = 0;          // the callback's own time, on average
    double maxMs = 0;           // and at most
    uint64_t overPeriod = 0;    // callbacks that took longer than a period
    double maxGapMs = 0;        // the longest time from one callback's start to the next's
    double maxCpuMs = 0;        // the most CPU time one callback took
    uint64_t waited = 0;        // callbacks in which the thread gave up the CPU (a lock, a fault)
    uint64_t preempted = 0;     // callbacks in which the system took the CPU from it
    uint64_t faulted = 0;       // callbacks in which the thread took a page fault
    uint64_t faultedDisk = 0;   // of them, those that waited for a page to be read in
    // The longest callback's own CPU time and page faults: a long one that used little CPU
    // waited (a lock, the system), one with faults met the system's memory.
    double longestCpuMs = 0;
    uint64_t longestFaults = 0;
};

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
    uint64_t Periods() const { return periods_.Value(); }
    // Waits until `periods` callbacks have run in all; false when `timeout` passed first.
    bool WaitPeriods(uint64_t periods, std::chrono::milliseconds timeout);
    CallbackTimes Times() const;
    // Whether the back end still runs the stream (a server that went away has closed it, and
    // one that changed its period has RtAudio's JACK back end process no more of it).
    bool Alive() const;
    // Whether the back end said it cannot process the stream: the JACK server changed its
    // period since the stream opened.
    bool PeriodRefused() const;
    // False once the back end has run no callback for `limit` (the server went away, or
    // dropped the client); the reason, if the library gave one, in *why.
    bool Running(std::chrono::milliseconds limit, std::string* why);
    // False once the back end has closed the stream itself (its server shut it down) or
    // Running(limit) is false; why in *why. A JACK stream whose server changed its period
    // (PeriodRefused) is opened again at the new one, its ports connected again to what they
    // were connected to, and goes on (TakeNotice says so); false when that fails.
    bool Going(std::chrono::milliseconds limit, std::string* why);
    // What the stream has to tell since the last call, as a line without "corvex: " (the
    // period it went on at); empty when nothing.
    std::string TakeNotice();
    // After Running found the stream stopped: waits (bounded) until the sound library has
    // closed it itself, as it does when its server shuts it down, so that nothing else of
    // the process talks to that server while the library does.
    void AwaitLibraryClose();
    // Stops the callbacks: once it returns, none runs again.
    void Stop();

private:
    Stream() = default;
    static std::unique_ptr<Stream> Open(const StreamOptions& options, bool output, unsigned channels,
                                        RenderFn render, CaptureFn capture, std::string* error);
    bool OpenOn(const std::string& backEnd, const StreamOptions& options, std::string* reason);
    bool TakeUpAgain(std::string* why);
    static int Callback(void* out, void* in, unsigned frames, double time, unsigned status,
                        void* self);

    std::unique_ptr<RtAudio> audio_;
    StreamOptions options_;     // as the stream was opened
    std::string backEndName_;   // as --api takes it
    std::string backEnd_;
    std::string name_;
    bool output_ = true;
    unsigned channels_ = 2;
    unsigned rate_ = 0;
    unsigned period_ = 0;
    RenderFn render_;
    CaptureFn capture_;
    std::atomic<uint64_t> xruns_{0};
    PeriodCount periods_;  // callbacks run
    // The callbacks' times in nanoseconds; written by the sound system's thread only.
    std::atomic<uint64_t> busyTotal_{0};
    std::atomic<uint64_t> busyMost_{0};
    std::atomic<uint64_t> overPeriod_{0};
    std::atomic<uint64_t> gapMost_{0};
    std::atomic<uint64_t> cpuMost_{0};
    std::atomic<uint64_t> waited_{0};
    std::atomic<uint64_t> preempted_{0};
    std::atomic<uint64_t> faulted_{0};
    std::atomic<uint64_t> faultedDisk_{0};
    std::atomic<uint64_t> longestCpu_{0};
    std::atomic<uint64_t> longestFaults_{0};
    std::chrono::steady_clock::time_point lastStart_{};  // the sound system's thread's only
    uint64_t seenPeriods_ = 0;  // what Running saw last, and when
    std::chrono::steady_clock::time_point seenAt_ = std::chrono::steady_clock::now();
    bool running_ = false;
    bool stalled_ = false;  // Running found it stopped on its own (its server may have gone)
    uint64_t periodRefusals_ = 0;  // the process's count of them when the stream opened
    std::atomic<uint64_t> heldUntil_{0};  // the callback plays silence, or drops what it hears, before this period
    uint64_t retaken_ = 0;          // times the stream was opened again at a new period
    uint64_t periodsAtRetake_ = 0;  // the callbacks run when it last was
    std::string notice_;
};

// ---- MIDI input ---------------------------------------------------------------------------------
// One complete MIDI message (a short message or a whole system exclusive one).
using MidiFn = std::function<void(const uint8_t* bytes, size_t size)>;

// Whole messages from one thread (a port's) to another (the one that hands them on), in
// order, without a lock: the port's thread may be the sound server's, which must not wait.
class MessageRing {
public:
    // Room for `bytes` bytes of messages, each taking four more for its size.
    explicit MessageRing(size_t bytes);
    // The producing thread's: false, and the message dropped, when there is no room.
    bool Push(const uint8_t* bytes, size_t size);
    // The consuming thread's: the oldest message into *message; false when there is none.
    bool Pop(std::vector<uint8_t>* message);

private:
    static constexpr size_t kSizeBytes = 4;
    void Put(uint64_t at, const uint8_t* bytes, size_t size);
    void Get(uint64_t at, uint8_t* bytes, size_t size) const;

    std::vector<uint8_t> buffer_;
    std::atomic<uint64_t> read_{0};   // advanced by the consumer
    std::atomic<uint64_t> write_{0};  // advanced by the producer
};

// The bytes a port delivers, in events of any length, cut into whole messages as MIDI 1.0
// frames them: running status, real-time bytes anywhere (even inside another message), and
// a system exclusive message ended by F7 or by the next status byte, so that a message cut
// short (a dump interrupted by unplugging a keyboard) leaves what follows it playing. Timing
// clock (F8), active sensing (FE) and time code (F1) are left out. Allocates nothing once
// made: the port's thread may be the sound server's.
class MidiSplitter {
public:
    // Whole messages go to `take(context, bytes, size)`; a system exclusive message longer
    // than `longest` bytes is left out whole and counted.
    using Take = void (*)(void* context, const uint8_t* bytes, size_t size);
    MidiSplitter(size_t longest, Take take, void* context);
    void Feed(const uint8_t* bytes, size_t size);
    uint64_t TooLong() const { return tooLong_; }

private:
    void EndSysex();

    Take take_;
    void* context_;
    std::vector<uint8_t> sysex_;  // its capacity is the longest kept
    size_t sysexSize_ = 0;
    bool inSysex_ = false;
    bool sysexOverflow_ = false;
    uint8_t running_ = 0;       // the running status, 0 for none
    uint8_t message_[3] = {};   // the message being collected
    size_t have_ = 0;           // bytes of it so far (0: none being collected)
    size_t need_ = 0;           // bytes it takes
    uint64_t tooLong_ = 0;
};

struct MidiInputOptions {
    std::string api = "auto";     // auto (a JACK port, and an ALSA sequencer port where there
                                  // is one), jack or alsa
    std::string name = "corvex";  // the client's name; the port is called "midi_in"
};

class MidiInput {
public:
    // Opens the ports that other programs connect to. Null with one line in *error when
    // not one opens. Each port's thread only queues what comes in; `take` runs on a thread
    // of the input's own, one message at a time, in the order each port received them.
    static std::unique_ptr<MidiInput> Open(const MidiInputOptions& options, MidiFn take,
                                           std::string* error);
    ~MidiInput();
    // One line for each open port: "JACK MIDI port corvex-midi:midi_in".
    const std::vector<std::string>& Ports() const { return ports_; }
    // With "auto", one line for each back end that opened no port, and why:
    // "no ALSA sequencer port: ..."; empty when every one opened.
    const std::vector<std::string>& Missing() const { return missing_; }
    // Messages dropped because the queue was full (take had fallen that far behind).
    uint64_t Dropped() const;
    // Whether a port's server shut it down (it went away); why, as the server said it.
    bool ServerGone(std::string* why) const;
    // Closes the ports: once it returns, no message is taken again. A port whose server
    // does not answer (stopped, or frozen) is left behind after kCloseLimit.
    void Close();
    static constexpr std::chrono::milliseconds kCloseLimit{1000};

private:
    struct Port;
    MidiInput() = default;
    static void Callback(double time, std::vector<unsigned char>* message, void* port);
    static void Queue(void* port, const uint8_t* bytes, size_t size);
    static bool OpenJackPort(Port* port, const std::string& name, std::string* reason);
    void Deliver();

    std::vector<std::unique_ptr<Port>> inputs_;
    std::vector<std::string> ports_;
    std::vector<std::string> missing_;
    MidiFn take_;                   // the delivering thread's once it runs
    std::atomic<bool> closed_{false};
    std::atomic<uint64_t> dropped_{0};  // what the ports left behind at the close dropped
    // A release for each message queued; the ports hold it too, so that one left behind at
    // the close never meets it gone.
    std::shared_ptr<std::counting_semaphore<>> queued_;
    std::thread deliverer_;
};

// ---- The card's FM chip on an output ------------------------------------------------------------
// Renders the synth device's chip into an output, one period at a time. At the start of
// each period it tells the synth device where the output's sample clock stands, so that a
// register write arriving while one period plays is stamped into the next.
class ChipOutput {
public:
    // The chip must already render at the output's rate (kernel::SynthUseChip). A frame is
    // quiet when neither side strays more than `quietLevel` beyond where the chip rests
    // (chip::AboveRest).
    ChipOutput(unsigned rate, int quietLevel);
    // Goes back to the time the host sets (kernel::SynthStopFollowing).
    ~ChipOutput();
    // The output's callback: `frames` frames straight from the chip, without waiting for a
    // lock of its own.
    void Render(int16_t* stereo, size_t frames);

    // Waits until the output, from what the synth device stamps from now on, has stayed quiet
    // for `quiet` frames; false when `timeout` passed first.
    bool WaitQuiet(uint64_t quiet, std::chrono::milliseconds timeout);

private:
    unsigned rate_;
    int quietLevel_;
    PeriodCount periods_;
    // Written by the output's thread after each period: the first frame of the quiet run
    // that ends it (the end itself when its last frame is loud), then the end.
    std::atomic<uint64_t> quietFrom_{0};
    std::atomic<uint64_t> end_{0};
};

// ---- Between rates -------------------------------------------------------------------------------
// A stereo converter of 16-bit frames from one rate to another (libsamplerate). Makes
// nothing when the converter could not be made.
class Resampler {
public:
    Resampler(unsigned from, unsigned to);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    // Converts `frames` stereo frames into *result: what they make so far (none with
    // `last`, to empty what the converter holds).
    void Process(const int16_t* stereo, size_t frames, bool last, std::vector<int16_t>* result);

private:
    SRC_STATE_tag* state_ = nullptr;
    double ratio_;
    std::vector<float> in_;
    std::vector<float> out_;
};

// `render`, which makes frames at `from` a second, as the render of an output at `to`: each
// period takes from it what makes the period's frames, through a Resampler (a few frames
// more, kept for the next period). For one output's thread; `render` itself when the rates
// are the same.
RenderFn RenderAtRate(RenderFn render, unsigned from, unsigned to);

// ---- The wave devices on an output and an input -------------------------------------------------
// The wave output device's sink: what the device plays goes to a sound output, resampled
// to its rate (a Resampler) when the stream's rate is not the output's.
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
// format (and resampled when the rates differ). The device reads on the machine's clock and
// the input delivers a period at a time, so the source keeps a jitter buffer: the recording
// starts `prefill` frames back, with what the input heard just before it began, so that a
// read never asks for frames the input has not delivered yet. Frames it had not delivered
// all the same (the input fell behind, or stopped) are silence, counted.
class LiveSource : public kernel::WaveSource {
public:
    explicit LiveSource(unsigned inputRate);
    ~LiveSource() override;
    void Begin(const WAVEFORMATEX& format) override;
    void Read(uint8_t* data, size_t size) override;
    // The input's callback.
    void Capture(const int16_t* samples, size_t frames, unsigned channels);
    // Frames at the input's rate.
    void SetPrefill(size_t frames);
    uint64_t Captured() const;
    // Frames of silence read since the recording began because the input had not delivered
    // them, and the frames read up to the end of the last one it had delivered.
    uint64_t Gaps() const;
    uint64_t Heard() const;

private:
    void Convert(std::vector<int16_t>* stereo);

    const unsigned inputRate_;
    mutable std::mutex mutex_;
    WAVEFORMATEX format_{};       // guarded by mutex_
    std::unique_ptr<Resampler> resampler_;  // guarded by mutex_
    std::vector<int16_t> queue_;  // interleaved stereo at the recording's rate; guarded by mutex_
    size_t head_ = 0;             // guarded by mutex_
    std::vector<int16_t> recent_; // the last prefill_ frames before a recording; guarded by mutex_
    size_t prefill_ = 0;          // guarded by mutex_
    bool filling_ = false;        // a gap waits for the prefill again; guarded by mutex_
    uint64_t read_ = 0;           // frames read since Begin; guarded by mutex_
    uint64_t heard_ = 0;          // guarded by mutex_
    uint64_t gaps_ = 0;           // guarded by mutex_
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
    // How long after a signal the process may take to end: past it (a server frozen, which
    // holds every close that asks it) it leaves at once with one line and exit code 1. Above
    // the longest ordinary stop (the releases' 3 s and a few periods).
    static constexpr std::chrono::milliseconds kLeaveLimit{3500};

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace live
