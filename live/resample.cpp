// Sound from one rate to another (see live.h): libsamplerate's converter, for the wave
// devices' streams and for a render played on an output of another rate.

#include <samplerate.h>

#include <algorithm>

#include "live/live.h"

namespace live {

namespace {

constexpr int kConverter = SRC_SINC_MEDIUM_QUALITY;
constexpr size_t kResampleBlock = 4096;  // frames converted per call
// A pull renders this many frames more than the frames asked for make, so that the
// converter's output covers a period in one render; the few left over start the next.
constexpr size_t kPullMargin = 2;
// At most this many renders a period: a converter that makes nothing (one that could not
// be made) leaves the period silent rather than holding the output's thread for ever.
constexpr int kMaxPulls = 8;

}  // namespace

// ---- Resampler ----------------------------------------------------------------------------------

Resampler::Resampler(unsigned from, unsigned to) : ratio_(static_cast<double>(to) / from) {
    int status = 0;
    state_ = src_new(kConverter, 2, &status);
}

Resampler::~Resampler() {
    if (state_ != nullptr) src_delete(state_);
}

void Resampler::Process(const int16_t* stereo, size_t frames, bool last, std::vector<int16_t>* result) {
    result->clear();
    if (state_ == nullptr) return;
    in_.resize(std::max<size_t>(2, frames * 2));  // never a null pointer, even for none
    src_short_to_float_array(stereo, in_.data(), static_cast<int>(frames * 2));
    size_t done = 0;
    for (;;) {
        const size_t chunk = std::min(kResampleBlock, frames - done);
        out_.resize(static_cast<size_t>((chunk + 64) * ratio_ + 64) * 2);
        SRC_DATA data{};
        data.data_in = in_.data() + done * 2;
        data.input_frames = static_cast<long>(chunk);
        data.data_out = out_.data();
        data.output_frames = static_cast<long>(out_.size() / 2);
        data.src_ratio = ratio_;
        data.end_of_input = last ? 1 : 0;
        if (src_process(state_, &data) != 0) return;
        const size_t made = static_cast<size_t>(data.output_frames_gen) * 2;
        const size_t at = result->size();
        result->resize(at + made);
        src_float_to_short_array(out_.data(), result->data() + at, static_cast<int>(made));
        done += static_cast<size_t>(data.input_frames_used);
        // At the end the converter hands out what it holds over as many calls as it
        // needs; otherwise a call that takes nothing and makes nothing is the end.
        const bool progress = data.input_frames_used > 0 || made > 0;
        if (!progress || (!last && done >= frames)) break;
    }
}

// ---- A render at another rate ---------------------------------------------------------------------

namespace {

// What one output's thread keeps between its periods.
struct PulledRender {
    PulledRender(RenderFn source, unsigned from, unsigned to)
        : render(std::move(source)), from(from), to(to), converter(from, to) {}

    void Render(int16_t* stereo, size_t frames) {
        size_t have = (ready.size() - head) / 2;
        for (int pull = 0; have < frames && pull < kMaxPulls; ++pull) {
            const size_t pulled = ((frames - have) * from + to - 1) / to + kPullMargin;
            source.resize(pulled * 2);
            render(source.data(), pulled);
            converter.Process(source.data(), pulled, false, &converted);
            ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
            ready.insert(ready.end(), converted.begin(), converted.end());
            have = ready.size() / 2;
        }
        const size_t copied = std::min(have, frames);
        const auto start = ready.begin() + static_cast<std::ptrdiff_t>(head);
        std::copy(start, start + static_cast<std::ptrdiff_t>(copied * 2), stereo);
        head += copied * 2;
        std::fill(stereo + copied * 2, stereo + frames * 2, int16_t{0});
    }

    RenderFn render;
    const unsigned from;
    const unsigned to;
    Resampler converter;
    std::vector<int16_t> source;     // frames at `from`, as rendered
    std::vector<int16_t> converted;  // what the converter made of them
    std::vector<int16_t> ready;      // frames at `to` not played yet, from `head` on
    size_t head = 0;
};

}  // namespace

RenderFn RenderAtRate(RenderFn render, unsigned from, unsigned to) {
    if (from == to) return render;
    auto pulled = std::make_shared<PulledRender>(std::move(render), from, to);
    return [pulled](int16_t* stereo, size_t frames) { pulled->Render(stereo, frames); };
}

}  // namespace live
