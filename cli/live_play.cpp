// The driver played live (see live_play.h).

#include "cli/live_play.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <CLI/CLI.hpp>

#include "chip/chip.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "kernel/wave.h"
#include "smf/sequencer.h"

namespace host {

namespace {

// After MODM_RESET the releases play out until the output stays this close to where the
// chip rests (chip::AboveRest) this long.
constexpr int kQuietLevel = 8;
constexpr double kStopQuietSeconds = 0.05;
constexpr double kLiveTailSeconds = 1.5;
// A wave stream starts playing once this much waits, so that the device's steps on the
// machine clock never leave the output without samples.
constexpr unsigned kPrefillPeriods = 4;
constexpr double kPrefillSeconds = 0.25;
// A recording lags its input by this much (at least kPrefillPeriods), so that it never reads
// what the input has not delivered yet.
constexpr double kInputPrefillSeconds = 0.1;
constexpr uint8_t kSystemReset = 0xFF;
// The codec records at most this rate; a faster input is resampled to it.
constexpr unsigned kRecordMaxRate = 48000;

}  // namespace

void AddStreamOptions(CLI::App* command, live::StreamOptions* options, bool withRate) {
    command->add_option("--api", options->api,
                        "sound system: auto (JACK, then PulseAudio, then ALSA), jack, pulse or alsa")
        ->check(OneOf({"auto", "jack", "pulse", "alsa"}))
        ->default_val("auto");
    command->add_option("--audio-device", options->device,
                        "output or input device by name (part of it will do); on JACK the client "
                        "whose ports to connect to (default: the system's)");
    command->add_flag("--no-connect", [options](int64_t) { options->connect = false; },
                      "JACK: leave the ports unconnected, for jack_connect or a patchbay");
    if (withRate) {
        command->add_option("--rate", options->rate, "sample rate in Hz (default: the sound system's)")
            ->check(WholeNumberIn(8000, 192000));
    }
    command->add_option("--period", options->period, "frames a period (default 256; on JACK the server's own)")
        ->check(WholeNumberIn(16, 8192));
    command->add_option("--name", options->name, "client name on the sound system (default corvex)");
}

bool StreamGoing(live::Stream& stream, std::string* why) {
    const bool going = stream.Going(kOutputStallLimit, why);
    const std::string notice = stream.TakeNotice();
    if (!notice.empty()) std::fprintf(stderr, "corvex: %s\n", notice.c_str());
    return going;
}

namespace {

bool ChooseEngine(const std::string& engine, std::string* error) {
    if (engine == "auto") return true;
    kernel::Card().Set("fm.extended", engine == "tamro" ? "yes" : "no");
    if (!kernel::DriverRunning()) return kernel::StartDriver(error);
    return kernel::StopDriver(error) && kernel::StartDriver(error);
}

}  // namespace

bool OpenSessionOnEngine(const CommonOptions& common, const std::string& engine, Session* session) {
    if (!OpenSession(common, session)) return false;
    std::string error;
    if (!ChooseEngine(engine, &error)) {
        std::fprintf(stderr, "corvex: cannot choose the %s engine: %s\n", engine.c_str(), error.c_str());
        return false;
    }
    return true;
}

// ---- LiveSynth ------------------------------------------------------------------------------

LiveSynth::~LiveSynth() { Stop(); }

bool LiveSynth::Start(const live::StreamOptions& options, bool keepLog, double gainDb, std::string* error) {
    // The output runs at the sound system's rate, known once it is open: until the chip is
    // there it plays silence.
    ready_ = std::make_shared<std::atomic<live::RenderFn*>>(nullptr);
    auto ready = ready_;
    live::StreamOptions output = options;
    output.rate = 0;
    stream_ = live::Stream::OpenOutput(
        output,
        [ready](int16_t* stereo, size_t frames) {
            live::RenderFn* render = ready->load(std::memory_order_acquire);
            if (render != nullptr) {
                (*render)(stereo, frames);
            } else {
                std::fill(stereo, stereo + frames * 2, int16_t{0});
            }
        },
        error);
    if (!stream_) return false;
    rate_ = options.rate != 0 ? options.rate : stream_->Rate();
    kernel::SynthUseChip(rate_);
    kernel::SynthChip().SetLogging(keepLog);
    kernel::MachineClock().SetMode(kernel::ClockMode::RealTime);
    chip_ = std::make_unique<live::ChipOutput>(rate_, kQuietLevel);
    live::ChipOutput* chip = chip_.get();
    const double gain = std::pow(10.0, gainDb / 20.0);
    live::RenderFn sound = [chip, gain, gainDb](int16_t* stereo, size_t frames) {
        chip->Render(stereo, frames);
        if (gainDb != 0) {
            for (size_t i = 0; i < frames * 2; ++i) {
                stereo[i] = static_cast<int16_t>(std::clamp(std::lround(stereo[i] * gain), -32768l, 32767l));
            }
        }
    };
    render_ = std::make_unique<live::RenderFn>(live::RenderAtRate(std::move(sound), rate_, stream_->Rate()));
    ready_->store(render_.get(), std::memory_order_release);

    sequencer_ = std::make_unique<Sequencer>(driver_.Entry().modMessage);
    started_ = true;
    if (!OpenDevice(error)) {
        Stop();
        return false;
    }
    return true;
}

uint64_t LiveSynth::PeriodFrames() const {
    return uint64_t{stream_->Period()} * rate_ / stream_->Rate();
}

std::string LiveSynth::Description() const {
    std::string text = stream_->Description();
    if (rate_ != stream_->Rate()) text += "; the chip at " + std::to_string(rate_) + " Hz, resampled";
    return text;
}

bool LiveSynth::OpenDevice(std::string* error) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return sequencer_->IsOpen() || sequencer_->Open(error);
}

void LiveSynth::CloseDevice() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sequencer_->Close();
}

DWORD LiveSynth::Send(const MidiEvent& event) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!sequencer_ || !sequencer_->IsOpen()) return MIDIERR_NOTREADY;
    return sequencer_->Send(event);
}

DWORD LiveSynth::Send(const uint8_t* bytes, size_t size) {
    if (size == 0) return MMSYSERR_INVALPARAM;
    // A MIDI System Reset from the port is the multimedia system's reset of the device.
    if (bytes[0] == kSystemReset && size == 1) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (!sequencer_ || !sequencer_->IsOpen()) return MIDIERR_NOTREADY;
        return driver_.Entry().modMessage(0, MODM_RESET, 0, 0, 0);
    }
    MidiEvent event;
    if (bytes[0] == 0xF0) {
        event.kind = MidiEvent::Kind::SysEx;
        event.data.assign(bytes, bytes + size);
    } else {
        event.kind = MidiEvent::Kind::Short;
        event.message = 0;
        for (size_t i = 0; i < size && i < 3; ++i) event.message |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return Send(event);
}

int LiveSynth::Refused() const {
    return sequencer_ ? sequencer_->Refused() : 0;
}

bool LiveSynth::Stop() {
    if (!started_) return true;
    started_ = false;
    bool open;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        open = sequencer_->IsOpen();
        if (open) driver_.Entry().modMessage(0, MODM_RESET, 0, 0, 0);
    }
    // No note is cut off: the releases the reset started sound to their end.
    bool quiet = true;
    if (open && stream_->Alive()) {
        quiet = chip_->WaitQuiet(static_cast<uint64_t>(kStopQuietSeconds * rate_), kStopQuietLimit);
    }
    CloseDevice();
    stream_->Stop();
    ready_->store(nullptr, std::memory_order_release);
    kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
    return quiet;
}

bool LiveSynth::WriteLog(const std::string& path, uint64_t origin) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << "# frame register value (hexadecimal), frames at " << rate_ << " Hz\n";
    kernel::SynthChip().WriteLogText(file, origin);
    file.close();
    return !file.fail();
}

// ---- `corvex midi` live -------------------------------------------------------------------

namespace {

enum class Waited { Reached, Stopped, Stalled };

// Waits until the synth device's time reaches `frame`: in steps of wall time, as the
// output's clock says how far it is. An output that stops running (its server gone) ends
// the wait too, rather than leaving the song waiting for time that never comes.
Waited WaitUntilFrame(uint64_t frame, unsigned rate, live::StopSignals& stop, live::Stream& output,
                      std::string* why) {
    for (;;) {
        const uint64_t now = kernel::SynthTime();
        if (now >= frame) return Waited::Reached;
        const auto wait = std::min<std::chrono::nanoseconds>(
            std::chrono::nanoseconds((frame - now) * 1000000000ull / rate + 1), kOutputStallCheck);
        if (stop.WaitFor(wait)) return Waited::Stopped;
        if (!StreamGoing(output, why)) return Waited::Stalled;
    }
}

uint64_t FrameOf(double seconds, unsigned rate) {
    return static_cast<uint64_t>(std::llround(seconds * rate));
}

}  // namespace

bool PlayMidiLive(const Driver& driver, const std::vector<MidiFile>& files,
                  const std::vector<std::string>& names, const RenderOptions& options,
                  const live::StreamOptions& stream, live::StopSignals& stop,
                  LiveMidiResult* result, std::string* error) {
    *result = LiveMidiResult{};
    LiveSynth synth(driver);
    if (!synth.Start(stream, !options.fmLogPath.empty(), options.gainDb, error)) return false;
    result->output = synth.Description();
    const unsigned rate = synth.Rate();
    uint64_t firstOrigin = 0;
    Waited waited = Waited::Reached;
    std::string why;
    for (size_t index = 0; index < files.size() && waited == Waited::Reached; ++index) {
        const MidiFile& file = files[index];
        const double musicEnd = options.maxSeconds > 0 ? std::min(options.maxSeconds, file.durationSeconds)
                                                       : file.durationSeconds;
        // Live, the tail is a fixed time: the releases play out while the next song waits.
        const double total = musicEnd + options.tailSeconds.value_or(kLiveTailSeconds);
        // The song's time 0 is where the output's clock stands now; each event is sent when
        // the clock reaches it, and the synth device stamps it as it arrives. Sent half a
        // period ahead, the time the wake-up and the driver's own work take is centred on the
        // event's time rather than all after it.
        const uint64_t origin = kernel::SynthTime();
        const uint64_t lead = synth.PeriodFrames() / 2;
        if (index == 0) firstOrigin = origin;
        if (index > 0 && !synth.OpenDevice(error)) return false;
        if (files.size() > 1 && options.progress) std::fprintf(stderr, "playing %s\n", names[index].c_str());
        auto progress = [&](double seconds) {
            if (options.progress) options.progress(std::min(seconds, total), total);
        };
        for (const MidiEvent& event : file.events) {
            if (event.seconds > musicEnd) break;
            const uint64_t due = origin + FrameOf(event.seconds, rate);
            waited = WaitUntilFrame(due > origin + lead ? due - lead : origin, rate, stop, synth.Output(), &why);
            if (waited != Waited::Reached) break;
            synth.Send(event);
            progress(event.seconds);
        }
        if (waited == Waited::Reached) {
            waited = WaitUntilFrame(origin + FrameOf(musicEnd, rate), rate, stop, synth.Output(), &why);
        }
        if (waited != Waited::Reached) break;
        // The key-offs of the notes still sounding, as the file render sends them: the
        // device closes at the song's end, and the next song opens it again.
        synth.CloseDevice();
        // The tail, in steps for the progress line.
        for (double at = musicEnd; at < total && waited == Waited::Reached;) {
            at = std::min(total, at + 0.1);
            waited = WaitUntilFrame(origin + FrameOf(at, rate), rate, stop, synth.Output(), &why);
            progress(at);
        }
    }
    result->interrupted = waited == Waited::Stopped;
    result->refused = synth.Refused();
    result->cutOff = !synth.Stop();
    result->xruns = synth.Output().Xruns();
    if (waited == Waited::Stalled) {
        *error = why;
        return false;
    }
    if (!options.fmLogPath.empty() && !synth.WriteLog(options.fmLogPath, firstOrigin)) {
        *error = "cannot write the register log " + options.fmLogPath;
        return false;
    }
    return true;
}

// ---- `corvex play` and `record` live ------------------------------------------------------

bool PlayWaveLive(const Driver& driver, PlayOptions options, const live::StreamOptions& stream,
                  std::string* error, WaveRunResult* result) {
    // The output's rate is the sound system's; the sink converts to it.
    auto sink = std::make_shared<std::shared_ptr<live::LiveSink>>();
    std::unique_ptr<live::Stream> output = live::Stream::OpenOutput(
        stream,
        [sink](int16_t* stereo, size_t frames) {
            std::shared_ptr<live::LiveSink> live = std::atomic_load(sink.get());
            if (live) {
                live->Render(stereo, frames);
            } else {
                std::fill(stereo, stereo + frames * 2, int16_t{0});
            }
        },
        error);
    if (!output) return false;
    auto liveSink = std::make_shared<live::LiveSink>(output->Rate());
    liveSink->SetPrefill(std::max<size_t>(kPrefillPeriods * output->Period(),
                                          static_cast<size_t>(kPrefillSeconds * output->Rate())));
    std::atomic_store(sink.get(), liveSink);
    options.liveSink = liveSink;
    live::Stream* playing = output.get();
    options.stopped = [playing](std::string* why) { return !StreamGoing(*playing, why); };
    bool ok = PlayWaveFile(driver, options, error, result);
    if (ok) {
        liveSink->Drain();
        // What the output still holds plays out, as long as the output goes on: one that
        // stopped has not played the end of the file.
        std::string why;
        while (!liveSink->WaitPlayed(kOutputStallCheck)) {
            if (options.stop && options.stop()) {
                if (result != nullptr) result->stopped = true;  // the file's end is cut off
                break;
            }
            if (!StreamGoing(*output, &why)) {
                *error = why;
                ok = false;
                break;
            }
        }
    }
    output->Stop();
    if (ok && liveSink->Gaps() > 0) {
        std::fprintf(stderr, "corvex: the output ran short by %llu frames\n",
                     static_cast<unsigned long long>(liveSink->Gaps()));
    }
    return ok;
}

bool RecordWaveLive(const Driver& driver, RecordOptions options, const live::StreamOptions& stream,
                    std::string* error, WaveRunResult* result) {
    auto source = std::make_shared<std::shared_ptr<live::LiveSource>>();
    const unsigned channels = options.channels == 0 ? 2 : options.channels;
    std::unique_ptr<live::Stream> input = live::Stream::OpenInput(
        stream, channels,
        [source](const int16_t* samples, size_t frames, unsigned count) {
            std::shared_ptr<live::LiveSource> live = std::atomic_load(source.get());
            if (live) live->Capture(samples, frames, count);
        },
        error);
    if (!input) return false;
    auto liveSource = std::make_shared<live::LiveSource>(input->Rate());
    // The jitter buffer: the device reads on the machine's clock, the input comes a period
    // at a time, a little late or early as its server's thread gets its turn.
    const size_t prefill = std::max<size_t>(kPrefillPeriods * input->Period(),
                                            static_cast<size_t>(kInputPrefillSeconds * input->Rate()));
    liveSource->SetPrefill(prefill);
    std::atomic_store(source.get(), liveSource);
    // The recording begins once the input has heard a prefill's worth (bounded: a server
    // that runs no period is found stopped below).
    input->WaitPeriods((prefill + input->Period() - 1) / input->Period() + 1, kOutputStallLimit);
    if (options.rate == 0) options.rate = std::min(input->Rate(), kRecordMaxRate);
    if (options.channels == 0) options.channels = static_cast<WORD>(channels);
    options.liveSource = liveSource;
    options.realTime = true;
    live::Stream* recording = input.get();
    options.stopped = [recording](std::string* why) { return !StreamGoing(*recording, why); };
    options.heard = [liveSource] { return liveSource->Heard(); };
    const bool ok = RecordWaveFile(driver, options, error, result);
    input->Stop();
    if (ok && liveSource->Gaps() > 0) {
        std::fprintf(stderr, "corvex: the input ran short by %llu frames; silence is in their place\n",
                     static_cast<unsigned long long>(liveSource->Gaps()));
    }
    return ok;
}

}  // namespace host
