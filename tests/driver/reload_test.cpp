// The library loaded a second time in one process, as when its image stays mapped after
// DRV_FREE because something else holds a reference to it: it finds the same devices,
// once each. (Found by the card fuzz target, which loads the library for every card: the
// second load counted every device twice, and a query of the second copy failed.)
#include "tests/support/machine.h"

namespace {

struct Family {
    const char* name;
    DWORD(WINAPI* entry)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
    UINT count;
};

const Family kFamilies[] = {
    {"wave output", wodMessage, WODM_GETNUMDEVS}, {"wave input", widMessage, WIDM_GETNUMDEVS},
    {"MIDI output", modMessage, MODM_GETNUMDEVS}, {"auxiliary", auxMessage, AUXDM_GETNUMDEVS},
    {"mixer", mxdMessage, MXDM_GETNUMDEVS},
};

std::vector<DWORD> Counts() {
    std::vector<DWORD> counts;
    for (const Family& family : kFamilies) counts.push_back(family.entry(0, family.count, 0, 0, 0));
    return counts;
}

class ReloadTest : public support::MachineTest {};

TEST_F(ReloadTest, ASecondLoadFindsEachDeviceOnce) {
    const std::vector<DWORD> first = Counts();
    EXPECT_EQ(first, (std::vector<DWORD>{1, 1, 1, 2, 1}));
    const size_t blocks = sim::HeapLiveBlocks();
    for (int load = 2; load <= 3; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        UnloadDriver();
        ASSERT_EQ(LoadDriver(), 1);
        EXPECT_EQ(Counts(), first);
        EXPECT_EQ(sim::HeapLiveBlocks(), blocks);
        MIXERCAPSW caps{};
        EXPECT_EQ(mxdMessage(0, MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps),
                  static_cast<DWORD>(MMSYSERR_NOERROR));
    }
}

}  // namespace
