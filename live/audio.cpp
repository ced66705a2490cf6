// Sound output and input streams on RtAudio (see live.h).

#include <jack/jack.h>
#include <rtaudio/RtAudio.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "live/backends.h"
#include "live/live.h"
#include "live/messages.h"

namespace live {

namespace {

constexpr unsigned kFallbackRate = 48000;  // a back end that names no rate of its own
// Periods a stream runs on before it is stopped, and the longest wait for them.
constexpr uint64_t kDrainPeriods = 3;
constexpr std::chrono::milliseconds kDrainLimit{2000};
// A stream opened again at the server's new period that the server changes again before it
// has run this many periods is not opened once more.
constexpr uint64_t kSettlePeriods = 16;
// How often a stream that stopped on its own is looked at until its library has closed it.
constexpr std::chrono::milliseconds kClosePoll{5};

const AudioBackEnd* FindBackEnd(const std::string& name) {
    for (const AudioBackEnd& backEnd : kAudioBackEnds) {
        if (name == backEnd.name) return &backEnd;
    }
    return nullptr;
}

bool Compiled(RtAudio::Api api) {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), api) != apis.end();
}

// RtAudio 5.2's JACK back end processes only cycles of the size it opened with: once the
// server changes its period (jack_bufsize, or PipeWire following a client that asks for a
// smaller one) it says so on the server's thread, every cycle, and plays or records nothing
// more (Stream::TakeUpAgain opens the stream anew). Counted for the process: the period is
// the server's, the same for every stream on it.
constexpr char kPeriodRefused[] = "the JACK buffer size has changed";
std::atomic<uint64_t> gPeriodRefusals{0};

void AudioError(RtAudioError::Type type, const std::string& text) {
    WithCancellationHeld([&] {
        if (type == RtAudioError::WARNING && text.find(kPeriodRefused) != std::string::npos) {
            gPeriodRefusals.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        NoteLibraryMessage(text);
    });
}

}  // namespace

std::string NoDevices(int api) {
    switch (api) {
    case RtAudio::UNIX_JACK: {
        // RtAudio says only that it found no device; a client of our own asks why.
        jack_status_t status{};
        jack_client_t* probe = jack_client_open("corvex-probe", JackNoStartServer, &status);
        if (probe == nullptr) return JackRefusal(static_cast<unsigned>(status));
        jack_client_close(probe);
        return "the server \"" + JackServerName() + "\" offers no ports";
    }
    case RtAudio::LINUX_PULSE: return "no server answered";
    case RtAudio::LINUX_ALSA: return "no sound card";
    default: return "no device";
    }
}

namespace {

// The device a stream opens: the named one (a part of its name will do), else the
// back end's default. False with the reason.
bool ChooseDevice(RtAudio& audio, const StreamOptions& options, bool output, unsigned* device,
                  RtAudio::DeviceInfo* info, std::string* reason) {
    const unsigned count = audio.getDeviceCount();
    if (count == 0) {
        *reason = NoDevices(audio.getCurrentApi());
        return false;
    }
    auto channels = [output](const RtAudio::DeviceInfo& i) {
        return output ? i.outputChannels : i.inputChannels;
    };
    if (options.device.empty()) {
        const unsigned fallback = output ? audio.getDefaultOutputDevice() : audio.getDefaultInputDevice();
        // Some back ends name no default: the first device that has the channels is it.
        for (unsigned i = 0; i <= count; ++i) {
            const unsigned id = i == 0 ? fallback : i - 1;
            if (id >= count) continue;
            RtAudio::DeviceInfo candidate = audio.getDeviceInfo(id);
            if (candidate.probed && channels(candidate) > 0) {
                *device = id;
                *info = candidate;
                return true;
            }
        }
        *reason = std::string("no ") + (output ? "output" : "input") + " device";
        return false;
    }
    for (int pass = 0; pass < 2; ++pass) {  // a whole name first, then a part of one
        for (unsigned id = 0; id < count; ++id) {
            RtAudio::DeviceInfo candidate = audio.getDeviceInfo(id);
            const bool match = pass == 0 ? candidate.name == options.device
                                         : candidate.name.find(options.device) != std::string::npos;
            if (candidate.probed && match && channels(candidate) > 0) {
                *device = id;
                *info = candidate;
                return true;
            }
        }
    }
    *reason = std::string("no ") + (output ? "output" : "input") + " device named \"" +
              options.device + "\"";
    return false;
}

}  // namespace

const char kChooseHint[] =
    "choose one with --api jack|pulse|alsa and --audio-device NAME (corvex devices --audio lists them)";

std::vector<std::string> BackEnds(const std::string& api) {
    std::vector<std::string> names;
    for (const AudioBackEnd& backEnd : kAudioBackEnds) {
        if ((api == "auto" || api == backEnd.name) && Compiled(backEnd.api)) names.push_back(backEnd.name);
    }
    return names;
}

void PeriodCount::Advance() {
    count_.fetch_add(1, std::memory_order_seq_cst);
    // A waiter counts itself before it looks at the count under the lock: either it sees
    // the new count, or this sees it and wakes it under the lock.
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    advanced_.notify_all();
}

bool PeriodCount::WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool held;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        held = advanced_.wait_for(lock, timeout, done);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return held;
}

namespace {

void StoreMost(std::atomic<uint64_t>* most, uint64_t value) {
    if (value > most->load(std::memory_order_relaxed)) most->store(value, std::memory_order_relaxed);
}

void Count(std::atomic<uint64_t>* count) { count->store(count->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

// The calling thread's CPU time in nanoseconds (the scheduler's own count, which
// getrusage's tick-shared figures are not).
uint64_t ThreadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

int Stream::Callback(void* out, void* in, unsigned frames, double, unsigned status, void* self) {
    Stream* stream = static_cast<Stream*>(self);
    const auto start = std::chrono::steady_clock::now();
    // The thread's own counts: its CPU time, and the times it gave up the CPU or had it taken.
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    const uint64_t cpuBefore = ThreadCpuNanoseconds();
    if ((status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) != 0) ++stream->xruns_;
    // A stream opened again is held until its ports are connected (see TakeUpAgain).
    const bool held = stream->periods_.Value() < stream->heldUntil_.load(std::memory_order_acquire);
    if (stream->output_ && held) {
        std::fill(static_cast<int16_t*>(out), static_cast<int16_t*>(out) + frames * stream->channels_, int16_t{0});
    } else if (stream->output_) {
        stream->render_(static_cast<int16_t*>(out), frames);
    } else if (!held) {
        stream->capture_(static_cast<const int16_t*>(in), frames, stream->channels_);
    }
    // The callback's own time, and how late it came after the last one: the first is ours,
    // the second the sound system's turn of its thread.
    const uint64_t cpu = ThreadCpuNanoseconds() - cpuBefore;
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    const auto end = std::chrono::steady_clock::now();
    StoreMost(&stream->cpuMost_, cpu);
    if (after.ru_nvcsw != before.ru_nvcsw) Count(&stream->waited_);
    if (after.ru_nivcsw != before.ru_nivcsw) Count(&stream->preempted_);
    const uint64_t faults = static_cast<uint64_t>((after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt));
    if (faults != 0) Count(&stream->faulted_);
    if (after.ru_majflt != before.ru_majflt) Count(&stream->faultedDisk_);
    const uint64_t busy = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    stream->busyTotal_.store(stream->busyTotal_.load(std::memory_order_relaxed) + busy, std::memory_order_relaxed);
    if (busy > stream->busyMost_.load(std::memory_order_relaxed)) {
        stream->busyMost_.store(busy, std::memory_order_relaxed);
        stream->longestCpu_.store(cpu, std::memory_order_relaxed);
        stream->longestFaults_.store(faults, std::memory_order_relaxed);
    }
    if (busy * stream->rate_ > uint64_t{1000000000} * frames) Count(&stream->overPeriod_);
    if (stream->periods_.Value() > 0) {
        StoreMost(&stream->gapMost_, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         start - stream->lastStart_).count()));
    }
    stream->lastStart_ = start;
    stream->periods_.Advance();
    return 0;
}

CallbackTimes Stream::Times() const {
    CallbackTimes times;
    times.periods = periods_.Value();
    times.periodMs = rate_ != 0 ? 1000.0 * period_ / rate_ : 0;
    if (times.periods > 0) times.meanMs = busyTotal_.load(std::memory_order_relaxed) / 1e6 / times.periods;
    times.maxMs = busyMost_.load(std::memory_order_relaxed) / 1e6;
    times.overPeriod = overPeriod_.load(std::memory_order_relaxed);
    times.maxGapMs = gapMost_.load(std::memory_order_relaxed) / 1e6;
    times.maxCpuMs = cpuMost_.load(std::memory_order_relaxed) / 1e6;
    times.waited = waited_.load(std::memory_order_relaxed);
    times.preempted = preempted_.load(std::memory_order_relaxed);
    times.faulted = faulted_.load(std::memory_order_relaxed);
    times.faultedDisk = faultedDisk_.load(std::memory_order_relaxed);
    times.longestCpuMs = longestCpu_.load(std::memory_order_relaxed) / 1e6;
    times.longestFaults = longestFaults_.load(std::memory_order_relaxed);
    return times;
}


bool Stream::OpenOn(const std::string& backEndName, const StreamOptions& options,
                    std::string* reason) {
    const AudioBackEnd& backEnd = *FindBackEnd(backEndName);
    // Asked first: RtAudio's own open waits for ever on a server that does not answer, and
    // takes another name where this one is taken.
    if (backEnd.api == RtAudio::UNIX_JACK && AskJack(options.name, reason) != JackAnswer::Free) return false;
    try {
        CerrCatch quiet;
        auto audio = std::make_unique<RtAudio>(backEnd.api);
        audio->showWarnings(false);
        CatchJackMessages();
        unsigned device = 0;
        RtAudio::DeviceInfo info;
        if (!ChooseDevice(*audio, options, output_, &device, &info, reason)) return false;
        // A JACK server runs at its own rate only: said plainly, rather than in the library's words.
        if (backEnd.api == RtAudio::UNIX_JACK && options.rate != 0 && info.preferredSampleRate != 0 &&
            options.rate != info.preferredSampleRate) {
            *reason = "the server runs at " + std::to_string(info.preferredSampleRate) + " Hz only, not at " +
                      std::to_string(options.rate) + " Hz (--rate)";
            return false;
        }
        RtAudio::StreamParameters parameters;
        parameters.deviceId = device;
        const unsigned offered = output_ ? info.outputChannels : info.inputChannels;
        // Output is always stereo; an input records what it has, up to what was asked.
        if (!output_) channels_ = std::min(channels_, std::max(1u, offered));
        parameters.nChannels = channels_;
        RtAudio::StreamOptions streamOptions;
        streamOptions.streamName = options.name;
        streamOptions.numberOfBuffers = 2;
        if (!options.connect) streamOptions.flags |= RTAUDIO_JACK_DONT_CONNECT;
        unsigned rate = options.rate != 0 ? options.rate : info.preferredSampleRate;
        if (rate == 0) rate = kFallbackRate;
        unsigned frames = options.period;
        // The callback reads the rate, and on PulseAudio and ALSA its thread starts inside
        // openStream: set before, it is there when the thread starts. RtAudio's own hand-over
        // at startStream orders nothing for a thread that comes late enough to find the
        // stream already running (the thread sanitizer saw it on a busy machine).
        rate_ = rate;
        audio->openStream(output_ ? &parameters : nullptr, output_ ? nullptr : &parameters,
                          RTAUDIO_SINT16, rate, &frames, &Stream::Callback, this, &streamOptions,
                          &AudioError);
        audio_ = std::move(audio);
        period_ = frames;
        backEnd_ = backEnd.label;
        backEndName_ = backEnd.name;
        name_ = options.name;
        periodRefusals_ = gPeriodRefusals.load(std::memory_order_relaxed);
        audio_->startStream();
        running_ = true;
        return true;
    } catch (const RtAudioError& e) {
        *reason = e.getMessage();
        audio_.reset();
        return false;
    }
}

std::unique_ptr<Stream> Stream::Open(const StreamOptions& options, bool output, unsigned channels,
                                     RenderFn render, CaptureFn capture, std::string* error) {
    std::unique_ptr<Stream> stream(new Stream);
    stream->output_ = output;
    stream->channels_ = output || channels != 1 ? 2 : 1;
    stream->render_ = std::move(render);
    stream->capture_ = std::move(capture);
    stream->options_ = options;
    CatchLibraryMessages();
    TakeLibraryMessages();  // what came before is not this open's
    const char* side = output ? "output" : "input";
    const std::vector<std::string> names = BackEnds(options.api);
    if (names.empty()) {
        *error = std::string("no sound ") + side + ": the back end \"" + options.api +
                 "\" is not built in; " + kChooseHint;
        return nullptr;
    }
    std::string tried;
    for (const std::string& name : names) {
        std::string reason;
        if (stream->OpenOn(name, options, &reason)) return stream;
        if (!tried.empty()) tried += "; ";
        tried += std::string(FindBackEnd(name)->label) + ": " + WithLibraryMessages(reason);
    }
    *error = std::string("no sound ") + side + " (tried " + tried + "); " + kChooseHint;
    return nullptr;
}

std::unique_ptr<Stream> Stream::OpenOutput(const StreamOptions& options, RenderFn render,
                                           std::string* error) {
    return Open(options, true, 2, std::move(render), nullptr, error);
}

std::unique_ptr<Stream> Stream::OpenInput(const StreamOptions& options, unsigned channels,
                                          CaptureFn capture, std::string* error) {
    return Open(options, false, channels, nullptr, std::move(capture), error);
}

Stream::~Stream() { Stop(); }

std::string Stream::Description() const {
    std::string text = backEnd_ + ", " + std::to_string(rate_) + " Hz, " + std::to_string(period_) +
                       " frames a period";
    if (backEnd_ == "JACK") text += ", client " + name_;
    return text;
}

bool Stream::Alive() const { return audio_ && audio_->isStreamRunning() && !PeriodRefused(); }

bool Stream::PeriodRefused() const {
    return backEnd_ == "JACK" && gPeriodRefusals.load(std::memory_order_relaxed) != periodRefusals_;
}

bool Stream::Running(std::chrono::milliseconds limit, std::string* why) {
    const uint64_t periods = Periods();
    const auto now = std::chrono::steady_clock::now();
    if (periods != seenPeriods_) {
        seenPeriods_ = periods;
        seenAt_ = now;
        return true;
    }
    if (now - seenAt_ < limit) return true;
    stalled_ = true;
    *why = WithLibraryMessages("the " + backEnd_ + (output_ ? " output" : " input") + " has stopped running");
    return false;
}

namespace {

// The ports RtAudio 5.2 registers for a stream of `channels` on the JACK client `client`.
std::vector<std::string> RtAudioPorts(const std::string& client, bool output, unsigned channels) {
    std::vector<std::string> ports;
    for (unsigned i = 0; i < channels; ++i) ports.push_back(client + (output ? ":outport " : ":inport ") + std::to_string(i));
    return ports;
}

// Every connection of `ports`, from the port that sends to the one that takes, as the JACK
// server lists them; false when it did not answer.
bool JackConnections(const std::vector<std::string>& ports, bool output,
                     std::vector<std::pair<std::string, std::string>>* connections) {
    auto found = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    unsigned status = 0;
    const JackAnswer answer = AskJackWith(
        [found, ports, output](jack_client_t* probe) {
            for (const std::string& ours : ports) {
                jack_port_t* port = jack_port_by_name(probe, ours.c_str());
                const char** theirs = port != nullptr ? jack_port_get_all_connections(probe, port) : nullptr;
                for (const char** other = theirs; other != nullptr && *other != nullptr; ++other) {
                    found->push_back(output ? std::make_pair(ours, std::string(*other))
                                            : std::make_pair(std::string(*other), ours));
                }
                jack_free(theirs);
            }
        },
        &status);
    if (answer != JackAnswer::Free) return false;
    *connections = *found;
    return true;
}

// Makes `connections` on the JACK server; false when it did not answer or refused one.
bool JackConnect(const std::vector<std::pair<std::string, std::string>>& connections) {
    auto made = std::make_shared<bool>(true);
    unsigned status = 0;
    const JackAnswer answer = AskJackWith(
        [made, connections](jack_client_t* probe) {
            for (const auto& [from, to] : connections) {
                const int result = jack_connect(probe, from.c_str(), to.c_str());
                if (result != 0 && result != EEXIST) *made = false;
            }
        },
        &status);
    return answer == JackAnswer::Free && *made;
}

}  // namespace

bool Stream::TakeUpAgain(std::string* why) {
    const std::string side = backEnd_ + (output_ ? " output" : " input");
    const unsigned was = period_;
    const std::string failed = "the " + side + " has stopped running: the server's period changed from " +
                               std::to_string(was) + " frames, and the stream could not be taken up again at the new one";
    // A stream taken up again that the server refuses again within a few periods is not
    // taken up once more: the period does not stay.
    if (retaken_ > 0 && periods_.Value() < periodsAtRetake_ + kSettlePeriods) {
        *why = failed;
        return false;
    }
    // RtAudio can only open a stream anew, under the same name, with new ports: what the old
    // ones are still connected to (PipeWire keeps the connections; JACK2 has dropped them as
    // it ended the client's thread) is connected again, and the device as at the start.
    const std::vector<std::string> ports = RtAudioPorts(name_, output_, channels_);
    std::vector<std::pair<std::string, std::string>> connections;
    if (!JackConnections(ports, output_, &connections)) {
        *why = failed + " (the server did not say what its ports were connected to)";
        return false;
    }
    try {
        if (audio_->isStreamRunning()) audio_->abortStream();
        if (audio_->isStreamOpen()) audio_->closeStream();
    } catch (const RtAudioError& e) {
        NoteLibraryMessage(e.getMessage());
    }
    audio_.reset();
    running_ = false;
    // RtAudio starts a stream before it connects its ports, and the connections made here
    // join the server's graph at a cycle's start: until a whole cycle has run with them, the
    // stream plays silence and hears nothing, rather than lose what it plays or record the
    // silence of ports not yet connected.
    heldUntil_.store(std::numeric_limits<uint64_t>::max(), std::memory_order_release);
    const unsigned rate = rate_;
    std::string reason;
    if (!OpenOn(backEndName_, options_, &reason)) {
        *why = failed + " (" + WithLibraryMessages(reason) + ")";
        return false;
    }
    if (rate_ != rate) {
        *why = failed + " (the server's rate changed too, to " + std::to_string(rate_) + " Hz)";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> now;
    if (!JackConnect(connections) || !JackConnections(ports, output_, &now)) {
        *why = failed + " (its ports could not be connected again)";
        return false;
    }
    // A stream that goes on connected to nothing would play into, or record, silence.
    if (now.empty()) {
        *why = "the " + side + " has stopped running: the server's period changed from " + std::to_string(was) +
               " frames, and its ports, opened again at the new one, have nothing to connect to (JACK drops the " +
               "connections as the period changes)";
        return false;
    }
    heldUntil_.store(periods_.Value() + 2, std::memory_order_release);
    ++retaken_;
    periodsAtRetake_ = periods_.Value();
    seenPeriods_ = periodsAtRetake_;
    seenAt_ = std::chrono::steady_clock::now();
    std::string peers;
    for (const auto& [from, to] : now) peers += (peers.empty() ? "" : ", ") + (output_ ? to : from);
    notice_ = "the JACK server's period changed from " + std::to_string(was) + " to " + std::to_string(period_) +
              " frames; the " + (output_ ? "output goes on at it, to " : "input goes on at it, from ") + peers;
    return true;
}

std::string Stream::TakeNotice() {
    std::string notice;
    notice.swap(notice_);
    return notice;
}

bool Stream::Going(std::chrono::milliseconds limit, std::string* why) {
    if (running_ && PeriodRefused() && !TakeUpAgain(why)) return false;
    if (running_ && audio_ && !audio_->isStreamRunning()) {
        stalled_ = true;
        // What the libraries said as it went ("Server is not running", a socket's error) only
        // repeats it.
        TakeLibraryMessages();
        *why = "the " + backEnd_ + (output_ ? " output" : " input") + " has stopped running: the server shut it down";
        return false;
    }
    return Running(limit, why);
}

bool Stream::WaitPeriods(uint64_t periods, std::chrono::milliseconds timeout) {
    return periods_.WaitFor(timeout, [&] { return periods_.Value() >= periods; });
}

long Stream::BackEndLatency() const {
    if (!audio_) return 0;
    try {
        return audio_->getStreamLatency();
    } catch (const RtAudioError&) {
        return 0;
    }
}

// A JACK server that shuts a client down has RtAudio 5.2 close the stream on a thread of its
// own; stopping or closing it while that thread runs races with it inside RtAudio (seen to
// end the process), and closing another client of the process (the MIDI port's) meanwhile
// meets it inside libjack, whose clients share state (the thread sanitizer shows them writing
// one buffer). RtAudio tells nobody when it is done but by the stream's state, so a stream
// that stopped on its own is given a while to get closed.
void Stream::AwaitLibraryClose() {
    if (!audio_ || !stalled_) return;
    const auto until = std::chrono::steady_clock::now() + kDrainLimit;
    while (audio_->isStreamOpen() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kClosePoll);
    }
}

void Stream::Stop() {
    if (!audio_) return;
    try {
        AwaitLibraryClose();
        // A server that went away has had RtAudio close the stream already; stopping or
        // closing it again makes RtAudio 5.2 report the error into its own abort, which
        // crashes.
        if (!audio_->isStreamOpen()) running_ = false;
        // What the last callbacks gave is not on its way yet: RtAudio 5.2 hands a period to
        // ALSA or PulseAudio after the callback returns, and drops it when the stream was
        // stopped in between (seen as the end of a file played on ALSA lost); on JACK the
        // clients that read it do so a cycle later. A few more periods run first.
        if (running_ && audio_->isStreamRunning() && !PeriodRefused()) {
            const uint64_t until = periods_.Value() + kDrainPeriods;
            periods_.WaitFor(kDrainLimit, [&] { return periods_.Value() >= until; });
        }
        // RtAudio 5.2's JACK stopStream waits on a condition with a mutex it does not hold
        // (the thread sanitizer reports it, and the wait can hang there): aborting skips it.
        if (running_ && backEnd_ == "JACK") {
            if (audio_->isStreamRunning()) audio_->abortStream();
        } else if (running_ && audio_->isStreamRunning()) {
            audio_->stopStream();
        }
        running_ = false;
        if (audio_->isStreamOpen()) audio_->closeStream();
    } catch (const RtAudioError& e) {
        NoteLibraryMessage(e.getMessage());
    }
    audio_.reset();
}

}  // namespace live
