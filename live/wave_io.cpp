// The wave devices' samples to and from live streams (see live.h). Samples move as
// interleaved stereo 16-bit frames; a Resampler converts between rates.

#include <algorithm>
#include <cstring>

#include "live/live.h"

namespace live {

namespace {

// The device's bytes (PCM 8 or 16 bits, one or two channels) as stereo 16-bit frames.
void ToStereo(const WAVEFORMATEX& format, const uint8_t* data, size_t size, std::vector<int16_t>* out) {
    // A zero block size counts as 1, so the division is defined. Bytes short of a whole frame are
    // dropped: 10 bytes at 4 per frame give 2 frames.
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
            // 8-bit samples are unsigned around 128, so 0 becomes -32768, 128 becomes 0 and 255
            // becomes 32512. 16-bit samples are read low byte first, whatever the machine's byte
            // order.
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
            // Mono is the average of both sides; the sum is made in int, so two samples of 32767
            // do not overflow.
            const int value = format.nChannels == 1 ? (stereo[2 * f] + stereo[2 * f + 1]) / 2 : stereo[2 * f + c];
            uint8_t* at = data + f * align + c * (eight ? 1 : 2);
            if (eight) {
                // The reverse of the scaling in ToStereo: -32768 gives 0, 0 gives 128 and 32767
                // gives 255.
                at[0] = static_cast<uint8_t>((value >> 8) + 128);
            } else {
                at[0] = static_cast<uint8_t>(value & 0xFF);
                at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
            }
        }
    }
}

}  // namespace

// ---- LiveSink ------------------------------------------------------------------------------------

LiveSink::LiveSink(unsigned outputRate) : outputRate_(outputRate) {}
// Defined here, where the nested Resampler is complete, because destroying resampler_ needs its
// full type.
LiveSink::~LiveSink() = default;

// Frames already queued stay and still play, since they are at the output rate. A new converter is
// made so that nothing held from the previous stream leaks into this one.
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
    // The converter may hold back some frames for its filter; they come out with later writes or
    // in Drain.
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
    // head_ counts the samples already played at the front of queue_. They are erased only once
    // they exceed half of it, so a move shifts fewer samples than it frees: with head_ at 6000 of
    // 10000, 4000 move.
    if (head_ > 0 && head_ * 2 > queue_.size()) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    queue_.insert(queue_.end(), stereo.begin(), stereo.end());
}

void LiveSink::Render(int16_t* stereo, size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t waiting = (queue_.size() - head_) / 2;
    // Playing starts once a prefill has gathered, or at once when draining, as no more may come.
    // With a prefill of 1024, 500 waiting frames stay silent until Drain is called.
    if (!playing_ && waiting > 0 && (waiting >= prefill_ || draining_)) playing_ = true;
    size_t copied = 0;
    if (playing_) {
        copied = std::min(waiting, frames);
        std::memcpy(stereo, queue_.data() + head_, copied * 2 * sizeof(int16_t));
        head_ += copied * 2;
        played_frames_ += copied;
        // With 300 frames waiting for a block of 512, 300 are played and 212 count as gaps. While
        // draining, running out is the expected end and is not counted.
        if (copied < frames && !draining_) {
            // The device fell behind: fill in, and wait for a prefill again.
            gaps_ += frames - copied;
            playing_ = false;
        }
    }
    // Covers the rest of a short block, and the whole block when not playing, so the caller's
    // buffer is filled either way.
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

// The converter's tail is queued and draining_ set under one lock, so Render cannot see the
// draining state without the tail.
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
    // True at once for an empty queue, false if the timeout passes first. Only Render moves head_
    // forward, so the stream must be running; without Drain first, a remainder shorter than the
    // prefill can sit unplayed until the timeout.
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
