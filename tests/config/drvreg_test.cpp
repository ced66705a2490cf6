// Registry parameters of the driver: card keys under "Parameters" and typed values.
#include "config/hwconfig.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;
using support::kServiceKey;

const char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters";

// These tests need no service manager connection. The parameter functions find their key from the
// service name in RegAccess alone.
class RegistryParameters : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Set by hand because no connection call is made here to fill it in.
        RegAccess.ServiceName = u"corvex";
    }
    // A registry on which nothing has touched "Parameters" yet.
    void RemoveParameters() {
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kServiceKey, &key), ERROR_SUCCESS);
        // The cards are subkeys of "Parameters", and NT refuses to delete a key that has subkeys,
        // so the recursive delete is needed.
        RegDeleteKeyNT(key, u"Parameters");
        RegCloseKey(key);
        ASSERT_FALSE(KeyExists(kParameters));
    }
    // Makes an empty card key. RegCreateKeyW also makes missing parents and simply opens a key
    // that exists, so calling it twice for one card is harmless.
    void MakeCard(const std::u16string& name) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, (std::u16string(kParameters) + u"\\" + name).c_str(), &key),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Writes past the typed setters, so a test can store a type or length that they would not
    // produce.
    void SetRaw(const std::u16string& card, const std::u16string& name, DWORD type,
                const std::vector<uint8_t>& data) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, (std::u16string(kParameters) + u"\\" + card).c_str(), &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(RegistryParameters, SetterCreatesParametersAndDevice0ReaderOfMissingCardFails) {
    RemoveParameters();
    EXPECT_EQ(DrvSetDeviceIdParameter(&RegAccess, 0, u"First Load", 0), 0);
    EXPECT_EQ(CardValue(u"First Load"), 0u);

    // An arbitrary marker. If it is still there after a failed read, the function did not write to
    // the variable.
    DWORD value = 0x5EED;
    // The setter made one card, so index 1 is past the end, while index 0 finds the new card.
    EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 1, u"First Load", &value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(value, 0x5EEDu) << "a failed read leaves the caller's variable alone";
    EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"First Load", &value), 0);
    EXPECT_EQ(value, 0u);
}

TEST_F(RegistryParameters, AReaderCreatesParametersButNoCard) {
    RemoveParameters();
    DWORD value = 0x5EED;
    // The same error covers a missing card and a missing value. The call still leaves an empty
    // "Parameters" key behind, so a reader is not free of side effects.
    EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"First Load", &value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(value, 0x5EEDu);
    EXPECT_TRUE(KeyExists(kParameters));
    EXPECT_FALSE(KeyExists(std::u16string(kParameters) + u"\\Device0"));
}

TEST_F(RegistryParameters, ReadersCheckTypeAndSize) {
    SetRaw(u"Device0", u"Binary4", REG_BINARY, {1, 0, 0, 0});
    SetRaw(u"Device0", u"Dword", REG_DWORD, {7, 0, 0, 0});
    SetRaw(u"Device0", u"Dword8", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});

    DWORD value = 0xAAAA;
    // A value of the wrong type is reported as if it were absent, even though its four bytes would
    // fit a DWORD.
    EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Binary4", &value), ERROR_FILE_NOT_FOUND);
    // Here the type is right but eight bytes do not fit into four, which gives a different error.
    // The caller's variable is unchanged in both cases.
    EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Dword8", &value), ERROR_MORE_DATA);
    EXPECT_EQ(value, 0xAAAAu);
    EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Missing", &value), ERROR_FILE_NOT_FOUND);

    BYTE mixer[DRV_MIXER_SETTINGS_BYTES];
    std::fill(std::begin(mixer), std::end(mixer), 0xCC);
    // The type check works in the other direction too: a DWORD is not accepted where binary data
    // is wanted, and the buffer keeps its fill.
    EXPECT_EQ(DrvQueryMixerIdParameter(&RegAccess, 0, u"Dword", mixer), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(mixer[0], 0xCC);
}

TEST_F(RegistryParameters, BinaryValuesRoundTripWithTheirFixedSizes) {
    BYTE mixer[DRV_MIXER_SETTINGS_BYTES];
    BYTE volume[DRV_VOLUME_MAX_BYTES];
    // The mixer bytes run from 1 to 132 and the volume bytes from 200 down to 161. No value
    // repeats within a block, so a shifted or shortened copy would show.
    for (size_t i = 0; i < sizeof(mixer); ++i) mixer[i] = static_cast<BYTE>(i + 1);
    for (size_t i = 0; i < sizeof(volume); ++i) volume[i] = static_cast<BYTE>(200 - i);
    ASSERT_EQ(DrvSetMixerIdParameter(&RegAccess, 0, u"Mixer Settings", mixer), 0);
    ASSERT_EQ(DrvSetVolumeMaxIdParameter(&RegAccess, 0, u"Volume Max", volume), 0);
    EXPECT_EQ(CardBinary(u"Mixer Settings").size(), 132u);
    EXPECT_EQ(CardBinary(u"Volume Max").size(), 40u);

    BYTE mixerBack[DRV_MIXER_SETTINGS_BYTES] = {};
    BYTE volumeBack[DRV_VOLUME_MAX_BYTES] = {};
    ASSERT_EQ(DrvQueryMixerIdParameter(&RegAccess, 0, u"Mixer Settings", mixerBack), 0);
    ASSERT_EQ(DrvQueryVolumeMaxIdParameter(&RegAccess, 0, u"Volume Max", volumeBack), 0);
    EXPECT_EQ(std::memcmp(mixer, mixerBack, sizeof(mixer)), 0);
    EXPECT_EQ(std::memcmp(volume, volumeBack, sizeof(volume)), 0);

    // A shorter stored block leaves zeros after it in the caller's buffer.
    SetRaw(u"Device0", u"Short", REG_BINARY, {9, 9});
    // With the buffer full of 0xEE, the zeros found from index 2 to 39 can only have been written
    // by the reader.
    std::fill(std::begin(volumeBack), std::end(volumeBack), 0xEE);
    ASSERT_EQ(DrvQueryVolumeMaxIdParameter(&RegAccess, 0, u"Short", volumeBack), 0);
    EXPECT_EQ(volumeBack[1], 9);
    EXPECT_EQ(volumeBack[2], 0);
    EXPECT_EQ(volumeBack[39], 0);
}

TEST_F(RegistryParameters, StringValuesAreWrittenAndReadThroughTheCallersBuffer) {
    const char16_t id[] = u"ISAPNP\\QZV0007\\0";
    // Sizes are in bytes and include the terminator: 17 characters of two bytes make 34.
    ASSERT_EQ(CorvexSetDeviceIdStringParameter(&RegAccess, 0, u"PnP Device", id, sizeof(id)), 0);
    WCHAR back[260] = {};
    EXPECT_EQ(CorvexQueryDeviceIdStringParameter(&RegAccess, 0, u"PnP Device", back, sizeof(back)), 0);
    EXPECT_EQ(std::u16string(back), id);
    WCHAR tiny[4];
    // Four characters are 8 bytes, too few for the 34 stored, so the read fails instead of
    // returning a cut string.
    EXPECT_EQ(CorvexQueryDeviceIdStringParameter(&RegAccess, 0, u"PnP Device", tiny, sizeof(tiny)),
              ERROR_MORE_DATA);
}

// Readers take the index as a position in the enumeration of subkeys, while writers turn it into a
// key name. The two agree only while the card keys are named and ordered as DeviceN.
TEST_F(RegistryParameters, IndexZeroReadsTheFirstSubkeyButWritesDevice0) {
    MakeCard(u"Card A");
    // Little-endian bytes: 0x30, 0x05 is 0x530.
    SetRaw(u"Card A", u"Port", REG_DWORD, {0x30, 0x05, 0, 0});
    DWORD port = 0;
    ASSERT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Port", &port), 0);
    EXPECT_EQ(port, 0x530u);
    ASSERT_EQ(DrvSetDeviceIdParameter(&RegAccess, 0, u"Port", 0xE80), 0);
    EXPECT_EQ(CardValue(u"Port"), 0xE80u) << "the write went to Device0";
    ASSERT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Port", &port), 0);
    EXPECT_EQ(port, 0x530u) << "Card A still enumerates first";
}

TEST_F(RegistryParameters, CountsCardsAndCreatesTheNextByItsNumber) {
    // 99 shows that the function stores a count of 0 itself when there are no cards.
    DWORD count = 99;
    EXPECT_EQ(DrvNumberOfDevices(&RegAccess, &count), 0);
    EXPECT_EQ(count, 0u);
    // The numbering has a gap on purpose, so that the count and the highest number disagree.
    MakeCard(u"Device0");
    MakeCard(u"Device2");
    EXPECT_EQ(DrvNumberOfDevices(&RegAccess, &count), 0);
    EXPECT_EQ(count, 2u);
    // Two cards make the count 2, so "Device2" is opened again rather than a third made.
    HKEY key = DrvCreateDeviceKey(u"corvex");
    ASSERT_NE(key, nullptr);
    // The returned key is open and belongs to the caller.
    RegCloseKey(key);
    EXPECT_EQ(DrvNumberOfDevices(&RegAccess, &count), 0);
    EXPECT_EQ(count, 2u);
}

TEST_F(RegistryParameters, NumberOfDevicesFailsWhenParametersCannotBeMade) {
    RemoveParameters();
    // "Parameters" has just been removed and a read-only parent prevents a new one, so the counter
    // and the setter both fail.
    sim::RegistrySetReadOnly(kServiceKey, true);
    DWORD count = 5;
    EXPECT_EQ(DrvNumberOfDevices(&RegAccess, &count), ERROR_FILE_NOT_FOUND);
    // Unlike the value readers, this function changes its output on failure: 5 becomes 0.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DrvSetDeviceIdParameter(&RegAccess, 0, u"First Load", 0), ERROR_FILE_NOT_FOUND);
    sim::RegistrySetReadOnly(kServiceKey, false);
}

TEST_F(RegistryParameters, DeleteKeyNTRemovesLeavesFirst) {
    HKEY key;
    // Three levels deep, and "A" gets a second child next to "B". The delete has to go down to "C"
    // and also carry on with a sibling after one child is gone.
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\A\\B\\C", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\A\\B2", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    HKEY software;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE", &software), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyNT(software, u"Tree"), 0);
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\Tree"));
    EXPECT_TRUE(KeyExists(u"SOFTWARE"));
    // An empty name would stand for the open key itself, here SOFTWARE, so it is refused like a
    // null one.
    EXPECT_EQ(RegDeleteKeyNT(software, u""), ERROR_BADKEY);
    EXPECT_EQ(RegDeleteKeyNT(software, nullptr), ERROR_BADKEY);
    // The tree is already gone, and a second delete reports that instead of succeeding.
    EXPECT_EQ(RegDeleteKeyNT(software, u"Tree"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(software);
}

TEST_F(RegistryParameters, DeleteKeyNTStopsAtAReadOnlyLeaf) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\Locked", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    sim::RegistrySetReadOnly(u"SOFTWARE\\Tree\\Locked", true);
    HKEY software;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE", &software), ERROR_SUCCESS);
    // The leaf's error comes back through the recursion, and the parent stays because it still has
    // a child.
    EXPECT_EQ(RegDeleteKeyNT(software, u"Tree"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(KeyExists(u"SOFTWARE\\Tree\\Locked"));
    RegCloseKey(software);
    sim::RegistrySetReadOnly(u"SOFTWARE\\Tree\\Locked", false);
}

}  // namespace
