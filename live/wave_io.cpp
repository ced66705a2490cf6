// The wave devices' samples to and from live streams (see live.h). Samples move as
// interleaved stereo 16-bit frames; libsamplerate converts between rates.

#include <samplerate.h>

#include <algorithm>
#include <cstring>

#include "live/live.h"

namespace live {

namespace {

constexpr int kConverter = SRC_SINC_MEDIUM_QUALITY;
constexpr size_t kResampleBlock = 4096;  // frames converted per call

// The device's bytes (PCM 8 or 16 bits, one or two channels) as stereo 16-bit frames.
void ToStereo(const WAVEFORMATEX& format, const uint8_t* data, size_t size, std::vector<int16_t>* out) {
    const size_t align = std::max<size_t>(1, format.nBlockAlign);
    const size_t frames = size / align;
    const bool eight = format.wBitsPerSample == 8;
    const bool mono = format.nChannels == 1;
    out->resize(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        int16_t side[2];
        for (int c = 0; c < 2; ++c) {
            const size_t channel = mono ? 0 : static_cast<size_t>(c);
            const uint8_t* at = data + f * align + channel * (eight ? 1 : 2);
            side[c] = eight ? static_cast<int16_t>((at[0] - 128) * 256)
                            : static_cast<int16_t>(at[0] | (at[1] << 8));
        }
        (*out)[2 * f] = side[0];
        (*out)[2 * f + 1] = side[1];
    }
}

// Stereo frames as the device's bytes.
void FromStereo(const WAVEFORMATEX& format, const int16_t* stereo, size_t frames, uint8_t* data) {
    const size_t align = std::max<size_t>(1, format.nBlockAlign);
    const bool eight = format.wBitsPerSample == 8;
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < format.nChannels && c < 2; ++c) {
            const int value = format.nChannels == 1 ? (stereo[2 * f] + stereo[2 * f + 1]) / 2 : stereo[2 * f + c];
            uint8_t* at = data + f * align + c * (eight ? 1 : 2);
            if (eight) {
                at[0] = static_cast<uint8_t>((value >> 8) + 128);
            } else {
                at[0] = static_cast<uint8_t>(value & 0xFF);
                at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
            }
        }
    }
}

}  // namespace

// A stereo converter from one rate to another.
struct Resampler {
    SRC_STATE* state = nullptr;
    double ratio = 1.0;
    std::vector<float> in;
    std::vector<float> out;

    Resampler(unsigned from, unsigned to) : ratio(static_cast<double>(to) / from) {
        int status = 0;
        state = src_new(kConverter, 2, &status);
    }
    ~Resampler() {
        if (state != nullptr) src_delete(state);
    }
    // Converts `frames` stereo frames (none with `last`, to empty what it holds).
    void Process(const int16_t* stereo, size_t frames, bool last, std::vector<int16_t>* result) {
        result->clear();
        if (state == nullptr) return;
        in.resize(std::max<size_t>(2, frames * 2));  // never a null pointer, even for none
        src_short_to_float_array(stereo, in.data(), static_cast<int>(frames * 2));
        size_t done = 0;
        for (;;) {
            const size_t chunk = std::min(kResampleBlock, frames - done);
            out.resize(static_cast<size_t>((chunk + 64) * ratio + 64) * 2);
            SRC_DATA data{};
            data.data_in = in.data() + done * 2;
            data.input_frames = static_cast<long>(chunk);
            data.data_out = out.data();
            data.output_frames = static_cast<long>(out.size() / 2);
            data.src_ratio = ratio;
            data.end_of_input = last ? 1 : 0;
            if (src_process(state, &data) != 0) return;
            const size_t made = static_cast<size_t>(data.output_frames_gen) * 2;
            const size_t at = result->size();
            result->resize(at + made);
            src_float_to_short_array(out.data(), result->data() + at, static_cast<int>(made));
            done += static_cast<size_t>(data.input_frames_used);
            // At the end the converter hands out what it holds over as many calls as it
            // needs; otherwise a call that takes nothing and makes nothing is the end.
            const bool progress = data.input_frames_used > 0 || made > 0;
            if (!progress || (!last && done >= frames)) break;
        }
    }
};

struct LiveSink::Resampler : live::Resampler {
    using live::Resampler::Resampler;
};
struct LiveSource::Resampler : live::Resampler {
    using live::Resampler::Resampler;
};

// ---- LiveSink ------------------------------------------------------------------------------------

LiveSink::LiveSink(unsigned outputRate) : outputRate_(outputRate) {}
LiveSink::~LiveSink() = default;

void LiveSink::Begin(const WAVEFORMATEX& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    draining_ = false;
    resampler_.reset();
    if (format.nSamplesPerSec != 0 && format.nSamplesPerSec != outputRate_) {
        resampler_ = std::make_unique<Resampler>(format.nSamplesPerSec, outputRate_);
    }
}

void LiveSink::Write(const uint8_t* data, size_t size) {
    std::vector<int16_t> stereo;
    std::lock_guard<std::mutex> lock(mutex_);
    ToStereo(format_, data, size, &stereo);
    if (resampler_) {
        std::vector<int16_t> converted;
        resampler_->Process(stereo.data(), stereo.size() / 2, false, &converted);
        Push(converted);
    } else {
        Push(stereo);
    }
}

// Called with mutex_ held.
void LiveSink::Push(const std::vector<int16_t>& stereo) {
    if (head_ > 0 && head_ * 2 > queue_.size()) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    queue_.insert(queue_.end(), stereo.begin(), stereo.end());
}

void LiveSink::Render(int16_t* stereo, size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t waiting = (queue_.size() - head_) / 2;
    if (!playing_ && waiting > 0 && (waiting >= prefill_ || draining_)) playing_ = true;
    size_t copied = 0;
    if (playing_) {
        copied = std::min(waiting, frames);
        std::memcpy(stereo, queue_.data() + head_, copied * 2 * sizeof(int16_t));
        head_ += copied * 2;
        played_frames_ += copied;
        if (copied < frames && !draining_) {
            // The device fell behind: fill in, and wait for a prefill again.
            gaps_ += frames - copied;
            playing_ = false;
        }
    }
    std::fill(stereo + copied * 2, stereo + frames * 2, int16_t{0});
    played_.notify_all();
}

void LiveSink::SetPrefill(size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    prefill_ = frames;
}

uint64_t LiveSink::Played() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return played_frames_;
}

uint64_t LiveSink::Gaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gaps_;
}

void LiveSink::Drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resampler_) {
        std::vector<int16_t> rest;
        resampler_->Process(nullptr, 0, true, &rest);
        Push(rest);
    }
    draining_ = true;
}

bool LiveSink::WaitPlayed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return played_.wait_for(lock, timeout, [this] { return head_ >= queue_.size(); });
}

// ---- LiveSource ------------------------------------------------------------------------------------

LiveSource::LiveSource(unsigned inputRate) : inputRate_(inputRate) {}
LiveSource::~LiveSource() = default;

void LiveSource::Begin(const WAVEFORMATEX& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    queue_.clear();
    head_ = 0;
    filling_ = false;
    read_ = heard_ = gaps_ = 0;
    resampler_.reset();
    if (format.nSamplesPerSec != 0 && format.nSamplesPerSec != inputRate_) {
        resampler_ = std::make_unique<Resampler>(inputRate_, format.nSamplesPerSec);
    }
    // The recording starts with what the input heard just before it.
    std::vector<int16_t> recent;
    recent.swap(recent_);
    Convert(&recent);
    queue_ = std::move(recent);
}

void LiveSource::SetPrefill(size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    prefill_ = frames;
}

// Called with mutex_ held: input-rate stereo frames to the recording's rate.
void LiveSource::Convert(std::vector<int16_t>* stereo) {
    if (!resampler_) return;
    std::vector<int16_t> converted;
    resampler_->Process(stereo->data(), stereo->size() / 2, false, &converted);
    stereo->swap(converted);
}

void LiveSource::Capture(const int16_t* samples, size_t frames, unsigned channels) {
    std::vector<int16_t> stereo(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        stereo[2 * f] = samples[f * channels];
        stereo[2 * f + 1] = samples[f * channels + (channels > 1 ? 1 : 0)];
    }
    std::lock_guard<std::mutex> lock(mutex_);
    captured_ += frames;
    if (format_.nSamplesPerSec == 0) {
        // No recording has begun: the last prefill's worth is kept for the one that begins.
        recent_.insert(recent_.end(), stereo.begin(), stereo.end());
        if (recent_.size() > prefill_ * 2) {
            recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(prefill_ * 2));
        }
        return;
    }
    Convert(&stereo);
    if (head_ > 0 && head_ * 2 > queue_.size()) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    queue_.insert(queue_.end(), stereo.begin(), stereo.end());
}

void LiveSource::Read(uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t align = std::max<size_t>(1, format_.nBlockAlign);
    const size_t frames = size / align;
    const size_t prefill = inputRate_ != 0 ? static_cast<size_t>(uint64_t{prefill_} * format_.nSamplesPerSec / inputRate_) : 0;
    const size_t waiting = (queue_.size() - head_) / 2;
    if (filling_ && waiting >= prefill) filling_ = false;
    const size_t have = filling_ ? 0 : std::min(frames, waiting);
    FromStereo(format_, queue_.data() + head_, have, data);
    head_ += have * 2;
    read_ += have;
    if (have > 0) heard_ = read_;
    // What the input has not delivered yet is silence, as a line with nothing on it; the
    // buffer fills to the prefill again before the input is heard again.
    if (have < frames) {
        std::vector<int16_t> silence((frames - have) * 2, 0);
        FromStereo(format_, silence.data(), frames - have, data + have * align);
        gaps_ += frames - have;
        read_ += frames - have;
        filling_ = true;
    }
    std::memset(data + frames * align, 0, size - frames * align);
}

uint64_t LiveSource::Gaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gaps_;
}

uint64_t LiveSource::Heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
}

uint64_t LiveSource::Captured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_;
}

}  // namespace live
