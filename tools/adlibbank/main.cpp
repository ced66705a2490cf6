// cvxadlibbank: builds the AdLib-compatible engine's built-in instrument bank
// (resources/adlib.bnk) from two SBI banks of two-operator General MIDI instruments.
//
//   cvxadlibbank --melodic std.sb --drums drums.sb -o adlib.bnk
//
// The output is the AdLib instrument-bank layout: a 28-byte header, 192 names of 12 bytes,
// 192 instrument records of 30 bytes (8092 bytes). Entries 0-127 are programs 0-127
// ("001".."128"), entries 128-174 the percussion keys 35-81 ("00035".."00081"), the rest
// free. A few entries are fixed by the driver's design and written as given here; all
// other parameters come from the SBI banks, so the same inputs always give the same bytes.
//
// The SBI banks are those of the alsa-tools package (seq/sbiload: std.sb and drums.sb),
// Copyright Uros Bizjak, Steve Ratcliffe, Jaroslav Kysela, GPL-2+; see NOTICE beside this file.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/sbi/sbi.h"

namespace {

// ---- The SBI input -------------------------------------------------------------------------------
// One operator's register image.
struct SbiOperator {
    uint8_t avek = 0;      // 0x20: AM, vibrato, sustain, KSR, multiple
    uint8_t kslLevel = 0;  // 0x40: key scale level, total level
    uint8_t attDecay = 0;  // 0x60
    uint8_t susRelease = 0;  // 0x80
    uint8_t wave = 0;      // 0xE0
};

struct SbiInstrument {
    bool present = false;
    std::string name;
    SbiOperator modulator;
    SbiOperator carrier;
    uint8_t feedFm = 0;  // 0xC0: feedback in bits 1-3, bit 0 set = additive
};

bool ReadSbiBank(const std::string& path, std::vector<SbiInstrument>* bank, std::string* error) {
    std::vector<uint8_t> data;
    if (!sbi::ReadFile(path, &data)) {
        *error = "cannot open " + path;
        return false;
    }
    if (data.size() != sbi::kBankSize) {
        *error = path + ": not a bank of 128 SBI records (" + std::to_string(data.size()) + " bytes)";
        return false;
    }
    bank->clear();
    for (size_t i = 0; i < sbi::kRecords; i++) {
        const uint8_t* r = data.data() + i * sbi::kRecordSize;
        SbiInstrument instrument;
        instrument.present = sbi::HasSignature(r);
        if (!instrument.present) {
            bank->push_back(instrument);
            continue;
        }
        const char* name = reinterpret_cast<const char*>(r + sbi::kNameOffset);
        instrument.name.assign(name, strnlen(name, sbi::kNameSize));
        const uint8_t* img = r + sbi::kImageOffset;
        instrument.modulator = {img[0], img[2], img[4], img[6], img[8]};
        instrument.carrier = {img[1], img[3], img[5], img[7], img[9]};
        instrument.feedFm = img[10];
        bank->push_back(instrument);
    }
    return true;
}

// ---- The AdLib bank output ----------------------------------------------------------------------
constexpr size_t kHeaderSize = 28;
constexpr size_t kNameSize = 12;
constexpr size_t kRecordSize = 30;
constexpr size_t kEntries = 192;
constexpr size_t kEntriesUsed = 175;
constexpr size_t kMelodic = 128;
constexpr int kFirstDrumKey = 35;
constexpr int kLastDrumKey = 81;
constexpr size_t kNameOffset = kHeaderSize;
constexpr size_t kDataOffset = kNameOffset + kEntries * kNameSize;  // 2332
constexpr size_t kBankSize = kDataOffset + kEntries * kRecordSize;  // 8092
static_assert(kBankSize == 8092);

// Rhythm voices of the engine.
constexpr uint8_t kBassDrum = 6, kSnare = 7, kTom = 8, kCymbal = 9, kHiHat = 10;

using Params = std::array<uint8_t, 13>;  // ksl, mult, fb, ar, sl, eg, dr, rr, tl, am, vib, ksr, con

struct Record {
    uint8_t mode = 0;
    uint8_t voice = 0;
    Params op0{};
    Params op1{};
    uint8_t wave0 = 0;
    uint8_t wave1 = 0;
};

// An operator's register image as parameters; feedback and connection are the channel's.
// The bank's connection is 1 for frequency modulation, where the SBI bit 0 means additive.
Params ToParams(const SbiOperator& op, uint8_t feedFm) {
    return Params{
        static_cast<uint8_t>(op.kslLevel >> 6),        static_cast<uint8_t>(op.avek & 0x0F),
        static_cast<uint8_t>((feedFm >> 1) & 0x07),    static_cast<uint8_t>(op.attDecay >> 4),
        static_cast<uint8_t>(op.susRelease >> 4),      static_cast<uint8_t>((op.avek >> 5) & 1),
        static_cast<uint8_t>(op.attDecay & 0x0F),      static_cast<uint8_t>(op.susRelease & 0x0F),
        static_cast<uint8_t>(op.kslLevel & 0x3F),      static_cast<uint8_t>((op.avek >> 7) & 1),
        static_cast<uint8_t>((op.avek >> 6) & 1),      static_cast<uint8_t>((op.avek >> 4) & 1),
        static_cast<uint8_t>((feedFm & 1) ? 0 : 1),
    };
}

// A two-operator instrument: modulator and carrier as they are.
Record TwoOperator(const SbiInstrument& sbi, uint8_t mode, uint8_t voice) {
    Record r;
    r.mode = mode;
    r.voice = voice;
    r.op0 = ToParams(sbi.modulator, sbi.feedFm);
    r.op1 = ToParams(sbi.carrier, sbi.feedFm);
    r.wave0 = sbi.modulator.wave & 3;
    r.wave1 = sbi.carrier.wave & 3;
    return r;
}

// A single-slot rhythm sound: the slot gets the carrier's image, whose envelope and level
// are what the two-operator sound is heard with; operator 1 is unused and left zero.
Record SingleSlot(const SbiInstrument& sbi, uint8_t voice) {
    Record r;
    r.mode = 1;
    r.voice = voice;
    r.op0 = ToParams(sbi.carrier, sbi.feedFm);
    r.wave0 = sbi.carrier.wave & 3;
    return r;
}

// The rhythm voice each General MIDI percussion sound calls for: bass drums on the bass
// drum, snares, side stick and clap on the snare, toms and the other pitched drums,
// woodblocks, whistles and cuicas on the tom-tom, cymbals and the ringing metal (bell,
// agogos, triangles) on the cymbal, hi-hats and shakers (tambourine, rattles, scrapers)
// on the hi-hat.
uint8_t DrumVoice(int key) {
    switch (key) {
    case 35: case 36: return kBassDrum;
    case 37: case 38: case 39: case 40: return kSnare;
    case 42: case 44: case 46: case 54: case 58: case 69: case 70: case 73: case 74: return kHiHat;
    case 49: case 51: case 52: case 53: case 55: case 56: case 57: case 59:
    case 67: case 68: case 80: case 81: return kCymbal;
    default: return kTom;  // 41, 43, 45, 47, 48, 50, 60-66, 71, 72, 75-79
    }
}

// Melodic programs whose instruments always play on the bass-drum voice.
bool PercussiveProgram(size_t program) {
    switch (program) {
    case 38: case 39: case 55: case 116: case 117: case 118: return true;
    default: return false;
    }
}

// The entries that the driver's design gives outright (operator 1 of the single-slot tom
// is unused and stays zero).
struct GivenEntry {
    size_t entry;
    Record record;
};
const GivenEntry kGivenEntries[] = {
    {0, {0, 0, {1, 1, 3, 15, 5, 0, 1, 1, 15, 0, 0, 0, 1}, {0, 1, 122, 13, 4, 0, 2, 3, 0, 0, 0, 1, 1}, 0, 0}},
    {128, {1, kBassDrum, {0, 0, 0, 10, 4, 0, 8, 12, 11, 0, 0, 0, 1}, {0, 0, 122, 13, 4, 0, 6, 5, 0, 0, 0, 0, 1}, 0, 0}},
    {143, {1, kTom, {0, 1, 2, 12, 9, 0, 6, 8, 0, 0, 0, 0, 0}, {}, 0, 0}},
};

std::string EntryName(size_t entry) {
    char name[32];
    unsigned number = static_cast<unsigned>(entry < kMelodic ? entry + 1 : entry - kMelodic + kFirstDrumKey);
    std::snprintf(name, sizeof name, entry < kMelodic ? "%03u" : "%05u", number);
    return name;
}

void PutWord(std::vector<uint8_t>* out, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Every program and every percussion key 35-81 needs an instrument of the input banks.
bool CheckInputs(const std::vector<SbiInstrument>& melodic, const std::vector<SbiInstrument>& drums,
                 std::string* error) {
    for (size_t program = 0; program < kMelodic; program++) {
        if (!melodic[program].present) {
            *error = "the melodic bank has no instrument for program " + std::to_string(program);
            return false;
        }
    }
    for (int key = kFirstDrumKey; key <= kLastDrumKey; key++) {
        if (!drums[static_cast<size_t>(key)].present) {
            *error = "the drum bank has no instrument for key " + std::to_string(key);
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> BuildBank(const std::vector<SbiInstrument>& melodic,
                               const std::vector<SbiInstrument>& drums) {
    std::vector<Record> records(kEntries);
    for (size_t program = 0; program < kMelodic; program++) {
        bool percussive = PercussiveProgram(program);
        records[program] = TwoOperator(melodic[program], percussive ? 1 : 0,
                                       percussive ? kBassDrum : 0);
    }
    for (int key = kFirstDrumKey; key <= kLastDrumKey; key++) {
        uint8_t voice = DrumVoice(key);
        const SbiInstrument& sbi = drums[static_cast<size_t>(key)];
        records[kMelodic + key - kFirstDrumKey] =
            voice == kBassDrum ? TwoOperator(sbi, 1, voice) : SingleSlot(sbi, voice);
    }
    for (const GivenEntry& given : kGivenEntries) records[given.entry] = given.record;

    std::vector<uint8_t> bank(kBankSize, 0);
    bank[0] = 1;  // version 1.0
    bank[1] = 0;
    std::memcpy(&bank[2], "ADLIB-", 6);
    PutWord(&bank, 8, kEntriesUsed, 2);
    PutWord(&bank, 10, kEntries, 2);
    PutWord(&bank, 12, kNameOffset, 4);
    PutWord(&bank, 16, kDataOffset, 4);

    // Names: the entries in use sorted by name (so they can be searched), then the free ones.
    std::vector<size_t> used(kEntriesUsed);
    for (size_t i = 0; i < kEntriesUsed; i++) used[i] = i;
    std::sort(used.begin(), used.end(),
              [](size_t a, size_t b) { return EntryName(a) < EntryName(b); });
    for (size_t slot = 0; slot < kEntries; slot++) {
        size_t at = kNameOffset + slot * kNameSize;
        bool inUse = slot < kEntriesUsed;
        size_t entry = inUse ? used[slot] : slot;
        PutWord(&bank, at, static_cast<uint32_t>(entry), 2);
        bank[at + 2] = inUse ? 1 : 0;
        if (inUse) {
            std::string name = EntryName(entry);
            std::memcpy(&bank[at + 3], name.data(), name.size());  // zero-padded, terminated
        }
    }

    for (size_t entry = 0; entry < kEntriesUsed; entry++) {
        const Record& r = records[entry];
        uint8_t* out = &bank[kDataOffset + entry * kRecordSize];
        out[0] = r.mode;
        out[1] = r.voice;
        std::copy(r.op0.begin(), r.op0.end(), out + 2);
        std::copy(r.op1.begin(), r.op1.end(), out + 15);
        out[28] = r.wave0;
        out[29] = r.wave1;
    }
    return bank;
}

void Usage() {
    std::cerr << "usage: cvxadlibbank --melodic STD.SB --drums DRUMS.SB -o OUT.BNK\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string melodicPath, drumsPath, outPath;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if ((arg == "--melodic" || arg == "--drums" || arg == "-o") && i + 1 < argc) {
            std::string& target = arg == "--melodic" ? melodicPath : arg == "--drums" ? drumsPath : outPath;
            target = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else {
            Usage();
            return 2;
        }
    }
    if (melodicPath.empty() || drumsPath.empty() || outPath.empty()) {
        Usage();
        return 2;
    }

    std::string error;
    std::vector<SbiInstrument> melodic, drums;
    if (!ReadSbiBank(melodicPath, &melodic, &error) || !ReadSbiBank(drumsPath, &drums, &error) ||
        !CheckInputs(melodic, drums, &error)) {
        std::cerr << "cvxadlibbank: " << error << "\n";
        return 1;
    }
    std::vector<uint8_t> bank = BuildBank(melodic, drums);
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bank.data()), static_cast<std::streamsize>(bank.size()));
    out.close();
    if (!out) {
        std::cerr << "cvxadlibbank: cannot write " << outPath << "\n";
        return 1;
    }
    return 0;
}
