// What the kernel driver does with the card before its devices come up: on a detection
// start it reports the chip version; on a normal start it checks the configured resources
// against the card, moves the codec port or the interrupt when it can, and reports what it
// cannot solve in "Configuration Error".
//
// Card keys read here:
//   chip.present    no: there is no card at all
//   chip.responding no: the chip is there but does not answer properly
//   chip.model      Corvex, Corvex2 or Corvex3 (which interrupts the codec can take)
//   chip.version    what "LSI Version" reports (0x20; 0x30 to 0x33; another value for Corvex)
//   port.codec      where the codec really answers
//   irq.free        interrupts no other device uses
//   dma.free        DMA channels no other device uses

#include <sstream>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "platform/sim/services.h"

namespace kernel {

namespace {

const char16_t kCardKey[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0";
constexpr DWORD kNoVersion = 0xFFFFFFFF;
constexpr DWORD kErrorNoChip = 1;
constexpr DWORD kErrorNoIrq = 2;
constexpr DWORD kErrorNoDma = 3;
constexpr DWORD kErrorNotResponding = 4;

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
    bool Ok() const { return key_ != nullptr; }
    bool Read(const char16_t* name, DWORD* value) const {
        DWORD type = 0;
        DWORD data = 0;
        DWORD size = sizeof(data);
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof(data)) {
            return false;
        }
        *value = data;
        return true;
    }
    void Write(const char16_t* name, DWORD value) const {
        RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
    }

private:
    HKEY key_ = nullptr;
};

std::vector<uint32_t> NumberList(const CardDescription& card, const std::string& key,
                                 const std::string& fallback) {
    std::vector<uint32_t> numbers;
    std::string text = card.Get(key, fallback);
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        CardDescription one;
        if (one.Parse("n = " + item, nullptr) && one.Has("n")) {
            uint32_t value = one.GetNumber("n", 0xFFFFFFFF);
            if (value != 0xFFFFFFFF) numbers.push_back(value);
        }
    }
    return numbers;
}

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
    for (uint32_t entry : list) {
        if (entry == value) return true;
    }
    return false;
}

// The interrupts the codec can be wired to, in the order the driver tries them.
std::vector<uint32_t> InterruptChoices(const CardDescription& card) {
    if (card.Get("chip.model", "Corvex2") == "Corvex") return {7, 9, 10, 11};
    return {5, 7, 9, 10, 11, 3};
}

DWORD Fail(const CardKey& key, DWORD configurationError, DWORD startError) {
    key.Write(u"Configuration Error", configurationError);
    return startError;
}

}  // namespace

DWORD ServiceStartChecks() {
    const CardDescription& card = Card();
    CardKey key;
    if (!key.Ok()) return ERROR_ACCESS_DENIED;
    bool present = card.GetFlag("chip.present", true);

    DWORD version = 0;
    if (key.Read(u"LSI Version", &version) && version == kNoVersion) {
        // A detection start: report the chip, or leave the mark when nothing answers.
        if (!present) return ERROR_DEV_NOT_EXIST;
        key.Write(u"LSI Version", card.GetNumber("chip.version", 0x20));
        return ERROR_SUCCESS;
    }

    if (!present) return Fail(key, kErrorNoChip, ERROR_DEV_NOT_EXIST);
    if (!card.GetFlag("chip.responding", true)) {
        return Fail(key, kErrorNotResponding, ERROR_NOT_READY);
    }

    DWORD port = 0;
    DWORD codec = card.GetNumber("port.codec", 0x530);
    if (key.Read(u"Port", &port) && port != codec) key.Write(u"Port", codec);

    std::vector<uint32_t> freeIrqs = NumberList(card, "irq.free", "5, 7, 9, 10, 11");
    DWORD irq = 0;
    if (key.Read(u"Interrupt", &irq) && !Contains(freeIrqs, irq)) {
        DWORD moved = 0xFFFFFFFF;
        for (uint32_t choice : InterruptChoices(card)) {
            if (Contains(freeIrqs, choice)) {
                moved = choice;
                break;
            }
        }
        if (moved == 0xFFFFFFFF) return Fail(key, kErrorNoIrq, ERROR_GEN_FAILURE);
        key.Write(u"Interrupt", moved);
    }

    std::vector<uint32_t> freeDmas = NumberList(card, "dma.free", "0, 1, 3");
    DWORD dma = 0;
    if (key.Read(u"DmaChannel", &dma) && !Contains(freeDmas, dma)) {
        return Fail(key, kErrorNoDma, ERROR_GEN_FAILURE);
    }
    DWORD dual = 0;
    DWORD dmaIn = 0;
    if (key.Read(u"Dual DMA", &dual) && dual == 1 && key.Read(u"DMA In", &dmaIn) &&
        !Contains(freeDmas, dmaIn)) {
        return Fail(key, kErrorNoDma, ERROR_GEN_FAILURE);
    }
    return ERROR_SUCCESS;
}

namespace {

// The checks belong to every start of the service, whoever provides its image.
const bool gChecksRegistered = [] {
    sim::SetServiceStartCheck(u"corvex", ServiceStartChecks);
    return true;
}();

}  // namespace

}  // namespace kernel
