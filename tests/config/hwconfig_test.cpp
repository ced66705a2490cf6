// The hardware configuration record, its registry form and fallbacks, the text parsers and
// the default values from the language-neutral string table.
#include <functional>
#include <map>
#include <sstream>

#include "config/hwconfig.h"
#include "tests/config/preset_checks.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;
using support::ResourcesWithStrings;

// Fixture for the tests that touch the registry or the replaceable strings. The code under test
// also keeps state in globals such as HardwareResourceDefault, fLSIVersion and fHwResourceInfo, so
// a test whose result depends on the fallbacks or the model assigns those globals itself before it
// calls.
class HardwareConfig : public ConfigTest {
protected:
    void SetUp() override {
        // The base set-up runs first and the service name is put in afterwards. It is the same
        // name that DeleteCardKey spells out in its path, so the two have to change together.
        ConfigTest::SetUp();
        RegAccess.ServiceName = u"corvex";
    }
    // Stores a value with any type and any bytes, which lets a test plant a value whose type is
    // wrong for its name. A failing ASSERT in here leaves this helper but not the calling test.
    void SetRaw(const std::u16string& name, DWORD type, const std::vector<uint8_t>& data) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, support::kCardKey, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The record as DrvGetConfiguration reads it with `strings` in place of the library's.
    static HARDWARE_CONFIG ConfigurationWith(HMODULE strings) {
        // The replacement lasts as long as this object, so it covers the call below and ends on
        // return. The record is returned by value and outlives it.
        support::LibraryStrings use(strings);
        HARDWARE_CONFIG config;
        DrvGetConfiguration(&config);
        return config;
    }
};

// The eight fields CmpConfig compares, in the record's order, for failure messages.
std::string UserResources(const HARDWARE_CONFIG& config) {
    // std::hex stays in force for the whole stream, so interrupts and channels print in
    // hexadecimal too: IRQ 11 appears as b.
    std::ostringstream text;
    text << std::hex << "port " << config.dwPort << " irq " << config.dwInterrupt << " dma in " << config.dwDmaIn
         << " dma " << config.dwDmaChannel << " dual " << config.dwDualDma << " mpu " << config.dwMpuEnabled
         << " mpu port " << config.dwMpuPort << " mpu irq " << config.dwMpuInt;
    return text.str();
}

// A binary value as the DWORDs it holds.
std::vector<DWORD> Words(const std::vector<uint8_t>& bytes) {
    // The division drops an incomplete last word, and the copy is sized by the words rather than
    // the bytes, so 7 bytes give one DWORD and no overrun. An empty value gives an empty vector,
    // which then fails a comparison with the expected words.
    std::vector<DWORD> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST_F(HardwareConfig, AnEmptyCardKeyGivesTheFallbacks) {
    // The global record supplies the fallbacks for the eight user resources. MPU interrupt 9
    // differs from the 5 that the string table gives as default, so a match shows that the
    // fallback came from here and not from the strings.
    HardwareResourceDefault = HARDWARE_CONFIG{};
    HardwareResourceDefault.dwPort = 0x530;
    HardwareResourceDefault.dwInterrupt = 5;
    HardwareResourceDefault.dwDmaChannel = 1;
    HardwareResourceDefault.dwDmaIn = 0;
    HardwareResourceDefault.dwMpuPort = 0x330;
    HardwareResourceDefault.dwMpuInt = 9;
    // Left uninitialised, so the read has to assign the fields that are checked below.
    HARDWARE_CONFIG config;
    EXPECT_EQ(DrvGetConfiguration(&config), &config);
    EXPECT_TRUE(CmpConfig(&config, &HardwareResourceDefault));
    // CmpConfig does not look at the fields from here on, so they are checked one by one.
    EXPECT_EQ(config.dwSbPort, 0x220u);
    EXPECT_EQ(config.dwFmPort, 0x388u);
    EXPECT_EQ(config.dwCtrlPort, 0x370u);
    EXPECT_EQ(config.dwDmaBufferSize, 16384u);
    EXPECT_EQ(config.dwSingleModeDma, 0u);
    // A mixer entry packs two 16-bit halves, here 0x8000 in both. Entry 7 takes string 343 for
    // both halves and gives 0x00010001, while entries 22 and 32 take the same string for the low
    // half alone and give 1.
    EXPECT_EQ(config.MixerSettings[0], 0x80008000u);
    // Entries 5 and 6 hold a record source code instead of two halves; 2 is the code for MIC.
    EXPECT_EQ(config.MixerSettings[5], 2u);
    EXPECT_EQ(config.MixerSettings[6], 2u);
    EXPECT_EQ(config.MixerSettings[7], 0x00010001u);
    EXPECT_EQ(config.MixerSettings[17], 0x00010001u);
    EXPECT_EQ(config.MixerSettings[22], 1u);
    EXPECT_EQ(config.MixerSettings[32], 1u);
    EXPECT_EQ(config.MixerSettings[1], 0u);
    const WORD volumeMax[] = {63, 7, 7, 31, 0, 31, 16, 31, 31, 15, 7, 15, 15, 15, 15, 15, 15, 15, 15, 63};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(config.VolumeMax[i], volumeMax[i]) << "entry " << i;
}

TEST_F(HardwareConfig, WronglyTypedValuesAreIgnoredOnReading) {
    HardwareResourceDefault = HARDWARE_CONFIG{};
    HardwareResourceDefault.dwPort = 0x530;
    // The bytes are the UTF-16 text E80 with its terminator. As text it would be a usable port, so
    // the fallback 0x530 below shows that the type decides, not the content.
    SetRaw(u"Port", REG_SZ, {'E', 0, '8', 0, '0', 0, 0, 0});
    SetRaw(u"Mixer Settings", REG_DWORD, {1, 2, 3, 4});
    // This one has the right type. The fallback interrupt is 0 here, so the 9 read back can come
    // from the registry alone.
    SetRaw(u"Interrupt", REG_DWORD, {9, 0, 0, 0});
    HARDWARE_CONFIG config;
    DrvGetConfiguration(&config);
    EXPECT_EQ(config.dwPort, 0x530u);
    EXPECT_EQ(config.dwInterrupt, 9u) << "values read are taken unchecked";
    EXPECT_EQ(config.MixerSettings[0], 0x80008000u);
    // The planted value is a DWORD. Had the read stored its default table under this name, a
    // non-empty binary value would be found here.
    std::vector<uint8_t> stored = CardBinary(u"Mixer Settings");
    EXPECT_TRUE(stored.empty()) << "reading changed nothing in the registry";
}

TEST_F(HardwareConfig, SetConfigurationWritesTheRecordButNotTheFixedPorts) {
    HARDWARE_CONFIG config;
    DrvGetConfiguration(&config);
    config.dwPort = 0xF40;
    config.dwInterrupt = 11;
    config.dwDmaChannel = 3;
    config.dwDmaIn = 0;
    config.dwDualDma = 1;
    config.dwMpuEnabled = 1;
    config.dwMpuPort = 0x300;
    config.dwMpuInt = 10;
    config.dwDmaBufferSize = 8192;
    // Differs from the fallback 0x220, so it would show up if the ordinary writer stored it.
    config.dwSbPort = 0x240;
    config.MixerSettings[3] = 0x12345678;
    ASSERT_TRUE(DrvSetConfiguration(&config));
    EXPECT_EQ(CardValue(u"Port"), 0xF40u);
    EXPECT_EQ(CardValue(u"Dma Buffer Size"), 8192u);
    EXPECT_EQ(CardValue(u"MPU Int"), 10u);
    EXPECT_FALSE(CardValue(u"SB Port"));
    HARDWARE_CONFIG back;
    DrvGetConfiguration(&back);
    // The records count as equal although dwSbPort is 0x240 in one and the fallback 0x220 in the
    // other, because the comparison leaves the fixed ports out.
    EXPECT_TRUE(CmpConfig(&config, &back));
    EXPECT_EQ(back.MixerSettings[3], 0x12345678u);
    // The three fixed ports have their own writer, which adds them to the same key.
    ASSERT_TRUE(DrvSetConfigurationPnPISA(&config));
    EXPECT_EQ(CardValue(u"SB Port"), 0x240u);
}

TEST_F(HardwareConfig, WritesStopAtTheFirstFailure) {
    HARDWARE_CONFIG config;
    DrvGetConfiguration(&config);
    HKEY key;
    // The key is created before it is locked, so the writers meet a key that exists but refuses
    // values, not a missing one.
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, support::kCardKey, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    sim::RegistrySetReadOnly(support::kCardKey, true);
    // The checks up to the unlock are EXPECT, because a failing ASSERT would leave the test with
    // the key still read-only.
    EXPECT_FALSE(DrvSetConfiguration(&config));
    EXPECT_FALSE(DrvSetDefaultValue(config));
    EXPECT_FALSE(DrvSetLSIVersion(&fLSIVersion));
    sim::RegistrySetReadOnly(support::kCardKey, false);
    // This is the first value DrvSetConfiguration stores, so its absence shows that the writer got
    // nothing in.
    EXPECT_FALSE(CardValue(u"Dma Buffer Size"));
}

// The names of the first card's values in the order they were first written.
std::vector<std::u16string> CardValueNames() {
    std::vector<std::u16string> names;
    HKEY key;
    // A missing key gives an empty list instead of a failure.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, support::kCardKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        // RegEnumValueW takes the buffer size in this variable and returns the name's length in
        // it, without the terminator. It has to be set again for each value, or a short name would
        // shrink the room for the next one.
        DWORD chars = 64;
        // Running out of values ends the loop, and so does any other error.
        if (RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, name + chars);
    }
    RegCloseKey(key);
    return names;
}

// Removes the first card's key with its values, so that the next writer starts from nothing.
// Writing a value again does not move it in the enumeration, so leftovers would hide the order. A
// missing Parameters key is accepted quietly.
void DeleteCardKey() {
    HKEY parameters;
    if (RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters",
                    &parameters) != ERROR_SUCCESS) return;
    RegDeleteKeyNT(parameters, u"Device0");
    RegCloseKey(parameters);
}

TEST_F(HardwareConfig, WritersStoreTheirValuesInOrder) {
    HARDWARE_CONFIG config;
    DrvGetConfiguration(&config);
    // Unlike the 16384 that DrvSetConfiguration stores first, so the last check can tell the two
    // writes apart.
    config.dwDmaBufferSize = 8192;
    // The writers take a pointer, a value or nothing, and the wrapper gives them one signature.
    // The lambdas hold config by reference, so it has to outlive the table.
    struct Case {
        const char* name;
        std::function<BOOL()> write;
        std::vector<std::u16string> order;
    } cases[] = {
        {"DrvSetConfiguration", [&] { return DrvSetConfiguration(&config); },
         {u"Dma Buffer Size", u"Port", u"Interrupt", u"DmaChannel", u"DMA In", u"Dual DMA", u"MPUEnabled",
          u"MPU Port", u"MPU Int", u"Single Mode DMA", u"Mixer Settings", u"Volume Max"}},
        {"DrvSetConfigurationPnPISA", [&] { return DrvSetConfigurationPnPISA(&config); },
         {u"SB Port", u"CTRL Port", u"FM Port"}},
        {"DrvSetDefaultValue", [&] { return DrvSetDefaultValue(config); },
         {u"Port", u"Interrupt", u"DmaChannel", u"DMA In", u"Dual DMA", u"MPUEnabled", u"MPU Port",
          u"MPU Int"}},
        // "Power Status" and "fFunctionFlag" are stored before "Hw Info", whose failure ends it.
        {"SetValueBeforeDummyLoad", [] { return SetValueBeforeDummyLoad(); },
         {u"Power Status", u"fFunctionFlag", u"Hw Info", u"Mic 20dB", u"CPL Data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteCardKey();
        ASSERT_TRUE(c.write());
        // Compares the whole list, so an extra or missing value fails as well as a wrong order.
        // "Dma Buffer Size" is written twice but listed once, at its first place.
        EXPECT_EQ(CardValueNames(), c.order);
    }
    DeleteCardKey();
    ASSERT_TRUE(DrvSetConfiguration(&config));
    EXPECT_EQ(CardValue(u"Dma Buffer Size"), 8192u) << "the safe 16384 first, the record's size later";
}

TEST_F(HardwareConfig, DefaultMixerAndMaximumEntriesComeFromTheirStrings) {
    // Every string its own number, so that each entry shows which strings it came from.
    std::map<UINT, std::u16string> texts;
    for (UINT id = 321; id <= 386; ++id) texts[id] = support::U(std::to_string(id).c_str());
    for (UINT id = 390; id <= 432; ++id) texts[id] = support::U(std::to_string(id).c_str());
    // These two are read as record source names, where a number would give code 0. Aux gives 1 in
    // entry 5 and Feedback gives 8 in entry 6.
    texts[344] = u"Aux";
    texts[345] = u"Feedback";
    HMODULE strings = ResourcesWithStrings(texts);
    ASSERT_NE(strings, nullptr);
    HARDWARE_CONFIG config = ConfigurationWith(strings);

    // entry: low string, high string (0: the half is 0); entries 5 and 6 take a source code.
    const WORD mixer[33][2] = {
        {370, 371}, {336, 336}, {385, 385}, {386, 386}, {346, 346}, {1, 0},     {8, 0},
        {343, 343}, {372, 373}, {337, 337}, {374, 375}, {338, 338}, {376, 377}, {339, 339},
        {378, 379}, {340, 340}, {380, 380}, {341, 341}, {381, 381}, {342, 342}, {382, 383},
        {384, 384}, {343, 0},   {325, 326}, {324, 324}, {322, 323}, {327, 328}, {332, 333},
        {331, 331}, {329, 330}, {334, 335}, {321, 321}, {343, 0},
    };
    // Entry 8, for example, has to be 0x01750174: string 372 in the low half and 373 in the high
    // half.
    for (int i = 0; i < 33; ++i) {
        EXPECT_EQ(config.MixerSettings[i] & 0xFFFF, mixer[i][0]) << "entry " << i << " low";
        EXPECT_EQ(config.MixerSettings[i] >> 16, mixer[i][1]) << "entry " << i << " high";
    }
    const WORD volumeMax[20] = {390, 432, 431, 391, 392, 393, 424, 394, 395, 396,
                                430, 400, 399, 398, 401, 404, 403, 402, 405, 397};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(config.VolumeMax[i], volumeMax[i]) << "entry " << i;
}

// Source names must match in case and length: "mic" and "LineIn " with its trailing blank both
// give 0, the same as an unknown name.
TEST_F(HardwareConfig, RecordSourceNamesCompareExactly) {
    struct Case {
        const char16_t* text;
        WORD code;
    } cases[] = {{u"Aux", 1}, {u"MIC", 2}, {u"LineIn", 4}, {u"Feedback", 8},
                 {u"mic", 0}, {u"LineIn ", 0}, {u"CD", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::Utf8(c.text));
        // Both source strings get the same text, so one case checks entries 5 and 6 together.
        HMODULE strings = ResourcesWithStrings({{344, c.text}, {345, c.text}});
        ASSERT_NE(strings, nullptr);
        HARDWARE_CONFIG config = ConfigurationWith(strings);
        EXPECT_EQ(config.MixerSettings[5], c.code);
        EXPECT_EQ(config.MixerSettings[6], c.code);
    }
}

TEST_F(HardwareConfig, CompareLooksAtTheUserResourcesOnly) {
    HARDWARE_CONFIG a{};
    HARDWARE_CONFIG b{};
    // The record b now differs from a in the fields outside the eight compared ones, and must
    // still count as equal.
    b.dwSbPort = 0x240;
    b.dwFmPort = 0x38C;
    b.dwCtrlPort = 0x378;
    b.dwSingleModeDma = 1;
    b.MixerSettings[10] = 7;
    b.VolumeMax[3] = 9;
    b.dwDmaBufferSize = 4096;
    EXPECT_TRUE(CmpConfig(&a, &b));
    DWORD HARDWARE_CONFIG::*const userFields[] = {
        &HARDWARE_CONFIG::dwPort,     &HARDWARE_CONFIG::dwInterrupt,  &HARDWARE_CONFIG::dwDmaIn,
        &HARDWARE_CONFIG::dwDmaChannel, &HARDWARE_CONFIG::dwDualDma, &HARDWARE_CONFIG::dwMpuEnabled,
        &HARDWARE_CONFIG::dwMpuPort,  &HARDWARE_CONFIG::dwMpuInt};
    // Starts from an equal copy and changes a single field, so a comparison that skipped one of
    // them would be found by its position.
    for (size_t i = 0; i < 8; ++i) {
        HARDWARE_CONFIG c = a;
        c.*userFields[i] = 1;
        EXPECT_FALSE(CmpConfig(&a, &c)) << "field " << i + 1;
    }
}

TEST_F(HardwareConfig, InitConfigurationPresetsForPlugAndPlay) {
    HARDWARE_CONFIG config{};
    // The fields checked after the call start with nonzero values, so one that InitConfiguration
    // cleared would differ from one it left alone.
    config.dwMpuInt = 3;
    config.dwFmPort = 0x388;
    config.dwDmaChannel = 9;
    config.dwSbPort = 0x220;
    config.dwCtrlPort = 0x370;
    config.dwDualDma = 1;
    config.dwMpuEnabled = 1;
    config.MixerSettings[0] = 0x1234;
    config.VolumeMax[19] = 63;
    InitConfiguration(&config);
    support::ExpectPlugAndPlayPreset(config);
    EXPECT_EQ(config.dwMpuInt, 3u);
    EXPECT_EQ(config.dwSbPort, 0x220u);
    EXPECT_EQ(config.dwFmPort, 0x388u);
    EXPECT_EQ(config.dwCtrlPort, 0x370u);
    EXPECT_EQ(config.MixerSettings[0], 0x1234u);
    EXPECT_EQ(config.VolumeMax[19], 63);
}

TEST(TextParsers, DecimalAndHexadecimal) {
    // Both parsers skip leading blanks and stop at the first character that is no digit for them,
    // so " 12ab" gives 12 and 0x12AB. No digits give 0, and neither a sign nor a 0x prefix is
    // understood: "0x530" stops at the x. The decimal result is a WORD and wraps, so 70000 becomes
    // 70000 - 65536 = 4464.
    struct Case {
        const char16_t* text;
        WORD decimal;
        DWORD hex;
    } cases[] = {
        {u" 12ab", 12, 0x12AB}, {u"65536", 0, 0x65536}, {u"70000", 4464, 0x70000},
        {u"530", 530, 0x530},   {u"fFz", 0, 0xFF},      {u"0x530", 0, 0},
        {u"", 0, 0},            {u"-5", 0, 0},          {u"   ", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(whatoius(c.text), c.decimal) << sim::Utf8(c.text);
        EXPECT_EQ(whtodw(c.text), c.hex) << sim::Utf8(c.text);
    }
    EXPECT_EQ(strcmpw(u"MIC", u"MIC"), 0);
    // The result is the difference of the first unequal characters, here 73 - 105 = -32, not
    // merely a sign.
    EXPECT_EQ(strcmpw(u"MIC", u"Mic"), 'I' - 'i');
    EXPECT_GT(strcmpw(u"MICx", u"MIC"), 0);
}

TEST(ChoiceTables, TheTerminatorIsNeverValid) {
    for (const DWORD* table : {gwPortsCorvex2, gbInterruptsCorvex2, gbInterruptsCorvex2Second,
                               gbDMAsCorvex2, gbDMAINsCorvex2, gwMPUPortsCorvex2, gbMPUInterruptsCorvex2,
                               gbMPUInterruptsCorvex2Second, gwPortsCorvex, gbInterruptsCorvex,
                               gbDMAsCorvex, gbDMAINsCorvex, gwMPUPortsCorvex, gbMPUInterruptsCorvex}) {
        // 0xFFFF ends the tables, so the search has to stop there before it compares, or the end
        // mark itself would pass as a valid choice.
        EXPECT_FALSE(CheckDefaultValid(0xFFFF, table));
        EXPECT_TRUE(CheckDefaultValid(table[0], table));
    }
    // The two models have different port lists: 0x608 belongs to the Corvex2 list alone, so the
    // caller must pick the table for the chip.
    EXPECT_FALSE(CheckDefaultValid(0x608, gwPortsCorvex));
    EXPECT_TRUE(CheckDefaultValid(0x608, gwPortsCorvex2));
}

TEST(ChipModel, TheCorvex2FamilyIsFiveVersions) {
    for (DWORD v : {0x20u, 0x30u, 0x31u, 0x32u, 0x33u}) EXPECT_TRUE(IsCorvex2Family(v)) << v;
    // 0x21 lies between family members, so the family is a set of versions and cannot be tested as
    // a range.
    for (DWORD v : {0x21u, 0x34u, 0x10u, 0xFFFFFFFFu}) EXPECT_FALSE(IsCorvex2Family(v)) << v;
}

// ---- Defaults ---------------------------------------------------------------------------------------
TEST_F(HardwareConfig, ShippedDefaultsOfEachModel) {
    // The expected records are filled by position: port, interrupt, DMA in, DMA channel, dual DMA,
    // MPU enabled, MPU port, MPU interrupt. DMA in comes before the DMA channel here, the reverse
    // of the order in which the writers store them.
    struct Case {
        DWORD version;
        HARDWARE_CONFIG expected;
    } cases[] = {
        {0x20, {0x530, 5, 0, 1, 0, 0, 0x330, 5}},
        {0x31, {0x530, 5, 0, 1, 0, 0, 0x330, 5}},
        {0x21, {0x530, 7, 1, 1, 0, 0, 0x330, 7}},  // first model: records on its playback channel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        fLSIVersion = c.version;
        // Has to run before the defaults are read, because it sets fHwResourceInfo, and that
        // decides which interrupts are accepted.
        ASSERT_TRUE(SetValueBeforeDummyLoad());
        HARDWARE_CONFIG config{};
        DrvGetDefaultValueFromResource(&config);
        EXPECT_TRUE(CmpConfig(&config, &c.expected)) << UserResources(config);
    }
    fLSIVersion = 0x20;
    HARDWARE_CONFIG config{};
    // DrvGetDefaultValueFromResource returns the record it was given, so its result can be handed
    // straight to the writer.
    ASSERT_TRUE(DrvSetDefaultValue(*DrvGetDefaultValueFromResource(&config)));
    EXPECT_EQ(CardValue(u"Port"), 0x530u);
    EXPECT_EQ(CardValue(u"Interrupt"), 5u);
    EXPECT_EQ(CardValue(u"DmaChannel"), 1u);
    EXPECT_EQ(CardValue(u"DMA In"), 0u);
    EXPECT_EQ(CardValue(u"Dual DMA"), 0u);
    EXPECT_EQ(CardValue(u"MPUEnabled"), 0u);
    EXPECT_EQ(CardValue(u"MPU Port"), 0x330u);
    EXPECT_EQ(CardValue(u"MPU Int"), 5u);
}

TEST_F(HardwareConfig, ValuesBeforeADetectionLoad) {
    ASSERT_TRUE(SetValueBeforeDummyLoad());
    EXPECT_EQ(fHwResourceInfo, 1u);
    EXPECT_EQ(CardValue(u"Hw Info"), 1u);
    EXPECT_EQ(CardValue(u"Mic 20dB"), 0u);
    // The three words are a power code taken from string 437, then 5000 and 0, which stay the same
    // in the other tests whatever the strings say.
    EXPECT_EQ(Words(CardBinary(u"Power Status")), (std::vector<DWORD>{0, 5000, 0}));
    EXPECT_EQ(Words(CardBinary(u"fFunctionFlag")), (std::vector<DWORD>{0, 0, 0, 1, 0, 0, 3, 0x150, 0, 0}));
    EXPECT_EQ(Words(CardBinary(u"CPL Data")), (std::vector<DWORD>{0, 2, 1}));
}

TEST_F(HardwareConfig, DefaultTextsOutsideTheirRanges) {
    HMODULE strings = ResourcesWithStrings({{407, u"0"}, {410, u"3"}, {418, u"608"}, {437, u"3"},
                                            {426, u"3"}, {425, u"1"}, {347, u"9"}, {412, u"maybe"},
                                            {413, u"true"}});
    ASSERT_NE(strings, nullptr);
    {
        support::LibraryStrings use(strings);
        ASSERT_TRUE(SetValueBeforeDummyLoad());
        EXPECT_EQ(fHwResourceInfo, 0u);
        EXPECT_EQ(CardValue(u"Hw Info"), 0u);
        EXPECT_EQ(fFunctionFlag[2], 0u) << "word 2 accepts 0 to 2";
        // String 425 has two uses: it gives this value, and when it reads 1 it also forces the
        // first "CPL Data" word to 0, although string 347 says 9.
        EXPECT_EQ(CardValue(u"Mic 20dB"), 1u);
        std::vector<uint8_t> power = CardBinary(u"Power Status");
        // Guards the indexing below: a missing value would come back empty.
        ASSERT_EQ(power.size(), 12u);
        EXPECT_EQ(power[0], 0) << "power code 3 is not one of the accepted codes";
        std::vector<uint8_t> cpl = CardBinary(u"CPL Data");
        ASSERT_EQ(cpl.size(), 12u);
        EXPECT_EQ(cpl[0], 0) << "string 425 reads 1";

        // One version from the Corvex2 family and one outside it, since the two groups read
        // different strings. String 413 belongs to the family, so its "true" enables the MPU for
        // 0x20 and not for 0x21.
        for (DWORD version : {0x20u, 0x21u}) {
            SCOPED_TRACE(version);
            fLSIVersion = version;
            HARDWARE_CONFIG config{};
            // Marker values that no string supplies. A rejected text leaves the field as it was,
            // so they must still be there after the call.
            config.dwPort = 0xAAA;
            config.dwInterrupt = 0xBBB;
            DrvGetDefaultValueFromResource(&config);
            EXPECT_EQ(config.dwPort, 0xAAAu) << "608 is no port of the first model: unassigned for both";
            EXPECT_EQ(config.dwInterrupt, 0xBBBu) << "3 is no IRQ while Hw Info is 0";
            EXPECT_EQ(config.dwDualDma, 0u) << "an unknown truth text gives 0";
            EXPECT_EQ(config.dwMpuEnabled, version == 0x20u ? 1u : 0u) << "TRUE compared without case";
        }
    }

    HMODULE power13 = ResourcesWithStrings({{437, u"13"}});
    support::LibraryStrings use(power13);
    ASSERT_TRUE(SetValueBeforeDummyLoad());
    // The code is read as decimal: hexadecimal would give 19.
    EXPECT_EQ(CardBinary(u"Power Status")[0], 13);
}

TEST_F(HardwareConfig, EachModelTakesItsOwnTextsAndNoOtherField) {
    // Strings 408 to 415 serve the Corvex2 family and those from 416 on the first model. Ports are
    // hexadecimal, interrupts decimal: "F40" gives 0xF40 and "11" gives 11. The first model has a
    // single channel text, 416, whose 0 fills both DMA fields.
    HMODULE strings = ResourcesWithStrings({{411, u"E80"}, {410, u"9"}, {408, u"3"}, {409, u"1"},
                                            {412, u"TRUE"}, {413, u"FALSE"}, {414, u"332"}, {415, u"10"},
                                            {418, u"F40"}, {417, u"11"}, {416, u"0"}, {419, u"FALSE"},
                                            {421, u"TRUE"}, {422, u"334"}, {423, u"9"}});
    ASSERT_NE(strings, nullptr);
    support::LibraryStrings use(strings);
    ASSERT_TRUE(SetValueBeforeDummyLoad());
    struct Case {
        DWORD version;
        HARDWARE_CONFIG expected;
    } cases[] = {
        {0x33, {0xE80, 9, 1, 3, 1, 0, 0x332, 10}},
        {0x10, {0xF40, 11, 0, 0, 0, 1, 0x334, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        fLSIVersion = c.version;
        HARDWARE_CONFIG config;
        // Fills the record with a known pattern, so that any write outside the eight user fields
        // shows up.
        std::memset(&config, 0x5A, sizeof(config));
        HARDWARE_CONFIG untouched = config;
        DrvGetDefaultValueFromResource(&config);
        EXPECT_TRUE(CmpConfig(&config, &c.expected)) << UserResources(config);
        // Compares everything from dwSbPort to the end of the record, which relies on the eight
        // user fields standing before it.
        EXPECT_EQ(std::memcmp(&config.dwSbPort, &untouched.dwSbPort,
                              sizeof(config) - offsetof(HARDWARE_CONFIG, dwSbPort)),
                  0)
            << "fields 9 to 15 are not assigned";
    }
}

TEST_F(HardwareConfig, FeatureAndPowerValuesComeFromTheirStrings) {
    // The first case gives the strings distinct texts so that mixed-up sources are noticed. The
    // flag words and "Mic 20dB" are hexadecimal, so "10" gives 0x10 and "12" gives 0x12, while
    // "CPL Data" is decimal, so "21" gives 21. Flag word 8 has no string and stays 0. The blank in
    // " 1" for string 434 makes the last "CPL Data" word 0, although both number parsers would
    // skip it.
    struct Case {
        const char* name;
        std::map<UINT, std::u16string> texts;
        std::vector<DWORD> functionFlag;
        DWORD mic20dB;
        std::vector<DWORD> cplData;
        DWORD power;
    } cases[] = {
        {"every source its own value",
         {{427, u"1"}, {428, u"0"}, {426, u"2"}, {429, u"A"}, {433, u"B"}, {450, u"C"}, {452, u"D"},
          {436, u"E"}, {435, u"10"}, {425, u"12"}, {347, u"21"}, {406, u"34"}, {434, u" 1"}, {437, u"9"}},
         {1, 0, 2, 0xA, 0xB, 0xC, 0xD, 0xE, 0, 0x10}, 0x12, {21, 34, 0}, 9},
        {"words 0 and 1 accept 0 and 1 only",
         {{427, u"2"}, {428, u"2"}, {425, u"1"}, {347, u"21"}, {434, u"1"}},
         {0, 0, 0, 1, 0, 0, 3, 0x150, 0, 0}, 1, {0, 2, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HMODULE strings = ResourcesWithStrings(c.texts);
        ASSERT_NE(strings, nullptr);
        {
            // The replacement is needed during the call alone; the results are then read from the
            // registry and the global array.
            support::LibraryStrings use(strings);
            ASSERT_TRUE(SetValueBeforeDummyLoad());
        }
        EXPECT_EQ(Words(CardBinary(u"fFunctionFlag")), c.functionFlag);
        // The global array and the stored block have to agree, since both are filled by the same
        // call.
        EXPECT_EQ(std::vector<DWORD>(fFunctionFlag, fFunctionFlag + FUNCTION_FLAG_WORDS), c.functionFlag);
        EXPECT_EQ(CardValue(u"Mic 20dB"), c.mic20dB);
        EXPECT_EQ(Words(CardBinary(u"CPL Data")), c.cplData);
        EXPECT_EQ(Words(CardBinary(u"Power Status")), (std::vector<DWORD>{c.power, 5000, 0}));
    }
}

// The key exists but refuses values, so "Hw Info" is the write that turns the result to FALSE.
// "Power Status" comes before it and leaves nothing behind either.
TEST_F(HardwareConfig, HwInfoThatCannotBeWrittenFails) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, support::kCardKey, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // The block writes before it are not checked; "Hw Info" is.
    sim::RegistrySetReadOnly(support::kCardKey, true);
    EXPECT_FALSE(SetValueBeforeDummyLoad());
    sim::RegistrySetReadOnly(support::kCardKey, false);
    EXPECT_TRUE(CardBinary(u"Power Status").empty());
}

}  // namespace
