// MIDI to WAV through the driver and the emulated chip.

#include "render/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#include "chip/chip.h"
#include "host/output_file.h"
#include "host/wav_output.h"
#include "host/wave_client.h"
#include "kernel/kernel.h"
#include "kernel/wave.h"
#include "smf/sequencer.h"

namespace host {

namespace {

constexpr size_t kChunkFrames = 4096;

class WavSink {
public:
    bool Open(const std::string& path, unsigned rate, uint64_t expectedFrames, std::string* error) {
        if (path.empty()) return true;
        output_ = std::make_unique<WavOutput>();
        if (!output_->Open(path, expectedFrames * kBytesPerFrame, error)) return false;
        output_->Begin(PcmFormat(rate, 2, 16));
        return !output_->Failed(error);
    }
    bool Take(const std::vector<int16_t>& stereo, RenderStats* stats, std::string* error) {
        // Every sample passes here: frame by frame, in integers, with no branch on the side.
        int64_t sum[2] = {0, 0};
        int peak[2] = {stats->peak[0], stats->peak[1]};
        for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
            const int left = stereo[i], right = stereo[i + 1];
            sum[0] += left * left;
            sum[1] += right * right;
            peak[0] = std::max(peak[0], std::abs(left));
            peak[1] = std::max(peak[1], std::abs(right));
        }
        for (int side = 0; side < 2; ++side) {
            sum_[side] += static_cast<double>(sum[side]);
            stats->peak[side] = peak[side];
        }
        stats->frames += stereo.size() / 2;
        if (stereo.empty() || !output_) return true;
        // The samples as the file keeps them: 16-bit little-endian.
        bytes_.resize(stereo.size() * 2);
        for (size_t i = 0; i < stereo.size(); ++i) {
            const uint16_t s = static_cast<uint16_t>(stereo[i]);
            bytes_[2 * i] = static_cast<uint8_t>(s & 0xFF);
            bytes_[2 * i + 1] = static_cast<uint8_t>(s >> 8);
        }
        output_->Write(bytes_.data(), bytes_.size());
        return !output_->Failed(error);
    }
    // Completes the file; it takes its place with Commit.
    bool Finish(RenderStats* stats, std::string* error) {
        for (int side = 0; side < 2; ++side) {
            stats->rms[side] = stats->frames ? std::sqrt(sum_[side] / static_cast<double>(stats->frames)) : 0;
        }
        return !output_ || output_->Close(error);
    }
    bool Commit(std::string* error) { return !output_ || output_->Commit(error); }

private:
    static constexpr uint64_t kBytesPerFrame = 4;  // 16-bit stereo
    std::unique_ptr<WavOutput> output_;
    std::vector<uint8_t> bytes_;
    double sum_[2] = {0, 0};
};

// ---- The level -----------------------------------------------------------------------------
// The chip's output kept in an unnamed temporary file until the whole render's peak is
// known (--normalize), so that a long song costs no memory.
class Spill {
public:
    ~Spill() {
        if (fd_ >= 0) close(fd_);
    }
    bool Open(std::string* error) {
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/corvex-XXXXXX";
        fd_ = mkstemp(name.data());
        if (fd_ < 0) {
            *error = "cannot make a temporary file for --normalize in " + name.substr(0, name.rfind('/')) + ": " +
                     std::strerror(errno);
            return false;
        }
        unlink(name.c_str());  // gone with the descriptor, whatever ends the render
        return true;
    }
    bool Take(const std::vector<int16_t>& stereo, std::string* error) {
        for (int16_t s : stereo) peak_ = std::max(peak_, std::abs(static_cast<int>(s)));
        if (WriteAll(fd_, stereo.data(), stereo.size() * sizeof(int16_t))) return true;
        *error = std::string("cannot keep the render for --normalize: ") + std::strerror(errno);
        return false;
    }
    int Peak() const { return peak_; }
    // Hands what was kept back, in chunks, from the start.
    bool Replay(const std::function<bool(std::vector<int16_t>*)>& each, std::string* error) {
        if (lseek(fd_, 0, SEEK_SET) != 0) return ReadFailed(error);
        std::vector<int16_t> chunk;
        for (;;) {
            chunk.resize(2 * kChunkFrames);
            const ssize_t n = read(fd_, chunk.data(), chunk.size() * sizeof(int16_t));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return ReadFailed(error);
            if (n == 0) return true;
            chunk.resize(static_cast<size_t>(n) / sizeof(int16_t));
            if (!each(&chunk)) return false;
        }
    }

private:
    static bool ReadFailed(std::string* error) {
        *error = std::string("cannot read back the render for --normalize: ") + std::strerror(errno);
        return false;
    }
    int fd_ = -1;
    int peak_ = 0;
};

// Tells where the tail has stayed below kQuietDbfs (either side) for kQuietSeconds, on the
// chip's own output (before any gain). The chip's silence is not all zeros: like the real
// chip, the emulator gives a silent operator's negative half-wave as -1, so a chip whose
// notes have all died out rests between 0 and one step down for each operator. The level
// is measured from that rest.
class QuietEnd {
public:
    explicit QuietEnd(unsigned rate) : needed_(static_cast<uint64_t>(std::llround(kQuietSeconds * rate))) {}
    // The frames of `stereo` to keep: up to the one that completes the quiet stretch.
    size_t Keep(const std::vector<int16_t>& stereo) {
        const size_t frames = stereo.size() / 2;
        for (size_t f = 0; f < frames && !Reached(); ++f) {
            run_ = Quiet(stereo[2 * f]) && Quiet(stereo[2 * f + 1]) ? run_ + 1 : 0;
            if (Reached()) return f + 1;
        }
        return frames;
    }
    bool Reached() const { return run_ >= needed_; }

private:
    // kQuietDbfs in sample units: 32768 * 10^(-90/20) = 1.04, so one step either way.
    static inline const double kQuietLevel = 32768.0 * std::pow(10.0, kQuietDbfs / 20.0);
    static bool Quiet(int sample) { return chip::AboveRest(sample) < kQuietLevel; }
    uint64_t needed_;
    uint64_t run_ = 0;
};

// The chip's register log, written once the render is done.
class LogSink {
public:
    bool Open(const std::string& path, std::string* error) {
        if (path.empty()) return true;
        fd_ = output_.Create(path, error);
        path_ = path;
        return fd_ >= 0;
    }
    ~LogSink() {
        if (fd_ >= 0) close(fd_);
    }
    bool Write(const std::string& text, std::string* error) {
        if (fd_ < 0) return true;
        bool written = true;
        for (size_t done = 0; written && done < text.size();) {
            const ssize_t n = write(fd_, text.data() + done, text.size() - done);
            written = n > 0;
            if (written) done += static_cast<size_t>(n);
        }
        written = close(fd_) == 0 && written;
        fd_ = -1;
        if (!written) {
            *error = "cannot write the register log " + path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    bool Commit(std::string* error) { return output_.Commit(error); }

private:
    PendingFile output_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace

double Dbfs(double level) {
    return level > 0 ? 20.0 * std::log10(level / 32768.0) : -std::numeric_limits<double>::infinity();
}

namespace {

// A length as a person reads it: "1.5 s", "2.3 hours", "142 years".
std::string Length(double seconds) {
    const struct {
        double seconds;
        const char* unit;
    } kUnits[] = {{365.25 * 86400, "years"}, {86400, "days"}, {3600, "hours"}, {60, "minutes"}};
    char text[64];
    for (const auto& unit : kUnits) {
        if (seconds >= 2 * unit.seconds && seconds > kMaxRenderSeconds) {
            std::snprintf(text, sizeof text, "%.3g %s (%.3g s)", seconds / unit.seconds, unit.unit, seconds);
            return text;
        }
    }
    std::snprintf(text, sizeof text, seconds < 1e9 ? "%.0f s" : "%.3g s", seconds);
    return text;
}

}  // namespace

bool CheckRenderLength(const MidiFile& file, const RenderOptions& options, std::string* error) {
    if (options.tailSeconds && !(*options.tailSeconds >= 0 && *options.tailSeconds <= kMaxFixedTailSeconds)) {
        *error = "a tail of " + Length(*options.tailSeconds) + " is longer than the " +
                 Length(kMaxFixedTailSeconds) + " a render takes";
        return false;
    }
    const double music = options.maxSeconds > 0 ? std::min(options.maxSeconds, file.durationSeconds)
                                                : file.durationSeconds;
    if (!(music <= kMaxRenderSeconds)) {
        *error = "the song asks for " + Length(file.durationSeconds) + " of music; a render lasts at most " +
                 Length(kMaxRenderSeconds) + " (a day): --seconds SECONDS renders its beginning";
        return false;
    }
    return true;
}

Gain::Gain(double db) : unity_(db == 0), factor_(std::pow(10.0, db / 20.0)) {}

void Gain::Apply(std::vector<int16_t>* samples) {
    if (unity_) return;
    for (int16_t& s : *samples) {
        const long scaled = std::lround(s * factor_);
        if (scaled > INT16_MAX || scaled < INT16_MIN) ++clipped_;
        s = static_cast<int16_t>(std::clamp<long>(scaled, INT16_MIN, INT16_MAX));
    }
}

bool RenderMidi(const Driver& driver, const MidiFile& file, const std::string& wavPath,
                const RenderOptions& options, RenderStats* stats, std::string* error) {
    *stats = RenderStats{};
    if (!CheckRenderLength(file, options, error)) return false;
    InterruptCleanup cleanup;
    const double musicEnd = options.maxSeconds > 0 ? std::min(options.maxSeconds, file.durationSeconds)
                                                   : file.durationSeconds;
    const double total = musicEnd + options.tailSeconds.value_or(0);
    auto frameAt = [&](double seconds) { return static_cast<uint64_t>(std::llround(seconds * options.rate)); };
    WavSink sink;
    LogSink log;
    Spill spill;
    if (!sink.Open(wavPath, options.rate, frameAt(musicEnd + options.tailSeconds.value_or(kMaxTailSeconds)), error) ||
        !log.Open(options.fmLogPath, error) || (options.normalize && !spill.Open(error))) {
        return false;
    }

    kernel::SynthUseChip(options.rate, options.emulator);
    chip::Opl3& opl = kernel::SynthChip();
    opl.SetLogging(!options.fmLogPath.empty());

    Gain gain(options.normalize ? 0 : options.gainDb);
    std::vector<int16_t> chunk;
    bool written = true;
    // The chip's output up to frame `until`, through the gain, to the output (or kept for
    // --normalize); with `quiet`, only until the tail has gone quiet.
    auto renderTo = [&](uint64_t until, QuietEnd* quiet) {
        while (written && opl.RenderedFrames() < until && (quiet == nullptr || !quiet->Reached())) {
            chunk.clear();
            opl.RenderUntil(std::min<uint64_t>(until, opl.RenderedFrames() + kChunkFrames), &chunk);
            if (quiet != nullptr) chunk.resize(2 * quiet->Keep(chunk));
            gain.Apply(&chunk);
            written = options.normalize ? spill.Take(chunk, error) : sink.Take(chunk, stats, error);
            if (options.progress) {
                const double done = static_cast<double>(opl.RenderedFrames()) / options.rate;
                options.progress(std::min(done, total), total);
            }
        }
    };
    // Renders up to a time, then stamps what follows with that time.
    auto advance = [&](double seconds) {
        const uint64_t until = frameAt(seconds);
        renderTo(until, nullptr);
        kernel::SynthSetTime(std::max<uint64_t>(until, opl.RenderedFrames()));
    };

    Sequencer sequencer(driver.Entry().modMessage);
    if (!sequencer.Open(error)) return false;
    for (const MidiEvent& event : file.events) {
        if (!written) return false;
        if (event.seconds > musicEnd) break;
        advance(event.seconds);
        sequencer.Send(event);
    }
    advance(musicEnd);
    // The notes still sounding (a render cut short, a file that ends without its note-offs)
    // are keyed off before the tail, so that it plays their releases and the render ends
    // faded, not cut.
    sequencer.Close();
    if (options.tailSeconds) {
        renderTo(frameAt(musicEnd + *options.tailSeconds), nullptr);
    } else {
        QuietEnd quiet(options.rate);
        renderTo(frameAt(musicEnd + kMaxTailSeconds), &quiet);
    }
    if (!written) return false;

    stats->musicSeconds = musicEnd;
    stats->gainDb = options.gainDb;
    stats->clipped = gain.Clipped();
    if (options.normalize) {
        // The peak is known now: the kept render goes out at the level that puts it there.
        stats->gainDb = spill.Peak() > 0 ? kNormalizeDbfs - Dbfs(spill.Peak()) : 0;
        Gain normal(stats->gainDb);
        if (!spill.Replay(
                [&](std::vector<int16_t>* kept) {
                    normal.Apply(kept);
                    return sink.Take(*kept, stats, error);
                },
                error)) {
            return false;
        }
        stats->clipped = normal.Clipped();
    }
    stats->refused = sequencer.Refused();
    stats->registerWrites = opl.WriteCount();
    if (options.progress) options.progress(total, total);
    if (!sink.Finish(stats, error)) return false;
    if (!options.fmLogPath.empty()) {
        std::ostringstream text;
        text << "# frame register value (hexadecimal), frames at " << options.rate << " Hz\n"
             << chip::FormatLog(opl.LogWithBatches());
        if (!log.Write(text.str(), error)) return false;
    }
    return log.Commit(error) && sink.Commit(error);
}

}  // namespace host
