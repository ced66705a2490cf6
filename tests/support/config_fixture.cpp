/*
 * Gives each configuration test a simulated machine in a known state, and the means to prepare the
 * registry, send driver messages and read back what was left. The simulator's agents, logs,
 * devices and services are shared by the whole process, so SetUp resets them before the base
 * fixture builds the machine. ConfigureCard installs the service, writes the card's values and
 * then starts the driver, in that order. LibraryString reads through ghModule, so it sees the
 * module ResourcesWithStrings returns once ghModule points at it.
 */
#include "tests/support/config_fixture.h"

#include "config/hwconfig.h"
#include "platform/sim/resimage.h"

namespace support {

// Both paths are relative to HKEY_LOCAL_MACHINE; the card's key lies below the service's.
const char16_t kCardKey[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0";
const char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex";

std::u16string U(const char* utf8) { return sim::Utf16(utf8); }

// The resets come first because MachineTest::SetUp builds on them: run after it,
// ResetServiceManager would drop the driver image just registered.
void ConfigTest::SetUp() {
    sim::SetDialogAgent(nullptr);
    sim::SetPropertySheetAgent(nullptr);
    sim::SetMessageBoxAgent(nullptr);
    sim::ClearMessageBoxLog();
    sim::ClearDialogLog();
    sim::SetSystemDefaultLocale(0x409);
    sim::ClearDevices();
    sim::ResetServiceManager();  // kernel::Reset registers the driver's image again
    MachineTest::SetUp();
}

// Scripts may refer to locals of the finished test, so they are removed before the base fixture
// shuts the machine down.
void ConfigTest::TearDown() {
    sim::SetDialogAgent(nullptr);
    sim::SetPropertySheetAgent(nullptr);
    MachineTest::TearDown();
}

LRESULT ConfigTest::Send(UINT message, LPARAM lParam1, LPARAM lParam2) {
    return driver()->Send(message, lParam1, lParam2);
}

// Gives nullopt for a missing key, a missing value or another type. A value longer than four bytes
// doesn't fit and fails the query too.
static std::optional<DWORD> ReadDword(const std::u16string& path, const std::u16string& name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
    // Closed before the result is judged, so the early return below leaks no handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

std::optional<DWORD> ConfigTest::CardValue(const std::u16string& name) const {
    return ReadDword(kCardKey, name);
}

std::optional<DWORD> ConfigTest::ServiceValue(const std::u16string& name) const {
    return ReadDword(kServiceKey, name);
}

// RegCreateKeyW opens the key or creates it, so this works before a service is installed. A failed
// ASSERT leaves only this function; the calling test goes on.
void ConfigTest::SetCardValue(const std::u16string& name, DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kCardKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                             sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// An empty result can mean a missing key or value, another type, a value over 512 bytes or one
// with no data.
std::vector<uint8_t> ConfigTest::CardBinary(const std::u16string& name) const {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCardKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    std::vector<uint8_t> data(512);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_BINARY) return {};
    data.resize(size);
    return data;
}

// Opens the key without creating it, so asking does not change the registry.
bool ConfigTest::KeyExists(const std::u16string& path) const {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

std::vector<std::u16string> ConfigTest::Messages() const {
    std::vector<std::u16string> texts;
    for (const auto& box : sim::MessageBoxLog()) texts.push_back(box.text);
    return texts;
}

void ConfigTest::ConfigureCard(DWORD lsiVersion) {
    std::string error;
    // The service is installed first and the driver started last, so all the values below are in
    // place when it starts.
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    SetCardValue(u"LSI Version", lsiVersion);
    SetCardValue(u"First Load", 0);
    SetCardValue(u"Dummy Load", 0);
    SetCardValue(u"Port", 0x530);
    SetCardValue(u"Interrupt", 5);
    SetCardValue(u"DmaChannel", 1);
    SetCardValue(u"DMA In", 1);  // one channel: recording uses the playback channel
    SetCardValue(u"Dual DMA", 0);
    SetCardValue(u"MPUEnabled", 0);
    SetCardValue(u"MPU Port", 0x330);
    SetCardValue(u"MPU Int", 5);
    SetCardValue(u"Configuration Error", 0xFFFFFFFF);
    ASSERT_TRUE(kernel::StartDriver(&error)) << error;
}

std::u16string ConfigTest::LibraryString(UINT id) const {
    WCHAR buffer[512];
    int n = LoadStringW(ghModule, id, buffer, 512);
    // LoadStringW returns the length without the terminator, or 0 when there is no such string,
    // which gives an empty result.
    return std::u16string(buffer, buffer + (n > 0 ? n : 0));
}

// Replaces strings only in blocks that exist in the neutral table; an id outside them is ignored
// without a failure. Returns null, with the failure recorded, if the image can't be read.
HMODULE ResourcesWithStrings(const std::map<UINT, std::u16string>& replaced) {
    std::vector<uint8_t> image;
    std::string error;
    if (!sim::ReadResourceImage(CORVEX_RESOURCE_IMAGE, &image, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    std::vector<resimage::Resource> resources;
    if (!resimage::Read(image.data(), image.size(), &resources, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    for (resimage::Resource& r : resources) {
        // Type 6 is the string table. Other resources, and string blocks in a specific language,
        // pass through unchanged.
        if (!(r.type == resimage::Id::Number(6)) || r.language != 0 || !r.name.isNumber) continue;
        // Decode the block's 16 strings, replace, encode again.
        std::vector<std::u16string> strings;
        size_t pos = 0;
        // Each entry is a length word and that many UTF-16 characters, with no terminator. Unused
        // entries have length 0 and must be kept, since an entry's position gives its id.
        for (int i = 0; i < 16; ++i) {
            uint16_t length = static_cast<uint16_t>(r.data[pos] | (r.data[pos + 1] << 8));
            pos += 2;
            std::u16string s;
            for (uint16_t k = 0; k < length; ++k, pos += 2) {
                s.push_back(static_cast<char16_t>(r.data[pos] | (r.data[pos + 1] << 8)));
            }
            strings.push_back(s);
        }
        // Block n holds the ids from (n - 1) * 16, so block 7 holds 96 to 111.
        UINT first = (r.name.number - 1u) * 16u;
        for (int i = 0; i < 16; ++i) {
            auto it = replaced.find(first + i);
            if (it != replaced.end()) strings[i] = it->second;
        }
        r.data.clear();
        for (const auto& s : strings) {
            r.data.push_back(static_cast<uint8_t>(s.size()));
            r.data.push_back(static_cast<uint8_t>(s.size() >> 8));
            for (char16_t c : s) {
                r.data.push_back(static_cast<uint8_t>(c));
                r.data.push_back(static_cast<uint8_t>(c >> 8));
            }
        }
    }
    // A new number for each call keeps the module names distinct when a process registers several
    // copies.
    static int serial = 0;
    std::u16string name = u"corvex_strings_" + sim::Utf16(std::to_string(++serial)) + u".dll";
    return sim::RegisterModule(name, resimage::Write(resources), {});
}

}  // namespace support
