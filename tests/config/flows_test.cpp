// The configure, install and remove flows on the simulated machine, end to end: the
// driver manager's messages, the kernel driver's service and what the user sees.
#include "config/hwconfig.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;
using support::kServiceKey;
using support::U;

const char16_t kMidimap[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";

std::vector<std::u16string> Items(const sim::ControlState& c) { return c.items; }

// A negative selection means that no item is chosen and must not be used as an index.
std::u16string Selected(const sim::ControlState& c) {
    return c.selection >= 0 ? c.items[static_cast<size_t>(c.selection)] : u"(none)";
}

class LegacyFlow : public ConfigTest {
protected:
    // What the driver manager sends when a user adds the driver and configures it.
    LRESULT InstallAndConfigure() {
        EXPECT_EQ(Send(DRV_INSTALL), DRVCNF_RESTART);
        EXPECT_EQ(Send(DRV_QUERYCONFIGURE), 1);
        return Send(DRV_CONFIGURE);
    }
    // A dialog 11 script: `act` runs on its first turn (the dialog as it opened); the
    // script then presses `finish`.
    void Script(std::function<void(sim::DialogSession&)> act, int finish = IDOK) {
        // The handler runs once per turn, so the turn count lives in the closure, which is why the
        // lambda is mutable. Other dialogs are closed with OK and not counted. After a failed
        // apply the dialog comes back and `finish` is pressed again without `act`.
        OnDialog([this, act, finish, turn = 0](sim::DialogSession& d) mutable {
            if (d.TemplateId() != DLG_CONFIG) {
                d.Click(IDOK);
                return;
            }
            if (turn++ == 0 && act) act(d);
            // `act` may have closed the dialog itself.
            if (!d.Ended()) d.Click(finish);
        });
    }
};

TEST_F(LegacyFlow, FirstConfigurationOfACorvex2) {
    HKEY midimap;
    // The mapper name is stored only where this key already exists, so the test has to make it.
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kMidimap, &midimap), ERROR_SUCCESS);
    RegCloseKey(midimap);
    // The checks inside the script count for nothing if no dialog opens, so the test also verifies
    // that it ran.
    bool sawDialog = false;
    Script([&](sim::DialogSession& d) {
        sawDialog = true;
        // Detection is over: the kernel driver was started once and stopped again.
        EXPECT_FALSE(kernel::DriverRunning());
        EXPECT_EQ(ServiceValue(u"Start"), 3u);
        EXPECT_EQ(CardValue(u"LSI Version"), 0x20u);
        // The family's first-time defaults are in the registry before the dialog opens
        // ("DMA In" 0 is the default; OK with dual DMA off stores the playback channel).
        const std::pair<const char16_t*, DWORD> defaults[] = {
            {u"Port", 0x530}, {u"Interrupt", 5}, {u"DmaChannel", 1}, {u"DMA In", 0},
            {u"Dual DMA", 0}, {u"MPUEnabled", 0}, {u"MPU Port", 0x330}, {u"MPU Int", 5}};
        // These values are read while the dialog is open, before OK has stored anything.
        for (const auto& [name, value] : defaults) {
            EXPECT_EQ(CardValue(name), value) << sim::Utf8(name);
        }
        EXPECT_EQ(d.Control(IDC_TITLE).text, u"Corvex2 hardware setup");
        EXPECT_EQ(d.Control(IDCANCEL).text, u"Cancel");
        EXPECT_TRUE(d.Control(IDCANCEL).visible);
        EXPECT_EQ(Items(d.Control(IDC_PORT)),
                  (std::vector<std::u16string>{u"530h", u"608h", u"E80h", u"F40h"}));
        EXPECT_EQ(Items(d.Control(IDC_IRQ)),
                  (std::vector<std::u16string>{u" 3", u" 5", u" 7", u" 9", u"10", u"11"}));
        EXPECT_EQ(Selected(d.Control(IDC_PORT)), u"530h");
        EXPECT_EQ(Selected(d.Control(IDC_IRQ)), u" 5");
        EXPECT_FALSE(d.Control(IDC_DUAL_DMA).checked);
        // The buttons are numbered by position, not by channel: the second stands for channel 1
        // and the third for channel 3.
        EXPECT_TRUE(d.Control(IDC_PLAY_DMA2).checked) << "playback DMA 1";
        EXPECT_EQ(d.Control(IDC_PLAY_DMA3).text, u"DRQ3");
        // With dual DMA off the recording buttons can be seen but not used.
        EXPECT_TRUE(d.Control(IDC_RECORD_DMA1).visible);
        EXPECT_FALSE(d.Control(IDC_RECORD_DMA1).enabled);
        EXPECT_FALSE(d.Control(IDC_RECORD_PAIR1).visible);
        EXPECT_FALSE(d.Control(IDC_MPU_ENABLE).checked);
        EXPECT_FALSE(d.Control(IDC_MPU_PORT).enabled);
        EXPECT_EQ(Selected(d.Control(IDC_MPU_PORT)), u"330h");
        EXPECT_EQ(Selected(d.Control(IDC_MPU_IRQ)), u" 5");
    });
    EXPECT_EQ(InstallAndConfigure(), DRVCNF_RESTART);
    EXPECT_TRUE(sawDialog);

    // The state after OK. "DMA In" has gone from 0 to 1, the playback channel, because dual DMA is
    // off. "First Load" and "Dummy Load" are both 0, which marks the configuration as accepted,
    // and "Configuration Error" holds 0xFFFFFFFF after a start without errors.
    struct Expected {
        const char16_t* name;
        DWORD value;
    } values[] = {{u"Port", 0x530}, {u"Interrupt", 5}, {u"DmaChannel", 1}, {u"DMA In", 1},
                  {u"Dual DMA", 0}, {u"MPUEnabled", 0}, {u"MPU Port", 0x330}, {u"MPU Int", 5},
                  {u"First Load", 0}, {u"Dummy Load", 0}, {u"Configuration Error", 0xFFFFFFFF},
                  {u"LSI Version", 0x20}, {u"Dma Buffer Size", 16384}, {u"Hw Info", 1}};
    for (const Expected& e : values) {
        EXPECT_EQ(CardValue(e.name), e.value) << sim::Utf8(e.name);
    }
    EXPECT_EQ(CardBinary(u"Mixer Settings").size(), 132u);
    EXPECT_TRUE(kernel::DriverRunning());
    EXPECT_EQ(ServiceValue(u"Start"), 1u) << "system start after a successful start";
    EXPECT_TRUE(Messages().empty());

    HKEY key;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kMidimap, &key), ERROR_SUCCESS);
    WCHAR name[40] = {};
    DWORD size = sizeof(name);
    EXPECT_EQ(RegQueryValueExW(key, u"Mapping Name", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(std::u16string(name), u"CORVEX-FM");
    // The flag raised by DRV_INSTALL is down again once the configuration has succeeded.
    EXPECT_EQ(bInstall, 0);
}

TEST_F(LegacyFlow, NoCardMeansMessageSixAndNoDefaults) {
    card_ = "chip.present = no\n";
    kernel::Card().Parse(card_, nullptr);
    // Detection fails before a dialog or any default is made. The message is the only thing the
    // user sees.
    EXPECT_EQ(InstallAndConfigure(), DRVCNF_CANCEL);
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{u"The Corvex board is not detected in your machine."}));
    EXPECT_EQ(sim::MessageBoxLog()[0].caption, u"HALVIK Corvex Driver Alert");
    EXPECT_EQ(sim::MessageBoxLog()[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_TRUE(sim::DialogLog().empty());
    // The failed detection is recorded as 0xFFFFFFFF, while "Port" shows that no defaults were
    // written.
    EXPECT_EQ(CardValue(u"LSI Version"), 0xFFFFFFFFu);
    EXPECT_FALSE(CardValue(u"Port"));
    EXPECT_FALSE(kernel::DriverRunning());
}

TEST_F(LegacyFlow, ACodecFoundElsewhereIsReported) {
    // The default port is 0x530, so the start has to find the codec at another address. The new
    // port goes both to the registry and to CurrentConfig, and the apply still counts as
    // successful.
    kernel::Card().Set("port.codec", "0xE80");
    Script(nullptr);
    EXPECT_EQ(InstallAndConfigure(), DRVCNF_RESTART);
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{u"The board is not at IO port 530, but was found at E80."}));
    EXPECT_EQ(CardValue(u"Port"), 0xE80u);
    EXPECT_EQ(CurrentConfig.dwPort, 0xE80u);
}

TEST_F(LegacyFlow, AnInterruptInUseIsMovedAndReported) {
    // The default interrupt 5 is not in the list, so the first free one, 7, replaces it.
    kernel::Card().Set("irq.free", "7, 9");
    Script(nullptr);
    EXPECT_EQ(InstallAndConfigure(), DRVCNF_RESTART);
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{u"Interrupt 5 was already used, and has been changed to 7."}));
    EXPECT_EQ(CardValue(u"Interrupt"), 7u);
}

TEST_F(LegacyFlow, KernelErrorsAreReportedAndTheDialogStays) {
    struct Case {
        const char* key;
        const char* value;
        const char16_t* message;
    } cases[] = {
        {"irq.free", "", u"There are no available interrupts. The sound card will not work."},
        {"dma.free", "0", u"There are no available DMA channels. The sound card will not work."},
        {"chip.responding", "no", u"The Corvex board is not responding properly. Please run setup."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Set changes a single entry, so the default card is loaded again to undo the previous
        // case.
        ASSERT_TRUE(kernel::Card().Parse(kernel::DefaultCardText(), nullptr));
        kernel::Card().Set(c.key, c.value);
        sim::ClearMessageBoxLog();
        int oks = 0;
        OnDialog([&](sim::DialogSession& d) {
            // The first turn presses OK and the start fails. The second turn happens only because
            // the dialog stayed open, and it cancels.
            if (oks++ == 0) {
                d.Click(IDOK);
            } else {
                EXPECT_FALSE(d.Ended()) << "a failed apply keeps the dialog open";
                d.Click(IDCANCEL);
            }
        });
        // The answer is that of the Cancel, not of the failed OK before it.
        EXPECT_EQ(InstallAndConfigure(), DRVCNF_CANCEL);
        EXPECT_EQ(Messages(), std::vector<std::u16string>{c.message});
        EXPECT_EQ(fKernelFail, 1u);
        EXPECT_FALSE(ServiceValue(u"Type")) << "Cancel of a first configuration deletes the service";
    }
}

TEST_F(LegacyFlow, CancelOfAFirstConfigurationDeletesTheService) {
    // The script presses Cancel on the first turn. Since DRV_INSTALL came before, the service made
    // for detection is removed and not left half configured.
    Script(nullptr, IDCANCEL);
    EXPECT_EQ(InstallAndConfigure(), DRVCNF_CANCEL);
    EXPECT_FALSE(ServiceValue(u"Type"));
    EXPECT_FALSE(kernel::DriverRunning());
    ASSERT_FALSE(sim::HelpLog().empty());
    EXPECT_EQ(sim::HelpLog().back().file, u"corvex32.hlp");
    // Closing the dialog also tells the help viewer to quit.
    EXPECT_EQ(sim::HelpLog().back().command, static_cast<UINT>(HELP_QUIT));
}

TEST_F(LegacyFlow, CancelLaterKeepsTheService) {
    // Starts from a card that is already configured, with its driver running and no DRV_INSTALL
    // sent. Cancel then has nothing to undo and must leave the service and the driver alone.
    ConfigureCard(0x20);
    Send(DRV_QUERYCONFIGURE);
    Script(nullptr, IDCANCEL);
    EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_CANCEL);
    EXPECT_EQ(ServiceValue(u"Type"), 1u);
    EXPECT_TRUE(kernel::DriverRunning());
}

TEST_F(LegacyFlow, KnownChipOpensTheDialogAtOnce) {
    // A chip version is already stored, so the driver need not be stopped and started for
    // detection. It is still running when the dialog opens.
    ConfigureCard(0x31);
    Send(DRV_QUERYCONFIGURE);
    kernel::ClearRequestLog();
    std::u16string title;
    Script([&](sim::DialogSession& d) {
        title = d.Control(IDC_TITLE).text;
        EXPECT_TRUE(kernel::DriverRunning()) << "no detection load";
    });
    // Nothing was changed, so there is nothing to apply or restart, and the answer is the same as
    // for Cancel.
    EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_CANCEL) << "OK without changes";
    EXPECT_EQ(title, u"Corvex3 hardware setup");
    EXPECT_TRUE(kernel::DriverRunning());
}

TEST_F(LegacyFlow, ADriverInUseAfterAFailedApply) {
    ConfigureCard(0x20);
    Send(DRV_QUERYCONFIGURE);
    auto devices = kernel::Devices();
    ASSERT_FALSE(devices.empty());
    // An open device handle prevents the driver from stopping, which makes the apply fail.
    HANDLE open = CreateFileW((u"\\\\.\\" + devices[0]->Name()).c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    int turn = 0;
    OnDialog([&](sim::DialogSession& d) {
        switch (turn++) {
        case 0:
            // Index 2 in the list 3, 5, 7, 9, 10, 11. Without a change OK would close the dialog
            // and never try to stop the driver.
            d.Select(IDC_IRQ, 2);  // IRQ 7: a change to apply
            d.Click(IDOK);
            break;
        case 1:
            EXPECT_FALSE(d.Ended());
            // The reason for the failure is already stored while the dialog is still open, and
            // Cancel does not clear it.
            EXPECT_EQ(CardValue(u"Configuration Error"), 16u);
            d.Click(IDCANCEL);
            break;
        // Ends the dialog if it asks for a third turn, so that a failure is reported instead of
        // going on without end.
        default:
            ADD_FAILURE() << "the dialog should have ended";
            d.Close();
        }
    });
    EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_CANCEL);
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{
                              u"The Corvex driver is busy.  Try closing volume controls and retrying.If this "
                              u"doesn't work remove the Corvex driver, reboot and re-install it."}));
    EXPECT_EQ(CardValue(u"Configuration Error"), 16u);
    // This was not a first configuration, so Cancel keeps the service.
    EXPECT_EQ(ServiceValue(u"Type"), 1u);
    CloseHandle(open);
}

TEST_F(LegacyFlow, ACorvex3WithTheDma7Option) {
    // Channels 3 and 7 are both free, but this card offers 7 in the third position, as the button
    // texts show.
    ASSERT_TRUE(kernel::Card().Parse("chip.model = Corvex3\nchip.version = 0x30\ndma.free = 0, 1, 3, 7\n", nullptr));
    Script([&](sim::DialogSession& d) {
        EXPECT_EQ(d.Control(IDC_PLAY_DMA3).text, u"DRQ7");
        EXPECT_FALSE(d.Control(IDC_PLAY_DMA3).enabled) << "channel 7 only as a second channel";
        // Channel 7 can be chosen only while two channels are in use, so dual DMA must be switched
        // on before the third button.
        ASSERT_TRUE(d.Click(IDC_DUAL_DMA));
        EXPECT_TRUE(d.Control(IDC_PLAY_DMA3).enabled);
        EXPECT_TRUE(d.Control(IDC_RECORD_DMA3).visible);
        EXPECT_EQ(d.Control(IDC_RECORD_DMA3).text, u"DRQ7");
        EXPECT_TRUE(d.Control(IDC_RECORD_DMA1).checked) << "the default recording channel 0";
        // Playback stays on channel 1 and recording moves from 0 to 7.
        ASSERT_TRUE(d.Click(IDC_RECORD_DMA3));
    });
    EXPECT_EQ(InstallAndConfigure(), DRVCNF_RESTART);
    // The two channels are stored the other way round from the dialog: recording was set to 7 and
    // playback to 1, yet "DmaChannel" is 7 and "DMA In" is 1.
    EXPECT_EQ(CardValue(u"DmaChannel"), 7u) << "channel 7 is stored as the playback channel";
    EXPECT_EQ(CardValue(u"DMA In"), 1u);
    EXPECT_EQ(CardValue(u"Dual DMA"), 1u);
    // The third entry of the global channel table has been changed to 7, so it no longer holds the
    // usual 3.
    EXPECT_EQ(gbDMAsCorvex2[2], 7u);
}

TEST_F(LegacyFlow, RemovalAnswersByWhetherTheDriverRan) {
    ConfigureCard(0x20);
    EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_RESTART);
    EXPECT_FALSE(ServiceValue(u"Type"));
    std::string error;
    // Only registers the service without starting it, so the second removal has no driver to stop
    // and needs no restart.
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_OK);
    EXPECT_FALSE(ServiceValue(u"Type"));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(LegacyFlow, RemovalThatCannotDeleteTellsTheUser) {
    std::string error;
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE held = OpenServiceW(manager, u"corvex", SERVICE_ALL_ACCESS);
    // Marks the service while `held` keeps it in place, so the delete made by DRV_REMOVE is
    // refused and the user gets a message.
    ASSERT_TRUE(DeleteService(held));
    EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_CANCEL);
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{
                              u"The Corvex Driver cannot be removed because of a registry access problem."}));
    CloseServiceHandle(held);
    CloseServiceHandle(manager);
}

// One system locale and what it should lead to: the language of the dialog resource and two texts
// in UTF-8, one from the dialog and one from the message strings.
struct LocaleCase {
    LCID system;
    LANGID dialogLanguage;
    const char* cancel;
    const char* notDetected;
};

// Joins the flow helpers with the table of locales, so the same test runs once for each language
// case.
class InterfaceLanguage : public LegacyFlow, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(InterfaceLanguage, DialogsAndMessagesFollowTheSystemLocale) {
    const LocaleCase& c = GetParam();
    sim::SetSystemDefaultLocale(c.system);
    std::u16string cancel;
    LANGID language = 0;
    // The dialog is gone when Send returns, so its text and language are copied out for the checks
    // that follow.
    Script([&](sim::DialogSession& d) {
        cancel = d.Control(IDCANCEL).text;
        language = d.Language();
    }, IDCANCEL);
    EXPECT_EQ(InstallAndConfigure(), DRVCNF_CANCEL);
    EXPECT_EQ(language, c.dialogLanguage);
    EXPECT_EQ(cancel, U(c.cancel));

    ASSERT_TRUE(kernel::Card().Parse("chip.present = no\n", nullptr));
    sim::ClearMessageBoxLog();
    // A stored chip version would open the dialog without detection. 0xFFFFFFFF is what a failed
    // detection stores, so the chip counts as unknown and the missing card is noticed.
    SetCardValue(u"LSI Version", 0xFFFFFFFF);
    EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_CANCEL);
    EXPECT_EQ(Messages(), std::vector<std::u16string>{U(c.notDetected)});
}

// A locale falls back from its full id to its main language and then to US English. Swiss German
// 0x807 has the main language 0x007 and gets the German texts, while Danish 0x406 has no texts
// here and gets 0x409. Japanese matches with its full id 0x411.
INSTANTIATE_TEST_SUITE_P(
    Locales, InterfaceLanguage,
    ::testing::Values(
        LocaleCase{0x406, 0x409, "Cancel", "The Corvex board is not detected in your machine."},  // Danish
        LocaleCase{0x411, 0x411, "キャンセル", "Corvex ボードがこのコンピュータで検出されません。"},
        LocaleCase{0x407, 0x007, "Abbrechen", "Die Corvex-Karte wurde in Ihrem Computer nicht gefunden."},
        LocaleCase{0x807, 0x007, "Abbrechen", "Die Corvex-Karte wurde in Ihrem Computer nicht gefunden."},  // Swiss
        LocaleCase{0x80A, 0x00A, "Cancelar", "No se ha detectado la tarjeta Corvex en su equipo."},  // Mexico
        LocaleCase{0x0, 0x409, "Cancel", "The Corvex board is not detected in your machine."}));

}  // namespace

namespace {

class UnattendedSetUp : public support::ConfigTest {};

// No dialog handler is set here, so the call must complete the installation and the configuration
// by itself. The port is the family default, and "First Load" 0 shows that the flags were
// recorded.
TEST_F(UnattendedSetUp, InstallsAndConfiguresAFreshMachine) {
    std::string error;
    ASSERT_TRUE(host::InstallAndConfigureUnattended(*driver(), &error)) << error;
    EXPECT_TRUE(kernel::DriverRunning());
    EXPECT_EQ(ServiceValue(u"Start"), 1u);
    EXPECT_EQ(CardValue(u"Port"), 0x530u);
    EXPECT_EQ(CardValue(u"First Load"), 0u);
}

TEST_F(UnattendedSetUp, SaysWhyWithoutACard) {
    ASSERT_TRUE(kernel::Card().Parse("chip.present = no\n", nullptr));
    std::string error;
    EXPECT_FALSE(host::InstallAndConfigureUnattended(*driver(), &error));
    // The error must name the step that failed. The installation itself works without a card, and
    // it is the configuration that is cancelled.
    EXPECT_NE(error.find("configuration"), std::string::npos) << error;
}

}  // namespace
