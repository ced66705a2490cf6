// The RES file reader on files from other programs, and the driver's resources: what the
// simulation serves for each is byte for byte what the RES file holds, and what a DLL
// linked from the same script carries.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/sim/resimage.h"
#include "platform/sim/sim.h"
#include "tests/platform/pe_resources.h"

namespace {

std::vector<uint8_t> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

resimage::Resource Make(resimage::Id type, resimage::Id name, uint16_t language, std::vector<uint8_t> data) {
    resimage::Resource r;
    r.type = std::move(type);
    r.name = std::move(name);
    r.language = language;
    r.data = std::move(data);
    return r;
}

// A string block of 6 bytes (so its entry needs padding) and a named RCDATA. Entry 1 starts
// at 32 with a 32-byte header and its data at 64; entry 2 starts at 72 with a 48-byte header
// ("PATCHRES" and its NUL are 18 bytes) and its data at 120.
std::vector<resimage::Resource> SmallSet() {
    return {Make(resimage::Id::Number(6), resimage::Id::Number(1), 0x409, {1, 0, 'A', 0, 0, 0}),
            Make(resimage::Id::Number(10), resimage::Id::Name(u"PATCHRES"), 0, {'b', 'a', 'n', 'k', '!'})};
}
constexpr size_t kEntry1 = 32, kEntry2 = 72;

// The bytes of a file placed to end where an inaccessible page begins, so that reading even
// one byte past the file faults.
class Guarded {
public:
    explicit Guarded(const std::vector<uint8_t>& bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        length_ = (bytes.size() + page - 1) / page * page + page;
        void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(base);
        mprotect(base_ + length_ - page, page, PROT_NONE);
        data_ = base_ + length_ - page - bytes.size();
        std::copy(bytes.begin(), bytes.end(), data_);
    }
    ~Guarded() { munmap(base_, length_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    const uint8_t* Data() const { return data_; }

private:
    size_t length_;
    uint8_t* base_;
    uint8_t* data_;
};

std::string TempFile(const std::string& tag) {
    return (std::filesystem::path(::testing::TempDir()) /
            ("resfile_" + std::to_string(getpid()) + "_" + tag + ".res")).string();
}

TEST(ResourceFile, RefusesMalformedFilesWithTheReason) {
    const std::vector<uint8_t> good = resimage::Write(SmallSet());
    ASSERT_EQ(good.size(), 128u);  // the layout the cases below edit
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> make;
        std::string expected;
    };
    auto edited = [&](std::function<void(std::vector<uint8_t>&)> edit) {
        return [=] {
            std::vector<uint8_t> f = good;
            edit(f);
            return f;
        };
    };
    const Case cases[] = {
        {"empty", [] { return std::vector<uint8_t>{}; }, "not a 32-bit resource file (it does not start with the empty entry)"},
        {"no empty entry first", edited([](auto& f) { f[4] = 0x30; }), "not a 32-bit resource file (it does not start with the empty entry)"},
        {"a 16-bit file", [] { return std::vector<uint8_t>{0xFF, 6, 0, 0xFF, 1, 0, 0x30, 0x10, 2, 0, 0, 0, 0, 0}; },
         "not a 32-bit resource file (it does not start with the empty entry)"},
        {"cut in a header", edited([](auto& f) { f.resize(kEntry1 + 6); }), "entry at offset 32: truncated header"},
        {"bytes after the last entry", edited([](auto& f) { f.insert(f.end(), {0, 0}); }),
         "entry at offset 128: truncated header"},
        {"header past the end", edited([](auto& f) { Put32(f, kEntry1 + 4, 0x7FFFFFF0); }),
         "entry at offset 32: header size 2147483632 runs past the end of the file"},
        {"data past the end", edited([](auto& f) { Put32(f, kEntry1, 0xFFFFFFF0); }),
         "entry at offset 32: data size 4294967280 runs past the end of the file"},
        {"data one byte past the end", edited([](auto& f) { Put32(f, kEntry2, 9); }),
         "entry at offset 72: data size 9 runs past the end of the file"},
        {"name past its header", edited([](auto& f) { Put32(f, kEntry2 + 4, 20); }),
         "entry at offset 72: type or name runs past the end of the header"},
        {"header too small", edited([](auto& f) { Put32(f, kEntry1 + 4, 28); }),
         "entry at offset 32: header size 28 is too small for its fields"},
        // The header size counts from the entry's start: less than its two sizes leaves
        // no room for the ids, which must then not be read on past the end of the file.
        {"header size 0 with a name to the end of the file",
         edited([](auto& f) {
             f.resize(kEntry1);
             f.insert(f.end(), {0, 0, 0, 0, 0, 0, 0, 0, 'A', 0});
         }),
         "entry at offset 32: type or name runs past the end of the header"},
        {"header size 4", edited([](auto& f) { Put32(f, kEntry1 + 4, 4); }),
         "entry at offset 32: type or name runs past the end of the header"},
        {"header not a multiple of 4", edited([](auto& f) { Put32(f, kEntry1 + 4, 34); }),
         "entry at offset 32: header size 34 is not a multiple of 4"},
        {"type 0", edited([](auto& f) { f[kEntry1 + 10] = 0; }), "entry at offset 32: resource type 0 is not a type"},
        {"name 0", edited([](auto& f) { f[kEntry1 + 14] = 0; }), "entry at offset 32: resource name 0 is not a name"},
        {"empty name",
         [] { return resimage::Write({Make(resimage::Id::Number(10), resimage::Id::Name(u""), 0, {1})}); },
         "entry at offset 32: resource name \"\" is not a name"},
        {"one resource twice, names differing in case",
         [] {
             return resimage::Write({Make(resimage::Id::Number(10), resimage::Id::Name(u"PatchRes"), 7, {1}),
                                     Make(resimage::Id::Number(10), resimage::Id::Name(u"PATCHRES"), 7, {2})});
         },
         "entry at offset 84: resource 10/\"PATCHRES\" language 7 appears twice"},
        {"a name with a line break, twice",
         [] {
             return resimage::Write({Make(resimage::Id::Number(10), resimage::Id::Name(u"A\nB"), 0, {1}),
                                     Make(resimage::Id::Number(10), resimage::Id::Name(u"A\nB"), 0, {2})});
         },
         "entry at offset 72: resource 10/\"A\\x0AB\" language 0 appears twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = c.make();
        const Guarded guarded(bytes);
        std::vector<resimage::Resource> out;
        std::string error;
        EXPECT_FALSE(resimage::Read(guarded.Data(), bytes.size(), &out, &error));
        EXPECT_EQ(error, c.expected);
        EXPECT_TRUE(out.empty());
        // From a file, the message names it; and no module is made of such a file.
        const std::string path = TempFile("bad");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        std::vector<uint8_t> image;
        EXPECT_FALSE(sim::ReadResourceImage(path, &image, &error));
        EXPECT_EQ(error, path + ": " + c.expected);
        if (!bytes.empty()) {
            EXPECT_EQ(sim::RegisterModule(u"BADRES.DLL", bytes, {}), nullptr);
        }
        std::filesystem::remove(path);
    }
}

TEST(ResourceFile, TakesWhatOtherProgramsMayWrite) {
    const std::vector<uint8_t> good = resimage::Write(SmallSet());
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
        size_t secondDataAt;
    };
    const Case cases[] = {
        {"as written", [](auto&) {}, 120},
        // The file may end with the last data, without its padding.
        {"no padding at the end", [](auto& f) { f.resize(f.size() - 3); }, 120},
        // A header larger than its fields: the data starts where the header size says.
        {"a longer header",
         [](auto& f) {
             Put32(f, kEntry1 + 4, 36);
             f.insert(f.begin() + 64, {0xEE, 0xEE, 0xEE, 0xEE});
         },
         124},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> f = good;
        c.edit(f);
        std::vector<resimage::Resource> out;
        std::string error;
        ASSERT_TRUE(resimage::Read(f.data(), f.size(), &out, &error)) << error;
        ASSERT_EQ(out.size(), 2u);
        const std::vector<resimage::Resource> expected = SmallSet();
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(out[i].type == expected[i].type);
            EXPECT_TRUE(out[i].name == expected[i].name);
            EXPECT_EQ(out[i].language, expected[i].language);
            EXPECT_EQ(out[i].data, expected[i].data);
        }
        EXPECT_EQ(out[1].fileOffset, c.secondDataAt);
    }
}

// The writer, which tests use to make variants of the driver's file, writes windres's layout.
TEST(ResourceFile, WritesTheDriverFileBackByteForByte) {
    const std::vector<uint8_t> file = Slurp(CORVEX_RESOURCE_IMAGE);
    std::vector<resimage::Resource> resources;
    std::string error;
    ASSERT_TRUE(resimage::Read(file.data(), file.size(), &resources, &error)) << error;
    EXPECT_EQ(resimage::Write(resources), file);
}

// ---- The driver's resources ----------------------------------------------------------------

using Key = std::tuple<std::u16string, std::u16string, uint16_t>;

Key KeyOf(const resimage::Resource& r) { return {resimage::IdKey(r.type), resimage::IdKey(r.name), r.language}; }

std::string Describe(const resimage::Resource& r) {
    return resimage::DescribeId(r.type) + "/" + resimage::DescribeId(r.name) + " language " +
           std::to_string(r.language);
}

LPCWSTR AsId(const resimage::Id& id) {
    return id.isNumber ? MAKEINTRESOURCEW(id.number) : reinterpret_cast<LPCWSTR>(id.name.c_str());
}

// The driver's RES file, read once; each resource's bytes are taken from the file itself
// at the offset the reader found.
struct DriverFile {
    std::vector<uint8_t> bytes;
    std::vector<resimage::Resource> resources;
};
const DriverFile& Driver() {
    static const DriverFile file = [] {
        DriverFile f;
        f.bytes = Slurp(CORVEX_RESOURCE_IMAGE);
        std::string error;
        EXPECT_TRUE(resimage::Read(f.bytes.data(), f.bytes.size(), &f.resources, &error)) << error;
        return f;
    }();
    return file;
}

std::vector<uint8_t> FileBytes(const resimage::Resource& r) {
    const auto& bytes = Driver().bytes;
    return {bytes.begin() + static_cast<ptrdiff_t>(r.fileOffset),
            bytes.begin() + static_cast<ptrdiff_t>(r.fileOffset + r.data.size())};
}

// Every resource, asked for in its language and found the way the driver asks (in the
// thread's language), loads as the file's bytes; every string of every block, loaded in the
// block's language, is the block's text.
TEST(DriverResources, TheSimulationServesTheFileByteForByte) {
    const DriverFile& file = Driver();
    ASSERT_GE(file.resources.size(), 100u);
    HMODULE m = sim::RegisterModule(u"CORVEX32.DLL", file.bytes, {});
    ASSERT_NE(m, nullptr);
    size_t bytesCompared = 0, strings = 0;
    for (const resimage::Resource& r : file.resources) {
        SCOPED_TRACE(Describe(r));
        const std::vector<uint8_t> expected = FileBytes(r);
        auto served = [&](HRSRC found) {
            EXPECT_NE(found, nullptr);
            if (!found) return std::vector<uint8_t>{};
            const auto* p = static_cast<const uint8_t*>(LockResource(LoadResource(m, found)));
            return std::vector<uint8_t>(p, p + SizeofResource(m, found));
        };
        if (r.language != 0) {
            EXPECT_EQ(served(FindResourceExW(m, AsId(r.type), AsId(r.name), r.language)), expected);
        }
        // The thread in the resource's language (US English for the neutral copies, which
        // have no English rival) gets this copy.
        ASSERT_TRUE(SetThreadLocale(MAKELCID(r.language ? r.language : 0x409, SORT_DEFAULT)));
        EXPECT_EQ(served(FindResourceW(m, AsId(r.name), AsId(r.type))), expected);
        bytesCompared += expected.size();

        if (!(r.type == resimage::Id::Number(6))) continue;
        // A string block: 16 strings, each a length and that many UTF-16 units.
        size_t pos = 0;
        for (UINT i = 0; i < 16; ++i) {
            ASSERT_LE(pos + 2, expected.size());
            const size_t length = expected[pos] | (expected[pos + 1] << 8);
            ASSERT_LE(pos + 2 + 2 * length, expected.size());
            std::u16string text;
            for (size_t k = 0; k < length; ++k)
                text.push_back(static_cast<char16_t>(expected[pos + 2 + 2 * k] | (expected[pos + 3 + 2 * k] << 8)));
            pos += 2 + 2 * length;
            const UINT id = (r.name.number - 1u) * 16 + i;
            std::vector<WCHAR> buffer(length + 2, u'#');
            EXPECT_EQ(LoadStringW(m, id, buffer.data(), static_cast<int>(buffer.size())), static_cast<int>(length))
                << "string " << id;
            EXPECT_EQ(std::u16string(buffer.data()), text) << "string " << id;
            strings += length ? 1 : 0;
        }
        EXPECT_EQ(pos, expected.size()) << "bytes after the 16th string";
    }
    RecordProperty("resources", static_cast<int>(file.resources.size()));
    RecordProperty("bytes", static_cast<int>(bytesCompared));
    RecordProperty("strings", static_cast<int>(strings));
    std::printf("compared %zu resources, %zu bytes, %zu strings\n", file.resources.size(), bytesCompared, strings);
    sim::UnregisterModule(m);
}

// The DLL at `path` carries exactly the RES file's resources, byte for byte.
void ExpectTheDllCarriesTheFile(const std::string& path) {
    const std::vector<uint8_t> dll = Slurp(path);
    std::vector<resimage::Resource> carried;
    std::string error;
    ASSERT_TRUE(peres::Image(dll).Read(&carried, &error)) << path << ": " << error;
    std::map<Key, const resimage::Resource*> inDll;
    for (const resimage::Resource& r : carried) EXPECT_TRUE(inDll.emplace(KeyOf(r), &r).second) << Describe(r);
    size_t bytesCompared = 0;
    for (const resimage::Resource& r : Driver().resources) {
        auto it = inDll.find(KeyOf(r));
        if (it == inDll.end()) {
            ADD_FAILURE() << path << " lacks " << Describe(r);
            continue;
        }
        EXPECT_TRUE(it->second->name == r.name) << Describe(r);  // the name as written, case and all
        EXPECT_EQ(it->second->data, FileBytes(r)) << Describe(r);
        bytesCompared += r.data.size();
        inDll.erase(it);
    }
    for (const auto& [key, r] : inDll) ADD_FAILURE() << path << " has " << Describe(*r) << ", which the file has not";
    std::printf("%s: %zu resources, %zu bytes as in the RES file\n", path.c_str(), carried.size(), bytesCompared);
}

TEST(DriverResources, ADllLinkedFromTheScriptCarriesTheFile) { ExpectTheDllCarriesTheFile(CORVEX_RESOURCE_DLL); }

// CORVEX32.DLL itself, when the cross build (./dev.sh dll) has made it.
TEST(DriverResources, TheCrossBuiltDllCarriesTheFile) {
    const char* path = std::getenv("CORVEX_DLL");
    const std::string dll = path ? path : CORVEX_CROSS_DLL;
    if (!std::filesystem::exists(dll)) GTEST_SKIP() << dll << " is not built (./dev.sh dll builds it)";
    // A DLL of an earlier tree is no evidence either way: ./dev.sh dll rebuilds it and runs this.
    if (!path && std::filesystem::last_write_time(dll) < std::filesystem::last_write_time(CORVEX_RESOURCE_IMAGE)) {
        GTEST_SKIP() << dll << " is older than " << CORVEX_RESOURCE_IMAGE << " (./dev.sh dll rebuilds it)";
    }
    ExpectTheDllCarriesTheFile(dll);
}

}  // namespace
