// The card's FM chip rendered into a sound output (see live.h).

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "chip/chip.h"
#include "kernel/kernel.h"
#include "live/live.h"

namespace live {

ChipOutput::ChipOutput(unsigned rate, uint32_t period) : rate_(rate) {
    block_.reserve(static_cast<size_t>(period) * 2 * 4);
}

ChipOutput::~ChipOutput() { kernel::SynthStopFollowing(); }

void ChipOutput::Render(int16_t* stereo, size_t frames) {
    chip::Opl3& opl = kernel::SynthChip();
    // What arrives from now on falls into the next period, at its place in this one.
    kernel::SynthFollowOutput(opl.RenderedFrames() + frames, rate_, static_cast<uint32_t>(frames));
    block_.clear();
    opl.Render(frames, &block_);
    const size_t samples = std::min(block_.size(), frames * 2);
    std::memcpy(stereo, block_.data(), samples * sizeof(int16_t));
    std::fill(stereo + samples, stereo + frames * 2, int16_t{0});

    std::lock_guard<std::mutex> lock(mutex_);
    // The run of quiet frames that ends this block.
    size_t loud = frames;
    while (loud > 0 && std::abs(stereo[2 * loud - 2]) <= quietLevel_ &&
           std::abs(stereo[2 * loud - 1]) <= quietLevel_) {
        --loud;
    }
    quietFrames_ = loud == 0 ? quietFrames_ + frames : frames - loud;
    rendered_.notify_all();
}

bool ChipOutput::WaitQuiet(int level, uint64_t quiet, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    quietLevel_ = level;
    quietFrames_ = 0;
    return rendered_.wait_for(lock, timeout, [&] { return quietFrames_ >= quiet; });
}

}  // namespace live
