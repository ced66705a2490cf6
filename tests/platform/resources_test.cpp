// Modules, resources, strings and the thread locale, with RES files that windres makes from
// scripts written here (resfile_test.cpp has the reader itself and the driver's own file).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim.h"
#include "tests/platform/rc_support.h"

namespace {

// Exercises the simulated module, resource, string and locale calls with resource scripts written
// in the tests. A script goes to disk through an RcRun, CompileAndRegister turns it into a module,
// and the tests then read it back by module handle; the driver's own image is read from a file
// instead. String lookup also depends on the locale of the calling thread, so the string tests set
// that first. A module stays known by name until UnregisterModule, which each test calls at its
// end so that the name is free for the next.
std::u16string Load(HMODULE m, UINT id, int cch = 128) {
    std::vector<WCHAR> buf(static_cast<size_t>(cch) + 1, u'#');
    int n = LoadStringW(m, id, buf.data(), cch);
    std::u16string s(buf.data());
    // The returned count leaves out the terminator, so it must equal the length up to the first
    // NUL. An absent string gives 0 and an empty result, which passes here too.
    EXPECT_EQ(static_cast<size_t>(n), s.size());
    return s;
}

// String tables are stored in blocks of 16 ids, and each language has its own copy of a block. Ids
// 96 to 111 share one block, so 100 and 101 lie together, while 117 and 200 fall into two others.
// The German, Japanese and French copies of the first block hold only 100; the English one holds
// 100 and 101.
const char kLanguages[] =
    "#include \"rcnames.h\"\n"
    "#pragma code_page(65001)\n"
    "#define IDS_HELLO 100\n"
    "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US\n"
    "STRINGTABLE\n"
    "BEGIN\n"
    "    IDS_HELLO, \"Hello\"\n"
    "    IDS_HELLO + 1 \"Only English\"\n"
    "    117, \"Say \"\"hi\"\"\\tnow\\n\"\n"
    "END\n"
    "LANGUAGE LANG_GERMAN, SUBLANG_DEFAULT\n"
    "STRINGTABLE { 100, \"Hallo Grüße\" }\n"
    "STRINGTABLE LANGUAGE LANG_JAPANESE, 1\n"
    "{\n"
    "  100 \"こんにちは\"\n"
    "}\n"
    "LANGUAGE LANG_FRENCH, 3 /* Canada */\n"
    "STRINGTABLE { 100, \"Bonjour\" }\n"
    "LANGUAGE 0, 0\n"
    "STRINGTABLE BEGIN 200, \"neutral\" END\n";

// The language is chosen for a whole block and not for a single string. The cases walk the
// fallback: the exact language, another copy with the same primary language, the neutral copy,
// then US English.
TEST(Resources, LoadStringPicksTheThreadLanguageAndFallsBack) {
    RcRun rc("cvxres");
    rc.Write("main.rc", kLanguages);
    HMODULE m = CompileAndRegister(rc, u"LANGS.DLL");
    struct Case {
        LCID locale;
        UINT id;
        std::u16string expected;
    };
    // The low ten bits of a language id are its primary language: 0x0807 and 0x0407 both give
    // 0x07, so a Swiss German thread gets the German text. For the absent strings, 99 lies in the
    // block of 96 to 111, which exists with an empty slot, while no table has the block that would
    // hold 5000.
    const Case cases[] = {
        {0x0409, 100, u"Hello"},
        {0x0407, 100, u"Hallo Grüße"},
        {0x0807, 100, u"Hallo Grüße"},   // Swiss German: the primary language's copy
        {0x0411, 100, u"こんにちは"},
        {0x040C, 100, u"Bonjour"},       // French: the only French copy is Canadian
        {0x0406, 100, u"Hello"},         // Danish: none, no neutral copy, so US English
        {0x0809, 100, u"Hello"},         // British English: the primary language
        {0x0407, 101, u""},              // the German block exists: no mixing of languages
        {0x0409, 101, u"Only English"},
        {0x0409, 117, u"Say \"hi\"\tnow\n"},
        {0x0407, 200, u"neutral"},       // only a neutral copy
        {0x0409, 99, u""},               // absent string in a present block
        {0x0409, 5000, u""},             // absent block
    };
    for (const Case& c : cases) {
        // The lookup reads the thread's locale at the time of the call, so it has to be set before
        // each load.
        ASSERT_TRUE(SetThreadLocale(c.locale));
        EXPECT_EQ(Load(m, c.id), c.expected) << "locale " << std::hex << c.locale << " id " << std::dec << c.id;
    }
    sim::UnregisterModule(m);
}

// Covers the size argument of LoadStringW: it counts the terminator, and 0 asks for a pointer to
// the text in place of a copy.
TEST(Resources, LoadStringTruncatesTerminatesAndLendsAPointer) {
    RcRun rc("cvxres");
    rc.Write("main.rc", kLanguages);
    HMODULE m = CompileAndRegister(rc, u"LANGS");
    SetThreadLocale(0x0409);
    WCHAR buf[8];
    // The fill shows which units a call has written. A size of 5 may touch indexes 0 to 4, so
    // index 5 must still hold the mark.
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(LoadStringW(m, 101, buf, 5), 4);  // "Only English" cut to 4 and a NUL
    EXPECT_EQ(std::u16string(buf), u"Only");
    EXPECT_EQ(buf[5], u'#');                     // nothing past the caller's size
    EXPECT_EQ(LoadStringW(m, 100, buf, 6), 5);   // exactly fits
    EXPECT_EQ(std::u16string(buf), u"Hello");
    // A size of 1 has room for the terminator alone, so the result is 0 although the string
    // exists. The return value by itself therefore doesn't tell a missing string from a buffer
    // that is too small.
    EXPECT_EQ(LoadStringW(m, 100, buf, 1), 0);
    EXPECT_EQ(buf[0], 0);

    const WCHAR* text = nullptr;
    // With size 0 the buffer argument is taken as the address of a pointer, which is set to the
    // text inside the resource. That text is counted and not terminated, so the returned 12 is the
    // only way to know where it ends.
    EXPECT_EQ(LoadStringW(m, 101, reinterpret_cast<LPWSTR>(&text), 0), 12);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text, 12), u"Only English");

    buf[0] = u'#';
    EXPECT_EQ(LoadStringW(m, 4242, buf, 8), 0);
    EXPECT_EQ(buf[0], 0);  // a missing string leaves an empty buffer
    EXPECT_EQ(LoadStringW(nullptr, 100, buf, 8), 0);  // the process image has no strings
    sim::UnregisterModule(m);
}

// Checks raw data found by number, by name and by the "#n" form, and then that each failed lookup
// reports which part was not found: type, name or language.
TEST(Resources, BinaryResourcesByNumericTypeAndByName) {
    RcRun rc("cvxres");
    std::string patches(7168, '\0');
    // The pattern contains zero bytes, for example at i = 73, where 73 * 7 + 1 = 512 and the low
    // byte is 0. The later comparison must therefore take its length from the resource and not
    // stop at a NUL.
    for (size_t i = 0; i < patches.size(); ++i) patches[i] = static_cast<char>(i * 7 + 1);
    rc.Write("data/patches.bin", patches);
    rc.Write("data/adlib.bnk", "ADLIB-bank");
    // The paths inside this script start at the folder of main.rc, not at data/, although the
    // script itself lies there.
    rc.Write("data/binary.rc",
             "LANGUAGE LANG_NEUTRAL, SUBLANG_NEUTRAL\n"
             "1234 256 \"data/patches.bin\"\n"
             "PatchRes RCDATA \"data/adlib.bnk\"\n"
             "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US\n"
             "7 RCDATA BEGIN 0x0102, 3L, \"ab\", L\"c\" END\n");
    rc.Write("main.rc", "#include \"rcnames.h\"\n/* binary resources live below */\n#include \"data/binary.rc\"\n");
    HMODULE m = CompileAndRegister(rc, u"bin");

    HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1234), MAKEINTRESOURCEW(256));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SizeofResource(m, r), 7168u);
    HGLOBAL g = LoadResource(m, r);
    ASSERT_NE(g, nullptr);
    const char* p = static_cast<const char*>(LockResource(g));
    EXPECT_EQ(std::string(p, 7168), patches);
    FreeResource(g);

    // Resource names compare without case, so all three spellings must reach the same data.
    for (const WCHAR* name : {u"PatchRes", u"PATCHRES", u"patchres"}) {
        r = FindResourceW(m, name, RT_RCDATA);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r)),
                  "ADLIB-bank");
    }
    r = FindResourceW(m, u"#7", RT_RCDATA);  // "#n" names the number n
    ASSERT_NE(r, nullptr);
    // Numbers are stored little-endian without padding: 0x0102 takes 2 bytes, 3L takes 4, "ab" 2
    // and L"c" 2, which makes 10. No string gets a terminator. The literal is split before "ab"
    // because those letters would otherwise be read as more hex digits, and the length is given
    // because the data contains zeros.
    const std::string inlineData("\x02\x01\x03\x00\x00\x00" "ab" "c\x00", 10);
    EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r)),
              inlineData);

    // FindResourceExW asks for one language exactly; the neutral language means "choose".
    EXPECT_NE(FindResourceExW(m, MAKEINTRESOURCEW(256), MAKEINTRESOURCEW(1234), 0), nullptr);
    // The Ex form takes the type before the name, the reverse of FindResourceW. Type 256 and name
    // 1234 exist, but only as a neutral copy, so the error is about the language.
    EXPECT_EQ(FindResourceExW(m, MAKEINTRESOURCEW(256), MAKEINTRESOURCEW(1234), 0x0409), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
    EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(1235), MAKEINTRESOURCEW(256)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(1234), MAKEINTRESOURCEW(257)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    sim::UnregisterModule(m);
    // A handle of an unregistered module finds nothing, even for a resource that was there before.
    EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(1234), MAKEINTRESOURCEW(256)), nullptr);
}

// Reads the built image from disk, so it depends on CORVEX_RESOURCE_IMAGE naming an existing file.
TEST(Resources, TheDriverImageHoldsItsUsEnglishNames) {
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(sim::ReadResourceImage(CORVEX_RESOURCE_IMAGE, &image, &error)) << error;
    HMODULE m = sim::RegisterModule(u"CORVEX32.DLL", image, {});
    ASSERT_NE(m, nullptr);
    SetThreadLocale(0x0409);
    EXPECT_EQ(Load(m, 100), u"Corvex Mixer");
    EXPECT_EQ(Load(m, 103), u"HALVIK Corvex FM Synthesizer");
    // The space at the end belongs to the stored string.
    EXPECT_EQ(Load(m, 182), u"Configure the Halvik Corvex soft synthesizer ");
    EXPECT_EQ(Load(m, 305), u"Mono In Mute");
    EXPECT_EQ(Load(m, 106), u"");  // between the device names and the line names
    // A driver handle leads back to its module only while that module is registered; afterwards it
    // yields null.
    HDRVR drv = sim::CreateDriverHandle(m);
    EXPECT_EQ(GetDriverModuleHandle(drv), m);
    sim::UnregisterModule(m);
    EXPECT_EQ(GetDriverModuleHandle(drv), nullptr);
}

INT_PTR Answer() { return 42; }

// Follows one module through lookup, load counting and export removal. Lookup ignores case, the
// folder and a missing .DLL, which is also why registering "cvxtest" collides with "CVXTEST.DLL".
TEST(Modules, FoundByNameLoadedCountedAndStripped) {
    HMODULE m = sim::RegisterModule(u"CVXTEST.DLL", {}, {{"Answer", reinterpret_cast<void*>(&Answer)}});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sim::RegisterModule(u"cvxtest", {}, {}), nullptr);  // one module per name
    for (const WCHAR* name : {u"CVXTEST.DLL", u"cvxtest", u"CvxTest.dll", u"C:\\WINNT\\system32\\cvxtest.dll"})
        EXPECT_EQ(GetModuleHandleW(name), m) << sim::Utf8(name);
    EXPECT_EQ(LoadLibraryW(u"cvxtest.dll"), m);
    EXPECT_EQ(LoadLibraryW(u"CVXTEST"), m);
    // Only the two LoadLibraryW calls count. Registering the module and the GetModuleHandleW
    // lookups above add nothing.
    EXPECT_EQ(sim::ModuleLoadCount(m), 2u);
    FARPROC f = GetProcAddress(m, "Answer");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f(), 42);
    EXPECT_EQ(GetProcAddress(m, "answer"), nullptr);  // export names keep their case
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(sim::RemoveModuleExport(m, "Answer"));
    EXPECT_EQ(GetProcAddress(m, "Answer"), nullptr);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(sim::ModuleLoadCount(m), 0u);
    EXPECT_FALSE(FreeLibrary(m));  // one free too many is reported
    EXPECT_EQ(LoadLibraryW(u"NOSUCH.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    sim::UnregisterModule(m);
    EXPECT_EQ(GetModuleHandleW(u"CVXTEST.DLL"), nullptr);
}

// The system default is set first because it decides both what a new thread starts with and what
// LOCALE_SYSTEM_DEFAULT turns into.
TEST(Locale, ThreadsStartWithTheSystemDefaultAndChangeOnlyThemselves) {
    sim::SetSystemDefaultLocale(0x040C);
    EXPECT_EQ(GetSystemDefaultLCID(), 0x040Cu);
    ASSERT_TRUE(SetThreadLocale(0x0411));
    EXPECT_EQ(GetThreadLocale(), 0x0411u);
    LCID seen = 0, afterSet = 0;
    // This thread has already moved to 0x0411, yet the new one must see 0x040C: the locale is not
    // inherited. The join comes before the checks so that both results are written when they are
    // read.
    std::thread([&] {
        seen = GetThreadLocale();
        SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
        SetThreadLocale(0x0407);
        afterSet = GetThreadLocale();
    }).join();
    EXPECT_EQ(seen, 0x040Cu);
    EXPECT_EQ(afterSet, 0x0407u);
    EXPECT_EQ(GetThreadLocale(), 0x0411u);
    EXPECT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
    // The placeholder is resolved when set, so reading it back gives the real id.
    EXPECT_EQ(GetThreadLocale(), 0x040Cu);
    EXPECT_FALSE(SetThreadLocale(0));
}

}  // namespace
