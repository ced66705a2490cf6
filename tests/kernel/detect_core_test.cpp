// The card checks of a start as the kernel core makes them, on a card key of the test's own:
// what each card and configuration answers, which values the core writes, and in what order;
// and the card's number lists as corvex.sys reads them from its card key.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/core/detect.h"
#include "platform/sim/sim.h"

namespace {

// Stands in for the registry card key that the core reads and writes through callbacks. Tests fill
// values directly, so writes holds what the core itself wrote and nothing of the setup.
struct FakeKey {
    std::map<std::u16string, DWORD> values;
    std::vector<std::pair<std::u16string, DWORD>> writes;  // in order

    // Returns false and leaves *value alone when the name is absent, so a missing value can be
    // told from a stored 0. The context is the pointer that Core() puts in.
    static bool Read(void* context, const char16_t* name, DWORD* value) {
        auto* key = static_cast<FakeKey*>(context);
        auto it = key->values.find(name);
        if (it == key->values.end()) return false;
        *value = it->second;
        return true;
    }
    // Stores as well as logs, so a later Read gives back the new value. Writing one name twice
    // leaves one entry in the map but two in the log.
    static void Write(void* context, const char16_t* name, DWORD value) {
        auto* key = static_cast<FakeKey*>(context);
        key->values[name] = value;
        key->writes.emplace_back(name, value);
    }
    // The result points back at this object, so the FakeKey must stay alive and in place for as
    // long as the CoreCardKey is used.
    CoreCardKey Core() { return {Read, Write, this}; }
};

// Sets one bit per number: {3, 10, 11} gives 0x8 + 0x400 + 0x800 = 0xC08. Numbers must stay below
// 32, because a wider shift of a 32-bit value is undefined.
uint32_t Bits(std::initializer_list<unsigned> numbers) {
    uint32_t mask = 0;
    for (unsigned n : numbers) mask |= 1u << n;
    return mask;
}

// Turns a write log into one line so that two logs can be compared and printed. Values are in hex
// and order counts: Port 0xE80 becomes "Port=E80 ", and the same writes in another order do not
// match.
std::string Describe(const std::vector<std::pair<std::u16string, DWORD>>& writes) {
    std::string text;
    for (const auto& [name, value] : writes) {
        char number[16];
        std::snprintf(number, sizeof number, "%lX", static_cast<unsigned long>(value));
        text += sim::Utf8(name) + "=" + number + " ";
    }
    return text.empty() ? "(nothing)" : text;
}

// The configuration the dialog writes for the typical card.
std::map<std::u16string, DWORD> Configured() {
    // Interrupt 5 and DMA channels 0 and 1 are free on the default card and the port is the
    // codec's, so a start from these values writes nothing unless a row changes something.
    return {{u"LSI Version", 0x20}, {u"Port", 0x530}, {u"Interrupt", 5}, {u"DmaChannel", 1},
            {u"DMA In", 0},         {u"Dual DMA", 0}};
}

TEST(CoreStartChecks, EachCardAndConfigurationGetsItsAnswerAndItsWrites) {
    // card alters the default card and key fills the stored values. Both are plain function
    // pointers, so the lambdas in the table cannot capture anything.
    struct Case {
        const char* name;
        void (*card)(CoreCard*);
        void (*key)(std::map<std::u16string, DWORD>*);
        DWORD result;
        std::vector<std::pair<std::u16string, DWORD>> writes;
    };
    // Some rows carry numbers picked for an edge. Interrupt 37 is 32 + 5, so a shift that wraps at
    // 32 would take it for the free interrupt 5. DMA channel 9 comes with all mask bits set, so
    // the range check alone can refuse it. With {3, 10, 11} free the answer is 10, as 3 is taken
    // when nothing else is left.
    const Case cases[] = {
        {"detection start reports the chip version", [](CoreCard* c) { c->version = 0x31; },
         [](std::map<std::u16string, DWORD>* k) { *k = {{u"LSI Version", CORE_NO_VERSION}, {u"Interrupt", 2}}; },
         ERROR_SUCCESS, {{u"LSI Version", 0x31}}},
        {"detection start without a chip leaves the mark", [](CoreCard* c) { c->present = false; },
         [](std::map<std::u16string, DWORD>* k) { *k = {{u"LSI Version", CORE_NO_VERSION}}; },
         ERROR_DEV_NOT_EXIST, {}},
        {"no version stored at all is a normal start", [](CoreCard*) {},
         [](std::map<std::u16string, DWORD>* k) { *k = {}; }, ERROR_SUCCESS, {}},
        {"the configured card starts as it is", [](CoreCard*) {},
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_SUCCESS, {}},
        {"normal start without a chip", [](CoreCard* c) { c->present = false; },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_DEV_NOT_EXIST,
         {{u"Configuration Error", CORE_CONFIG_ERROR_NO_CHIP}}},
        {"a chip that does not answer", [](CoreCard* c) { c->responding = false; },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_NOT_READY,
         {{u"Configuration Error", CORE_CONFIG_ERROR_NOT_RESPONDING}}},
        {"the codec answers elsewhere: the port moves", [](CoreCard* c) { c->codecPort = 0xE80; },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_SUCCESS,
         {{u"Port", 0xE80}}},
        {"a used interrupt moves to the first free choice", [](CoreCard* c) { c->freeIrqs = Bits({3, 10, 11}); },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_SUCCESS,
         {{u"Interrupt", 10}}},
        {"interrupt 3 is the later chips' last choice", [](CoreCard* c) { c->freeIrqs = Bits({3}); },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_SUCCESS,
         {{u"Interrupt", 3}}},
        {"the first Corvex cannot take interrupt 3",
         [](CoreCard* c) { c->model = CoreChipCorvex; c->freeIrqs = Bits({3, 5}); },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); (*k)[u"Interrupt"] = 9; },
         ERROR_GEN_FAILURE, {{u"Configuration Error", CORE_CONFIG_ERROR_NO_IRQ}}},
        {"an interrupt past the ISA range is not free", [](CoreCard*) {},
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); (*k)[u"Interrupt"] = 37; },
         ERROR_SUCCESS, {{u"Interrupt", 5}}},
        {"no free interrupt at all", [](CoreCard* c) { c->freeIrqs = 0; },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_GEN_FAILURE,
         {{u"Configuration Error", CORE_CONFIG_ERROR_NO_IRQ}}},
        {"a used DMA channel", [](CoreCard* c) { c->freeDmas = Bits({0, 3}); },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_GEN_FAILURE,
         {{u"Configuration Error", CORE_CONFIG_ERROR_NO_DMA}}},
        {"a DMA channel past the ISA range", [](CoreCard* c) { c->freeDmas = 0xFFFFFFFFu; },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); (*k)[u"DmaChannel"] = 9; },
         ERROR_GEN_FAILURE, {{u"Configuration Error", CORE_CONFIG_ERROR_NO_DMA}}},
        {"dual DMA checks the recording channel", [](CoreCard* c) { c->freeDmas = Bits({1}); },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); (*k)[u"Dual DMA"] = 1; },
         ERROR_GEN_FAILURE, {{u"Configuration Error", CORE_CONFIG_ERROR_NO_DMA}}},
        {"single DMA does not", [](CoreCard* c) { c->freeDmas = Bits({1}); },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_SUCCESS, {}},
        {"the port moves before an interrupt fails",
         [](CoreCard* c) { c->codecPort = 0x604; c->freeIrqs = 0; },
         [](std::map<std::u16string, DWORD>* k) { *k = Configured(); }, ERROR_GEN_FAILURE,
         {{u"Port", 0x604}, {u"Configuration Error", CORE_CONFIG_ERROR_NO_IRQ}}},
    };
    // Card and key are made anew for each row, so no write or changed setting reaches the next
    // one. The default card has to be filled in before the row alters it.
    for (const Case& c : cases) {
        CoreCard card;
        CoreDefaultCard(&card);
        c.card(&card);
        FakeKey key;
        c.key(&key.values);
        const CoreCardKey core = key.Core();
        EXPECT_EQ(CoreStartChecks(&card, &core), c.result) << c.name;
        EXPECT_EQ(Describe(key.writes), Describe(c.writes)) << c.name;
    }
}

// Pins the defaults the table above leans on. The row with interrupt 37, for instance, expects 5
// because 5 is free here; a change to the default card would shift such answers.
TEST(CoreStartChecks, TheTypicalCardIsTheDefaultMachinesCard) {
    CoreCard card;
    CoreDefaultCard(&card);
    EXPECT_TRUE(card.present);
    EXPECT_TRUE(card.responding);
    EXPECT_EQ(card.model, CoreChipCorvex2);
    EXPECT_EQ(card.version, 0x20u);
    EXPECT_EQ(card.codecPort, 0x530u);
    EXPECT_EQ(card.freeIrqs, Bits({5, 7, 9, 10, 11}));
    EXPECT_EQ(card.freeDmas, Bits({0, 1, 3}));
}

TEST(CoreNumberMask, ListsOfTheCardKeyBecomeMasks) {
    struct Case {
        const char16_t* text;
        DWORD limit;
        uint32_t mask;
    };
    // The limit itself is still allowed: "15, 16" up to 15 keeps bit 15 and drops 16. A bad entry
    // is skipped alone and the rest of the list counts. Only commas separate, so "1 2" is one
    // unreadable entry. "0x, 0" gives mask 1, which tells a listed 0 from an empty list.
    const Case cases[] = {
        {u"5, 7, 9, 10, 11", 15, Bits({5, 7, 9, 10, 11})},
        {u"none", 15, 0},
        {u"", 15, 0},
        {u"0x0A,3", 15, Bits({10, 3})},
        {u"  11 ,1", 15, Bits({11, 1})},
        {u"15, 16", 15, Bits({15})},
        {u"7, 8", 7, Bits({7})},
        {u"99999999999, 5", 15, Bits({5})},  // a number past 32 bits names nothing either
        {u"4294967301, 2", 15, Bits({2})},   // 2^32 + 5 wraps to 5 if nothing stops it
        {u"7x, 1 2, 3", 15, Bits({3})},      // only whole numbers
        {u"0x, 0", 15, Bits({0})},
        {u",,,", 15, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoreNumberMask(c.text, c.limit), c.mask) << sim::Utf8(c.text) << " up to " << c.limit;
    }
}

}  // namespace
