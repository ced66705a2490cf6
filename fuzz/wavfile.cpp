// WAV files from outside, as `corvex play` and `corvex record --source` read them: the first
// byte of the input picks the recording's rate, channels, bits and length, the rest is the
// file. Properties: a file either plays or is refused with one line; what plays comes out
// in the device's WAV file with as many frames as libsndfile reads from it; the shortfall
// notice never claims more frames found than expected; a recording that hears the file
// starts or is refused with one line, and when it runs it holds exactly the frames asked
// for, however short the file.
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/wave_client.h"

namespace {

// Files that a few bytes stretch past this many frames (a compressed stream of silence) are
// read no further: their length is what they ask for, not what the reader costs.
constexpr sf_count_t kMostFrames = 1 << 18;
const DWORD kRates[] = {0, 8000, 11025, 22050, 44100};

std::string Scratch(const char* name) {
    static const std::string folder = [] {
        char pattern[] = "/tmp/corvex-fuzz-wavfile.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        return std::string(made);
    }();
    return folder + "/" + name;
}

bool OneLine(const std::string& text) { return !text.empty() && text.find('\n') == std::string::npos; }

sf_count_t FramesIn(const std::string& path, SF_INFO* info) {
    *info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
    if (!file) return -1;
    sf_close(file);
    return info->frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    host::Driver* driver = fuzz::Machine();
    const uint8_t shape = data[0];
    const std::string input = Scratch("input.wav"), played = Scratch("played.wav"), taken = Scratch("taken.wav");
    {
        FILE* file = std::fopen(input.c_str(), "wb");
        if (!file || std::fwrite(data + 1, 1, size - 1, file) != size - 1 || std::fclose(file) != 0) std::abort();
    }
    SF_INFO info;
    const sf_count_t frames = FramesIn(input, &info);
    if (frames > kMostFrames || info.channels > 8) return 0;

    host::WavShortfall shortfall;
    if (host::FindWavShortfall(input, &shortfall)) {
        FUZZ_CHECK(shortfall.found < shortfall.expected, "a shortfall of %llu frames found of %llu",
                   (unsigned long long)shortfall.found, (unsigned long long)shortfall.expected);
    }

    host::PlayOptions play;
    play.input = input;
    play.output = played;
    std::string error;
    std::remove(played.c_str());
    if (host::PlayWaveFile(*driver, play, &error)) {
        FUZZ_CHECK(frames >= 0, "a file libsndfile does not read played");
        SF_INFO out;
        const sf_count_t written = FramesIn(played, &out);
        FUZZ_CHECK(written == frames, "%lld frames played of %lld", (long long)written, (long long)frames);
    } else {
        FUZZ_CHECK(OneLine(error), "a refused file says why in one line: \"%s\"", error.c_str());
    }

    host::RecordOptions record;
    record.output = taken;
    record.source = input;
    record.rate = kRates[shape % 5];
    record.channels = static_cast<WORD>((shape >> 3) % 3);  // 0: the file's
    record.bits = (shape & 0x20) ? 8 : 16;
    record.seconds = 0.01 * (1 + (shape >> 6));
    std::remove(taken.c_str());
    error.clear();
    if (host::RecordWaveFile(*driver, record, &error)) {
        SF_INFO out;
        const sf_count_t written = FramesIn(taken, &out);
        FUZZ_CHECK(written == std::llround(record.seconds * out.samplerate), "%lld frames recorded in %g s at %d Hz",
                   (long long)written, record.seconds, out.samplerate);
    } else {
        FUZZ_CHECK(OneLine(error), "a refused recording says why in one line: \"%s\"", error.c_str());
    }
    return 0;
}
