// The hardware configuration dialog: its lists and buttons for each chip model, the dual
// DMA logic, the read-only case, applying, and the About box; and the message box.
#include "config/hwconfig.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;
using support::ResourcesWithStrings;

// Most tests work through Open(), which runs one script and reports the dialog's result. Those
// that need several turns or a second dialog install their own handler.
class ConfigDialog : public ConfigTest {
protected:
    // A configured card of the given model, and the dialog opened on it with `script`
    // run on its first turn; afterwards the script's last click stands.
    LRESULT Open(DWORD version, std::function<void(sim::DialogSession&)> script) {
        // A card that is already running is left alone. Tests rely on this to configure it first,
        // alter stored values and then open the dialog on exactly those values.
        if (!kernel::DriverRunning()) ConfigureCard(version);
        Send(DRV_QUERYCONFIGURE);
        OnDialog([script, turn = 0](sim::DialogSession& d) mutable {
            // Any other dialog is confirmed without counting as a turn, so the script is kept for
            // the configuration dialog.
            if (d.TemplateId() != DLG_CONFIG) {
                d.Click(IDOK);
                return;
            }
            if (turn++ == 0) {
                script(d);
            } else {
                // The dialog is still open after the script's last click, for instance because an
                // apply failed. Closing it keeps the test from waiting for ever.
                d.Close();
            }
        });
        return Send(DRV_CONFIGURE);
    }
};

TEST_F(ConfigDialog, ListsOfTheCorvex2WithoutHwInfo) {
    HMODULE strings = ResourcesWithStrings({{407, u"0"}});
    ASSERT_NE(strings, nullptr);
    ConfigureCard(0x20);
    Send(DRV_QUERYCONFIGURE);
    std::vector<std::u16string> irqs;
    std::vector<std::u16string> mpuIrqs;
    std::vector<std::u16string> ports;
    {
        // The replaced strings are needed only while the dialog fills its lists, so the block
        // keeps them to this one call; the card was configured before it with the ordinary ones.
        support::LibraryStrings use(strings);
        OnDialog([&](sim::DialogSession& d) {
            // The lists are copied out during the turn and compared after the dialog has ended.
            irqs = d.Control(IDC_IRQ).items;
            mpuIrqs = d.Control(IDC_MPU_IRQ).items;
            ports = d.Control(IDC_PORT).items;
            d.Click(IDCANCEL);
        });
        EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_CANCEL);
    }
    EXPECT_EQ(ports, (std::vector<std::u16string>{u"530h", u"608h", u"E80h", u"F40h"}));
    // Interrupt 3 is missing here, while the list with "Hw Info" 1 starts with it. One-digit
    // numbers carry a leading space so that entries are two characters wide.
    EXPECT_EQ(irqs, (std::vector<std::u16string>{u" 5", u" 7", u" 9", u"10", u"11"}));
    EXPECT_EQ(mpuIrqs, irqs);
}

TEST_F(ConfigDialog, FirstModelPairsTheRecordingChannel) {
    ASSERT_TRUE(kernel::Card().Parse("chip.model = Corvex\nchip.version = 0x10\nirq.free = 7, 9\n", nullptr));
    // The driver must be running before the values below are stored, because Open() would
    // otherwise configure the card again.
    ConfigureCard(0x10);
    SetCardValue(u"Interrupt", 7);
    SetCardValue(u"Dual DMA", 1);
    SetCardValue(u"DMA In", 3);  // not the pair: the dialog must take the pair, not the stored value
    LRESULT result = Open(0x10, [](sim::DialogSession& d) {
        EXPECT_EQ(d.Control(IDC_TITLE).text, u"Corvex hardware setup");
        EXPECT_EQ(d.Control(IDC_PORT).items,
                  (std::vector<std::u16string>{u"530h", u"604h", u"E80h", u"F40h"}));
        // The list comes from the model and not from what is free: 10 and 11 are offered although
        // the card has only 7 and 9 free.
        EXPECT_EQ(d.Control(IDC_IRQ).items, (std::vector<std::u16string>{u" 7", u" 9", u"10", u"11"}));
        EXPECT_TRUE(d.Control(IDC_DUAL_DMA).checked);
        // The three buttons stand for channels 0, 1 and 3, so the second one is the stored
        // playback channel 1.
        EXPECT_TRUE(d.Control(IDC_PLAY_DMA2).checked);
        for (int id : {IDC_RECORD_DMA1, IDC_RECORD_DMA2, IDC_RECORD_DMA3}) {
            EXPECT_FALSE(d.Control(id).visible) << id;
        }
        // The recording channel follows from the playback button: DRQ0 records on DRQ1, while DRQ1
        // and DRQ3 both record on DRQ0. Only this label is shown, in place of the recording
        // buttons.
        EXPECT_EQ(d.Control(IDC_RECORD_PAIR1).text, u"DRQ1");
        EXPECT_EQ(d.Control(IDC_RECORD_PAIR2).text, u"DRQ0");
        EXPECT_EQ(d.Control(IDC_RECORD_PAIR3).text, u"DRQ0");
        EXPECT_TRUE(d.Control(IDC_RECORD_PAIR2).visible);
        EXPECT_TRUE(d.Control(IDC_RECORD_PAIR2).enabled);
        ASSERT_TRUE(d.Select(IDC_IRQ, 1));  // IRQ 9
        d.Click(IDOK);
    });
    EXPECT_EQ(result, DRVCNF_RESTART);
    EXPECT_EQ(CardValue(u"Interrupt"), 9u);
    EXPECT_EQ(CardValue(u"DmaChannel"), 1u);
    // The stored 3 has been overwritten: playback on channel 1 pairs with 0, and the dialog writes
    // the pair back.
    EXPECT_EQ(CardValue(u"DMA In"), 0u) << "playback DRQ1 records on DRQ0";
}

TEST_F(ConfigDialog, DualDmaOnChoosesADifferentRecordingChannel) {
    // Both directions can't share a channel. With playback on 1 and a default of 1 for recording,
    // the dialog has to look further and takes channel 0.
    HardwareResourceDefault.dwDmaIn = 1;  // the default equals the stored playback channel
    LRESULT result = Open(0x20, [](sim::DialogSession& d) {
        EXPECT_FALSE(d.Control(IDC_PLAY_HEADING).enabled);
        ASSERT_TRUE(d.Click(IDC_DUAL_DMA));
        EXPECT_TRUE(d.Control(IDC_PLAY_HEADING).enabled);
        EXPECT_TRUE(d.Control(IDC_RECORD_DMA1).enabled);
        EXPECT_TRUE(d.Control(IDC_RECORD_DMA1).checked) << "channel 0";
        EXPECT_FALSE(d.Control(IDC_RECORD_DMA2).checked);
        // Switching dual DMA off greys the recording buttons but doesn't hide them, unlike on the
        // first model.
        ASSERT_TRUE(d.Click(IDC_DUAL_DMA));  // and off again
        EXPECT_FALSE(d.Control(IDC_RECORD_DMA1).enabled);
        EXPECT_TRUE(d.Control(IDC_RECORD_DMA1).visible);
        // Dual DMA is back where it started, so the MPU-401 is the change that makes OK apply
        // something.
        ASSERT_TRUE(d.Click(IDC_MPU_ENABLE));
        EXPECT_TRUE(d.Control(IDC_MPU_PORT).enabled);
        d.Click(IDOK);
    });
    EXPECT_EQ(result, DRVCNF_RESTART);
    EXPECT_EQ(CardValue(u"Dual DMA"), 0u);
    EXPECT_EQ(CardValue(u"MPUEnabled"), 1u);
}

TEST_F(ConfigDialog, DualDmaOnTakesTheDefaultRecordingChannel) {
    // Playback uses channel 1, so 3 is free to be taken as it stands and the fallback to channel 0
    // must not happen.
    HardwareResourceDefault.dwDmaIn = 3;  // differs from the stored playback channel 1
    LRESULT result = Open(0x20, [](sim::DialogSession& d) {
        ASSERT_TRUE(d.Click(IDC_DUAL_DMA));
        EXPECT_TRUE(d.Control(IDC_RECORD_DMA3).checked) << "the default channel 3";
        EXPECT_FALSE(d.Control(IDC_RECORD_DMA1).checked);
        d.Click(IDOK);
    });
    EXPECT_EQ(result, DRVCNF_RESTART);
    EXPECT_EQ(CardValue(u"Dual DMA"), 1u);
    EXPECT_EQ(CardValue(u"DmaChannel"), 1u);
    EXPECT_EQ(CardValue(u"DMA In"), 3u);
}

TEST_F(ConfigDialog, OkWithoutChangesStartsNothing) {
    ConfigureCard(0x20);
    // Kept for comparing the device entries themselves. A stop and start in between would be
    // expected to create new ones, even under the same names.
    auto before = kernel::Devices();
    LRESULT result = Open(0x20, [](sim::DialogSession& d) {
        EXPECT_EQ(d.Control(IDC_PLAY_DMA3).text, u"DRQ3");
        d.Click(IDOK);
    });
    // OK reports a cancel when nothing differs from the stored settings, which tells the caller
    // that no restart is needed.
    EXPECT_EQ(result, DRVCNF_CANCEL);
    EXPECT_EQ(kernel::Devices(), before) << "the kernel driver kept running as it was";
    EXPECT_EQ(CardValue(u"Dummy Load"), 0u);
}

TEST_F(ConfigDialog, PlugAndPlayResourcesAreShownReadOnly) {
    ConfigureCard(0x30);
    // Stored after the card is configured and before the dialog opens; Open() finds the driver
    // running and leaves these values in place.
    SetCardValue(u"PnPBIOS", 2);
    SetCardValue(u"Dual DMA", 1);
    SetCardValue(u"DmaChannel", 7);
    SetCardValue(u"DMA In", 1);
    LRESULT result = Open(0x30, [](sim::DialogSession& d) {
        // With nothing to change there is nothing to cancel, so only OK remains.
        EXPECT_FALSE(d.Control(IDCANCEL).visible);
        // The list holds just the resource in use instead of the model's four ports.
        EXPECT_EQ(d.Control(IDC_PORT).items, std::vector<std::u16string>{u"530h"});
        EXPECT_FALSE(d.Control(IDC_PORT).enabled);
        EXPECT_EQ(d.Control(IDC_PORT).selection, 0);
        EXPECT_FALSE(d.Control(IDC_IRQ).enabled);
        EXPECT_FALSE(d.Control(IDC_DUAL_DMA).enabled);
        EXPECT_FALSE(d.Control(IDC_DUAL_DMA_LABEL).enabled);
        EXPECT_FALSE(d.Control(IDC_PLAY_DMA1).enabled);
        EXPECT_FALSE(d.Control(IDC_RECORD_DMA2).enabled);
        EXPECT_TRUE(d.Control(IDC_RECORD_DMA2).checked) << "recording channel 1";
        EXPECT_TRUE(d.Control(IDC_PLAY_DMA3).checked) << "playback channel 7";
        // Channel 7 has no button of its own, so the third one, normally DRQ3, is relabelled and
        // checked.
        EXPECT_EQ(d.Control(IDC_PLAY_DMA3).text, u"DRQ7");
        EXPECT_FALSE(d.Control(IDC_MPU_ENABLE).enabled);
        EXPECT_EQ(d.Control(IDC_MPU_PORT).items, std::vector<std::u16string>{u"330h"});
        EXPECT_FALSE(d.Click(IDC_DUAL_DMA)) << "a disabled box cannot be clicked";
        d.Click(IDOK);
    });
    EXPECT_EQ(result, DRVCNF_CANCEL) << "nothing to apply";
}

TEST_F(ConfigDialog, AboutBoxShowsVersionAndModel) {
    std::u16string version;
    std::u16string title;
    ConfigureCard(0x20);
    Send(DRV_QUERYCONFIGURE);
    int turn = 0;
    OnDialog([&](sim::DialogSession& d) {
        if (d.TemplateId() == DLG_ABOUT) {
            version = d.Control(IDC_ABOUT_VERSION).text;
            title = d.Control(IDC_ABOUT_TITLE).text;
            d.Click(IDOK);
            return;
        }
        // The first turn opens the About box, whose own turn is handled above without counting.
        // When control comes back to the configuration dialog, turn is 1 and it is cancelled.
        d.Click(turn++ == 0 ? IDC_ABOUT : IDCANCEL);
    });
    EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_CANCEL);
    EXPECT_EQ(version, u"4.00.7318");
    EXPECT_EQ(title, u"Corvex2 hardware setup");
    ASSERT_EQ(sim::DialogLog().size(), 2u);
    // Dialogs are logged as they end, so the About box comes first although it was opened from the
    // other one.
    EXPECT_EQ(sim::DialogLog()[0].templateId, DLG_ABOUT);
    EXPECT_EQ(sim::DialogLog()[0].result, 0);
}

TEST_F(ConfigDialog, CloseAfterAFailedApplyDeletesTheService) {
    // The stored playback channel is 1, so leaving only channel 0 free makes the driver's start
    // fail when the change is applied.
    kernel::Card().Set("dma.free", "0");
    ConfigureCard(0x20);
    Send(DRV_QUERYCONFIGURE);
    int turn = 0;
    OnDialog([&](sim::DialogSession& d) {
        if (turn++ == 0) {
            // Index 2 is interrupt 7 in the list 3, 5, 7, 9, 10, 11, which differs from the
            // configured 5 and gives OK something to apply.
            d.Select(IDC_IRQ, 2);
            d.Click(IDOK);
        } else {
            d.Close();
        }
    });
    // The result is a cancel even though the service is deleted on the way out, so the service has
    // to be checked separately.
    EXPECT_EQ(Send(DRV_CONFIGURE), DRVCNF_CANCEL);
    EXPECT_EQ(Messages(), std::vector<std::u16string>{u"There are no available DMA channels. The sound card will not work."});
    EXPECT_FALSE(ServiceValue(u"Type")) << "Close after a kernel failure removes the service";
}

TEST_F(ConfigDialog, TheDialogIsCentred) {
    sim::SetScreenSize(1024, 768);
    RECT rect{};
    Open(0x20, [&](sim::DialogSession& d) {
        // Measured while the dialog is open, since its window no longer exists once Open()
        // returns.
        GetWindowRect(d.Window(), &rect);
        d.Click(IDCANCEL);
    });
    // Half of what the dialog leaves of the screen, rounded down: a width of 401 would give (1024
    // - 401) / 2 = 311.
    EXPECT_EQ(rect.left, (1024 - (rect.right - rect.left)) / 2);
    EXPECT_EQ(rect.top, (768 - (rect.bottom - rect.top)) / 2);
}

class Alerts : public ConfigTest {};

TEST_F(Alerts, FormatsWithTheCommonCaption) {
    // The numbers are inserted in hexadecimal with capital letters and no prefix, in the order
    // given: 0x530 as 530 and then 0xE80 as E80.
    AlertBox(nullptr, 5, 0x530, 0xE80);
    ASSERT_EQ(sim::MessageBoxLog().size(), 1u);
    const sim::MessageBoxRequest box = sim::MessageBoxLog()[0];
    EXPECT_EQ(box.text, u"The board is not at IO port 530, but was found at E80.");
    EXPECT_EQ(box.caption, u"HALVIK Corvex Driver Alert");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_EQ(box.owner, nullptr);
}

TEST_F(Alerts, LanguageOfTheThread) {
    struct Case {
        LCID system;
        LCID thread;
    } cases[] = {{0, 0x409}, {0x406, 0x409}, {0x411, 0x411}, {0x809, 0x809}, {0x40C, 0x40C}, {0x419, 0x409}};
    // Locales with strings of their own are kept, 0x809 included. The rest, such as 0x406, 0x419
    // and an unset 0, fall back to 0x409.
    for (const Case& c : cases) {
        sim::SetSystemDefaultLocale(c.system);
        EXPECT_TRUE(SetLangCorvex(1));
        EXPECT_EQ(GetThreadLocale(), c.thread) << std::hex << c.system;
    }
    EXPECT_FALSE(SetLangCorvex(2)) << "only the system language set is known";
}

}  // namespace

namespace {

class StringTables : public support::ConfigTest {};

TEST_F(StringTables, EveryLanguageHasTheEnglishIds) {
    // The English table is read first and its non-empty ids become the yardstick for every other
    // language.
    SetThreadLocale(0x409);
    std::vector<UINT> ids;
    for (UINT id = 1; id < 1100; ++id) {
        if (id >= 321 && id <= 452) continue;  // the language-neutral defaults
        if (!LibraryString(id).empty()) ids.push_back(id);
    }
    // Guards the loops below: if the strings failed to load, the id list would be empty and every
    // check would pass without testing anything.
    ASSERT_GT(ids.size(), 140u);
    // German 7, Spanish 10, French 12 and Italian 16 serve every sublanguage of theirs.
    for (LANGID language : {0x007, 0x00A, 0x00C, 0x010, 0x409, 0x411}) {
        SetThreadLocale(language);
        for (UINT id : ids) {
            // Windows stores strings in blocks of 16, numbered from 1. Id 100 gives 100 / 16 + 1 =
            // 7, the block for ids 96 to 111.
            EXPECT_NE(FindResourceExW(ghModule, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language), nullptr)
                << std::hex << language << " block of " << std::dec << id;
            // Finding the block is not enough, because a block also exists when just some of its
            // 16 strings are filled in.
            EXPECT_FALSE(LibraryString(id).empty()) << std::hex << language << " " << std::dec << id;
        }
        for (int dialog : {DLG_ABOUT, DLG_CONFIG}) {
            EXPECT_NE(FindResourceExW(ghModule, RT_DIALOG, MAKEINTRESOURCEW(dialog), language), nullptr)
                << std::hex << language << " dialog " << std::dec << dialog;
        }
    }
    // A full German locale, not the bare language 0x007 from the loop, has to reach the same
    // table.
    SetThreadLocale(0x407);
    EXPECT_EQ(LibraryString(100), u"Corvex-Mixer");
    EXPECT_EQ(LibraryString(451), u"1") << "defaults come from the neutral table in every language";
    // The locale belongs to the thread, so it would carry over into whatever runs next on it.
    SetThreadLocale(0x409);
}

}  // namespace
