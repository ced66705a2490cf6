// The simulated machine's side of the card checks of a service start (kernel/core/detect.*):
// the card file in the core's terms (CoreCardOf, with the keys of kernel/core/card.h) and the
// card's registry key through the platform's Reg*.

#include "kernel/core/detect.h"
#include "kernel/core_shell.h"
#include "kernel/kernel.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"

namespace kernel {

namespace {

const char16_t kCardKey[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0";

class CardKey {
public:
    CardKey() {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCardKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key_, nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    ~CardKey() {
        if (key_) RegCloseKey(key_);
    }
    CardKey(const CardKey&) = delete;
    CardKey& operator=(const CardKey&) = delete;
    bool Ok() const { return key_ != nullptr; }

    // The core's view of the key.
    CoreCardKey Core() { return {Read, Write, this}; }

private:
    static bool Read(void* context, const char16_t* name, DWORD* value) {
        HKEY key = static_cast<CardKey*>(context)->key_;
        DWORD type = 0;
        DWORD data = 0;
        DWORD size = sizeof(data);
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof(data)) {
            return false;
        }
        *value = data;
        return true;
    }
    static void Write(void* context, const char16_t* name, DWORD value) {
        HKEY key = static_cast<CardKey*>(context)->key_;
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
    }

    HKEY key_ = nullptr;
};

}  // namespace

DWORD ServiceStartChecks() {
    CardKey key;
    if (!key.Ok()) return ERROR_ACCESS_DENIED;
    const CoreCard card = CoreCardOf(Card());
    const CoreCardKey core = key.Core();
    return CoreStartChecks(&card, &core);
}

namespace {

// The checks belong to every start of the service, whoever provides its image.
const bool gChecksRegistered = [] {
    sim::SetServiceStartCheck(u"corvex", ServiceStartChecks);
    return true;
}();

}  // namespace

}  // namespace kernel
