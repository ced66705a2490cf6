// MIDI files through the driver to audio: the demo song, real General MIDI files that
// nobody on the project wrote, and the `corvex midi` command's errors.

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <set>

#include <sndfile.h>

#include "render/render.h"
#include "smf/midifile.h"
#include "synth_ext/tamro.h"
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

// A file of this process in the temporary folder.
std::string TempPath(const std::string& name) {
    // The process number in the name keeps test processes that run at the same time from writing
    // over each other's files.
    return testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

namespace fs = std::filesystem;

const std::string kDemo = std::string(CORVEX_SOURCE_DIR) + "/smf/demo.mid";
const std::string kBuildDir = fs::path(CORVEX_RESOURCE_IMAGE).parent_path().string();

// A file that cannot be opened reads as empty, without an error of its own; callers that care
// check for the file or the exit code first.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command; its exit code and what it printed on stderr.
int RunShell(const std::string& command, std::string* errorOutput) {
    std::string errFile = TempPath("corvex-stderr-") + std::to_string(getpid());
    // std::system() waits for the shell to finish, so the error file is complete when it is read
    // back and removed below.
    int status = std::system((command + " 2>'" + errFile + "'").c_str());
    std::vector<uint8_t> err = ReadAll(errFile);
    errorOutput->assign(err.begin(), err.end());
    std::remove(errFile.c_str());
    // An exit code is never negative, so -1 stands apart for a command that did not exit by
    // itself, for instance one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef CORVEX_DEMOMID_TOOL
TEST(DemoSong, ToolRebuildsTheCommittedSongByteForByte) {
    std::string out = TempPath("demo-rebuilt.mid");
    std::string err;
    ASSERT_EQ(RunShell(std::string(CORVEX_DEMOMID_TOOL) + " -o '" + out + "'", &err), 0) << err;
    // The song in the source tree is the tool's output, so a change to the tool that alters a byte
    // needs a newly committed song as well.
    EXPECT_EQ(ReadAll(out), ReadAll(kDemo));
}
#endif

TEST(DemoSong, HasWhatItShouldShowOff) {
    host::MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ReadMidiFile(kDemo, &f, &error)) << error;
    EXPECT_EQ(f.format, 1);
    std::set<int> programs, channels;
    bool bend = false, pan = false, volume = false, sysex = false, drums = false;
    int tempos = 0;
    for (const host::MidiEvent& e : f.events) {
        if (e.kind == host::MidiEvent::Kind::Tempo) ++tempos;
        if (e.kind == host::MidiEvent::Kind::SysEx) sysex = true;
        // Tempo and system-exclusive events are counted above this line; the decoding below makes
        // sense only for a packed short message.
        if (e.kind != host::MidiEvent::Kind::Short) continue;
        // The status is in the lowest byte and the first data byte above it: 0x403C90 gives status
        // 0x90, channel 0 and d1 0x3C. Channel 9, counted from zero, is the percussion channel.
        const int status = e.message & 0xF0, channel = e.message & 0x0F, d1 = (e.message >> 8) & 0x7F;
        if (status == 0xC0) programs.insert(d1);
        if (status == 0xE0) bend = true;
        if (status == 0xB0 && d1 == 10) pan = true;
        if (status == 0xB0 && d1 == 7) volume = true;
        if (status == 0x90 && channel == 9) drums = true;
    }
    EXPECT_GE(programs.size(), 3u);
    EXPECT_TRUE(bend && pan && volume && sysex && drums);
    EXPECT_EQ(tempos, 2);
}

class RenderTest : public FmTest {};

TEST_F(RenderTest, DemoSoundsOnBothSides) {
    host::MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ReadMidiFile(kDemo, &f, &error)) << error;
    host::RenderOptions options;
    options.rate = 22050;
    options.tailSeconds = 1.5;
    std::string wav = TempPath("demo.wav");
    host::RenderStats stats;
    ASSERT_TRUE(host::RenderMidi(*driver(), f, wav, options, &stats, &error)) << error;
    EXPECT_EQ(stats.refused, 0);
    // The tail is set to 1.5 s here, so the length can be foretold; the tolerance of 0.01 s is
    // about 220 frames at this rate.
    EXPECT_NEAR(static_cast<double>(stats.frames) / options.rate, f.durationSeconds + *options.tailSeconds, 0.01);
    EXPECT_GT(stats.rms[0], 100.0);
    EXPECT_GT(stats.rms[1], 100.0);
    EXPECT_GT(stats.registerWrites, 1000u);
    // Read back as a WAV file: 16-bit stereo at the rate, every frame, both sides sounding.
    SF_INFO info = {};
    SNDFILE* in = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(static_cast<uint64_t>(info.frames), stats.frames);
    // Two samples to a frame. sf_readf_short() counts in frames, so its result is compared with
    // info.frames and not with the size of this vector.
    std::vector<int16_t> samples(static_cast<size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_short(in, samples.data(), info.frames), info.frames);
    sf_close(in);
    // Measured again from the file, because the figures in stats would look right even if the
    // samples had been written wrongly.
    EXPECT_GT(chip::Rms(chip::Channel(samples, chip::kLeft)), 100.0);
    EXPECT_GT(chip::Rms(chip::Channel(samples, chip::kRight)), 100.0);
    EXPECT_EQ(MidiDeviceHandle, nullptr) << "the device is closed after the render";
}

// The gain whose factor is `ratio`, as --gain takes it (in dB).
double GainDb(double ratio) { return 20.0 * std::log10(ratio); }

TEST(Gain, ASampleThatLandsOnFullScaleIsKeptAndOnePastIsHeldAndCounted) {
    struct Case {
        const char* what;
        double ratio;
        int16_t sample;
        int16_t out;
        uint64_t clipped;
    };
    const Case cases[] = {
        {"lands on the positive top", 32767.0 / 16384.0, 16384, 32767, 0},
        {"one past the positive top", 2.0, 16384, 32767, 1},
        {"lands on the negative top", 2.0, -16384, -32768, 0},
        {"one past the negative top", 32769.0 / 16384.0, -16384, -32768, 1},
        {"rounds down onto the top", 32767.4 / 16384.0, 16384, 32767, 0},
        {"rounds up past the top", 32767.6 / 16384.0, 16384, 32767, 1},
        {"well inside", 0.5, -32768, -16384, 0},
        {"full scale itself at a cut", 0.999, 32767, 32734, 0},
    };
    for (const Case& c : cases) {
        host::Gain gain(GainDb(c.ratio));
        std::vector<int16_t> samples = {c.sample, 0, c.sample};
        gain.Apply(&samples);
        EXPECT_EQ(samples[0], c.out) << c.what;
        EXPECT_EQ(samples[1], 0) << c.what;
        EXPECT_EQ(samples[2], c.out) << c.what;
        EXPECT_EQ(gain.Clipped(), 2 * c.clipped) << c.what;
        // The count goes on across the blocks of a render.
        gain.Apply(&samples);
        EXPECT_GE(gain.Clipped(), 2 * c.clipped) << c.what;
    }
}

TEST_F(RenderTest, RegisterLogFileListsEveryWrite) {
    host::MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ReadMidiFile(kDemo, &f, &error)) << error;
    host::RenderOptions options;
    // Two seconds of music and no tail bound the log, and the counts below are compared with the
    // same render's statistics.
    options.maxSeconds = 2;
    options.tailSeconds = 0;
    options.fmLogPath = TempPath("demo.fmlog");
    host::RenderStats stats;
    ASSERT_TRUE(host::RenderMidi(*driver(), f, "", options, &stats, &error)) << error;
    std::ifstream log(options.fmLogPath);
    std::string line;
    std::getline(log, line);
    // rfind() with position 0 asks whether the line begins with this text.
    EXPECT_EQ(line.rfind("# frame register value", 0), 0u);
    size_t lines = 0;
    size_t batches = 0;
    size_t records = 0;
    bool sawMode = false;
    while (std::getline(log, line)) {
        if (line.rfind("# write ", 0) == 0) {
            // Each write request to the synth device: its records, an index and a data
            // record for every register write.
            ++batches;
            // The prefix "# write " is 8 characters long; the number after it is the count of
            // records in the batch.
            records += std::stoul(line.substr(8));
            continue;
        }
        EXPECT_GT(batches, 0u) << "a register write before any batch: " << line;
        // Whatever is not a batch line counts as one register write, so a new kind of comment line
        // in the log would break the totals below.
        ++lines;
        sawMode |= line.find(" 105 01") != std::string::npos;
    }
    EXPECT_EQ(lines, stats.registerWrites);
    // An index record and a data record go out for one register write: a note of 14 writes is 28
    // records.
    EXPECT_EQ(records, 2 * lines);
    EXPECT_GT(batches, 1u);
    EXPECT_LT(batches, lines) << "the writes go in batches";
    EXPECT_TRUE(sawMode) << "the reset's extended-mode write";
}

// ---- How long a render lasts, how it ends, and its level -------------------------------------

// A 16-bit stereo WAV file's samples, interleaved.
std::vector<int16_t> ReadWav(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    // Mono is turned away because the callers take the samples in pairs. The failure is recorded
    // without ending the test, and the caller goes on with an empty vector.
    if (in == nullptr || info.channels != 2) {
        ADD_FAILURE() << path << ": not a stereo sound file: " << sf_strerror(in);
        if (in != nullptr) sf_close(in);
        return {};
    }
    std::vector<int16_t> samples(static_cast<size_t>(info.frames) * 2);
    // Cut to the frames actually read, so a truncated file gives fewer samples than its header
    // promises and fails the callers' length checks.
    samples.resize(static_cast<size_t>(sf_readf_short(in, samples.data(), info.frames)) * 2);
    sf_close(in);
    return samples;
}

// The louder side's peak and the RMS of both sides over frames [from, to).
int PeakOf(const std::vector<int16_t>& stereo, size_t from, size_t to) {
    int peak = 0;
    // Frames become sample indices by doubling, and the range stops at the end of the data.
    // Widening to int lets the lowest sample, -32768, count as 32768, which a 16-bit value could
    // not hold.
    for (size_t i = 2 * from; i < 2 * to && i < stereo.size(); ++i) peak = std::max(peak, std::abs(int(stereo[i])));
    return peak;
}
double RmsOf(const std::vector<int16_t>& stereo, size_t from, size_t to) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 2 * from; i < 2 * to && i < stereo.size(); ++i, ++n) sum += double(stereo[i]) * stereo[i];
    // An empty range, or one past the end, gives 0 instead of a division by zero. n counts samples
    // of both sides, not frames.
    return n ? std::sqrt(sum / n) : 0;
}
// Quiet as the render's end asks: below -90 dBFS from the chip's resting level, which lies
// between 0 and one step down for each of the chip's 36 operators.
bool QuietFrame(const std::vector<int16_t>& stereo, size_t frame) {
    for (int side = 0; side < 2; ++side) {
        const int s = stereo[2 * frame + side];
        // -90 dBFS is 32768 * 10^(-4.5), about 1.04, so one step is allowed around the resting
        // level. That level lies between 0 and -36, hence the limits 1 and -37. The frame must
        // exist; nothing here checks the index.
        if (s > 1 || s < -37) return false;
    }
    return true;
}

// Keeps what the renderer reported next to what the file holds, so a test can set one against the
// other.
struct Rendered {
    host::RenderStats stats;
    std::vector<int16_t> samples;
};

class RenderEndTest : public FmTest {
protected:
    host::MidiFile Demo() {
        host::MidiFile demo;
        std::string error;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; on failure the caller goes on with whatever was read.
        EXPECT_TRUE(host::ReadMidiFile(kDemo, &demo, &error)) << error;
        return demo;
    }
    // Renders `song` into a WAV file and reads it back.
    Rendered Render(const host::MidiFile& song, const host::RenderOptions& options) {
        // The counter gives the renders of one test different files.
        const std::string wav = TempPath("render-" + std::to_string(++renders_) + ".wav");
        Rendered out;
        std::string error;
        EXPECT_TRUE(host::RenderMidi(*driver(), song, wav, options, &out.stats, &error)) << error;
        out.samples = ReadWav(wav);
        // Checked for all renders made here: the frames reported must be the frames in the file,
        // or the positions the tests work out from the statistics would be off.
        EXPECT_EQ(out.samples.size() / 2, out.stats.frames);
        std::remove(wav.c_str());
        return out;
    }
    int renders_ = 0;
};

// A format 0 file: a chord held on an organ (program 19), never let go, with the End of
// Track two seconds in.
host::MidiFile HeldChordWithoutNoteOffs() {
    // The delta 83 00 is 3 * 128 = 384 ticks; at 96 a quarter that is 4 quarters, or 2 s at the
    // default tempo. Keys 64 and 67 come by running status. The 18 in the track header is the
    // exact byte count of the events and must follow any change to them.
    const std::vector<uint8_t> bytes = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
                                        'M', 'T', 'r', 'k', 0, 0, 0, 18,
                                        0x00, 0xC0, 19, 0x00, 0x90, 60, 110, 0x00, 64, 110, 0x00, 67, 110,
                                        0x83, 0x00, 0xFF, 0x2F, 0x00};
    host::MidiFile f;
    std::string error;
    EXPECT_TRUE(host::ParseMidiFile(bytes, &f, &error)) << error;
    return f;
}

// By default a render goes on after the song until the chip has been quiet for 100 ms: no
// longer, and not before the releases have played out.
TEST_F(RenderEndTest, TheTailLastsUntilTheChipHasGoneQuiet) {
    const host::MidiFile demo = Demo();
    // tailSeconds stays unset, which is what makes the renderer wait for quiet instead of adding a
    // fixed time.
    host::RenderOptions options;
    options.rate = 22050;
    const Rendered r = Render(demo, options);
    const size_t songEnd = static_cast<size_t>(std::llround(demo.durationSeconds * options.rate));
    // 100 ms at 22050 frames a second is 2205 frames.
    const size_t quietFrames = static_cast<size_t>(std::llround(host::kQuietSeconds * options.rate));
    const size_t frames = r.samples.size() / 2;
    ASSERT_GE(frames, songEnd + quietFrames);
    EXPECT_LE(frames, songEnd + static_cast<size_t>(host::kMaxTailSeconds * options.rate));
    EXPECT_NEAR(r.stats.musicSeconds, demo.durationSeconds, 1e-9);
    // The first 50 ms after the song must still be heard, or the test could pass with a demo that
    // ends in silence and has no release to wait for.
    EXPECT_GT(PeakOf(r.samples, songEnd, songEnd + options.rate / 20), 100) << "the last notes ring on after the song";
    size_t loud = 0;
    for (size_t f = frames - quietFrames; f < frames; ++f) loud += !QuietFrame(r.samples, f);
    EXPECT_EQ(loud, 0u) << "frames that still sound in the last 100 ms";
    // The frame just before the quiet stretch must still sound. Together with the count of loud
    // frames this fixes the length from both sides: a render that ran even one frame longer would
    // fail here.
    EXPECT_FALSE(QuietFrame(r.samples, frames - quietFrames - 1)) << "the render goes on past the quiet it waits for";
}

// --tail: a fixed time after the music; 0 is exactly the music's length.
TEST_F(RenderEndTest, AFixedTailGivesAnExactLength) {
    const host::MidiFile demo = Demo();
    for (double tail : {0.0, 0.25, 3.0}) {
        host::RenderOptions options;
        options.rate = 11025;
        // Shorter than the demo, so the music part is 2 s exactly and not the song's own length.
        options.maxSeconds = 2;
        options.tailSeconds = tail;
        const Rendered r = Render(demo, options);
        // Music and tail are added before rounding: 2.25 s at 11025 is 24806.25, so 24806 frames.
        EXPECT_EQ(r.stats.frames, static_cast<uint64_t>(std::llround((2 + tail) * options.rate))) << "tail " << tail;
    }
}

// Cut short by --seconds, or at the end of a file that never lets its notes go, the notes
// still sounding are keyed off before the tail: the render ends in their releases.
TEST_F(RenderEndTest, ACutRenderEndsInReleasedNotes) {
    const host::MidiFile demo = Demo();
    const host::MidiFile held = HeldChordWithoutNoteOffs();
    // The position of the cut is taken from this length; if the bytes of the held chord changed,
    // it is better to stop here than to measure at the wrong place.
    ASSERT_NEAR(held.durationSeconds, 2.0, 1e-9);
    const struct {
        const char* what;
        const host::MidiFile* song;
        // 0 sets no limit: the song plays to its End of Track.
        double seconds;
        std::optional<double> tail;
    } cases[] = {
        {"the demo cut at 5 s", &demo, 5, std::nullopt},
        {"the demo cut at 5 s, tail 1.5 s", &demo, 5, 1.5},
        {"a chord without note-offs", &held, 0, std::nullopt},
        {"a chord without note-offs, tail 1.5 s", &held, 0, 1.5},
    };
    for (const auto& c : cases) {
        host::RenderOptions options;
        options.rate = 22050;
        options.maxSeconds = c.seconds;
        options.tailSeconds = c.tail;
        const Rendered r = Render(*c.song, options);
        // The renderer's own figure for the music, which is the limit for the cut demo and the End
        // of Track for the held chord.
        const size_t cut = static_cast<size_t>(std::llround(r.stats.musicSeconds * options.rate));
        const size_t frames = r.samples.size() / 2;
        // The level just before the cut, over 4410 frames. It serves as the measure for the end
        // and must itself be loud, or a silent render would pass.
        const double before = RmsOf(r.samples, cut - options.rate / 5, cut);
        const double end = RmsOf(r.samples, frames - options.rate / 20, frames);
        EXPECT_GT(before, 300.0) << c.what << ": sounding at the cut";
        // A hundredth of the amplitude is 40 dB down. A held organ chord without key-offs would
        // stay near its old level and fail.
        EXPECT_LT(end, before / 100) << c.what << ": the last 50 ms against the 200 ms before the cut";
    }
}

// ---- Real input: openttd-openmsx, fetched into the build folder -------------------------------

// The folder of the package's MIDI files, fetched once (under a lock, for the tests run in
// parallel); empty with the reason when it cannot be had here.
std::string OpenMsxFolder(std::string* why) {
    const fs::path root = fs::path(kBuildDir) / "openttd-openmsx";
    const fs::path music = root / "usr/share/games/openttd/baseset/openmsx";
    int lock = open((kBuildDir + "/openttd-openmsx.lock").c_str(), O_CREAT | O_RDWR, 0644);
    // Without a lock file the fetch goes on unlocked. With it, a second process waits here and
    // then finds the folder in place, which is why the folder is looked for only after the lock is
    // taken.
    if (lock >= 0) flock(lock, LOCK_EX);
    if (!fs::exists(music)) {
        const fs::path work = fs::path(kBuildDir) / "openttd-openmsx.download";
        std::error_code ec;
        // Clears what an interrupted attempt may have left, so that the *.deb pattern below meets
        // just the new download. The error code overloads keep file trouble from throwing out of
        // the test.
        fs::remove_all(work, ec);
        fs::create_directories(work, ec);
        std::string err;
        // apt-get download puts the package into the current folder, hence the cd. dpkg-deb -x
        // merely unpacks it under root and installs nothing, so no administrator rights are
        // needed.
        const std::string command = "cd '" + work.string() +
                                    "' && apt-get download openttd-openmsx >/dev/null && dpkg-deb -x "
                                    "openttd-openmsx_*.deb '" + root.string() + "'";
        if (RunShell(command, &err) != 0) {
            *why = "openttd-openmsx cannot be fetched here (apt-get download failed: " + err + ")";
        }
        fs::remove_all(work, ec);
    }
    // Closing the descriptor gives up the lock. The lock file itself stays, so that later
    // processes lock the same one.
    if (lock >= 0) close(lock);
    // The folder decides, not the command's exit code; an empty answer tells the callers to skip.
    return fs::exists(music) ? music.string() : "";
}

std::vector<std::string> MidiFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".mid") files.push_back(entry.path().string());
    }
    // A directory lists its entries in no fixed order. Sorting makes "the first, the middle and
    // the last file" the same ones on all machines with the same package.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(OpenMsx, EveryFileReads) {
    std::string why;
    std::string folder = OpenMsxFolder(&why);
    if (folder.empty()) GTEST_SKIP() << why;
    std::vector<std::string> files = MidiFilesIn(folder);
    EXPECT_GE(files.size(), 30u);
    for (const std::string& path : files) {
        host::MidiFile f;
        std::string error;
        ASSERT_TRUE(host::ReadMidiFile(path, &f, &error)) << error;
        EXPECT_EQ(f.format, 1) << path;
        EXPECT_GT(f.trackCount, 1) << path;
        EXPECT_GT(f.noteOns, 100) << path;
        EXPECT_GT(f.durationSeconds, 20.0) << path;
        EXPECT_LT(f.durationSeconds, 900.0) << path;
        // Starts at 1 to compare with the event before. Equal times are allowed, as in a chord; a
        // step back would mean that the tracks were merged wrongly.
        for (size_t i = 1; i < f.events.size(); ++i) {
            ASSERT_LE(f.events[i - 1].seconds, f.events[i].seconds) << path << " event " << i;
        }
    }
}

class OpenMsxRenderTest : public FmTest {};

TEST_F(OpenMsxRenderTest, FilesPlayThroughTheDriver) {
    std::string why;
    std::string folder = OpenMsxFolder(&why);
    if (folder.empty()) GTEST_SKIP() << why;
    std::vector<std::string> files = MidiFilesIn(folder);
    ASSERT_FALSE(files.empty());
    // The first, the middle and the last file, 12 seconds each.
    for (size_t index : {size_t(0), files.size() / 2, files.size() - 1}) {
        host::MidiFile f;
        std::string error;
        ASSERT_TRUE(host::ReadMidiFile(files[index], &f, &error)) << error;
        host::RenderOptions options;
        options.rate = 22050;
        options.maxSeconds = 12;
        options.tailSeconds = 0.5;
        host::RenderStats stats;
        ASSERT_TRUE(host::RenderMidi(*driver(), f, "", options, &stats, &error)) << error;
        EXPECT_EQ(stats.refused, 0) << files[index];
        // The RMS is taken over both sides together, so a song may lean to one of them, but the
        // peaks below still ask for some output on each side.
        EXPECT_GT(stats.rms[0] + stats.rms[1], 100.0) << files[index] << " is silent";
        EXPECT_GT(stats.peak[0], 0) << files[index];
        EXPECT_GT(stats.peak[1], 0) << files[index];
    }
}

// Songs that rest before their End of Track last until it: "OpenTTD journey" ends 19 s after
// its last note, and game music loops on that length.
TEST_F(OpenMsxRenderTest, TheSongLastsToItsLastEndOfTrack) {
    std::string why;
    std::string folder = OpenMsxFolder(&why);
    if (folder.empty()) GTEST_SKIP() << why;
    const struct {
        const char* file;
        double lastEvent;  // seconds
        double end;
    } cases[] = {{"tttheme2.mid", 83.95, 103.26}};
    for (const auto& c : cases) {
        host::MidiFile f;
        std::string error;
        ASSERT_TRUE(host::ReadMidiFile(folder + "/" + c.file, &f, &error)) << error;
        // Two different times are checked on purpose: the last event at 83.95 s and the song's end
        // at 103.26 s. A reader that took the last event for the end would lose 19.31 s of rest.
        EXPECT_NEAR(f.events.back().seconds, c.lastEvent, 0.01) << c.file;
        EXPECT_NEAR(f.durationSeconds, c.end, 0.01) << c.file;
        host::RenderOptions options;
        options.rate = 8000;
        options.tailSeconds = 0;
        host::RenderStats stats;
        ASSERT_TRUE(host::RenderMidi(*driver(), f, "", options, &stats, &error)) << error;
        // With a tail of 0 the length is the song's alone, about 826,000 frames at 8000 a second,
        // rest included.
        EXPECT_EQ(stats.frames, static_cast<uint64_t>(std::llround(f.durationSeconds * options.rate))) << c.file;
    }
}

// ---- The command ---------------------------------------------------------------------------------

std::string CorvexCommand() {
    // The command is looked for beside the driver module; callers skip when it is not there.
    return (fs::path(CORVEX_DRIVER_MODULE).parent_path() / "corvex").string();
}

TEST(CorvexMidiCommand, NotAMidiFileIsOneLineAndAFailure) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    std::string bad = TempPath("not-midi.mid");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the command opens it.
    std::ofstream(bad) << "this is not a MIDI file\n";
    std::string err;
    int code = RunShell("'" + CorvexCommand() + "' midi '" + bad + "' -o '" + TempPath("x.wav") + "' >/dev/null", &err);
    EXPECT_NE(code, 0);
    // The whole of stderr is compared, so a second line, or progress output, fails as well.
    EXPECT_EQ(err, "corvex: " + bad + ": not a Standard MIDI File (no MThd header)\n");
    // The song is refused before an output file comes into being; no empty sound file may stay
    // behind.
    EXPECT_FALSE(fs::exists(TempPath("x.wav")));
}

TEST(CorvexMidiCommand, RendersTheDemoWithEitherEngine) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    for (const char* engine : {"tamro", "adlib"}) {
        std::string wav = TempPath("demo-") + engine + ".wav";
        std::string err;
        int code = RunShell("'" + CorvexCommand() + "' midi '" + kDemo + "' -o '" + wav + "' --rate 22050 -q --engine " + engine,
                       &err);
        EXPECT_EQ(code, 0) << engine << ": " << err;
        // At least ten seconds: a 16-bit stereo frame has 4 bytes, so the limit is 22050 * 4 * 10
        // = 882,000 bytes.
        EXPECT_GT(fs::file_size(wav), 22050u * 4 * 10) << engine;
    }
}

TEST(CorvexMidiCommand, NoProgressWhereNobodyWatches) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    std::string wav = TempPath("demo-progress.wav");
    std::string err;
    // Run without -q, unlike the render above: the command itself has to notice that stderr is no
    // terminal.
    ASSERT_EQ(RunShell("'" + CorvexCommand() + "' midi '" + kDemo + "' -o '" + wav + "' --rate 11025 >/dev/null", &err), 0)
        << err;
    // stderr is a file here, not a terminal: it stays clean for what goes wrong.
    EXPECT_EQ(err, "");
}

// ---- The level: --gain and --normalize, through the command ----------------------------------
// Each render is a process of its own, so that two renders of a song are the same chip
// output, sample for sample, before the level is applied.

struct CommandRender {
    int code = -1;
    std::string out;  // stdout: the summary line
    std::string err;
    std::vector<int16_t> samples;
};

CommandRender RenderWithCommand(const std::string& song, const std::string& arguments) {
    // Static, so the number goes on rising over all tests of this process and two renders do not
    // share a file.
    static int count = 0;
    const std::string wav = TempPath("command-" + std::to_string(++count) + ".wav");
    const std::string out = wav + ".out";
    CommandRender r;
    r.code = RunShell("'" + CorvexCommand() + "' midi '" + song + "' -o '" + wav + "' " + arguments + " >'" + out + "'",
                      &r.err);
    const std::vector<uint8_t> text = ReadAll(out);
    r.out.assign(text.begin(), text.end());
    // Read only after success; a failed command may have left no file, and ReadWav() would add a
    // second failure that hides the first.
    if (r.code == 0) r.samples = ReadWav(wav);
    std::remove(wav.c_str());
    std::remove(out.c_str());
    return r;
}

// The summary's levels against the file's: "left RMS -30.7 dBFS peak -16.2 dBFS, right ...".
void ExpectSummaryLevels(const CommandRender& r, const std::string& what) {
    for (int side = 0; side < 2; ++side) {
        const std::string key = side == 0 ? "left RMS " : "right RMS ";
        const size_t at = r.out.find(key);
        ASSERT_NE(at, std::string::npos) << what << ": " << r.out;
        double rms = 0, peak = 0;
        // Reads on from just behind the key, so the right side's figures are not mistaken for the
        // left's. Both numbers must be found for the text to count.
        ASSERT_EQ(std::sscanf(r.out.c_str() + at + key.size(), "%lf dBFS peak %lf dBFS", &rms, &peak), 2)
            << what << ": " << r.out;
        std::vector<int16_t> mono = chip::Channel(r.samples, side);
        int filePeak = 0;
        for (int16_t v : mono) filePeak = std::max(filePeak, std::abs(int(v)));
        // The summary gives one decimal, so rounding alone can put it 0.05 dB off; 0.051 leaves a
        // little for arithmetic.
        EXPECT_NEAR(rms, host::Dbfs(chip::Rms(mono)), 0.051) << what << " " << key;
        EXPECT_NEAR(peak, host::Dbfs(filePeak), 0.051) << what << " " << key;
    }
}

TEST(CorvexMidiLevel, GainScalesTheChipsOutputAndCountsClipping) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    const std::string common = "--rate 11025 --seconds 4 --tail 0.5";
    const CommandRender plain = RenderWithCommand(kDemo, common);
    ASSERT_EQ(plain.code, 0) << plain.err;
    ExpectSummaryLevels(plain, "no gain");
    // Without a gain the summary has no word about clipping, so the text checked below comes from
    // --gain.
    EXPECT_EQ(plain.out.find("clipped"), std::string::npos) << plain.out;
    for (double db : {-12.0, 6.0, 30.0}) {
        char gain[32];
        // The same string is the argument and the text expected in the summary, sign included: 6.0
        // becomes "+6.0".
        std::snprintf(gain, sizeof gain, "%+.1f", db);
        const CommandRender loud = RenderWithCommand(kDemo, common + " --gain " + gain);
        ASSERT_EQ(loud.code, 0) << loud.err;
        ASSERT_EQ(loud.samples.size(), plain.samples.size()) << db;
        // 20 dB is a factor of ten in amplitude: -12 dB is about 0.25, +6 dB about 2.0 and +30 dB
        // about 31.6. At +30 dB, samples above about 1036 no longer fit 16 bits.
        const double factor = std::pow(10.0, db / 20);
        uint64_t clipped = 0;
        size_t wrong = 0;
        for (size_t i = 0; i < plain.samples.size(); ++i) {
            const long scaled = std::lround(plain.samples[i] * factor);
            // Counted on the scaled value before it is limited: a sample that lands exactly on
            // 32767 fits and is not clipped.
            clipped += scaled > 32767 || scaled < -32768;
            wrong += loud.samples[i] != std::clamp<long>(scaled, -32768, 32767);
        }
        EXPECT_EQ(wrong, 0u) << db << " dB: samples that are not the chip's output scaled";
        EXPECT_NE(loud.out.find(std::string(", gain ") + gain + " dB, " + std::to_string(clipped) + " samples clipped\n"),
                  std::string::npos)
            << loud.out;
        // Holds in both directions: +30 dB must clip, or the count would go untested, and the two
        // smaller gains must not.
        EXPECT_EQ(clipped > 0, db == 30.0) << db << " dB: " << clipped;
        ExpectSummaryLevels(loud, gain);
    }
}

// A gain that brings the song's loudest sample exactly onto full scale clips nothing; one
// that takes it one step past clips that sample (and every one as loud), as the summary says.
TEST(CorvexMidiLevel, AGainOntoFullScaleClipsNothingAndOneStepPastClipsThePeak) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    const std::string common = "--rate 11025 --seconds 3 --tail 0.2";
    const CommandRender plain = RenderWithCommand(kDemo, common);
    ASSERT_EQ(plain.code, 0) << plain.err;
    int top = 0, bottom = 0;
    for (int16_t v : plain.samples) {
        top = std::max(top, int(v));
        bottom = std::min(bottom, int(v));
    }
    ASSERT_GT(top, 1000);
    ASSERT_LT(top, 16000);
    // The side that is further out reaches its end of the range first.
    const bool positive = top >= -bottom;
    const double peak = positive ? top : -bottom;
    struct Case {
        const char* what;
        double lands;  // where the loudest sample lands
        bool clips;
    };
    const Case cases[] = {
        {"onto full scale", positive ? 32767.0 : 32768.0, false},
        {"one step past", positive ? 32768.0 : 32769.0, true},
    };
    for (const Case& c : cases) {
        char gain[40];
        std::snprintf(gain, sizeof gain, "%.17g", 20.0 * std::log10(c.lands / peak));
        const CommandRender loud = RenderWithCommand(kDemo, common + " --gain " + gain);
        ASSERT_EQ(loud.code, 0) << c.what << ": " << loud.err;
        const int16_t extreme = positive ? int16_t(top) : int16_t(bottom);
        const uint64_t asLoud = std::count(plain.samples.begin(), plain.samples.end(), extreme);
        const std::string says = " dB, " + std::to_string(c.clips ? asLoud : 0) + " samples clipped\n";
        EXPECT_NE(loud.out.find(says), std::string::npos) << c.what << " (" << gain << " dB): " << loud.out;
        const int16_t full = positive ? 32767 : -32768;
        EXPECT_EQ(std::count(loud.samples.begin(), loud.samples.end(), full), std::ptrdiff_t(asLoud)) << c.what;
    }
}

// --normalize: the whole render, scaled so that its peak is at -1 dBFS.
void ExpectNormalized(const std::string& song, const std::string& arguments) {
    const CommandRender plain = RenderWithCommand(song, arguments);
    // The peak is known only when the whole render is done, so the plain run with the same
    // arguments supplies the samples to work the factor out from.
    const CommandRender normal = RenderWithCommand(song, arguments + " --normalize");
    ASSERT_EQ(plain.code, 0) << plain.err;
    ASSERT_EQ(normal.code, 0) << normal.err;
    ASSERT_EQ(normal.samples.size(), plain.samples.size()) << song;
    int rawPeak = 0, peak = 0;
    for (int16_t v : plain.samples) rawPeak = std::max(rawPeak, std::abs(int(v)));
    for (int16_t v : normal.samples) peak = std::max(peak, std::abs(int(v)));
    // Silence has no level that could be raised, and the factor below would be worthless.
    ASSERT_GT(rawPeak, 0) << song;
    EXPECT_NEAR(host::Dbfs(peak), -1.0, 0.001) << song << ": peak " << peak;
    // The distance from the raw peak to -1 dBFS, as a factor: a peak at -20 dBFS needs 19 dB,
    // about 8.9.
    const double factor = std::pow(10.0, (-1.0 - host::Dbfs(rawPeak)) / 20);
    size_t wrong = 0;
    // No clamp is needed here, unlike in the gain test: the largest sample ends at -1 dBFS, below
    // full scale, and the others are smaller.
    for (size_t i = 0; i < plain.samples.size(); ++i) wrong += normal.samples[i] != std::lround(plain.samples[i] * factor);
    EXPECT_EQ(wrong, 0u) << song << ": samples that are not the render scaled";
    char by[64];
    std::snprintf(by, sizeof by, ", normalized by +%.1f dB\n", -1.0 - host::Dbfs(rawPeak));
    EXPECT_NE(normal.out.find(by), std::string::npos) << normal.out;
    ExpectSummaryLevels(normal, song);
}

TEST(CorvexMidiLevel, NormalizeBringsTheDemosPeakToMinusOneDbfs) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    // No --seconds, so the peak is that of the full song and its tail.
    ExpectNormalized(kDemo, "--rate 11025");
}

TEST(CorvexMidiLevel, NormalizeBringsOpenMsxPeaksToMinusOneDbfs) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    std::string why;
    std::string folder = OpenMsxFolder(&why);
    if (folder.empty()) GTEST_SKIP() << why;
    for (const char* file : {"tttheme2.mid", "moo_redfarn.mid", "ttsong_iii_imuh3.mid"}) {
        // The peak to be raised is that of the 20 s rendered plus the tail, not of the whole song,
        // since both runs get the same limit.
        ExpectNormalized(folder + "/" + file, "--rate 8000 --seconds 20");
    }
}

}  // namespace
}  // namespace fmtest
