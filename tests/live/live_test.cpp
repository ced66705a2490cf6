// The live commands as a person runs them against a sound server: `corvex synth` taking
// MIDI from another program's port and sounding on the server, `corvex midi` and `play`
// without an output, `record --source input`, and what they say when there is no server.
// The server is a private JACK server on its dummy back end; the test's own client sends
// the MIDI and records what comes out.

#include <algorithm>
#include <sndfile.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "chip/chip.h"
#include "live/live.h"
#include "tests/live/jack_session.h"

namespace {

namespace fs = std::filesystem;
using livetest::kWait;

constexpr unsigned kRate = 48000;
constexpr unsigned kPeriod = 256;
constexpr int kQuiet = 8;  // a sample this small is silence (a fresh chip's idle output is 0)
// Key 69 on program 0 as the chip's frequency numbers tune it, at whatever rate it renders.
constexpr double kChipA4 = 437.25;

// Under the thread sanitizer a server that goes away can end the corvex process by itself:
// RtAudio 5.2 writes to std::cerr on libjack's thread as the server shuts its client down,
// while its own closing thread closes that client, which cancels the thread where it stands;
// the cancellation's unwinding cannot pass the sanitizer's interceptors ("terminate called
// without an active exception"). Builds without it unwind there.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_THE_SERVER_GOES_AWAY() \
    GTEST_SKIP() << "RtAudio's shutdown message on a thread libjack cancels ends the process under the thread sanitizer"
#else
#define SKIP_WHERE_THE_SERVER_GOES_AWAY()
#endif

// JACK2's libjack ends the thread of a client whose process callback fails (RtAudio's does
// once the server's period changes) from that thread itself, and never joins it: closing the
// client afterwards closes the socket that thread last read, which the thread sanitizer
// reports as a race inside libjack whose innermost frame is its own close interceptor, so
// that no suppression of libjack's frames alone reaches it. The same on PipeWire's libjack,
// which keeps its threads, runs under it.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_JACK_ENDS_THE_CLIENTS_THREAD() \
    GTEST_SKIP() << "libjack's closing of a client whose thread it ended itself is a race to the thread sanitizer"
#else
#define SKIP_WHERE_JACK_ENDS_THE_CLIENTS_THREAD()
#endif

std::string CorvexPath() { return (fs::path(CORVEX_DRIVER_MODULE).parent_path() / "corvex").string(); }

class LiveTest : public ::testing::Test {
protected:
    explicit LiveTest(unsigned period = kPeriod) : period_(period) {}
    void SetUp() override {
        // The commands this test runs carry the suppressions of what the sound libraries'
        // own threads do (a sanitizer build reads them; others ignore the variable).
        const char* options = std::getenv("TSAN_OPTIONS");
        const std::string suppressions = std::string(options != nullptr ? options : "") +
                                         " suppressions=" CORVEX_SOURCE_DIR "/live/tsan.supp";
        setenv("TSAN_OPTIONS", suppressions.c_str(), 1);
        std::string error;
        ASSERT_TRUE(server_.Start(kRate, period_, &error)) << error;
        ASSERT_TRUE(client_.Open("rec", &error)) << error;
        folder_ = fs::temp_directory_path() /
                  ("corvex-live-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        client_.Close();
        server_.Stop();
        fs::remove_all(folder_);
    }

    // `corvex ARGUMENTS...` on the default machine.
    bool StartCorvex(livetest::Child* child, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), CorvexPath());
        std::string error;
        const bool started = child->Start(arguments, &error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    // `corvex synth` sounding into the test's client, with the client's MIDI port connected
    // to its input port.
    void StartSynth(livetest::Child* synth, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"synth", "--api", "jack", "--audio-device", client_.Name(),
                                              "--name", "cvx", "--engine", "tamro",
                                              "--fm-log", (folder_ / "synth.fmlog").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ASSERT_TRUE(StartCorvex(synth, arguments));
        ASSERT_TRUE(client_.WaitPort(kSynthPort, true, kWait))
            << "waited for " << kSynthPort << "; corvex said: " << synth->Output() << "; jackd said: " << server_.Output();
        ASSERT_TRUE(client_.WaitInputsConnected(kWait))
            << "waited for corvex's outputs to reach " << client_.Name() << "; corvex said: " << synth->Output();
        std::string error;
        ASSERT_TRUE(client_.Connect(client_.Port("midi_out"), kSynthPort, &error)) << error;
        // A connection joins the server's graph at a cycle's start: a whole cycle later it
        // carries what is sent.
        ASSERT_TRUE(client_.WaitConnected(client_.Port("midi_out"), kWait)) << "waited for the MIDI connection";
        ASSERT_TRUE(client_.WaitFrame(client_.Now() + 2 * period_)) << "waited for two cycles";
    }

    // Sends and waits until what the synth made of it has been recorded for `seconds`.
    uint64_t SendAndRecord(const std::vector<uint8_t>& message, double seconds) {
        const uint64_t at = client_.Send(message);
        EXPECT_NE(at, 0u) << "the server ran no cycle to send the message in";
        EXPECT_TRUE(client_.WaitFrame(at + static_cast<uint64_t>(seconds * kRate)))
            << "waited for " << seconds << " s of recording";
        return at;
    }

    std::vector<int16_t> Side(uint64_t from, uint64_t to, int side) {
        return chip::Channel(client_.Recorded(from, to), side);
    }

    // Waits until the recording has stayed where the chip rests (within kQuiet) for `run`
    // frames running from frame time `from` on; the frame time that quiet begins at, or 0
    // when the recording went `limit` frames past `from` without it (a note that never ends).
    uint64_t WaitQuiet(uint64_t from, uint64_t run, uint64_t limit) {
        uint64_t quiet = from;
        uint64_t scanned = from;
        while (scanned < quiet + run) {
            if (scanned >= from + limit || !client_.WaitFrame(std::min(quiet + run, from + limit))) return 0;
            const uint64_t to = client_.Now();
            const std::vector<int16_t> samples = client_.Recorded(scanned, to);
            for (size_t i = 0; i < samples.size(); ++i) {
                if (chip::AboveRest(samples[i]) > kQuiet) quiet = scanned + i / 2 + 1;
            }
            scanned = to;
        }
        return quiet;
    }

    static int Peak(const std::vector<int16_t>& samples) {
        int peak = 0;
        for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
        return peak;
    }
    // How far the samples stray from where the chip rests once its notes are over: each of
    // its 36 operators may rest at -1 (the negative half-wave of silence), so the rest lies
    // anywhere from -36 to 0.
    static int AboveRest(const std::vector<int16_t>& samples) {
        constexpr int kChipOperators = 36;
        int most = 0;
        for (int16_t s : samples) most = std::max(most, s > 0 ? int(s) : std::max(0, -int(s) - kChipOperators));
        return most;
    }

    static constexpr const char* kSynthPort = "cvx-midi:midi_in";
    const unsigned period_;
    livetest::JackServer server_;
    livetest::TestClient client_;
    fs::path folder_;
};

// The key-on bits (bit 5 of B0-B8 in either bank) that the register log leaves set.
std::vector<std::string> KeysLeftOn(const std::string& logPath) {
    std::ifstream log(logPath);
    std::string line;
    int keyBlock[0x200] = {};
    while (std::getline(log, line)) {
        if (line.empty() || line[0] == '#') continue;
        unsigned long long frame;
        unsigned reg, value;
        if (std::sscanf(line.c_str(), "%llu %x %x", &frame, &reg, &value) == 3 && reg < 0x200) {
            keyBlock[reg] = static_cast<int>(value);
        }
    }
    std::vector<std::string> on;
    for (int bank = 0; bank < 2; ++bank) {
        for (int channel = 0; channel < 9; ++channel) {
            const int reg = bank * 0x100 + 0xB0 + channel;
            if (keyBlock[reg] & 0x20) on.push_back("register " + std::to_string(reg));
        }
    }
    return on;
}

// What the callback's statistics say of a long callback: one whose render touches memory
// never touched before takes page faults, and the count of such callbacks says so; the
// longest callback's CPU time is that of one callback, no more than the most any used.
TEST_F(LiveTest, CallbackTimesCountTheCallbacksThatTookAPageFault) {
    constexpr size_t kPages = 64;
    constexpr uint64_t kTouchingCall = 10;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* fresh = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(fresh, MAP_FAILED);
    std::atomic<uint64_t> calls{0};
    live::StreamOptions options;
    options.api = "jack";
    options.connect = false;
    options.name = "faults";
    std::string error;
    std::unique_ptr<live::Stream> stream = live::Stream::OpenOutput(
        options,
        [&](int16_t* stereo, size_t frames) {
            std::fill(stereo, stereo + frames * 2, int16_t{0});
            if (calls.fetch_add(1) != kTouchingCall) return;
            for (size_t i = 0; i < kPages; ++i) static_cast<volatile char*>(fresh)[i * page] = 1;
        },
        &error);
    ASSERT_TRUE(stream) << error;
    ASSERT_TRUE(stream->WaitPeriods(4 * kTouchingCall, kWait));
    stream->Stop();
    munmap(fresh, kPages * page);
    const live::CallbackTimes times = stream->Times();
    EXPECT_GE(times.faulted, 1u) << "the callback that touched " << kPages << " fresh pages is not counted";
    EXPECT_LE(times.faulted, times.periods);
    EXPECT_LE(times.faultedDisk, times.faulted);
    EXPECT_GT(times.longestCpuMs, 0.0);
    EXPECT_LE(times.longestCpuMs, times.maxCpuMs);
}

TEST_F(LiveTest, SynthPlaysKey69OnProgram0At440Hz) {
    livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth));
    client_.Send({0xC0, 0x00});
    const uint64_t at = SendAndRecord({0x90, 69, 100}, 1.0);
    const uint64_t onset = livetest::FirstSound(client_, at, at + kRate, kQuiet);
    ASSERT_NE(onset, 0u) << "no sound within a second of the note-on";
    // Past the attack, half a second of the held note.
    const uint64_t from = onset + kRate / 10;
    for (int side : {chip::kLeft, chip::kRight}) {
        std::vector<int16_t> note = Side(from, from + kRate / 2, side);
        EXPECT_NEAR(chip::FundamentalHz(note, kRate), 440.0, 4.4) << "side " << side;
    }
}

// `synth --rate R` on a server at another rate, as live `midi`: the chip at R, resampled
// to the server's rate; the note at its pitch and the note-off ending it.
TEST_F(LiveTest, SynthAtAnotherRateIsResampledToTheServersRate) {
    for (unsigned rate : {44100u, 22050u}) {
        SCOPED_TRACE("the chip at " + std::to_string(rate) + " Hz on a server at " + std::to_string(kRate));
        livetest::Child synth;
        ASSERT_NO_FATAL_FAILURE(StartSynth(&synth, {"--rate", std::to_string(rate)}));
        client_.Send({0xC0, 0x00});
        const uint64_t at = SendAndRecord({0x90, 69, 100}, 1.0);
        const uint64_t onset = livetest::FirstSound(client_, at, at + kRate, kQuiet);
        ASSERT_NE(onset, 0u) << "no sound within a second of the note-on; corvex said: " << synth.Output();
        const uint64_t from = onset + kRate / 10;
        EXPECT_NEAR(chip::FundamentalHz(Side(from, from + kRate / 2, chip::kLeft), kRate), kChipA4, kChipA4 / 100.0);
        const uint64_t off = SendAndRecord({0x80, 69, 0}, 1.0);
        EXPECT_LE(AboveRest(Side(off + kRate * 8 / 10, off + kRate, chip::kLeft)), kQuiet) << "the note-off ended it";
        synth.Signal(SIGTERM);
        ASSERT_EQ(synth.ExitCode(kWait), 0) << synth.Output();
        EXPECT_NE(synth.Output().find("; the chip at " + std::to_string(rate) + " Hz, resampled"), std::string::npos)
            << synth.Output();
        // Both its clients gone, so that the next one's name is free.
        ASSERT_TRUE(client_.WaitPort(kSynthPort, false, kWait));
        ASSERT_TRUE(client_.WaitPort("cvx:outport 0", false, kWait));
    }
}

// A system exclusive message cut short (no F7: a dump interrupted by a keyboard unplugged)
// ends at the next status byte: the notes after it sound, and their note-off ends them.
TEST_F(LiveTest, SynthPlaysTheNotesAfterASysexCutShort) {
    livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth));
    ASSERT_NE(client_.Send({0xF0, 0x7E, 0x7F, 0x09, 0x01}), 0u);
    const uint64_t at = SendAndRecord({0x90, 69, 100}, 1.0);
    const uint64_t onset = livetest::FirstSound(client_, at, at + kRate, kQuiet);
    ASSERT_NE(onset, 0u) << "no sound within a second of the note-on after the cut-short message";
    const uint64_t from = onset + kRate / 10;
    EXPECT_NEAR(chip::FundamentalHz(Side(from, from + kRate / 2, chip::kLeft), kRate), 440.0, 4.4);
    const uint64_t off = SendAndRecord({0x80, 69, 0}, 2.5);
    EXPECT_LE(AboveRest(Side(off + kRate * 2, off + kRate * 5 / 2, chip::kLeft)), kQuiet) << "the note-off ended it";
}

TEST_F(LiveTest, SynthNotePannedHardRightIsSilentOnTheLeft) {
    livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth));
    client_.Send({0xB0, 10, 127});
    const uint64_t at = SendAndRecord({0x90, 69, 100}, 0.6);
    std::vector<int16_t> left = Side(at, at + kRate * 6 / 10, chip::kLeft);
    std::vector<int16_t> right = Side(at, at + kRate * 6 / 10, chip::kRight);
    EXPECT_GT(chip::Rms(right), 300.0) << "the right side sounds";
    EXPECT_LE(Peak(left), kQuiet) << "the left side stays silent";
}

// A note-off and a System Reset (MODM_RESET) each end the note: the output falls silent
// and stays so.
TEST_F(LiveTest, SynthNoteOffAndResetSilenceTheNote) {
    struct Case {
        const char* name;
        std::vector<uint8_t> end;
    };
    const Case cases[] = {{"note-off", {0x80, 69, 0}}, {"System Reset", {0xFF}}};
    livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth));
    for (const Case& c : cases) {
        // Measured from where the note is heard: on a busy machine the synth's process may
        // take its turn late, which moves the note but not what ends it.
        const uint64_t on = SendAndRecord({0x90, 69, 100}, 1.3);
        const uint64_t onset = livetest::FirstSound(client_, on, on + kRate, kQuiet);
        ASSERT_NE(onset, 0u) << c.name << ": no sound within a second of the note-on";
        EXPECT_GT(chip::Rms(Side(onset + kRate / 10, onset + kRate * 3 / 10, chip::kLeft)), 300.0)
            << c.name << ": the note sounds before it";
        const uint64_t off = SendAndRecord(c.end, 2.5);
        // The release of the default patch is over well within a second.
        EXPECT_LE(AboveRest(Side(off + kRate * 2, off + kRate * 5 / 2, chip::kLeft)), kQuiet) << c.name;
        EXPECT_LE(AboveRest(Side(off + kRate * 2, off + kRate * 5 / 2, chip::kRight)), kQuiet) << c.name;
    }
}

// Ctrl-C or SIGTERM with notes held: the notes are let go before the output goes, the
// ports go, and the command ends as it should.
TEST_F(LiveTest, SynthEndsOnASignalWithNoNoteSoundingAndThePortsGone) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth));
        const uint64_t on = SendAndRecord({0x90, 60, 100}, 0.1);
        client_.Send({0x91, 64, 100});
        client_.Send({0x92, 67, 100});
        // And as many more as the extended engine has voices.
        for (int i = 3; i < 18; ++i) {
            const uint8_t channel = static_cast<uint8_t>(i < 9 ? i : i < 15 ? i + 1 : i - 15);
            client_.Send({static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(48 + 2 * i), 100});
        }
        ASSERT_TRUE(client_.WaitFrame(on + kRate / 2));
        ASSERT_GT(chip::Rms(Side(on + kRate / 4, on + kRate / 2, chip::kLeft)), 300.0) << "the chord sounds";
        synth.Signal(signal);
        ASSERT_TRUE(client_.WaitPort(kSynthPort, false, kWait)) << "waited for " << kSynthPort << " to go";
        ASSERT_TRUE(client_.WaitPort("cvx:outport 0", false, kWait)) << "waited for cvx:outport 0 to go";
        ASSERT_TRUE(client_.WaitDisconnected(kWait)) << "waited for the outputs to disconnect";
        EXPECT_EQ(synth.ExitCode(kWait), 0) << synth.Output();
        // The last 40 ms before the outputs went were silent: nothing was cut off. The stop
        // waited for the level it calls quiet; the float round trip through the server and the
        // chip's settling after the reset that follows may leave a few steps more (11 was
        // seen), where a note cut off would leave hundreds.
        const uint64_t gone = client_.DisconnectedAt();
        EXPECT_LE(AboveRest(client_.Recorded(gone - kRate / 25, gone)), 2 * kQuiet);
        EXPECT_EQ(KeysLeftOn((folder_ / "synth.fmlog").string()), std::vector<std::string>{});
        EXPECT_NE(synth.Output().find("stopped"), std::string::npos) << synth.Output();
        // The releases ended where the chip rests, not at the stop's bound.
        EXPECT_EQ(synth.Output().find("cut off"), std::string::npos) << synth.Output();
        client_.Close();
        std::string error;
        ASSERT_TRUE(client_.Open("rec", &error)) << error;
    }
}

// The server going away under a running synth ends it with one line, not a wait for
// periods that never come.
TEST_F(LiveTest, SynthEndsWhenTheServerGoesAway) {
    SKIP_WHERE_THE_SERVER_GOES_AWAY();
    livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth));
    client_.Close();
    server_.Stop();
    EXPECT_EQ(synth.ExitCode(kWait), 1) << synth.Output();
    EXPECT_NE(synth.Output().find("corvex: the JACK output has stopped running"), std::string::npos)
        << synth.Output();
}

// A server frozen (stopped by SIGSTOP, its socket silent) holds every close that asks it:
// SIGTERM still ends the synth, within its limit, with one line that says what it left.
TEST_F(LiveTest, SynthEndsOnASignalWithTheServerFrozen) {
    livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth, {"-q"}));
    SendAndRecord({0x90, 69, 100}, 0.2);
    server_.Signal(SIGSTOP);
    synth.Signal(SIGTERM);
    const int code = synth.ExitCode(kWait);
    server_.Signal(SIGCONT);
    EXPECT_EQ(code, 1) << synth.Output();
    EXPECT_EQ(synth.Output(), "corvex: the sound server did not answer within 3.5 s of the signal; left without closing\n");
}

// A note keeps its place within the period it came in: sent 192 frames into a cycle, it
// sounds 192 frames later in its period than one sent at a cycle's start (the onsets are
// taken as the median of a few notes each, so that one late wake-up does not decide).
TEST_F(LiveTest, SynthKeepsANotesPlaceWithinItsPeriod) {
    constexpr uint32_t kOffset = 192;
    constexpr uint64_t kNoteEndLimit = 5;  // seconds of recording: a release takes under 0.2 s
    livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth));
    std::vector<double> onsets[2];
    for (int note = 0; note < 10; ++note) {
        const int which = note % 2;
        const uint32_t offset = which == 0 ? 0 : kOffset;
        const uint64_t at = client_.Send({0x90, 69, 100}, offset);
        ASSERT_NE(at, 0u);
        ASSERT_TRUE(client_.WaitFrame(at + kRate / 4));
        const uint64_t onset = livetest::FirstSound(client_, at, at + kRate / 4, kQuiet);
        ASSERT_NE(onset, 0u) << "note " << note;
        onsets[which].push_back(static_cast<double>(onset - at));
        // The next note comes once this one's release has ended, however long a loaded
        // machine takes to sound it.
        const uint64_t off = client_.Send({0x80, 69, 0});
        ASSERT_NE(off, 0u);
        ASSERT_NE(WaitQuiet(off, kRate / 10, kNoteEndLimit * kRate), 0u)
            << "note " << note << " still sounded " << kNoteEndLimit << " s after its note-off (the server missed "
            << client_.Xruns() << " deadlines so far)";
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    EXPECT_NEAR(median(onsets[1]) - median(onsets[0]), kOffset, 48.0)
        << "onsets at the cycle's start " << ::testing::PrintToString(onsets[0]) << ", " << kOffset
        << " frames in " << ::testing::PrintToString(onsets[1]);
}

// A second synth under a name the server already has would get ports of another name
// ("cvx-01") than it says: it is refused with one line, and the first plays on.
TEST_F(LiveTest, SynthUnderANameTakenIsRefused) {
    livetest::Child first;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&first));
    livetest::Child second;
    ASSERT_TRUE(StartCorvex(&second, {"synth", "--api", "jack", "--name", "cvx"}));
    EXPECT_EQ(second.ExitCode(kWait), 1) << second.Output();
    const std::string output = second.Output();
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_NE(output.find("a client named \"cvx\" is there already; choose another with --name"), std::string::npos)
        << output;
    const uint64_t at = SendAndRecord({0x90, 69, 100}, 0.5);
    EXPECT_NE(livetest::FirstSound(client_, at, at + kRate / 2, kQuiet), 0u) << "the first synth plays on";
}

// --gain sets the live level as it does a render's: -20 dB is a tenth of the same note.
TEST_F(LiveTest, SynthGainScalesWhatItSounds) {
    double rms[2] = {0, 0};
    const char* gains[2] = {"0", "-20"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(std::string("--gain ") + gains[i]);
        livetest::Child synth;
        ASSERT_NO_FATAL_FAILURE(StartSynth(&synth, {"--gain", gains[i]}));
        const uint64_t at = SendAndRecord({0x90, 69, 100}, 1.0);
        const uint64_t onset = livetest::FirstSound(client_, at, at + kRate, kQuiet);
        ASSERT_NE(onset, 0u);
        rms[i] = chip::Rms(Side(onset + kRate / 10, onset + kRate / 2, chip::kLeft));
        synth.Signal(SIGTERM);
        ASSERT_EQ(synth.ExitCode(kWait), 0) << synth.Output();
        // Both its clients gone, so that the next one's name is free.
        ASSERT_TRUE(client_.WaitPort(kSynthPort, false, kWait));
        ASSERT_TRUE(client_.WaitPort("cvx:outport 0", false, kWait));
    }
    ASSERT_GT(rms[0], 300.0);
    EXPECT_NEAR(rms[1] / rms[0], 0.1, 0.01);
}

// ---- The MIDI input port -----------------------------------------------------------------------

// Whoever takes the messages may be slow (the driver's own locks and waits): the server's
// thread that hands them to the port must not wait for it, or the cycles it misses lose
// what came in them. What comes while the taker is busy is kept, in order.
TEST_F(LiveTest, MidiInputKeepsWhatComesWhileTheTakerIsBusy) {
    constexpr int kWhileBusy = 20;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> taken;  // guarded by mutex
    bool release = false;                     // guarded by mutex
    live::MidiInputOptions options;
    options.api = "jack";
    options.name = "slow";
    std::string error;
    std::unique_ptr<live::MidiInput> input = live::MidiInput::Open(
        options,
        [&](const uint8_t* bytes, size_t size) {
            std::unique_lock<std::mutex> lock(mutex);
            taken.emplace_back(bytes, bytes + size);
            changed.notify_all();
            // The first message keeps the taker busy until the test lets it go.
            if (taken.size() == 1) changed.wait_for(lock, kWait, [&] { return release; });
        },
        &error);
    ASSERT_NE(input, nullptr) << error;
    ASSERT_TRUE(client_.Connect(client_.Port("midi_out"), "slow:midi_in", &error)) << error;
    ASSERT_TRUE(client_.WaitConnected(client_.Port("midi_out"), kWait));
    ASSERT_TRUE(client_.WaitFrame(client_.Now() + 2 * period_)) << "waited for two cycles";

    std::vector<std::vector<uint8_t>> sent = {{0x90, 60, 1}};
    client_.Send(sent[0]);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return !taken.empty(); })) << "the first message";
    }
    // One message a cycle while the taker is busy; a system exclusive one among them.
    for (int i = 0; i < kWhileBusy; ++i) {
        std::vector<uint8_t> message = {0x90, static_cast<uint8_t>(61 + i), 1};
        if (i == kWhileBusy / 2) message = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
        sent.push_back(message);
        ASSERT_NE(client_.Send(message), 0u) << "the server ran no cycle for message " << i;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_EQ(taken.size(), 1u) << "the taker was busy";
        release = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return taken.size() >= sent.size(); }))
            << taken.size() << " of " << sent.size() << " messages taken";
        EXPECT_EQ(taken, sent);
    }
    input->Close();
    EXPECT_EQ(input->Dropped(), 0u);
}

// ---- corvex midi without -o ------------------------------------------------------------------

// A program change, then notes on two channels over a second, a pan and a pitch bend
// between them.
std::vector<uint8_t> SmallSong() {
    const std::vector<uint8_t> track = {
        0x00, 0xC0, 0x00,              // program 0
        0x00, 0x90, 60, 100,           // C4 on
        0x00, 0x91, 64, 90,            // E4 on, channel 2
        0x60, 0xB1, 10, 127,           // pan channel 2 right (96 ticks: 0.25 s at 120 bpm/96)
        0x60, 0x80, 60, 0,             // C4 off
        0x00, 0x90, 67, 100,           // G4 on
        0x60, 0xE0, 0x00, 0x50,        // bend up
        0x60, 0x81, 64, 0,             // E4 off
        0x00, 0x80, 67, 0,             // G4 off
        0x00, 0xFF, 0x2F, 0x00,        // end of track
    };
    return livetest::OneTrackFile(track);
}

struct LoggedWrite {
    uint64_t frame;
    unsigned reg;
    unsigned value;
};

std::vector<LoggedWrite> ReadLog(const std::string& path) {
    std::ifstream log(path);
    std::vector<LoggedWrite> writes;
    std::string line;
    while (std::getline(log, line)) {
        LoggedWrite w;
        unsigned long long frame;
        if (line.empty() || line[0] == '#') continue;
        if (std::sscanf(line.c_str(), "%llu %x %x", &frame, &w.reg, &w.value) == 3) {
            w.frame = frame;
            writes.push_back(w);
        }
    }
    return writes;
}

// The timing check allows one period, on a server whose period is long enough for a
// machine under load (and the thread sanitizer) to keep to it.
class LiveMidiTest : public LiveTest {
protected:
    static constexpr unsigned kLongPeriod = 1024;
    LiveMidiTest() : LiveTest(kLongPeriod) {}
};

TEST_F(LiveMidiTest, LiveSendsTheFileRendersWritesInOrderWithinAPeriod) {
    const std::string song = (folder_ / "song.mid").string();
    const std::vector<uint8_t> bytes = SmallSong();
    std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    livetest::Child render;
    ASSERT_TRUE(StartCorvex(&render, {"midi", song, "-o", (folder_ / "song.wav").string(), "--rate",
                                      std::to_string(kRate), "--engine", "tamro", "--fm-log",
                                      (folder_ / "file.fmlog").string(), "-q"}));
    ASSERT_EQ(render.ExitCode(kWait), 0) << render.Output();

    livetest::Child live;
    ASSERT_TRUE(StartCorvex(&live, {"midi", song, "--api", "jack", "--audio-device", client_.Name(), "--engine",
                                    "tamro", "--fm-log", (folder_ / "live.fmlog").string()}));
    ASSERT_EQ(live.ExitCode(kWait), 0) << live.Output() << "; jackd said: " << server_.Output();
    EXPECT_NE(live.Output().find("played on JACK"), std::string::npos) << live.Output();
    // Progress is for a terminal; this one plays into a pipe, so it says only the summary.
    EXPECT_EQ(live.Output().find("playing:"), std::string::npos) << live.Output();

    const std::vector<LoggedWrite> file = ReadLog((folder_ / "file.fmlog").string());
    const std::vector<LoggedWrite> played = ReadLog((folder_ / "live.fmlog").string());
    ASSERT_GT(file.size(), 50u);
    ASSERT_EQ(played.size(), file.size());
    for (size_t i = 0; i < file.size(); ++i) {
        ASSERT_EQ(played[i].reg, file[i].reg) << "write " << i;
        ASSERT_EQ(played[i].value, file[i].value) << "write " << i << ", register " << file[i].reg;
        const int64_t late = static_cast<int64_t>(played[i].frame) - static_cast<int64_t>(file[i].frame);
        EXPECT_LE(std::abs(late), static_cast<int64_t>(period_))
            << "write " << i << " at frame " << played[i].frame << ", in the file render at " << file[i].frame;
    }
}

// A format 0 file: key 69 on program 0 held half a second, and again a second after the
// first (the first one's release has died away by then). The first starts half a second
// in, once the player's ports are connected.
std::vector<uint8_t> TwoNotesASecondApart() {
    const std::vector<uint8_t> track = {
        0x00, 0xC0, 0x00,       // program 0
        0x60, 0x90, 69, 100,    // A4 on after 96 ticks: 0.5 s at 120 bpm and 96 a quarter
        0x60, 0x80, 69, 0,      // off
        0x60, 0x90, 69, 100,    // on again a second after the first
        0x60, 0x80, 69, 0,      // off
        0x00, 0xFF, 0x2F, 0x00, // end of track
    };
    return livetest::OneTrackFile(track);
}

// `midi --rate R` on a server at another rate: the chip renders at R and its sound is
// resampled to the server's rate, as `play` does with a file's. The notes sound at their
// pitch, and a second of the song lasts a second of the server's, whichever way the rates
// differ.
TEST_F(LiveTest, LiveMidiAtAnotherRateIsResampledToTheServersRate) {
    const std::string song = (folder_ / "two.mid").string();
    const std::vector<uint8_t> bytes = TwoNotesASecondApart();
    std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Frame times from here on are the recording's.
    ASSERT_TRUE(client_.WaitFrame(client_.Now() + period_)) << "waited for a cycle";
    for (unsigned rate : {44100u, 22050u}) {
        SCOPED_TRACE("the chip at " + std::to_string(rate) + " Hz on a server at " + std::to_string(kRate));
        const uint64_t start = client_.Now();
        const uint64_t xruns = client_.Xruns();
        livetest::Child live;
        ASSERT_TRUE(StartCorvex(&live, {"midi", song, "--api", "jack", "--audio-device", client_.Name(), "--engine",
                                        "tamro", "--rate", std::to_string(rate)}));
        ASSERT_EQ(live.ExitCode(kWait), 0) << live.Output() << "; jackd said: " << server_.Output();
        // One line, the summary, which names both rates.
        const std::string said = live.Output();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("; the chip at " + std::to_string(rate) + " Hz, resampled"), std::string::npos) << said;
        const uint64_t end = client_.Now();
        const uint64_t first = livetest::FirstSound(client_, start, end, kQuiet);
        ASSERT_NE(first, 0u) << "nothing was heard; corvex said: " << live.Output();
        const uint64_t second = livetest::FirstSound(client_, first + kRate * 8 / 10, end, kQuiet);
        ASSERT_NE(second, 0u) << "the second note was not heard";
        EXPECT_NEAR(static_cast<double>(second - first), kRate, kRate / 100.0)
            << "frames from the first note to the second; the server's xruns " << client_.Xruns() - xruns;
        for (uint64_t onset : {first, second}) {
            const std::vector<int16_t> note = Side(onset + kRate / 10, onset + kRate * 4 / 10, chip::kLeft);
            EXPECT_NEAR(chip::FundamentalHz(note, kRate), kChipA4, kChipA4 / 100.0) << "the note at " << onset;
        }
        // Sound only around the notes: the song's second note, its release and the quiet after.
        EXPECT_LE(AboveRest(Side(second + kRate * 8 / 10, end, chip::kLeft)), kQuiet);
    }
}

// ---- corvex play without -o and record --source input ------------------------------------------

std::vector<int16_t> TestSignal(unsigned rate, double seconds, double hz) {
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> samples(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        samples[2 * f] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * hz * t)));
        // The right side differs, so that swapped sides show, and is never 0, so that a
        // frame of silence is never one of the file's.
        samples[2 * f + 1] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * 1.5 * t) + 9000));
    }
    return samples;
}

void WriteWav(const std::string& path, unsigned rate, const std::vector<int16_t>& samples) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
    sf_close(file);
}

// The frames that are not silence on both sides.
std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& stereo) {
    std::vector<int16_t> sound;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
        if (stereo[i] == 0 && stereo[i + 1] == 0) continue;
        sound.push_back(stereo[i]);
        sound.push_back(stereo[i + 1]);
    }
    return sound;
}

// Whether `heard` is `samples` in order with whole runs of frames left out, none off by more
// than the float round trip; the frames left out are counted into `missing`.
bool IsInOrderWithGaps(const std::vector<int16_t>& heard, const std::vector<int16_t>& samples, size_t* missing) {
    size_t j = 0;
    *missing = 0;
    for (size_t i = 0; i + 1 < heard.size(); i += 2) {
        while (j + 1 < samples.size() &&
               (std::abs(heard[i] - samples[j]) > 1 || std::abs(heard[i + 1] - samples[j + 1]) > 1)) {
            j += 2;
            ++*missing;
        }
        if (j + 1 >= samples.size()) return false;
        j += 2;
    }
    *missing += (samples.size() - j) / 2;
    return true;
}

TEST_F(LiveTest, PlayLiveGivesTheFilesSamples) {
    const std::string wav = (folder_ / "tone.wav").string();
    const std::vector<int16_t> samples = TestSignal(kRate, 1.0, 441.0);
    WriteWav(wav, kRate, samples);
    // A server without real-time scheduling that misses its deadlines drops or repeats a
    // period of its own, which no player can help: a run the server spoiled is played again,
    // a few times at most.
    std::vector<int16_t> heard;
    uint64_t serverXruns = 0;
    std::string output;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint64_t start = client_.Now();
        const uint64_t xruns = client_.Xruns();
        livetest::Child play;
        ASSERT_TRUE(StartCorvex(&play, {"play", wav, "--api", "jack", "--audio-device", client_.Name()}));
        ASSERT_EQ(play.ExitCode(kWait), 0) << play.Output();
        // What corvex wrote in its last cycles reaches this client a cycle later.
        ASSERT_TRUE(client_.WaitFrame(client_.Now() + 2 * period_)) << "waited for two cycles";
        serverXruns = client_.Xruns() - xruns;
        output = play.Output();
        // When the machine stalls the output may fill in silence; every sample of the file
        // still comes, in order, and nothing else.
        heard = WithoutSilence(client_.Recorded(start, client_.Now()));
        if (serverXruns == 0) break;
    }
    if (serverXruns == 0) {
        ASSERT_EQ(heard.size(), samples.size()) << "every frame; corvex said: " << output;
        size_t off = 0;
        std::string firstOff;
        for (size_t i = 0; i < samples.size(); ++i) {
            if (std::abs(heard[i] - samples[i]) <= 1) continue;
            if (off++ == 0) {
                firstOff = "sample " + std::to_string(i) + ": " + std::to_string(heard[i]) + " for " +
                           std::to_string(samples[i]);
            }
        }
        EXPECT_EQ(off, 0u) << "samples that differ by more than the float round trip; the first, " << firstOff
                           << "; corvex said: " << output;
        return;
    }
    // Every attempt met a spoiled period: what was heard is still the file, in order, but for
    // at most a period for each of the server's xruns.
    size_t missing = 0;
    EXPECT_TRUE(IsInOrderWithGaps(heard, samples, &missing))
        << "what was heard is not the file's frames in order; the server's xruns " << serverXruns
        << "; corvex said: " << output;
    EXPECT_LE(missing, serverXruns * 2 * kPeriod)
        << "frames left out; the server's xruns " << serverXruns << "; corvex said: " << output;
}

// A server frozen (stopped by SIGSTOP) as a file's play comes to its end holds the output's
// stop, which asks it: the command still ends, with one line that says what it left and exit
// code 1. The server is frozen once this client has heard the file's last frame (corvex is
// then draining or stopping its output); a run whose stop was over before the freeze is
// played again, a few times at most.
TEST_F(LiveTest, PlayEndsWithTheServerFrozenAtTheFilesEnd) {
    const std::string wav = (folder_ / "tone.wav").string();
    const std::vector<int16_t> samples = TestSignal(kRate, 0.3, 441.0);
    WriteWav(wav, kRate, samples);
    int code = 0;
    std::string output;
    for (int attempt = 0; attempt < 3 && code == 0; ++attempt) {
        const uint64_t start = client_.Now();
        livetest::Child play;
        ASSERT_TRUE(StartCorvex(&play, {"play", wav, "--api", "jack", "--audio-device", client_.Name()}));
        // Cycle by cycle until every frame of the file has come (at most a minute's worth),
        // each cycle's frames looked at once, so that a slow build keeps up with the server. A
        // play that ended first lost frames to a cycle the server missed: a spoilt run, when it
        // ended well.
        size_t sound = 0;
        uint64_t counted = start;
        bool heard = false;
        bool ended = false;
        for (uint64_t cycle = 0; cycle < 60 * kRate / period_ && !heard && !ended; ++cycle) {
            ASSERT_TRUE(client_.WaitFrame(client_.Now() + period_)) << "waited for a cycle";
            const uint64_t now = client_.Now();
            sound += WithoutSilence(client_.Recorded(counted, now)).size();
            counted = now;
            heard = sound >= samples.size();
            ended = !heard && play.Wait(std::chrono::milliseconds(0)) >= 0;
        }
        ASSERT_TRUE(heard || ended) << "waited for the file's last frame; corvex said: " << play.Output();
        if (heard) server_.Signal(SIGSTOP);
        code = play.ExitCode(kWait);
        if (heard) server_.Signal(SIGCONT);
        output = play.Output();
        if (code != 0) break;
        // The stop was over before the freeze: the server goes on, and the client with it.
        client_.Close();
        std::string error;
        ASSERT_TRUE(client_.Open("rec", &error)) << error;
    }
    EXPECT_EQ(code, 1) << output;
    EXPECT_EQ(output, "corvex: the sound server did not answer within 3.5 s as the JACK output stopped; left without closing\n");
}

TEST_F(LiveTest, PlayLiveResamplesToTheServersRate) {
    const std::string wav = (folder_ / "tone44.wav").string();
    constexpr unsigned kFileRate = 44100;
    WriteWav(wav, kFileRate, TestSignal(kFileRate, 1.0, 1000.0));
    const uint64_t start = client_.Now();
    livetest::Child play;
    ASSERT_TRUE(StartCorvex(&play, {"play", wav, "--api", "jack", "--audio-device", client_.Name()}));
    ASSERT_EQ(play.ExitCode(kWait), 0) << play.Output();
    // A second of the file is a second at the server's rate (give or take the converter's
    // edges), at the same pitch.
    const std::vector<int16_t> heard = WithoutSilence(client_.Recorded(start, client_.Now()));
    EXPECT_NEAR(static_cast<double>(heard.size() / 2), kRate, kRate / 100.0) << play.Output();
    std::vector<int16_t> left = chip::Channel(heard, chip::kLeft);
    left = std::vector<int16_t>(left.begin() + kRate / 10, left.begin() + kRate * 9 / 10);
    EXPECT_NEAR(chip::FundamentalHz(left, kRate, 100, 4000), 1000.0, 10.0);
}

// `play --rate` names the output's own rate, which a JACK server has only one of: another is
// refused in one line that names both, and nothing plays.
TEST_F(LiveTest, PlayAtARateTheServerDoesNotRunAtIsRefusedInOneLine) {
    const std::string wav = (folder_ / "tone44.wav").string();
    WriteWav(wav, 44100, TestSignal(44100, 0.2, 1000.0));
    const uint64_t start = client_.Now();
    livetest::Child play;
    ASSERT_TRUE(StartCorvex(&play, {"play", wav, "--api", "jack", "--audio-device", client_.Name(), "--rate", "44100"}));
    ASSERT_EQ(play.ExitCode(kWait), 1) << play.Output();
    const std::string output = play.Output();
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_NE(output.find("the server runs at 48000 Hz only, not at 44100 Hz (--rate)"), std::string::npos) << output;
    ASSERT_TRUE(client_.WaitFrame(client_.Now() + 2 * period_)) << "waited for two cycles";
    EXPECT_TRUE(WithoutSilence(client_.Recorded(start, client_.Now())).empty()) << "nothing played";
}

std::vector<int16_t> ReadWav(const std::string& path, SF_INFO* info) {
    *info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
    if (file == nullptr) return {};
    std::vector<int16_t> samples(static_cast<size_t>(info->frames) * info->channels);
    sf_readf_short(file, samples.data(), info->frames);
    sf_close(file);
    return samples;
}

TEST_F(LiveTest, RecordFromTheSoundInput) {
    client_.PlayTone(440.0, 0.4);
    const std::string wav = (folder_ / "heard.wav").string();
    livetest::Child record;
    ASSERT_TRUE(StartCorvex(&record, {"record", wav, "--seconds", "1", "--source", "input", "--api", "jack",
                                      "--audio-device", client_.Name(), "--rate", "48000"}));
    ASSERT_EQ(record.ExitCode(kWait), 0) << record.Output();
    SF_INFO info;
    const std::vector<int16_t> samples = ReadWav(wav, &info);
    ASSERT_FALSE(samples.empty()) << "could not read " << wav << ": " << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 48000);
    // The second half, well after the input's start.
    std::vector<int16_t> half(samples.begin() + static_cast<ptrdiff_t>(samples.size() / 2), samples.end());
    std::vector<int16_t> left = chip::Channel(half, chip::kLeft);
    EXPECT_NEAR(chip::FundamentalHz(left, 48000), 440.0, 4.4);
    EXPECT_NEAR(chip::Rms(left), 0.4 * 32767 / std::sqrt(2.0), 500.0);
}

// A server frozen as a live recording ends holds the input's stop the same way: the command
// ends with the one line and exit code 1, and the file holds the whole recording, written out
// before the stop began. The server is frozen once the file is there (the stop follows it).
TEST_F(LiveTest, RecordingEndsWithTheServerFrozenAndKeepsWhatItRecorded) {
    client_.PlayTone(440.0, 0.4);
    const std::string wav = (folder_ / "heard.wav").string();
    int code = 0;
    std::string output;
    for (int attempt = 0; attempt < 3 && code == 0; ++attempt) {
        fs::remove(wav);
        livetest::Child record;
        ASSERT_TRUE(StartCorvex(&record, {"record", wav, "--seconds", "0.5", "--source", "input", "--api", "jack",
                                          "--audio-device", client_.Name(), "--rate", "48000"}));
        // Cycle by cycle until the file is there (at most a minute's worth).
        bool written = false;
        for (uint64_t cycle = 0; cycle < 60 * kRate / period_ && !written; ++cycle) {
            ASSERT_TRUE(client_.WaitFrame(client_.Now() + period_)) << "waited for a cycle";
            written = fs::exists(wav);
        }
        ASSERT_TRUE(written) << "waited for " << wav << "; corvex said: " << record.Output();
        server_.Signal(SIGSTOP);
        code = record.ExitCode(kWait);
        server_.Signal(SIGCONT);
        output = record.Output();
    }
    EXPECT_EQ(code, 1) << output;
    EXPECT_EQ(output, "corvex: the sound server did not answer within 3.5 s as the JACK input stopped; left without closing\n");
    SF_INFO info;
    const std::vector<int16_t> samples = ReadWav(wav, &info);
    ASSERT_FALSE(samples.empty()) << "could not read " << wav << ": " << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 24000);
    std::vector<int16_t> half(samples.begin() + static_cast<ptrdiff_t>(samples.size() / 2), samples.end());
    EXPECT_NEAR(chip::FundamentalHz(chip::Channel(half, chip::kLeft), 48000), 440.0, 4.4);
}

// Ctrl-C is how a live recording or play is stopped: the recording is finished for what was
// heard and the command says how far it came; the play stops, says so, and ends as
// interrupted.
TEST_F(LiveTest, LiveRecordingAndPlayStopOnASignal) {
    const std::string heard = (folder_ / "stopped.wav").string();
    livetest::Child record;
    ASSERT_TRUE(StartCorvex(&record, {"record", heard, "--seconds", "600", "--source", "input", "--api", "jack",
                                      "--audio-device", client_.Name(), "--rate", std::to_string(kRate)}));
    ASSERT_TRUE(client_.WaitConnected(client_.Port("out_1"), kWait))
        << "waited for corvex's input to reach " << client_.Name() << "; corvex said: " << record.Output();
    ASSERT_TRUE(client_.WaitFrame(client_.Now() + kRate / 2)) << "waited for half a second";
    record.Signal(SIGINT);
    EXPECT_EQ(record.ExitCode(kWait), 130) << record.Output();
    double said = -1;
    ASSERT_EQ(std::sscanf(record.Output().c_str(), "corvex: stopped at %lf s;", &said), 1) << record.Output();
    SF_INFO info{};
    SNDFILE* file = sf_open(heard.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    EXPECT_GT(info.frames, 0);
    EXPECT_NEAR(static_cast<double>(info.frames) / kRate, said, 0.05) << record.Output();

    const std::string wav = (folder_ / "long.wav").string();
    WriteWav(wav, kRate, TestSignal(kRate, 60.0, 441.0));
    livetest::Child play;
    ASSERT_TRUE(StartCorvex(&play, {"play", wav, "--api", "jack", "--audio-device", client_.Name()}));
    ASSERT_TRUE(client_.WaitConnected(client_.Port("in_1"), kWait)) << "corvex said: " << play.Output();
    play.Signal(SIGTERM);
    EXPECT_EQ(play.ExitCode(kWait), 143) << play.Output();
    EXPECT_EQ(play.Output().rfind("corvex: stopped at ", 0), 0u) << play.Output();
}

// The 10 ms blocks of a steady tone's recording (one side) from the first block that holds
// it to the end that are not the tone: a gap of silence or a slip of its phase breaks the
// block it falls in. Each block is held against the tone at the phase that fits it best.
std::vector<size_t> BrokenBlocks(const std::vector<int16_t>& side, unsigned rate, double hz, double amplitude) {
    const size_t block = rate / 100;
    size_t first = 0;
    while (first + block <= side.size() && chip::Rms({side.begin() + first, side.begin() + first + block}) < amplitude / 4) {
        first += block;
    }
    std::vector<size_t> broken;
    if (first + block > side.size()) broken.push_back(0);  // the tone was never there
    for (size_t at = first; at + block <= side.size(); at += block) {
        double i = 0, q = 0;
        for (size_t n = at; n < at + block; ++n) {
            i += side[n] * std::cos(2 * M_PI * hz * n / rate);
            q += side[n] * std::sin(2 * M_PI * hz * n / rate);
        }
        const double phase = std::atan2(i, q);
        double worst = 0;
        for (size_t n = at; n < at + block; ++n) {
            worst = std::max(worst, std::abs(side[n] - amplitude * std::sin(2 * M_PI * hz * n / rate + phase)));
        }
        if (worst > amplitude / 50) broken.push_back(at / block);
    }
    return broken;
}

// A steady tone from another client of the server, recorded for 4 s: every 10 ms block of
// it is the tone, without a gap or a slip (the device never reads what the input has not
// delivered yet). A server without real-time scheduling that misses its deadlines drops a
// period of its own, which no recorder can help: a run it spoiled is recorded again, a few
// times at most.
TEST_F(LiveTest, RecordAToneFromTheInputWithoutAGap) {
    constexpr double kAmplitude = 0.5 * 32767;
    client_.PlayTone(1000.0, 0.5);
    const std::string wav = (folder_ / "tone.wav").string();
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const uint64_t xruns = client_.Xruns();
        livetest::Child record;
        ASSERT_TRUE(StartCorvex(&record, {"record", wav, "--seconds", "4", "--source", "input", "--api", "jack",
                                          "--audio-device", client_.Name(), "--rate", "48000", "--channels", "2"}));
        ASSERT_EQ(record.ExitCode(kWait), 0) << record.Output();
        const uint64_t serverXruns = client_.Xruns() - xruns;
        if (serverXruns != 0 && attempt < 2) continue;
        SF_INFO info;
        const std::vector<int16_t> samples = ReadWav(wav, &info);
        ASSERT_EQ(info.frames, 4 * 48000);
        for (int side : {chip::kLeft, chip::kRight}) {
            const std::vector<size_t> broken = BrokenBlocks(chip::Channel(samples, side), 48000, 1000.0, kAmplitude);
            if (serverXruns == 0) {
                EXPECT_EQ(broken, std::vector<size_t>{}) << "side " << side << ": broken 10 ms blocks";
                EXPECT_EQ(record.Output(), "");
            } else {
                // A period the server dropped breaks the one or two blocks it falls in.
                EXPECT_LE(broken.size(), 2 * serverXruns) << "side " << side << ", " << serverXruns << " server xruns";
            }
        }
        break;
    }
}

// The server going away part way: `record --source input` and `play` end at once with one
// line and a failure, and the recording keeps what the input really delivered, none of the
// silence after.
TEST_F(LiveTest, RecordAndPlayEndWithOneLineWhenTheServerGoesAway) {
    SKIP_WHERE_THE_SERVER_GOES_AWAY();
    constexpr double kAmplitude = 0.5 * 32767;
    const std::string tone = (folder_ / "long.wav").string();
    WriteWav(tone, kRate, TestSignal(kRate, 30.0, 441.0));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* line;
    };
    const std::string wav = (folder_ / "cut.wav").string();
    const Case cases[] = {
        {"record", {"record", wav, "--seconds", "30", "--source", "input", "--api", "jack", "--audio-device", "rec",
                    "--rate", "48000", "--channels", "2"},
         "corvex: the JACK input has stopped running: the server shut it down\n"},
        {"play", {"play", tone, "--api", "jack", "--audio-device", "rec"},
         "corvex: the JACK output has stopped running: the server shut it down\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        if (c.name != cases[0].name) {
            ASSERT_TRUE(server_.Start(kRate, period_, &error)) << error;
            ASSERT_TRUE(client_.Open("rec", &error)) << error;
        }
        client_.PlayTone(1000.0, 0.5);
        livetest::Child run;
        ASSERT_TRUE(StartCorvex(&run, c.arguments));
        const bool records = c.name == cases[0].name;
        // A second of it running, on the server's own clock.
        if (records) {
            ASSERT_TRUE(client_.WaitConnected(client_.Port("out_1"), kWait)) << run.Output();
        } else {
            ASSERT_TRUE(client_.WaitInputsConnected(kWait)) << run.Output();
        }
        ASSERT_TRUE(client_.Record(1.0));
        client_.Close();
        server_.Stop();
        EXPECT_EQ(run.ExitCode(kWait), 1) << run.Output();
        EXPECT_EQ(run.Output(), c.line);
        if (!records) continue;
        SF_INFO info;
        const std::vector<int16_t> samples = ReadWav(wav, &info);
        EXPECT_GT(info.frames, 48000 / 2) << "what was recorded is kept";
        EXPECT_LT(info.frames, 48000 * 10);
        const std::vector<int16_t> left = chip::Channel(samples, chip::kLeft);
        EXPECT_EQ(BrokenBlocks(left, 48000, 1000.0, kAmplitude), std::vector<size_t>{})
            << "the recording is the tone to its end, without the silence after the input stopped";
    }
}

// One note held for 3 s at the default tempo.
std::vector<uint8_t> HeldNoteSong() {
    const std::vector<uint8_t> track = {
        0x00, 0xC0, 0x00,              // program 0
        0x00, 0x90, 69, 100,           // A4 on
        0x84, 0x40, 0x80, 69, 0,       // 576 ticks (6 beats) later, off
        0x00, 0xFF, 0x2F, 0x00,        // end of track
    };
    return livetest::OneTrackFile(track);
}

// The frames of a recording that lie in runs of silence (both sides 0) of at least `run`
// frames: a tone crosses 0 on single frames only.
size_t SilentFrames(const std::vector<int16_t>& stereo, size_t run) {
    size_t silent = 0;
    size_t length = 0;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
        if (stereo[i] == 0 && stereo[i + 1] == 0) {
            ++length;
            continue;
        }
        if (length >= run) silent += length;
        length = 0;
    }
    return silent + (length >= run ? length : 0);
}

class LivePeriodTest : public LiveTest {
protected:
    // The server's period from now on (jack_bufsize).
    static void SetPeriod(unsigned frames) {
        livetest::Child bufsize;
        std::string error;
        ASSERT_TRUE(bufsize.Start({"jack_bufsize", std::to_string(frames)}, &error)) << error;
        ASSERT_EQ(bufsize.ExitCode(kWait), 0) << bufsize.Output();
    }
    void TearDown() override {
        SetPeriod(kPeriod);
        LiveTest::TearDown();
    }
};

// The server's period changed part way (jack_bufsize). RtAudio's JACK back end cannot follow
// it in place: the stream is opened again at the new period, connected again to what it was
// connected to, and goes on, with one line that says so. `play` plays the whole file, `synth`
// and live `midi` sound on, and `record --source input` records its whole length, the frames
// it did not hear meanwhile counted and silent.
TEST_F(LivePeriodTest, LiveCommandsGoOnAtTheServersNewPeriod) {
    SKIP_WHERE_JACK_ENDS_THE_CLIENTS_THREAD();
    constexpr double kAmplitude = 0.5 * 32767;
    const std::string tone = (folder_ / "tone.wav").string();
    const std::vector<int16_t> samples = TestSignal(kRate, 3.0, 441.0);
    WriteWav(tone, kRate, samples);
    const std::string song = (folder_ / "held.mid").string();
    const std::vector<uint8_t> bytes = HeldNoteSong();
    std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const std::string wav = (folder_ / "heard.wav").string();
    const std::string device = client_.Name();
    const std::string changed = "corvex: the JACK server's period changed from 256 to 128 frames; the ";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string line;
    };
    const Case cases[] = {
        {"record", {"record", wav, "--seconds", "3", "--source", "input", "--api", "jack", "--audio-device", device,
                    "--rate", "48000", "--channels", "2"},
         changed + "input goes on at it, from " + client_.Port("out_1") + ", " + client_.Port("out_2") + "\n"},
        {"play", {"play", tone, "--api", "jack", "--audio-device", device},
         changed + "output goes on at it, to " + client_.Port("in_1") + ", " + client_.Port("in_2") + "\n"},
        {"synth", {"-q"},  // StartSynth's, and a note sent
         changed + "output goes on at it, to " + client_.Port("in_1") + ", " + client_.Port("in_2") + "\n"},
        {"midi", {"midi", song, "--api", "jack", "--audio-device", device, "--engine", "tamro", "-q"},
         changed + "output goes on at it, to " + client_.Port("in_1") + ", " + client_.Port("in_2") + "\n"},
    };
    client_.PlayTone(1000.0, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const uint64_t xruns = client_.Xruns();
        livetest::Child run;
        if (name == "synth") {
            ASSERT_NO_FATAL_FAILURE(StartSynth(&run, c.arguments));
        } else {
            ASSERT_TRUE(StartCorvex(&run, c.arguments));
        }
        if (name == "record") {
            ASSERT_TRUE(client_.WaitConnected(client_.Port("out_1"), kWait)) << run.Output();
        } else {
            ASSERT_TRUE(client_.WaitInputsConnected(kWait)) << run.Output();
        }
        const uint64_t start = client_.Now();
        // A second of it running, on the server's own clock, then half the period.
        if (name == "synth") {
            SendAndRecord({0x90, 69, 100}, 1.0);
        } else {
            ASSERT_TRUE(client_.Record(1.0));
        }
        ASSERT_NO_FATAL_FAILURE(SetPeriod(kPeriod / 2));
        ASSERT_TRUE(run.WaitOutput(c.line, kWait)) << run.Output();
        // What sounds once it went on: the held note, and for the synth a new one.
        const uint64_t resumed = client_.Now();
        if (name == "synth") {
            client_.Send({0x80, 69, 0});
            SendAndRecord({0x90, 76, 100}, 0.5);
            run.Signal(SIGTERM);
        } else if (name == "midi") {
            ASSERT_TRUE(client_.Record(0.3));
        }
        const std::vector<int16_t> after = client_.Recorded(resumed, client_.Now());
        EXPECT_EQ(run.ExitCode(kWait), 0) << run.Output();
        ASSERT_TRUE(client_.Record(0.1));
        const uint64_t serverXruns = client_.Xruns() - xruns;
        if (name == "record") {
            unsigned long long short_ = 0;
            ASSERT_EQ(std::sscanf(run.Output().c_str() + c.line.size(),
                                  "corvex: the input ran short by %llu frames; silence is in their place\n", &short_),
                      1)
                << run.Output();
            SF_INFO info;
            const std::vector<int16_t> recorded = ReadWav(wav, &info);
            EXPECT_EQ(info.frames, 3 * 48000) << "the whole length is recorded";
            if (serverXruns == 0) {
                // The frames it did not hear are the one run of silence, a zero of the tone at
                // either edge at most.
                const size_t silent = SilentFrames(recorded, 4);
                EXPECT_GE(silent, short_);
                EXPECT_LE(silent, short_ + 2);
                for (int side : {chip::kLeft, chip::kRight}) {
                    const std::vector<size_t> broken = BrokenBlocks(chip::Channel(recorded, side), 48000, 1000.0, kAmplitude);
                    EXPECT_LE(broken.size(), (short_ + 479) / 480 + 2)
                        << "side " << side << ": the tone, but for the blocks of the gap";
                }
            }
            std::printf("record: %llu frames not heard while the stream was opened again\n", short_);
        } else if (name == "play") {
            EXPECT_EQ(run.Output(), c.line);
            // The file's frames in order, the change's silence between them; what the server
            // drops of the period in flight as it changes the period (a period's worth at
            // most, as in an xrun) is not had again. A server that also missed a deadline
            // meanwhile spoils the test client's recording of it (seen with the address
            // sanitizer's load), which no player can help.
            const std::vector<int16_t> heard = WithoutSilence(client_.Recorded(start, client_.Now()));
            size_t missing = 0;
            const bool inOrder = IsInOrderWithGaps(heard, samples, &missing);
            if (serverXruns == 0) {
                EXPECT_TRUE(inOrder) << heard.size() / 2 << " frames heard";
                EXPECT_LE(missing, size_t{kPeriod}) << "every frame of the file but the period in flight";
            }
            std::printf("play: %zu frames of the file not heard, %llu server xruns\n", missing,
                        static_cast<unsigned long long>(serverXruns));
        } else {
            EXPECT_EQ(run.Output(), c.line);
            EXPECT_GT(Peak(chip::Channel(after, chip::kLeft)), 20 * kQuiet) << "a note sounded once it went on";
        }
        ASSERT_NO_FATAL_FAILURE(SetPeriod(kPeriod));
    }
}

// A stream whose ports were connected by hand (--no-connect) cannot go on: JACK drops their
// connections as it changes the period, and nothing tells corvex what they were. `play`
// ends with one line and a failure, and what it played before is the file's start.
TEST_F(LivePeriodTest, PlayConnectedByHandEndsWithOneLineWhenThePeriodChanges) {
    SKIP_WHERE_JACK_ENDS_THE_CLIENTS_THREAD();
    const std::string tone = (folder_ / "tone.wav").string();
    // Shorter than the time an output may go without a period before it counts as stopped:
    // a play that noticed nothing would end as if it had played.
    const std::vector<int16_t> samples = TestSignal(kRate, 3.0, 441.0);
    WriteWav(tone, kRate, samples);
    livetest::Child play;
    ASSERT_TRUE(StartCorvex(&play, {"play", tone, "--api", "jack", "--no-connect", "--name", "cvx"}));
    ASSERT_TRUE(client_.WaitPort("cvx:outport 1", true, kWait)) << play.Output();
    std::string error;
    ASSERT_TRUE(client_.Connect("cvx:outport 0", client_.Port("in_1"), &error)) << error;
    ASSERT_TRUE(client_.Connect("cvx:outport 1", client_.Port("in_2"), &error)) << error;
    ASSERT_TRUE(client_.WaitInputsConnected(kWait));
    const uint64_t xruns = client_.Xruns();
    const uint64_t start = client_.Now();
    ASSERT_TRUE(client_.Record(1.0));
    ASSERT_NO_FATAL_FAILURE(SetPeriod(kPeriod / 2));
    EXPECT_EQ(play.ExitCode(kWait), 1) << play.Output();
    EXPECT_EQ(play.Output(),
              "corvex: the JACK output has stopped running: the server's period changed from 256 frames, and its "
              "ports, opened again at the new one, have nothing to connect to (JACK drops the connections as the "
              "period changes)\n");
    ASSERT_TRUE(client_.Record(0.1));
    const std::vector<int16_t> heard = WithoutSilence(client_.Recorded(start, client_.Now()));
    ASSERT_GE(heard.size(), size_t{kRate}) << "half a second was heard";
    ASSERT_LT(heard.size(), samples.size());
    if (client_.Xruns() == xruns) {
        size_t off = 0;
        for (size_t i = 0; i < heard.size(); ++i) off += std::abs(heard[i] - samples[i]) > 1;
        EXPECT_EQ(off, 0u) << "what was heard is the file's start, every frame of it";
    }
}

// A recording at a rate the server does not run at: a second the input heard is a second
// of the recording, at the same pitch, whichever way the rates differ.
TEST_F(LiveTest, RecordAtAnotherRateKeepsTheLengthAndPitchOfWhatWasHeard) {
    constexpr double kHz = 440.0;
    constexpr double kAmplitude = 0.4;
    for (unsigned rate : {22050u, 11025u}) {
        SCOPED_TRACE("recording at " + std::to_string(rate) + " Hz from a server at " + std::to_string(kRate));
        const std::string wav = (folder_ / ("heard-" + std::to_string(rate) + ".wav")).string();
        livetest::Child record;
        ASSERT_TRUE(StartCorvex(&record, {"record", wav, "--seconds", "3", "--source", "input", "--api", "jack",
                                          "--audio-device", client_.Name(), "--rate", std::to_string(rate)}));
        ASSERT_TRUE(client_.WaitConnected(client_.Port("out_1"), kWait))
            << "waited for corvex's input to reach " << client_.Name() << "; corvex said: " << record.Output();
        ASSERT_TRUE(client_.WaitFrame(client_.Now() + kRate / 2)) << "waited for half a second";
        ASSERT_NE(client_.PlayToneFor(kHz, kAmplitude, kRate), 0u) << "the server ran no cycle to play the tone in";
        ASSERT_EQ(record.ExitCode(kWait), 0) << record.Output();

        SF_INFO info{};
        SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        std::vector<int16_t> samples(static_cast<size_t>(info.frames) * info.channels);
        sf_readf_short(file, samples.data(), info.frames);
        sf_close(file);
        ASSERT_EQ(info.samplerate, static_cast<int>(rate));
        ASSERT_EQ(info.channels, 2);
        EXPECT_EQ(info.frames, 3 * static_cast<sf_count_t>(rate));

        // Where the tone is: from its first loud sample to its last.
        const std::vector<int16_t> left = chip::Channel(samples, chip::kLeft);
        const int loud = static_cast<int>(kAmplitude * 32767 / 4);
        auto isLoud = [loud](int16_t s) { return std::abs(static_cast<int>(s)) > loud; };
        const auto first = std::find_if(left.begin(), left.end(), isLoud);
        ASSERT_NE(first, left.end()) << "the tone is not in the recording";
        const auto last = std::find_if(left.rbegin(), left.rend(), isLoud).base() - 1;
        ASSERT_LT(last - left.begin(), static_cast<ptrdiff_t>(left.size()) - 1) << "the tone runs to the recording's end";
        ASSERT_GT(first - left.begin(), 0) << "the tone is there from the recording's start";
        const double heard = static_cast<double>(last - first + 1);
        EXPECT_NEAR(heard, rate, rate / 100.0) << "frames of a second of tone";
        const std::vector<int16_t> middle(first + rate / 10, last - rate / 10);
        EXPECT_NEAR(chip::FundamentalHz(middle, rate), kHz, kHz / 100.0);
    }
}

TEST_F(LiveTest, DevicesListsTheServersOutputsInputsAndMidiPorts) {
    livetest::Child devices;
    ASSERT_TRUE(StartCorvex(&devices, {"devices", "--audio"}));
    ASSERT_EQ(devices.ExitCode(kWait), 0) << devices.Output();
    const std::string output = devices.Output();
    for (const std::string& line : {std::string("output JACK \"rec\" (2 channels, 48000 Hz"),
                                     std::string("input  JACK \"rec\" (2 channels, 48000 Hz"),
                                     std::string("output JACK \"system\""),
                                     std::string("MIDI   JACK \"rec:midi_out\" (sends MIDI")}) {
        EXPECT_NE(output.find(line), std::string::npos) << "no line with " << line << " in:\n" << output;
    }
}

// A machine without an ALSA sequencer (a container, a server without a sound card): the
// port that cannot open is one plain line in each command that looks for it, naming the
// sequencer's device node, not the library's own words; the JACK port still opens.
TEST_F(LiveTest, NoSequencerIsOnePlainLine) {
    if (fs::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* line;  // the line that says so
    };
    const Case cases[] = {
        {"synth on the sequencer alone",
         {"synth", "--api", "jack", "--audio-device", client_.Name(), "--name", "cvx", "--midi-api", "alsa"}, 1,
         "corvex: no MIDI input port (tried ALSA sequencer port: no /dev/snd/seq on this machine"},
        {"devices", {"devices", "--audio"}, 0, "ALSA MIDI (--midi-api alsa): no /dev/snd/seq on this machine"},
    };
    for (const Case& c : cases) {
        livetest::Child run;
        ASSERT_TRUE(StartCorvex(&run, c.arguments));
        EXPECT_EQ(run.ExitCode(kWait), c.exitCode) << c.name << ": " << run.Output();
        const std::string output = run.Output();
        EXPECT_NE(output.find(c.line), std::string::npos) << c.name << ": " << output;
        EXPECT_EQ(output.find("Alsa::"), std::string::npos) << c.name << ", the library's words: " << output;
        if (c.exitCode != 0) {
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << c.name << ": " << output;
        }
    }
    // Both ports asked for: the JACK one opens, and the one that did not is a line of its own.
    livetest::Child synth;
    ASSERT_NO_FATAL_FAILURE(StartSynth(&synth));
    synth.Signal(SIGTERM);
    EXPECT_EQ(synth.ExitCode(kWait), 0) << synth.Output();
    EXPECT_NE(synth.Output().find("\nMIDI input: no ALSA sequencer port: no /dev/snd/seq on this machine"),
              std::string::npos)
        << synth.Output();
    EXPECT_EQ(synth.Output().find("Alsa::"), std::string::npos) << synth.Output();
}

// ---- No server ------------------------------------------------------------------------------------

// Each live command, with no server where it looks: one line that names what was tried and
// how to choose another, and a failure exit.
// A server that is there but does not answer (frozen) is told from one that is not running:
// each live command gives up on it with one line, rather than waiting for ever.
TEST_F(LiveTest, FrozenServerIsOneLineThatSaysItDidNotAnswer) {
    const std::string wav = (folder_ / "tone.wav").string();
    WriteWav(wav, kRate, TestSignal(kRate, 0.1, 441.0));
    server_.Signal(SIGSTOP);
    const std::vector<std::vector<std::string>> commands = {
        {"synth", "--api", "jack"},
        {"play", wav, "--api", "jack"},
    };
    for (const auto& command : commands) {
        livetest::Child run;
        ASSERT_TRUE(StartCorvex(&run, command));
        EXPECT_EQ(run.ExitCode(kWait), 1) << command[0];
        const std::string output = run.Output();
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << command[0] << ": " << output;
        EXPECT_NE(output.find("the server \"" + server_.Name() + "\" is there but did not answer"), std::string::npos)
            << command[0] << ": " << output;
    }
    server_.Signal(SIGCONT);
}

// Live, the song plays as it comes: a level found from the whole render cannot be had, and
// --normalize is refused with one line before anything plays.
TEST_F(LiveTest, LiveMidiRefusesNormalize) {
    const std::string song = (folder_ / "song.mid").string();
    const std::vector<uint8_t> bytes = SmallSong();
    std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    livetest::Child run;
    ASSERT_TRUE(StartCorvex(&run, {"midi", song, "--normalize", "--api", "jack", "--audio-device", client_.Name()}));
    EXPECT_EQ(run.ExitCode(kWait), 1) << run.Output();
    EXPECT_EQ(run.Output(), "corvex: --normalize needs the whole render before it plays: use it with -o or -d "
                            "(live, --gain sets the level)\n");
}

TEST_F(LiveTest, MissingServerIsOneLine) {
    const std::string wav = (folder_ / "tone.wav").string();
    WriteWav(wav, kRate, TestSignal(kRate, 0.1, 441.0));
    const std::string song = (folder_ / "song.mid").string();
    const std::vector<uint8_t> bytes = SmallSong();
    std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    setenv("JACK_DEFAULT_SERVER", ("nobody-" + std::to_string(getpid())).c_str(), 1);
    const std::vector<std::vector<std::string>> commands = {
        {"synth", "--api", "jack"},
        {"midi", song, "--api", "jack"},
        {"play", wav, "--api", "jack"},
        {"record", (folder_ / "out.wav").string(), "--seconds", "1", "--source", "input", "--api", "jack"},
    };
    for (const auto& command : commands) {
        livetest::Child run;
        ASSERT_TRUE(StartCorvex(&run, command));
        EXPECT_EQ(run.ExitCode(kWait), 1) << command[0];
        const std::string output = run.Output();
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << command[0] << ": " << output;
        EXPECT_EQ(output.rfind("corvex: no sound ", 0), 0u) << command[0] << ": " << output;
        EXPECT_NE(output.find("JACK"), std::string::npos) << command[0] << ": " << output;
        EXPECT_NE(output.find("nobody-"), std::string::npos) << "names the server: " << output;
        EXPECT_NE(output.find("is not running"), std::string::npos) << output;
        EXPECT_NE(output.find("--api"), std::string::npos) << "says how to choose: " << output;
    }
    EXPECT_FALSE(fs::exists(folder_ / "out.wav")) << "a recording that never started leaves no file";
}

}  // namespace
