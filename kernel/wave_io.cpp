// Sinks and sources of the wave devices: memory, WAV files (libsndfile), a tone.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "kernel/wave.h"

namespace kernel {

// ---- Memory and null sinks ---------------------------------------------------------------------

void MemorySink::Begin(const WAVEFORMATEX& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes of earlier streams are kept, so after a change of format this describes only the
    // latest part of them.
    format_ = format;
}

void MemorySink::Write(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + size);
}

std::vector<uint8_t> MemorySink::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can read it while playback goes on adding
    // bytes.
    return bytes_;
}

size_t MemorySink::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
}

WAVEFORMATEX MemorySink::Format() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

void MemorySink::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The format is kept.
    bytes_.clear();
}

// Relaxed order is enough because no other data is read on the strength of this count.
void NullSink::Write(const uint8_t*, size_t size) { size_.fetch_add(size, std::memory_order_relaxed); }

uint64_t NullSink::Size() const { return size_.load(std::memory_order_relaxed); }

// ---- WAV file sink -----------------------------------------------------------------------------

struct WavFileSink::File {
    // Null after Close. The File object itself stays, so a later Begin does not open the path
    // again and overwrite the finished file.
    SNDFILE* handle = nullptr;
    std::vector<uint8_t> partial;  // bytes of a frame not yet whole (libsndfile takes frames)
    bool accepting = false;        // the current stream has the file's format
};

WavFileSink::WavFileSink(std::string path) : path_(std::move(path)) {}

WavFileSink::WavFileSink(int fd, std::string name, uint64_t expectedBytes)
    : path_(std::move(name)), fd_(fd), large_(expectedBytes > kRiffDataLimit) {}

WavFileSink::~WavFileSink() { Close(nullptr); }

void WavFileSink::Begin(const WAVEFORMATEX& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        file_->partial.clear();
        file_->accepting = format.nChannels == format_.nChannels &&
                           format.wBitsPerSample == format_.wBitsPerSample &&
                           format.nSamplesPerSec == format_.nSamplesPerSec;
        if (!file_->accepting && error_.empty()) {
            error_ = path_ + ": a later stream had another format and was not written";
        }
        return;
    }
    if (!error_.empty()) return;
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.nSamplesPerSec);
    info.channels = format.nChannels;
    info.format = (large_ ? SF_FORMAT_RF64 : SF_FORMAT_WAV) |
                  (format.wBitsPerSample == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
    SNDFILE* handle = fd_ >= 0 ? sf_open_fd(fd_, SFM_WRITE, &info, SF_TRUE) : sf_open(path_.c_str(), SFM_WRITE, &info);
    fd_ = -1;  // libsndfile has it now, and closes it
    if (handle == nullptr) {
        error_ = "cannot write " + path_ + ": " + sf_strerror(nullptr);
        return;
    }
    if (large_) sf_command(handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    file_ = std::make_unique<File>();
    file_->handle = handle;
    file_->accepting = true;
    format_ = format;
}

void WavFileSink::Write(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_ || !file_->accepting || file_->handle == nullptr) return;
    if (!large_ && size_ + size > kRiffDataLimit) {
        // Its header would wrap and the file read as a short one.
        if (error_.empty()) error_ = "cannot write " + path_ + ": a WAV file holds at most 4 GiB of samples";
        file_->accepting = false;
        return;
    }
    const size_t frame = format_.nBlockAlign;
    std::vector<uint8_t>& partial = file_->partial;
    // Complete a frame left over from the last write first.
    while (!partial.empty() && size != 0) {
        partial.push_back(*data++);
        --size;
        if (partial.size() == frame) {
            if (sf_write_raw(file_->handle, partial.data(), static_cast<sf_count_t>(frame)) !=
                    static_cast<sf_count_t>(frame) &&
                error_.empty()) {
                error_ = "cannot write " + path_ + ": " + sf_strerror(file_->handle);
            }
            size_ += frame;
            partial.clear();
        }
    }
    size_t whole = size - size % frame;
    if (whole != 0) {
        sf_count_t written = sf_write_raw(file_->handle, data, static_cast<sf_count_t>(whole));
        if (written != static_cast<sf_count_t>(whole) && error_.empty()) {
            error_ = "cannot write " + path_ + ": " + sf_strerror(file_->handle);
        }
        size_ += whole;
    }
    partial.insert(partial.end(), data + whole, data + size);
}

bool WavFileSink::Close(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ && file_->handle != nullptr) {
        const int status = sf_close(file_->handle);
        if (status != 0 && error_.empty()) {
            error_ = "cannot finish " + path_ + ": " + sf_error_number(status);
        }
        file_->handle = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (error && !error_.empty()) *error = error_;
    return error_.empty();
}

uint64_t WavFileSink::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

bool WavFileSink::Failed(std::string* error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error) *error = error_;
    return !error_.empty();
}

// ---- Tone source --------------------------------------------------------------------------------

// The core makes the tone (the NT driver serves the same bytes).
ToneSource::ToneSource(double frequency, double amplitude) {
    // The core takes whole numbers: 440.0 Hz becomes 440000 mHz and an amplitude of 0.5 becomes
    // 32768 of 65536. Negative frequencies become 0 and amplitudes are held to 0..1 before the
    // conversion.
    CoreToneInit(&tone_, static_cast<uint64_t>(std::llround(std::max(frequency, 0.0) * 1000.0)),
                 static_cast<uint32_t>(std::lround(std::clamp(amplitude, 0.0, 1.0) * 65536.0)));
}

void ToneSource::Begin(const WAVEFORMATEX& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    CoreToneBegin(&tone_, &format);
}

void ToneSource::Read(uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    CoreToneRead(&tone_, data, size);
}

// ---- WAV file source ------------------------------------------------------------------------------

struct WavFileSource::File {
    SNDFILE* handle = nullptr;
    std::vector<uint8_t> converted;  // frames read and converted, not yet handed out
    // Bytes of `converted` already handed out; when it equals the size, Read must fetch more.
    size_t used = 0;
};

std::shared_ptr<WavFileSource> WavFileSource::Open(const std::string& path, std::string* error) {
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &info);
    if (handle == nullptr) {
        if (error) *error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    // The private constructor rules out make_shared. Open also sets file_ before anyone else sees
    // the object, so Begin and Read use it unchecked.
    std::shared_ptr<WavFileSource> source(new WavFileSource);
    source->file_ = std::make_unique<File>();
    source->file_->handle = handle;
    source->rate_ = static_cast<unsigned>(info.samplerate);
    source->channels_ = static_cast<unsigned>(info.channels);
    return source;
}

WavFileSource::~WavFileSource() {
    if (file_ && file_->handle != nullptr) sf_close(file_->handle);
}

void WavFileSource::Begin(const WAVEFORMATEX& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    // Leftover bytes are in the old stream's layout and cannot be used. The file is not rewound:
    // the new stream goes on from the next unread frame.
    file_->converted.clear();
    file_->used = 0;
}

void WavFileSource::Read(uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    constexpr sf_count_t kChunkFrames = 1024;
    const unsigned outChannels = format_.nChannels;
    const unsigned bytesPerSample = format_.wBitsPerSample / 8;
    size_t done = 0;
    while (done < size) {
        File& file = *file_;
        if (file.used == file.converted.size()) {
            file.converted.clear();
            file.used = 0;
            // libsndfile counts frames here, so the buffer needs one short per channel of the
            // file: 1024 stereo frames take 2048.
            std::vector<short> samples(static_cast<size_t>(kChunkFrames) * channels_);
            sf_count_t frames = finished_ || outChannels == 0
                                    ? 0
                                    : sf_readf_short(file.handle, samples.data(), kChunkFrames);
            // At the end or on a read error the rest of the buffer becomes silence, so the caller
            // still gets all `size` bytes. Later reads skip the file.
            if (frames <= 0) {
                finished_ = true;
                std::fill(data + done, data + size, CoreWaveSilence(&format_));
                return;
            }
            // Sized for the stream, not the file: 1024 frames give 4096 bytes as 16-bit stereo but
            // 1024 as 8-bit mono. The loop below must write exactly this many.
            file.converted.resize(static_cast<size_t>(frames) * outChannels * bytesPerSample);
            uint8_t* out = file.converted.data();
            for (sf_count_t f = 0; f < frames; ++f) {
                const short* in = samples.data() + f * channels_;
                for (unsigned channel = 0; channel < outChannels; ++channel) {
                    // An int, so that two loud samples can be added without overflow: (30000 +
                    // 30000) / 2 is 30000.
                    int value;
                    if (channels_ >= outChannels) {
                        // Fewer channels wanted: a mono stream hears both sides mixed.
                        value = outChannels == 1 && channels_ >= 2 ? (in[0] + in[1]) / 2 : in[channel];
                    } else {
                        value = in[0];  // mono file into a stereo stream: both sides
                    }
                    // 8-bit samples are unsigned around 128: -32768 becomes 0, 0 becomes 128 and
                    // 32767 becomes 255. 16-bit samples go out low byte first, so -2 (0xFFFE) is
                    // FE, FF.
                    if (bytesPerSample == 1) {
                        *out++ = static_cast<uint8_t>((value >> 8) + 128);
                    } else {
                        *out++ = static_cast<uint8_t>(value & 0xFF);
                        *out++ = static_cast<uint8_t>((static_cast<unsigned>(value) >> 8) & 0xFF);
                    }
                }
            }
        }
        // What is not taken waits for the next call. From 4096 converted bytes, a read of 3000
        // leaves 1096; the next read of 3000 takes those, then converts another chunk for the
        // other 1904.
        size_t take = std::min(file.converted.size() - file.used, size - done);
        std::copy(file.converted.begin() + static_cast<std::ptrdiff_t>(file.used),
                  file.converted.begin() + static_cast<std::ptrdiff_t>(file.used + take), data + done);
        file.used += take;
        done += take;
    }
}

bool WavFileSource::Finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Becomes true when a Read finds no more frames, not when the last frame is handed out.
    return finished_;
}

}  // namespace kernel
