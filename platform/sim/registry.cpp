// The simulated registry: one tree of keys per predefined root, typed values, handles
// with access rights, and the .reg text form that keeps a machine between runs.
//
// Everything is guarded by one mutex; the calls are short and the driver's registry
// traffic is small, so finer locking would buy nothing.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sim/call_failure.h"
#include "platform/sim/resimage.h"
#include "platform/sim/sim.h"

namespace {

// Documented limits: key names 255 characters, value names 16383.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// A key's levels below its root, at most (a real registry's limit).
constexpr size_t kMaxKeyDepth = 512;

// The data is kept as the raw bytes the caller gave. No terminator is added and no length is
// checked against the type, so readers such as PrintableString and ValueLine test the size
// themselves.
struct Value {
    std::u16string name;  // "" is the key's default value
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

struct Key : std::enable_shared_from_this<Key> {
    std::u16string name;
    Key* parent = nullptr;
    std::vector<std::shared_ptr<Key>> children;  // in creation order
    std::vector<Value> values;                   // in creation order
    // The children and the values by their names folded to one case, so that a key of
    // many finds each in one look.
    std::unordered_map<std::u16string, Key*> childByName;
    std::unordered_map<std::u16string, size_t> valueByName;  // its place in `values`
    // Set only through RegistrySetReadOnly and not inherited by subkeys. Handles keep the rights
    // they were granted earlier, so code that changes a key must test this flag as well as the
    // handle.
    bool readOnly = false;
    // Set on a whole subtree at once by MarkDeleted, and not cleared again: a key created later
    // under the same name is a new object.
    bool deleted = false;
    // Stays zero for a root until something touches it; AddChild stamps every other key at
    // creation.
    FILETIME lastWrite{};
};
using KeyPtr = std::shared_ptr<Key>;

// Rights belong to the handle and not to the key, so two handles on one key can differ in what
// they may do.
struct OpenKey {
    KeyPtr key;
    REGSAM access = 0;
};

struct RootInfo {
    ULONG_PTR value;  // the predefined handle's low 32 bits
    const char* name;
};
// Export order; HKEY_LOCAL_MACHINE is the one the driver uses.
constexpr RootInfo kRoots[] = {
    {0x80000002u, "HKEY_LOCAL_MACHINE"},
    {0x80000001u, "HKEY_CURRENT_USER"},
    {0x80000000u, "HKEY_CLASSES_ROOT"},
    {0x80000003u, "HKEY_USERS"},
};
constexpr size_t kRootCount = sizeof(kRoots) / sizeof(kRoots[0]);

// Handles are numbered in a range of their own so they never look like predefined keys.
constexpr ULONG_PTR kHandleBase = 0x40000000u;
constexpr ULONG_PTR kHandleStep = 4;

// Widening char by char is enough because the names in kRoots are plain ASCII.
std::u16string RootName(size_t i) {
    std::u16string n;
    for (const char* p = kRoots[i].name; *p; ++p) n.push_back(static_cast<char16_t>(*p));
    return n;
}

struct Registry {
    std::mutex lock;
    KeyPtr roots[kRootCount];
    // A handle on a deleted key keeps its entry until RegCloseKey, which is how Resolve can tell
    // ERROR_KEY_DELETED from ERROR_INVALID_HANDLE.
    std::unordered_map<ULONG_PTR, OpenKey> handles;
    // Only moves forward (0x40000000, 0x40000004, ...), so a handle that was closed does not come
    // to name a different key opened afterwards.
    ULONG_PTR nextHandle = kHandleBase;

    Registry() {
        for (size_t i = 0; i < kRootCount; ++i) roots[i] = NewRoot(i);
    }
    // Shared by the constructor and RegistryClear. The null parent it leaves is what marks a root:
    // RegDeleteKeyW and ImportApply both test it before they remove a key.
    static KeyPtr NewRoot(size_t i) {
        auto k = std::make_shared<Key>();
        k->name = RootName(i);
        return k;
    }
};

// The first call builds the registry, and C++ makes that initialization thread-safe. As it is not
// destroyed, calls made from static destructors at exit still find it.
Registry& Reg() {
    static Registry* registry = new Registry();  // lives to the end of the process
    return *registry;
}

FILETIME Now() {
    // 100 ns intervals since 1601-01-01.
    using namespace std::chrono;
    // The 369 years between 1601 and the 1970 epoch of system_clock: 11644473600 seconds times
    // 10^7 intervals per second.
    constexpr uint64_t kEpochDelta = 116444736000000000ull;
    uint64_t t = static_cast<uint64_t>(
                     duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() /
                     100) +
                 kEpochDelta;
    // FILETIME holds the low half first, so the order of the two casts matters.
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

void Touch(Key* k) { k->lastWrite = Now(); }

// The one place that decides when two characters match, so root, key and value names all compare
// by the same rule.
char16_t Fold(char16_t c) { return resimage::UpperAscii(c); }

// The length test comes first because the loop indexes both strings by the length of `a`. Lookups
// return the stored entry, so a name keeps the spelling it was first created with.
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// Null becomes the empty string, which suits both uses: an empty value name is the default value,
// and an empty subkey path is the key itself.
std::u16string FromW(LPCWSTR s) {
    if (!s) return {};
    std::u16string out;
    while (*s) out.push_back(*s++);
    return out;
}

// Splits a subkey path into its levels; empty levels (doubled or trailing separators)
// are ignored, as the documented form never has them.
std::vector<std::u16string> SplitPath(const std::u16string& path) {
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (char16_t c : path) {
        if (c == u'\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The last level has no separator behind it, so it is still in `cur` when the loop ends.
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

std::u16string Folded(const std::u16string& name) {
    std::u16string folded = name;
    for (char16_t& c : folded) c = Fold(c);
    return folded;
}

KeyPtr FindChild(const Key* k, const std::u16string& name) {
    auto it = k->childByName.find(Folded(name));
    return it == k->childByName.end() ? nullptr : it->second->shared_from_this();
}

Value* FindValue(Key* k, const std::u16string& name) {
    auto it = k->valueByName.find(Folded(name));
    if (it != k->valueByName.end()) return &k->values[it->second];
    return nullptr;
}

int RootIndex(HKEY h) {
    // Only the low half is compared with kRoots, so 0xFFFFFFFF80000002 and 0x80000002 both give
    // index 0. The shift test below turns away table handles: 0x40000000 >> 31 is 0.
    ULONG_PTR v = reinterpret_cast<ULONG_PTR>(h) & 0xFFFFFFFFu;
    // Predefined keys are sign-extended 32-bit values.
    if ((reinterpret_cast<ULONG_PTR>(h) >> 31) == 0) return -1;
    for (size_t i = 0; i < kRootCount; ++i)
        if (kRoots[i].value == v) return static_cast<int>(i);
    return -1;
}

bool IsPredefined(HKEY h) { return RootIndex(h) >= 0; }

// Resolves a handle to its key and the rights it was opened with. Caller holds the lock.
LSTATUS Resolve(Registry& r, HKEY h, KeyPtr* key, REGSAM* access) {
    // Predefined handles skip the table. They carry full rights, need no opening, and still work
    // after RegistryClear because they look up the current root on each call.
    int root = RootIndex(h);
    if (root >= 0) {
        *key = r.roots[root];
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    auto it = r.handles.find(reinterpret_cast<ULONG_PTR>(h));
    if (it == r.handles.end()) return ERROR_INVALID_HANDLE;
    // Checked here once for all callers, so no call works on a key that has left the tree. The
    // outputs are left unset on this and the previous error.
    if (it->second.key->deleted) return ERROR_KEY_DELETED;
    *key = it->second.key;
    *access = it->second.access;
    return ERROR_SUCCESS;
}

// Each open gets an entry of its own, even for a key that is already open, and each needs its own
// RegCloseKey.
HKEY NewHandle(Registry& r, const KeyPtr& key, REGSAM access) {
    ULONG_PTR v = r.nextHandle;
    r.nextHandle += kHandleStep;
    r.handles[v] = OpenKey{key, access};
    return reinterpret_cast<HKEY>(v);
}

// The rights a handle gets: the generic groups expanded, MAXIMUM_ALLOWED gives all that
// the key allows, and a read-only key refuses any right that changes it.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE;
// Has compares under this mask, so standard rights such as READ_CONTROL, which KEY_READ and
// KEY_WRITE bring along, play no part in the check.
constexpr REGSAM kSpecificRights = 0x3F;

LSTATUS GrantAccess(const Key& key, REGSAM desired, REGSAM* granted) {
    REGSAM want = desired;
    // The generic bits add up: GENERIC_READ | GENERIC_WRITE ends as KEY_READ | KEY_WRITE. They are
    // then stripped, so the stored mask names only concrete rights, the form Has can test.
    if (want & GENERIC_ALL) want |= KEY_ALL_ACCESS;
    if (want & GENERIC_READ) want |= KEY_READ;
    if (want & GENERIC_WRITE) want |= KEY_WRITE;
    if (want & GENERIC_EXECUTE) want |= KEY_EXECUTE;
    want &= ~static_cast<REGSAM>(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
    // With MAXIMUM_ALLOWED the caller takes what it can get, so a read-only key grants the rights
    // that are left instead of failing.
    if (want & MAXIMUM_ALLOWED) {
        REGSAM all = KEY_ALL_ACCESS;
        if (key.readOnly) all &= ~kWriteRights;
        *granted = (want & ~static_cast<REGSAM>(MAXIMUM_ALLOWED)) | all;
        // Rights named beside MAXIMUM_ALLOWED are still demands. On a read-only key,
        // MAXIMUM_ALLOWED alone succeeds, but MAXIMUM_ALLOWED | KEY_SET_VALUE puts a write right
        // back into the result and is denied.
        if (key.readOnly && (*granted & kWriteRights)) return ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
    }
    // Without MAXIMUM_ALLOWED it is all or nothing: one write right in the request, such as those
    // inside KEY_ALL_ACCESS, refuses the open, while KEY_READ passes.
    if (key.readOnly && (want & kWriteRights)) return ERROR_ACCESS_DENIED;
    *granted = want;
    return ERROR_SUCCESS;
}

// The key and every key below it, without a call for each level.
void MarkDeleted(Key* k) {
    std::vector<Key*> pending{k};
    while (!pending.empty()) {
        Key* at = pending.back();
        pending.pop_back();
        at->deleted = true;
        for (KeyPtr& c : at->children) pending.push_back(c.get());
    }
}

// Every bit asked for must be there. A KEY_READ handle (0x20019) has 0x19 under the mask, so
// KEY_QUERY_VALUE (1) passes and KEY_SET_VALUE (2) fails. A right with no bit under the mask would
// pass for any handle, so ask only for key-specific ones.
bool Has(REGSAM access, REGSAM right) { return (access & right & kSpecificRights) == (right & kSpecificRights); }

// Resolves a handle that must carry `right`. Caller holds the lock.
LSTATUS ResolveFor(Registry& r, HKEY h, REGSAM right, KeyPtr* key) {
    REGSAM access = 0;
    LSTATUS st = Resolve(r, h, key, &access);
    if (st != ERROR_SUCCESS) return st;
    // *key is already filled when access is denied, so callers must go by the status and not by
    // the pointer.
    return Has(access, right) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Resolves a handle whose key's values are about to change. Caller holds the lock.
LSTATUS ResolveForValueChange(Registry& r, HKEY h, KeyPtr* key) {
    LSTATUS st = ResolveFor(r, h, KEY_SET_VALUE, key);
    if (st != ERROR_SUCCESS) return st;
    // The handle's right is not enough. It may have been granted before the key became read-only,
    // and a predefined handle carries all rights regardless, so the key's present state has the
    // last word.
    return (*key)->readOnly ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Adds a new, empty subkey below `parent`.
KeyPtr AddChild(Key* parent, const std::u16string& name) {
    KeyPtr child = std::make_shared<Key>();
    child->name = name;
    child->parent = parent;
    Touch(child.get());
    parent->children.push_back(child);
    parent->childByName[Folded(name)] = child.get();
    return child;
}

// Takes a key out of its parent; handles still open on it (or below it) see it deleted.
void Unlink(Key* k) {
    Key* parent = k->parent;
    auto it = std::find_if(parent->children.begin(), parent->children.end(),
                           [&](const KeyPtr& c) { return c.get() == k; });
    MarkDeleted(k);
    parent->childByName.erase(Folded(k->name));
    k->parent = nullptr;
    parent->children.erase(it);  // may free k: last
}

Value* FindOrAddValue(Key* k, const std::u16string& name) {
    Value* v = FindValue(k, name);
    if (v) return v;
    k->valueByName[Folded(name)] = k->values.size();
    k->values.push_back(Value{name, REG_NONE, {}});
    return &k->values.back();
}

// Removes the named value; false when the key has none of that name.
bool EraseValue(Key* k, const std::u16string& name) {
    auto it = std::find_if(k->values.begin(), k->values.end(),
                           [&](const Value& v) { return SameName(v.name, name); });
    if (it == k->values.end()) return false;
    const size_t at = static_cast<size_t>(it - k->values.begin());
    k->valueByName.erase(Folded(it->name));
    k->values.erase(it);
    for (size_t i = at; i < k->values.size(); ++i) k->valueByName[Folded(k->values[i].name)] = i;
    return true;
}

// Writes a name into a caller's buffer of *cch characters (NUL included); on success
// *cch becomes the characters written without the NUL.
LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD cch) {
    if (!cch) return ERROR_INVALID_PARAMETER;
    // The terminator must fit too: the name "Run" needs *cch of at least 4 and returns 3. A buffer
    // that is too small leaves *cch as it was, so unlike CopyData this does not tell the caller
    // the size to use.
    if (!buffer || *cch < name.size() + 1) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Data out-parameters of RegQueryValueExW / RegEnumValueW.
LSTATUS CopyData(const Value& v, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    if (data && !cbData) return ERROR_INVALID_PARAMETER;
    // Set before the size checks, so the caller learns the type from a pure size query and from
    // ERROR_MORE_DATA as well.
    if (type) *type = v.type;
    if (!cbData) return ERROR_SUCCESS;
    DWORD size = static_cast<DWORD>(v.data.size());
    // No buffer but a size pointer is the size query: it succeeds and reports the bytes needed.
    if (!data) {
        *cbData = size;
        return ERROR_SUCCESS;
    }
    // The needed size is reported and no partial data is written, so the caller can allocate and
    // call again.
    if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    // An empty vector may return a null pointer from data(), which memcpy must not be given even
    // for zero bytes.
    if (size) std::memcpy(data, v.data.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

// Opens or creates the path below `base`. Caller holds the lock.
LSTATUS WalkOrCreate(const KeyPtr& base, REGSAM baseAccess, const std::u16string& path, bool create,
                     KeyPtr* out, bool* created) {
    KeyPtr cur = base;
    *created = false;
    for (const std::u16string& part : SplitPath(path)) {
        if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
        // Existing levels are passed through without a check of rights or read-only state; those
        // matter only where a level has to be made.
        KeyPtr next = FindChild(cur.get(), part);
        if (!next) {
            if (!create) return ERROR_FILE_NOT_FOUND;
            // Creating below the caller's own key needs its create right; deeper levels
            // are keys this call made or found, whose own read-only state decides.
            if (cur == base && !Has(baseAccess, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            // This covers the base as well: its handle may hold the create right from before the
            // key was marked read-only.
            if (cur->readOnly) return ERROR_ACCESS_DENIED;
            next = AddChild(cur.get(), part);
            Touch(cur.get());
            *created = true;
        }
        cur = next;
    }
    *out = cur;
    // An empty path ends here at once, with the base itself as the result and `created` false.
    return ERROR_SUCCESS;
}

// Resolves a handle and then the subkey path below it. Caller holds the lock.
LSTATUS ResolvePath(Registry& r, HKEY h, LPCWSTR subKey, bool create, KeyPtr* key,
                    bool* created) {
    KeyPtr base;
    REGSAM baseAccess = 0;
    LSTATUS st = Resolve(r, h, &base, &baseAccess);
    if (st != ERROR_SUCCESS) return st;
    // A null subkey is read as an empty path, so callers that must refuse null have to do it
    // before they get here.
    return WalkOrCreate(base, baseAccess, FromW(subKey), create, key, created);
}

LSTATUS OpenOrCreate(HKEY hKey, LPCWSTR subKey, REGSAM desired, bool create, PHKEY result,
                     LPDWORD disposition) {
    // Tested before the walk, so that a call with nowhere to put the handle creates no keys.
    if (!result) return ERROR_INVALID_PARAMETER;
    Registry& r = Reg();
    // Held from the walk until the handle is in the table. If it were released between, another
    // thread could delete the key before the handle refers to it.
    std::lock_guard<std::mutex> guard(r.lock);
    KeyPtr key;
    bool created = false;
    LSTATUS st = ResolvePath(r, hKey, subKey, create, &key, &created);
    if (st != ERROR_SUCCESS) return st;
    REGSAM granted = 0;
    // A key this call has just made is not read-only, so it cannot be refused here. A refusal thus
    // concerns a key that already existed, and leaves nothing new in the tree.
    st = GrantAccess(*key, desired, &granted);
    if (st != ERROR_SUCCESS) return st;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(r, key, granted);
    return ERROR_SUCCESS;
}

// An empty path on a predefined key hands that key back, as documented.
bool HandsBackPredefined(HKEY hKey, LPCWSTR subKey, PHKEY result) {
    // No table entry is made, which is why RegCloseKey accepts a predefined key and does nothing.
    // A null `result` falls through to OpenOrCreate, which rejects it.
    if (!result || (subKey && *subKey) || !IsPredefined(hKey)) return false;
    *result = hKey;
    return true;
}

}  // namespace

// ---- Failure injection ----------------------------------------------------------------------

namespace {

// The n-th registry call from now fails with a chosen error before it looks at anything
// (RegCloseKey is not counted: closing cannot fail for a key that was opened).
sim::CallFailure<LSTATUS>& InjectedFailure() {
    static auto* failure = new sim::CallFailure<LSTATUS>;
    return *failure;
}

// A counter and not a flag, so that nested objects work; per thread, so that other threads' calls
// still count towards the injected failure.
thread_local int tOwnCalls = 0;  // RegistryOwnCalls alive on this thread

// While an own call is alive, Take is not even reached, so such calls do not use up the count
// towards the n-th one.
LSTATUS TakeInjectedFailure() { return tOwnCalls > 0 ? ERROR_SUCCESS : InjectedFailure().Take(); }

}  // namespace

namespace sim {

void RegistryFailNth(unsigned n, LSTATUS error) { InjectedFailure().Arm(n, error); }

// Constructor and destructor must run on the same thread, as each changes the counter of the
// thread it runs on.
RegistryOwnCalls::RegistryOwnCalls() { ++tOwnCalls; }

RegistryOwnCalls::~RegistryOwnCalls() { --tOwnCalls; }

bool RegistryFailPending() { return InjectedFailure().Pending(); }

}  // namespace sim

// ---- The Win32 calls ---------------------------------------------------------------------

LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    // ERROR_SUCCESS is zero, so the condition holds only for a real error. Taking the failure
    // before the arguments are looked at means that calls with bad arguments are counted too.
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    if (HandsBackPredefined(hKey, lpSubKey, phkResult)) return ERROR_SUCCESS;
    // This older call has no access parameter, so it asks for whatever the key allows. It
    // therefore also opens a read-only key, with reduced rights.
    return OpenOrCreate(hKey, lpSubKey, MAXIMUM_ALLOWED, true, phkResult, nullptr);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    // Null is refused, but an empty string is not: it gives a new handle on hKey itself. For a
    // predefined key, too, that is a table handle, which has to be closed.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return OpenOrCreate(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    if (HandsBackPredefined(hKey, lpSubKey, phkResult)) return ERROR_SUCCESS;
    // Without creation, the first missing level ends the walk with ERROR_FILE_NOT_FOUND.
    return OpenOrCreate(hKey, lpSubKey, MAXIMUM_ALLOWED, false, phkResult, nullptr);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    if (HandsBackPredefined(hKey, lpSubKey, phkResult)) return ERROR_SUCCESS;
    // The new handle gets the rights asked for here, whatever hKey was opened with. An empty path
    // on an ordinary handle is thus a way to get a second handle with other rights on the same
    // key.
    return OpenOrCreate(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    // Goes to the table directly instead of through Resolve, so that a handle on a deleted key can
    // still be closed; this may drop the last reference and free the key. A second close of the
    // same handle gives ERROR_INVALID_HANDLE.
    return r.handles.erase(reinterpret_cast<ULONG_PTR>(hKey)) ? ERROR_SUCCESS
                                                               : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    KeyPtr key;
    LSTATUS st = ResolveFor(r, hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (st != ERROR_SUCCESS) return st;
    // Callers count up from 0 until this status. Indexes follow creation order, and a deleted
    // child moves the later ones down by one.
    if (dwIndex >= key->children.size()) return ERROR_NO_MORE_ITEMS;
    const Key& child = *key->children[dwIndex];
    st = CopyName(child.name, lpName, lpcchName);
    if (st != ERROR_SUCCESS) return st;
    // Keys have no class here, so the answer is an empty string, which still needs room for its
    // terminator.
    if (lpClass && lpcchClass) {
        if (*lpcchClass < 1) return ERROR_MORE_DATA;
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime) *lpftLastWriteTime = child.lastWrite;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    // RegEnumKeyExW writes the length back, so it gets a local copy. The injected failure is taken
    // inside that call; taking it here as well would count one call twice.
    DWORD cch = cchName;
    return RegEnumKeyExW(hKey, dwIndex, lpName, &cch, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                             LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    KeyPtr key;
    LSTATUS st = ResolveFor(r, hKey, KEY_QUERY_VALUE, &key);
    if (st != ERROR_SUCCESS) return st;
    if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = key->values[dwIndex];
    st = CopyName(v.name, lpValueName, lpcchValueName);
    if (st != ERROR_SUCCESS) return st;
    // By now the name length has been overwritten, so after ERROR_MORE_DATA for the data the
    // caller must reset it. With room for 256 and the name "Path", it now reads 4, and a retry
    // with 4 fails because the name needs 5.
    return CopyData(v, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    KeyPtr key;
    LSTATUS st = ResolveFor(r, hKey, KEY_QUERY_VALUE, &key);
    if (st != ERROR_SUCCESS) return st;
    const Value* v = FindValue(key.get(), FromW(lpValueName));
    // The default value is no exception: if it was not set, querying it fails in the same way.
    if (!v) return ERROR_FILE_NOT_FOUND;
    return CopyData(*v, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    // Null data with a zero size is accepted and stores an empty value.
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    std::u16string name = FromW(lpValueName);
    // Checked before the lock and the lookup, so an overlong name is reported even when the handle
    // is bad.
    if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    KeyPtr key;
    LSTATUS st = ResolveForValueChange(r, hKey, &key);
    if (st != ERROR_SUCCESS) return st;
    Value* v = FindOrAddValue(key.get(), name);
    v->type = dwType;
    // The bytes are copied, so the caller may reuse its buffer. The old data goes entirely, even
    // when the new data is shorter.
    v->data.assign(lpData, lpData + cbData);
    Touch(key.get());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    std::u16string name = FromW(lpValueName);
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    KeyPtr key;
    LSTATUS st = ResolveForValueChange(r, hKey, &key);
    if (st != ERROR_SUCCESS) return st;
    // Returns before Touch, so a failed delete does not change the key's write time.
    if (!EraseValue(key.get(), name)) return ERROR_FILE_NOT_FOUND;
    Touch(key.get());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    // An empty string is allowed and names hKey itself, so a key can be deleted through its own
    // handle.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    KeyPtr key;
    bool created = false;
    LSTATUS st = ResolvePath(r, hKey, lpSubKey, false, &key, &created);
    if (st != ERROR_SUCCESS) return st;
    // NT deletes only leaves, and never a root.
    if (!key->parent || !key->children.empty() || key->readOnly) return ERROR_ACCESS_DENIED;
    // Read before Unlink clears it, as it is still needed for the write time. The parent stays
    // alive because it is still in the tree.
    Key* parent = key->parent;
    if (parent->readOnly) return ERROR_ACCESS_DENIED;
    Unlink(key.get());
    Touch(parent);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime) {
    if (LSTATUS failed = TakeInjectedFailure()) return failed;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    KeyPtr key;
    LSTATUS st = ResolveFor(r, hKey, KEY_QUERY_VALUE, &key);
    if (st != ERROR_SUCCESS) return st;
    if (lpClass && lpcchClass) {
        if (*lpcchClass < 1) return ERROR_MORE_DATA;
        lpClass[0] = 0;
    }
    if (lpcchClass) *lpcchClass = 0;
    // Names are measured in characters without the terminator, data in bytes. Subkeys "Run" and
    // "Setup" give 5, so a caller needs a name buffer of 6.
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const KeyPtr& c : key->children) maxSub = std::max<DWORD>(maxSub, c->name.size());
    for (const Value& v : key->values) {
        maxName = std::max<DWORD>(maxName, v.name.size());
        maxData = std::max<DWORD>(maxData, v.data.size());
    }
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(key->children.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(key->values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = key->lastWrite;
    return ERROR_SUCCESS;
}

// ---- The .reg text form --------------------------------------------------------------------
namespace {

// The loader demands this exact text, so changing it makes files saved earlier unreadable.
constexpr char kRegHeader[] = "Windows Registry Editor Version 5.00";

std::string Utf8(const std::u16string& s) { return resimage::Utf16ToUtf8(s); }

bool IsLoneSurrogate(const std::u16string& s, size_t i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00) return !(i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000);
    if (c >= 0xDC00 && c < 0xE000) return !(i > 0 && s[i - 1] >= 0xD800 && s[i - 1] < 0xDC00);
    return false;
}

// What the .reg form cannot hold in a name: a line break ends the line, a lone half of a
// surrogate pair has no UTF-8 form, and a NUL (which only an imported file can put in a
// name) is no text. Such a character gets an escape of our own, "n", "r", "0" or "uXXXX"
// written after `lead`; everything else is written as it is, in UTF-8.
std::string EscapeName(const std::u16string& s, const char* lead, bool quoted) {
    std::string out;
    size_t plain = 0;  // start of the run not yet written
    auto flush = [&](size_t end) {
        out += Utf8(s.substr(plain, end - plain));
        plain = end + 1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c == u'\n' || c == u'\r' || c == 0) {
            flush(i);
            out += std::string(lead) + (c == u'\n' ? "n" : c == u'\r' ? "r" : "0");
        } else if (IsLoneSurrogate(s, i)) {
            flush(i);
            char hex[8];
            std::snprintf(hex, sizeof hex, "u%04X", static_cast<unsigned>(c));
            out += lead;
            out += hex;
        } else if (quoted && (c == u'\\' || c == u'"')) {
            flush(i);
            out += '\\';
            out.push_back(static_cast<char>(c));
        }
    }
    flush(s.size());
    return out;
}

std::string QuoteReg(const std::u16string& s) { return "\"" + EscapeName(s, "\\", true) + "\""; }

// Key names cannot hold a backslash, so a level never is empty: in a key path a doubled
// backslash starts our escape.
std::string KeyLevel(const std::u16string& name) { return EscapeName(name, "\\\\", false); }

// A REG_SZ prints as a quoted string only when that form gives back the same bytes:
// whole characters, one terminator at the end, nothing that would break the line.
bool PrintableString(const Value& v, std::u16string* text) {
    // Less than two bytes leaves no room for a terminator, and an odd count would lose its last
    // byte. Both go to the hex form.
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    size_t n = v.data.size() / 2;
    text->clear();
    for (size_t i = 0; i < n; ++i) {
        // Data is little-endian UTF-16. The bytes 41 00 00 00 give 'A' and then the final zero, so
        // the text is "A"; 00 00 alone gives an empty string.
        char16_t c = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        // Decides the result at the last unit. A string stored without its terminator fails here,
        // because ParseValueData would add one on the way back.
        if (i == n - 1) return c == 0;
        if (c == 0 || c == u'\r' || c == u'\n') return false;
        // Whole surrogate pairs take the hex form too, as no pairing is checked here.
        if (c >= 0xD800 && c < 0xE000) return false;  // keep lone surrogates exact via hex
        text->push_back(c);
    }
    return false;
}

void AppendHex(std::string& line, const std::vector<uint8_t>& data) {
    // regedit wraps long hex lists at about 80 columns with a trailing backslash.
    static const char* kDigits = "0123456789abcdef";
    // Starts at the width of the name and prefix, so a long name makes the first line wrap sooner.
    size_t column = line.size();
    for (size_t i = 0; i < data.size(); ++i) {
        line.push_back(kDigits[data[i] >> 4]);
        line.push_back(kDigits[data[i] & 15]);
        column += 2;
        // No comma follows the last byte, and a wrap comes only after a comma: ParseRegText joins
        // lines only where the backslash stands behind ',' or ':'.
        if (i + 1 < data.size()) {
            line.push_back(',');
            ++column;
            // A continuation line starts at column 2 and grows by 3 per byte, so it breaks after
            // 25 bytes, at 2 + 75 = 77.
            if (column > 76) {
                line += "\\\n  ";
                column = 2;
            }
        }
    }
}

std::string ValueLine(const Value& v) {
    // The default value is a bare @. A value really named "@" is written in quotes, so the two
    // stay apart on reading.
    std::string line = v.name.empty() ? "@" : QuoteReg(v.name);
    line.push_back('=');
    std::u16string text;
    if (PrintableString(v, &text)) {
        line += QuoteReg(text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        // The bytes 2a 00 00 00 print as dword:0000002a. The top byte is widened to unsigned
        // first, as shifting it as an int could reach the sign bit.
        uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                     (static_cast<uint32_t>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        line += buf;
    } else {
        // Data that does not fit its type's short form ends here with its type number kept: a
        // REG_DWORD of three bytes becomes hex(4):, an unterminated REG_SZ hex(1):.
        if (v.type == REG_BINARY) {
            line += "hex:";
        } else {
            char buf[24];
            std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
            line += buf;
        }
        AppendHex(line, v.data);
    }
    return line;
}

// A root and the keys below it, each before its children, in creation order; a loop with
// its own stack rather than a call for each level.
void ExportKey(const Key& root, const std::string& rootPath, std::string& out) {
    std::vector<std::pair<const Key*, std::string>> pending{{&root, rootPath}};
    while (!pending.empty()) {
        const Key* k = pending.back().first;
        const std::string path = std::move(pending.back().second);
        pending.pop_back();
        if (k != &root || !k->values.empty()) {
            out += "[" + path + "]\n";
            for (const Value& v : k->values) out += ValueLine(v) + "\n";
            out += "\n";
        }
        for (auto c = k->children.rbegin(); c != k->children.rend(); ++c) {
            pending.emplace_back(c->get(), path + "\\" + KeyLevel((*c)->name));
        }
    }
}

// One parsed step of an import, applied only when the whole text parsed.
// The path is the key line's, shared by the values under it.
using KeyPath = std::shared_ptr<const std::vector<std::u16string>>;
struct ImportOp {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    int root;
    KeyPath path;
    // Used for the two value steps only, and a deletion reads just its name.
    Value value;
};

struct ImportError {
    // Counted from 1 in the text as given. For a joined hex list it is the line the value starts
    // on.
    size_t line;
    std::string what;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(const std::string& s, size_t i) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    return i;
}

void TrimBlanksRight(std::string& s) {
    while (!s.empty() && IsBlank(s.back())) s.pop_back();
}

// One to eight hex digits: what fits a DWORD.
bool IsHexDword(const std::string& s) {
    // Callers pass the text to std::stoul next, which would throw on an empty string or a number
    // out of range. Demanding digits alone also keeps out the signs, blanks and 0x prefix that
    // stoul would accept.
    return !s.empty() && s.size() <= 8 &&
           std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool ParseHexList(const std::string& s, std::vector<uint8_t>* out) {
    out->clear();
    size_t i = 0;
    auto skip = [&] { i = SkipBlanks(s, i); };
    skip();
    // An empty list is valid, so a value without data, written as "hex:", comes back with zero
    // bytes.
    if (i == s.size()) return true;
    while (true) {
        skip();
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
            // Each digit shifts the earlier one up: "1f" gives 1 * 16 + 15 = 31.
            v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(s[i]))
                                                   ? s[i] - '0'
                                                   : (std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10));
            ++i;
        }
        // A byte is one or two digits. This refuses "1ff" and also an empty place, as in "01,,02".
        if (i == start || i - start > 2) return false;
        out->push_back(static_cast<uint8_t>(v));
        skip();
        if (i == s.size()) return true;
        if (s[i] != ',') return false;
        ++i;
        skip();
        if (i == s.size()) return true;  // a trailing comma is tolerated
    }
}

// Four hex digits of a "\\uXXXX" escape at s[i]; false when they are not there.
bool ParseUnit(const std::string& s, size_t i, char16_t* unit) {
    if (i + 4 > s.size()) return false;
    unsigned value = 0;
    for (size_t k = i; k < i + 4; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        if (!std::isxdigit(c)) return false;
        value = value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    *unit = static_cast<char16_t>(value);
    return true;
}

// Text between escapes is UTF-8; the escapes stand for single UTF-16 units.
bool AppendUtf8(const std::string& raw, std::u16string* out, std::string* why) {
    std::u16string units;
    if (!resimage::Utf8ToUtf16(raw, &units)) {
        *why = "string is not valid UTF-8";
        return false;
    }
    *out += units;
    return true;
}

// Reads a quoted string starting at s[i] == '"'; leaves i after the closing quote. Besides
// the standard \\ and \", the escapes of our own names: \n, \r, \t, \0 and \uXXXX.
bool ParseQuoted(const std::string& s, size_t& i, std::u16string* out, std::string* why) {
    std::string raw;
    out->clear();
    ++i;
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c == '\\') {
            if (i == s.size()) break;
            char e = s[i++];
            switch (e) {
                case '\\': raw.push_back('\\'); break;
                case '"': raw.push_back('"'); break;
                case 'n': raw.push_back('\n'); break;
                case 'r': raw.push_back('\r'); break;
                case 't': raw.push_back('\t'); break;
                case '0': raw.push_back('\0'); break;
                case 'u': {
                    char16_t unit;
                    if (!ParseUnit(s, i, &unit)) {
                        *why = "\\u needs four hex digits";
                        return false;
                    }
                    if (!AppendUtf8(raw, out, why)) return false;
                    raw.clear();
                    out->push_back(unit);
                    i += 4;
                    break;
                }
                default:
                    *why = std::string("unknown escape \\") + e;
                    return false;
            }
        } else {
            raw.push_back(c);
        }
    }
    if (i == s.size()) {
        *why = "unterminated string";
        return false;
    }
    ++i;
    return AppendUtf8(raw, out, why);
}

// A key path: levels apart by one backslash; a doubled backslash followed by n, r, 0 or uXXXX
// is a character of the level (KeyLevel), any other doubling an empty level, ignored.
bool ParseKeyPath(const std::string& text, int* root, std::vector<std::u16string>* path) {
    std::vector<std::u16string> parts;
    std::u16string level;
    std::string raw;
    std::string why;
    auto endLevel = [&]() {
        if (!AppendUtf8(raw, &level, &why)) return false;
        raw.clear();
        if (!level.empty()) parts.push_back(level);
        level.clear();
        return true;
    };
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            raw.push_back(text[i++]);
            continue;
        }
        size_t run = 0;
        while (i + run < text.size() && text[i + run] == '\\') ++run;
        i += run;
        char16_t unit = 0;
        size_t escape = 0;  // the characters after the doubled backslash that make the escape
        if (run >= 2 && i < text.size()) {
            if (text[i] == 'n' || text[i] == 'r' || text[i] == '0') {
                unit = text[i] == 'n' ? u'\n' : text[i] == 'r' ? u'\r' : u'\0';
                escape = 1;
            } else if (text[i] == 'u' && ParseUnit(text, i + 1, &unit)) {
                escape = 5;
            }
        }
        if ((escape == 0 || run > 2) && !endLevel()) return false;
        if (escape == 0) continue;
        if (!AppendUtf8(raw, &level, &why)) return false;
        raw.clear();
        level.push_back(unit);
        i += escape;
    }
    if (!endLevel() || parts.empty()) return false;
    *root = -1;
    for (size_t i = 0; i < kRootCount; ++i)
        if (SameName(RootName(i), parts[0])) *root = static_cast<int>(i);
    if (*root < 0) return false;
    path->assign(parts.begin() + 1, parts.end());
    for (const std::u16string& p : *path)
        if (p.size() > kMaxKeyName) return false;
    return true;
}

bool ParseValueData(const std::string& rhs, Value* v, std::string* why) {
    if (!rhs.empty() && rhs[0] == '"') {
        size_t i = 0;
        std::u16string text;
        if (!ParseQuoted(rhs, i, &text, why)) return false;
        i = SkipBlanks(rhs, i);
        if (i != rhs.size()) {
            *why = "text after the string";
            return false;
        }
        v->type = REG_SZ;
        v->data.clear();
        // Rebuilds the stored form of a REG_SZ, which is little-endian UTF-16 with a terminator:
        // "A" becomes 41 00 00 00. PrintableString is the counterpart and accepts exactly such
        // data.
        for (char16_t c : text) {
            v->data.push_back(static_cast<uint8_t>(c));
            v->data.push_back(static_cast<uint8_t>(c >> 8));
        }
        v->data.push_back(0);
        v->data.push_back(0);
        return true;
    }
    if (rhs.rfind("dword:", 0) == 0) {
        std::string digits = rhs.substr(6);
        TrimBlanksRight(digits);
        if (!IsHexDword(digits)) {
            *why = "bad dword value";
            return false;
        }
        uint32_t d = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
        v->type = REG_DWORD;
        // Low byte first, the order in which ValueLine reads them: dword:0000002a gives 2a 00 00
        // 00.
        v->data = {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8),
                   static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 24)};
        return true;
    }
    if (rhs.rfind("hex", 0) == 0) {
        size_t i = 3;
        DWORD type = REG_BINARY;
        if (i < rhs.size() && rhs[i] == '(') {
            size_t close = rhs.find(')', i);
            // A missing ')' leaves `t` empty, which IsHexDword refuses, so `close` is a real
            // position when it is used below.
            std::string t = close == std::string::npos ? "" : rhs.substr(i + 1, close - i - 1);
            if (!IsHexDword(t)) {
                *why = "bad hex type";
                return false;
            }
            // Any type number is kept, known or not: hex(7) gives type 7. Plain "hex:" stays
            // REG_BINARY.
            type = static_cast<DWORD>(std::stoul(t, nullptr, 16));
            i = close + 1;
        }
        if (i >= rhs.size() || rhs[i] != ':') {
            *why = "expected ':' after hex";
            return false;
        }
        if (!ParseHexList(rhs.substr(i + 1), &v->data)) {
            *why = "bad hex list";
            return false;
        }
        v->type = type;
        return true;
    }
    *why = "unknown value form";
    return false;
}

bool ParseRegText(const std::string& input, std::vector<ImportOp>* ops, ImportError* err) {
    std::string text = input;
    // regedit itself writes UTF-16LE with a byte-order mark; we write UTF-8.
    if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF && static_cast<uint8_t>(text[1]) == 0xFE) {
        std::u16string w;
        for (size_t i = 2; i + 1 < text.size(); i += 2)
            w.push_back(static_cast<char16_t>(static_cast<uint8_t>(text[i]) |
                                              (static_cast<uint8_t>(text[i + 1]) << 8)));
        text = Utf8(w);
    } else if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }

    // Physical lines, joined where a hex list continues with a trailing backslash.
    std::vector<std::pair<size_t, std::string>> lines;
    {
        std::istringstream in(text);
        std::string line;
        size_t number = 0;
        std::string pending;
        size_t pendingLine = 0;
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!pending.empty()) {
                size_t k = line.find_first_not_of(" \t");
                line = pending + (k == std::string::npos ? "" : line.substr(k));
                pending.clear();
            } else {
                pendingLine = number;
                // A comment is one line, whatever it ends with.
                size_t first = line.find_first_not_of(" \t");
                if (first != std::string::npos && line[first] == ';') {
                    lines.emplace_back(pendingLine, line);
                    continue;
                }
            }
            // Only hex lists wrap, and regedit breaks them after a comma.
            if (line.size() >= 2 && line.back() == '\\' &&
                (line[line.size() - 2] == ',' || line[line.size() - 2] == ':')) {
                line.pop_back();
                pending = line;
                continue;
            }
            lines.emplace_back(pendingLine, line);
        }
        if (!pending.empty()) lines.emplace_back(pendingLine, pending);
    }

    size_t idx = 0;
    while (idx < lines.size() && lines[idx].second.find_first_not_of(" \t") == std::string::npos) ++idx;
    if (idx == lines.size() || lines[idx].second != kRegHeader) {
        *err = {idx < lines.size() ? lines[idx].first : 1, std::string("expected \"") + kRegHeader + "\""};
        return false;
    }
    ++idx;
    bool inKey = false;  // values before any section, or after a deleted key, are errors
    int root = -1;
    KeyPath path;
    for (; idx < lines.size(); ++idx) {
        size_t number = lines[idx].first;
        const std::string& raw = lines[idx].second;
        size_t b = raw.find_first_not_of(" \t");
        if (b == std::string::npos || raw[b] == ';') continue;
        std::string line = raw.substr(b);
        TrimBlanksRight(line);
        if (line[0] == '[') {
            if (line.back() != ']') {
                *err = {number, "key line must end with ']'"};
                return false;
            }
            std::string body = line.substr(1, line.size() - 2);
            bool remove = !body.empty() && body[0] == '-';
            if (remove) body.erase(0, 1);
            std::vector<std::u16string> levels;
            if (!ParseKeyPath(body, &root, &levels)) {
                *err = {number, "bad key path \"" + body + "\""};
                return false;
            }
            if (levels.size() > kMaxKeyDepth) {
                *err = {number, "the key lies " + std::to_string(levels.size()) + " levels deep; a registry has at most " +
                                    std::to_string(kMaxKeyDepth)};
                return false;
            }
            path = std::make_shared<const std::vector<std::u16string>>(std::move(levels));
            ImportOp op{remove ? ImportOp::DeleteKey : ImportOp::CreateKey, root, path, {}};
            ops->push_back(std::move(op));
            inKey = !remove;
            continue;
        }
        if (!inKey) {
            *err = {number, "value outside a key"};
            return false;
        }
        Value v;
        size_t i = 0;
        std::string why;
        if (line[0] == '@') {
            i = 1;
        } else if (line[0] == '"') {
            if (!ParseQuoted(line, i, &v.name, &why)) {
                *err = {number, why};
                return false;
            }
            if (v.name.size() > kMaxValueName) {
                *err = {number, "value name too long"};
                return false;
            }
        } else {
            *err = {number, "expected a value name or a key"};
            return false;
        }
        i = SkipBlanks(line, i);
        if (i >= line.size() || line[i] != '=') {
            *err = {number, "expected '='"};
            return false;
        }
        ++i;
        i = SkipBlanks(line, i);
        std::string rhs = line.substr(i);
        if (rhs == "-") {
            ops->push_back(ImportOp{ImportOp::DeleteValue, root, path, std::move(v)});
            continue;
        }
        if (!ParseValueData(rhs, &v, &why)) {
            *err = {number, why};
            return false;
        }
        ops->push_back(ImportOp{ImportOp::SetValue, root, path, std::move(v)});
    }
    return true;
}

// Import is the machine's own hand: it ignores read-only marks. Caller holds the lock.
Key* ImportWalk(Registry& r, int root, const std::vector<std::u16string>& path, bool create) {
    Key* cur = r.roots[root].get();
    for (const std::u16string& part : path) {
        KeyPtr next = FindChild(cur, part);
        if (!next) {
            if (!create) return nullptr;
            next = AddChild(cur, part);
        }
        // `next` lets go of its reference at the end of this round, but the tree still owns the
        // key and the lock keeps others from removing it.
        cur = next.get();
    }
    return cur;
}

// The key the last step reached, for the values under one key line.
struct ImportCursor {
    const std::vector<std::u16string>* path = nullptr;
    int root = -1;
    Key* key = nullptr;
};

Key* ImportKey(Registry& r, const ImportOp& op, bool create, ImportCursor* cursor) {
    if (cursor->path == op.path.get() && cursor->root == op.root && cursor->key) return cursor->key;
    Key* k = ImportWalk(r, op.root, *op.path, create);
    *cursor = {op.path.get(), op.root, k};
    return k;
}

void ImportApply(Registry& r, const ImportOp& op, ImportCursor* cursor) {
    switch (op.kind) {
        case ImportOp::CreateKey:
            ImportKey(r, op, true, cursor);
            break;
        case ImportOp::DeleteKey: {
            Key* k = ImportWalk(r, op.root, *op.path, false);
            *cursor = {};
            if (k && k->parent) Unlink(k);
            break;
        }
        case ImportOp::SetValue: {
            Key* k = ImportKey(r, op, true, cursor);
            Value* v = FindOrAddValue(k, op.value.name);
            v->type = op.value.type;
            v->data = op.value.data;
            Touch(k);
            break;
        }
        case ImportOp::DeleteValue: {
            Key* k = ImportKey(r, op, false, cursor);
            if (k) EraseValue(k, op.value.name);
            break;
        }
    }
}

}  // namespace

namespace sim {

std::string RegistryExport() {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    std::string out = std::string(kRegHeader) + "\n\n";
    for (size_t i = 0; i < kRootCount; ++i) ExportKey(*r.roots[i], kRoots[i].name, out);
    return out;
}

bool RegistryImport(const std::string& regText, std::string* error) {
    std::vector<ImportOp> ops;
    ImportError err{};
    if (!ParseRegText(regText, &ops, &err)) {
        if (error) *error = "line " + std::to_string(err.line) + ": " + err.what;
        return false;
    }
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    ImportCursor cursor;
    for (const ImportOp& op : ops) ImportApply(r, op, &cursor);
    return true;
}

bool RegistrySaveFile(const std::string& path, std::string* error) {
    std::string text = RegistryExport();
    // A file that cannot be read back would lock the machine out of its own state.
    std::vector<ImportOp> ops;
    ImportError err{};
    if (!ParseRegText(text, &ops, &err)) {
        if (error) {
            *error = path + ": the registry would not read back (line " + std::to_string(err.line) + ": " +
                     err.what + "); it is not saved";
        }
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        if (error) *error = path + ": cannot open for writing";
        return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        if (error) *error = path + ": write failed";
        return false;
    }
    return true;
}

bool RegistryLoadFile(const std::string& path, std::string* error) {
    // Binary mode passes the bytes on unchanged, which the UTF-16 form needs; the parser removes
    // '\r' itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot open";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    if (!RegistryImport(text.str(), &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}

void RegistryClear() {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    for (size_t i = 0; i < kRootCount; ++i) {
        // Marks the old tree before letting it go. Handles still open on it then get
        // ERROR_KEY_DELETED, and stay in the table until they are closed.
        MarkDeleted(r.roots[i].get());
        r.roots[i] = Registry::NewRoot(i);
    }
}

size_t RegistryOpenKeys() {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    // Counts handles, not keys: a key opened twice counts twice, and a handle on a deleted key
    // counts until it is closed. Predefined keys are not in the table.
    return r.handles.size();
}

void RegistrySetReadOnly(const std::u16string& pathUnderHklm, bool readOnly) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    // Root 0 is HKEY_LOCAL_MACHINE only because it stands first in kRoots, so a change of that
    // order must be carried over to here. An empty path means the root itself.
    Key* k = ImportWalk(r, 0, SplitPath(pathUnderHklm), false);
    // A path that does not exist is passed over silently. The mark covers this one key: values of
    // its subkeys can still be changed.
    if (k) k->readOnly = readOnly;
}

}  // namespace sim
