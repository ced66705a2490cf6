// Value names with line breaks in a state folder's registry file: the loader reads \n, \r
// and \0 in a quoted name as those characters, so saving writes them the same way; written
// raw, a line break ended the line inside the name and the saved file no longer loaded
// (found by the registry-file fuzz target, whose round trip failed).
#include <gtest/gtest.h>

#include "platform/sim/sim.h"

namespace {

TEST(RegistryFile, NamesWithLineBreaksSaveAndLoadBack) {
    sim::RegistryClear();
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Names]\n"
        "\"two\\nlines\"=dword:00000001\n"
        "\"carriage\\rreturn\"=dword:00000002\n"
        "\"nul\\0inside\"=dword:00000003\n";
    std::string error;
    ASSERT_TRUE(sim::RegistryImport(text, &error)) << error;
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Names", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, u"two\nlines", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    RegCloseKey(key);

    const std::string saved = sim::RegistryExport();
    sim::RegistryClear();
    ASSERT_TRUE(sim::RegistryImport(saved, &error)) << error << "\n" << saved;
    EXPECT_EQ(sim::RegistryExport(), saved);
    sim::RegistryClear();
}

}  // namespace
