// Version resources: VERSIONINFO compiled by windres into the VS_VERSIONINFO layout and read
// back through the module's resources, as the version library reads it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "tests/platform/rc_support.h"

namespace {

constexpr WORD kRtVersion = 16;

// One node of a version block as the format defines it, read independently of the compiler.
struct Node {
    // Offsets count from the start of the whole block, at every depth, because children are read
    // with the same base pointer.
    size_t offset = 0;
    // Bytes in the whole node: header, key, padding, value and children.
    WORD length = 0;
    // Counts UTF-16 characters, terminator included, when type is 1, and bytes otherwise.
    WORD valueLength = 0;
    WORD type = 0;
    std::u16string key;
    size_t valueOffset = 0;
    std::vector<Node> children;
};

// Puts the low byte first, so the bytes 09 04 give 0x0409 whatever the host's byte order or
// alignment.
WORD Word(const uint8_t* p, size_t at) { return static_cast<WORD>(p[at] | (p[at + 1] << 8)); }
DWORD Dword(const uint8_t* p, size_t at) { return Word(p, at) | (static_cast<DWORD>(Word(p, at + 2)) << 16); }
// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
size_t Align(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Reads the node at `at`; every node must start on a DWORD and lie inside `end`.
Node Read(const uint8_t* p, size_t at, size_t end) {
    Node n;
    n.offset = at;
    EXPECT_EQ(at % 4, 0u) << "node at " << at << " is not DWORD aligned";
    // The header is three 16-bit words, so six bytes must be there before any is read. The
    // returned node keeps length 0, which stops the caller's loop.
    if (at + 6 > end) {
        ADD_FAILURE() << "node header at " << at << " runs past " << end;
        return n;
    }
    n.length = Word(p, at);
    n.valueLength = Word(p, at + 2);
    n.type = Word(p, at + 4);
    size_t nodeEnd = at + n.length;
    if (nodeEnd > end || n.length < 6) {
        ADD_FAILURE() << "node at " << at << " has length " << n.length << ", room " << end - at;
        return n;
    }
    size_t pos = at + 6;
    // The key has no stored length; it runs to a zero word, and the bound keeps an unterminated
    // key from being read past its node.
    while (pos + 2 <= nodeEnd && Word(p, pos) != 0) {
        n.key.push_back(static_cast<char16_t>(Word(p, pos)));
        pos += 2;
    }
    // Skips the key's terminator, then pads. For the root, 6 + 30 bytes of key + 2 makes 38, so
    // the value starts at 40.
    pos = Align(pos + 2);
    n.valueOffset = pos;
    // A text value counts characters of two bytes each; a binary value already counts bytes.
    pos += n.type == 1 ? 2u * n.valueLength : n.valueLength;
    EXPECT_LE(pos, nodeEnd) << "value of \"" << sim::Utf8(n.key) << "\" runs past its node";
    // The aligned position is compared, so padding after the last value or child is not mistaken
    // for another node.
    while (Align(pos) < nodeEnd) {
        n.children.push_back(Read(p, Align(pos), nodeEnd));
        // A child of length 0 would leave the position where it is and repeat the same read
        // forever.
        if (n.children.back().length == 0) break;
        pos = n.children.back().offset + n.children.back().length;
    }
    return n;
}

// Looks at direct children only and compares keys exactly. The pointer leads into n's own vector,
// so n must outlive it; null means no such key.
const Node* Child(const Node& n, const std::u16string& key) {
    for (const Node& c : n.children)
        if (c.key == key) return &c;
    return nullptr;
}

// For text nodes: valueLength counts the terminator, so the result ends in a zero character and
// expected strings need one too.
std::u16string Text(const uint8_t* p, const Node& n) {
    std::u16string s;
    for (WORD i = 0; i < n.valueLength; ++i) s.push_back(static_cast<char16_t>(Word(p, n.valueOffset + 2u * i)));
    return s;
}

// A null data pointer stands for a failed load. The tests unregister the module only after their
// last read through data.
struct Loaded {
    const uint8_t* data = nullptr;
    DWORD size = 0;
};

// Failures are recorded with EXPECT, as the function returns a value, so callers must check data
// themselves before reading. No language is passed, which leaves the choice to the thread's
// locale.
Loaded LoadVersion(HMODULE m, WORD id) {
    HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(kRtVersion));
    EXPECT_NE(r, nullptr) << "no version resource " << id;
    if (!r) return {};
    HGLOBAL g = LoadResource(m, r);
    EXPECT_NE(g, nullptr);
    return {static_cast<const uint8_t*>(LockResource(g)), SizeofResource(m, r)};
}

// Mixes the forms the compiler must accept: a version with two parts instead of four, flags joined
// by | with a comment after them, BEGIN/END beside braces, and an empty string. Resource 2 has one
// version part and no blocks.
const char kSmall[] =
    "#include \"rcnames.h\"\n"
    "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US\n"
    "1 VERSIONINFO\n"
    "FILEVERSION 4,1,2,3\n"
    "PRODUCTVERSION 4,0\n"
    "FILEFLAGSMASK VS_FFI_FILEFLAGSMASK\n"
    "FILEFLAGS 0x1L | 0x2L /* debug, prerelease */\n"
    "FILEOS VOS_NT_WINDOWS32\n"
    "FILETYPE VFT_DRV\n"
    "FILESUBTYPE VFT2_DRV_SOUND\n"
    "BEGIN\n"
    "    BLOCK \"StringFileInfo\"\n"
    "    BEGIN\n"
    "        BLOCK \"040904B0\"\n"
    "        BEGIN\n"
    "            VALUE \"Comments\", \"\"\n"
    "            VALUE \"FileDescription\", \"Corvex audio driver\"\n"
    "            VALUE \"FileVersion\", \"4.00\"\n"
    "        END\n"
    "    END\n"
    "    BLOCK \"VarFileInfo\" { VALUE \"Translation\", 0x409, 1200 }\n"
    "END\n"
    "2 VERSIONINFO FILEVERSION 9 BEGIN END\n";

TEST(VersionResource, CompiledBlockReadsBackInTheSystemLayout) {
    RcRun rc("resver");
    rc.Write("main.rc", kSmall);
    RunResult run = rc.Compile();
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    HMODULE m = RegisterImage(rc.Output(), u"VERSMALL.DLL");
    Loaded v = LoadVersion(m, 1);
    ASSERT_NE(v.data, nullptr);

    Node root = Read(v.data, 0, v.size);
    // The root must fill the resource exactly, with no bytes left over behind it.
    EXPECT_EQ(root.length, v.size);
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");
    EXPECT_EQ(root.type, 0);
    ASSERT_EQ(root.valueLength, 52);  // VS_FIXEDFILEINFO
    ASSERT_EQ(root.valueOffset, 40u);
    // Versions pack two parts to a DWORD, the first in the high half: 4,1,2,3 gives 0x00040001 and
    // 0x00020003, and 4,0 gives 0x00040000 and 0. The flags 0x1 | 0x2 give 0x3.
    const DWORD expectedFixed[13] = {0xFEEF04BD, 0x00010000, 0x00040001, 0x00020003, 0x00040000, 0, 0x3F, 0x3,
                                     0x00040004, 3, 9, 0, 0};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(Dword(v.data, root.valueOffset + 4u * i), expectedFixed[i]) << "fixed DWORD " << i;

    // ASSERT is used for counts and pointers that later lines index or dereference, EXPECT where
    // the test can go on.
    ASSERT_EQ(root.children.size(), 2u);
    const Node* sfi = Child(root, u"StringFileInfo");
    ASSERT_NE(sfi, nullptr);
    EXPECT_EQ(sfi->type, 1);
    EXPECT_EQ(sfi->valueLength, 0);
    ASSERT_EQ(sfi->children.size(), 1u);
    const Node& table = sfi->children[0];
    EXPECT_EQ(table.key, u"040904B0");
    ASSERT_EQ(table.children.size(), 3u);

    const Node* desc = Child(table, u"FileDescription");
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->type, 1);
    EXPECT_EQ(desc->valueLength, 20);  // characters, the terminator included
    EXPECT_EQ(desc->length, 80);       // header 6 + key 32 + pad 2 + text 40
    // The explicit count of 20 takes the literal's terminator into the string; without it the
    // string would stop at 19 characters and not match.
    EXPECT_EQ(Text(v.data, *desc), std::u16string(u"Corvex audio driver", 20));
    const Node* empty = Child(table, u"Comments");
    ASSERT_NE(empty, nullptr);
    // An empty string still stores its terminator, so the length is 1, not 0.
    EXPECT_EQ(empty->valueLength, 1);
    EXPECT_EQ(Text(v.data, *empty), std::u16string(1, u'\0'));
    EXPECT_EQ(Text(v.data, *Child(table, u"FileVersion")), std::u16string(u"4.00", 5));

    const Node* vfi = Child(root, u"VarFileInfo");
    ASSERT_NE(vfi, nullptr);
    ASSERT_EQ(vfi->children.size(), 1u);
    const Node& translation = vfi->children[0];
    EXPECT_EQ(translation.key, u"Translation");
    EXPECT_EQ(translation.type, 0);
    // This node is binary, so 4 means bytes: two words, the language and then the code page. 1200
    // is 0x04B0, the second half of the table's name 040904B0.
    ASSERT_EQ(translation.valueLength, 4);
    EXPECT_EQ(Word(v.data, translation.valueOffset), 0x409);
    EXPECT_EQ(Word(v.data, translation.valueOffset + 2), 1200);
    // The last node ends the block: no trailing padding counted.
    EXPECT_EQ(translation.offset + translation.length, v.size);

    // A block with nothing but the fixed part; unnamed parts of a version are zero.
    Loaded bare = LoadVersion(m, 2);
    ASSERT_NE(bare.data, nullptr);
    Node bareRoot = Read(bare.data, 0, bare.size);
    // The value starts at 40 and takes 52 bytes, which makes 92 with no children.
    EXPECT_EQ(bareRoot.length, 92u);
    EXPECT_EQ(bare.size, 92u);
    EXPECT_TRUE(bareRoot.children.empty());
    // FILEVERSION 9 fills just the high half of the first version DWORD, and the second one stays
    // zero.
    EXPECT_EQ(Dword(bare.data, bareRoot.valueOffset + 8), 0x00090000u);
    EXPECT_EQ(Dword(bare.data, bareRoot.valueOffset + 12), 0u);
    sim::UnregisterModule(m);
}

TEST(VersionResource, TheDriverImageDescribesCorvex32) {
    HMODULE m = RegisterImage(CORVEX_RESOURCE_IMAGE, u"CORVEX32.DLL");
    // US English, found from any thread language.
    EXPECT_NE(FindResourceExW(m, MAKEINTRESOURCEW(kRtVersion), MAKEINTRESOURCEW(1), 0x0409), nullptr);
    // With a German thread language, the search in LoadVersion has to fall back to the US English
    // resource.
    ASSERT_TRUE(SetThreadLocale(0x0407));
    Loaded v = LoadVersion(m, 1);
    ASSERT_NE(v.data, nullptr);
    Node root = Read(v.data, 0, v.size);
    ASSERT_EQ(root.key, u"VS_VERSION_INFO");
    ASSERT_EQ(root.valueLength, 52);
    // Pairs a DWORD's position in the fixed part with its expected value, so DWORDs can be left
    // out: 6, 7, 11 and 12 are not compared here.
    struct Fixed {
        int index;
        DWORD value;
    };
    const Fixed fixed[] = {{0, 0xFEEF04BD}, {1, 0x00010000}, {2, 0x00040000}, {3, 0},     {4, 0x00040000},
                           {5, 0},          {8, 0x00040004}, {9, 3},          {10, 9}};
    for (const Fixed& f : fixed)
        EXPECT_EQ(Dword(v.data, root.valueOffset + 4u * f.index), f.value) << "fixed DWORD " << f.index;

    const Node* sfi = Child(root, u"StringFileInfo");
    ASSERT_NE(sfi, nullptr);
    const Node* table = Child(*sfi, u"040904B0");
    ASSERT_NE(table, nullptr);
    const std::pair<std::u16string, std::u16string> strings[] = {
        {u"CompanyName", u"Halvik"},          {u"FileDescription", u"Corvex audio driver"},
        {u"FileVersion", u"4.00"},            {u"InternalName", u"corvex32"},
        {u"OriginalFilename", u"CORVEX32.DLL"}, {u"ProductName", u"Corvex"},
        {u"ProductVersion", u"4.00"},
    };
    for (const auto& [key, value] : strings) {
        const Node* s = Child(*table, key);
        ASSERT_NE(s, nullptr) << sim::Utf8(key);
        // Text() keeps the terminator, so one is added to the expected value.
        EXPECT_EQ(Text(v.data, *s), value + u'\0') << sim::Utf8(key);
    }
    const Node* copyright = Child(*table, u"LegalCopyright");
    ASSERT_NE(copyright, nullptr);
    // The wording is left open; more than 1 means there is text besides the terminator.
    EXPECT_GT(copyright->valueLength, 1);

    const Node* vfi = Child(root, u"VarFileInfo");
    ASSERT_NE(vfi, nullptr);
    const Node* translation = Child(*vfi, u"Translation");
    ASSERT_NE(translation, nullptr);
    ASSERT_EQ(translation->valueLength, 4);
    // Read as one DWORD, the first word lands in the low half: language 0x0409 below, code page
    // 0x04B0 above.
    EXPECT_EQ(Dword(v.data, translation->valueOffset), 0x04B00409u);
    sim::UnregisterModule(m);
}

}  // namespace
