// The built-in bank and drum map: the committed bank's layout and given entries, that the
// converter regenerates it, and what the engine loads from it.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "tests/synth_adlib/adlib_test.h"

namespace adlibtest {
namespace {

// The name table starts after the 28-byte header and holds 192 slots of 12 bytes, so the records
// start at 28 + 192 * 12 = 2332. With 192 records of 30 bytes the file ends at 2332 + 5760 = 8092,
// the size the tests assert before they index into it.
constexpr size_t kDataOffset = 2332;
constexpr size_t kNameOffset = 28;

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the lowest byte first: 0x1C then 0x09 gives 0x091C, which is 2332. The caller keeps `at +
// bytes` within the vector and `bytes` at 4 or less.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

// Compares an operator as raw bytes in declaration order. The expected lists therefore hold 13
// values, and a field that is added, widened or moved in OperatorParams changes the result.
std::vector<uint8_t> Params(const OperatorParams& p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&p);
    return std::vector<uint8_t>(b, b + sizeof p);
}

// ---- The converter ----------------------------------------------------------------------------
TEST(AdlibBankTool, RegeneratesTheCommittedBankByteForByte) {
    const std::string banks = CORVEX_OPL_BANKS;
    ASSERT_TRUE(std::filesystem::exists(banks + "/std.sb")) << "SBI banks not found at " << banks;
    const std::string out = testing::TempDir() + "adlib_regenerated.bnk";
    // A file left by an earlier run must not pass for this run's output.
    std::filesystem::remove(out);
    const std::string command = std::string("\"") + CORVEX_ADLIBBANK_TOOL + "\" --melodic \"" + banks +
                                "/std.sb\" --drums \"" + banks + "/drums.sb\" -o \"" + out + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<uint8_t> regenerated = ReadFile(out);
    std::vector<uint8_t> committed = CommittedBank();
    ASSERT_EQ(committed.size(), 8092u);
    // The sizes have to match first, because this form of std::mismatch reads `committed` for as
    // long as `regenerated` lasts.
    ASSERT_EQ(regenerated.size(), committed.size());
    auto diff = std::mismatch(regenerated.begin(), regenerated.end(), committed.begin());
    EXPECT_TRUE(diff.first == regenerated.end())
        << "first difference at byte " << (diff.first - regenerated.begin());
    std::filesystem::remove(out);
}

TEST(AdlibBankTool, RefusesABankThatLacksAnInstrument) {
    const std::string banks = CORVEX_OPL_BANKS;
    const std::string out = testing::TempDir() + "adlib_refused.bnk";
    // The drum bank has no instruments for programs 0..34, so it cannot serve as the melodic one.
    const std::string command = std::string("\"") + CORVEX_ADLIBBANK_TOOL + "\" --melodic \"" + banks +
                                "/drums.sb\" --drums \"" + banks + "/drums.sb\" -o \"" + out +
                                "\" 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
    std::filesystem::remove(out);
}

// ---- The committed bank ---------------------------------------------------------------------------
TEST(AdlibBank, HeaderDescribesTheLayout) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    EXPECT_EQ(bank[0], 1);
    EXPECT_EQ(bank[1], 0);
    EXPECT_EQ(std::string(bank.begin() + 2, bank.begin() + 8), "ADLIB-");
    // 175 entries are in use, 128 programs and then 47 drum keys (35 to 81), out of the 192 there
    // is room for.
    EXPECT_EQ(Le(bank, 8, 2), 175u);
    EXPECT_EQ(Le(bank, 10, 2), 192u);
    EXPECT_EQ(Le(bank, 12, 4), kNameOffset);
    EXPECT_EQ(Le(bank, 16, 4), kDataOffset);
    for (size_t i = 20; i < 28; i++) EXPECT_EQ(bank[i], 0) << "reserved byte " << i;
}

// Programs are named from 1 with three digits, drums by their key with five: entry 0 is "001",
// entry 127 is "128", entry 128 is "00035" and entry 174 is "00081".
std::string EntryName(size_t entry) {
    char name[16];
    if (entry < 128) {
        std::snprintf(name, sizeof name, "%03u", static_cast<unsigned>(entry + 1));
    } else {
        std::snprintf(name, sizeof name, "%05u", static_cast<unsigned>(entry - 128 + 35));
    }
    return name;
}

// A slot is a two-byte record index, an in-use byte and a nine-byte name. The order is that of
// strings, not of indexes: "00081" sorts before "001", so the drum names come ahead of the
// programs and the index has to be read from the slot.
TEST(AdlibBank, NamesEveryEntryInUseInSortedOrderThenTheFreeOnes) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    std::set<size_t> seen;
    std::string previous;
    for (size_t i = 0; i < 192; i++) {
        size_t at = kNameOffset + i * 12;
        size_t index = Le(bank, at, 2);
        const char* name = reinterpret_cast<const char*>(&bank[at + 3]);
        // Checked before the name is made into a std::string, which would otherwise read on past
        // the slot in search of the terminator.
        ASSERT_LT(strnlen(name, 9), 9u) << "name " << i << " is not terminated";
        SCOPED_TRACE("name slot " + std::to_string(i));
        seen.insert(index);
        if (i < 175) {
            EXPECT_EQ(bank[at + 2], 1);
            EXPECT_EQ(std::string(name), EntryName(index));
            // `previous` starts empty, which is below every name in use, and the strict comparison
            // also rules out two equal names.
            EXPECT_LT(previous, std::string(name));
            previous = name;
        } else {
            // A free slot points at the record with its own number, 175 to 191.
            EXPECT_EQ(index, i);
            EXPECT_EQ(bank[at + 2], 0);
            for (size_t b = 3; b < 12; b++) EXPECT_EQ(bank[at + b], 0);
        }
    }
    // No two slots share an index, whether in use or free.
    EXPECT_EQ(seen.size(), 192u);
}

TEST(AdlibBank, GivenEntriesAreExact) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    struct Given {
        size_t entry;
        uint8_t mode, voice;
        std::vector<uint8_t> op0, op1;  // op1 empty: not used by a single-slot sound
        uint8_t wave0, wave1;
    };
    // Entry 0 is program 0, entry 128 is key 35 and entry 143 is key 50 (143 - 128 + 35). Only the
    // last leaves op1 empty, so its second operator and second wave go unchecked.
    const Given given[] = {
        {0, 0, 0, {1, 1, 3, 15, 5, 0, 1, 1, 15, 0, 0, 0, 1}, {0, 1, 122, 13, 4, 0, 2, 3, 0, 0, 0, 1, 1}, 0, 0},
        {128, 1, 6, {0, 0, 0, 10, 4, 0, 8, 12, 11, 0, 0, 0, 1}, {0, 0, 122, 13, 4, 0, 6, 5, 0, 0, 0, 0, 1}, 0, 0},
        {143, 1, 8, {0, 1, 2, 12, 9, 0, 6, 8, 0, 0, 0, 0, 0}, {}, 0, 0},
    };
    for (const Given& g : given) {
        SCOPED_TRACE("entry " + std::to_string(g.entry));
        const AdlibInstrument& r = BankRecord(bank, g.entry);
        EXPECT_EQ(r.Mode, g.mode);
        EXPECT_EQ(r.PercVoice, g.voice);
        EXPECT_EQ(Params(r.Op0), g.op0);
        if (!g.op1.empty()) {
            EXPECT_EQ(Params(r.Op1), g.op1);
            EXPECT_EQ(r.Wave1, g.wave1);
        }
        EXPECT_EQ(r.Wave0, g.wave0);
    }
}

TEST(AdlibBank, FreeEntriesAreZero) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    // The free records start at 2332 + 175 * 30 = 7582, which leaves 17 of them, or 510 bytes, up
    // to the end of the file.
    for (size_t at = kDataOffset + 175 * 30; at < bank.size(); at++) {
        EXPECT_EQ(bank[at], 0) << "byte " << at;
    }
}

TEST(AdlibBank, PercussiveEntriesPlayOnTheVoicesTheirSoundsCallFor) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    // These count from 0, as the records do, while the names in the bank count from 1: program 38
    // is the entry named "039".
    const std::set<size_t> bassDrumPrograms = {38, 39, 55, 116, 117, 118};
    for (size_t program = 0; program < 128; program++) {
        SCOPED_TRACE("program " + std::to_string(program));
        bool percussive = bassDrumPrograms.count(program) != 0;
        EXPECT_EQ(BankRecord(bank, program).Mode, percussive ? 1 : 0);
        EXPECT_EQ(BankRecord(bank, program).PercVoice, percussive ? VOICE_BD : 0);
    }
    // General MIDI percussion by kind of sound.
    struct Kind {
        uint8_t voice;
        std::vector<int> keys;
    };
    const Kind kinds[] = {
        {VOICE_BD, {35, 36}},
        {VOICE_SD, {37, 38, 39, 40}},
        {VOICE_TOM, {41, 43, 45, 47, 48, 50, 60, 61, 62, 63, 64, 65, 66, 71, 72, 75, 76, 77, 78, 79}},
        {VOICE_CYMBAL, {49, 51, 52, 53, 55, 56, 57, 59, 67, 68, 80, 81}},
        {VOICE_HIHAT, {42, 44, 46, 54, 58, 69, 70, 73, 74}},
    };
    size_t covered = 0;
    for (const Kind& kind : kinds) {
        for (int key : kind.keys) {
            SCOPED_TRACE("key " + std::to_string(key));
            const AdlibInstrument& r = BankRecord(bank, 128 + key - 35);
            EXPECT_EQ(r.Mode, 1);
            EXPECT_EQ(r.PercVoice, kind.voice);
            covered++;
        }
    }
    // The lists hold 2 + 4 + 20 + 12 + 9 = 47 keys, one for each key from 35 to 81, so a key
    // dropped from its list shows up here.
    EXPECT_EQ(covered, 47u);
}

// A key may borrow another key's instrument, as long as both play on the same percussion voice.
// Key 41, for instance, maps to entry 143, the record of key 50, and both are tom sounds.
TEST(AdlibBank, DrumMapSendsEveryKeyToAnInstrumentOnItsOwnSoundsVoice) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    for (int i = 0; i < ADLIB_DRUM_KEYS; i++) {
        const DrumMapRecord& m = DrumRes[i];
        SCOPED_TRACE("key " + std::to_string(m.Key));
        ASSERT_EQ(m.Key, 35 + i);
        ASSERT_GE(m.Instrument, 128);
        ASSERT_LT(m.Instrument, 175);
        EXPECT_EQ(BankRecord(bank, m.Instrument).Mode, 1);
        EXPECT_EQ(BankRecord(bank, m.Instrument).PercVoice, BankRecord(bank, 128 + i).PercVoice);
    }
    // After the 47 keys comes one record of zeros.
    EXPECT_EQ(DrumRes[47].Key, 0);
    EXPECT_EQ(DrumRes[47].Instrument, 0);
    EXPECT_EQ(DrumRes[47].Pitch, 0);
}

// The instruments, written to the chip as the engine writes them, give back the register
// images of the SBI banks (apart from the given entries): the conversion is the chip's view.
struct SbiImage {
    uint8_t mod[5], car[5], feedFm;  // 0x20, 0x40, 0x60, 0x80, 0xE0 of each operator; 0xC0
};

// Each record takes 52 bytes, and its register bytes start 36 bytes in, so record 1 is read from
// byte 88. They alternate between modulator and carrier for five registers, and the eleventh byte
// is shared by both. `record` must exist in the file, as nothing here checks the length.
SbiImage ReadSbi(const std::string& path, size_t record) {
    std::vector<uint8_t> data = ReadFile(path);
    const uint8_t* img = data.data() + record * 52 + 36;
    SbiImage s;
    for (int i = 0; i < 5; i++) {
        s.mod[i] = img[2 * i];
        s.car[i] = img[2 * i + 1];
    }
    s.feedFm = img[10];
    return s;
}

// Packs the fields in the register order of SbiImage, so the result compares directly with Masked.
// An AttackRate of 15 with a DecayRate of 1 gives 0xF1; a KeyScaleLevel of 1 with a TotalLevel of
// 15 gives 0x4F.
std::vector<uint8_t> Registers(const OperatorParams& p, uint8_t wave) {
    return {
        static_cast<uint8_t>((p.AmpMod ? 0x80 : 0) | (p.Vibrato ? 0x40 : 0) | (p.Sustaining ? 0x20 : 0) |
                             (p.KeyScaleRate ? 0x10 : 0) | (p.FreqMultiple & 0x0F)),
        static_cast<uint8_t>((p.KeyScaleLevel << 6) | (p.TotalLevel & 0x3F)),
        static_cast<uint8_t>((p.AttackRate << 4) | (p.DecayRate & 0x0F)),
        static_cast<uint8_t>((p.SustainLevel << 4) | (p.ReleaseRate & 0x0F)),
        static_cast<uint8_t>(wave & 3),
    };
}

// The connection bit is stored inverted: Feedback 3 with Connection 0 gives 7, and with Connection
// 1 it gives 6. The callers pass Op0, whose values stand for the whole instrument.
uint8_t FeedFm(const OperatorParams& p) {
    return static_cast<uint8_t>((p.Feedback << 1) | (p.Connection == 0 ? 1 : 0));
}

// Keeps the two waveform bits that Registers also keeps, so other bits in the source byte cannot
// cause a mismatch.
std::vector<uint8_t> Masked(const uint8_t* image) {
    return {image[0], image[1], image[2], image[3], static_cast<uint8_t>(image[4] & 3)};
}

TEST(AdlibBank, ConvertedEntriesWriteTheSbiRegisterImages) {
    const std::string banks = CORVEX_OPL_BANKS;
    ASSERT_TRUE(std::filesystem::exists(banks + "/std.sb"));
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    for (size_t program = 1; program < 128; program++) {
        SCOPED_TRACE("program " + std::to_string(program));
        SbiImage sbi = ReadSbi(banks + "/std.sb", program);
        const AdlibInstrument& r = BankRecord(bank, program);
        EXPECT_EQ(Registers(r.Op0, r.Wave0), Masked(sbi.mod));
        EXPECT_EQ(Registers(r.Op1, r.Wave1), Masked(sbi.car));
        EXPECT_EQ(FeedFm(r.Op0), sbi.feedFm & 0x0F);
    }
    for (int key = 35; key <= 81; key++) {
        size_t entry = 128 + key - 35;
        // Keys 35 and 50 have fixed records, checked by GivenEntriesAreExact. Program 0 is the
        // third of these, which is why the loop above starts at 1.
        if (entry == 128 || entry == 143) continue;
        SCOPED_TRACE("key " + std::to_string(key));
        // The drum file is indexed by the key itself, the committed bank by key - 35 + 128: key 36
        // is record 36 there and entry 129 here.
        SbiImage sbi = ReadSbi(banks + "/drums.sb", key);
        const AdlibInstrument& r = BankRecord(bank, entry);
        if (r.PercVoice == VOICE_BD) {
            EXPECT_EQ(Registers(r.Op0, r.Wave0), Masked(sbi.mod));
            EXPECT_EQ(Registers(r.Op1, r.Wave1), Masked(sbi.car));
        } else {
            // A single-slot sound is heard with its carrier's envelope and level.
            EXPECT_EQ(Registers(r.Op0, r.Wave0), Masked(sbi.car));
        }
        // Feedback and connection come from the shared byte even for a single-slot sound, whose
        // other registers come from the carrier.
        EXPECT_EQ(FeedFm(r.Op0), sbi.feedFm & 0x0F);
    }
}

// ---- Loading ---------------------------------------------------------------------------------------
class AdlibLoad : public AdlibMachine {};

// The bank has 192 records but `patches` has room for 180, so loading stops after the 175 in use
// and the first five free ones. The whole array is compared, and a second load must report the
// same count.
TEST_F(AdlibLoad, InitialisationLoadsRecordsZeroTo179) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    static_assert(sizeof(patches) / sizeof(patches[0]) == 180, "instruments 0..179 only");
    OpenMidi();
    ASSERT_EQ(gMidiType, static_cast<DWORD>(MIDI_TYPE_ADLIB));
    EXPECT_EQ(std::memcmp(&patches[0], &BankRecord(bank, 0), 30), 0);
    EXPECT_EQ(std::memcmp(&patches[128], &BankRecord(bank, 128), 30), 0);
    EXPECT_EQ(std::memcmp(&patches[179], &BankRecord(bank, 179), 30), 0);
    EXPECT_EQ(std::memcmp(patches, bank.data() + kDataOffset, sizeof patches), 0);
    EXPECT_EQ(LoadPatches(), 180u);
}

TEST_F(AdlibLoad, ABankThatEndsEarlyCountsAllButTheLastRecordCopied) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    std::memset(patches, 0xA5, sizeof patches);
    // Ten whole records and part of an eleventh.
    EXPECT_EQ(AdlibCopyBank(bank.data(), static_cast<DWORD>(kDataOffset + 10 * 30 + 29)), 9u);
    EXPECT_EQ(std::memcmp(&patches[9], &BankRecord(bank, 9), 30), 0);
    EXPECT_EQ(patches[10].Mode, 0xA5);
}

TEST_F(AdlibLoad, ABankWhoseDataLiesPastItsEndCopiesNothing) {
    std::vector<uint8_t> bank = CommittedBank();
    ASSERT_EQ(bank.size(), 8092u);
    // 0x1FA0 is 8096, four bytes past the end of the 8092-byte bank. The two upper bytes of the
    // offset are already 0.
    bank[16] = 0xA0;  // data offset 8096
    bank[17] = 0x1F;
    std::memset(patches, 0xA5, sizeof patches);
    EXPECT_EQ(AdlibCopyBank(bank.data(), static_cast<DWORD>(bank.size())), 0u);
    EXPECT_EQ(patches[0].Mode, 0xA5);
}

TEST_F(AdlibLoad, DrumMapAfterInitialisation) {
    OpenMidi();
    struct Case {
        int key;
        uint8_t instrument, pitch;
    };
    // Keys 35 and 81 are the two ends of the map. Keys 41 and 43 share instrument 143, and keys 56
    // and 67 share 160, so within each pair only the pitch tells the sounds apart.
    const Case cases[] = {{35, 128, 47}, {41, 143, 48}, {43, 143, 52}, {56, 160, 48}, {67, 160, 53}, {81, 174, 79}};
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        EXPECT_EQ(drumpatch[c.key - 35].Instrument, c.instrument);
        EXPECT_EQ(drumpatch[c.key - 35].Pitch, c.pitch);
    }
    EXPECT_EQ(LoadDrumPatches(), 47u);
}

TEST(AdlibDrumMap, RecordsForOtherKeysLeaveTheMapUnchanged) {
    for (DrumPatch& d : drumpatch) d = {0xEE, 0xEE};
    const DrumMapRecord records[] = {{34, 1, 2}, {82, 3, 4}, {0, 5, 6}, {255, 7, 8}, {36, 129, 36}};
    // The result counts the records read, not those stored: all five are counted though only key
    // 36 falls within 35 to 81. Keys 34 and 82 test the limits just outside each end.
    EXPECT_EQ(AdlibReadDrumMap(records, 5), 5u);
    for (int i = 0; i < ADLIB_DRUM_KEYS; i++) {
        if (i == 36 - 35) continue;
        EXPECT_EQ(drumpatch[i].Instrument, 0xEE) << "key " << (35 + i);
        EXPECT_EQ(drumpatch[i].Pitch, 0xEE) << "key " << (35 + i);
    }
    EXPECT_EQ(drumpatch[1].Instrument, 129);
    EXPECT_EQ(drumpatch[1].Pitch, 36);
}

}  // namespace
}  // namespace adlibtest
