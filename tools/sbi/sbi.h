// SBI instrument banks as the build tools read them: 128 records of 52 bytes, each the
// signature, a 32-byte name and the two-operator register image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sbi {

constexpr size_t kRecords = 128;
constexpr size_t kRecordSize = 52;
constexpr size_t kBankSize = kRecords * kRecordSize;
constexpr size_t kNameOffset = 4;    // after the 4-byte signature
constexpr size_t kNameSize = 32;
constexpr size_t kImageOffset = 36;  // after the signature and the name

// "SBI\x1A", or "2OP\x1A" as the alsa-tools banks mark their two-operator records; a
// record without either is one the bank does not define.
inline bool HasSignature(const uint8_t* record) {
    return std::memcmp(record, "SBI\x1A", 4) == 0 || std::memcmp(record, "2OP\x1A", 4) == 0;
}

// The whole file; false if it cannot be opened.
inline bool ReadFile(const std::string& path, std::vector<uint8_t>* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace sbi
