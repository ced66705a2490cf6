// Who answers the platform's user interface. Tests install a script, the corvex command
// asks the person at the terminal; with no agent every box takes its default button.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

struct MessageBoxRequest {
    HWND owner;
    std::u16string text;
    std::u16string caption;
    UINT type;
};

// Returns the ID of the button pressed (IDOK, IDYES ...).
using MessageBoxAgent = std::function<int(const MessageBoxRequest&)>;

// nullptr makes message boxes unattended: each answers its default button.
void SetMessageBoxAgent(MessageBoxAgent agent);
// Every message box shown since the log was last cleared, in order.
std::vector<MessageBoxRequest> MessageBoxLog();
void ClearMessageBoxLog();

}  // namespace sim

// ---- Modal dialogs ---------------------------------------------------------------------------
// DialogBoxParamW builds the dialog from its template (the thread's language), sends
// WM_INITDIALOG, then hands the open dialog to the dialog agent until the dialog procedure
// ends it. The agent reads the controls and acts like a person: clicks (an auto check box
// or radio button changes its own state first, as the system's do), list selections, or
// closing the window. An agent call that does nothing counts as the person pressing the
// default button, then closing the window.
namespace sim {

enum class ControlKind { PushButton, CheckBox, RadioButton, GroupBox, Static, ComboBox, ListBox,
                         Edit, Other };

struct ControlState {
    int id = 0;
    ControlKind kind = ControlKind::Other;
    std::u16string text;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    bool isDefault = false;  // the default push button
    std::vector<std::u16string> items;  // list controls
    int selection = -1;                  // list controls; -1 = none
    int x = 0, y = 0, cx = 0, cy = 0;    // dialog units, from the template
};

class DialogSession {
public:
    explicit DialogSession(void* dialog) : dialog_(dialog) {}
    int TemplateId() const;
    LANGID Language() const;  // of the template that was loaded
    std::u16string Caption() const;
    HWND Window() const;
    std::vector<ControlState> Controls() const;
    bool Has(int id) const;
    ControlState Control(int id) const;  // kind Other and id 0 when there is none
    // These act only on a visible, enabled control and return false otherwise.
    bool Click(int id);
    bool Select(int id, int index);
    // WM_CLOSE, as the window's close box.
    void Close();
    bool Ended() const;

private:
    void* dialog_;
};

using DialogAgent = std::function<void(DialogSession&)>;
// nullptr: unattended, every dialog is accepted with its default button.
void SetDialogAgent(DialogAgent agent);

struct DialogRecord {
    int templateId;
    LANGID language;
    std::u16string caption;
    INT_PTR result;
};
// Dialogs shown since the log was last cleared, in the order they ended.
std::vector<DialogRecord> DialogLog();
void ClearDialogLog();
// Dialogs open now (nested dialogs count each).
size_t OpenDialogs();

// Screen size that GetSystemMetrics reports (640 x 480 unless set).
void SetScreenSize(int cx, int cy);

// WinHelpW calls: file and command, in order.
struct HelpCall {
    std::u16string file;
    UINT command;
};
std::vector<HelpCall> HelpLog();
void ClearHelpLog();

// ---- Property sheets --------------------------------------------------------------------------
// A page a provider made (the device installer's resource page). `apply` runs when the
// person accepts the sheet; the page is destroyed afterwards either way.
struct PropertyPage {
    std::u16string title;
    std::function<void()> apply;
    // The resource page's device, so that an agent can see whose resources it chooses.
    std::u16string deviceInstanceId;
};
HPROPSHEETPAGE CreatePropertyPage(PropertyPage page);
size_t LivePropertyPages();

struct PropertySheetRequest {
    HWND owner;
    std::u16string caption;
    DWORD flags;
    std::vector<PropertyPage> pages;
};
// Returns true to accept the sheet (OK), false to cancel it.
using PropertySheetAgent = std::function<bool(const PropertySheetRequest&)>;
// nullptr: unattended, every sheet is accepted.
void SetPropertySheetAgent(PropertySheetAgent agent);
std::vector<PropertySheetRequest> PropertySheetLog();

}  // namespace sim
