// Whole files from the user, bounded.

#include "host/input_file.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#include <iterator>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace host {

std::string Megabytes(size_t bytes) {
    const size_t mb = size_t{1} << 20;
    return bytes % mb == 0 ? std::to_string(bytes / mb) + " MB" : std::to_string(bytes) + " bytes";
}

#ifdef _WIN32
// corvexhost.exe on Wine reads the files of its scenarios: regular files, by name.
bool ReadInputFile(const std::string& path, size_t limit, const char* what, std::vector<uint8_t>* bytes,
                   std::string* error) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status)) {
        *error = path + ": a folder, not " + what;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open (" + std::strerror(errno) + ")";
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        *error = path + ": not a regular file, so not " + what;
        return false;
    }
    if (std::filesystem::file_size(path, ec) > limit) {
        *error = path + ": larger than " + Megabytes(limit) + ", the most taken for " + what;
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}
#else
bool ReadInputFile(const std::string& path, size_t limit, const char* what, std::vector<uint8_t>* bytes,
                   std::string* error) {
    // O_NONBLOCK: opening a pipe nobody writes to does not wait; reading it then does.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = path + ": cannot open (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        const bool folder = S_ISDIR(st.st_mode);
        close(fd);
        *error = path + (folder ? ": a folder, not " : ": not a regular file or a pipe, so not ") + what;
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const auto tooLarge = [&] {
        *error = path + ": larger than " + Megabytes(limit) + ", the most taken for " + what;
        return false;
    };
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > limit) {
        close(fd);
        return tooLarge();
    }
    bytes->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int why = errno;
            close(fd);
            *error = path + ": cannot read (" + std::strerror(why) + ")";
            return false;
        }
        if (got == 0) break;
        if (bytes->size() + static_cast<size_t>(got) > limit) {
            close(fd);
            bytes->clear();
            return tooLarge();
        }
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
    close(fd);
    return true;
}
#endif

}  // namespace host
