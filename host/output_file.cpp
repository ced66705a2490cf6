// Outputs that replace what was there only when they are complete (see output_file.h).

#include "host/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace host {

namespace {

// The names of outputs in progress, where a signal handler can read them.
constexpr int kMaxPending = 2;  // a render's WAV file and its register log
char gPendingNames[kMaxPending][4096];
volatile sig_atomic_t gPendingUsed[kMaxPending];

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void RemovePendingAndStop(int signal) {
    for (int i = 0; i < kMaxPending; ++i) {
        if (gPendingUsed[i]) unlink(gPendingNames[i]);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Holds the signals off while a name is made and recorded, so that no file is left that
// a handler does not know of.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kCleanupSignals) sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool NamesStandardOutput(const std::string& path) {
    return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

bool OutputIsNoInput(const std::string& output, const std::vector<std::string>& inputs, std::string* error) {
    struct stat out;
    if (NamesStandardOutput(output) || stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return true;
    for (const std::string& input : inputs) {
        struct stat in;
        if (stat(input.c_str(), &in) == 0 && SameFile(in, out)) {
            *error = "the output " + output + " is the input " + input + ", which writing it would destroy";
            return false;
        }
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string PendingName(const std::string& path, pid_t pid) { return path + "." + std::to_string(pid) + ".part"; }

int PendingFile::Create(const std::string& path, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) {
        *error = path + ": a folder, not a file";
        return -1;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) *error = "cannot write " + path + ": " + std::strerror(errno);
        return fd;
    }
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    // Through a link, the file it names is the one replaced.
    path_ = path;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const fs::path target = fs::canonical(path, ec);
        if (!ec) path_ = target.string();
    }
    HeldSignals held;
    std::string temporary = PendingName(path_, getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    temporary_ = std::move(temporary);
    for (slot_ = 0; slot_ < kMaxPending && gPendingUsed[slot_]; ++slot_) {
    }
    if (slot_ < kMaxPending && temporary_.size() < sizeof(gPendingNames[slot_])) {
        std::memcpy(gPendingNames[slot_], temporary_.c_str(), temporary_.size() + 1);
        gPendingUsed[slot_] = 1;
    } else {
        slot_ = -1;
    }
    return fd;
}

bool PendingFile::Commit(std::string* error) {
    if (temporary_.empty()) return true;
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        Discard();
        return false;
    }
    Forget();
    return true;
}

void PendingFile::Discard() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
    Forget();
}

void PendingFile::Forget() {
    if (slot_ >= 0) gPendingUsed[slot_] = 0;
    slot_ = -1;
    temporary_.clear();
}

InterruptCleanup::InterruptCleanup() {
    struct sigaction action = {};
    action.sa_handler = RemovePendingAndStop;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kCleanupSignals[i], &action, &previous_[i]);
}

InterruptCleanup::~InterruptCleanup() {
    for (int i = 0; i < kSignalCount; ++i) sigaction(kCleanupSignals[i], &previous_[i], nullptr);
}

}  // namespace host
