// Files the command reads whole from the user (MIDI songs, mixer change lists): a regular
// file or a pipe that ends, of at most a stated size, read with one line on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Reads `path` into `bytes`. False with one line naming `path` when it cannot be opened, is
// neither a regular file nor a pipe (a folder, a device such as /dev/zero, a socket), or
// holds more than `limit` bytes (then no more than `limit` + 1 bytes are read); `what`
// names the kind of file in that line ("a MIDI file").
bool ReadInputFile(const std::string& path, size_t limit, const char* what, std::vector<uint8_t>* bytes,
                   std::string* error);

// A size as "16 MB" (MB: 2^20 bytes).
std::string Megabytes(size_t bytes);

}  // namespace host
