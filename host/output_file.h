// Files the commands write (`midi -o`, `play -o`, `record`): each is written under a name of
// its own beside its place and renamed over it once it is complete, so that a command that
// fails, runs out of disk or is stopped leaves the file that was there and no other.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

// Whether `path` names the standard output: "-", /dev/stdout, /dev/fd/1, /proc/self/fd/1.
bool NamesStandardOutput(const std::string& path);

// False, with one line in *error, when `output` is one of `inputs` (the same file by any
// name), which writing it would destroy.
bool OutputIsNoInput(const std::string& output, const std::vector<std::string>& inputs,
                     std::string* error);

// Writes all of `size` bytes to `fd`, as far as the descriptor takes them (errno says why not).
bool WriteAll(int fd, const void* data, size_t size);

// The name under which process `pid` writes the output for `path` until it is complete.
std::string PendingName(const std::string& path, pid_t pid);

// An output in progress. Its name is kept where a signal handler (InterruptCleanup) can
// remove it; the file goes when the object does, unless committed.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() { Discard(); }
    // Creates the file under its own name; its descriptor, or -1 with a message. A device
    // or a pipe (/dev/null ...) is written in place, as there is no file there to keep.
    int Create(const std::string& path, std::string* error);
    // Puts the finished file in its place (the descriptor closed already).
    bool Commit(std::string* error);
    void Discard();

private:
    void Forget();

    std::string path_;
    std::string temporary_;
    int slot_ = -1;
};

// While it lives, SIGINT, SIGTERM and SIGHUP remove the outputs in progress and then end
// the process by the signal, as if it had not been caught.
class InterruptCleanup {
public:
    InterruptCleanup();
    ~InterruptCleanup();

private:
    static constexpr int kSignalCount = 3;
    struct sigaction previous_[kSignalCount];
};

}  // namespace host
