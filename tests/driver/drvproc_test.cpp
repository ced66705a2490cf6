// The installable-driver entry point: loading, the messages that do nothing, the family
// tag and what goes on to the driver manager.

#include "tests/support/machine.h"

namespace {

using support::MachineTest;

const DWORD kDeviceKinds[] = {WAVE_IN, WAVE_OUT, AUX_DEVICE, MIXER_DEVICE, SYNTH_DEVICE};

class BareMachineTest : public MachineTest {
protected:
    bool InstallService() const override { return false; }
    bool StartKernelDriver() const override { return false; }
};

TEST_F(BareMachineTest, LoadsWithoutParametersAndOffersNoDevices) {
    EXPECT_EQ(driver()->LoadResult(), 1);
    for (DWORD kind : kDeviceKinds) {
        EXPECT_EQ(sndGetNumDevs(kind), 0u) << "kind " << kind;
    }
    EXPECT_EQ(auxMessage(0, AUXDM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(wodMessage(0, WODM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(widMessage(0, WIDM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(modMessage(0, MODM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(mxdMessage(0, MXDM_GETNUMDEVS, 0, 0, 0), 0u);
}

TEST_F(MachineTest, MessagesWithoutWorkAnswerOneAndChangeNothing) {
    const DeviceEntry* before = DeviceList;
    for (UINT message : {DRV_ENABLE, DRV_OPEN, DRV_CLOSE, DRV_DISABLE}) {
        EXPECT_EQ(driver()->Send(message, 0x1234, 0x5678), 1) << "message " << message;
    }
    EXPECT_EQ(DeviceList, before);
    EXPECT_EQ(sndGetNumDevs(AUX_DEVICE), 2u);
}

TEST_F(MachineTest, QueryTagAnswersTheFamilyTagOnlyForAnEightByteRecord) {
    const UINT kQueryTag = 0x4878;
    DWORD record[2] = {8, 0};
    ASSERT_EQ(driver()->Send(kQueryTag, reinterpret_cast<LPARAM>(record)), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[1]), 4), "COVX");

    DWORD shortRecord[2] = {4, 0xDEADBEEF};
    EXPECT_EQ(driver()->Send(kQueryTag, reinterpret_cast<LPARAM>(shortRecord)), 0);
    EXPECT_EQ(shortRecord[1], 0xDEADBEEFu);
    EXPECT_EQ(driver()->Send(kQueryTag, 0), 0);
}

TEST_F(MachineTest, OtherMessagesGetTheDriverManagersDefault) {
    for (UINT message : {0x0Fu, static_cast<UINT>(DRV_EXITSESSION), 0x7FFFu}) {
        EXPECT_EQ(driver()->Send(message, 3, 4),
                  DefDriverProc(0, driver()->Handle(), message, 3, 4))
            << "message " << message;
    }
}

}  // namespace
