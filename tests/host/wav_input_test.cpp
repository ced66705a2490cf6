// WAV files from outside as `corvex play` and `corvex record --source` take them: a file
// that ends before its header says plays what is there, and the command says so in one line.

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/support/cli.h"

namespace {

using support::CliRun;
namespace fs = std::filesystem;

// Writes the low byte first, as WAV files need, and drops everything above 16 bits: 22050 (0x5622)
// becomes 22 56.
void Put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The low half goes first, so all four bytes end up in little-endian order: 88200 (0x00015888)
// becomes 88 58 01 00.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// Copies exactly four characters and no terminator, so the id must be at least four long, and "fmt
// " needs its trailing space.
void PutId(std::vector<uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

struct WavShape {
    uint32_t rate = 22050;
    uint16_t channels = 1;
    uint16_t bits = 16;
    uint32_t claimedFrames = 44100;  // what the data chunk's size says
    bool junkChunk = false;          // a chunk of odd size before the data, as editors write
    uint32_t dataSize = 0;           // 0: claimedFrames' bytes; else written as it is
};

// A PCM WAV file as other programs write it, cut to `keepBytes` of its data.
std::vector<uint8_t> Wav(const WavShape& shape, size_t keepBytes) {
    // Bytes in one frame over all channels: 16-bit mono gives 1 * 16 / 8 = 2, and 8-bit stereo
    // gives 2 * 8 / 8 = 2 as well.
    const uint32_t blockAlign = shape.channels * shape.bits / 8;
    const uint32_t claimed = shape.dataSize != 0 ? shape.dataSize : shape.claimedFrames * blockAlign;
    std::vector<uint8_t> out;
    PutId(out, "RIFF");
    Put32(out, 0);  // filled in below
    PutId(out, "WAVE");
    PutId(out, "fmt ");
    // The 16 is the size of the six format fields that follow, and the 1 after it marks plain PCM.
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, shape.channels);
    Put32(out, shape.rate);
    Put32(out, shape.rate * blockAlign);
    Put16(out, blockAlign);
    Put16(out, shape.bits);
    if (shape.junkChunk) {
        PutId(out, "JUNK");
        // RIFF chunks start at even offsets, but the size field does not count the pad byte. A
        // reader that skips only the 9 bytes would look for "data" one byte too early.
        Put32(out, 9);
        out.insert(out.end(), 10, 0);  // 9 bytes and the pad byte
    }
    PutId(out, "data");
    Put32(out, claimed);
    // The pattern depends only on the position, so the same shape and length give the same file on
    // every run.
    for (size_t i = 0; i < keepBytes; ++i) out.push_back(static_cast<uint8_t>((i * 7) & 0x7F));
    // The RIFF size is the one the file would have had if it were whole. With 44100 of 88200 bytes
    // kept, the file has 44144 bytes, so this is 44136 + 44100 = 88236. The comparison keeps the
    // unsigned subtraction from wrapping when no bytes are missing.
    const uint32_t riff = static_cast<uint32_t>(out.size() - 8 + (claimed > keepBytes ? claimed - keepBytes : 0));
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return out;
}

class WavInputCli : public support::Cli {
protected:
    // An existing file of that name is replaced, which lets the loop below reuse "in.wav". The
    // stream closes at the end of its statement, so the file is complete when the path is
    // returned.
    std::string Make(const std::string& name, const std::vector<uint8_t>& bytes) {
        fs::create_directories(state_);
        const fs::path path = state_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    // Returns -1 for a file that libsndfile cannot open, so a missing output never equals an
    // expected count. The info is zeroed because sf_open reads its format field when opening for
    // reading.
    static sf_count_t Frames(const std::string& path) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (file == nullptr) return -1;
        sf_close(file);
        return info.frames;
    }
    // Counts occurrences of the text, so two on the same line count as two.
    static size_t Lines(const std::string& output, const std::string& text) {
        size_t count = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
        return count;
    }
};

TEST_F(WavInputCli, FileCutShortPlaysWhatIsThereAndSaysSoOnOneLine) {
    struct Case {
        const char* what;
        WavShape shape;
        size_t keepBytes;
        const char* says;  // empty: the file is whole, nothing to say
        sf_count_t played;
    };
    const WavShape mono;
    WavShape stereo8;
    stereo8.channels = 2;
    stereo8.bits = 8;
    stereo8.claimedFrames = 10000;
    WavShape padded;
    padded.junkChunk = true;
    WavShape oddData;
    oddData.dataSize = 88201;
    const Case cases[] = {
        {"cut in half", mono, 44100, "44100 frames expected, 22050 found", 22050},
        {"cut inside a frame", mono, 1001, "44100 frames expected, 500 found", 500},
        {"stereo 8-bit", stereo8, 3000, "10000 frames expected, 1500 found", 1500},
        {"after a chunk of odd size", padded, 20000, "44100 frames expected, 10000 found", 10000},
        {"whole", mono, 88200, "", 44100},
        // Short of a part of a frame only: every frame the header promises is there.
        {"short of a byte past its last frame", oddData, 88200, "", 44100},
    };
    for (const Case& c : cases) {
        const std::string input = Make("in.wav", Wav(c.shape, c.keepBytes));
        const std::string output = (state_ / "out.wav").string();
        CliRun play = CorvexOnDefaultMachine("play " + input + " -o " + output);
        EXPECT_EQ(play.exitCode, 0) << c.what << "\n" << play.output;
        EXPECT_EQ(Frames(output), c.played) << c.what;
        CliRun record = CorvexOnDefaultMachine("record " + output + " --seconds 0.5 --source " + input);
        EXPECT_EQ(record.exitCode, 0) << c.what << "\n" << record.output;
        EXPECT_EQ(Frames(output), static_cast<sf_count_t>(c.shape.rate / 2)) << c.what;
        for (const CliRun& run : {play, record}) {
            if (*c.says == '\0') {
                EXPECT_EQ(run.output.find("expected"), std::string::npos) << c.what << "\n" << run.output;
                continue;
            }
            EXPECT_EQ(Lines(run.output, "frames expected"), 1u) << c.what << "\n" << run.output;
            const size_t at = run.output.find(c.says);
            ASSERT_NE(at, std::string::npos) << c.what << "\n" << run.output;
            const size_t begin = run.output.rfind('\n', at) == std::string::npos ? 0 : run.output.rfind('\n', at) + 1;
            EXPECT_EQ(run.output.compare(begin, 8, "corvex: "), 0) << c.what << "\n" << run.output;
            EXPECT_NE(run.output.find(input, begin), std::string::npos) << c.what << "\n" << run.output;
        }
    }
}

TEST_F(WavInputCli, HeaderThatLeavesTheLengthOpenIsNoShortfall) {
    // Writers that stream put 0 or 0xFFFFFFFF in the size; the file is as long as it is.
    WavShape streamed;
    // Taken literally, this size would promise 2147483647 frames of 2 bytes, while the 4000 bytes
    // kept hold 2000. A plain comparison of the two would report a shortfall.
    streamed.dataSize = 0xFFFFFFFFu;
    const std::string input = Make("streamed.wav", Wav(streamed, 4000));
    const std::string output = (state_ / "out.wav").string();
    CliRun play = CorvexOnDefaultMachine("play " + input + " -o " + output);
    EXPECT_EQ(play.output.find("expected"), std::string::npos) << play.output;
}

}  // namespace

namespace {

// A recording's length is a number of seconds that can be meant: above 0, at most a week.
// 1e15 once wrote a WAV of no frames and exited 0; 1e300 at 8 bits ran until the disk was
// full. Each is one line giving the range, and no file is written.
using RecordCli = support::Cli;

TEST_F(RecordCli, RefusesLengthsThatCannotBeMeantWithTheirRange) {
    const std::string output = (fs::temp_directory_path() / ("corvex-record-" + std::to_string(getpid()) + ".wav")).string();
    for (const char* seconds : {"1e15", "inf", "-inf", "nan", "0", "-1", "604801", "1e300 --bits 8", "abc"}) {
        CliRun run = CorvexOnDefaultMachine("record " + output + " --seconds " + seconds);
        EXPECT_NE(run.exitCode, 0) << seconds;
        EXPECT_EQ(run.output,
                  "corvex: --seconds: must be a number of seconds above 0, at most 604800 (a week) (see corvex record "
                  "--help)\n")
            << seconds;
        EXPECT_FALSE(fs::exists(output)) << seconds;
    }
    CliRun run = CorvexOnDefaultMachine("record " + output + " --seconds 0.25");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(output));
    fs::remove(output);
}

}  // namespace
