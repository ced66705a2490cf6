// The card's FM chip rendered into a sound output (see live.h).

#include "chip/chip.h"
#include "kernel/kernel.h"
#include "live/live.h"

namespace live {

ChipOutput::ChipOutput(unsigned rate, int quietLevel) : rate_(rate), quietLevel_(quietLevel) {}

ChipOutput::~ChipOutput() { kernel::SynthStopFollowing(); }

void ChipOutput::Render(int16_t* stereo, size_t frames) {
    chip::Opl3& opl = kernel::SynthChip();
    const uint64_t start = opl.RenderedFrames();
    // What arrives from now on falls into the next period, at its place in this one.
    kernel::SynthFollowOutput(start + frames, rate_, static_cast<uint32_t>(frames));
    opl.RenderBlock(stereo, frames);

    // The run of quiet frames that ends this block.
    size_t loud = frames;
    while (loud > 0 && chip::AboveRest(stereo[2 * loud - 2]) <= quietLevel_ &&
           chip::AboveRest(stereo[2 * loud - 1]) <= quietLevel_) {
        --loud;
    }
    const uint64_t end = start + frames;
    if (loud != 0) quietFrom_.store(start + loud, std::memory_order_relaxed);
    end_.store(end, std::memory_order_release);
    periods_.Advance();
}

bool ChipOutput::WaitQuiet(uint64_t quiet, std::chrono::milliseconds timeout) {
    // Whatever the device has been sent is stamped no later than this: the quiet that counts
    // comes after it.
    const uint64_t from = kernel::SynthTime();
    return periods_.WaitFor(timeout, [&] {
        const uint64_t end = end_.load(std::memory_order_acquire);
        // Read after the end: a later period's quiet run starts no earlier, or it is loud
        // and starts past this end.
        const uint64_t quietFrom = std::max(quietFrom_.load(std::memory_order_relaxed), from);
        return quietFrom <= end && end - quietFrom >= quiet;
    });
}

}  // namespace live
