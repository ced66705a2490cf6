// The hardware configuration record, its registry form and fallbacks, the text parsers and
// the default values from the language-neutral string table.
#include "config/hwconfig.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;
using support::ResourcesWithStrings;

class HardwareConfig : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        RegAccess.ServiceName = u"corvex";
    }
    void SetRaw(const std::u16string& name, DWORD type, const std::vector<uint8_t>& data) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, support::kCardKey, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(HardwareConfig, AnEmptyCardKeyGivesTheFallbacks) {
    HardwareResourceDefault = HARDWARE_CONFIG{};
    HardwareResourceDefault.dwPort = 0x530;
    HardwareResourceDefault.dwInterrupt = 5;
    HardwareResourceDefault.dwDmaChannel = 1;
    HardwareResourceDefault.dwDmaIn = 0;
    HardwareResourceDefault.dwMpuPort = 0x330;
    HardwareResourceDefault.dwMpuInt = 9;
    HARDWARE_CONFIG config;
    EXPECT_EQ(DrvGetConfiguration(&config), &config);
    EXPECT_TRUE(CmpConfig(&config, &HardwareResourceDefault));
    EXPECT_EQ(config.dwSbPort, 0x220u);
    EXPECT_EQ(config.dwFmPort, 0x388u);
    EXPECT_EQ(config.dwCtrlPort, 0x370u);
    EXPECT_EQ(config.dwDmaBufferSize, 16384u);
    EXPECT_EQ(config.dwSingleModeDma, 0u);
    EXPECT_EQ(config.MixerSettings[0], 0x80008000u);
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
    SetRaw(u"Port", REG_SZ, {'E', 0, '8', 0, '0', 0, 0, 0});
    SetRaw(u"Mixer Settings", REG_DWORD, {1, 2, 3, 4});
    SetRaw(u"Interrupt", REG_DWORD, {9, 0, 0, 0});
    HARDWARE_CONFIG config;
    DrvGetConfiguration(&config);
    EXPECT_EQ(config.dwPort, 0x530u);
    EXPECT_EQ(config.dwInterrupt, 9u) << "values read are taken unchecked";
    EXPECT_EQ(config.MixerSettings[0], 0x80008000u);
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
    config.dwSbPort = 0x240;
    config.MixerSettings[3] = 0x12345678;
    ASSERT_TRUE(DrvSetConfiguration(&config));
    EXPECT_EQ(CardValue(u"Port"), 0xF40u);
    EXPECT_EQ(CardValue(u"Dma Buffer Size"), 8192u);
    EXPECT_EQ(CardValue(u"MPU Int"), 10u);
    EXPECT_FALSE(CardValue(u"SB Port"));
    HARDWARE_CONFIG back;
    DrvGetConfiguration(&back);
    EXPECT_TRUE(CmpConfig(&config, &back));
    EXPECT_EQ(back.MixerSettings[3], 0x12345678u);
    ASSERT_TRUE(DrvSetConfigurationPnPISA(&config));
    EXPECT_EQ(CardValue(u"SB Port"), 0x240u);
}

TEST_F(HardwareConfig, WritesStopAtTheFirstFailure) {
    HARDWARE_CONFIG config;
    DrvGetConfiguration(&config);
    HKEY key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, support::kCardKey, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    sim::RegistrySetReadOnly(support::kCardKey, true);
    EXPECT_FALSE(DrvSetConfiguration(&config));
    EXPECT_FALSE(DrvSetDefaultValue(config));
    EXPECT_FALSE(DrvSetLSIVersion(&fLSIVersion));
    sim::RegistrySetReadOnly(support::kCardKey, false);
    EXPECT_FALSE(CardValue(u"Dma Buffer Size"));
}

TEST_F(HardwareConfig, CompareLooksAtTheUserResourcesOnly) {
    HARDWARE_CONFIG a{};
    HARDWARE_CONFIG b{};
    b.dwSbPort = 0x240;
    b.MixerSettings[10] = 7;
    b.dwDmaBufferSize = 4096;
    EXPECT_TRUE(CmpConfig(&a, &b));
    b.dwMpuInt = 1;
    EXPECT_FALSE(CmpConfig(&a, &b));
}

TEST_F(HardwareConfig, InitConfigurationPresetsForPlugAndPlay) {
    HARDWARE_CONFIG config{};
    config.dwMpuInt = 3;
    config.dwFmPort = 0x388;
    config.dwDmaChannel = 9;
    InitConfiguration(&config);
    EXPECT_EQ(config.dwPort, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwDmaChannel, 0u);
    EXPECT_EQ(config.dwMpuInt, 3u);
    EXPECT_EQ(config.dwFmPort, 0x388u);
}

TEST(TextParsers, DecimalAndHexadecimal) {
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
    EXPECT_EQ(strcmpw(u"MIC", u"Mic"), 'I' - 'i');
    EXPECT_GT(strcmpw(u"MICx", u"MIC"), 0);
}

TEST(ChoiceTables, TheTerminatorIsNeverValid) {
    for (const DWORD* table : {gwPortsCorvex2, gbInterruptsCorvex2, gbInterruptsCorvex2Second,
                               gbDMAsCorvex2, gbDMAINsCorvex2, gwMPUPortsCorvex2, gbMPUInterruptsCorvex2,
                               gbMPUInterruptsCorvex2Second, gwPortsCorvex, gbInterruptsCorvex,
                               gbDMAsCorvex, gbDMAINsCorvex, gwMPUPortsCorvex, gbMPUInterruptsCorvex}) {
        EXPECT_FALSE(CheckDefaultValid(0xFFFF, table));
        EXPECT_TRUE(CheckDefaultValid(table[0], table));
    }
    EXPECT_FALSE(CheckDefaultValid(0x608, gwPortsCorvex));
    EXPECT_TRUE(CheckDefaultValid(0x608, gwPortsCorvex2));
}

TEST(ChipModel, TheCorvex2FamilyIsFiveVersions) {
    for (DWORD v : {0x20u, 0x30u, 0x31u, 0x32u, 0x33u}) EXPECT_TRUE(IsCorvex2Family(v)) << v;
    for (DWORD v : {0x21u, 0x34u, 0x10u, 0xFFFFFFFFu}) EXPECT_FALSE(IsCorvex2Family(v)) << v;
}

// ---- Defaults ---------------------------------------------------------------------------------------
TEST_F(HardwareConfig, ShippedDefaultsOfEachModel) {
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
        ASSERT_TRUE(SetValueBeforeDummyLoad());
        HARDWARE_CONFIG config{};
        DrvGetDefaultValueFromResource(&config);
        EXPECT_TRUE(CmpConfig(&config, &c.expected))
            << std::hex << config.dwPort << " " << config.dwInterrupt << " " << config.dwDmaIn << " "
            << config.dwDmaChannel << " " << config.dwMpuPort << " " << config.dwMpuInt;
    }
    fLSIVersion = 0x20;
    HARDWARE_CONFIG config{};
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
    auto words = [](const std::vector<uint8_t>& bytes) {
        std::vector<DWORD> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    };
    EXPECT_EQ(words(CardBinary(u"Power Status")), (std::vector<DWORD>{0, 5000, 0}));
    EXPECT_EQ(words(CardBinary(u"fFunctionFlag")), (std::vector<DWORD>{0, 0, 0, 1, 0, 0, 3, 0x150, 0, 0}));
    EXPECT_EQ(words(CardBinary(u"CPL Data")), (std::vector<DWORD>{0, 2, 1}));
}

TEST_F(HardwareConfig, DefaultTextsOutsideTheirRanges) {
    HMODULE strings = ResourcesWithStrings({{407, u"0"}, {410, u"3"}, {418, u"608"}, {437, u"3"},
                                            {426, u"3"}, {425, u"1"}, {347, u"9"}, {412, u"maybe"},
                                            {413, u"true"}});
    ASSERT_NE(strings, nullptr);
    HMODULE library = ghModule;
    ghModule = strings;
    ASSERT_TRUE(SetValueBeforeDummyLoad());
    EXPECT_EQ(fHwResourceInfo, 0u);
    EXPECT_EQ(CardValue(u"Hw Info"), 0u);
    EXPECT_EQ(fFunctionFlag[2], 0u) << "word 2 accepts 0 to 2";
    EXPECT_EQ(CardValue(u"Mic 20dB"), 1u);
    std::vector<uint8_t> power = CardBinary(u"Power Status");
    ASSERT_EQ(power.size(), 12u);
    EXPECT_EQ(power[0], 0) << "power code 3 is not one of the accepted codes";
    std::vector<uint8_t> cpl = CardBinary(u"CPL Data");
    ASSERT_EQ(cpl.size(), 12u);
    EXPECT_EQ(cpl[0], 0) << "string 425 reads 1";

    for (DWORD version : {0x20u, 0x21u}) {
        SCOPED_TRACE(version);
        fLSIVersion = version;
        HARDWARE_CONFIG config{};
        config.dwPort = 0xAAA;
        config.dwInterrupt = 0xBBB;
        DrvGetDefaultValueFromResource(&config);
        EXPECT_EQ(config.dwPort, 0xAAAu) << "608 is no port of the first model: unassigned for both";
        EXPECT_EQ(config.dwInterrupt, 0xBBBu) << "3 is no IRQ while Hw Info is 0";
        EXPECT_EQ(config.dwDualDma, 0u) << "an unknown truth text gives 0";
        EXPECT_EQ(config.dwMpuEnabled, version == 0x20u ? 1u : 0u) << "TRUE compared without case";
    }
    ghModule = library;

    HMODULE power13 = ResourcesWithStrings({{437, u"13"}});
    ghModule = power13;
    ASSERT_TRUE(SetValueBeforeDummyLoad());
    EXPECT_EQ(CardBinary(u"Power Status")[0], 13);
    ghModule = library;
}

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
