// WAV outputs: files put in place once complete, and streams (see wav_output.h).

#include "host/wav_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

void Put(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// RIFF header, 16-byte PCM format chunk, data chunk header; `dataBytes` kUnknownSize leaves
// both sizes open-ended.
void Header(unsigned rate, unsigned channels, unsigned bits, uint32_t dataBytes, uint8_t* h) {
    const bool open = dataBytes == kUnknownSize;
    const unsigned block = channels * bits / 8;
    std::memcpy(h, "RIFF", 4);
    Put(h + 4, open ? kUnknownSize : dataBytes + kHeaderBytes - 8, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put(h + 16, 16, 4);
    Put(h + 20, 1, 2);  // PCM
    Put(h + 22, channels, 2);
    Put(h + 24, rate, 4);
    Put(h + 28, rate * block, 4);
    Put(h + 32, block, 2);
    Put(h + 34, bits, 2);
    std::memcpy(h + 36, "data", 4);
    Put(h + 40, dataBytes, 4);
}

bool StreamFailed(const char* what, std::string* error) {
    *error = std::string(what) + "standard output: " + std::strerror(errno);
    return false;
}

}  // namespace

bool WavStream::Open(int fd, unsigned rate, unsigned channels, unsigned bits, std::string* error) {
    fd_ = fd;
    // Where the header goes, if it can be gone back to: not in a pipe, nor in a file opened
    // for appending (>>), where every write lands at the end.
    const int flags = fcntl(fd, F_GETFL);
    start_ = flags >= 0 && (flags & O_APPEND) == 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    rate_ = rate;
    channels_ = channels;
    bits_ = bits;
    uint8_t header[kHeaderBytes];
    Header(rate, channels, bits, kUnknownSize, header);
    if (!WriteAll(fd_, header, sizeof header)) return StreamFailed("cannot write ", error);
    return true;
}

bool WavStream::Write(const uint8_t* data, size_t size, std::string* error) {
    if (!WriteAll(fd_, data, size)) return StreamFailed("cannot write ", error);
    dataBytes_ += size;
    return true;
}

bool WavStream::Finish(std::string* error) {
    if (start_ < 0 || lseek(fd_, start_, SEEK_SET) != start_) return true;  // the sizes stay open-ended
    // Past what a RIFF header counts, the sizes stay open-ended: a reader takes the data to
    // the end of the file.
    if (dataBytes_ > kUnknownSize - kHeaderBytes) return true;
    uint8_t header[kHeaderBytes];
    Header(rate_, channels_, bits_, static_cast<uint32_t>(dataBytes_), header);
    if (!WriteAll(fd_, header, sizeof header)) return StreamFailed("cannot finish ", error);
    return true;
}

bool WavOutput::Open(const std::string& path, uint64_t expectedBytes, std::string* error) {
    if (NamesStandardOutput(path)) {
        if (isatty(STDOUT_FILENO)) {
            *error = "-o - writes the WAV to standard output, which is a terminal here: send it to a pipe or "
                     "a file (corvex midi song.mid -o - | aplay)";
            return false;
        }
        streaming_ = true;
        return true;
    }
    const int fd = pending_.Create(path, error);
    if (fd < 0) return false;
    file_ = std::make_unique<kernel::WavFileSink>(fd, path, expectedBytes);
    return true;
}

void WavOutput::Begin(const WAVEFORMATEX& format) {
    if (file_) {
        file_->Begin(format);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (begun_ || !error_.empty()) return;  // the stream keeps the format it began with
    begun_ = true;
    stream_.Open(STDOUT_FILENO, format.nSamplesPerSec, format.nChannels, format.wBitsPerSample, &error_);
}

void WavOutput::Write(const uint8_t* data, size_t size) {
    if (file_) {
        file_->Write(data, size);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (begun_ && error_.empty()) stream_.Write(data, size, &error_);
}

bool WavOutput::Failed(std::string* error) const {
    if (file_) return file_->Failed(error);
    std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_.empty()) *error = error_;
    return !error_.empty();
}

bool WavOutput::Close(std::string* error) {
    if (file_) return file_->Close(error);
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty() && begun_) stream_.Finish(&error_);
    if (error && !error_.empty()) *error = error_;
    return error_.empty();
}

}  // namespace host
