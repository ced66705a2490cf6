// fmbank: builds the extended-mode engine's patch set (resources/fmpatches.bin) from the
// two-operator General MIDI banks std.sb and drums.sb (SBI-format records of 52 bytes).
//
//   fmbank --banks DIR -o fmpatches.bin      write the set
//   fmbank --banks DIR --check fmpatches.bin  exit 1 unless the file is what we'd write
//
// The set: 256 records of 28 bytes. Records 0-127 are the melodic programs, 128-169 the
// percussion sounds of keys 35-76, 170-255 stay zero. Records 0, 78 and 128 are the
// driver's own voicing; every other defined record is the bank's register image.
//
// The banks come from alsa-tools (seq/sbiload), GPL-2+; see resources/fmpatches.NOTICE.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/sbi/sbi.h"

namespace {

constexpr size_t kPatchBytes = 28;
constexpr size_t kPatches = 256;
constexpr size_t kMelodic = 128;
constexpr size_t kPercussionFirstRecord = 128;
constexpr size_t kPercussionLastRecord = 169;
constexpr size_t kPercussionFirstKey = 35;

// Record byte offsets.
constexpr size_t kOp0 = 0, kOp1 = 5, kKeyByte = 22, kConnect = 24, kMarker = 26;
constexpr uint8_t kOctaveNoTranspose = 0x10;  // block 4
constexpr uint8_t kBothOutputs = 0x30;
constexpr uint8_t kFeedbackConnectionMask = 0x0F;
constexpr uint8_t kDefinedMarker = 2;

using Record = std::array<uint8_t, kPatchBytes>;

// The driver's own voicings: operator 0 (5 bytes), operator 1 (5 bytes), 0xB0, 0xC0.
struct FixedRecord {
    size_t index;
    uint8_t op[10];
    uint8_t key;
    uint8_t connect;
};
constexpr FixedRecord kFixed[] = {
    {0, {0x01, 0x8F, 0xF2, 0xF4, 0x00, 0x01, 0x06, 0xF2, 0xF7, 0x00}, 0x10, 0x38},
    {78, {0x62, 0x99, 0x57, 0x07, 0x00, 0xA1, 0x00, 0x56, 0x07, 0x00}, 0x10, 0x3B},
    {128, {0x10, 0x44, 0xF8, 0x77, 0x02, 0x11, 0x00, 0xF3, 0x06, 0x00}, 0x10, 0x38},
};

// The bank's size, and a tag on each record the set takes (first..last).
bool CheckBank(const std::string& path, const std::vector<uint8_t>& bank, size_t first,
               size_t last) {
    if (bank.size() != sbi::kBankSize) {
        std::fprintf(stderr, "fmbank: %s: %zu bytes, not 128 SBI records\n", path.c_str(),
                     bank.size());
        return false;
    }
    for (size_t i = first; i <= last; ++i) {
        if (!sbi::HasSignature(&bank[i * sbi::kRecordSize])) {
            std::fprintf(stderr, "fmbank: %s: record %zu is not an SBI record\n", path.c_str(), i);
            return false;
        }
    }
    return true;
}

// SBI image order: mod 20, car 20, mod 40, car 40, mod 60, car 60, mod 80, car 80,
// mod E0, car E0, C0. The record wants each operator's five values together.
Record FromSbi(const std::vector<uint8_t>& bank, size_t index) {
    const uint8_t* image = &bank[index * sbi::kRecordSize + sbi::kImageOffset];
    Record r{};
    for (size_t reg = 0; reg < 5; ++reg) {
        r[kOp0 + reg] = image[2 * reg];
        r[kOp1 + reg] = image[2 * reg + 1];
    }
    r[kKeyByte] = kOctaveNoTranspose;
    r[kConnect] = static_cast<uint8_t>((image[10] & kFeedbackConnectionMask) | kBothOutputs);
    r[kMarker] = kDefinedMarker;
    return r;
}

std::vector<uint8_t> BuildSet(const std::vector<uint8_t>& melodic,
                              const std::vector<uint8_t>& drums) {
    std::vector<uint8_t> set(kPatches * kPatchBytes, 0);
    auto put = [&](size_t index, const Record& r) {
        std::memcpy(&set[index * kPatchBytes], r.data(), kPatchBytes);
    };
    for (size_t p = 0; p < kMelodic; ++p) put(p, FromSbi(melodic, p));
    for (size_t p = kPercussionFirstRecord; p <= kPercussionLastRecord; ++p) {
        put(p, FromSbi(drums, kPercussionFirstKey + (p - kPercussionFirstRecord)));
    }
    for (const FixedRecord& f : kFixed) {
        Record r{};
        std::memcpy(r.data(), f.op, sizeof f.op);
        r[kKeyByte] = f.key;
        r[kConnect] = f.connect;
        r[kMarker] = kDefinedMarker;
        put(f.index, r);
    }
    return set;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: fmbank --banks DIR (-o OUT | --check FILE)\n"
                 "       DIR holds std.sb and drums.sb (alsa-tools: /usr/share/sounds/opl3)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string banks, out, check;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--banks" || arg == "-o" || arg == "--check") && i + 1 < argc) {
            std::string value = argv[++i];
            (arg == "--banks" ? banks : arg == "-o" ? out : check) = value;
        } else {
            return Usage();
        }
    }
    if (banks.empty() || out.empty() == check.empty()) return Usage();

    std::vector<uint8_t> melodic, drums;
    const std::string stdPath = banks + "/std.sb", drumsPath = banks + "/drums.sb";
    if (!sbi::ReadFile(stdPath, &melodic) || !sbi::ReadFile(drumsPath, &drums)) {
        std::fprintf(stderr, "fmbank: cannot read %s or %s\n", stdPath.c_str(), drumsPath.c_str());
        return 1;
    }
    const size_t lastDrumKey = kPercussionFirstKey + kPercussionLastRecord - kPercussionFirstRecord;
    if (!CheckBank(stdPath, melodic, 0, kMelodic - 1) ||
        !CheckBank(drumsPath, drums, kPercussionFirstKey, lastDrumKey)) {
        return 1;
    }
    std::vector<uint8_t> set = BuildSet(melodic, drums);

    if (!check.empty()) {
        std::vector<uint8_t> existing;
        if (!sbi::ReadFile(check, &existing)) {
            std::fprintf(stderr, "fmbank: cannot read %s\n", check.c_str());
            return 1;
        }
        if (existing != set) {
            std::fprintf(stderr, "fmbank: %s differs from the set the banks give\n", check.c_str());
            return 1;
        }
        return 0;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
    if (!file) {
        std::fprintf(stderr, "fmbank: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
