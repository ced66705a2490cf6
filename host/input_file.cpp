// Whole files from the user, bounded.

#include "host/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

std::string Megabytes(size_t bytes) {
    const size_t mb = size_t{1} << 20;
    return bytes % mb == 0 ? std::to_string(bytes / mb) + " MB" : std::to_string(bytes) + " bytes";
}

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

}  // namespace host
