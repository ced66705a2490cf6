// The kernel core's mixer, as both kernel drivers (the simulated one and corvex.sys) use it:
// what a write changes and tells, and the changes a handle keeps between two requests.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/core/mixer.h"

namespace {

// Control and line IDs of the card's mixer, as the library numbers them.
constexpr DWORD kMasterMute = 1;
constexpr DWORD kBass = 2;
constexpr DWORD kMux = 7;
constexpr DWORD kWaveVolume = 8;
constexpr DWORD kWaveMute = 9;
constexpr DWORD kWaveMeter = 10;
constexpr WORD kPlaybackLine = 0;
constexpr WORD kWaveLine = 2;
constexpr WORD kRecMicLine = 9;
constexpr WORD kRecCdLine = 10;

KernelVolume gSlots[CoreSlotAuxLine + 1];
KernelVolume Get(void*, CoreVolumeSlot slot) { return gSlots[slot]; }
void Set(void*, CoreVolumeSlot slot, KernelVolume volume) { gSlots[slot] = volume; }
const CoreVolumes kSlots = {Get, Set, nullptr};

CoreMixerTopology FullCard() {
    CoreMixerTopology topology = {};
    topology.hasToneAnd3D = true;
    for (bool& connected : topology.connected) connected = true;
    return topology;
}

CoreMixerChange Control(DWORD id) { return {MM_MIXM_CONTROL_CHANGE, static_cast<WORD>(id)}; }
CoreMixerChange Line(WORD id) { return {MM_MIXM_LINE_CHANGE, id}; }

// The changes a write of `elements` to control `id` makes, after the check a shell does.
DWORD Write(CoreMixerState* state, DWORD id, std::vector<LONG> elements, std::vector<CoreMixerChange>* made) {
    DWORD checked;
    CoreMixerValue value;
    const DWORD result = CoreMixerCheckWrite(&state->topology, id, elements.data(), elements.size() * sizeof(LONG),
                                             &checked, &value);
    made->clear();
    if (result != ERROR_SUCCESS) return result;
    CoreMixerChange changes[CORE_MIXER_MAX_CHANGES];
    made->assign(changes, changes + CoreMixerStore(state, checked, &value, changes));
    return result;
}

bool Same(const std::vector<CoreMixerChange>& a, const std::vector<CoreMixerChange>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].message != b[i].message || a[i].id != b[i].id) return false;
    }
    return true;
}

// One write after another on the same state: each tells its control first, then the lines
// whose state follows; a value already held tells nothing; what cannot be written says why.
TEST(MixerCore, AWriteTellsItsControlThenTheLinesThatFollow) {
    CoreMixerState state;
    const CoreMixerTopology card = FullCard();
    CoreMixerStart(&state, &card, nullptr, &kSlots);
    struct Case {
        const char* what;
        DWORD id;
        std::vector<LONG> elements;
        DWORD result;
        std::vector<CoreMixerChange> changes;
    };
    const Case cases[] = {
        {"a mute mutes its line", kWaveMute, {1}, ERROR_SUCCESS, {Control(kWaveMute), Line(kWaveLine)}},
        {"the same again", kWaveMute, {1}, ERROR_SUCCESS, {}},
        {"any non-zero is on", kWaveMute, {7}, ERROR_SUCCESS, {}},
        {"the master mute", kMasterMute, {1}, ERROR_SUCCESS, {Control(kMasterMute), Line(kPlaybackLine)}},
        {"the list takes the first item asked for", kMux, {0, 0, 1, 1}, ERROR_SUCCESS,
         {Control(kMux), Line(kRecMicLine), Line(kRecCdLine)}},
        {"a list with none chosen keeps its choice", kMux, {0, 0, 0, 0}, ERROR_SUCCESS, {}},
        {"a level is clamped to its range", kBass, {70000}, ERROR_SUCCESS, {Control(kBass)}},
        {"clamped to what it holds", kBass, {65535}, ERROR_SUCCESS, {}},
        {"a meter is only read", kWaveMeter, {0, 0}, ERROR_INVALID_FUNCTION, {}},
        {"a control the card lacks", CORE_MIXER_CONTROLS, {0}, ERROR_INVALID_PARAMETER, {}},
        {"elements that are neither one channel nor all", kMux, {1, 0}, ERROR_INVALID_PARAMETER, {}},
    };
    for (const Case& c : cases) {
        std::vector<CoreMixerChange> made;
        EXPECT_EQ(Write(&state, c.id, c.elements, &made), c.result) << c.what;
        EXPECT_TRUE(Same(made, c.changes)) << c.what << ": " << made.size() << " changes";
    }
    // The first Corvex has no tone stage: its controls refuse.
    CoreMixerTopology first = card;
    first.hasToneAnd3D = false;
    CoreMixerStart(&state, &first, nullptr, &kSlots);
    std::vector<CoreMixerChange> made;
    EXPECT_EQ(Write(&state, kBass, {1}, &made), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// A shared volume is the slot's: a write sets the slot (which tells the shell), the value
// read is the slot's, and the settings carry it.
TEST(MixerCore, ASharedVolumeIsTheSlots) {
    CoreMixerState state;
    const CoreMixerTopology card = FullCard();
    gSlots[CoreSlotWaveOut] = {0xFFFF0000u, 0xFFFF0000u};
    CoreMixerStart(&state, &card, nullptr, &kSlots);
    EXPECT_EQ(gSlots[CoreSlotWaveOut].Left, 0xFFFF0000u) << "no saved state: the slot keeps its volume";
    CoreVolumeSlot slot;
    ASSERT_TRUE(CoreMixerShared(kWaveVolume, &slot));
    EXPECT_EQ(slot, CoreSlotWaveOut);
    EXPECT_FALSE(CoreMixerShared(kWaveMute, &slot));
    DWORD id;
    CoreMixerValue value;
    const LONG elements[2] = {40000, 20000};
    ASSERT_EQ(CoreMixerCheckWrite(&card, kWaveVolume, elements, sizeof elements, &id, &value),
              static_cast<DWORD>(ERROR_SUCCESS));
    CoreMixerSetShared(&kSlots, slot, &value);
    EXPECT_EQ(gSlots[CoreSlotWaveOut].Left, 40000u << 16);
    EXPECT_EQ(gSlots[CoreSlotWaveOut].Right, 20000u << 16);
    CoreMixerChange changes[CORE_MIXER_MAX_CHANGES];
    ASSERT_EQ(CoreMixerSlotChanges(CoreSlotWaveOut, changes), 1u);
    EXPECT_TRUE(Same({changes[0]}, {Control(kWaveVolume)}));
    DWORD settings[CORE_MIXER_SETTINGS] = {};
    CoreMixerSettings(&state, &kSlots, settings);
    EXPECT_EQ(settings[8], 40000u | (20000u << 16));
    // A saved state sets the slot when the driver starts.
    gSlots[CoreSlotWaveOut] = {0, 0};
    CoreMixerStart(&state, &card, settings, &kSlots);
    EXPECT_EQ(gSlots[CoreSlotWaveOut].Right, 20000u << 16);
}

// The changes a handle missed come back oldest first, each once however often it changed,
// and no more than the record holds.
TEST(MixerCore, MissedChangesAreKeptInOrderOnceEachAndBounded) {
    CoreMixerMissed missed;
    CoreMixerMissedClear(&missed);
    CoreMixerChange change;
    EXPECT_FALSE(CoreMixerMissedTake(&missed, &change));
    for (const CoreMixerChange& c : {Control(3), Line(2), Control(3), Control(4), Line(2)}) {
        CoreMixerMissedAdd(&missed, &c);
    }
    std::vector<CoreMixerChange> taken;
    while (CoreMixerMissedTake(&missed, &change)) taken.push_back(change);
    EXPECT_TRUE(Same(taken, {Control(3), Line(2), Control(4)}));
    // Past the record's room (and wrapped round it) the newest are not kept.
    CoreMixerMissedAdd(&missed, &taken[0]);
    CoreMixerMissedTake(&missed, &change);
    for (WORD id = 0; id < CORE_MIXER_MISSED + 5; ++id) {
        const CoreMixerChange c = Control(id);
        CoreMixerMissedAdd(&missed, &c);
    }
    taken.clear();
    while (CoreMixerMissedTake(&missed, &change)) taken.push_back(change);
    ASSERT_EQ(taken.size(), static_cast<size_t>(CORE_MIXER_MISSED));
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].id, i);
}

}  // namespace
