// A private JACK server on its dummy back end, a JACK client of the test's own that sends
// MIDI and records (and plays) audio, and the `corvex` command run beside them: what the
// live tests and the live benchmark stand on. No sound card is needed.
//
// Every wait is on an event (a file appearing, a port registering, a cycle of the server,
// a process ending) and bounded: one that runs out says what it waited for.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chip/chip.h"

extern char** environ;

namespace livetest {

using std::chrono::milliseconds;
// Every wait on an event: generous enough for the thread sanitizer on a machine of two
// cores, short enough that a hang fails in seconds with what it waited for.
constexpr milliseconds kWait{30000};

// ---- A JACK registry of the process's own -------------------------------------------------------
// JACK keeps its registry of servers (eight at most, whoever started them), their sockets and
// their semaphores in /dev/shm. Before any thread starts, the process takes a mount namespace
// of its own with an empty /dev/shm: its server and clients, and every process it starts,
// meet only each other there, nothing else on the machine can fill the registry for them, and
// the namespace goes with everything in it when the last of them ends. As root (CI) the mount
// namespace alone does it; otherwise a user namespace that maps the user to itself comes with
// it, where the machine allows one.
struct PrivateRegistry {
    bool ok = false;
    std::string why;  // when not ok: what could not be done
};

inline bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

inline PrivateRegistry MakePrivateRegistry() {
    PrivateRegistry made;
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            made.why = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return made;
        }
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
            made.why = std::string("cannot map the user into its namespace: ") + std::strerror(errno);
            return made;
        }
    }
    // Nothing mounted here reaches the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        made.why = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return made;
    }
    if (mount("corvex-jack", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        made.why = std::string("cannot mount a /dev/shm of its own: ") + std::strerror(errno);
        return made;
    }
    made.ok = true;
    return made;
}

inline const PrivateRegistry& JackRegistry() {
    static const PrivateRegistry registry = MakePrivateRegistry();
    return registry;
}
// Made while the process starts, before any thread exists (a user namespace needs that).
inline const bool kJackRegistryMade = (JackRegistry(), true);

// ---- A child process ---------------------------------------------------------------------------
// Its standard output and error are gathered on a thread of their own.
class Child {
public:
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait(kWait);
        }
        if (reader_.joinable()) reader_.join();
    }

    bool Start(const std::vector<std::string>& argv, std::string* error) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            *error = "no pipe";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The child dies with this process: a test killed at its time limit would otherwise
        // leave its server running under the slot's name, and every later test would fail to
        // start one.
        std::vector<char*> args = {const_cast<char*>("setpriv"), const_cast<char*>("--pdeathsig"),
                                   const_cast<char*>("KILL")};
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int status = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (status != 0) {
            close(out[0]);
            pid_ = -1;
            *error = "cannot start " + argv[0] + ": " + std::strerror(status);
            return false;
        }
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        });
        return true;
    }

    pid_t Pid() const { return pid_; }
    void Signal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }

    // The wait status once the process ended, -1 when `timeout` passed first.
    int Wait(milliseconds timeout) {
        if (pid_ <= 0) return status_;
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (fd >= 0) {
            pollfd ended{fd, POLLIN, 0};
            const int ready = poll(&ended, 1, static_cast<int>(timeout.count()));
            close(fd);
            if (ready <= 0) return -1;
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        status_ = status;
        if (reader_.joinable()) reader_.join();
        return status;
    }
    // The exit code, or -1 for a process that did not end by itself with one.
    int ExitCode(milliseconds timeout) {
        const int status = Wait(timeout);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    // Waits until the output holds `bytes` bytes; false when it ended or `timeout` passed first.
    bool WaitOutputBytes(size_t bytes, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return output_.size() >= bytes || closed_; }) &&
               output_.size() >= bytes;
    }
    // Waits until the output holds `text`; false when it ended or `timeout` passed first.
    bool WaitOutput(const std::string& text, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return output_.find(text) != std::string::npos || closed_;
        }) && output_.find(text) != std::string::npos;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;  // guarded by mutex_
    bool closed_ = false; // guarded by mutex_
};

// ---- The server ----------------------------------------------------------------------------------
// jackd with the dummy back end under a name of its own, so that runs side by side do not
// meet. Clients of this process and of its children find it through JACK_DEFAULT_SERVER.
//
// In a registry of the process's own (above) the server is alone and needs no slot. Where
// none could be had, JACK's machine-wide registry keeps at most eight servers at once; the
// tests, which run side by side, take one of a few slots first (a lock on a file each), and
// wait for a slot when all are taken, so that the servers of other programs still fit.
class JackServer {
public:
    static constexpr int kSlots = 1;

    ~JackServer() { Stop(); }

    // `realtime`: the server (and its clients' process threads) on real-time scheduling,
    // where the machine allows it (benchmarks); the tests run without. `aside`: a second
    // server of that name beside the slot's (a benchmark's comparison), which takes no slot
    // and is not the one this process's clients find by default.
    bool Start(unsigned rate, unsigned period, std::string* error, bool realtime = false,
               const std::string& aside = "") {
        const bool alone = JackRegistry().ok;
        if (!alone) {
            static const bool told = [] {
                std::fprintf(stderr, "live tests: JACK's machine-wide registry is used (%s)\n", JackRegistry().why.c_str());
                return true;
            }();
            (void)told;
        }
        if (aside.empty() && !alone && !TakeSlot(error)) return false;
        // One name for each slot: JACK frees a registry entry whose server died without
        // leaving only when a server of the same name starts, so names of their own for every
        // run would fill its eight entries after a few killed runs.
        name_ = !aside.empty() ? aside : alone ? std::string("corvex-test") : "corvex-test-" + std::to_string(slotIndex_);
        // The server's socket comes first; the semaphore of its own "system" client once its
        // engine and driver run, when clients can join.
        const std::string socket = "jack_" + name_ + "_" + std::to_string(getuid()) + "_0";
        const std::string system = "jack_sem." + std::to_string(getuid()) + "_" + name_ + "_system";
        const std::string folder = "/dev/shm";
        // The name is the slot's, and the slot is ours: whatever a server of this name left
        // behind (a killed one leaves its socket and semaphores) would pass for the new one.
        RemoveLeftovers(folder, {"jack_" + name_ + "_", "jack_sem." + std::to_string(getuid()) + "_" + name_ + "_"});
        // Watch before starting, so that the socket cannot appear unseen.
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) {
            *error = "cannot watch " + folder;
            if (watch >= 0) close(watch);
            return false;
        }
        if (!jackd_.Start({"jackd", realtime ? "--realtime" : "--no-realtime", "-n", name_, "-d", "dummy", "-r",
                           std::to_string(rate), "-p", std::to_string(period)},
                          error)) {
            close(watch);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, jackd_.Pid(), 0));
        bool up = false;
        bool exited = false;
        while (!(up = std::filesystem::exists(folder + "/" + socket) && std::filesystem::exists(folder + "/" + system)) &&
               !exited) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd events[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
            if (poll(events, ended >= 0 ? 2 : 1, static_cast<int>(left.count())) > 0) {
                char buffer[4096];
                while (read(watch, buffer, sizeof buffer) > 0) {
                }
                exited = (events[1].revents & POLLIN) != 0;
            }
        }
        close(watch);
        if (ended >= 0) close(ended);
        if (!up) {
            if (exited) jackd_.Wait(kWait);
 *error = "jackd did not open its socket " + socket + " and " + system + " within " + std::to_string(kWait.count()) +
                     " ms: " + jackd_.Output();
            return false;
        }
        if (!aside.empty()) return true;
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        return true;
    }

    void Stop() {
        if (jackd_.Pid() > 0) {
            jackd_.Signal(SIGTERM);
            if (jackd_.Wait(kWait) < 0) {
                jackd_.Signal(SIGKILL);
                jackd_.Wait(kWait);
            }
        }
        if (slot_ >= 0) close(slot_);  // the lock goes with it
        slot_ = -1;
    }

    const std::string& Name() const { return name_; }
    // jackd's process (SIGSTOP freezes the server, SIGCONT lets it go on).
    void Signal(int signal) { jackd_.Signal(signal); }
    // What jackd said so far.
    std::string Output() const { return jackd_.Output(); }

private:
    static void RemoveLeftovers(const std::string& folder, const std::vector<std::string>& prefixes) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            for (const std::string& prefix : prefixes) {
                if (name.compare(0, prefix.size(), prefix) == 0) std::filesystem::remove(entry.path(), ec);
            }
        }
    }

    bool TakeSlot(std::string* error) {
        auto open = [](int slot) {
            const std::string path = "/tmp/corvex-jack-slot-" + std::to_string(slot);
            return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        };
        for (int slot = 0; slot < kSlots; ++slot) {
            const int fd = open(slot);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
                slot_ = fd;
                slotIndex_ = slot;
                return true;
            }
            if (fd >= 0) close(fd);
        }
        // All taken: wait for one, as ctest's limit bounds the test.
        slotIndex_ = static_cast<int>(getpid() % kSlots);
        const int fd = open(slotIndex_);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
            *error = "cannot take a JACK server slot in /tmp";
            if (fd >= 0) close(fd);
            return false;
        }
        slot_ = fd;
        return true;
    }

    std::string name_;
    Child jackd_;
    int slot_ = -1;
    int slotIndex_ = 0;
};

// ---- The test's own client ------------------------------------------------------------------------
// Ports: "midi_out" (MIDI it sends), "in_1" and "in_2" (audio it records), "out_1" and
// "out_2" (a tone it plays, when asked).
class TestClient {
public:
    ~TestClient() { Close(); }

    // On the server this process's clients find by default, or on the one named `server`.
    bool Open(const std::string& name, std::string* error, const std::string& server = "") {
        jack_status_t status;
        client_ = server.empty() ? jack_client_open(name.c_str(), JackNoStartServer, &status)
                                 : jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                    &status, server.c_str());
        if (client_ == nullptr) {
            *error = "cannot open the JACK client " + name + " (status " + std::to_string(status) + ")";
            return false;
        }
        name_ = jack_get_client_name(client_);
        rate_ = jack_get_sample_rate(client_);
        {
            // A client opened again (on a server started again, whose frame times start
            // over) records anew.
            std::lock_guard<std::mutex> lock(mutex_);
            started_ = false;
            start_ = end_ = 0;
            for (std::vector<float>& side : recording_) side.clear();
            wasConnected_ = false;
            disconnectedAt_ = 0;
        }
        midiOut_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        in_[0] = jack_port_register(client_, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in_[1] = jack_port_register(client_, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        out_[0] = jack_port_register(client_, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        out_[1] = jack_port_register(client_, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &TestClient::Process, this);
        jack_set_port_registration_callback(client_, &TestClient::Registered, this);
        jack_set_port_connect_callback(client_, &TestClient::Connected, this);
        jack_set_xrun_callback(client_, &TestClient::Xrun, this);
        if (jack_activate(client_) != 0) {
            *error = "cannot activate the JACK client " + name;
            return false;
        }
        return true;
    }

    void Close() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
        client_ = nullptr;
    }

    const std::string& Name() const { return name_; }
    unsigned Rate() const { return rate_; }
    std::string Port(const char* shortName) const { return name_ + ":" + shortName; }

    bool Connect(const std::string& source, const std::string& destination, std::string* error) {
        const int result = jack_connect(client_, source.c_str(), destination.c_str());
        if (result != 0 && result != EEXIST) {
            *error = "cannot connect " + source + " to " + destination;
            return false;
        }
        return true;
    }

    // Waits until the port named `port` exists (`present`) or no longer exists.
    bool WaitPort(const std::string& port, bool present, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return (jack_port_by_name(client_, port.c_str()) != nullptr) == present;
        });
    }
    // Waits until `port` (one of ours) has a connection.
    bool WaitConnected(const std::string& port, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        jack_port_t* ours = jack_port_by_name(client_, port.c_str());
        return ours != nullptr && changed_.wait_for(lock, timeout, [&] { return jack_port_connected(ours) > 0; });
    }
    // Waits until both recording inputs have a connection.
    bool WaitInputsConnected(milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return jack_port_connected(in_[0]) > 0 && jack_port_connected(in_[1]) > 0;
        });
    }

    // Sends one MIDI message at the start of the next cycle; returns that cycle's frame
    // time, or 0 when the server ran no cycle within the wait.
    // `offset`: that many frames into the cycle rather than at its start.
    uint64_t Send(const std::vector<uint8_t>& bytes, uint32_t offset = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = ++queued_;
        pending_.push_back({ticket, bytes, offset});
        if (!changed_.wait_for(lock, kWait, [&] { return sentUpTo_ >= ticket; })) return 0;
        return sentAt_;
    }

    // Several messages at the start of the next cycle, in order; that cycle's frame time, or 0
    // when the server ran no cycle within the wait.
    uint64_t SendAll(const std::vector<std::vector<uint8_t>>& messages) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (const std::vector<uint8_t>& bytes : messages) pending_.push_back({++queued_, bytes});
        const uint64_t ticket = queued_;
        if (!changed_.wait_for(lock, kWait, [&] { return sentUpTo_ >= ticket; })) return 0;
        return sentAt_;
    }

    // Whether the inputs are kept (from the start); a run of hours that reads nothing back
    // turns it off, and the frame times go on.
    void KeepRecording(bool keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        keep_ = keep;
    }

    // Room for `seconds` of recording, so that the server's thread does not allocate for it
    // as it records (a long run's growing copy would cost it whole cycles).
    void Reserve(double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::vector<float>& side : recording_) side.reserve(static_cast<size_t>(seconds * rate_));
    }

    // Waits until the recording reaches frame time `frame`.
    bool WaitFrame(uint64_t frame, milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return started_ && end_ >= frame; });
    }
    // Records `seconds` more.
    bool Record(double seconds) { return WaitFrame(Now() + static_cast<uint64_t>(seconds * rate_)); }
    // The frame time up to which the recording goes.
    uint64_t Now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return end_;
    }
    // The recording from frame time `from` to `to`, as interleaved stereo 16-bit samples:
    // the inverse of RtAudio's 16-bit to float conversion, (x + 0.5) / 32767.5, which
    // also keeps a port's own silence (0.0) at 0.
    std::vector<int16_t> Recorded(uint64_t from, uint64_t to) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int16_t> samples;
        for (uint64_t t = std::max(from, start_); t < std::min(to, end_); ++t) {
            for (int side = 0; side < 2; ++side) {
                const double value = std::floor(recording_[side][t - start_] * 32767.5);
                samples.push_back(static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0)));
            }
        }
        return samples;
    }
    // The frame time of the cycle in which the recording inputs lost their last
    // connection, once they had one; 0 until then.
    bool WaitDisconnected(milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return disconnectedAt_ != 0; });
    }
    uint64_t DisconnectedAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return disconnectedAt_;
    }
    // The outputs play a sine of `hz` at `amplitude` (0 stops it).
    void PlayTone(double hz, double amplitude) {
        std::lock_guard<std::mutex> lock(mutex_);
        toneHz_ = hz;
        toneAmplitude_ = amplitude;
        toneFrames_ = -1;
    }
    // The same for exactly `frames` frames from the start of the next cycle, then silence;
    // waits until it has played and returns the frame time it began at (0: no cycle ran).
    uint64_t PlayToneFor(double hz, double amplitude, uint64_t frames) {
        std::unique_lock<std::mutex> lock(mutex_);
        toneHz_ = hz;
        toneAmplitude_ = amplitude;
        toneFrames_ = static_cast<int64_t>(frames);
        toneBegan_ = 0;
        if (!changed_.wait_for(lock, kWait, [&] { return toneFrames_ == 0; })) return 0;
        return toneBegan_;
    }
    uint64_t Xruns() {
        std::lock_guard<std::mutex> lock(mutex_);
        return xruns_;
    }

private:
    struct Message {
        uint64_t ticket;
        std::vector<uint8_t> bytes;
        uint32_t offset = 0;  // frames into the cycle
    };

    static int Process(jack_nframes_t frames, void* self) {
        static_cast<TestClient*>(self)->Cycle(frames);
        return 0;
    }
    // The server's calls come on its threads: everything they touch is under mutex_.
    void Cycle(jack_nframes_t frames) {
        const uint64_t now = jack_last_frame_time(client_);
        const float* in[2] = {static_cast<const float*>(jack_port_get_buffer(in_[0], frames)),
                              static_cast<const float*>(jack_port_get_buffer(in_[1], frames))};
        float* out[2] = {static_cast<float*>(jack_port_get_buffer(out_[0], frames)),
                         static_cast<float*>(jack_port_get_buffer(out_[1], frames))};
        void* midi = jack_port_get_buffer(midiOut_, frames);
        jack_midi_clear_buffer(midi);
        std::lock_guard<std::mutex> lock(mutex_);
        while (!pending_.empty()) {
            const Message& message = pending_.front();
            jack_midi_event_write(midi, std::min<uint32_t>(message.offset, frames - 1), message.bytes.data(),
                                  message.bytes.size());
            sentUpTo_ = message.ticket;
            sentAt_ = now;
            pending_.pop_front();
        }
        if (!started_) {
            started_ = true;
            start_ = now;
        }
        if (!keep_) {
            start_ = now + frames;
            for (std::vector<float>& side : recording_) side.clear();
        }
        for (int side = 0; side < 2; ++side) {
            if (keep_) {
                recording_[side].resize(now + frames - start_, 0.0f);  // a lost cycle is silence
                std::copy(in[side], in[side] + frames, recording_[side].begin() + static_cast<ptrdiff_t>(now - start_));
            }
            for (jack_nframes_t i = 0; i < frames; ++i) {
                const bool sounding = toneFrames_ < 0 || static_cast<int64_t>(i) < toneFrames_;
                out[side][i] = sounding ? static_cast<float>(toneAmplitude_ *
                                                             std::sin(2 * M_PI * toneHz_ * static_cast<double>(now + i) / rate_))
                                        : 0.0f;
            }
        }
        if (toneFrames_ > 0) {
            if (toneBegan_ == 0) toneBegan_ = now;
            toneFrames_ -= std::min<int64_t>(toneFrames_, frames);
        }
        end_ = now + frames;
        const bool connected = jack_port_connected(in_[0]) > 0 || jack_port_connected(in_[1]) > 0;
        if (connected) wasConnected_ = true;
        if (wasConnected_ && !connected && disconnectedAt_ == 0) disconnectedAt_ = now;
        changed_.notify_all();
    }
    static void Registered(jack_port_id_t, int, void* self) { static_cast<TestClient*>(self)->Notify(); }
    static void Connected(jack_port_id_t, jack_port_id_t, int, void* self) {
        static_cast<TestClient*>(self)->Notify();
    }
    static int Xrun(void* self) {
        auto* client = static_cast<TestClient*>(self);
        std::lock_guard<std::mutex> lock(client->mutex_);
        ++client->xruns_;
        return 0;
    }
    void Notify() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    jack_client_t* client_ = nullptr;
    std::string name_;
    unsigned rate_ = 0;
    jack_port_t* midiOut_ = nullptr;
    jack_port_t* in_[2] = {nullptr, nullptr};
    jack_port_t* out_[2] = {nullptr, nullptr};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> pending_;       // guarded by mutex_
    uint64_t queued_ = 0;               // guarded by mutex_
    uint64_t sentUpTo_ = 0;             // guarded by mutex_
    uint64_t sentAt_ = 0;               // guarded by mutex_
    bool started_ = false;              // guarded by mutex_
    uint64_t start_ = 0;                // guarded by mutex_
    uint64_t end_ = 0;                  // guarded by mutex_
    std::vector<float> recording_[2];   // guarded by mutex_
    bool keep_ = true;                  // guarded by mutex_
    bool wasConnected_ = false;         // guarded by mutex_
    uint64_t disconnectedAt_ = 0;       // guarded by mutex_
    double toneHz_ = 0;                 // guarded by mutex_
    double toneAmplitude_ = 0;          // guarded by mutex_
    int64_t toneFrames_ = -1;           // left to play; -1: for ever; guarded by mutex_
    uint64_t toneBegan_ = 0;            // guarded by mutex_
    uint64_t xruns_ = 0;                // guarded by mutex_
};

// The first frame time from `from` on at which either side strays more than `level` beyond
// where the chip rests (chip::AboveRest: the released notes' operators each rest at 0 or -1,
// so a chip that has played a few notes idles below -`level` now and then); 0 if none.
inline uint64_t FirstSound(TestClient& client, uint64_t from, uint64_t to, int level) {
    std::vector<int16_t> samples = client.Recorded(from, to);
    for (size_t i = 0; i < samples.size(); ++i) {
        if (chip::AboveRest(samples[i]) > level) return from + i / 2;
    }
    return 0;
}

// ---- MIDI files ----------------------------------------------------------------------------------
// A format 0 file of `track` (under 256 bytes), 96 ticks a beat.
inline std::vector<uint8_t> OneTrackFile(const std::vector<uint8_t>& track) {
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96};
    const std::vector<uint8_t> header = {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(track.size())};
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

}  // namespace livetest
