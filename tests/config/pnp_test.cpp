// Plug and Play: the bound setup libraries, the resources of a forced configuration, the
// resource page, and installation, configuration and removal of a Plug and Play card.
#include "config/hwconfig.h"
#include "tests/config/preset_checks.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;
using sim::DeviceResource;
using sim::ResourceKind;

// Drives the driver's Plug and Play code against simulated devices, from the resource reader up to
// whole driver messages. One fixture calls GetPnPISAConfig with the setup libraries already bound,
// a second binds and unbinds them itself, and a third sends DRV_PNPINSTALL, DRV_CONFIGURE and
// DRV_REMOVE and then looks at the registry, the device and the messages shown. They all use this
// one instance path, whose last character is the digit 0 after an escaped backslash, not an
// embedded terminator.
const char16_t kInstance[] = u"ISAPNP\\QZV0007\\0";

DeviceResource Io(DWORD port) { return {ResourceKind::Io, port, 8}; }
DeviceResource Dma(DWORD channel) { return {ResourceKind::Dma, channel, 1}; }
DeviceResource Irq(DWORD number) { return {ResourceKind::Irq, number, 1}; }

// The order carries meaning: the I/O ranges are expected back as SB, codec, FM, MPU and control
// port, the first DMA and IRQ as the playback pair, the second ones as DMA in and MPU interrupt.
// LaterConfigurationAndRemoval changes entries 1 and 7 by index, so inserting an entry here breaks
// it.
const std::vector<DeviceResource> kFullCard = {Io(0x220), Io(0x530), Io(0x388), Io(0x330),
                                               Io(0x370), Dma(0), Dma(1), Irq(5), Irq(9)};

class PnPResources : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ASSERT_TRUE(DynalinkSetupAPI());
    }
    // Runs after every test of the fixture, so each one, including those where the read fails,
    // also checks that no configuration handle leaked.
    void TearDown() override {
        UnlinkSetupAPI();
        EXPECT_EQ(sim::OpenConfigHandles(), 0u) << "every configuration handle was released";
        ConfigTest::TearDown();
    }
    // hasForced tells a device without any forced configuration from one whose forced list is
    // merely empty.
    DEVINST Card(const std::vector<DeviceResource>& forced, bool hasForced = true) {
        sim::DeviceDescription device;
        device.instanceId = kInstance;
        device.hardwareIds = {u"*QZV0007"};
        device.hasForcedConfig = hasForced;
        device.forcedConfig = forced;
        return sim::AddDevice(device);
    }
    // Odd nonzero markers, so that a test can tell a field the reader left alone from one it wrote
    // or preset. The fields not named here start at zero.
    HARDWARE_CONFIG Preset() {
        HARDWARE_CONFIG config{};
        config.dwMpuInt = 0x77;
        config.dwSbPort = 0x11;
        config.dwFmPort = 0x22;
        config.dwCtrlPort = 0x33;
        config.MixerSettings[0] = 0xABCD;
        return config;
    }
};

// Two different DMA channels, 0 and 1, make the card dual DMA and switch single mode off; a fourth
// I/O range enables the MPU-401.
TEST_F(PnPResources, AFullForcedConfiguration) {
    HARDWARE_CONFIG config = Preset();
    ASSERT_TRUE(GetPnPISAConfig(Card(kFullCard), FORCED_LOG_CONF, &config));
    EXPECT_EQ(config.dwSbPort, 0x220u);
    EXPECT_EQ(config.dwPort, 0x530u);
    EXPECT_EQ(config.dwFmPort, 0x388u);
    EXPECT_EQ(config.dwMpuPort, 0x330u);
    EXPECT_EQ(config.dwMpuEnabled, 1u);
    EXPECT_EQ(config.dwCtrlPort, 0x370u);
    EXPECT_EQ(config.dwDmaChannel, 0u);
    EXPECT_EQ(config.dwDmaIn, 1u);
    EXPECT_EQ(config.dwDualDma, 1u);
    EXPECT_EQ(config.dwSingleModeDma, 0u);
    EXPECT_EQ(config.dwInterrupt, 5u);
    EXPECT_EQ(config.dwMpuInt, 9u);
    EXPECT_EQ(config.dwDmaBufferSize, 16384u);
    EXPECT_EQ(config.MixerSettings[0], 0xABCDu) << "the blocks are the caller's";
}

// With an MPU range but only one IRQ, the MPU takes the codec's interrupt, here 7. A lone DMA
// channel likewise serves both directions and selects single mode.
TEST_F(PnPResources, OneChannelAndOneInterruptAreShared) {
    HARDWARE_CONFIG config = Preset();
    ASSERT_TRUE(GetPnPISAConfig(Card({Io(0x220), Io(0x530), Io(0x388), Io(0x330), Dma(3), Irq(7)}),
                                FORCED_LOG_CONF, &config));
    EXPECT_EQ(config.dwDmaChannel, 3u);
    EXPECT_EQ(config.dwDmaIn, 3u);
    EXPECT_EQ(config.dwDualDma, 0u);
    EXPECT_EQ(config.dwSingleModeDma, 1u);
    EXPECT_EQ(config.dwInterrupt, 7u);
    EXPECT_EQ(config.dwMpuInt, 7u);
}

// Dual DMA depends on the two channels being different, not on the number of descriptors: 1 and 1
// give the same flags as a single descriptor.
TEST_F(PnPResources, TwoDescriptorsOfOneChannelAreSingleMode) {
    HARDWARE_CONFIG config = Preset();
    ASSERT_TRUE(GetPnPISAConfig(Card({Io(0x220), Io(0x530), Dma(1), Dma(1), Irq(5)}), FORCED_LOG_CONF,
                                &config));
    EXPECT_EQ(config.dwDualDma, 0u);
    EXPECT_EQ(config.dwSingleModeDma, 1u);
    EXPECT_EQ(config.dwDmaIn, 1u);
}

// A missing fourth range leaves the MPU port at its all-ones preset. The control port has no such
// preset, so the caller's 0x33 survives.
TEST_F(PnPResources, ThreeRangesLeaveTheMpuAlone) {
    HARDWARE_CONFIG config = Preset();
    ASSERT_TRUE(GetPnPISAConfig(Card({Io(0x220), Io(0x530), Io(0x388), Dma(0), Irq(5)}), FORCED_LOG_CONF,
                                &config));
    EXPECT_EQ(config.dwMpuPort, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwCtrlPort, 0x33u);
    EXPECT_EQ(config.dwMpuEnabled, 0u);
    EXPECT_EQ(config.dwMpuInt, 0x77u) << "one interrupt and no MPU-401: the caller's MPU IRQ";
}

// The call still succeeds when DMA and IRQ values are not accepted. The 0 in dwDmaChannel is the
// preset and not a choice of channel 0, and the all-ones dwDmaIn shows that neither 5 nor 6 was
// stored.
TEST_F(PnPResources, ValuesOutsideTheTablesKeepTheirPresets) {
    HARDWARE_CONFIG config = Preset();
    ASSERT_TRUE(GetPnPISAConfig(Card({Io(0x220), Io(0x530), Dma(5), Dma(6), Irq(4), Irq(15)}),
                                FORCED_LOG_CONF, &config));
    EXPECT_EQ(config.dwInterrupt, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwMpuInt, 0x77u);
    EXPECT_EQ(config.dwDmaChannel, 0u);
    EXPECT_EQ(config.dwDmaIn, 0xFFFFFFFFu);
}

// FALSE does not mean that the record is untouched: the presets have been written by then, while
// fields outside them, such as the SB port and the MPU interrupt, keep the caller's values.
TEST_F(PnPResources, NoForcedConfigurationGivesThePresetRecord) {
    HARDWARE_CONFIG config = Preset();
    EXPECT_FALSE(GetPnPISAConfig(Card({}, false), FORCED_LOG_CONF, &config));
    support::ExpectPlugAndPlayPreset(config);
    EXPECT_EQ(config.dwMpuInt, 0x77u);
    EXPECT_EQ(config.dwSbPort, 0x11u);
}

// The failure strikes while configuration handles are in use; the release promised by the name is
// checked in TearDown.
TEST_F(PnPResources, AnUnreadableDescriptorFailsAndReleasesEverything) {
    sim::SetResourceDataFailure(true);
    HARDWARE_CONFIG config = Preset();
    EXPECT_FALSE(GetPnPISAConfig(Card(kFullCard), FORCED_LOG_CONF, &config));
    sim::SetResourceDataFailure(false);
}

TEST_F(PnPResources, OpensTheStoredDeviceInstance) {
    Card(kFullCard);
    SP_DEVINFO_DATA data{};
    // No driver message runs in this test, so the service whose parameters are read has to be
    // named by hand.
    RegAccess.ServiceName = u"corvex";
    EXPECT_EQ(OpenPnPDeviceInstance(nullptr, &data), INVALID_HANDLE_VALUE) << "no PnP Device value";
    ASSERT_EQ(CorvexSetDeviceIdStringParameter(&RegAccess, 0, u"PnP Device", kInstance, sizeof(kInstance)), 0);
    // On success the caller owns the returned set and must destroy it. The size field of data was
    // zero going in, and the function fills it in.
    HDEVINFO set = OpenPnPDeviceInstance(nullptr, &data);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.cbSize, sizeof(SP_DEVINFO_DATA));
    DLSetupDiDestroyDeviceInfoList(set);
    // The value now exists but names no device. The set made for this attempt has to be destroyed
    // inside the function, since the caller gets no handle to release; the final count of zero
    // checks that.
    const char16_t gone[] = u"ISAPNP\\GONE\\0";
    ASSERT_EQ(CorvexSetDeviceIdStringParameter(&RegAccess, 0, u"PnP Device", gone, sizeof(gone)), 0);
    EXPECT_EQ(OpenPnPDeviceInstance(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u);
}

// Leaves the libraries unbound at the start, because these tests do the binding themselves.
class SetupBinding : public ConfigTest {};

TEST_F(SetupBinding, BindsAllSixteenAndReleasesThem) {
    ASSERT_TRUE(DynalinkSetupAPI());
    EXPECT_NE(DLSetupDiOpenDeviceInfo, nullptr);
    EXPECT_NE(DLCM_Free_Res_Des_Handle, nullptr);
    EXPECT_EQ(sim::ModuleLoadCount(hInstSetupAPI), 1u);
    // Kept in a local so that the load count can still be asked for after unbinding, whatever
    // becomes of the global.
    HMODULE setup = hInstSetupAPI;
    EXPECT_TRUE(UnlinkSetupAPI());
    EXPECT_EQ(DLSetupDiOpenDeviceInfo, nullptr);
    EXPECT_EQ(sim::ModuleLoadCount(setup), 0u);
    HARDWARE_CONFIG config{};
    EXPECT_FALSE(GetPnPISAConfig(1, FORCED_LOG_CONF, &config)) << "nothing to call while unbound";
}

// Binding is all or nothing: if either library or one export is missing, the pointers into both
// libraries stay null and a library that did load is released again. With CFGMGR32.DLL removed,
// for instance, SETUPAPI.DLL must also end with a load count of 0.
TEST_F(SetupBinding, AMissingPieceBindsNothing) {
    struct Case {
        const char16_t* module;
        const char* strip;  // null: remove the whole module
    } cases[] = {{u"SETUPAPI.DLL", nullptr}, {u"CFGMGR32.DLL", nullptr},
                 {u"SETUPAPI.DLL", "SetupDiOpenDeviceInfoW"}, {u"CFGMGR32.DLL", "CM_Get_First_Log_Conf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::Utf8(c.module) + (c.strip ? std::string(" ") + c.strip : std::string()));
        sim::InstallSetupLibraries();
        // GetModuleHandleW adds no reference, so looking the module up does not disturb the load
        // counts checked below.
        HMODULE module = GetModuleHandleW(c.module);
        ASSERT_NE(module, nullptr);
        if (c.strip) {
            ASSERT_TRUE(sim::RemoveModuleExport(module, c.strip));
        } else {
            sim::UnregisterModule(module);
        }
        EXPECT_FALSE(DynalinkSetupAPI());
        EXPECT_EQ(hInstSetupAPI, nullptr);
        EXPECT_EQ(hInstCfgMgr, nullptr);
        EXPECT_EQ(DLSetupDiRemoveDevice, nullptr);
        EXPECT_EQ(DLCM_Get_Res_Des_Data, nullptr);
        for (const char16_t* name : {u"SETUPAPI.DLL", u"CFGMGR32.DLL"}) {
            EXPECT_EQ(sim::ModuleLoadCount(GetModuleHandleW(name)), 0u) << sim::Utf8(name);
        }
        if (c.strip) sim::UnregisterModule(module);  // a fresh copy for the next case
    }
}

// ---- Installation through DRV_PNPINSTALL --------------------------------------------------------
class PnPInstall : public ConfigTest {
protected:
    // The same list serves as the choice made on the resource page and, when forced is set, as the
    // forced configuration. A test tells which one was used by whether a property sheet was
    // logged.
    void AddCard(const std::vector<DeviceResource>& choice, bool quiet = false,
                 bool forced = false) {
        sim::DeviceDescription device;
        device.instanceId = kInstance;
        device.hardwareIds = {u"*QZV0007"};
        device.configFlags = 0x400;
        device.service = u"corvex";
        device.pageChoice = choice;
        device.installFlags = quiet ? DI_QUIETINSTALL : 0;
        device.hasForcedConfig = forced;
        device.forcedConfig = forced ? choice : std::vector<DeviceResource>{};
        sim::AddDevice(device);
    }
    // Plays the device installer: it opens the device in a set of its own, passes the set and the
    // device data in the message's two parameters, and destroys the set afterwards. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    LRESULT Install() {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        EXPECT_TRUE(SetupDiOpenDeviceInfoW(set, kInstance, nullptr, 0, &data));
        LRESULT result = Send(DRV_PNPINSTALL, reinterpret_cast<LPARAM>(set), reinterpret_cast<LPARAM>(&data));
        // Saved before the set is destroyed, since that call may replace the last error.
        lastError_ = GetLastError();
        SetupDiDestroyDeviceInfoList(set);
        return result;
    }
    sim::DeviceDescription Device() {
        sim::DeviceDescription device;
        EXPECT_TRUE(sim::GetDevice(kInstance, &device));
        return device;
    }
    DWORD lastError_ = 0;
};

// The order under test is detection load, stop, page, then the final settings. The agent runs
// while the page is up, so its checks see the middle of the installation: "Dummy Load" is still 1
// there and must be 0 at the end.
TEST_F(PnPInstall, FirstInstallationOfACorvex3WithThePageAccepted) {
    ASSERT_TRUE(kernel::Card().Parse("chip.model = Corvex3\nchip.version = 0x30\n", nullptr));
    AddCard(kFullCard);
    int sheets = 0;
    int starts = 0;
    // Counts the starts and then passes on to the usual checks, so the driver still starts as it
    // normally would.
    sim::SetServiceStartCheck(u"corvex", [&starts] {
        ++starts;
        return kernel::ServiceStartChecks();
    });
    sim::SetPropertySheetAgent([&](const sim::PropertySheetRequest& request) {
        ++sheets;
        EXPECT_EQ(starts, 1) << "the kernel driver was started once, for detection";
        EXPECT_EQ(request.caption, u"Corvex3 PnP Driver Configuration");
        EXPECT_EQ(request.flags, static_cast<DWORD>(PSH_NOAPPLYNOW));
        EXPECT_EQ(request.pages.size(), 1u);
        EXPECT_EQ(request.pages[0].deviceInstanceId, kInstance);
        EXPECT_EQ(CardValue(u"Dummy Load"), 1u);
        EXPECT_EQ(CardValue(u"LSI Version"), 0x30u);
        EXPECT_FALSE(kernel::DriverRunning()) << "detected, then stopped";
        EXPECT_EQ(ServiceValue(u"Start"), 1u) << "to start with the system";
        return true;
    });
    EXPECT_EQ(Install(), TRUE);
    EXPECT_EQ(sheets, 1);
    EXPECT_EQ(starts, 1);
    // The counting check refers to a local of this test, so it must be replaced before the test
    // returns.
    sim::SetServiceStartCheck(u"corvex", kernel::ServiceStartChecks);
    struct Expected {
        const char16_t* name;
        DWORD value;
    } values[] = {{u"Dummy Load", 0}, {u"Configuration Error", 0xFFFFFFFF}, {u"First Load", 0},
                  {u"LSI Version", 0x30}, {u"SB Port", 0x220}, {u"Port", 0x530}, {u"FM Port", 0x388},
                  {u"MPU Port", 0x330}, {u"CTRL Port", 0x370}, {u"Interrupt", 5}, {u"MPU Int", 9},
                  {u"DmaChannel", 0}, {u"DMA In", 1}, {u"Dual DMA", 1}, {u"Single Mode DMA", 0},
                  {u"MPUEnabled", 1}, {u"PnPBIOS", 2}};
    for (const Expected& e : values) EXPECT_EQ(CardValue(e.name), e.value) << sim::Utf8(e.name);
    EXPECT_TRUE(Device().installFlags & DI_NEEDREBOOT);
    WCHAR stored[260] = {};
    RegAccess.ServiceName = u"corvex";
    ASSERT_EQ(CorvexQueryDeviceIdStringParameter(&RegAccess, 0, u"PnP Device", stored, sizeof(stored)), 0);
    EXPECT_EQ(std::u16string(stored), kInstance);
    EXPECT_EQ(sim::LivePropertyPages(), 0u);
}

// Cancelling is not a failure: the device keeps its driver key and its flags, and ERROR_CANCELLED
// tells the caller which of the two it was.
TEST_F(PnPInstall, CancellingThePageOnlyDeletesTheService) {
    AddCard(kFullCard);
    sim::SetPropertySheetAgent([](const sim::PropertySheetRequest&) { return false; });
    EXPECT_EQ(Install(), FALSE);
    EXPECT_EQ(lastError_, static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_FALSE(ServiceValue(u"Type"));
    sim::DeviceDescription device = Device();
    EXPECT_EQ(device.configFlags, 0x400u) << "not marked failed";
    EXPECT_TRUE(device.hasDriverKey);
    EXPECT_FALSE(CardValue(u"Port"));
    EXPECT_EQ(sim::LivePropertyPages(), 0u);
}

// A failed detection ends the installation before any page is made. The flags go from the 0x400
// that AddCard sets to 0x421, so the failure adds 0x21 and keeps what was there.
TEST_F(PnPInstall, NoChipOnTheDetectionLoad) {
    ASSERT_TRUE(kernel::Card().Parse("chip.present = no\n", nullptr));
    AddCard(kFullCard);
    EXPECT_EQ(Install(), FALSE);
    EXPECT_EQ(Messages(), std::vector<std::u16string>{u"The Corvex board is not detected in your machine."});
    EXPECT_TRUE(sim::PropertySheetLog().empty());
    EXPECT_EQ(sim::LivePropertyPages(), 0u);
    EXPECT_EQ(Device().configFlags, 0x421u);
    EXPECT_FALSE(ServiceValue(u"Type"));
}

// With no sheet logged, the stored ports can only have come from the forced configuration.
TEST_F(PnPInstall, AQuietInstallationWithAForcedConfigurationShowsNoPage) {
    AddCard(kFullCard, true, true);
    EXPECT_EQ(Install(), TRUE);
    EXPECT_TRUE(sim::PropertySheetLog().empty());
    EXPECT_EQ(CardValue(u"Port"), 0x530u);
    EXPECT_EQ(CardValue(u"SB Port"), 0x220u);
    EXPECT_FALSE(kernel::DriverRunning()) << "no detection load";
}

// Without this export the resource page cannot be had, which counts as an error and not as a
// cancel: the driver key and the service name are taken off the device as well.
TEST_F(PnPInstall, AFailedInstallationMarksTheDevice) {
    AddCard(kFullCard);
    ASSERT_TRUE(sim::RemoveModuleExport(GetModuleHandleW(u"setupapi.dll"), "ExtensionPropSheetPageProc"));
    EXPECT_EQ(Install(), FALSE);
    sim::DeviceDescription device = Device();
    EXPECT_EQ(device.configFlags, 0x421u) << "disabled and to be reinstalled";
    EXPECT_FALSE(device.hasDriverKey);
    EXPECT_TRUE(device.service.empty());
    EXPECT_FALSE(ServiceValue(u"Type"));
}

// A missing common controls library is reported to the user but then treated as a cancel, so the
// flags stay at 0x400.
TEST_F(PnPInstall, WithoutCommonControlsTheSheetEndsAsCancelled) {
    AddCard(kFullCard);
    sim::UnregisterModule(GetModuleHandleW(u"COMCTL32.DLL"));
    EXPECT_EQ(Install(), FALSE);
    EXPECT_EQ(Messages(), std::vector<std::u16string>{u"comctl32.dll can't open"});
    EXPECT_EQ(sim::MessageBoxLog()[0].caption, u"DoPnPDialog");
    EXPECT_EQ(lastError_, static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(Device().configFlags, 0x400u);
}

TEST_F(PnPInstall, WithoutPropertySheetWTheSheetEndsAsCancelled) {
    AddCard(kFullCard);
    ASSERT_TRUE(sim::RemoveModuleExport(GetModuleHandleW(u"COMCTL32.DLL"), "PropertySheetW"));
    EXPECT_EQ(Install(), FALSE);
    EXPECT_EQ(Messages(), std::vector<std::u16string>{u"DLComctl_PropertySheet == NULL"});
    // A sheet normally destroys its pages when it closes. Here none was ever shown, so the driver
    // has to destroy the page it had already created.
    EXPECT_EQ(sim::LivePropertyPages(), 0u) << "the page was destroyed";
    EXPECT_EQ(Device().configFlags, 0x400u);
}

TEST_F(PnPInstall, LaterConfigurationAndRemoval) {
    AddCard(kFullCard);
    ASSERT_EQ(Install(), TRUE);
    sim::ClearMessageBoxLog();
    int starts = 0;
    sim::SetServiceStartCheck(u"corvex", [&starts] {
        ++starts;
        return kernel::ServiceStartChecks();
    });
    // The user picks other resources on the page the second time.
    std::vector<DeviceResource> moved = kFullCard;
    // Entry 1 is the codec port, moved from 0x530 to 0xE80, and entry 7 the first interrupt, moved
    // from 5 to 7.
    moved[1] = Io(0xE80);
    moved[7] = Irq(7);
    sim::SetPropertySheetAgent([&](const sim::PropertySheetRequest& request) {
        EXPECT_EQ(starts, 0) << "no second detection";
        sim::SetResourcePageChoice(request.pages[0].deviceInstanceId, moved);
        return true;
    });
    EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_RESTART);
    EXPECT_EQ(starts, 0);
    sim::SetServiceStartCheck(u"corvex", kernel::ServiceStartChecks);
    // One sheet from the installation and one from this configuration.
    EXPECT_EQ(sim::PropertySheetLog().size(), 2u);
    EXPECT_EQ(CardValue(u"Port"), 0xE80u);
    EXPECT_EQ(CardValue(u"Interrupt"), 7u);
    EXPECT_TRUE(sim::DialogLog().empty()) << "a Plug and Play card never sees dialog 11";

    EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_OK);
    EXPECT_FALSE(sim::GetDevice(kInstance, nullptr));
    EXPECT_FALSE(ServiceValue(u"Type"));
    EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u);
}

TEST_F(PnPInstall, RemovalOfADeviceThatCannotGoKeepsTheService) {
    AddCard(kFullCard);
    ASSERT_EQ(Install(), TRUE);
    std::string error;
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    // Takes the device as the installation left it and registers it again with only its
    // removability changed, so that the removal is refused for that reason alone.
    sim::DeviceDescription device = Device();
    sim::ClearDevices();
    device.removable = false;
    sim::AddDevice(device);
    EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_CANCEL);
    EXPECT_EQ(ServiceValue(u"Type"), 1u);
    EXPECT_TRUE(Messages().empty());

    sim::ClearDevices();  // now the stored instance cannot be opened at all
    // Both refusals return DRVCNF_CANCEL; only the message tells an instance that cannot be opened
    // from a device that will not go.
    EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_CANCEL);
    EXPECT_EQ(Messages(), std::vector<std::u16string>{u"An unexpected error has occurred"});
}

// A removal that took the device away but could not delete the service. Until the next
// removal the card is still a Plug and Play card whose device is gone: a configuration
// answers 0, shows nothing and starts nothing. The next removal does not look for the
// device again and deletes the service.
TEST_F(PnPInstall, ARemovalThatCouldNotDeleteTheServiceIsFinishedByTheNext) {
    struct Case {
        const char* what;
        unsigned call;  // DRV_REMOVE's service-manager call that fails
        DWORD error;
        LRESULT answer;
    };
    // The calls: the connection (open the manager, open and query the service), whether the
    // driver runs (open, query), then the deletion's open.
    const Case cases[] = {
        {"the deletion's open is refused", 6, ERROR_ACCESS_DENIED, DRVCNF_CANCEL},
        {"the deletion's open finds no service", 6, ERROR_SERVICE_DOES_NOT_EXIST, DRVCNF_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ClearDevices();
        AddCard(kFullCard);
        ASSERT_EQ(Install(), TRUE);
        sim::ClearMessageBoxLog();
        sim::ServiceFailNth(c.call, c.error);
        EXPECT_EQ(Send(DRV_REMOVE), c.answer);
        EXPECT_FALSE(sim::ServiceFailPending());
        EXPECT_FALSE(sim::GetDevice(kInstance, nullptr));
        EXPECT_EQ(ServiceValue(u"Type"), 1u);
        if (c.answer == DRVCNF_CANCEL) {
            EXPECT_EQ(Messages(), std::vector<std::u16string>{
                                      u"The Corvex Driver cannot be removed because of a registry access problem."});
        }

        sim::ClearMessageBoxLog();
        sim::ClearDialogLog();
        const size_t sheets = sim::PropertySheetLog().size();
        int starts = 0;
        sim::SetServiceStartCheck(u"corvex", [&] {
            ++starts;
            return kernel::ServiceStartChecks();
        });
        EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_CANCEL);
        sim::SetServiceStartCheck(u"corvex", kernel::ServiceStartChecks);
        EXPECT_EQ(starts, 0) << "the kernel driver was started for a card that is gone";
        EXPECT_FALSE(kernel::DriverRunning());
        EXPECT_TRUE(sim::DialogLog().empty()) << "a Plug and Play card never sees dialog 11";
        EXPECT_EQ(sim::PropertySheetLog().size(), sheets);
        EXPECT_TRUE(Messages().empty());
        EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u);

        EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_OK);
        EXPECT_FALSE(ServiceValue(u"Type"));
        EXPECT_TRUE(Messages().empty());
    }
}

// A refused count of the card keys is not taken for none: the installation makes no
// second, empty card key beside the one the device installer made.
TEST_F(PnPInstall, ARefusedCountMakesNoSecondCardKey) {
    AddCard(kFullCard, true, true);
    std::string error;
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    // DRV_PNPINSTALL reads "Dummy Load" first (Parameters opened, its first subkey
    // enumerated and opened, the value read); its fifth registry call opens Parameters to
    // count the card keys.
    sim::RegistryFailNth(5, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Install(), TRUE);
    // Disarms the failure before the checks below read the registry themselves.
    sim::RegistryFailNth(0, 0);
    EXPECT_FALSE(KeyExists(u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device1"));
    EXPECT_EQ(CardValue(u"Port"), 0x530u);
}

}  // namespace
