// The live commands on the other sound systems the README names, each private to the test:
// PulseAudio (a daemon of the test's own with null sinks, recorded through parec) and ALSA
// alone, with no server running (a configuration of the test's own whose default device
// writes to a file and reads from one, on a clock device of the test's own). `corvex synth`
// takes its MIDI from the test's JACK client as on JACK (ALSA's sequencer needs a card);
// the sound goes to the system under test.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "chip/chip.h"
#include "tests/live/jack_session.h"
#include "tests/live/sound_servers.h"

namespace {

namespace fs = std::filesystem;
using livetest::kWait;

constexpr unsigned kRate = 48000;
constexpr int kQuiet = 8;  // a sample this small is silence

std::string CorvexPath() { return (fs::path(CORVEX_DRIVER_MODULE).parent_path() / "corvex").string(); }

// A stereo tone whose right side differs from its left and is never 0, so that swapped sides
// show and no frame of it passes for silence.
std::vector<int16_t> Tone(double seconds, double hz) {
    const size_t frames = static_cast<size_t>(kRate * seconds);
    std::vector<int16_t> samples(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        samples[2 * f] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * hz * t)));
        samples[2 * f + 1] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * 1.5 * t) + 9000));
    }
    return samples;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
    return sf_close(file) == 0;
}

std::vector<int16_t> ReadWav(const std::string& path, SF_INFO* info) {
    *info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
    if (file == nullptr) return {};
    std::vector<int16_t> samples(static_cast<size_t>(info->frames) * static_cast<size_t>(info->channels));
    sf_readf_short(file, samples.data(), info->frames);
    sf_close(file);
    return samples;
}

// The frames that are not silence on both sides.
std::vector<int16_t> Sound(const std::vector<int16_t>& stereo) {
    std::vector<int16_t> sound;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
        if (stereo[i] == 0 && stereo[i + 1] == 0) continue;
        sound.push_back(stereo[i]);
        sound.push_back(stereo[i + 1]);
    }
    return sound;
}

// How many samples of `heard` differ from `expected` by more than the float round trip, and
// the first of them.
size_t Differences(const std::vector<int16_t>& heard, const std::vector<int16_t>& expected, std::string* first) {
    size_t off = 0;
    for (size_t i = 0; i < std::min(heard.size(), expected.size()); ++i) {
        if (std::abs(heard[i] - expected[i]) <= 1) continue;
        if (off++ == 0) {
            *first = "sample " + std::to_string(i) + ": " + std::to_string(heard[i]) + " for " +
                     std::to_string(expected[i]);
        }
    }
    return off;
}

// How far the samples stray from where the chip rests once its notes are over: each of its
// 36 operators may rest at -1.
int AboveRest(const std::vector<int16_t>& samples) {
    constexpr int kChipOperators = 36;
    int most = 0;
    for (int16_t s : samples) most = std::max(most, s > 0 ? int(s) : std::max(0, -int(s) - kChipOperators));
    return most;
}

// Frames `from` to `to` of interleaved stereo samples (as many as there are).
std::vector<int16_t> Frames(const std::vector<int16_t>& stereo, size_t from, size_t to) {
    const size_t end = std::min(2 * to, stereo.size());
    if (2 * from >= end) return {};
    return std::vector<int16_t>(stereo.begin() + static_cast<ptrdiff_t>(2 * from),
                                stereo.begin() + static_cast<ptrdiff_t>(end));
}

// The first frame of a note: the first that strays beyond where the chip rests (which a
// note that has ended leaves it anywhere in).
size_t Onset(const std::vector<int16_t>& stereo) {
    size_t at = 0;
    while (at < stereo.size() && chip::AboveRest(stereo[at]) <= kQuiet) ++at;
    return at / 2;
}

// Whether the frames hold a run of digital silence on both sides longer than a sounding
// note ever gives: where a sound server's mixer ran dry (PulseAudio's null sink, held up on a
// busy machine, plays silence for a client that had nothing more buffered, then catches up).
bool HasDropout(const std::vector<int16_t>& stereo) {
    constexpr size_t kLongestSilence = 16;  // frames
    size_t run = 0;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
        run = stereo[i] == 0 && stereo[i + 1] == 0 ? run + 1 : 0;
        if (run > kLongestSilence) return true;
    }
    return false;
}

// Key 69 of program 0, starting at frame `onset`, is at 440 Hz (within 1 %) on both sides:
// half a second of it past the attack.
void ExpectKey69(const std::vector<int16_t>& stereo, size_t onset, const std::string& api) {
    const std::vector<int16_t> note = Frames(stereo, onset + kRate / 10, onset + kRate / 10 + kRate / 2);
    for (int side : {chip::kLeft, chip::kRight}) {
        const double hz = chip::FundamentalHz(chip::Channel(note, side), kRate);
        EXPECT_NEAR(hz, 440.0, 4.4) << api << " side " << side;
        std::printf("%s: key 69 at %.2f Hz (side %d)\n", api.c_str(), hz, side);
    }
}

// What a sound system's output is heard as: frames so far, a wait for more, the samples.
struct Heard {
    std::function<size_t()> frames;
    std::function<bool(size_t)> waitFrames;
    std::function<std::vector<int16_t>()> samples;
    // Waits until what a player left in the system's buffers when it ended has come out.
    std::function<bool()> drained;
};

class ServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The commands this test runs carry the suppressions of what the sound libraries do
        // (a sanitizer build reads them; others ignore the variables).
        const char* options = std::getenv("TSAN_OPTIONS");
        const std::string suppressions = std::string(options != nullptr ? options : "") +
                                         " suppressions=" CORVEX_SOURCE_DIR "/live/tsan.supp";
        setenv("TSAN_OPTIONS", suppressions.c_str(), 1);
        const char* leaks = std::getenv("LSAN_OPTIONS");
        // Which of them were used is not said: the tests read what the commands print.
        const std::string leakSuppressions = std::string(leaks != nullptr ? leaks : "") +
                                             " suppressions=" CORVEX_SOURCE_DIR "/live/lsan.supp print_suppressions=0";
        setenv("LSAN_OPTIONS", leakSuppressions.c_str(), 1);
        folder_ = fs::temp_directory_path() /
                  ("corvex-servers-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        ASSERT_NO_FATAL_FAILURE(StartSoundSystem());
        output_ = (folder_ / "alsa-out.raw").string();
        input_ = (folder_ / "alsa-in.raw").string();
        livetest::UseAlsaFiles(folder_.string(), output_, input_, kRate);
        // The device's input opens only where its file is.
        livetest::WriteRaw(input_, {});
        // No JACK server unless a test starts one.
        setenv("JACK_DEFAULT_SERVER", ("nobody-" + std::to_string(getpid())).c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void TearDown() override {
        client_.Close();
        jack_.Stop();
        pulse_.Stop();
        pipewire_.Stop();
        fs::remove_all(folder_);
    }

    // The daemon the test's PulseAudio clients find.
    virtual void StartSoundSystem() {
        std::string error;
        ASSERT_TRUE(pulse_.Start((folder_ / "pulse").string(), kRate, &error)) << error;
    }

    // `corvex ARGUMENTS...`, behind `wrapper_` when there is one.
    bool StartCorvex(livetest::Child* child, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), CorvexPath());
        arguments.insert(arguments.begin(), wrapper_.begin(), wrapper_.end());
        std::string error;
        const bool started = child->Start(arguments, &error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    // The JACK server whose MIDI port `corvex synth` listens on, and the client that sends.
    void StartJack() {
        std::string error;
        ASSERT_TRUE(jack_.Start(kRate, 256, &error)) << error;
        ASSERT_TRUE(client_.Open("rec", &error)) << error;
    }

    // What the output of the system `api` is heard as; for PulseAudio a recording of its
    // default sink's monitor, started now.
    Heard Listen(const std::string& api) {
        if (api == "pulse") {
            std::string error;
            EXPECT_TRUE(recorder_.Start(std::string(livetest::PulseServer::kOutput) + ".monitor", kRate, &error))
                << error;
            return {[this] { return recorder_.Frames(); },
                    [this](size_t frames) { return recorder_.WaitFrames(frames); },
                    [this] { return recorder_.Samples(); },
                    [this] { return recorder_.Record(0.5); }};
        }
        const std::string path = output_;
        return {[path] {
                    std::error_code ec;
                    const uintmax_t size = fs::file_size(path, ec);
                    return ec ? size_t{0} : static_cast<size_t>(size / 4);
                },
                [path](size_t frames) { return livetest::WaitFileBytes(path, uintmax_t{frames} * 4); },
                [path] { return livetest::ReadRaw(path); },
                // The file holds what the device was given as it was given.
                [] { return true; }};
    }

    // `corvex synth` on `api` sounds key 69 of program 0 at 440 Hz, and is silent after the
    // note-off.
    void SynthSoundsAndStops(const std::string& api) {
        ASSERT_NO_FATAL_FAILURE(StartJack());
        Heard heard = Listen(api);
        livetest::Child synth;
        ASSERT_TRUE(StartCorvex(&synth, {"synth", "--api", api, "--midi-api", "jack", "--name", "cvx", "--engine",
                                         "tamro"}));
        ASSERT_TRUE(synth.WaitOutput("connect a MIDI program", kWait)) << synth.Output();
        EXPECT_NE(synth.Output().find(api == "pulse" ? "sounding on PulseAudio" : "sounding on ALSA"),
                  std::string::npos)
            << synth.Output();
        std::string error;
        ASSERT_TRUE(client_.WaitPort("cvx-midi:midi_in", true, kWait)) << synth.Output();
        ASSERT_TRUE(client_.Connect(client_.Port("midi_out"), "cvx-midi:midi_in", &error)) << error;
        ASSERT_TRUE(client_.WaitConnected(client_.Port("midi_out"), kWait));
        ASSERT_TRUE(client_.WaitFrame(client_.Now() + 512)) << "waited for two cycles";
        // What the system plays is heard from now on: PulseAudio's monitor delivers nothing
        // until its sink next wakes (up to two seconds after the recorder connects), and an
        // ALSA file grows only once corvex's output runs. Frames heard count from the
        // note-on only once they do.
        ASSERT_TRUE(heard.waitFrames(kRate / 10)) << "nothing heard of the output; corvex said: " << synth.Output();
        client_.Send({0xC0, 0x00});
        // A note whose recording is spoilt is played again, a few times at most: not heard at
        // all where the JACK server missed cycles (the MIDI they carried is lost), or heard
        // with a gap where the sound server's mixer ran dry.
        constexpr int kAttempts = 3;
        std::vector<int16_t> samples;
        size_t onset = 0;
        for (int attempt = 1;; ++attempt) {
            const uint64_t xruns = client_.Xruns();
            const size_t sent = heard.frames();
            ASSERT_NE(client_.Send({0x90, 69, 100}), 0u);
            ASSERT_TRUE(heard.waitFrames(sent + kRate * 3 / 2)) << "waited for 1.5 s of sound; corvex said: "
                                                                << synth.Output();
            samples = heard.samples();
            onset = sent + Onset(Frames(samples, sent, samples.size() / 2));
            const bool heardNote = onset + kRate * 6 / 10 < samples.size() / 2;
            const uint64_t missed = client_.Xruns() - xruns;
            const bool gap = heardNote && HasDropout(Frames(samples, onset, onset + kRate * 6 / 10));
            // A note heard whole tells all it can, whatever the server missed.
            const bool lost = !heardNote && missed > 0;
            if ((!lost && !gap) || attempt == kAttempts) {
                ASSERT_TRUE(heardNote) << "no note within 1.5 s of the note-on (attempt " << attempt << ", "
                                       << missed << " server xruns); corvex said: " << synth.Output();
                break;
            }
            std::printf("%s: attempt %d spoilt (%s; %llu server xruns), again\n", api.c_str(), attempt,
                        gap ? "a gap in the note" : "no note", static_cast<unsigned long long>(missed));
            ASSERT_NE(client_.Send({0x80, 69, 0}), 0u);
            ASSERT_TRUE(heard.waitFrames(heard.frames() + kRate * 3 / 2)) << "waited for 1.5 s after the note-off";
        }
        ExpectKey69(samples, onset, api);
        ASSERT_NE(client_.Send({0x80, 69, 0}), 0u);
        const size_t off = heard.frames();
        ASSERT_TRUE(heard.waitFrames(off + kRate * 3 / 2)) << "waited for 1.5 s after the note-off";
        samples = heard.samples();
        EXPECT_LE(AboveRest(Frames(samples, off + kRate, off + kRate * 3 / 2)), kQuiet)
            << api << ": still sounding a second after the note-off";
        synth.Signal(SIGTERM);
        EXPECT_EQ(synth.ExitCode(kWait), 0) << synth.Output();
    }

    // `corvex play` on `api` (or the automatic choice) gives the file's samples: exactly, in
    // order, with nothing but silence between them.
    void PlayGivesTheFilesSamples(const std::string& api, const std::vector<std::string>& extra = {}) {
        const std::string wav = (folder_ / "tone.wav").string();
        const std::vector<int16_t> samples = Tone(1.0, 441.0);
        ASSERT_TRUE(WriteWav(wav, samples));
        Heard heard = Listen(api == "alsa" ? "alsa" : "pulse");
        livetest::Child play;
        std::vector<std::string> arguments = {"play", wav, "--api", api};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ASSERT_TRUE(StartCorvex(&play, arguments));
        ASSERT_EQ(play.ExitCode(kWait), 0) << play.Output();
        ASSERT_TRUE(heard.drained()) << "waited for what " << api << " held";
        const std::vector<int16_t> sound = Sound(heard.samples());
        EXPECT_EQ(sound.size(), samples.size()) << api << ": every frame; corvex said: " << play.Output();
        std::string first;
        EXPECT_EQ(Differences(sound, samples, &first), 0u) << api << ": the first, " << first;
        std::printf("%s: %zu of %zu frames heard\n", api.c_str(), sound.size() / 2, samples.size() / 2);
    }

    // A tone played into the sink whose monitor is the input (`device`, or the default one)
    // is what `record --source input` records.
    void RecordsTheTone(const std::string& device) {
        const std::string raw = (folder_ / "tone.raw").string();
        livetest::WriteRaw(raw, Tone(6.0, 440.0));
        livetest::PulseRecorder tone;
        std::string error;
        ASSERT_TRUE(tone.Start(std::string(livetest::PulseServer::kTone) + ".monitor", kRate, &error)) << error;
        livetest::Child pacat;
        ASSERT_TRUE(pacat.Start({"pacat", "--raw", "--format=s16le", "--channels=2", "--rate=48000",
                                 std::string("--device=") + livetest::PulseServer::kTone, raw},
                                &error))
            << error;
        // Until the tone is heard on the monitor, a tenth of a second at a time.
        bool playing = false;
        for (int tenth = 0; tenth < 100 && !playing; ++tenth) {
            ASSERT_TRUE(tone.Record(0.1));
            playing = !Sound(tone.Samples()).empty();
        }
        ASSERT_TRUE(playing) << "pacat's tone never reached " << livetest::PulseServer::kTone;
        const std::string wav = (folder_ / "heard.wav").string();
        livetest::Child record;
        std::vector<std::string> arguments = {"record", wav, "--seconds", "1", "--source", "input", "--api", "pulse",
                                              "--rate", "48000"};
        if (!device.empty()) arguments.insert(arguments.end(), {"--audio-device", device});
        ASSERT_TRUE(StartCorvex(&record, arguments));
        ASSERT_EQ(record.ExitCode(kWait), 0) << record.Output();
        SF_INFO info;
        const std::vector<int16_t> samples = ReadWav(wav, &info);
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.frames, 48000);
        const std::vector<int16_t> half(samples.begin() + static_cast<ptrdiff_t>(samples.size() / 2), samples.end());
        const double hz = chip::FundamentalHz(chip::Channel(half, chip::kLeft), kRate);
        EXPECT_NEAR(hz, 440.0, 4.4);
        EXPECT_NEAR(chip::Rms(chip::Channel(half, chip::kLeft)), 12000 / std::sqrt(2.0), 300.0);
        std::printf("pulse: recorded %lld frames, %.2f Hz\n", static_cast<long long>(info.frames), hz);
    }

    fs::path folder_;
    std::vector<std::string> wrapper_;  // what runs corvex, if anything
    std::string output_;  // what ALSA's default device plays into
    std::string input_;   // what it records from
    livetest::PulseServer pulse_;
    livetest::PipeWireServer pipewire_;
    livetest::PulseRecorder recorder_;
    livetest::JackServer jack_;
    livetest::TestClient client_;
};

TEST_F(ServersTest, SynthSoundsOnPulseAudio) { SynthSoundsAndStops("pulse"); }
TEST_F(ServersTest, PlayGivesTheFilesSamplesOnPulseAudio) { PlayGivesTheFilesSamples("pulse"); }

TEST_F(ServersTest, RecordFromTheInputOnPulseAudio) { RecordsTheTone(""); }

TEST_F(ServersTest, DevicesListsPulseAudioAndAlsa) {
    livetest::Child devices;
    ASSERT_TRUE(StartCorvex(&devices, {"devices", "--audio"}));
    ASSERT_EQ(devices.ExitCode(kWait), 0) << devices.Output();
    const std::string output = devices.Output();
    for (const std::string& line : {std::string("output PulseAudio \"corvexout\" (2 channels, 48000 Hz, default)"),
                                     std::string("output PulseAudio \"corvextone\" (2 channels, 48000 Hz)"),
                                     std::string("input  PulseAudio \"Monitor of corvextone\" (2 channels, 48000 Hz, default)"),
                                     std::string("output ALSA \"default\""),
                                     std::string("input  ALSA \"default\""),
                                     std::string("JACK (--api jack): the server \"nobody-")}) {
        EXPECT_NE(output.find(line), std::string::npos) << "no line with " << line << " in:\n" << output;
    }
}

// With JACK running, the automatic choice plays there (neither PulseAudio nor ALSA hears
// anything); without it, on PulseAudio (ALSA hears nothing); with neither server, on ALSA;
// with no ALSA device either, no sound, in one line naming all three.
TEST_F(ServersTest, AutomaticChoiceTakesJackThenPulseAudioThenAlsa) {
    const std::string wav = (folder_ / "tone.wav").string();
    ASSERT_TRUE(WriteWav(wav, Tone(0.5, 441.0)));
    {
        ASSERT_NO_FATAL_FAILURE(StartJack());
        Heard pulse = Listen("pulse");
        livetest::Child play;
        ASSERT_TRUE(StartCorvex(&play, {"play", wav}));
        ASSERT_EQ(play.ExitCode(kWait), 0) << play.Output();
        ASSERT_TRUE(pulse.waitFrames(pulse.frames() + kRate / 2));
        EXPECT_TRUE(Sound(pulse.samples()).empty()) << "PulseAudio heard it with JACK running";
        EXPECT_FALSE(fs::exists(output_)) << "ALSA heard it with JACK running";
        client_.Close();
        jack_.Stop();
        setenv("JACK_DEFAULT_SERVER", ("nobody-" + std::to_string(getpid())).c_str(), 1);
    }
    {
        livetest::PulseRecorder monitor;
        std::string error;
        ASSERT_TRUE(monitor.Start(std::string(livetest::PulseServer::kOutput) + ".monitor", kRate, &error)) << error;
        livetest::Child play;
        ASSERT_TRUE(StartCorvex(&play, {"play", wav}));
        ASSERT_EQ(play.ExitCode(kWait), 0) << play.Output();
        ASSERT_TRUE(monitor.Record(0.5));
        EXPECT_EQ(Sound(monitor.Samples()).size(), size_t{kRate}) << "PulseAudio heard half a second";
        EXPECT_FALSE(fs::exists(output_)) << "ALSA heard it with PulseAudio running";
    }
    pulse_.Stop();
    {
        livetest::Child play;
        ASSERT_TRUE(StartCorvex(&play, {"play", wav}));
        ASSERT_EQ(play.ExitCode(kWait), 0) << play.Output();
        const std::vector<int16_t> sound = Sound(livetest::ReadRaw(output_));
        EXPECT_EQ(sound.size(), size_t{kRate}) << "ALSA heard half a second; corvex said: " << play.Output();
        std::string first;
        EXPECT_EQ(Differences(sound, Tone(0.5, 441.0), &first), 0u) << "ALSA: the first, " << first;
    }
    livetest::UseNoAlsa(folder_.string());
    livetest::Child play;
    ASSERT_TRUE(StartCorvex(&play, {"play", wav}));
    EXPECT_EQ(play.ExitCode(kWait), 1) << play.Output();
    const std::string output = play.Output();
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    for (const char* tried : {"tried JACK: ", "; PulseAudio: ", "; ALSA: "}) {
        EXPECT_NE(output.find(tried), std::string::npos) << output;
    }
}

// ---- ALSA alone ----------------------------------------------------------------------------------

// No sound server at all: no PulseAudio daemon (its clients find nothing where the test
// points them), and JACK only where `corvex synth` takes its MIDI from it.
class AlsaTest : public ServersTest {
protected:
    void StartSoundSystem() override {
        setenv("PULSE_SERVER", ("unix:" + (folder_ / "no-pulse").string()).c_str(), 1);
        setenv("PULSE_NO_AUTOSPAWN", "1", 1);
    }
};

TEST_F(AlsaTest, SynthSounds) { SynthSoundsAndStops("alsa"); }
TEST_F(AlsaTest, PlayGivesTheFilesSamples) { PlayGivesTheFilesSamples("alsa"); }

// `corvex midi` with no server at all plays on ALSA by itself: key 69 of program 0 at its
// pitch, then silence once the note is off.
TEST_F(AlsaTest, LiveMidiPlaysWithNoServer) {
    const std::string song = (folder_ / "key69.mid").string();
    const std::vector<uint8_t> bytes = livetest::OneTrackFile({
        0x00, 0xC0, 0x00,              // program 0
        0x00, 0x90, 69, 100,           // A4 on
        0x81, 0x40, 0x80, 69, 0,       // off a second later (192 ticks at 120 bpm and 96 a beat)
        0x83, 0x00, 0xFF, 0x2F, 0x00,  // the end two seconds after that
    });
    std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    livetest::Child midi;
    ASSERT_TRUE(StartCorvex(&midi, {"midi", song, "--engine", "tamro"}));
    ASSERT_EQ(midi.ExitCode(kWait), 0) << midi.Output();
    EXPECT_NE(midi.Output().find("played on ALSA"), std::string::npos) << midi.Output();
    const std::vector<int16_t> samples = livetest::ReadRaw(output_);
    const size_t onset = Onset(samples);
    ASSERT_LT(onset + 3 * kRate, samples.size() / 2) << "no note, or not three seconds of the song from it";
    ExpectKey69(samples, onset, "alsa");
    EXPECT_LE(AboveRest(Frames(samples, onset + 2 * kRate, onset + 3 * kRate)), kQuiet)
        << "still sounding a second after the note-off";
}

// What ALSA's device reads from its file is recorded: a second of it, sample for sample, in
// one piece.
TEST_F(AlsaTest, RecordFromTheInput) {
    const std::vector<int16_t> tone = Tone(3.0, 440.0);
    livetest::WriteRaw(input_, tone);
    const std::string wav = (folder_ / "heard.wav").string();
    livetest::Child record;
    ASSERT_TRUE(StartCorvex(&record, {"record", wav, "--seconds", "1", "--source", "input", "--api", "alsa",
                                      "--rate", "48000"}));
    ASSERT_EQ(record.ExitCode(kWait), 0) << record.Output();
    SF_INFO info;
    const std::vector<int16_t> samples = ReadWav(wav, &info);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    ASSERT_EQ(info.frames, 48000);
    // Silence the input had not delivered yet may come first; then the file, from where it
    // was first read, with no frame lost or repeated.
    size_t lead = 0;
    while (lead + 1 < samples.size() && samples[lead] == 0 && samples[lead + 1] == 0) lead += 2;
    ASSERT_LT(lead, samples.size() / 2) << "half the recording or more is silence";
    size_t at = 0;
    while (at + 1 < tone.size() && !(tone[at] == samples[lead] && tone[at + 1] == samples[lead + 1])) at += 2;
    ASSERT_LT(at + samples.size() - lead, tone.size()) << "the first frame recorded is not the file's";
    const std::vector<int16_t> expected(tone.begin() + static_cast<ptrdiff_t>(at),
                                        tone.begin() + static_cast<ptrdiff_t>(at + samples.size() - lead));
    const std::vector<int16_t> recorded(samples.begin() + static_cast<ptrdiff_t>(lead), samples.end());
    std::string first;
    EXPECT_EQ(Differences(recorded, expected, &first), 0u) << "the first, " << first;
    std::printf("alsa: %zu frames recorded after %zu of silence, from frame %zu of the file\n",
                recorded.size() / 2, lead / 2, at / 2);
}

// ALSA's default device, for output and input, is the default of each; the servers are
// said not to be there.
TEST_F(AlsaTest, DevicesListsAlsa) {
    livetest::Child devices;
    ASSERT_TRUE(StartCorvex(&devices, {"devices", "--audio"}));
    ASSERT_EQ(devices.ExitCode(kWait), 0) << devices.Output();
    const std::string output = "\n" + devices.Output();
    for (const auto& [start, then] : {std::pair<std::string, std::string>{"output ALSA \"default\" (", " Hz, default)"},
                                      {"input  ALSA \"default\" (", " Hz, default)"},
                                      {"PulseAudio (--api pulse): ", "no server answered"},
                                      {"JACK (--api jack): the server \"nobody-", "\" is not running"}}) {
        const size_t at = output.find("\n" + start);
        const std::string line = at == std::string::npos ? "" : output.substr(at + 1, output.find('\n', at + 1) - at - 1);
        EXPECT_TRUE(line.find(then, start.size()) != std::string::npos)
            << "no line " << start << "..." << then << " in:" << output;
    }
}

// ---- PipeWire ------------------------------------------------------------------------------------

// The same on PipeWire's PulseAudio server, with its session manager linking the streams,
// and on its JACK interface (pw-jack).
class PipeWireTest : public ServersTest {
protected:
    void StartSoundSystem() override {
        std::string error;
        ASSERT_TRUE(pipewire_.Start((folder_ / "pipewire").string(), kRate, &error)) << error;
    }
    // corvex on PipeWire's libjack; it finds PipeWire's own JACK server, not the test's.
    void UsePipeWireJack() { wrapper_ = {"env", "-u", "JACK_DEFAULT_SERVER", "-u", "JACK_NO_START_SERVER", "pw-jack"}; }
};

TEST_F(PipeWireTest, SynthSoundsOnPipeWirePulse) { SynthSoundsAndStops("pulse"); }
TEST_F(PipeWireTest, PlayGivesTheFilesSamplesOnPipeWirePulse) { PlayGivesTheFilesSamples("pulse"); }
TEST_F(PipeWireTest, RecordFromTheInputOnPipeWirePulse) { RecordsTheTone(livetest::PulseServer::kTone); }

TEST_F(PipeWireTest, PlayGivesTheFilesSamplesOnPipeWireJack) {
    UsePipeWireJack();
    PlayGivesTheFilesSamples("jack", {"--audio-device", livetest::PulseServer::kOutput});
}

// How many frames `heard` leaves out of `expected` in one run (what the server drops of the
// period in flight as it changes the period), heard being the rest exactly; SIZE_MAX when
// leaving out at most `most` frames in one place does not make it so.
size_t FramesLeftOut(const std::vector<int16_t>& heard, const std::vector<int16_t>& expected, size_t most) {
    auto same = [](int16_t a, int16_t b) { return std::abs(a - b) <= 1; };
    size_t at = 0;
    while (at < heard.size() && at < expected.size() && same(heard[at], expected[at])) ++at;
    for (size_t skip = 0; skip <= most * 2; skip += 2) {
        if (heard.size() + skip != expected.size()) continue;
        bool rest = true;
        for (size_t i = at; i < heard.size() && rest; ++i) rest = same(heard[i], expected[i + skip]);
        if (rest) return skip / 2;
    }
    return SIZE_MAX;
}

// PipeWire changes the whole graph's period when asked (here through its settings, as it
// does on its own for a client that wants a shorter one). RtAudio's JACK back end cannot
// follow it in place: `play` opens its output again at the new period, connected as it was,
// says so in one line, and plays the file to its end, in order.
TEST_F(PipeWireTest, PlayGoesOnAtPipeWiresNewPeriod) {
    UsePipeWireJack();
    const std::string wav = (folder_ / "tone.wav").string();
    const std::vector<int16_t> samples = Tone(3.0, 441.0);
    ASSERT_TRUE(WriteWav(wav, samples));
    Heard heard = Listen("pulse");
    livetest::Child play;
    ASSERT_TRUE(StartCorvex(&play, {"play", wav, "--api", "jack", "--audio-device", livetest::PulseServer::kOutput}));
    // Half a second of it heard, then the period halved.
    bool playing = false;
    for (int tenth = 0; tenth < 100 && !playing; ++tenth) {
        ASSERT_TRUE(heard.waitFrames(heard.frames() + kRate / 10)) << play.Output();
        playing = Sound(heard.samples()).size() >= size_t{kRate};
    }
    ASSERT_TRUE(playing) << "corvex's play never reached " << livetest::PulseServer::kOutput << ": " << play.Output();
    livetest::Child force;
    std::string error;
    ASSERT_TRUE(force.Start({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "128"}, &error)) << error;
    ASSERT_EQ(force.ExitCode(kWait), 0) << force.Output();
    EXPECT_EQ(play.ExitCode(kWait), 0) << play.Output();
    const std::string output = play.Output();
    EXPECT_EQ(output.rfind("corvex: the JACK server's period changed from 256 to 128 frames; the output goes on at "
                           "it, to corvexout:",
                           0),
              0u)
        << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    ASSERT_TRUE(heard.drained());
    const std::vector<int16_t> sound = Sound(heard.samples());
    const size_t leftOut = FramesLeftOut(sound, samples, 256);
    EXPECT_NE(leftOut, SIZE_MAX) << "the file's frames in order, " << sound.size() / 2 << " of " << samples.size() / 2;
    std::printf("pipewire: %zu of %zu frames heard, %zu left out in one place\n", sound.size() / 2, samples.size() / 2,
                leftOut);
}

TEST_F(PipeWireTest, DevicesListsPipeWiresJackAndPulse) {
    UsePipeWireJack();
    livetest::Child devices;
    ASSERT_TRUE(StartCorvex(&devices, {"devices", "--audio"}));
    ASSERT_EQ(devices.ExitCode(kWait), 0) << devices.Output();
    const std::string output = devices.Output();
    for (const std::string& line : {std::string("output JACK \"corvexout\" (2 channels, 48000 Hz"),
                                     std::string("output PulseAudio \"corvexout\" (2 channels, 48000 Hz"),
                                     std::string("output PulseAudio \"corvextone\" (2 channels, 48000 Hz")}) {
        EXPECT_NE(output.find(line), std::string::npos) << "no line with " << line << " in:\n" << output;
    }
}

}  // namespace
