// MIDI to WAV through the driver and the emulated chip.

#include "host/render.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "chip/chip.h"
#include "host/sequencer.h"
#include "kernel/kernel.h"

namespace host {

namespace {

constexpr size_t kChunkFrames = 4096;

// ---- Outputs that replace what was there only when they are complete --------------------
// An output is written under a name of its own next to its place and renamed over it at
// the end, so that a render that fails or is interrupted leaves the file that was there.
// The names of outputs in progress are kept where a signal handler can remove them.
constexpr int kMaxPending = 2;  // the WAV file and the register log
char gPendingNames[kMaxPending][4096];
volatile sig_atomic_t gPendingUsed[kMaxPending];

void RemovePendingAndStop(int signal) {
    for (int i = 0; i < kMaxPending; ++i) {
        if (gPendingUsed[i]) unlink(gPendingNames[i]);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Removes the outputs in progress when the user interrupts the render.
class InterruptCleanup {
public:
    InterruptCleanup() {
        struct sigaction action = {};
        action.sa_handler = RemovePendingAndStop;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~InterruptCleanup() {
        for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    }

private:
    static constexpr int kSignalCount = 3;
    static constexpr int kSignals[kSignalCount] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[kSignalCount];
};

class PendingFile {
public:
    ~PendingFile() { Discard(); }
    // Creates the file under its own name; its descriptor, or -1 with a message.
    int Create(const std::string& path, std::string* error) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (fs::is_directory(status)) {
            *error = path + ": a folder, not a file";
            return -1;
        }
        if (fs::exists(status) && !fs::is_regular_file(status)) {
            // A device or a pipe (/dev/null, /dev/stdout ...): written in place, as there
            // is no file there to keep.
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) *error = "cannot write " + path + ": " + std::strerror(errno);
            return fd;
        }
        if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return -1;
        }
        // Through a link, the file it names is the one replaced.
        path_ = path;
        if (fs::is_symlink(fs::symlink_status(path, ec))) {
            const fs::path target = fs::canonical(path, ec);
            if (!ec) path_ = target.string();
        }
        std::string temporary = path_ + "." + std::to_string(getpid()) + ".part";
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return -1;
        }
        temporary_ = std::move(temporary);
        for (slot_ = 0; slot_ < kMaxPending && gPendingUsed[slot_]; ++slot_) {
        }
        if (slot_ < kMaxPending && temporary_.size() < sizeof(gPendingNames[slot_])) {
            std::memcpy(gPendingNames[slot_], temporary_.c_str(), temporary_.size() + 1);
            gPendingUsed[slot_] = 1;
        } else {
            slot_ = -1;
        }
        return fd;
    }
    // Puts the finished file in its place.
    bool Commit(std::string* error) {
        if (temporary_.empty()) return true;
        if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
            *error = "cannot write " + path_ + ": " + std::strerror(errno);
            Discard();
            return false;
        }
        Forget();
        return true;
    }
    void Discard() {
        if (!temporary_.empty()) unlink(temporary_.c_str());
        Forget();
    }

private:
    void Forget() {
        if (slot_ >= 0) gPendingUsed[slot_] = 0;
        slot_ = -1;
        temporary_.clear();
    }

    std::string path_;
    std::string temporary_;
    int slot_ = -1;
};

class WavSink {
public:
    ~WavSink() {
        if (file_ != nullptr) sf_close(file_);
    }
    bool Open(const std::string& path, unsigned rate, std::string* error) {
        if (path.empty()) return true;
        const int fd = output_.Create(path, error);
        if (fd < 0) return false;
        SF_INFO info = {};
        info.samplerate = static_cast<int>(rate);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (file_ == nullptr) {
            *error = "cannot write " + path + ": " + sf_strerror(nullptr);
            close(fd);
            return false;
        }
        path_ = path;
        return true;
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
        if (file_ != nullptr && !stereo.empty()) {
            const sf_count_t frames = static_cast<sf_count_t>(stereo.size() / 2);
            if (sf_writef_short(file_, stereo.data(), frames) != frames) {
                *error = "cannot write " + path_ + ": " + sf_strerror(file_);
                return false;
            }
        }
        return true;
    }
    // Completes the file; it takes its place with Commit.
    bool Finish(RenderStats* stats, std::string* error) {
        for (int side = 0; side < 2; ++side) {
            stats->rms[side] = stats->frames ? std::sqrt(sum_[side] / static_cast<double>(stats->frames)) : 0;
        }
        if (file_ != nullptr) {
            const int status = sf_close(file_);
            file_ = nullptr;
            if (status != 0) {
                *error = "cannot finish " + path_ + ": " + sf_error_number(status);
                return false;
            }
        }
        return true;
    }
    bool Commit(std::string* error) { return output_.Commit(error); }

private:
    PendingFile output_;
    std::string path_;
    SNDFILE* file_ = nullptr;
    double sum_[2] = {0, 0};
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

bool RenderMidi(const Driver& driver, const MidiFile& file, const std::string& wavPath,
                const RenderOptions& options, RenderStats* stats, std::string* error) {
    *stats = RenderStats{};
    InterruptCleanup cleanup;
    WavSink sink;
    LogSink log;
    if (!sink.Open(wavPath, options.rate, error) || !log.Open(options.fmLogPath, error)) return false;

    kernel::SynthUseChip(options.rate, options.emulator);
    chip::Opl3& opl = kernel::SynthChip();
    opl.SetLogging(!options.fmLogPath.empty());

    const double musicEnd = options.maxSeconds > 0 ? std::min(options.maxSeconds, file.durationSeconds)
                                                   : file.durationSeconds;
    const double total = musicEnd + options.tailSeconds;
    std::vector<int16_t> chunk;
    bool written = true;
    // Renders up to a time, in chunks, then stamps what follows with that time.
    auto advance = [&](double seconds) {
        const uint64_t until = static_cast<uint64_t>(std::llround(seconds * options.rate));
        while (written && opl.RenderedFrames() < until) {
            chunk.clear();
            opl.RenderUntil(std::min<uint64_t>(until, opl.RenderedFrames() + kChunkFrames), &chunk);
            written = sink.Take(chunk, stats, error);
            if (options.progress) options.progress(static_cast<double>(opl.RenderedFrames()) / options.rate, total);
        }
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
    sequencer.Close();  // the key-offs of notes still sounding
    advance(total);
    if (!written) return false;

    stats->refused = sequencer.Refused();
    stats->registerWrites = opl.WriteCount();
    if (!sink.Finish(stats, error)) return false;
    if (!options.fmLogPath.empty()) {
        std::ostringstream text;
        text << "# frame register value (hexadecimal), frames at " << options.rate << " Hz\n"
             << chip::FormatLog(opl.Log());
        if (!log.Write(text.str(), error)) return false;
    }
    return log.Commit(error) && sink.Commit(error);
}

}  // namespace host
