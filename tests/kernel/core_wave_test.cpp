// The wave core's arithmetic, which both kernel shells (and the i686 kernel image, without
// a floating point unit of its own) must get the same: the input's tone, and the bytes
// the clock makes due.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/wave_client.h"
#include "kernel/core/wave.h"

namespace {

WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits) { return host::PcmFormat(rate, channels, bits); }

TEST(CoreWaveTest, TheSineFollowsTheCircleAtEveryFold) {
    // The folds at a quarter and three quarters, both signs, and the ends of the turn.
    const uint32_t phases[] = {0u,          1u,          0x20000000u, 0x3FFFFFFFu, 0x40000000u,
                               0x40000001u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xBFFFFFFFu,
                               0xC0000000u, 0xC0000001u, 0xFFFFFFFFu, 0x12345678u, 0x9ABCDEF0u};
    for (uint32_t phase : phases) {
        const double expected = std::sin(2.0 * M_PI * static_cast<double>(phase) / 4294967296.0);
        const int32_t value = CoreSine(phase);
        EXPECT_NEAR(value / 1073741824.0, expected, 4e-9) << std::hex << phase;
        EXPECT_LE(value, 1 << 30) << std::hex << phase;
        EXPECT_GE(value, -(1 << 30)) << std::hex << phase;
    }
    // A sweep over the whole turn in odd steps.
    double worst = 0;
    for (uint64_t phase = 0; phase < (1ull << 32); phase += 999983) {
        const double expected = std::sin(2.0 * M_PI * static_cast<double>(phase) / 4294967296.0);
        worst = std::max(worst, std::fabs(CoreSine(static_cast<uint32_t>(phase)) / 1073741824.0 - expected));
    }
    EXPECT_LT(worst, 4e-9);
}

// Each sample of the tone against the circle's, in every sample size and channel count,
// from the start and years into a stream (where a frame count times a frequency outgrows
// 64 bits unless it is reduced first).
TEST(CoreWaveTest, TheToneIsTheSineOfItsFrameAtEverySizeAndAge) {
    const struct Case {
        const char* name;
        WAVEFORMATEX format;
        uint64_t frequencyMilliHz;
        uint32_t amplitude;
        uint64_t startFrame;
    } cases[] = {
        {"16-bit mono, 440 Hz", Pcm(22050, 1, 16), 440000, 32768, 0},
        {"8-bit stereo, 440 Hz", Pcm(11025, 2, 8), 440000, 32768, 0},
        {"16-bit stereo full scale", Pcm(48000, 2, 16), 1000000, 65536, 0},
        {"8-bit mono full scale", Pcm(8000, 1, 8), 2000500, 65536, 0},
        {"ten years in", Pcm(48000, 2, 16), 19999999, 65536, 48000ull * 86400 * 3650},
        {"a year in", Pcm(44100, 1, 16), 440000, 32768, 44100ull * 86400 * 365},
    };
    for (const Case& c : cases) {
        CoreTone tone;
        CoreToneInit(&tone, c.frequencyMilliHz, c.amplitude);
        CoreToneBegin(&tone, &c.format);
        tone.byte = c.startFrame * c.format.nBlockAlign;
        const size_t frames = 3000;
        std::vector<uint8_t> bytes(frames * c.format.nBlockAlign);
        // Reads that end inside frames.
        for (size_t at = 0; at < bytes.size(); at += 7) {
            CoreToneRead(&tone, bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
        }
        const unsigned __int128 period = static_cast<unsigned __int128>(c.format.nSamplesPerSec) * 1000;
        int off = 0;
        for (size_t i = 0; i < frames; ++i) {
            const unsigned __int128 whole = static_cast<unsigned __int128>(c.startFrame + i) * c.frequencyMilliHz;
            const long double turns = static_cast<long double>(whole % period) / static_cast<long double>(period);
            const long double value = std::sin(2.0L * M_PI * turns) * c.amplitude / 65536.0L;
            for (unsigned channel = 0; channel < c.format.nChannels; ++channel) {
                const uint8_t* at = &bytes[i * c.format.nBlockAlign + channel * c.format.wBitsPerSample / 8];
                long sample;
                long expected;
                if (c.format.wBitsPerSample == 8) {
                    sample = at[0];
                    expected = 128 + std::lround(static_cast<double>(value * 127));
                } else {
                    int16_t s;
                    std::memcpy(&s, at, 2);
                    sample = s;
                    expected = std::lround(static_cast<double>(value * 32767));
                }
                if (std::labs(sample - expected) > 1) ++off;
            }
        }
        EXPECT_EQ(off, 0) << c.name;
    }
}

// The clock's bytes over irregular ticks add up to the elapsed time's whole frames,
// however long a tick is (one of 200 hours times 48000 Hz outgrows 64 bits if multiplied
// at once).
TEST(CoreWaveTest, TheClockOwesTheWholeFramesOfTheTimeThatPassed) {
    const struct Case {
        const char* name;
        DWORD rate;
        WORD channels;
        std::vector<uint64_t> ticks;  // nanoseconds between ticks
    } cases[] = {
        {"odd ticks at 44.1 kHz", 44100, 2, {1, 999, 10000000, 22675, 22676, 7, 333333333}},
        {"5512 Hz mono", 5512, 1, {181422, 181422, 181423, 1000000000, 3}},
        {"a tick of 200 hours", 48000, 2, {200ull * 3600 * 1000000000ull, 1}},
        {"many one-frame ticks", 48000, 1, std::vector<uint64_t>(1000, 20833)},
    };
    for (const Case& c : cases) {
        CoreWaveStream stream;
        CoreWaveStreamInit(&stream, true);
        stream.formatSelected = true;
        stream.format = Pcm(c.rate, c.channels, 16);
        uint64_t now = 5;
        CoreWaveStartClock(&stream, now);
        uint64_t bytes = 0;
        unsigned __int128 elapsed = 0;
        for (uint64_t tick : c.ticks) {
            now += tick;
            elapsed += tick;
            bytes += CoreWaveDue(&stream, true, now);
        }
        const unsigned __int128 frames = elapsed * c.rate / CORE_NANOS_PER_SECOND;
        EXPECT_EQ(bytes, static_cast<uint64_t>(frames * stream.format.nBlockAlign)) << c.name;
    }
}

TEST(CoreWaveTest, AStreamThatDoesNotRunOwesNothingForItsTime) {
    CoreWaveStream stream;
    CoreWaveStreamInit(&stream, false);  // an input starts stopped
    stream.formatSelected = true;
    stream.format = Pcm(22050, 1, 16);
    CoreWaveStartClock(&stream, 0);
    EXPECT_EQ(CoreWaveDue(&stream, false, 1000000000ull), 0u);
    stream.state = WaveStateRecord;
    // Only the second after it started recording.
    EXPECT_EQ(CoreWaveDue(&stream, false, 2000000000ull), 22050u * 2);
}

}  // namespace
