// RES files for the simulated module loader: any bytes either read as resources that each
// lie inside the file, or are refused with a one-line message. What reads is served by the
// loader as it lies in the file, and writes out and reads back as the same resources.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/sim/resimage.h"
#include "platform/sim/sim.h"

namespace {

bool SameResources(const std::vector<resimage::Resource>& a, const std::vector<resimage::Resource>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].type == b[i].type) || !(a[i].name == b[i].name) || a[i].language != b[i].language ||
            a[i].memoryFlags != b[i].memoryFlags || a[i].data != b[i].data)
            return false;
    }
    return true;
}

LPCWSTR AsResourceId(const resimage::Id& id) {
    return id.isNumber ? MAKEINTRESOURCEW(id.number) : reinterpret_cast<LPCWSTR>(id.name.c_str());
}

// A name "#123" asks for the number 123: such a named resource cannot be asked for.
bool Reachable(const resimage::Id& id) { return id.isNumber || id.name[0] != u'#'; }

INT_PTR CALLBACK IgnoreAll(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer's buffer ends where the input does, so the address sanitizer stops any read
    // past the file.
    std::vector<resimage::Resource> resources;
    std::string error;
    const bool read = resimage::Read(data, size, &resources, &error);
    const std::vector<uint8_t> bytes(data, data + size);
    HMODULE module = sim::RegisterModule(u"FUZZRES.DLL", bytes, {});
    if (!read) {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos, "error text: %s", error.c_str());
        FUZZ_CHECK(resources.empty(), "a refused file left %zu resources", resources.size());
        FUZZ_CHECK(module == nullptr || size == 0, "the loader took a file the reader refuses: %s", error.c_str());
        if (module) sim::UnregisterModule(module);
        return 0;
    }
    for (const resimage::Resource& r : resources) {
        FUZZ_CHECK(r.fileOffset >= resimage::kEmptyEntrySize && r.fileOffset <= size &&
                       r.data.size() <= size - r.fileOffset,
                   "resource data at %zu, %zu bytes, outside a file of %zu", r.fileOffset, r.data.size(), size);
        FUZZ_CHECK(std::equal(r.data.begin(), r.data.end(), data + r.fileOffset), "resource data at %zu is not the file's",
                   r.fileOffset);
    }
    std::vector<resimage::Resource> back;
    const std::vector<uint8_t> written = resimage::Write(resources);
    FUZZ_CHECK(resimage::Read(written.data(), written.size(), &back, &error), "written file does not read: %s",
               error.c_str());
    FUZZ_CHECK(SameResources(resources, back), "written file reads back otherwise");

    FUZZ_CHECK(module != nullptr, "the loader refused a file the reader takes");
    for (const resimage::Resource& r : resources) {
        if (!Reachable(r.type) || !Reachable(r.name)) continue;
        // The neutral language asks for the thread's choice, which may be another copy.
        HRSRC found = FindResourceExW(module, AsResourceId(r.type), AsResourceId(r.name), r.language);
        FUZZ_CHECK(found != nullptr, "resource of %zu bytes at %zu not found", r.data.size(), r.fileOffset);
        if (r.language == 0) continue;
        const auto* served = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
        FUZZ_CHECK(served != nullptr && SizeofResource(module, found) == r.data.size() &&
                       std::equal(r.data.begin(), r.data.end(), served),
                   "the loader serves other bytes for the resource at %zu", r.fileOffset);
    }
    // The string and dialog readers on whatever the blocks and templates hold.
    WCHAR text[64];
    for (const resimage::Resource& r : resources) {
        if (r.type == resimage::Id::Number(6) && r.name.isNumber && r.name.number <= 0x1000) {
            const UINT first = (static_cast<UINT>(r.name.number) - 1) * 16;
            for (UINT id = first; id < first + 16; ++id) {
                int n = LoadStringW(module, id, text, 64);
                FUZZ_CHECK(n >= 0 && n < 64 && text[n] == 0, "LoadStringW(%u) gave %d", id, n);
            }
        }
        if (r.type == resimage::Id::Number(5) && Reachable(r.name))
            DialogBoxParamW(module, AsResourceId(r.name), nullptr, IgnoreAll, 0);
    }
    sim::UnregisterModule(module);
    return 0;
}
