// `corvex synth` live on a private JACK server (dummy back end, 48 kHz):
//   - latency from a note-on entering its MIDI port to the first sample above silence at
//     its output, with 128- and 256-frame periods;
//   - a 60-second soak at 256 frames with 18 voices sounding on the extended engine: the
//     server's xruns and corvex's own underruns, and corvex's CPU time as a share of one
//     core, next to `corvex midi` rendering the same 60 seconds to a file.
//   - a memory soak: a dense stream on all 16 channels (about 1500 messages a second) for
//     CORVEX_BENCH_SOAK_MINUTES minutes (default 3): corvex's resident memory at the start and
//     at the end, its growth a minute, and the callback's times over the whole run.
//     CORVEX_BENCH_SOAK_DENSITY=N sends N cycles of the stream a period (N times as dense),
//     to reach in minutes what an evening's stream holds; CORVEX_BENCH_SOAK_FM_LOG=1 runs
//     the synth with --fm-log, which keeps every register write until the end.
// CORVEX_BENCH_CORVEX=PATH runs that corvex instead of the one built beside the bench (an
// older build, to compare).
// Run build/default/bench/bench_live_bench (the soak alone: --benchmark_filter=Soak); with
// CORVEX_BENCH_REALTIME=1 the server runs on real-time scheduling (where the machine lets
// it), as on a desktop, rather than as the tests run it. BM_IdleServerXruns counts the
// xruns of the same server with idle clients in corvex's place, for comparison.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "chip/chip.h"
#include "tests/live/jack_session.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kRate = 48000;
constexpr int kLevel = 8;  // above this a sample is sound
constexpr int kNotes = 20;
constexpr double kSoakSeconds = 60.0;
constexpr double kSetupSeconds = 30.0;  // the recording's start before a run, at most

std::string Corvex() {
    if (const char* path = std::getenv("CORVEX_BENCH_CORVEX")) return path;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "corvex").string();
}

// CPU seconds a running process has used (user and system).
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server, the recording client and `corvex synth` connected to both.
struct Rig {
    livetest::JackServer server;
    livetest::TestClient client;
    livetest::Child synth;

    // `aside`: on a server of that name, which takes none of the tests' slots (a run of many
    // minutes would hold theirs up), found by this process's clients and its children.
    bool Start(unsigned period, benchmark::State& state, const std::string& aside = "",
               const std::vector<std::string>& extra = {}) {
        std::string error;
        // CORVEX_BENCH_REALTIME=1: the server on real-time scheduling, as a desktop's runs.
        const bool realtime = std::getenv("CORVEX_BENCH_REALTIME") != nullptr;
        const bool up = server.Start(kRate, period, &error, realtime, aside);
        if (up && !aside.empty()) {
            setenv("JACK_DEFAULT_SERVER", aside.c_str(), 1);
            setenv("JACK_NO_START_SERVER", "1", 1);
        }
        if (!up || !client.Open("rec", &error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        client.Reserve(kSoakSeconds + kSetupSeconds);
        std::vector<std::string> command = {Corvex(),  "synth", "--api",    "jack",  "--audio-device",
                                            "rec",     "--name", "cvx",     "--engine", "tamro",
                                            "--period", std::to_string(period)};
        command.insert(command.end(), extra.begin(), extra.end());
        if (!synth.Start(command, &error) ||
            !client.WaitPort("cvx-midi:midi_in", true, livetest::kWait) ||
            !client.WaitInputsConnected(livetest::kWait) ||
            !client.Connect(client.Port("midi_out"), "cvx-midi:midi_in", &error) ||
            !client.WaitConnected(client.Port("midi_out"), livetest::kWait) ||
            !client.WaitFrame(client.Now() + 4 * period)) {
            state.SkipWithError(("corvex synth did not come up: " + error + synth.Output()).c_str());
            return false;
        }
        return true;
    }
    // Stops corvex; its last line counts its underruns and gives its callback's times.
    struct Stopped {
        double underruns = -1;
        double meanMs = -1, maxMs = -1, periodMs = -1, periods = -1, overPeriod = -1, maxGapMs = -1;
        double maxCpuMs = -1, waited = -1, preempted = -1;
        // Not said by a corvex older than these counts: -1.
        double faulted = -1, faultedDisk = -1, longestCpuMs = -1, longestFaults = -1;
    };
    Stopped Stop() {
        synth.Signal(SIGTERM);
        synth.Wait(livetest::kWait);
        const std::string output = synth.Output();
        Stopped stopped;
        const size_t at = output.rfind("stopped, ");
        if (at == std::string::npos) return stopped;
        unsigned long long underruns = 0, periods = 0, over = 0, waited = 0, preempted = 0;
        unsigned long long faulted = 0, faultedDisk = 0, longestFaults = 0;
        const int read = std::sscanf(
            output.c_str() + at,
            "stopped, %llu underruns; the callback took %lf ms a period on average, %lf ms at most, "
            "of %lf ms (%llu periods, %llu longer than one); at most %lf ms from one callback to the "
            "next; at most %lf ms of CPU in one; %llu waited, %llu preempted; %llu took a page fault, %llu one "
            "read in; the longest used %lf ms of CPU and took %llu page faults",
            &underruns, &stopped.meanMs, &stopped.maxMs, &stopped.periodMs, &periods, &over, &stopped.maxGapMs,
            &stopped.maxCpuMs, &waited, &preempted, &faulted, &faultedDisk, &stopped.longestCpuMs, &longestFaults);
        if (read >= 10) {
            stopped.periods = static_cast<double>(periods);
            stopped.overPeriod = static_cast<double>(over);
            stopped.waited = static_cast<double>(waited);
            stopped.preempted = static_cast<double>(preempted);
        }
        if (read == 14) {
            stopped.faulted = static_cast<double>(faulted);
            stopped.faultedDisk = static_cast<double>(faultedDisk);
            stopped.longestFaults = static_cast<double>(longestFaults);
        } else {
            stopped.longestCpuMs = -1;
        }
        stopped.underruns = static_cast<double>(underruns);
        return stopped;
    }
};

void CallbackCounters(const Rig::Stopped& stopped, benchmark::State& state) {
    state.counters["corvex_underruns"] = stopped.underruns;
    state.counters["callback_ms_mean"] = stopped.meanMs;
    state.counters["callback_ms_max"] = stopped.maxMs;
    state.counters["callback_share_of_period"] = stopped.meanMs / stopped.periodMs;
    state.counters["callbacks_over_period"] = stopped.overPeriod;
    state.counters["callback_gap_ms_max"] = stopped.maxGapMs;
    state.counters["callback_cpu_ms_max"] = stopped.maxCpuMs;
    state.counters["callbacks_waited"] = stopped.waited;
    state.counters["callbacks_preempted"] = stopped.preempted;
    state.counters["callbacks_faulted"] = stopped.faulted;
    state.counters["callbacks_faulted_disk"] = stopped.faultedDisk;
    state.counters["longest_callback_cpu_ms"] = stopped.longestCpuMs;
    state.counters["longest_callback_faults"] = stopped.longestFaults;
}

void BM_NoteOnLatency(benchmark::State& state) {
    const unsigned period = static_cast<unsigned>(state.range(0));
    Rig rig;
    if (!rig.Start(period, state)) return;
    std::vector<double> latencies;
    for (auto _ : state) {
        for (int i = 0; i < kNotes; ++i) {
            const uint64_t at = rig.client.Send({0x90, static_cast<uint8_t>(60 + i % 12), 110});
            rig.client.WaitFrame(at + kRate / 5);
            const uint64_t onset = livetest::FirstSound(rig.client, at, at + kRate / 5, kLevel);
            if (onset != 0) latencies.push_back(static_cast<double>(onset - at));
            rig.client.Send({0x80, static_cast<uint8_t>(60 + i % 12), 0});
            rig.client.WaitFrame(rig.client.Now() + kRate / 2);  // the release ends
        }
    }
    const Rig::Stopped stopped = rig.Stop();
    if (latencies.empty()) {
        state.SkipWithError("no note-on was heard");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    const double mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / latencies.size();
    state.counters["period"] = period;
    state.counters["frames_mean"] = mean;
    state.counters["frames_max"] = latencies.back();
    state.counters["ms_mean"] = mean * 1000.0 / kRate;
    state.counters["ms_max"] = latencies.back() * 1000.0 / kRate;
    state.counters["periods_max"] = latencies.back() / period;
    state.counters["heard"] = static_cast<double>(latencies.size());
    CallbackCounters(stopped, state);
}
BENCHMARK(BM_NoteOnLatency)->Arg(128)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server's own xruns: JACK clients that do nothing in their callbacks, in corvex's place.
class IdleClient {
public:
    ~IdleClient() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    // `audio`: two audio outputs; else a MIDI input. On the server named `server` (empty:
    // the default one).
    bool Open(const char* name, bool audio, const std::string& server, std::string* error) {
        client_ = server.empty() ? jack_client_open(name, JackNoStartServer, nullptr)
                                 : jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                    nullptr, server.c_str());
        if (client_ == nullptr) {
            *error = std::string("cannot open the JACK client ") + name;
            return false;
        }
        if (audio) {
            jack_port_register(client_, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            jack_port_register(client_, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        } else {
            jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        }
        jack_set_process_callback(client_, [](jack_nframes_t, void*) { return 0; }, nullptr);
        jack_set_xrun_callback(client_, [](void* self) {
            static_cast<IdleClient*>(self)->xruns_.fetch_add(1);
            return 0;
        }, this);
        return jack_activate(client_) == 0;
    }
    bool Connect(const std::string& from, const std::string& to) {
        const int result = jack_connect(client_, from.c_str(), to.c_str());
        return result == 0 || result == EEXIST;
    }
    uint64_t Xruns() const { return xruns_.load(); }

private:
    jack_client_t* client_ = nullptr;
    std::atomic<uint64_t> xruns_{0};
};

// The soak's graph with idle clients in corvex's two (its output and its MIDI port): one
// whose outputs feed the recording client, one that takes its MIDI; or, `alone`, one idle
// client by itself. On the slot's server, or on a server of its own named `aside` that runs
// beside the soak's.
struct IdleGraph {
    livetest::JackServer server;
    livetest::TestClient recorder;
    IdleClient output;
    IdleClient midi;

    bool Start(unsigned period, bool alone, const std::string& aside, std::string* error) {
        const bool realtime = std::getenv("CORVEX_BENCH_REALTIME") != nullptr;
        if (!server.Start(kRate, period, error, realtime, aside) || !output.Open("idle", true, aside, error)) return false;
        if (alone) return true;
        if (!recorder.Open("rec", error, aside) || !midi.Open("idle-midi", false, aside, error) ||
            !output.Connect("idle:out_1", recorder.Port("in_1")) || !output.Connect("idle:out_2", recorder.Port("in_2")) ||
            !recorder.Connect(recorder.Port("midi_out"), "idle-midi:midi_in", error) ||
            !recorder.WaitInputsConnected(livetest::kWait)) {
            *error = "the idle graph did not come up: " + *error;
            return false;
        }
        recorder.Reserve(kSoakSeconds + kSetupSeconds);
        return true;
    }
    uint64_t Xruns() const { return output.Xruns(); }
};

// `bench_live_bench --idle-graph SERVER PERIOD`: the idle graph on a server of its own named
// SERVER, saying "ready" once it runs and then "xruns N" whenever the count changes, until
// a signal ends it.
constexpr char kIdleGraphFlag[] = "--idle-graph";

int RunIdleGraph(const std::string& server, unsigned period) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    IdleGraph idle;
    std::string error;
    if (!idle.Start(period, false, server, &error)) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    uint64_t said = 0;
    const timespec poll{0, 100000000};
    while (sigtimedwait(&signals, nullptr, &poll) < 0) {
        const uint64_t xruns = idle.Xruns();
        if (xruns != said) {
            said = xruns;
            std::printf("xruns %llu\n", static_cast<unsigned long long>(xruns));
            std::fflush(stdout);
        }
    }
    return 0;
}

// The idle graph's count as it last said it.
uint64_t IdleXruns(const livetest::Child& idle) {
    const std::string output = idle.Output();
    const size_t at = output.rfind("xruns ");
    return at == std::string::npos ? 0 : std::stoull(output.substr(at + 6));
}

// 18 notes on 15 melodic channels (channel 10 is the drums), held, on organs, strings and
// pads, which sustain.
std::vector<std::vector<uint8_t>> EighteenVoices() {
    std::vector<std::vector<uint8_t>> messages;
    const int channels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 0, 1, 2};
    const int programs[] = {16, 17, 18, 19, 20, 48, 49, 50, 51, 52, 88, 89, 90, 91, 92};
    for (int i = 0; i < 18; ++i) {
        const uint8_t channel = static_cast<uint8_t>(channels[i]);
        if (i < 15) messages.push_back({static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(programs[i])});
        messages.push_back({static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(48 + i * 2), 100});
    }
    return messages;
}

// The same notes as a format 0 file that holds them for `seconds` (500 000 us a quarter,
// 480 ticks a quarter: 960 ticks a second).
std::vector<uint8_t> EighteenVoiceSong(double seconds) {
    std::vector<uint8_t> track;
    for (const auto& message : EighteenVoices()) {
        track.push_back(0);
        track.insert(track.end(), message.begin(), message.end());
    }
    uint32_t ticks = static_cast<uint32_t>(seconds * 960);
    uint8_t delta[4];
    int n = 0;
    delta[n++] = ticks & 0x7F;
    while ((ticks >>= 7) != 0) delta[n++] = static_cast<uint8_t>(0x80 | (ticks & 0x7F));
    while (n > 0) track.push_back(delta[--n]);
    track.insert(track.end(), {0xB0, 123, 0, 0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    const uint32_t size = static_cast<uint32_t>(track.size());
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(size >> shift));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

void BM_Soak18Voices(benchmark::State& state) {
    constexpr unsigned kPeriod = 256;
    // Beside it, for the same minute on the same machine, the same graph of idle clients on
    // a server of its own: what the machine alone costs the servers.
    // libjack serves one server in a process: the idle graph runs in a process of its own,
    // which a signal ends cleanly (its server with it) however this returns.
    struct IdleProcess : livetest::Child {
        ~IdleProcess() {
            Signal(SIGTERM);
            Wait(livetest::kWait);
        }
    } idle;
    std::string idleError;
    if (!idle.Start({fs::read_symlink("/proc/self/exe").string(), kIdleGraphFlag,
                     "corvex-bench-idle-" + std::to_string(getpid()), std::to_string(kPeriod)},
                    &idleError) ||
        !idle.WaitOutput("ready\n", livetest::kWait)) {
        state.SkipWithError(("the idle graph did not come up: " + idleError + idle.Output()).c_str());
        return;
    }
    Rig rig;
    if (!rig.Start(kPeriod, state)) return;
    double live = 0;
    uint64_t serverXruns = 0;
    uint64_t idleXruns = 0;
    for (auto _ : state) {
        for (const auto& message : EighteenVoices()) rig.client.Send(message);
        const uint64_t xrunsBefore = rig.client.Xruns();
        const uint64_t idleBefore = IdleXruns(idle);
        const double before = CpuSeconds(rig.synth.Pid());
        const uint64_t start = rig.client.Now();
        rig.client.WaitFrame(start + static_cast<uint64_t>(kSoakSeconds * kRate),
                             std::chrono::milliseconds(static_cast<int>(kSoakSeconds * 2000)));
        live = CpuSeconds(rig.synth.Pid()) - before;
        serverXruns = rig.client.Xruns() - xrunsBefore;
        idleXruns = IdleXruns(idle) - idleBefore;
        const std::vector<int16_t> last = rig.client.Recorded(rig.client.Now() - kRate, rig.client.Now());
        if (chip::Rms(chip::Channel(last, chip::kLeft)) < 100) state.SkipWithError("the voices fell silent");
    }
    const Rig::Stopped stopped = rig.Stop();

    // The same minute rendered to a file.
    const fs::path folder = fs::temp_directory_path() / ("corvex-soak-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::vector<uint8_t> song = EighteenVoiceSong(kSoakSeconds);
    std::ofstream((folder / "voices.mid").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
    livetest::Child render;
    std::string error;
    double file = -1;
    if (render.Start({Corvex(), "midi", (folder / "voices.mid").string(), "-o", (folder / "voices.wav").string(),
                      "--rate", std::to_string(kRate), "--engine", "tamro", "-q"},
                     &error)) {
        // The child's times are the waiter's once it is reaped: read them just before.
        rusage before{};
        getrusage(RUSAGE_CHILDREN, &before);
        render.Wait(livetest::kWait * 5);
        rusage after{};
        getrusage(RUSAGE_CHILDREN, &after);
        auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        file = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    }
    fs::remove_all(folder);
    state.counters["live_cpu_share"] = live / kSoakSeconds;
    state.counters["file_cpu_share"] = file / kSoakSeconds;
    state.counters["server_xruns"] = static_cast<double>(serverXruns);
    state.counters["idle_server_xruns"] = static_cast<double>(idleXruns);
    CallbackCounters(stopped, state);
}
BENCHMARK(BM_Soak18Voices)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Resident memory of a running process in kB (VmRSS).
double ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6));
    }
    return -1;
}

// One cycle's share of the dense stream: four notes begun on four channels and the four
// begun two cycles before let go; every sixteenth cycle a volume change and a pitch bend on
// each of the four.
std::vector<std::vector<uint8_t>> DenseCycle(uint64_t cycle) {
    std::vector<std::vector<uint8_t>> messages;
    auto key = [](uint64_t c, int j) { return static_cast<uint8_t>(36 + (c * 7 + j * 5) % 60); };
    auto channel = [](uint64_t c, int j) { return static_cast<uint8_t>((4 * c + j) % 16); };
    for (int j = 0; j < 4; ++j) {
        messages.push_back({static_cast<uint8_t>(0x90 | channel(cycle, j)), key(cycle, j), 90});
        if (cycle >= 2) messages.push_back({static_cast<uint8_t>(0x80 | channel(cycle - 2, j)), key(cycle - 2, j), 0});
        if (cycle % 16 == 0) {
            messages.push_back({static_cast<uint8_t>(0xB0 | channel(cycle, j)), 7, static_cast<uint8_t>(64 + cycle % 64)});
            messages.push_back({static_cast<uint8_t>(0xE0 | channel(cycle, j)), 0, static_cast<uint8_t>(cycle % 128)});
        }
    }
    return messages;
}

// The dense stream for the soak's minutes: memory at the start (after a warm-up minute's
// tenth, once the chip's voices and the driver's tables are all in use) and at the end.
void BM_SoakMemory(benchmark::State& state) {
    const char* minutesText = std::getenv("CORVEX_BENCH_SOAK_MINUTES");
    const double minutes = minutesText != nullptr ? std::atof(minutesText) : 3.0;
    const char* densityText = std::getenv("CORVEX_BENCH_SOAK_DENSITY");
    const uint64_t density = densityText != nullptr ? std::max(1, std::atoi(densityText)) : 1;
    const bool fmLog = std::getenv("CORVEX_BENCH_SOAK_FM_LOG") != nullptr;
    const fs::path logPath = fs::temp_directory_path() / ("corvex-soak-" + std::to_string(getpid()) + ".fmlog");
    std::vector<std::string> extra;
    if (fmLog) extra = {"--fm-log", logPath.string()};
    Rig rig;
    if (!rig.Start(256, state, "corvex-bench-soak-" + std::to_string(getpid()), extra)) return;
    rig.client.KeepRecording(false);  // hours of it would be the bench's own growth
    double startKb = -1, endKb = -1, mostKb = -1;
    double endedAfter = -1;  // minutes, when the synth ended by itself
    uint64_t sent = 0;
    uint64_t cycle = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        auto run = [&](double seconds) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < until) {
                // A synth that ended by itself (its output stalled, its server went away, a
                // signal from elsewhere) is said at once, with when and what it said.
                if (cycle / density % 1000 == 0 && rig.synth.Wait(std::chrono::milliseconds(0)) >= 0) {
                    endedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60.0;
                    std::fprintf(stderr, "corvex synth ended by itself after %.1f minutes:\n%s\n", endedAfter,
                                 rig.synth.Output().c_str());
                    return false;
                }
                std::vector<std::vector<uint8_t>> messages;
                for (uint64_t n = 0; n < density; ++n) {
                    const auto one = DenseCycle(cycle++);
                    messages.insert(messages.end(), one.begin(), one.end());
                }
                if (rig.client.SendAll(messages) == 0) return false;
                sent += messages.size();
                if (cycle / density % 1000 == 0) mostKb = std::max(mostKb, ResidentKb(rig.synth.Pid()));
            }
            return true;
        };
        // Once the synth ended by itself the run is over, its counters still reported.
        if (!run(6.0)) {
            if (endedAfter >= 0) continue;
            state.SkipWithError("the server ran no cycle to send in");
            break;
        }
        startKb = ResidentKb(rig.synth.Pid());
        const uint64_t sentBefore = sent;
        if (!run(minutes * 60.0)) {
            if (endedAfter >= 0) continue;
            state.SkipWithError("the server ran no cycle to send in");
            break;
        }
        endKb = ResidentKb(rig.synth.Pid());
        state.counters["messages_a_second"] = static_cast<double>(sent - sentBefore) / (minutes * 60.0);
    }
    const Rig::Stopped stopped = rig.Stop();
    if (fmLog) {
        std::error_code failed;
        const auto bytes = fs::file_size(logPath, failed);
        state.counters["fm_log_mb"] = failed ? -1.0 : static_cast<double>(bytes) / (1 << 20);
        fs::remove(logPath, failed);
    }
    state.counters["density"] = static_cast<double>(density);
    state.counters["synth_ended_by_itself_after_minutes"] = endedAfter;
    state.counters["minutes"] = minutes;
    state.counters["rss_kb_start"] = startKb;
    state.counters["rss_kb_end"] = endKb;
    state.counters["rss_kb_most"] = std::max(mostKb, endKb);
    state.counters["rss_kb_growth_a_minute"] = (endKb - startKb) / minutes;
    CallbackCounters(stopped, state);
}
BENCHMARK(BM_SoakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same server for a minute with no corvex: 0, one idle client alone; 1, the soak's
// graph of idle clients. Whatever xruns this sees are the server's and the machine's.
void BM_IdleServerXruns(benchmark::State& state) {
    IdleGraph idle;
    std::string error;
    if (!idle.Start(256, state.range(0) == 0, "", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t xruns = 0;
    for (auto _ : state) {
        const uint64_t before = idle.Xruns();
        // A minute of wall time, as the soak's minute of the server's frames.
        std::this_thread::sleep_for(std::chrono::duration<double>(kSoakSeconds));
        xruns = idle.Xruns() - before;
    }
    state.counters["server_xruns"] = static_cast<double>(xruns);
}
BENCHMARK(BM_IdleServerXruns)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == kIdleGraphFlag) {
        return RunIdleGraph(argv[2], static_cast<unsigned>(std::stoul(argv[3])));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
