// Routing of the configuration messages: connection, registry flags, setup library.
#include "config/hwconfig.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;
using support::kServiceKey;

class ConfigMessages : public ConfigTest {};

// The stored flags and the variables differ by one run. The first query reports 1 in both
// variables and stores "First Load" as 0, so the second query reads 0 into fFirst.
TEST_F(ConfigMessages, FirstQueryRecordsTheFlagsSecondSeesThem) {
    EXPECT_EQ(Send(DRV_QUERYCONFIGURE), 1);
    EXPECT_EQ(fFirst, 1u);
    EXPECT_EQ(fDummyLoad, 1u);
    EXPECT_EQ(CardValue(u"First Load"), 0u);
    EXPECT_EQ(CardValue(u"Dummy Load"), 1u);
    EXPECT_EQ(Send(DRV_QUERYCONFIGURE), 1);
    EXPECT_EQ(fFirst, 0u);
    EXPECT_EQ(RegAccess.ServiceManager, nullptr) << "the connection is closed again";
    EXPECT_EQ(sim::OpenServiceHandles(), 0u);
}

TEST_F(ConfigMessages, QueryKeepsPnPBIOSWhenAbsentAndReadsItWhenPresent) {
    // 7 marks the variable. A query that finds no "PnPBIOS" value must leave it as it was rather
    // than reset it to a default.
    fPnPBIOS = 7;
    Send(DRV_QUERYCONFIGURE);
    EXPECT_EQ(fPnPBIOS, 7u);
    SetCardValue(u"PnPBIOS", 2);
    Send(DRV_QUERYCONFIGURE);
    EXPECT_EQ(fPnPBIOS, 2u);
}

TEST_F(ConfigMessages, QueryWithoutAServiceManagerCannotConfigure) {
    sim::SetServiceManagerUnreachable(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Send(DRV_QUERYCONFIGURE), 0);
    EXPECT_EQ(fFirst, 1u) << "the flags are still read";
    // Ends the simulated failure, which would otherwise outlast the body of this test.
    sim::SetServiceManagerUnreachable(ERROR_SUCCESS);
}

TEST_F(ConfigMessages, InstallDeletesTheOldServiceKeyAndAsksForARestart) {
    std::string error;
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    // A value below the service key shows that the whole tree goes, since a key with subkeys
    // cannot be removed by a plain registry delete on NT.
    SetCardValue(u"Port", 0x604);
    // Cleared first, so that the 1 checked below can only come from the message.
    bInstall = 0;
    EXPECT_EQ(Send(DRV_INSTALL), DRVCNF_RESTART);
    EXPECT_EQ(bInstall, 1);
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_EQ(RegAccess.ServiceManager, nullptr);
}

TEST_F(ConfigMessages, InstallKeepsTheOldServiceKeyUnlessTheResourceSaysOne) {
    std::string error;
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    SetCardValue(u"Port", 0x604);
    // String 451 decides whether the old key is deleted. With "0" both the card values and the
    // service entry survive, while the answer and bInstall are the same as after a deletion.
    HMODULE strings = support::ResourcesWithStrings({{451, u"0"}});
    ASSERT_NE(strings, nullptr);
    {
        support::LibraryStrings use(strings);
        EXPECT_EQ(Send(DRV_INSTALL), DRVCNF_RESTART);
    }
    EXPECT_EQ(bInstall, 1);
    EXPECT_EQ(CardValue(u"Port"), 0x604u);
    EXPECT_EQ(ServiceValue(u"Type"), 1u);
}

// Both messages answer DRVCNF_CANCEL before they change anything: the service keeps its type, no
// box is shown and bInstall stays 0.
TEST_F(ConfigMessages, InstallAndRemoveNeedTheServiceManager) {
    std::string error;
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    sim::SetServiceManagerUnreachable(ERROR_ACCESS_DENIED);
    bInstall = 0;
    EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_CANCEL);
    EXPECT_EQ(ServiceValue(u"Type"), 1u) << "no handler ran";
    EXPECT_TRUE(sim::MessageBoxLog().empty());
    EXPECT_EQ(Send(DRV_INSTALL), DRVCNF_CANCEL);
    EXPECT_EQ(bInstall, 0);
    sim::SetServiceManagerUnreachable(ERROR_SUCCESS);
}

class PnPInstallMessage : public ConfigTest {
protected:
    // Puts the id under test first in the device's list and hands the device to DRV_PNPINSTALL as
    // the system would, with the information set in one parameter and the element in the other.
    // The simulated device stays registered after the call.
    LRESULT Install(const std::u16string& hardwareId) {
        sim::DeviceDescription device;
        device.instanceId = u"ISAPNP\\DEVICE\\0";
        device.hardwareIds = {hardwareId, u"ISAPNP\\OTHER"};
        device.pageChoice = {{sim::ResourceKind::Io, 0x220}, {sim::ResourceKind::Io, 0x530},
                             {sim::ResourceKind::Io, 0x388}, {sim::ResourceKind::Irq, 5},
                             {sim::ResourceKind::Dma, 1}};
        sim::AddDevice(device);
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA data{};
        // SetupDiOpenDeviceInfoW rejects a structure whose cbSize is not filled in.
        data.cbSize = sizeof(data);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(SetupDiOpenDeviceInfoW(set, device.instanceId.c_str(), nullptr, 0, &data));
        LRESULT result = Send(DRV_PNPINSTALL, reinterpret_cast<LPARAM>(set),
                              reinterpret_cast<LPARAM>(&data));
        // The message receives the set itself and a pointer to the local `data`, so neither may go
        // before Send returns.
        SetupDiDestroyDeviceInfoList(set);
        return result;
    }
    // Holds after an install, a refusal and a failed library load alike: no function pointer
    // remains, both libraries are back at a load count of 0 and the service manager is
    // disconnected.
    void ExpectEverythingReleased() {
        EXPECT_EQ(hInstSetupAPI, nullptr);
        EXPECT_EQ(DLSetupDiGetDeviceRegistryProperty, nullptr);
        EXPECT_EQ(sim::ModuleLoadCount(GetModuleHandleW(u"SETUPAPI.DLL")), 0u);
        EXPECT_EQ(sim::ModuleLoadCount(GetModuleHandleW(u"CFGMGR32.DLL")), 0u);
        EXPECT_EQ(RegAccess.ServiceManager, nullptr);
        EXPECT_EQ(sim::OpenServiceHandles(), 0u);
    }
};

TEST_F(PnPInstallMessage, OurHardwareIdIsInstalled) {
    EXPECT_EQ(Install(u"*QZV0007"), TRUE);
    EXPECT_EQ(CardValue(u"PnPBIOS"), 2u) << "InstallPnPDevice ran";
    ExpectEverythingReleased();
}

TEST_F(PnPInstallMessage, TheSecondHardwareIdIsOursToo) {
    EXPECT_EQ(Install(u"*QZV0021"), TRUE);
    ExpectEverythingReleased();
}

TEST_F(PnPInstallMessage, OtherHardwareIdsAreDeclined) {
    // The last two ids are near misses. One differs only in case and one only by a trailing 0, so
    // the comparison must be exact and cover the whole string.
    for (const char16_t* id : {u"*PNP0B00", u"*qzv0007", u"*QZV00070"}) {
        SCOPED_TRACE(sim::Utf8(id));
        EXPECT_EQ(Install(id), 0);
        EXPECT_FALSE(CardValue(u"PnPBIOS")) << "InstallPnPDevice did not run";
        EXPECT_TRUE(sim::PropertySheetLog().empty());
        ExpectEverythingReleased();
        // Each round adds a device with the same instance id, so the old one has to go first.
        sim::ClearDevices();
    }
}

TEST_F(PnPInstallMessage, AnAcceptedConfigurationDeclinesFurtherInstalls) {
    // An accepted configuration leaves "Dummy Load" at 0. With that stored, even a matching
    // hardware id is answered with 0.
    SetCardValue(u"Dummy Load", 0);
    EXPECT_EQ(Install(u"*QZV0007"), 0);
    EXPECT_FALSE(CardValue(u"PnPBIOS"));
    ExpectEverythingReleased();
}

TEST_F(PnPInstallMessage, WithoutTheSetupLibraryNothingIsInstalled) {
    // One missing export is enough to give up. The libraries that did load must still be freed,
    // which the release check confirms.
    ASSERT_TRUE(sim::RemoveModuleExport(GetModuleHandleW(u"CFGMGR32.DLL"), "CM_Get_Res_Des_Data"));
    EXPECT_EQ(Install(u"*QZV0007"), 0);
    EXPECT_FALSE(CardValue(u"PnPBIOS"));
    ExpectEverythingReleased();
}

}  // namespace
