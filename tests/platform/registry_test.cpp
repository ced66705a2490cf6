// The simulated registry: documented error codes, buffer sizes, enumeration, the NT rule on
// deleting keys with subkeys, read-only keys and the .reg text round trip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim.h"

namespace {

// Drives the simulated registry through the Win32 calls and through its own text export, import,
// save and load, checking codes, sizes and bytes. The registry is shared by the whole process, so
// the fixture empties it before and after each test. The round-trip tests fill it, take its text,
// clear it, load the text back and compare. Where a test needs the full contents, WholeRegistry
// lists them through Snapshot, so the comparison does not rest on the exporter alone.
// RandomRegistry feeds that same path with contents drawn from a seed.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { sim::RegistryClear(); }
    void TearDown() override { sim::RegistryClear(); }

    // EXPECT rather than ASSERT, since gtest's ASSERT can only return from a void function; a
    // failed create shows up as a null handle. The caller owns the handle and closes it.
    static HKEY Create(const WCHAR* path) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, path, &k), ERROR_SUCCESS);
        return k;
    }
    // A failed ASSERT here leaves only this helper; the calling test goes on with the failure
    // recorded.
    static void SetDword(HKEY k, const WCHAR* name, DWORD v) {
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
                  ERROR_SUCCESS);
    }
    // The size is in bytes and counts the terminator: "Corvex" is six units, so (6 + 1) * 2 = 14.
    // Passing nullptr as the name sets the key's default value.
    static void SetString(HKEY k, const WCHAR* name, const std::u16string& s, DWORD type = REG_SZ) {
        ASSERT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(s.c_str()),
                                 static_cast<DWORD>((s.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
};

TEST_F(Registry, CreateMakesEveryMissingLevelAndOpenFindsItIgnoringCase) {
    HKEY k = Create(u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters");
    // Closed at once so that the handle counts at the end of the test see only the last key.
    RegCloseKey(k);

    HKEY opened = nullptr;
    // The path differs from the created one in case and stops one level short, so Parameters is
    // left to be found as the subkey at index 0.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"system\\CURRENTCONTROLSET\\services\\Corvex",
                            0, KEY_READ, &opened),
              ERROR_SUCCESS);
    WCHAR name[32];
    EXPECT_EQ(RegEnumKeyW(opened, 0, name, 32), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Parameters");  // the name keeps its case
    EXPECT_EQ(RegEnumKeyW(opened, 1, name, 32), ERROR_NO_MORE_ITEMS);
    RegCloseKey(opened);

    // The disposition tells the two outcomes apart: SYSTEM\CurrentControlSet exists from the first
    // create, SOFTWARE\New does not.
    DWORD disposition = 0;
    HKEY again = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(again);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    // Only the handle of SOFTWARE\New is open here; the predefined root it was created under is
    // not counted.
    EXPECT_EQ(sim::RegistryOpenKeys(), 1u);
    RegCloseKey(again);
    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);
}

TEST_F(Registry, MissingKeysValuesAndHandlesGiveTheirCodes) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Nothing", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Nothing", &k), ERROR_FILE_NOT_FOUND);
    k = Create(u"SYSTEM\\Here");
    DWORD size = 4, type = 0;
    BYTE buf[4];
    EXPECT_EQ(RegQueryValueExW(k, u"Absent", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k, u"Absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(k, u"Absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // No key is opened between the two closes, so the handle value cannot have been given out
    // again and must be refused.
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(k, u"x", nullptr, &type, buf, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined keys stay
    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);
    HKEY root = nullptr;
    // An empty path under a predefined key gives back the predefined handle itself, which adds
    // nothing to the count of open keys.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &root), ERROR_SUCCESS);
    EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);
}

TEST_F(Registry, ShortBuffersReportMoreDataWithTheNeededSize) {
    HKEY k = Create(u"SYSTEM\\Sizes");
    SetString(k, u"Name", u"Corvex");  // 14 bytes with the terminator

    DWORD type = 0, size = 0;
    // A null buffer asks for the size only, so the result is success and not ERROR_MORE_DATA. The
    // lower-case name also shows that value lookup ignores case.
    EXPECT_EQ(RegQueryValueExW(k, u"name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    BYTE buf[32];
    // The fill pattern makes a stray write visible: a byte that still reads 0xCC was not touched
    // by the call.
    std::memset(buf, 0xCC, sizeof buf);
    // The size goes in as the room available and comes out as the size needed, so it has to be set
    // again before each call.
    size = 13;  // one byte short
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(buf[13], 0xCC);  // nothing written past the caller's size
    size = 14;  // exact
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), u"Corvex");
    EXPECT_EQ(buf[14], 0xCC);

    // Enumeration: the name buffer counts characters with the NUL, the data buffer bytes.
    WCHAR name[8];
    DWORD cch = 4;  // "Name" needs 5
    size = sizeof buf;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, buf, &size), ERROR_MORE_DATA);
    // Five characters hold "Name" and its NUL exactly, so now the data buffer is what falls short:
    // 3 bytes against 14.
    cch = 5;
    size = 3;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 14u);
    cch = 5;
    size = sizeof buf;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, buf, &size), ERROR_SUCCESS);
    // On success the count leaves out the NUL, so 5 goes in and 4 comes out. The data size does
    // include the string's stored terminator.
    EXPECT_EQ(cch, 4u);
    EXPECT_EQ(size, 14u);
    cch = 8;
    EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyW(k, u"Device0", &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    EXPECT_EQ(RegEnumKeyW(k, 0, name, 7), ERROR_MORE_DATA);  // "Device0" needs 8
    EXPECT_EQ(RegEnumKeyW(k, 0, name, 8), ERROR_SUCCESS);
    cch = 8;
    // The Ex form takes the room with the NUL and returns the length without it: 8 in, 7 out for
    // "Device0".
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(cch, 7u);

    // The two longest-name results leave out the NUL, so a caller adds one when sizing a buffer: 7
    // for "Device0" and 4 for "Name". The longest data is in bytes as stored, 14.
    DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values,
                               &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(maxSub, 7u);
    EXPECT_EQ(values, 1u);
    EXPECT_EQ(maxName, 4u);
    EXPECT_EQ(maxData, 14u);
    RegCloseKey(k);
}

TEST_F(Registry, EnumerationKeepsCreationOrderAndDeleteShiftsIndices) {
    HKEY k = Create(u"SYSTEM\\Order");
    // Created out of alphabetical order on purpose: creation order reads "bac", a sorted list
    // would read "abc".
    for (const char16_t* n : {u"b", u"a", u"c"}) {
        HKEY s = nullptr;
        ASSERT_EQ(RegCreateKeyW(k, n, &s), ERROR_SUCCESS);
        RegCloseKey(s);
    }
    SetDword(k, u"z", 1);
    SetDword(k, u"y", 2);
    SetDword(k, u"Z", 3);  // same value, other case: replaced in place
    WCHAR name[8];
    std::u16string seen;
    for (DWORD i = 0; RegEnumKeyW(k, i, name, 8) == ERROR_SUCCESS; ++i) seen += name;
    EXPECT_EQ(seen, u"bac");
    DWORD cch = 8, type = 0, v = 0, size = 4;
    // Writing "Z" replaced the data of "z" but kept its place at index 0 and its first spelling,
    // so the name reads "z" with the value 3.
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"z");
    EXPECT_EQ(v, 3u);

    // Delete bottom-up always at index 0, as the documentation advises.
    while (RegEnumKeyW(k, 0, name, 8) == ERROR_SUCCESS) ASSERT_EQ(RegDeleteKeyW(k, name), ERROR_SUCCESS);
    // The loop above ends on whatever code is not success, so this confirms that it ended because
    // no subkey was left.
    EXPECT_EQ(RegEnumKeyW(k, 0, name, 8), ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
}

TEST_F(Registry, DeleteOfAKeyWithSubkeysIsRefusedAndOpenHandlesSeeTheDeletion) {
    // Parent comes into being as a missing level and has no handle of its own; the handle kept
    // here is the child's.
    HKEY leaf = Create(u"SYSTEM\\Parent\\Child");
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Parent\\Child"), ERROR_SUCCESS);
    // The handle outlives its key: writing through it reports the deletion, yet it still has to be
    // closed and closes normally.
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(leaf, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(leaf), ERROR_SUCCESS);
    // The same call that was refused above succeeds now, because the only subkey is gone.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Parent"), ERROR_SUCCESS);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Parent", &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ReadOnlyKeysAndReadOnlyHandlesRefuseChanges) {
    HKEY k = Create(u"SYSTEM\\Locked");
    SetDword(k, u"Kept", 7);
    HKEY inner = nullptr;
    ASSERT_EQ(RegCreateKeyW(k, u"Inner", &inner), ERROR_SUCCESS);
    RegCloseKey(inner);
    // The key is locked while k is already open with write access, so the refusals that follow
    // come from the key's state and not from the rights of the handle.
    sim::RegistrySetReadOnly(u"SYSTEM\\Locked", true);

    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(k, u"New", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(k, u"Kept"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyW(k, u"More\\Levels", &sub), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked", 0, KEY_WRITE, &sub),
              ERROR_ACCESS_DENIED);
    // Reading still works, and an open without stated rights gets the read rights.
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked", &sub), ERROR_SUCCESS);
    // v still holds 1 from the refused write, so reading 7 proves that the stored value was
    // fetched and had not been changed.
    DWORD size = 4, type = 0;
    EXPECT_EQ(RegQueryValueExW(sub, u"Kept", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    RegCloseKey(sub);
    sim::RegistrySetReadOnly(u"SYSTEM\\Locked\\Inner", true);
    EXPECT_EQ(RegDeleteKeyW(k, u"Inner"), ERROR_ACCESS_DENIED);

    // A handle opened for reading cannot write a key that is not read-only.
    HKEY plain = Create(u"SYSTEM\\Plain");
    // The handle from Create can write, so it is closed and the key opened again with KEY_READ
    // alone.
    RegCloseKey(plain);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Plain", 0, KEY_READ, &plain),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(plain, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_ACCESS_DENIED);
    RegCloseKey(plain);

    // The handle k was opened before the lock and works again once the lock is lifted, without
    // being reopened.
    sim::RegistrySetReadOnly(u"SYSTEM\\Locked", false);
    EXPECT_EQ(RegSetValueExW(k, u"New", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(Registry, RegTextRoundTripsEveryValueForm) {
    HKEY k = Create(u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0");
    SetDword(k, u"Port", 0x530);
    // A null name is the default value, which the text form writes as @.
    SetString(k, nullptr, u"default value");
    SetString(k, u"Quote \"and\" back\\slash", u"C:\\path \"quoted\" \u00e9\u65e5");
    SetString(k, u"Path", u"%SystemRoot%\\x", REG_EXPAND_SZ);
    // The literal holds two NULs and the compiler adds a third, so sizeof gives 9 units or 18
    // bytes: two terminated strings and the NUL that ends the list. The hex(7) line expected below
    // has the same 18 bytes.
    const char16_t multi[] = u"one\0two\0";
    ASSERT_EQ(RegSetValueExW(k, u"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                             sizeof multi),
              ERROR_SUCCESS);
    std::vector<BYTE> blob(100);
    // The bytes wrap around at 256, for example 7 * 37 = 259 is stored as 3. As 37 is odd, no
    // value repeats within the 100 bytes, so a lost or swapped byte shows.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i * 37);
    ASSERT_EQ(RegSetValueExW(k, u"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
    const char16_t lines[] = u"two\nlines";
    ASSERT_EQ(RegSetValueExW(k, u"Lines", 0, REG_SZ, reinterpret_cast<const BYTE*>(lines), sizeof lines),
              ERROR_SUCCESS);
    // Data of no length is a valid value and must come back as one, not disappear from the file.
    ASSERT_EQ(RegSetValueExW(k, u"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    RegCloseKey(k);
    HKEY user = nullptr;
    // A key with neither values nor subkeys, in a second root: the file has to name it on its own
    // line or it would be lost.
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Empty Key", &user), ERROR_SUCCESS);
    RegCloseKey(user);

    const std::string text = sim::RegistryExport();
    // rfind with position 0 can only match at the start, so this tests how the text begins.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("\"Port\"=dword:00000530\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@=\"default value\"\n"), std::string::npos) << text;
    // The match stops before the two non-ASCII characters; they are compared after the import,
    // when the value is read back.
    EXPECT_NE(text.find("\"Quote \\\"and\\\" back\\\\slash\"=\"C:\\\\path \\\"quoted\\\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"Multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Empty Key]"), std::string::npos);

    std::string error;
    // Emptied first, so whatever is found afterwards can only have come from the text.
    sim::RegistryClear();
    ASSERT_TRUE(sim::RegistryImport(text, &error)) << error;
    EXPECT_EQ(sim::RegistryExport(), text);

    // The values come back with their exact bytes.
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0", &k),
              ERROR_SUCCESS);
    // The buffer is larger than the blob and is cut to the reported size, so the comparison covers
    // the length as well as the bytes.
    std::vector<BYTE> got(200);
    DWORD size = static_cast<DWORD>(got.size()), type = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"Blob", nullptr, &type, got.data(), &size), ERROR_SUCCESS);
    got.resize(size);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(got, blob);
    WCHAR wbuf[64];
    // In bytes, not characters: 64 units are 128 bytes. Each query overwrites it with the size of
    // the data, hence the reset before the next one.
    size = sizeof wbuf;
    ASSERT_EQ(RegQueryValueExW(k, u"Lines", nullptr, &type, reinterpret_cast<BYTE*>(wbuf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::u16string(wbuf), u"two\nlines");
    size = sizeof wbuf;
    ASSERT_EQ(RegQueryValueExW(k, u"Quote \"and\" back\\slash", nullptr, &type,
                               reinterpret_cast<BYTE*>(wbuf), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wbuf), u"C:\\path \"quoted\" \u00e9\u65e5");
    RegCloseKey(k);

    // And through a file.
    std::string path = ::testing::TempDir() + "registry_roundtrip_" + std::to_string(getpid()) + ".reg";
    ASSERT_TRUE(sim::RegistrySaveFile(path, &error)) << error;
    sim::RegistryClear();
    ASSERT_TRUE(sim::RegistryLoadFile(path, &error)) << error;
    EXPECT_EQ(sim::RegistryExport(), text);
    std::remove(path.c_str());
}

TEST_F(Registry, ImportReadsHandWrittenFilesAndReportsTheBadLine) {
    // Forms that hand-edited files have: CRLF line ends, a comment, a hex list continued after a
    // backslash, a dword with fewer than eight digits and a value removed with "=-".
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\r\n"
        "\"Wrapped\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "\"Gone\"=dword:1\r\n"
        "\"Gone\"=-\r\n";
    std::string error;
    ASSERT_TRUE(sim::RegistryImport(text, &error)) << error;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Test", &k), ERROR_SUCCESS);
    BYTE buf[8];
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"Wrapped", nullptr, &type, buf, &size), ERROR_SUCCESS);
    // Two bytes from each of the two joined lines.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buf[3], 4);
    // Lines take effect in order: the value is set by one line and removed by the next.
    EXPECT_EQ(RegQueryValueExW(k, u"Gone", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);

    struct Case {
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:xyz\n", "line 4: bad dword value"},
        {"[HKEY_NOWHERE\\A]\n", "line 3: bad key path"},
        {"\"x\"=dword:1\n", "line 3: value outside a key"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"open\n", "line 4: unterminated string"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:1,zz\n", "line 4: bad hex list"},
    };
    for (const Case& c : cases) {
        std::string bad = std::string("Windows Registry Editor Version 5.00\n\n") + c.body;
        // Cleared so that the message of the case before cannot pass for this one's.
        error.clear();
        EXPECT_FALSE(sim::RegistryImport(bad, &error)) << c.body;
        // Only the start of the message is compared, so it may carry more detail after the
        // expected text.
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.body << " -> " << error;
    }
    EXPECT_FALSE(sim::RegistryImport("REGEDIT4\n", &error));
    // A failed import changes nothing.
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"A", &k), ERROR_FILE_NOT_FOUND);
}

// Wide keys: many subkeys and many values side by side are each found, in any case, and
// keep their order through a save and a load; deleting some keeps the others findable.
TEST_F(Registry, ManyKeysAndValuesSideBySideAreFoundAndKeepTheirOrder) {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) text += "[HKEY_LOCAL_MACHINE\\Wide\\Key" + std::to_string(i) + "]\n";
    text += "[HKEY_LOCAL_MACHINE\\Wide]\n";
    for (int i = 0; i < kCount; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:" + "0000000" + std::to_string(i % 10) + "\n";
    text += "\"Value7\"=-\n[-HKEY_LOCAL_MACHINE\\Wide\\key11]\n";
    std::string error;
    ASSERT_TRUE(sim::RegistryImport(text, &error)) << error;
    const std::string saved = sim::RegistryExport();
    sim::RegistryClear();
    ASSERT_TRUE(sim::RegistryImport(saved, &error)) << error;
    EXPECT_EQ(sim::RegistryExport(), saved);
    HKEY wide = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"WIDE", &wide), ERROR_SUCCESS);
    WCHAR name[32];
    ASSERT_EQ(RegEnumKeyW(wide, 11, name, 32), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Key12");
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyW(wide, u"KEY4999", &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyW(wide, u"Key11", &k), ERROR_FILE_NOT_FOUND);
    for (int i : {0, 6, 8, 4999}) {
        DWORD value = 99, size = 4, type = 0;
        const std::u16string valueName = u"VALUE" + sim::Utf16(std::to_string(i));
        ASSERT_EQ(RegQueryValueExW(wide, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS)
            << i;
        EXPECT_EQ(value, static_cast<DWORD>(i % 10)) << i;
    }
    DWORD size = 4, value = 0;
    EXPECT_EQ(RegQueryValueExW(wide, u"Value7", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegDeleteValueW(wide, u"value0"), ERROR_SUCCESS);
    size = 4;
    EXPECT_EQ(RegQueryValueExW(wide, u"Value4999", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 9u);
    RegCloseKey(wide);
}

// A key line deeper than a registry's 512 levels is refused by its line, whatever its depth,
// and changes nothing; 512 levels load, save and load again.
TEST_F(Registry, KeyPathsDeeperThanFiveHundredTwelveLevelsAreRefused) {
    auto nested = [](size_t depth) {
        std::string path = "[HKEY_LOCAL_MACHINE";
        for (size_t i = 0; i < depth; ++i) path += "\\k";
        return "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Kept]\n" + path + "]\n@=\"deep\"\n";
    };
    std::string error;
    for (size_t depth : {513u, 100000u}) {
        EXPECT_FALSE(sim::RegistryImport(nested(depth), &error));
        EXPECT_EQ(error, "line 4: the key lies " + std::to_string(depth) + " levels deep; a registry has at most 512");
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"Kept", &k), ERROR_FILE_NOT_FOUND);
    }
    ASSERT_TRUE(sim::RegistryImport(nested(512), &error)) << error;
    const std::string saved = sim::RegistryExport();
    sim::RegistryClear();
    ASSERT_TRUE(sim::RegistryImport(saved, &error)) << error;
    EXPECT_EQ(sim::RegistryExport(), saved);
    EXPECT_NE(saved.find("\\k]\n@=\"deep\"\n"), std::string::npos);
}

TEST_F(Registry, ConcurrentWritersKeepEveryValue) {
    constexpr int kThreads = 4, kValues = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. A
        // failed ASSERT in here ends only this thread's function.
        threads.emplace_back([t] {
            HKEY k = nullptr;
            // The threads share the parent Busy and may all try to create it at once; it must end
            // up as one key with four subkeys.
            std::u16string path = u"SYSTEM\\Busy\\T" + std::u16string(1, u'0' + t);
            ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, path.c_str(), &k), ERROR_SUCCESS);
            for (int i = 0; i < kValues; ++i) {
                // Two letters number the values: 27 gives "vBb" and 199 gives "vRh". No two names
                // differ only in case, which would make one replace the other and spoil the count.
                std::u16string name = u"v" + std::u16string(1, u'A' + i % 26) +
                                      std::u16string(1, u'a' + i / 26);
                DWORD v = static_cast<DWORD>(i);
                ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                          ERROR_SUCCESS);
            }
            RegCloseKey(k);
        });
    }
    // Joined before counting, so that the checks below see finished work.
    for (auto& th : threads) th.join();
    HKEY busy = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Busy", &busy), ERROR_SUCCESS);
    DWORD subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyW(busy, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, static_cast<DWORD>(kThreads));
    // Which thread created its key first is not fixed, so the subkeys are reached by index and
    // each is held to the same count.
    for (DWORD i = 0; i < subKeys; ++i) {
        WCHAR name[8];
        ASSERT_EQ(RegEnumKeyW(busy, i, name, 8), ERROR_SUCCESS);
        HKEY t = nullptr;
        ASSERT_EQ(RegOpenKeyW(busy, name, &t), ERROR_SUCCESS);
        DWORD values = 0;
        RegQueryInfoKeyW(t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr);
        EXPECT_EQ(values, static_cast<DWORD>(kValues));
        RegCloseKey(t);
    }
    RegCloseKey(busy);
}

// ---- Names and values the .reg form cannot hold as they are --------------------------------
// Everything a registry holds, as a list of lines that compares exactly: key paths and value
// names as their UTF-16 units, data as bytes, in enumeration order.
std::string Units(const std::u16string& text) {
    // Four hex digits and a dot for each unit, so "a" and a line break give "0061.000a.". Control
    // characters and lone surrogates stay distinct and can be read in a failure message.
    std::string out;
    char hex[8];
    for (char16_t c : text) {
        std::snprintf(hex, sizeof hex, "%04x.", static_cast<unsigned>(c));
        out += hex;
    }
    return out;
}

// Appends a key's values first, then each subkey followed at once by its own contents, so two
// equal lists mean equal registries in equal order. A failed ASSERT leaves only the current level
// of the recursion.
void Snapshot(HKEY key, const std::string& path, std::vector<std::string>* out) {
    // Room for a value name of 16383 characters, the longest that RandomRegistry makes, and its
    // NUL.
    std::vector<WCHAR> name(16384);
    std::vector<BYTE> data(70000);
    for (DWORD i = 0;; ++i) {
        // Both counts are overwritten by the call with the lengths found, so each pass starts
        // again from the full buffers.
        DWORD chars = static_cast<DWORD>(name.size());
        DWORD size = static_cast<DWORD>(data.size());
        DWORD type = 0;
        LSTATUS status = RegEnumValueW(key, i, name.data(), &chars, nullptr, &type, data.data(), &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS) << path;
        // The name is built from the returned length and not up to the first NUL, so a NUL inside
        // it would be kept.
        std::string line = "value " + path + " " + Units(std::u16string(name.data(), chars)) + " type " +
                           std::to_string(type) + " data";
        for (DWORD b = 0; b < size; ++b) line += " " + std::to_string(data[b]);
        out->push_back(line);
    }
    for (DWORD i = 0;; ++i) {
        DWORD chars = static_cast<DWORD>(name.size());
        LSTATUS status = RegEnumKeyExW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS) << path;
        const std::u16string child(name.data(), chars);
        // Each level is in hex units, so a backslash in this path can only be a separator.
        const std::string childPath = path + "\\" + Units(child);
        out->push_back("key " + childPath);
        HKEY sub = nullptr;
        // The subkey is opened by a NUL-terminated name, so a key name must not contain a NUL. The
        // tests that load such key names do not take a snapshot.
        ASSERT_EQ(RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS) << childPath;
        Snapshot(sub, childPath, out);
        RegCloseKey(sub);
    }
}

// The order of the roots is part of the result; two lists compare only because both come from
// here.
std::vector<std::string> WholeRegistry() {
    std::vector<std::string> all;
    const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS};
    for (size_t i = 0; i < 4; ++i) Snapshot(roots[i], "root" + std::to_string(i), &all);
    return all;
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps line ends as they are in the file. A file that cannot be opened reads as
    // empty text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Registry, NamesWithLineBreaksAndStringsWithLineBreaksRoundTripAndStayReadable) {
    // Three levels below SOFTWARE, with a line break in the middle of the first, at the start of
    // the second and at the end of the third.
    HKEY k = Create(u"SOFTWARE\\Odd\nKey\\\rFirst\\Last\n");
    SetDword(k, u"two\nlines", 1);
    SetDword(k, u"carriage\rreturn", 2);
    // Holds a real backslash followed by the letter n, which must not come back as a line break;
    // the export doubles the backslash to keep them apart.
    SetDword(k, u"quote \" and back\\slash \\n not a break", 3);
    SetString(k, u"text", u"first line\r\nsecond line\n");
    SetString(k, u"expand", u"%Path%\nmore", REG_EXPAND_SZ);
    // Half of a surrogate pair has no UTF-8 form of its own, so the file has to spell it as an
    // escape.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    SetDword(k, lone, 4);
    RegCloseKey(k);
    const std::vector<std::string> before = WholeRegistry();

    const std::string text = sim::RegistryExport();
    // The standard form wherever it can hold the value: strings with line breaks in the hex
    // form of their type, which every .reg reader takes.
    EXPECT_NE(text.find("\"text\"=hex(1):66,00,69,00"), std::string::npos) << text;
    EXPECT_NE(text.find("\"expand\"=hex(2):25,00"), std::string::npos) << text;
    EXPECT_NE(text.find("\"quote \\\" and back\\\\slash \\\\n not a break\"=dword:00000003\n"), std::string::npos)
        << text;
    // Our own escapes where it cannot: in value names as in quoted strings, in key paths a
    // doubled backslash, as no key name is empty.
    EXPECT_NE(text.find("\"two\\nlines\"=dword:00000001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"carriage\\rreturn\"=dword:00000002\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"a\\uD800b\"=dword:00000004\n"), std::string::npos) << text;
    // Before "rFirst" stand three backslashes: one separates the levels, and the doubled one with
    // the r is the carriage return that starts the name.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd\\\\nKey\\\\\\rFirst\\Last\\\\n]\n"), std::string::npos)
        << text;
    // Every line of the file is one line of the form: nothing breaks inside a name.
    std::istringstream lines(text);
    // A line may open a key, a named value or the default value, or continue a hex list, which
    // starts with a space. The tail of a broken name would start with something else.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.empty() || line[0] == '[' || line[0] == '"' || line[0] == '@' || line[0] == ' ' ||
                    line.rfind("Windows Registry Editor", 0) == 0)
            << line;
    }

    std::string error;
    sim::RegistryClear();
    ASSERT_TRUE(sim::RegistryImport(text, &error)) << error;
    // Both checks are needed: the snapshot shows that nothing was lost, the text that a second
    // export writes the same file.
    EXPECT_EQ(WholeRegistry(), before);
    EXPECT_EQ(sim::RegistryExport(), text);
}

TEST_F(Registry, AKeyPathReadsLevelsAndEscapesAsWritten) {
    struct Case {
        const char* path;
        std::u16string level;  // the one level below SOFTWARE
    };
    // The C++ literals double each backslash once more: the first path reads SOFTWARE\a\\nb in the
    // file. The name with a NUL is given its length of 3, as it would otherwise end after the "a".
    const Case cases[] = {
        {"SOFTWARE\\a\\\\nb", u"a\nb"},
        {"SOFTWARE\\\\\\na", u"\na"},
        {"SOFTWARE\\a\\\\r", u"a\r"},
        {"SOFTWARE\\a\\\\0b", std::u16string(u"a\0b", 3)},
        {"SOFTWARE\\x\\\\u00e9y", u"x\u00e9y"},
        {"SOFTWARE\\\\plain", u"plain"},  // a doubling without an escape: an empty level, as before
        {"SOFTWARE\\u0041", u"u0041"},      // one backslash: only a separator
    };
    for (const Case& c : cases) {
        // Emptied for each case, so the level under test is the only key below SOFTWARE and sits
        // at index 0.
        sim::RegistryClear();
        std::string error;
        ASSERT_TRUE(sim::RegistryImport(std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\") +
                                            c.path + "]\n\"v\"=dword:00000001\n",
                                        &error))
            << c.path << ": " << error;
        HKEY software = nullptr;
        ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE", &software), ERROR_SUCCESS) << c.path;
        WCHAR name[64];
        DWORD chars = 64;
        ASSERT_EQ(RegEnumKeyExW(software, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS)
            << c.path;
        EXPECT_EQ(std::u16string(name, chars), c.level) << c.path;
        // Nothing follows it, so the path was not split into an extra level beside the expected
        // one.
        EXPECT_EQ(RegEnumKeyW(software, 1, name, 64), ERROR_NO_MORE_ITEMS) << c.path;
        RegCloseKey(software);
    }
}

TEST_F(Registry, NamesOnlyAFileCanGiveRoundTripThroughOurEscapes) {
    // A NUL in a name cannot come through the calls, only from a file; it stays escaped.
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\a\\\\0b]\n"
        "\"c\\0d\"=dword:00000001\n"
        "\"e\\uDC00\"=\"f\"\n"
        "\n";
    std::string error;
    ASSERT_TRUE(sim::RegistryImport(text, &error)) << error;
    // The input is already laid out as the export writes it, with the parent first and a blank
    // line after each key, so the whole text can be compared.
    EXPECT_EQ(sim::RegistryExport(), text);
}

TEST_F(Registry, ACommentLineNeverSwallowsTheNextLine) {
    // Each comment ends in a backslash, which after a hex list joins the next line. Two of them
    // also have the comma or colon of such a list before it.
    for (const char* comment : {"; a list of ports,\\", "  ; ends in a colon:\\", ";\\"}) {
        sim::RegistryClear();
        // The comment stands both before the value, where joining would hide it, and at the end,
        // where no line follows to be joined.
        const std::string text = std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\r\n") +
                                 comment + "\r\n\"Port\"=dword:00000530\r\n" + comment + "\r\n";
        std::string error;
        ASSERT_TRUE(sim::RegistryImport(text, &error)) << comment << ": " << error;
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Test", &k), ERROR_SUCCESS);
        DWORD value = 0, size = sizeof value, type = 0;
        EXPECT_EQ(RegQueryValueExW(k, u"Port", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS)
            << comment;
        EXPECT_EQ(value, 0x530u) << comment;
        RegCloseKey(k);
    }
}

// Random registries of every name and value the registry takes: saved, loaded and saved
// again, the file is the same to the byte and the registry the same to the unit.
class RandomRegistry {
public:
    // The same seed repeats the same draws, so the seed named in a failure message is enough to
    // build that registry again.
    explicit RandomRegistry(unsigned seed) : random_(seed) {}

    void Fill() {
        const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS};
        for (HKEY root : roots) {
            // One root in three also gets values directly, not only in keys below it.
            if (Chance(3)) Values(root);
            Keys(root, 0);
        }
    }

private:
    // True once in oneIn draws on average, while Below gives 0 to n - 1. Neither may be called
    // with 0, as both divide by it.
    bool Chance(unsigned oneIn) { return random_() % oneIn == 0; }
    unsigned Below(unsigned n) { return static_cast<unsigned>(random_() % n); }

    // Characters that mean something to the form or to UTF-8.
    char16_t Character(bool keyName) {
        // The letters u, n and 0 can land after a backslash and look like an escape. Surrogates
        // are drawn one unit at a time, so they turn up alone as well as in pairs. NUL is left out
        // because the calls would end the name there.
        static const char16_t kTricky[] = {u'\n', u'\r', u'\t', u'"', u'\\', u'[', u']', u';', u'=', u'@', u'-',
                                           u',', u':', u' ', u'%', u'#', u'u', u'n', u'0', 0x00e9, 0x65e5,
                                           0xD83C, 0xDFB5, 0xDC00, 0xFFFF, 0x7F, 0x01};
        for (;;) {
            char16_t c = Chance(3) ? kTricky[Below(sizeof kTricky / sizeof kTricky[0])]
                                   : static_cast<char16_t>(u'a' + Below(26));
            // A backslash would split a key name into two levels, so it is drawn again; value
            // names may have one.
            if (!(keyName && c == u'\\')) return c;
        }
    }

    std::u16string Name(bool keyName, size_t longest) {
        // One name in twenty has the full length allowed. The others have 0 to 7 characters, or 1
        // to 8 for a key, which cannot have an empty name; an empty value name is the default
        // value.
        size_t length = Chance(20) ? longest : Below(8) + (keyName ? 1 : 0);
        std::u16string name;
        while (name.size() < length) name.push_back(Character(keyName));
        return name;
    }

    std::vector<BYTE> Data(DWORD type) {
        std::vector<BYTE> data;
        if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
            std::u16string text = Name(false, 300);
            // Adds a second string with its terminator; the NUL that ends the list comes from the
            // next step, when it is not left off.
            if (type == REG_MULTI_SZ) text += u'\0' + Name(false, 10) + u'\0';
            if (!Chance(5)) text.push_back(0);  // now and then without its terminator
            for (char16_t c : text) {
                // Low byte first, as UTF-16 is stored here: 0x65e5 becomes e5, 65.
                data.push_back(static_cast<BYTE>(c));
                data.push_back(static_cast<BYTE>(c >> 8));
            }
            // An odd length cannot be a whole number of UTF-16 units, so such a value only
            // survives if it is kept as bytes.
            if (Chance(8) && !data.empty()) data.pop_back();  // or of odd length
            return data;
        }
        // A REG_DWORD mostly has its 4 bytes, but one in six takes a random size like the other
        // types, as the registry accepts data that does not fit its type.
        size_t size = type == REG_DWORD && !Chance(6) ? 4 : Below(Chance(10) ? 3000 : 40);
        while (data.size() < size) data.push_back(static_cast<BYTE>(random_()));
        return data;
    }

    void Values(HKEY key) {
        // Includes numbers that are no named type, so the file must carry the type's number and
        // not only the common forms.
        static const DWORD kTypes[] = {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, 5, 6, REG_MULTI_SZ,
                                       8, 9, 10, 11, 0x12345678, 0xFFFFFFFF};
        const unsigned count = Below(6);
        for (unsigned i = 0; i < count; ++i) {
            // The same name may be drawn twice in one key; the later value then replaces the
            // earlier one and the key holds fewer than count.
            const std::u16string name = Name(false, 16383);
            const DWORD type = kTypes[Below(sizeof kTypes / sizeof kTypes[0])];
            const std::vector<BYTE> data = Data(type);
            ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                                     static_cast<DWORD>(data.size())),
                      ERROR_SUCCESS);
        }
    }

    // Depth runs from 0 to 3, so a root has at most four levels below it, with up to 3 keys at the
    // first and up to 2 in each key further down.
    void Keys(HKEY parent, int depth) {
        if (depth > 3) return;
        const unsigned count = Below(depth == 0 ? 4 : 3);
        for (unsigned i = 0; i < count; ++i) {
            HKEY key = nullptr;
            // A name drawn twice opens the existing key and adds to it. The temporary string lives
            // until the call returns, so its pointer stays valid.
            ASSERT_EQ(RegCreateKeyW(parent, Name(true, 255).c_str(), &key), ERROR_SUCCESS);
            Values(key);
            Keys(key, depth + 1);
            RegCloseKey(key);
        }
    }

    // One generator serves all the draws in turn, so adding or removing a single draw changes
    // everything that a seed produces after it.
    std::mt19937 random_;
};

TEST_F(Registry, RandomRegistriesSaveLoadAndSaveToTheSameFileAndTheSameRegistry) {
    const std::string path = ::testing::TempDir() + "registry_random_" + std::to_string(getpid()) + ".reg";
    for (unsigned seed = 1; seed <= 100; ++seed) {
        sim::RegistryClear();
        RandomRegistry(seed).Fill();
        // An ASSERT that fails inside Fill returns only from its own helper, so the test has to
        // ask for it here and stop.
        if (HasFatalFailure()) return;
        const std::vector<std::string> original = WholeRegistry();
        std::string error;
        ASSERT_TRUE(sim::RegistrySaveFile(path, &error)) << "seed " << seed << ": " << error;
        // Read into memory now, because the second save writes to the same path.
        const std::string saved = ReadFile(path);
        sim::RegistryClear();
        ASSERT_TRUE(sim::RegistryLoadFile(path, &error)) << "seed " << seed << ": " << error;
        EXPECT_EQ(WholeRegistry(), original) << "seed " << seed;
        ASSERT_TRUE(sim::RegistrySaveFile(path, &error)) << "seed " << seed << ": " << error;
        EXPECT_EQ(ReadFile(path), saved) << "seed " << seed;
        // Stops at the first seed that fails and leaves by break, so that the file is still
        // removed below.
        if (HasFailure()) break;
    }
    std::remove(path.c_str());
}

}  // namespace
