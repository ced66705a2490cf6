// The render path of `corvex midi`: a MIDI file from the fuzzer's bytes, rendered through the
// driver with the options the first bytes pick: either emulator, a fixed tail or the one
// that ends when quiet, a gain or --normalize, a part of the song or all of it (songs are
// cut to a few seconds, so that the render costs what the fuzzer can afford).
//
// Properties: the render ends, or is refused with one line; its frames are the song's part
// and the tail (exactly, with a fixed tail; at most kMaxTailSeconds more, when quiet); the
// WAV file holds them; no sample passes full scale and --normalize brings the peak of a
// render that sounds to -1 dBFS; the clipped samples are no more than the samples there are.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "render/render.h"
#include "smf/midifile.h"

namespace {

constexpr double kMostMusicSeconds = 2.0;
const unsigned kRates[] = {8000, 11025, 22050};

std::string Scratch() {
    static const std::string path = [] {
        char pattern[] = "/tmp/corvex-fuzz-render.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        return std::string(made) + "/out.wav";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.Byte();
    const uint8_t tail = in.Byte();
    const int8_t gain = static_cast<int8_t>(in.Byte());
    size_t taken = 0;
    const uint8_t* song = in.Take(in.Left(), &taken);
    host::MidiFile file;
    std::string error;
    if (!host::ParseMidiFile(std::vector<uint8_t>(song, song + taken), &file, &error)) return 0;

    host::RenderOptions options;
    options.rate = kRates[choice % 3];
    options.emulator = (choice & 0x04) ? chip::Emulator::kDosbox : chip::Emulator::kNuked;
    if (choice & 0x08) options.tailSeconds = (tail & 0x7F) / 64.0;  // 0 to 2 s
    if (choice & 0x10) {
        options.normalize = true;
    } else {
        options.gainDb = gain * 100.0 / 128.0;
    }
    options.maxSeconds = (choice & 0x20) ? 0.05 + (tail >> 1) / 128.0 : kMostMusicSeconds;
    const double music = std::min(options.maxSeconds, file.durationSeconds);

    const std::string wav = Scratch();
    host::RenderStats stats;
    if (!host::RenderMidi(*fuzz::Machine(), file, wav, options, &stats, &error)) {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos, "a refused render says why: %s",
                   error.c_str());
        return 0;
    }
    const auto frameAt = [&](double seconds) { return static_cast<uint64_t>(std::llround(seconds * options.rate)); };
    if (options.tailSeconds) {
        FUZZ_CHECK(stats.frames == frameAt(music + *options.tailSeconds), "%llu frames for %g s and a tail of %g s",
                   (unsigned long long)stats.frames, music, *options.tailSeconds);
    } else {
        FUZZ_CHECK(stats.frames >= frameAt(music) && stats.frames <= frameAt(music + host::kMaxTailSeconds),
                   "%llu frames for %g s and a tail until quiet", (unsigned long long)stats.frames, music);
    }
    SF_INFO info{};
    SNDFILE* out = sf_open(wav.c_str(), SFM_READ, &info);
    FUZZ_CHECK(out != nullptr, "the render's WAV file does not read: %s", sf_strerror(nullptr));
    std::vector<short> samples(static_cast<size_t>(info.frames) * 2);
    const sf_count_t got = sf_readf_short(out, samples.data(), info.frames);
    sf_close(out);
    FUZZ_CHECK(info.channels == 2 && info.samplerate == static_cast<int>(options.rate) &&
                   static_cast<uint64_t>(got) == stats.frames,
               "the WAV file holds %lld frames of %d channels at %d Hz, the render %llu", (long long)got,
               info.channels, info.samplerate, (unsigned long long)stats.frames);
    int peak = 0;
    for (short s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    FUZZ_CHECK(stats.clipped <= samples.size(), "%llu samples clipped of %zu", (unsigned long long)stats.clipped,
               samples.size());
    if (options.normalize && peak > 0) {
        const int target = static_cast<int>(std::lround(32768.0 * std::pow(10.0, host::kNormalizeDbfs / 20.0)));
        FUZZ_CHECK(std::abs(peak - target) <= 2 || peak < 2, "normalized to a peak of %d, not %d", peak, target);
    }
    return 0;
}
