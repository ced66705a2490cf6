// Modal dialogs built from templates, their controls, the dialog agent, WinHelpW, and
// property sheets with their pages.
#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/sim/ui_agent.h"

namespace {

// Dialog 11 of the driver's resources: a check box, radio groups, drop-down lists.
constexpr int kDialog = 11;
// The play ids must stay consecutive, because CheckRadioButton takes a first and a last id: 1002
// to 1004 covers the whole group. kRecord1 lies in another group.
constexpr int kDual = 1001, kPlay1 = 1002, kPlay2 = 1003, kPlay3 = 1004, kRecord1 = 1046;
constexpr int kPort = 1034;

// The static is filled by a lambda that runs once, on the first call, so the tests that call this
// share one registered module. The read is checked with EXPECT_TRUE, since ASSERT_TRUE would need
// a function returning void.
HMODULE Resources() {
    static HMODULE module = [] {
        std::vector<uint8_t> image;
        std::string error;
        EXPECT_TRUE(sim::ReadResourceImage(CORVEX_RESOURCE_IMAGE, &image, &error)) << error;
        return sim::RegisterModule(u"uitest.dll", image, {});
    }();
    return module;
}

// What Proc received, in order of arrival, and a switch the test sets before Show() to make Proc
// end the dialog early.
struct Seen {
    std::vector<std::pair<UINT, WPARAM>> messages;
    bool endInInit = false;
};
// Proc is a plain callback with no fixture object, so it finds the running test's record here.
// SetUp must set the pointer before a dialog using Proc opens, because Proc writes through it on
// its first message.
Seen* gSeen;

// Each way of ending has its own result, so Show() alone tells how the dialog closed: 42 from
// WM_INITDIALOG, 7 from IDOK, 3 from WM_CLOSE.
INT_PTR CALLBACK Proc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    gSeen->messages.push_back({msg, wParam});
    if (msg == WM_INITDIALOG) {
        // The order gives the list indices 0 to 3 that ControlCalls relies on: E80h is 2 and F40h
        // is 3.
        for (const char16_t* item : {u"530h", u"608h", u"E80h", u"F40h"}) {
            SendDlgItemMessageW(hDlg, kPort, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        }
        if (gSeen->endInInit) EndDialog(hDlg, 42);
        return TRUE;
    }
    // A button's notification code sits in the high word of wParam, and BN_CLICKED is 0, so
    // comparing the whole value accepts a click on IDOK and no other notification from it.
    if (msg == WM_COMMAND && wParam == IDOK) {
        EndDialog(hDlg, 7);
        return TRUE;
    }
    if (msg == WM_CLOSE) {
        EndDialog(hDlg, 3);
        return TRUE;
    }
    return FALSE;
}

class Dialogs : public ::testing::Test {
protected:
    // The agent and the dialog log belong to the simulator and outlive a test. Starting with an
    // empty log lets a test expect exactly one entry after one dialog.
    void SetUp() override {
        gSeen = &seen_;
        sim::SetDialogAgent(nullptr);
        sim::ClearDialogLog();
    }
    // Agents capture test locals by reference, so one left installed would refer to variables that
    // no longer exist.
    void TearDown() override { sim::SetDialogAgent(nullptr); }
    INT_PTR Show() { return DialogBoxParamW(Resources(), MAKEINTRESOURCEW(kDialog), nullptr, Proc, 0); }
    Seen seen_;
};

TEST_F(Dialogs, InitThenTheAgentThenTheResult) {
    std::vector<sim::ControlState> controls;
    // The agent runs while the dialog is open. It saves the control states in a local so that they
    // can be checked after Show() returns.
    sim::SetDialogAgent([&](sim::DialogSession& d) {
        controls = d.Controls();
        EXPECT_EQ(d.TemplateId(), kDialog);
        EXPECT_EQ(d.Language(), 0x409);
        EXPECT_EQ(sim::OpenDialogs(), 1u);
        d.Click(IDOK);
    });
    EXPECT_EQ(Show(), 7);
    ASSERT_GE(seen_.messages.size(), 2u);
    EXPECT_EQ(seen_.messages[0].first, static_cast<UINT>(WM_INITDIALOG));
    // The click has to be the very next message Proc sees after WM_INITDIALOG; the size check
    // above keeps the index valid.
    EXPECT_EQ(seen_.messages[1], (std::pair<UINT, WPARAM>{WM_COMMAND, IDOK}));
    EXPECT_EQ(sim::OpenDialogs(), 0u);
    ASSERT_EQ(sim::DialogLog().size(), 1u);
    EXPECT_EQ(sim::DialogLog()[0].result, 7);
    // Without this flag, a control list lacking the check box would skip its checks and still
    // pass.
    bool sawDual = false;
    for (const auto& c : controls) {
        if (c.id == kDual) {
            sawDual = true;
            EXPECT_EQ(c.kind, sim::ControlKind::CheckBox);
            EXPECT_EQ(c.text, u"Use Dual DMA");
        }
        if (c.id == IDOK) {
            EXPECT_TRUE(c.isDefault);
        }
        if (c.id == kPort) {
            EXPECT_EQ(c.kind, sim::ControlKind::ComboBox);
        }
    }
    EXPECT_TRUE(sawDual);
}

TEST_F(Dialogs, EndDialogDuringInitEndsWithoutTheAgent) {
    seen_.endInInit = true;
    bool asked = false;
    sim::SetDialogAgent([&](sim::DialogSession&) { asked = true; });
    EXPECT_EQ(Show(), 42);
    EXPECT_FALSE(asked);
}

// The agent clicks nothing, yet the result is the 7 of IDOK, the template's default button, and
// not the 3 of WM_CLOSE.
TEST_F(Dialogs, AnIdleAgentPressesTheDefaultButton) {
    sim::SetDialogAgent([](sim::DialogSession&) {});
    EXPECT_EQ(Show(), 7);
}

// Proc returns FALSE for these clicks and touches no control, so every new check state must come
// from the control's own automatic behaviour.
TEST_F(Dialogs, AutoControlsChangeThemselvesBeforeTheOwnerHears) {
    sim::SetDialogAgent([](sim::DialogSession& d) {
        EXPECT_TRUE(d.Click(kDual));
        EXPECT_TRUE(d.Control(kDual).checked);
        EXPECT_TRUE(d.Click(kPlay2));
        EXPECT_TRUE(d.Click(kRecord1));
        EXPECT_TRUE(d.Control(kPlay2).checked) << "another group";
        // This click clears kPlay2 but leaves kRecord1 checked, which shows that clearing stops at
        // the edge of the group.
        EXPECT_TRUE(d.Click(kPlay3));
        EXPECT_FALSE(d.Control(kPlay2).checked);
        EXPECT_TRUE(d.Control(kRecord1).checked);
        EnableWindow(GetDlgItem(d.Window(), kPlay1), FALSE);
        EXPECT_FALSE(d.Click(kPlay1));
        ShowWindow(GetDlgItem(d.Window(), kDual), SW_HIDE);
        EXPECT_FALSE(d.Click(kDual));
        d.Close();
    });
    EXPECT_EQ(Show(), 3);
}

TEST_F(Dialogs, ControlCalls) {
    sim::SetDialogAgent([](sim::DialogSession& d) {
        HWND dlg = d.Window();
        EXPECT_EQ(GetDlgItem(dlg, 9999), nullptr);
        // Checks kPlay2 and clears the rest of the id range, so kPlay1 reads unchecked below.
        EXPECT_TRUE(CheckRadioButton(dlg, kPlay1, kPlay3, kPlay2));
        EXPECT_EQ(IsDlgButtonChecked(dlg, kPlay2), static_cast<UINT>(BST_CHECKED));
        EXPECT_EQ(IsDlgButtonChecked(dlg, kPlay1), static_cast<UINT>(BST_UNCHECKED));
        EXPECT_TRUE(SetDlgItemTextW(dlg, kPlay3, u"DRQ7"));
        WCHAR text[16];
        EXPECT_EQ(GetDlgItemTextW(dlg, kPlay3, text, 16), 4u);
        EXPECT_EQ(std::u16string(text), u"DRQ7");
        // Room for 3 characters includes the terminator, so "DRQ7" is cut to two characters and
        // the returned length is 2.
        EXPECT_EQ(GetDlgItemTextW(dlg, kPlay3, text, 3), 2u) << "cut to the buffer";

        // Prefix search from after the start index, wrapping round; no match keeps the selection.
        auto select = [&](WPARAM start, const char16_t* prefix) {
            return SendDlgItemMessageW(dlg, kPort, CB_SELECTSTRING, start, reinterpret_cast<LPARAM>(prefix));
        };
        // A start of -1 searches from the first item. Case is ignored, so "e8" finds E80h at index
        // 2.
        EXPECT_EQ(select(static_cast<WPARAM>(-1), u"e8"), 2);
        EXPECT_EQ(SendDlgItemMessageW(dlg, kPort, CB_GETCURSEL, 0, 0), 2);
        // From index 2 the search tries F40h at 3, then goes on at 0, where 530h matches.
        EXPECT_EQ(select(2, u"5"), 0) << "wraps round";
        EXPECT_EQ(select(static_cast<WPARAM>(-1), u"7"), CB_ERR);
        EXPECT_EQ(SendDlgItemMessageW(dlg, kPort, CB_GETCURSEL, 0, 0), 0);
        EXPECT_EQ(SendDlgItemMessageW(dlg, kPort, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(u"f40H")),
                  3);
        EXPECT_EQ(SendDlgItemMessageW(dlg, kPort, CB_GETCOUNT, 0, 0), 4);
        EXPECT_TRUE(d.Select(kPort, 1));
        EXPECT_EQ(d.Control(kPort).selection, 1);
        // Four items make 3 the last valid index, so 4 is refused.
        EXPECT_FALSE(d.Select(kPort, 4));

        RECT rect;
        ASSERT_TRUE(GetWindowRect(dlg, &rect));
        // SWP_NOSIZE makes the call ignore the two zero sizes; the width is compared with the
        // earlier rectangle to prove it.
        EXPECT_TRUE(SetWindowPos(dlg, nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
        RECT moved;
        GetWindowRect(dlg, &moved);
        EXPECT_EQ(moved.left, 10);
        EXPECT_EQ(moved.right - moved.left, rect.right - rect.left);
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 640);
        EXPECT_TRUE(WinHelpW(dlg, u"corvex32.hlp", HELP_QUIT, 0));
        d.Click(IDOK);
    });
    // SetUp does not clear the help log, so it is emptied here for the count of one below to hold.
    sim::ClearHelpLog();
    EXPECT_EQ(Show(), 7);
    ASSERT_EQ(sim::HelpLog().size(), 1u);
    EXPECT_EQ(sim::HelpLog()[0].command, static_cast<UINT>(HELP_QUIT));
}

TEST_F(Dialogs, Failures) {
    EXPECT_EQ(DialogBoxParamW(Resources(), MAKEINTRESOURCEW(99), nullptr, Proc, 0), -1);
    EXPECT_EQ(DialogBoxParamW(Resources(), MAKEINTRESOURCEW(kDialog), reinterpret_cast<HWND>(0x1234),
                              Proc, 0),
              0)
        << "an owner that is no window";
    // The error has to be read before another API call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(EndDialog(reinterpret_cast<HWND>(0x1234), 0));
}

TEST_F(Dialogs, TheThreadLanguagePicksTheTemplate) {
    LANGID language = 0;
    std::u16string dual;
    sim::SetDialogAgent([&](sim::DialogSession& d) {
        language = d.Language();
        dual = d.Control(kDual).text;
        d.Click(IDOK);
    });
    // The locale must be set before Show(), because the template's language is picked when the
    // dialog is created.
    SetThreadLocale(0x407);
    Show();
    // The thread locale outlasts the test, and other tests expect 0x409, so it is put back before
    // the checks.
    SetThreadLocale(0x409);
    EXPECT_EQ(language, MAKELANGID(LANG_GERMAN, SUBLANG_NEUTRAL)) << "German for every sublanguage";
    EXPECT_EQ(dual, u"Dual-DMA verwenden");
}

// The first control that takes the keyboard, which WM_INITDIALOG names, is the wave I/O
// address list in every language: the lists of dialog 11 are tab stops like its buttons.
HWND gInitFocus, gPortWindow;
// The wParam of WM_INITDIALOG is the window about to get the focus. Both handles are taken while
// the dialog exists, and ending it here means no agent is needed.
INT_PTR CALLBACK FocusProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM) {
    if (msg != WM_INITDIALOG) return FALSE;
    gInitFocus = reinterpret_cast<HWND>(wParam);
    gPortWindow = GetDlgItem(hDlg, kPort);
    EndDialog(hDlg, 1);
    return TRUE;
}

TEST_F(Dialogs, TheFirstTabStopIsTheIoAddressList) {
    for (LCID locale : {0x409, 0x407, 0x40A, 0x40C, 0x410, 0x411}) {
        // Cleared on each pass so that a dialog that never reached FocusProc can't pass with the
        // previous locale's handles.
        gInitFocus = gPortWindow = nullptr;
        ASSERT_TRUE(SetThreadLocale(locale));
        EXPECT_EQ(DialogBoxParamW(Resources(), MAKEINTRESOURCEW(kDialog), nullptr, FocusProc, 0), 1);
        EXPECT_NE(gPortWindow, nullptr);
        EXPECT_EQ(gInitFocus, gPortWindow) << "locale " << std::hex << locale;
    }
    SetThreadLocale(0x409);
}

// ---- Property sheets ---------------------------------------------------------------------------------
class Sheets : public ::testing::Test {
protected:
    void TearDown() override { sim::SetPropertySheetAgent(nullptr); }
};

TEST_F(Sheets, AcceptAppliesTheWholeSheetAndDestroysItsPages) {
    int applied = 0;
    HPROPSHEETPAGE page = sim::CreatePropertyPage({u"Resources", [&] { ++applied; }, u"X"});
    PROPSHEETHEADERW header{};
    header.dwSize = PROPSHEETHEADERW_V1_SIZE;
    header.dwFlags = PSH_NOAPPLYNOW;
    header.pszCaption = u"Sheet";
    header.nPages = 1;
    header.phpage = &page;
    std::u16string caption;
    sim::SetPropertySheetAgent([&](const sim::PropertySheetRequest& r) {
        caption = r.caption;
        return true;
    });
    // Accepting returns 1, against 0 for a cancelled sheet and -1 for a refused one.
    EXPECT_EQ(PropertySheetW(&header), 1);
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(caption, u"Sheet");
    EXPECT_EQ(sim::LivePropertyPages(), 0u);
    EXPECT_FALSE(DestroyPropertySheetPage(page)) << "already destroyed by the sheet";
}

// Cancelling skips the apply callback but still destroys the page, so the caller must not use the
// handle after either outcome.
TEST_F(Sheets, CancelAppliesNothing) {
    int applied = 0;
    HPROPSHEETPAGE page = sim::CreatePropertyPage({u"Resources", [&] { ++applied; }, u"X"});
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.nPages = 1;
    header.phpage = &page;
    sim::SetPropertySheetAgent([](const sim::PropertySheetRequest&) { return false; });
    EXPECT_EQ(PropertySheetW(&header), 0);
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(sim::LivePropertyPages(), 0u);
}

TEST_F(Sheets, BadSheetsAreRefused) {
    HPROPSHEETPAGE page = sim::CreatePropertyPage({u"Resources", nullptr, u"X"});
    PROPSHEETHEADERW header{};
    header.dwSize = PROPSHEETHEADERW_V1_SIZE - 1;
    header.nPages = 1;
    header.phpage = &page;
    EXPECT_EQ(PropertySheetW(&header), -1);
    // The size is made valid again so that the zero page count alone causes the second refusal.
    header.dwSize = PROPSHEETHEADERW_V1_SIZE;
    header.nPages = 0;
    EXPECT_EQ(PropertySheetW(&header), -1);
    EXPECT_EQ(sim::LivePropertyPages(), 1u) << "a refused sheet destroys nothing";
    // After a refusal the page still belongs to the caller, who must destroy it or it stays in the
    // live count.
    EXPECT_TRUE(DestroyPropertySheetPage(page));
    EXPECT_EQ(sim::LivePropertyPages(), 0u);
}

}  // namespace
