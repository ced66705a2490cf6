// `corvex synth` live on a private JACK server (dummy back end, 48 kHz):
//   - latency from a note-on entering its MIDI port to the first sample above silence at
//     its output, with 128- and 256-frame periods;
//   - a 60-second soak at 256 frames with 18 voices sounding on the extended engine: the
//     server's xruns and corvex's own underruns, and corvex's CPU time as a share of one
//     core, next to `corvex midi` rendering the same 60 seconds to a file.
// Run build/default/bench/bench_live_bench (the soak alone: --benchmark_filter=Soak); with
// CORVEX_BENCH_REALTIME=1 the server runs on real-time scheduling (where the machine lets
// it), as on a desktop, rather than as the tests run it.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>

#include "chip/chip.h"
#include "tests/live/jack_session.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kRate = 48000;
constexpr int kLevel = 8;  // above this a sample is sound
constexpr int kNotes = 20;
constexpr double kSoakSeconds = 60.0;

std::string Corvex() { return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "corvex").string(); }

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

    bool Start(unsigned period, benchmark::State& state) {
        std::string error;
        // CORVEX_BENCH_REALTIME=1: the server on real-time scheduling, as a desktop's runs.
        const bool realtime = std::getenv("CORVEX_BENCH_REALTIME") != nullptr;
        if (!server.Start(kRate, period, &error, realtime) || !client.Open("rec", &error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        if (!synth.Start({Corvex(), "synth", "--api", "jack", "--audio-device", "rec", "--name", "cvx", "--engine",
                          "tamro", "--period", std::to_string(period)},
                         &error) ||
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
    // Stops corvex; its last line counts its underruns.
    uint64_t Stop() {
        synth.Signal(SIGTERM);
        synth.Wait(livetest::kWait);
        const std::string output = synth.Output();
        const size_t at = output.rfind("stopped, ");
        return at == std::string::npos ? ~0ull : std::stoull(output.substr(at + 9));
    }
};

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
    const uint64_t underruns = rig.Stop();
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
    state.counters["underruns"] = static_cast<double>(underruns);
}
BENCHMARK(BM_NoteOnLatency)->Arg(128)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    Rig rig;
    if (!rig.Start(kPeriod, state)) return;
    double live = 0;
    uint64_t serverXruns = 0;
    for (auto _ : state) {
        for (const auto& message : EighteenVoices()) rig.client.Send(message);
        const uint64_t xrunsBefore = rig.client.Xruns();
        const double before = CpuSeconds(rig.synth.Pid());
        const uint64_t start = rig.client.Now();
        rig.client.WaitFrame(start + static_cast<uint64_t>(kSoakSeconds * kRate),
                             std::chrono::milliseconds(static_cast<int>(kSoakSeconds * 2000)));
        live = CpuSeconds(rig.synth.Pid()) - before;
        serverXruns = rig.client.Xruns() - xrunsBefore;
        const std::vector<int16_t> last = rig.client.Recorded(rig.client.Now() - kRate, rig.client.Now());
        if (chip::Rms(chip::Channel(last, chip::kLeft)) < 100) state.SkipWithError("the voices fell silent");
    }
    const uint64_t underruns = rig.Stop();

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
    state.counters["corvex_underruns"] = static_cast<double>(underruns);
}
BENCHMARK(BM_Soak18Voices)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
