// MIDI files through the driver to audio: the demo song, real General MIDI files that
// nobody on the project wrote, and the `corvex midi` command's errors.

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>

#include <sndfile.h>

#include "host/midifile.h"
#include "host/render.h"
#include "synth_ext/tamro.h"
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

// A file of this process in the temporary folder.
std::string TempPath(const std::string& name) {
    return testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

namespace fs = std::filesystem;

const std::string kDemo = std::string(CORVEX_SOURCE_DIR) + "/host/demo.mid";
const std::string kBuildDir = fs::path(CORVEX_RESOURCE_IMAGE).parent_path().string();

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command; its exit code and what it printed on stderr.
int RunShell(const std::string& command, std::string* errorOutput) {
    std::string errFile = TempPath("corvex-stderr-") + std::to_string(getpid());
    int status = std::system((command + " 2>'" + errFile + "'").c_str());
    std::vector<uint8_t> err = ReadAll(errFile);
    errorOutput->assign(err.begin(), err.end());
    std::remove(errFile.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef CORVEX_DEMOMID_TOOL
TEST(DemoSong, ToolRebuildsTheCommittedSongByteForByte) {
    std::string out = TempPath("demo-rebuilt.mid");
    std::string err;
    ASSERT_EQ(RunShell(std::string(CORVEX_DEMOMID_TOOL) + " -o '" + out + "'", &err), 0) << err;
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
        if (e.kind != host::MidiEvent::Kind::Short) continue;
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
    std::vector<int16_t> samples(static_cast<size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_short(in, samples.data(), info.frames), info.frames);
    sf_close(in);
    EXPECT_GT(chip::Rms(chip::Channel(samples, chip::kLeft)), 100.0);
    EXPECT_GT(chip::Rms(chip::Channel(samples, chip::kRight)), 100.0);
    EXPECT_EQ(MidiDeviceHandle, nullptr) << "the device is closed after the render";
}

TEST_F(RenderTest, RegisterLogFileListsEveryWrite) {
    host::MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ReadMidiFile(kDemo, &f, &error)) << error;
    host::RenderOptions options;
    options.maxSeconds = 2;
    options.tailSeconds = 0;
    options.fmLogPath = TempPath("demo.fmlog");
    host::RenderStats stats;
    ASSERT_TRUE(host::RenderMidi(*driver(), f, "", options, &stats, &error)) << error;
    std::ifstream log(options.fmLogPath);
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line.rfind("# frame register value", 0), 0u);
    size_t lines = 0;
    bool sawMode = false;
    while (std::getline(log, line)) {
        ++lines;
        sawMode |= line.find(" 105 01") != std::string::npos;
    }
    EXPECT_EQ(lines, stats.registerWrites);
    EXPECT_TRUE(sawMode) << "the reset's extended-mode write";
}

// ---- Real input: openttd-openmsx, fetched into the build folder -------------------------------

// The folder of the package's MIDI files, fetched once (under a lock, for the tests run in
// parallel); empty with the reason when it cannot be had here.
std::string OpenMsxFolder(std::string* why) {
    const fs::path root = fs::path(kBuildDir) / "openttd-openmsx";
    const fs::path music = root / "usr/share/games/openttd/baseset/openmsx";
    int lock = open((kBuildDir + "/openttd-openmsx.lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (!fs::exists(music)) {
        const fs::path work = fs::path(kBuildDir) / "openttd-openmsx.download";
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work, ec);
        std::string err;
        const std::string command = "cd '" + work.string() +
                                    "' && apt-get download openttd-openmsx >/dev/null && dpkg-deb -x "
                                    "openttd-openmsx_*.deb '" + root.string() + "'";
        if (RunShell(command, &err) != 0) {
            *why = "openttd-openmsx cannot be fetched here (apt-get download failed: " + err + ")";
        }
        fs::remove_all(work, ec);
    }
    if (lock >= 0) close(lock);
    return fs::exists(music) ? music.string() : "";
}

std::vector<std::string> MidiFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".mid") files.push_back(entry.path().string());
    }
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
        EXPECT_GT(stats.rms[0] + stats.rms[1], 100.0) << files[index] << " is silent";
        EXPECT_GT(stats.peak[0], 0) << files[index];
        EXPECT_GT(stats.peak[1], 0) << files[index];
    }
}

// ---- The command ---------------------------------------------------------------------------------

std::string CorvexCommand() {
    return (fs::path(CORVEX_DRIVER_MODULE).parent_path() / "corvex").string();
}

TEST(CorvexMidiCommand, NotAMidiFileIsOneLineAndAFailure) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    std::string bad = TempPath("not-midi.mid");
    std::ofstream(bad) << "this is not a MIDI file\n";
    std::string err;
    int code = RunShell("'" + CorvexCommand() + "' midi '" + bad + "' -o '" + TempPath("x.wav") + "' >/dev/null", &err);
    EXPECT_NE(code, 0);
    EXPECT_EQ(err, "corvex: " + bad + ": not a Standard MIDI File (no MThd header)\n");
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
        EXPECT_GT(fs::file_size(wav), 22050u * 4 * 10) << engine;
    }
}

TEST(CorvexMidiCommand, LongFilesShowProgress) {
    if (!fs::exists(CorvexCommand())) GTEST_SKIP() << "corvex is not built";
    std::string wav = TempPath("demo-progress.wav");
    std::string err;
    ASSERT_EQ(RunShell("'" + CorvexCommand() + "' midi '" + kDemo + "' -o '" + wav + "' --rate 11025 >/dev/null", &err), 0)
        << err;
    // Not a terminal: a line at every tenth, the last at 100 %.
    EXPECT_NE(err.find("rendering: "), std::string::npos) << err;
    EXPECT_NE(err.find("(100%)\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 10) << err;
}

}  // namespace
}  // namespace fmtest
