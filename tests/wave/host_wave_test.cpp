// `corvex play` and `corvex record` as the host runs them, on the test machine.

#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <unistd.h>

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

// The process id in the name keeps two test runs on one machine from writing the same file.
// Nothing is created here, and each test removes the files it made.
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("corvex_host_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

// Writes a file of random samples; its raw sample bytes.
std::vector<uint8_t> WriteFile(const std::string& path, int rate, int channels, int subformat, int frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    // An ASSERT cannot stand in a function that returns a value, so a failed open is recorded by
    // the EXPECT and then left with an empty result.
    if (!file) return {};
    // Bytes per sample: 1 for unsigned 8-bit, 3 for 24-bit, and 2 for whatever else is passed,
    // which suits only 16-bit. 100003 stereo frames of 16 bits make 100003 * 2 * 2 = 400012 bytes.
    int width = subformat == SF_FORMAT_PCM_U8 ? 1 : subformat == SF_FORMAT_PCM_24 ? 3 : 2;
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * channels * width);
    // The seed comes from the format alone, so a failing run can be repeated with the same bytes.
    std::mt19937 random(static_cast<unsigned>(rate + channels));
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    // Written raw, without conversion, so that the returned bytes can be compared with the file's
    // sample data one to one.
    sf_write_raw(file, bytes.data(), static_cast<sf_count_t>(bytes.size()));
    sf_close(file);
    return bytes;
}

// Reads at most 4 MiB (1 << 22) of unconverted sample bytes; a longer file would be cut there. The
// caller passes a zeroed info, as libsndfile wants for reading, and finds the file's rate and
// channels in it afterwards.
std::vector<uint8_t> ReadRaw(const std::string& path, SF_INFO* info) {
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (!file) return {};
    std::vector<uint8_t> bytes(1 << 22);
    sf_count_t got = sf_read_raw(file, bytes.data(), static_cast<sf_count_t>(bytes.size()));
    // A negative count would turn into a huge size_t, so it is taken as zero bytes.
    bytes.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
    sf_close(file);
    return bytes;
}

// Both frame counts are odd, so a buffer of an even number of frames cannot divide them: the end
// of the file then falls inside a buffer, and a lost or padded tail would show in the comparison.
TEST_F(WaveTest, PlayWithAnOutputGivesABitIdenticalCopy) {
    const struct {
        const char* what;
        int rate;
        int channels;
        int subformat;
        int frames;
    } kCases[] = {
        {"16-bit stereo", 44100, 2, SF_FORMAT_PCM_16, 100003},
        {"8-bit mono", 11025, 1, SF_FORMAT_PCM_U8, 30001},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string in = TempPath("in.wav");
        const std::string out = TempPath("out.wav");
        std::vector<uint8_t> samples = WriteFile(in, c.rate, c.channels, c.subformat, c.frames);
        host::PlayOptions options;
        options.input = in;
        options.output = out;
        std::vector<double> progress;
        options.progress = [&](double done, double) { progress.push_back(done); };
        std::string error;
        ASSERT_TRUE(host::PlayWaveFile(*driver(), options, &error)) << error;
        SF_INFO info{};
        // This call also fills info, so it has to come before the two checks of rate and channels.
        EXPECT_EQ(ReadRaw(out, &info), samples);
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        // The last report must be the whole length in seconds, 100003 / 44100 or about 2.27 for
        // the first case, not the end of the last full buffer before it.
        EXPECT_DOUBLE_EQ(progress.back(), static_cast<double>(c.frames) / c.rate);
        EXPECT_EQ(out_->OpenHandles(), 0);
        std::remove(in.c_str());
        std::remove(out.c_str());
    }
}

// Three ways to fail: a readable sound file in a format the device refuses, a file that is no
// sound file, and a path with nothing there.
TEST_F(WaveTest, PlayExplainsWhatItCannotPlayInOneLine) {
    const std::string deep = TempPath("deep.wav");
    WriteFile(deep, 44100, 2, SF_FORMAT_PCM_24, 100);
    const std::string text = TempPath("text.wav");
    std::FILE* file = std::fopen(text.c_str(), "w");
    std::fputs("not a sound file\n", file);
    std::fclose(file);
    const struct {
        std::string input;
        std::string message;
    } kCases[] = {
        {deep, "does not play " + deep + " (PCM 24-bit, 2 channels, 44100 Hz)"},
        {text, "cannot read " + text},
        {TempPath("missing.wav"), "cannot read " + TempPath("missing.wav")},
    };
    for (const auto& c : kCases) {
        host::PlayOptions options;
        options.input = c.input;
        options.output = TempPath("never.wav");
        // A new string for each case, so a message left by the case before cannot satisfy the
        // search.
        std::string error;
        EXPECT_FALSE(host::PlayWaveFile(*driver(), options, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // A refused input must not leave an output file behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(options.output));
    }
    std::remove(deep.c_str());
    std::remove(text.c_str());
}

TEST_F(WaveTest, RecordFromAFileGivesItsSamplesForTheSecondsAsked) {
    const std::string in = TempPath("source.wav");
    const std::string out = TempPath("recorded.wav");
    std::vector<uint8_t> samples = WriteFile(in, 22050, 2, SF_FORMAT_PCM_16, 22050 * 3);
    host::RecordOptions options;
    options.output = out;
    options.source = in;
    options.seconds = 1.5;
    std::string error;
    ASSERT_TRUE(host::RecordWaveFile(*driver(), options, &error)) << error;
    SF_INFO info{};
    std::vector<uint8_t> recorded = ReadRaw(out, &info);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 2);
    // 1.5 of the 3 seconds: 33075 frames of 4 bytes, so the first 132300 bytes of the source are
    // expected and the rest is dropped.
    samples.resize(static_cast<size_t>(22050 * 1.5) * 4);
    EXPECT_EQ(recorded, samples);
    EXPECT_EQ(in_->OpenHandles(), 0);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST_F(WaveTest, RecordOfTheToneRefusesAFormatTheDeviceDoesNotTake) {
    host::RecordOptions options;
    options.output = TempPath("tone.wav");
    options.seconds = 0.5;
    std::string error;
    ASSERT_TRUE(host::RecordWaveFile(*driver(), options, &error)) << error;
    SF_INFO info{};
    // With no source and no rate set, half a second comes to 11025 frames of 2 bytes, 22050 bytes
    // in all.
    EXPECT_EQ(ReadRaw(options.output, &info).size(), static_cast<size_t>(22050 / 2 * 2));
    std::remove(options.output.c_str());

    options.rate = 96000;
    EXPECT_FALSE(host::RecordWaveFile(*driver(), options, &error));
    EXPECT_NE(error.find("does not record"), std::string::npos) << error;
    // The refused rate is taken back, so that the missing source is what makes the next call fail.
    options.rate = 0;
    options.source = TempPath("missing.wav");
    EXPECT_FALSE(host::RecordWaveFile(*driver(), options, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

}  // namespace
}  // namespace wavetest
