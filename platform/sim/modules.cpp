// Modules of the simulated process: registered by name with their resource image and
// exports, found by LoadLibraryW/GetModuleHandleW, and the resource and string loaders
// that read them in the thread's language.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/resimage.h"
#include "platform/sim/sim.h"

namespace {

struct Module {
    std::u16string name;  // as registered
    std::u16string key;   // the name as lookups compare it
    HMODULE handle = nullptr;
    std::vector<resimage::Resource> resources;
    std::vector<sim::ModuleExport> exports;
    unsigned loadCount = 0;  // LoadLibraryW references not yet freed
};

// Module handles look like image bases, 64 KB apart; the process image sits at the
// traditional base and has no resources or exports.
constexpr ULONG_PTR kProcessModule = 0x00400000u;
constexpr ULONG_PTR kFirstModule = 0x10000000u;
constexpr ULONG_PTR kModuleStep = 0x00010000u;
constexpr ULONG_PTR kFirstDriver = 0x00D00000u;

struct Modules {
    std::mutex lock;
    std::map<ULONG_PTR, std::shared_ptr<Module>> byHandle;
    ULONG_PTR nextModule = kFirstModule;
    std::map<ULONG_PTR, HMODULE> drivers;
    ULONG_PTR nextDriver = kFirstDriver;
};

Modules& Mods() {
    static Modules* modules = new Modules();  // lives to the end of the process
    return *modules;
}

std::u16string FromW(LPCWSTR s) {
    std::u16string out;
    if (s)
        while (*s) out.push_back(*s++);
    return out;
}

// "C:\\WINNT\\system32\\SetupApi.dll", "SETUPAPI.DLL" and "setupapi" are one module.
std::u16string ModuleKey(const std::u16string& name) {
    size_t slash = name.find_last_of(u"\\/");
    std::u16string base = slash == std::u16string::npos ? name : name.substr(slash + 1);
    for (char16_t& c : base) c = resimage::UpperAscii(c);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, u".DLL") == 0) base.resize(base.size() - 4);
    if (!base.empty() && base.back() == u'.') base.pop_back();
    return base;
}

// Caller holds the lock.
Module* Find(Modules& m, HMODULE h) {
    auto it = m.byHandle.find(reinterpret_cast<ULONG_PTR>(h));
    return it == m.byHandle.end() ? nullptr : it->second.get();
}

Module* FindByName(Modules& m, const std::u16string& name) {
    std::u16string key = ModuleKey(name);
    for (auto& [handle, mod] : m.byHandle)
        if (mod->key == key) return mod.get();
    return nullptr;
}

bool IsProcessModule(HMODULE h) {
    return h == nullptr || reinterpret_cast<ULONG_PTR>(h) == kProcessModule;
}

bool MatchId(const resimage::Id& id, LPCWSTR want) {
    if (IS_INTRESOURCE(want))
        return id.isNumber && id.number == static_cast<uint16_t>(reinterpret_cast<ULONG_PTR>(want));
    if (want[0] == u'#') {
        // "#123" names the numeric id 123.
        unsigned n = 0;
        const WCHAR* p = want + 1;
        if (!*p) return false;
        for (; *p; ++p) {
            if (*p < u'0' || *p > u'9') return false;
            n = n * 10 + (*p - u'0');
            if (n > 0xFFFF) return false;
        }
        return id.isNumber && id.number == n;
    }
    if (id.isNumber) return false;
    const std::u16string& s = id.name;
    size_t i = 0;
    for (; want[i]; ++i)
        if (i >= s.size() || resimage::UpperAscii(s[i]) != resimage::UpperAscii(want[i])) return false;
    return i == s.size();
}

WORD ThreadLanguage() { return LANGIDFROMLCID(GetThreadLocale()); }

// The language copies of one resource, best first: the thread's language, its primary
// language (neutral sublanguage, then the default one, then any), language neutral,
// US English, and failing all of them whatever copy comes first.
const resimage::Resource* PickLanguage(const std::vector<const resimage::Resource*>& copies,
                                       WORD language) {
    auto find = [&](auto pred) -> const resimage::Resource* {
        for (const resimage::Resource* r : copies)
            if (pred(r->language)) return r;
        return nullptr;
    };
    WORD primary = PRIMARYLANGID(language);
    const WORD exact[] = {language, static_cast<WORD>(MAKELANGID(primary, SUBLANG_NEUTRAL)),
                          static_cast<WORD>(MAKELANGID(primary, SUBLANG_DEFAULT))};
    for (WORD l : exact)
        if (auto r = find([&](WORD x) { return x == l; })) return r;
    if (primary != LANG_NEUTRAL)
        if (auto r = find([&](WORD x) { return PRIMARYLANGID(x) == primary; })) return r;
    if (auto r = find([](WORD x) { return x == MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL); })) return r;
    if (auto r = find([](WORD x) { return x == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US); })) return r;
    return copies.empty() ? nullptr : copies.front();
}

// Finds a resource; `language` < 0 asks for the thread's choice. Sets the last error on
// failure. Caller holds the lock.
const resimage::Resource* Lookup(Modules& m, HMODULE h, LPCWSTR type, LPCWSTR name, int language) {
    if (!type || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (IsProcessModule(h)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    Module* mod = Find(m, h);
    if (!mod) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    bool typeSeen = false;
    std::vector<const resimage::Resource*> copies;
    for (const resimage::Resource& r : mod->resources) {
        if (!MatchId(r.type, type)) continue;
        typeSeen = true;
        if (MatchId(r.name, name)) copies.push_back(&r);
    }
    if (!typeSeen) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (copies.empty()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (language >= 0) {
        for (const resimage::Resource* r : copies)
            if (r->language == language) return r;
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return nullptr;
    }
    return PickLanguage(copies, ThreadLanguage());
}

// An HRSRC is the address of the resource record inside its module; null, with
// ERROR_INVALID_HANDLE set, when it is not one of that module's. Caller holds the lock.
const resimage::Resource* CheckResource(Modules& m, HMODULE h, HRSRC res) {
    Module* mod = IsProcessModule(h) ? nullptr : Find(m, h);
    if (mod && res) {
        auto* r = reinterpret_cast<const resimage::Resource*>(res);
        for (const resimage::Resource& x : mod->resources)
            if (&x == r) return r;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// The loaded module of that name; null, with ERROR_MOD_NOT_FOUND set, when there is none.
// Caller holds the lock.
Module* NamedModule(Modules& m, LPCWSTR name) {
    Module* mod = FindByName(m, FromW(name));
    if (!mod) SetLastError(ERROR_MOD_NOT_FOUND);
    return mod;
}

// Zero-length resources still load as a valid, non-null pointer.
const uint8_t kEmptyResource[1] = {0};

}  // namespace

// ---- Modules ------------------------------------------------------------------------------

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return reinterpret_cast<HMODULE>(kProcessModule);
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    Module* mod = NamedModule(m, lpModuleName);
    if (!mod) return nullptr;
    return mod->handle;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    Module* mod = NamedModule(m, lpLibFileName);
    if (!mod) return nullptr;
    ++mod->loadCount;
    return mod->handle;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    if (reinterpret_cast<ULONG_PTR>(hLibModule) == kProcessModule) return TRUE;
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    Module* mod = Find(m, hLibModule);
    // Freeing more often than loading is the caller's bug; say so instead of hiding it.
    if (!mod || mod->loadCount == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --mod->loadCount;
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    Module* mod = IsProcessModule(hModule) ? nullptr : Find(m, hModule);
    if (!mod && !IsProcessModule(hModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Ordinals are not offered by simulated modules.
    if (mod && !IS_INTRESOURCE(lpProcName)) {
        for (const sim::ModuleExport& e : mod->exports)
            if (e.name && std::string(e.name) == lpProcName)
                return reinterpret_cast<FARPROC>(e.address);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

HMODULE WINAPI GetDriverModuleHandle(HDRVR hDriver) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.drivers.find(reinterpret_cast<ULONG_PTR>(hDriver));
    return it == m.drivers.end() ? nullptr : it->second;
}

// ---- Resources ----------------------------------------------------------------------------

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    return reinterpret_cast<HRSRC>(
        const_cast<resimage::Resource*>(Lookup(m, hModule, lpType, lpName, -1)));
}

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    // The neutral language asks for the thread's choice, as on Win32.
    int language = wLanguage == MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL) ? -1 : wLanguage;
    return reinterpret_cast<HRSRC>(
        const_cast<resimage::Resource*>(Lookup(m, hModule, lpType, lpName, language)));
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    const resimage::Resource* r = CheckResource(m, hModule, hResInfo);
    if (!r) return nullptr;
    const uint8_t* data = r->data.empty() ? kEmptyResource : r->data.data();
    return const_cast<uint8_t*>(data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    const resimage::Resource* r = CheckResource(m, hModule, hResInfo);
    if (!r) return 0;
    return static_cast<DWORD>(r->data.size());
}

// Module resources are never unloaded separately; the Win32 call reports FALSE.
BOOL WINAPI FreeResource(HGLOBAL hResData) { return FALSE; }

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    if (uID > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    // Strings live in blocks of 16: block uID / 16 + 1 holds the string at uID % 16 as a
    // length-prefixed run of UTF-16 units.
    const resimage::Resource* block =
        Lookup(m, hInstance, RT_STRING, MAKEINTRESOURCEW((uID >> 4) + 1), -1);
    if (!block) return 0;
    const std::vector<uint8_t>& d = block->data;
    size_t pos = 0;
    auto word = [&](size_t at) { return static_cast<WORD>(d[at] | (d[at + 1] << 8)); };
    for (UINT i = 0; i < (uID & 15); ++i) {
        if (pos + 2 > d.size()) break;
        pos += 2 + 2 * static_cast<size_t>(word(pos));
    }
    if (pos + 2 > d.size() || word(pos) == 0 || pos + 2 + 2 * static_cast<size_t>(word(pos)) > d.size()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    int length = word(pos);
    const WCHAR* text = reinterpret_cast<const WCHAR*>(d.data() + pos + 2);
    if (cchBufferMax == 0) {
        // The caller gets a read-only pointer to the resource text, not terminated.
        *reinterpret_cast<const WCHAR**>(lpBuffer) = text;
        return length;
    }
    if (cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int copied = std::min(length, cchBufferMax - 1);
    std::copy(text, text + copied, lpBuffer);
    lpBuffer[copied] = 0;
    return copied;
}

// ---- Control surface -------------------------------------------------------------------------
namespace sim {

HMODULE RegisterModule(const std::u16string& name, std::vector<uint8_t> resourceImage,
                       std::vector<ModuleExport> exports) {
    auto mod = std::make_shared<Module>();
    mod->name = name;
    mod->key = ModuleKey(name);
    if (mod->key.empty()) return nullptr;
    if (!resourceImage.empty()) {
        std::string error;
        if (!resimage::Read(resourceImage.data(), resourceImage.size(), &mod->resources, &error))
            return nullptr;
    }
    mod->exports = std::move(exports);
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    if (FindByName(m, name)) return nullptr;  // one module per name, as in one process
    mod->handle = reinterpret_cast<HMODULE>(m.nextModule);
    m.nextModule += kModuleStep;
    m.byHandle[reinterpret_cast<ULONG_PTR>(mod->handle)] = mod;
    return mod->handle;
}

bool ReadResourceImage(const std::string& path, std::vector<uint8_t>* image, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot open";
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string s = bytes.str();
    std::vector<uint8_t> data(s.begin(), s.end());
    std::vector<resimage::Resource> parsed;
    std::string why;
    if (!resimage::Read(data.data(), data.size(), &parsed, &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    *image = std::move(data);
    return true;
}

void UnregisterModule(HMODULE module) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    m.byHandle.erase(reinterpret_cast<ULONG_PTR>(module));
    for (auto it = m.drivers.begin(); it != m.drivers.end();)
        it = it->second == module ? m.drivers.erase(it) : std::next(it);
}

HDRVR CreateDriverHandle(HMODULE module) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    ULONG_PTR h = m.nextDriver;
    m.nextDriver += 4;
    m.drivers[h] = module;
    return reinterpret_cast<HDRVR>(h);
}

unsigned ModuleLoadCount(HMODULE module) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    Module* mod = Find(m, module);
    return mod ? mod->loadCount : 0;
}

bool RemoveModuleExport(HMODULE module, const char* name) {
    Modules& m = Mods();
    std::lock_guard<std::mutex> guard(m.lock);
    Module* mod = Find(m, module);
    if (!mod) return false;
    auto it = std::find_if(mod->exports.begin(), mod->exports.end(), [&](const ModuleExport& e) {
        return e.name && std::string(e.name) == name;
    });
    if (it == mod->exports.end()) return false;
    mod->exports.erase(it);
    return true;
}

}  // namespace sim
