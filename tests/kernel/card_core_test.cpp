// The card as the kernel core reads it: from a source with typed values, as corvex.sys reads
// its registry key (numbers and yes/no as numbers, the rest as text), and from the simulated
// machine's card file; what makes no sense stays the typical card's; the mixer's topology
// and the aux inputs that follow from a card.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kernel/core/mixer.h"
#include "kernel/core_shell.h"
#include "platform/sim/sim.h"

namespace {

// A card key of typed values: numbers (yes/no are 1/0) and texts.
struct TypedCard {
    std::map<std::string, DWORD> numbers;
    std::map<std::string, std::u16string> texts;

    static bool Flag(void* context, const char* key, bool* value) {
        DWORD number;
        if (!Number(context, key, &number)) return false;
        *value = number != 0;
        return true;
    }
    static bool Number(void* context, const char* key, DWORD* value) {
        auto* card = static_cast<TypedCard*>(context);
        auto it = card->numbers.find(key);
        if (it == card->numbers.end()) return false;
        *value = it->second;
        return true;
    }
    static bool Text(void* context, const char* key, char16_t* text, size_t chars) {
        auto* card = static_cast<TypedCard*>(context);
        auto it = card->texts.find(key);
        if (it == card->texts.end() || it->second.size() >= chars) return false;
        std::copy(it->second.begin(), it->second.end(), text);
        text[it->second.size()] = 0;
        return true;
    }
    CoreCard Read() {
        const CoreCardSource source = {Flag, Number, Text, this};
        CoreCard card;
        CoreReadCard(&card, &source);
        return card;
    }
};

bool SameCard(const CoreCard& a, const CoreCard& b) {
    bool same = a.present == b.present && a.responding == b.responding && a.model == b.model &&
                a.version == b.version && a.codecPort == b.codecPort && a.freeIrqs == b.freeIrqs &&
                a.freeDmas == b.freeDmas && a.fm == b.fm && a.fmExtended == b.fmExtended &&
                std::u16string(a.fmDevice) == std::u16string(b.fmDevice) && a.mixer == b.mixer &&
                a.mixerZvPort == b.mixerZvPort && a.waveOut == b.waveOut && a.waveIn == b.waveIn &&
                a.wavePitch == b.wavePitch && a.waveRate == b.waveRate && a.waveToneHz == b.waveToneHz;
    for (int i = 0; i < CORE_AUX_INPUTS; ++i) same = same && a.aux[i] == b.aux[i];
    return same;
}

CoreCard Typical() {
    CoreCard card;
    CoreDefaultCard(&card);
    return card;
}

TEST(CoreCard, EachKeyReachesItsFieldAndWhatMakesNoSenseStaysTypical) {
    struct Case {
        const char* what;
        TypedCard source;
        void (*expect)(CoreCard*);  // from the typical card
    };
    const Case cases[] = {
        {"nothing named: the typical card", {}, [](CoreCard*) {}},
        {"the engine probe", {{{"fm.extended", 0}}, {}}, [](CoreCard* c) { c->fmExtended = false; }},
        {"no FM part", {{{"fm.present", 0}}, {}}, [](CoreCard* c) { c->fm = false; }},
        {"any number but 0 is yes", {{{"fm.present", 7}, {"mixer.zvport", 2}}, {}},
         [](CoreCard* c) { c->mixerZvPort = true; }},
        {"devices absent",
         {{{"aux.cd", 0}, {"aux.line", 0}, {"mixer", 0}, {"wave.out", 0}, {"wave.in", 0}}, {}},
         [](CoreCard* c) {
             c->aux[0] = c->aux[1] = false;
             c->mixer = c->waveOut = c->waveIn = false;
         }},
        {"only the CD input gone", {{{"aux.cd", 0}}, {}}, [](CoreCard* c) { c->aux[1] = false; }},
        {"pitch, rate and a tone", {{{"wave.pitch", 1}, {"wave.rate", 1}, {"wave.tone", 1000}}, {}},
         [](CoreCard* c) {
             c->wavePitch = c->waveRate = true;
             c->waveToneHz = 1000;
         }},
        {"a tone of 0 Hz or past 65535 is none", {{{"wave.tone", 0}}, {}}, [](CoreCard*) {}},
        {"a tone past 65535", {{{"wave.tone", 65536}}, {}}, [](CoreCard*) {}},
        {"the first model", {{}, {{"chip.model", u"Corvex"}}}, [](CoreCard* c) { c->model = CoreChipCorvex; }},
        {"a model that is none of the three", {{}, {{"chip.model", u"corvex2x"}}}, [](CoreCard*) {}},
        {"a model is a text, not a number", {{{"chip.model", 0}}, {}}, [](CoreCard*) {}},
        {"a flag is a number, not a text", {{}, {{"fm.extended", u"no"}}}, [](CoreCard*) {}},
        {"the synth's own name", {{}, {{"fm.device", u"Synth_2"}}},
         [](CoreCard* c) { std::copy_n(u"Synth_2", 8, c->fmDevice); }},
        {"a name that is a path is no name", {{}, {{"fm.device", u"..\\Other"}}}, [](CoreCard*) {}},
        {"an empty name is no name", {{}, {{"fm.device", u""}}}, [](CoreCard*) {}},
        {"a name longer than a device's", {{}, {{"fm.device", std::u16string(80, u'a')}}}, [](CoreCard*) {}},
        {"the longest name", {{}, {{"fm.device", std::u16string(79, u'a')}}},
         [](CoreCard* c) {
             std::fill_n(c->fmDevice, 79, u'a');
             c->fmDevice[79] = 0;
         }},
        {"the start's keys", {{{"chip.present", 0}, {"chip.responding", 0}, {"chip.version", 0x31}, {"port.codec", 0xE80}},
                              {{"irq.free", u"7, 0xA"}, {"dma.free", u"none"}}},
         [](CoreCard* c) {
             c->present = c->responding = false;
             c->version = 0x31;
             c->codecPort = 0xE80;
             c->freeIrqs = (1u << 7) | (1u << 10);
             c->freeDmas = 0;
         }},
        {"a port past the ISA space and a version past a byte", {{{"port.codec", 0x10000}, {"chip.version", 0x100}}, {}},
         [](CoreCard*) {}},
    };
    for (const Case& c : cases) {
        TypedCard source = c.source;
        CoreCard expected = Typical();
        c.expect(&expected);
        EXPECT_TRUE(SameCard(source.Read(), expected)) << c.what;
    }
}

// The card file says the same in its own words: yes/no, hexadecimal, lists.
TEST(CoreCard, TheCardFileReadsAsTheTypedKeyDoes) {
    kernel::CardDescription file;
    std::string error;
    ASSERT_TRUE(kernel::ParseCardText("chip.model = Corvex\nfm.extended = no\naux.cd = false\nmixer.zvport = yes\n"
                                      "wave.pitch = 1\nwave.rate = true\nwave.tone = 0x3E8\nirq.free = 5, 9\n"
                                      "fm.device = Synth_2\n",
                                      &file, &error))
        << error;
    TypedCard typed{{{"fm.extended", 0}, {"aux.cd", 0}, {"mixer.zvport", 1}, {"wave.pitch", 1}, {"wave.rate", 1},
                     {"wave.tone", 1000}},
                    {{"chip.model", u"Corvex"}, {"irq.free", u"5, 9"}, {"fm.device", u"Synth_2"}}};
    EXPECT_TRUE(SameCard(kernel::CoreCardOf(file), typed.Read()));
    EXPECT_TRUE(SameCard(kernel::CoreCardOf(kernel::CardDescription()), Typical()));
}

TEST(CoreCard, TheMixerFollowsTheModelAndTheInputs) {
    CoreCard card = Typical();
    CoreMixerTopology topology;
    CoreMixerTopologyOf(&card, &topology);
    EXPECT_TRUE(topology.hasToneAnd3D);
    EXPECT_FALSE(topology.hasZvPort);
    for (bool connected : topology.connected) EXPECT_TRUE(connected);

    card.model = CoreChipCorvex;
    card.mixerZvPort = true;
    card.aux[1] = false;  // no CD input
    CoreMixerTopologyOf(&card, &topology);
    EXPECT_FALSE(topology.hasToneAnd3D);
    EXPECT_TRUE(topology.hasZvPort);
    int disconnected = 0;
    for (bool connected : topology.connected) disconnected += connected ? 0 : 1;
    EXPECT_EQ(disconnected, 2);  // the CD's playback source and its recording source
    EXPECT_FALSE(CoreCardHasInput(&card, "aux.cd"));
    EXPECT_TRUE(CoreCardHasInput(&card, "aux.line"));
    EXPECT_TRUE(CoreCardHasInput(&card, nullptr));
}

}  // namespace
