// The other sound systems the live commands know, each private to the test: a PulseAudio
// daemon of its own with null sinks, and an ALSA configuration of its own whose default
// device writes to a file and reads from one (the `file` plugin, kept in time by a device of
// the test's own). No sound card and no D-Bus are needed.
//
// Every wait is on an event (a line of the daemon's, bytes of a recording) and bounded.
#pragma once

#include <sys/inotify.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/live/jack_session.h"

namespace livetest {

// ---- Files ---------------------------------------------------------------------------------------
// Waits until `reached()` holds, looking again whenever something in the folder of `path`
// is made or written.
inline bool WaitInFolder(const std::string& path, const std::function<bool()>& reached, milliseconds timeout) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        if (watch >= 0) close(watch);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool held = false;
    for (;;) {
        if (reached()) {
            held = true;
            break;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd event{watch, POLLIN, 0};
        if (poll(&event, 1, static_cast<int>(left.count())) > 0) {
            char buffer[4096];
            while (read(watch, buffer, sizeof buffer) > 0) {
            }
        }
    }
    close(watch);
    return held;
}

// Waits until the file at `path` holds at least `bytes` bytes (it may not exist yet).
inline bool WaitFileBytes(const std::string& path, uintmax_t bytes, milliseconds timeout = kWait) {
    return WaitInFolder(path, [&] {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(path, ec);
        return !ec && size >= bytes;
    }, timeout);
}

// Waits until something (a socket) is at `path`.
inline bool WaitPath(const std::string& path, milliseconds timeout = kWait) {
    return WaitInFolder(path, [&] { return std::filesystem::exists(path); }, timeout);
}

// Raw 16-bit samples of a file, from sample `from` on.
inline std::vector<int16_t> ReadRaw(const std::string& path, size_t from = 0) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2 > from ? bytes.size() / 2 - from : 0);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + from * 2, samples.size() * 2);
    return samples;
}

inline void WriteRaw(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// ---- PulseAudio ----------------------------------------------------------------------------------
// Two null sinks at 48 kHz: "corvexout", the default output, whose monitor the test records,
// and "corvextone", where the test plays what an input should hear; its monitor is the
// default input. Clients of this process and of its children find the daemon through
// PULSE_SERVER; its runtime and state folders, and HOME, are the test's own.
class PulseServer {
public:
    static constexpr const char* kOutput = "corvexout";
    static constexpr const char* kTone = "corvextone";

    ~PulseServer() { Stop(); }

    bool Start(const std::string& folder, unsigned rate, std::string* error) {
        folder_ = folder;
        const std::string home = folder + "/home";
        const std::string runtime = folder + "/runtime";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime);
        socket_ = runtime + "/native";
        const std::string script = folder + "/default.pa";
        std::ofstream pa(script);
        for (const char* sink : {kOutput, kTone}) {
            pa << "load-module module-null-sink sink_name=" << sink << " rate=" << rate
               << " channels=2 format=s16le sink_properties=device.description=" << sink << "\n";
        }
        pa << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
           << "set-default-sink " << kOutput << "\n"
           << "set-default-source " << kTone << ".monitor\n";
        pa.close();
        setenv("HOME", home.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
        setenv("PULSE_STATE_PATH", home.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        // A client that finds no daemon must not start the machine's own.
        setenv("PULSE_NO_AUTOSPAWN", "1", 1);
        if (!daemon_.Start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                            "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "-v", "-F", script},
                           error)) {
            return false;
        }
        if (!daemon_.WaitOutput("Daemon startup complete.", kWait)) {
            *error = "pulseaudio did not start within " + std::to_string(kWait.count()) + " ms: " + daemon_.Output();
            return false;
        }
        return true;
    }

    void Stop() {
        if (daemon_.Pid() <= 0) return;
        daemon_.Signal(SIGTERM);
        if (daemon_.Wait(kWait) < 0) {
            daemon_.Signal(SIGKILL);
            daemon_.Wait(kWait);
        }
    }

    std::string Output() const { return daemon_.Output(); }

private:
    std::string folder_;
    std::string socket_;
    Child daemon_;
};

// ---- PipeWire ------------------------------------------------------------------------------------
// A PipeWire daemon of the test's own with the same two null sinks, its session manager
// (WirePlumber, which links streams to the sinks and which wants a D-Bus session bus: a
// private one), and its PulseAudio server (pipewire-pulse). Its JACK interface is PipeWire's
// libjack, which `pw-jack` puts in front of a program's. Everything is found through
// XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER.
class PipeWireServer {
public:
    ~PipeWireServer() { Stop(); }

    bool Start(const std::string& folder, unsigned rate, std::string* error) {
        const std::string home = folder + "/home";
        const std::string runtime = folder + "/runtime";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime + "/pulse");
        const std::string conf = folder + "/pipewire.conf";
        if (!WriteConf(conf, rate, error)) return false;
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_STATE_HOME", (home + "/.state").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
        setenv("PULSE_NO_AUTOSPAWN", "1", 1);
        // pipewire-pulse would put its socket there instead.
        unsetenv("PULSE_RUNTIME_PATH");
        unsetenv("PULSE_STATE_PATH");
        const std::string bus = "unix:path=" + runtime + "/bus";
        if (!bus_.Start({"dbus-daemon", "--session", "--nofork", "--print-address", "--address=" + bus}, error)) {
            return false;
        }
        if (!bus_.WaitOutput("\n", kWait)) return Failed("dbus-daemon", bus_, error);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        if (!daemon_.Start({"pipewire", "-c", conf}, error)) return false;
        if (!WaitPath(runtime + "/pipewire-0")) return Failed("pipewire", daemon_, error);
        if (!manager_.Start({"wireplumber"}, error)) return false;
        // The session manager is at work once it has named the default sink.
        if (!metadata_.Start({"pw-metadata", "--monitor"}, error)) return false;
        if (!metadata_.WaitOutput("default.audio.sink", kWait)) return Failed("wireplumber", manager_, error);
        // One period for the whole graph: PipeWire otherwise changes it to what its clients
        // ask for (parec asks for 10 ms), and RtAudio 5.2's JACK back end processes no cycle
        // of another size than the one it opened with: corvex then opens its stream again,
        // with a gap, which the tests that compare whole runs of samples cannot have.
        Child force;
        if (!force.Start({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "256"}, error)) return false;
        if (force.ExitCode(kWait) != 0) return Failed("pw-metadata", force, error);
        if (!pulse_.Start({"pipewire-pulse"}, error)) return false;
        if (!WaitPath(runtime + "/pulse/native")) return Failed("pipewire-pulse", pulse_, error);
        return true;
    }

    void Stop() {
        for (Child* child : {&pulse_, &metadata_, &manager_, &daemon_, &bus_}) {
            if (child->Pid() <= 0) continue;
            child->Signal(SIGTERM);
            if (child->Wait(kWait) < 0) {
                child->Signal(SIGKILL);
                child->Wait(kWait);
            }
        }
    }

private:
    // The system's own configuration with the sinks added to its objects.
    static bool WriteConf(const std::string& path, unsigned rate, std::string* error) {
        std::ifstream system("/usr/share/pipewire/pipewire.conf");
        std::string text((std::istreambuf_iterator<char>(system)), std::istreambuf_iterator<char>());
        const std::string objects = "context.objects = [\n";
        const size_t at = text.find(objects);
        if (at == std::string::npos) {
            *error = "no context.objects in /usr/share/pipewire/pipewire.conf";
            return false;
        }
        std::string sinks;
        for (const char* sink : {PulseServer::kOutput, PulseServer::kTone}) {
            sinks += std::string("    { factory = adapter args = { factory.name = support.null-audio-sink node.name = \"") +
                     sink + "\" node.description = \"" + sink +
                     "\" media.class = \"Audio/Sink\" audio.position = \"FL,FR\" audio.rate = " + std::to_string(rate) +
                     " object.linger = true } }\n";
        }
        text.insert(at + objects.size(), sinks);
        std::ofstream(path) << text;
        return true;
    }
    static bool Failed(const std::string& what, const Child& child, std::string* error) {
        *error = what + " did not start within " + std::to_string(kWait.count()) + " ms: " + child.Output();
        return false;
    }

    Child bus_;
    Child daemon_;
    Child manager_;
    Child metadata_;
    Child pulse_;
};

// A PulseAudio client of another program's that records a source (parec), its raw 16-bit
// stereo samples gathered as they come.
class PulseRecorder {
public:
    bool Start(const std::string& source, unsigned rate, std::string* error) {
        rate_ = rate;
        return parec_.Start({"sh", "-c",
                             "exec parec --raw --format=s16le --channels=2 --latency-msec=10 --rate=" +
                                 std::to_string(rate) + " --device=" + source + " 2>/dev/null"},
                            error);
    }
    // Frames recorded so far.
    size_t Frames() const { return parec_.Output().size() / 4; }
    // Waits until `frames` frames have been recorded.
    bool WaitFrames(size_t frames, milliseconds timeout = kWait) { return parec_.WaitOutputBytes(frames * 4, timeout); }
    // Waits for `seconds` more.
    bool Record(double seconds) { return WaitFrames(Frames() + static_cast<size_t>(seconds * rate_)); }
    // Interleaved stereo samples from frame `from` to `to` (to the end when 0).
    std::vector<int16_t> Samples(size_t from = 0, size_t to = 0) const {
        const std::string bytes = parec_.Output();
        const size_t frames = bytes.size() / 4;
        if (to == 0 || to > frames) to = frames;
        std::vector<int16_t> samples(from < to ? (to - from) * 2 : 0);
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + from * 4, samples.size() * 2);
        return samples;
    }

private:
    unsigned rate_ = 48000;
    Child parec_;
};

// ---- ALSA -----------------------------------------------------------------------------------------
// ALSA_CONFIG_PATH names a configuration of the test's own instead of the machine's: the
// default device plays into the file `output` and records from the file `input`, raw 16-bit
// stereo at `rate` (the `plug` plugin converts what a program opens to that), through ALSA's
// `file` plugin. Its slave is the test's clock device (tests/live/alsa/), which keeps time as
// a card does and needs neither a card nor a server (ALSA's `null` device keeps none: a synth
// on it writes gigabytes a minute); on the input side the file's samples replace its silence.
// RtAudio counts ALSA's default device only when a control device of that name opens: the
// test's control device with no elements. What the files hold is what ALSA was given and gave.
inline void UseAlsaFiles(const std::string& folder, const std::string& output, const std::string& input,
                         unsigned rate) {
    const std::string path = folder + "/asound.conf";
    std::ofstream conf(path);
    auto device = [&](const std::string& file, const std::string& infile) {
        return "{ type plug slave { pcm { type file slave.pcm { type corvex_clock } file \"" + file + "\"" +
               (infile.empty() ? "" : " infile \"" + infile + "\"") + " format \"raw\" } format S16_LE rate " +
               std::to_string(rate) + " channels 2 } }";
    };
    conf << "pcm_type.corvex_clock { lib \"" CORVEX_ALSA_TEST_DEVICES "\" }\n"
         << "ctl_type.corvex_empty { lib \"" CORVEX_ALSA_TEST_DEVICES "\" }\n"
         << "pcm.!default { type asym playback.pcm " << device(output, "") << " capture.pcm "
         << device("/dev/null", input) << " }\n"
         << "ctl.!default { type corvex_empty }\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

// An ALSA configuration of the test's own with no device at all.
inline void UseNoAlsa(const std::string& folder) {
    const std::string path = folder + "/no-asound.conf";
    std::ofstream(path) << "# no devices\n";
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

}  // namespace livetest
