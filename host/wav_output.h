// Where `midi -o`, `play -o` and `record` write their WAV: a file, written under a name of
// its own and put in its place once complete (output_file.h), or the standard output ("-",
// /dev/stdout), as a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/output_file.h"
#include "kernel/wave.h"

namespace host {

// A PCM WAV written front to back to a descriptor that need not seek (standard output into
// a pipe, which libsndfile cannot write a WAV to). The header goes first with its sizes at
// their largest value, as streaming tools write them, so that a reader takes what comes
// until the stream ends; when the descriptor can seek after all (standard output sent to a
// file), the true sizes are put in at the end, if a RIFF header can count them.
class WavStream {
public:
    bool Open(int fd, unsigned rate, unsigned channels, unsigned bits, std::string* error);
    bool Write(const uint8_t* data, size_t size, std::string* error);
    bool Finish(std::string* error);

private:
    int fd_ = -1;
    off_t start_ = -1;
    unsigned rate_ = 0, channels_ = 0, bits_ = 0;
    uint64_t dataBytes_ = 0;
};

// A WAV output as a wave sink: the device's bytes (or a render's) go to the file or the
// stream of the first format that begins. Any thread may write; the caller looks at Failed.
class WavOutput : public kernel::WaveSink {
public:
    // Opens the output for `path`, `expectedBytes` of samples to come if known. False with
    // one line when it cannot be written (the standard output on a terminal too).
    bool Open(const std::string& path, uint64_t expectedBytes, std::string* error);
    void Begin(const WAVEFORMATEX& format) override;
    void Write(const uint8_t* data, size_t size) override;
    bool Failed(std::string* error) const;
    // Completes the WAV (the file closed, the stream's sizes put in).
    bool Close(std::string* error);
    // Puts the finished file in its place; without it, the file goes with the object.
    bool Commit(std::string* error) { return pending_.Commit(error); }
    bool Streaming() const { return streaming_; }

private:
    PendingFile pending_;
    std::unique_ptr<kernel::WavFileSink> file_;
    bool streaming_ = false;
    mutable std::mutex mutex_;
    WavStream stream_;      // guarded by mutex_
    bool begun_ = false;    // guarded by mutex_
    std::string error_;     // guarded by mutex_: the stream's first failure
};

}  // namespace host
