// Modal dialogs and their controls. A dialog is built from its template resource (the
// thread's language), lives as a real object with its controls' state, and is answered by
// the dialog agent (platform/sim/ui_agent.h) until its procedure ends it.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/sim/resimage.h"
#include "platform/sim/ui_agent.h"

namespace {

// Simulates the Win32 dialog calls without any real windows. DialogBoxParamW parses a template
// into a Dialog with its Widget controls, registers a handle for each, sends WM_INITDIALOG and
// then lets RunAgent drive the dialog until something marks it ended. The agent acts through
// sim::DialogSession, whose actions reach the dialog procedure as messages, and the procedure
// answers through the Win32 functions further down, which turn handles back into objects with
// Lookup. One mutex guards the shared UiState and is not recursive, so it must not be held while a
// dialog procedure or the agent runs.
constexpr DWORD kWsVisible = 0x10000000;
constexpr DWORD kWsDisabled = 0x08000000;
constexpr DWORD kWsGroup = 0x00020000;
constexpr DWORD kWsTabstop = 0x00010000;
constexpr DWORD kDsSetFont = 0x40;
constexpr DWORD kErrorControlIdNotFound = 1421;
// Upper bound for the loop in RunAgent, so that an agent that keeps acting without ending the
// dialog cannot hang the caller.
constexpr int kMaxAgentTurns = 1000;
// Ordinals that a template may store instead of a class name; KindOf accepts either form.
constexpr WORD kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kListBox = 0x83, kComboBox = 0x85;

struct Widget {
    HWND hwnd = nullptr;
    int id = 0;
    sim::ControlKind kind = sim::ControlKind::Other;
    DWORD style = 0;
    // Set by KindOf from the button style. ClickControl changes the check mark itself only when
    // this is set; otherwise the dialog procedure has to do it.
    bool autoState = false;  // auto check box / auto radio button
    std::u16string text;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    // Comes from the template style and is not updated later. RunAgent presses such a button when
    // the agent does nothing.
    bool isDefault = false;
    std::vector<std::u16string> items;
    // Index into items, or -1 for no selection.
    int selection = -1;
    // Position and size in dialog units as the template gives them, relative to the dialog;
    // GetWindowRect converts them to pixels.
    int x = 0, y = 0, cx = 0, cy = 0;
};

struct Dialog {
    HWND hwnd = nullptr;
    int templateId = 0;
    LANGID language = 0;
    DLGPROC proc = nullptr;
    std::u16string caption;
    // In pixels, unlike the controls' coordinates. It starts at 0,0 whatever position the template
    // asks for, until SetWindowPos moves it.
    RECT rect{};
    // Must not grow or shrink once handles have been given out: UiState::windows stores indexes
    // into it, and callers keep Widget pointers while the dialog procedure runs.
    std::vector<Widget> controls;
    // Set by EndDialog or by RunAgent's fallbacks. It only stops further turns and session
    // actions; the object itself lives until DialogBoxParamW returns.
    bool ended = false;
    INT_PTR result = 0;
    unsigned actions = 0;  // agent actions, so that an idle agent is noticed
};

struct UiState {
    std::mutex mutex;
    // Holds unowned pointers. ForgetDialog has to remove a dialog's entries before the Dialog is
    // destroyed.
    std::map<HWND, std::pair<Dialog*, int>> windows;  // control index, -1 = the dialog
    ULONG_PTR nextHandle = 0x00020010;
    sim::DialogAgent agent;
    std::vector<sim::DialogRecord> log;
    std::vector<sim::HelpCall> help;
    // Dialogs now between registration and logging in DialogBoxParamW; nested dialogs make it
    // greater than one.
    size_t open = 0;
    int screenCx = 640;
    int screenCy = 480;
};

UiState& Ui() {
    // Never deleted, so the state is still usable by code that runs during static destruction.
    static UiState* state = new UiState;
    return *state;
}

HWND NewHandle(Dialog* dialog, int index) {
    UiState& ui = Ui();
    std::lock_guard<std::mutex> lock(ui.mutex);
    HWND hwnd = reinterpret_cast<HWND>(ui.nextHandle);
    // Handles only count up and are not reused when a dialog closes, so a stale handle fails in
    // Lookup instead of reaching a newer window. The first ones are 0x20010, 0x20014, 0x20018.
    ui.nextHandle += 4;
    ui.windows[hwnd] = {dialog, index};
    return hwnd;
}

void ForgetDialog(Dialog* dialog) {
    UiState& ui = Ui();
    std::lock_guard<std::mutex> lock(ui.mutex);
    for (auto it = ui.windows.begin(); it != ui.windows.end();) {
        // erase returns the following element, which keeps the iterator valid while the dialog's
        // own entry and those of its controls are removed.
        it = it->second.first == dialog ? ui.windows.erase(it) : std::next(it);
    }
}

// Resolves a handle to its dialog and, for a control's handle, to the control; *control is null
// when the handle is the dialog itself. The outputs are left untouched on failure. The lock covers
// only the map search, so the pointers are good only as long as the dialog stays registered and
// alive.
bool Lookup(HWND hwnd, Dialog** dialog, Widget** control) {
    UiState& ui = Ui();
    std::lock_guard<std::mutex> lock(ui.mutex);
    auto it = ui.windows.find(hwnd);
    if (it == ui.windows.end()) return false;
    *dialog = it->second.first;
    *control = it->second.second < 0 ? nullptr : &it->second.first->controls[it->second.second];
    return true;
}

// The first match in template order wins, so of several controls sharing an id, such as statics
// with -1, only the first can be reached by id.
Widget* FindControl(Dialog* dialog, int id) {
    for (Widget& c : dialog->controls) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

Dialog* AsDialog(HWND hwnd) {
    Dialog* dialog = nullptr;
    Widget* control = nullptr;
    // A control's handle is refused too, so functions built on this, such as EndDialog, treat it
    // as an invalid window.
    if (!Lookup(hwnd, &dialog, &control) || control) return nullptr;
    return dialog;
}

Widget* AsControl(HWND hwnd) {
    Dialog* dialog = nullptr;
    Widget* control = nullptr;
    if (!Lookup(hwnd, &dialog, &control)) return nullptr;
    return control;
}

// Common entry for the functions that take a dialog and an id. It sets a different last error for
// a bad dialog handle and for an unknown id, so callers only need to return their failure value.
Widget* DlgItem(HWND hDlg, int id) {
    Dialog* dialog = AsDialog(hDlg);
    if (!dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    Widget* control = FindControl(dialog, id);
    if (!control) SetLastError(kErrorControlIdNotFound);
    return control;
}

// ---- Template --------------------------------------------------------------------------------
class TemplateReader {
public:
    TemplateReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Word(WORD* v) {
        // Every read goes through this bounds check. A failed read leaves the position where it
        // was, and ParseTemplate gives up on the first failure.
        if (pos_ + 2 > size_) return false;
        *v = static_cast<WORD>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool Dword(DWORD* v) {
        // The low word comes first: the words 0x0001 and 0xFFFF give 0xFFFF0001.
        WORD lo, hi;
        if (!Word(&lo) || !Word(&hi)) return false;
        *v = lo | (static_cast<DWORD>(hi) << 16);
        return true;
    }
    bool String(std::u16string* s) {
        s->clear();
        WORD c;
        while (Word(&c)) {
            if (c == 0) return true;
            s->push_back(static_cast<char16_t>(c));
        }
        // The data ran out before the terminating zero; the characters read so far stay in the
        // string, but the caller must treat it as a failure.
        return false;
    }
    // A name or ordinal field: 0 = none, 0xFFFF + ordinal, or a string.
    bool NameOrOrdinal(WORD* ordinal, std::u16string* name) {
        WORD first;
        if (!Word(&first)) return false;
        *ordinal = 0;
        name->clear();
        if (first == 0) return true;
        if (first == 0xFFFF) return Word(ordinal);
        // The word already read is the first character of the name, so it is stored before String
        // reads the rest up to the zero.
        name->push_back(static_cast<char16_t>(first));
        std::u16string rest;
        if (!String(&rest)) return false;
        *name += rest;
        return true;
    }
    // Rounds up to a multiple of four counted from the start of the template: 22 becomes 24, and
    // 24 stays 24. The result may lie past the end, in which case the next Word fails.
    void AlignDword() { pos_ = (pos_ + 3) & ~size_t(3); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

sim::ControlKind KindOf(WORD atom, const std::u16string& className, DWORD style, bool* autoState,
                        bool* isDefault) {
    *autoState = false;
    *isDefault = false;
    std::u16string upper = className;
    // Class names are matched without regard to case, for ASCII letters only.
    for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
    if (atom == kButton || upper == u"BUTTON") {
        // The low four bits of a button's style hold its type; the remaining bits are flags that
        // must not affect the choice. For example, 0x50010009 gives 9, an automatic radio button.
        switch (style & 0xF) {
        case 0: return sim::ControlKind::PushButton;
        case 1: *isDefault = true; return sim::ControlKind::PushButton;
        case 2: case 5: return sim::ControlKind::CheckBox;
        case 3: case 6: *autoState = true; return sim::ControlKind::CheckBox;
        case 4: return sim::ControlKind::RadioButton;
        case 9: *autoState = true; return sim::ControlKind::RadioButton;
        case 7: return sim::ControlKind::GroupBox;
        default: return sim::ControlKind::Other;
        }
    }
    if (atom == kStatic || upper == u"STATIC") return sim::ControlKind::Static;
    if (atom == kComboBox || upper == u"COMBOBOX") return sim::ControlKind::ComboBox;
    if (atom == kListBox || upper == u"LISTBOX") return sim::ControlKind::ListBox;
    if (atom == kEdit || upper == u"EDIT") return sim::ControlKind::Edit;
    return sim::ControlKind::Other;
}

// Dialog units to pixels for the 8-point dialog font.
int PixelsX(int units) { return units * 6 / 4; }
// Integer division drops the fraction: a height of 14 units is 14 * 13 / 8 = 182 / 8 = 22 pixels.
int PixelsY(int units) { return units * 13 / 8; }

// Reads the fields strictly in their stored order, since each one's position depends on the length
// of those before it. On false the dialog may be partly filled and has to be discarded, as
// DialogBoxParamW does.
bool ParseTemplate(const uint8_t* data, size_t size, Dialog* dialog) {
    TemplateReader r(data, size);
    DWORD style, exStyle;
    WORD count;
    WORD x, y, cx, cy;
    WORD ordinal;
    std::u16string name;
    if (!r.Dword(&style) || !r.Dword(&exStyle) || !r.Word(&count) || !r.Word(&x) || !r.Word(&y) ||
        !r.Word(&cx) || !r.Word(&cy)) {
        return false;
    }
    if (style == 0xFFFF0001) return false;  // extended templates are not built by our tools
    // The two fields before the caption are the menu and the window class. Both are read only to
    // move past them, so they can share the same variables.
    if (!r.NameOrOrdinal(&ordinal, &name) || !r.NameOrOrdinal(&ordinal, &name) ||
        !r.String(&dialog->caption)) {
        return false;
    }
    // The point size and face name are present only with this style bit. Reading them without it,
    // or skipping them with it, would shift every control that follows.
    if (style & kDsSetFont) {
        WORD points;
        std::u16string face;
        if (!r.Word(&points) || !r.String(&face)) return false;
    }
    // Coordinates are stored as unsigned words but mean signed values, hence the casts to SHORT
    // here and for the controls.
    dialog->rect = {0, 0, PixelsX(static_cast<SHORT>(cx)), PixelsY(static_cast<SHORT>(cy))};
    for (WORD i = 0; i < count; ++i) {
        // Each control record starts on a four-byte boundary, while the strings before it may end
        // on any even offset.
        r.AlignDword();
        Widget c;
        DWORD itemExStyle;
        WORD id, extra;
        if (!r.Dword(&c.style) || !r.Dword(&itemExStyle) || !r.Word(&x) || !r.Word(&y) ||
            !r.Word(&cx) || !r.Word(&cy) || !r.Word(&id)) {
            return false;
        }
        WORD atom;
        std::u16string className;
        if (!r.NameOrOrdinal(&atom, &className)) return false;
        WORD textOrdinal;
        if (!r.NameOrOrdinal(&textOrdinal, &c.text) || !r.Word(&extra)) return false;
        // The creation data is counted in bytes but read as words: a count of 4 skips two words.
        // Its contents are not used.
        for (WORD skip = 0; skip < extra; skip += 2) {
            WORD ignored;
            if (!r.Word(&ignored)) return false;
        }
        // Ids are kept unsigned except 0xFFFF, which becomes -1 so that a lookup with the usual -1
        // of static controls matches. An id of 0x8000 stays 32768.
        c.id = static_cast<SHORT>(id) == -1 ? -1 : id;
        c.kind = KindOf(atom, className, c.style, &c.autoState, &c.isDefault);
        c.visible = (c.style & kWsVisible) != 0;
        c.enabled = (c.style & kWsDisabled) == 0;
        c.x = static_cast<SHORT>(x);
        c.y = static_cast<SHORT>(y);
        c.cx = static_cast<SHORT>(cx);
        c.cy = static_cast<SHORT>(cy);
        // The control has no handle yet. DialogBoxParamW assigns the handles only after the whole
        // list is built.
        dialog->controls.push_back(std::move(c));
    }
    return true;
}

INT_PTR CallProc(Dialog* dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return dialog->proc(dialog->hwnd, message, wParam, lParam);
}

// What the system does when a person clicks a button: auto controls change themselves,
// then the owner hears of it.
void ClickControl(Dialog* dialog, Widget* control) {
    if (control->autoState && control->kind == sim::ControlKind::CheckBox) {
        control->checked = !control->checked;
    } else if (control->autoState && control->kind == sim::ControlKind::RadioButton) {
        // The group runs from the nearest WS_GROUP control at or before this one to the
        // next WS_GROUP control.
        size_t index = static_cast<size_t>(control - dialog->controls.data());
        size_t first = index;
        while (first > 0 && !(dialog->controls[first].style & kWsGroup)) --first;
        // Starts after the clicked control, so that its own WS_GROUP flag does not end the range.
        // With the flag on controls 1 and 4, a click on 3 gives first = 1 and last = 4, so the
        // radio buttons among 1 to 3 are cleared and then 3 is checked.
        size_t last = index + 1;
        while (last < dialog->controls.size() && !(dialog->controls[last].style & kWsGroup)) ++last;
        for (size_t i = first; i < last; ++i) {
            if (dialog->controls[i].kind == sim::ControlKind::RadioButton) {
                dialog->controls[i].checked = false;
            }
        }
        control->checked = true;
    }
    // Sent after the check marks have changed, so a handler that calls IsDlgButtonChecked sees the
    // new state. The handler may end the dialog or open another one before this returns.
    CallProc(dialog, WM_COMMAND, MAKELONG(control->id, BN_CLICKED),
             reinterpret_cast<LPARAM>(control->hwnd));
}

// Gives the agent a copy: later changes to the control do not show in it, and editing it does not
// change the control.
sim::ControlState StateOf(const Widget& c) {
    sim::ControlState s;
    s.id = c.id;
    s.kind = c.kind;
    s.text = c.text;
    s.enabled = c.enabled;
    s.visible = c.visible;
    s.checked = c.checked;
    s.isDefault = c.isDefault;
    s.items = c.items;
    s.selection = c.selection;
    s.x = c.x;
    s.y = c.y;
    s.cx = c.cx;
    s.cy = c.cy;
    return s;
}

// Folds ASCII letters only; other letters compare exactly.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }

bool StartsWith(const std::u16string& item, const std::u16string& prefix) {
    // This check also keeps the loop from reading past the end of item. An empty prefix matches
    // every item.
    if (prefix.size() > item.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Fold(item[i]) != Fold(prefix[i])) return false;
    }
    return true;
}

bool SameText(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && StartsWith(a, b);
}

// CB_FINDSTRING and friends: from the item after `start` (-1 = the top), wrapping round.
LRESULT FindItem(const Widget& c, WPARAM start, const std::u16string& text, bool exact) {
    int n = static_cast<int>(c.items.size());
    if (n == 0) return CB_ERR;
    int from = static_cast<int>(static_cast<INT_PTR>(start));
    // A start outside the list is treated as -1, so the search begins at the top.
    if (from < -1 || from >= n) from = -1;
    for (int k = 1; k <= n; ++k) {
        // The start item is tried last. With three items and start 1 the order is 2, 0, 1; with
        // start -1 it is 0, 1, 2.
        int i = (from + k) % n;
        if (exact ? SameText(c.items[i], text) : StartsWith(c.items[i], text)) return i;
    }
    return CB_ERR;
}

std::u16string FromW(LPCWSTR s) {
    std::u16string out;
    // A null string gives an empty one, so setting a text to null clears it.
    if (s) {
        while (*s) out.push_back(*s++);
    }
    return out;
}

// Handles a message sent to a control without calling the dialog procedure: changing a check mark
// or a selection this way produces no WM_COMMAND, unlike a click or a selection made by the agent.
LRESULT ControlMessage(Widget* c, UINT msg, WPARAM wParam, LPARAM lParam) {
    bool list = c->kind == sim::ControlKind::ComboBox || c->kind == sim::ControlKind::ListBox;
    switch (msg) {
    case WM_SETTEXT:
        c->text = FromW(reinterpret_cast<LPCWSTR>(lParam));
        return TRUE;
    case WM_GETTEXT: {
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        size_t room = static_cast<size_t>(wParam);
        if (!out || room == 0) return 0;
        // The buffer size includes the terminator. A room of 4 for "Cancel" copies "Can" and
        // returns 3.
        size_t n = std::min(room - 1, c->text.size());
        std::copy(c->text.begin(), c->text.begin() + n, out);
        out[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case BM_GETCHECK:
        return c->checked ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
        c->checked = wParam == BST_CHECKED;
        return 0;
    default:
        break;
    }
    // The messages below work on items and selection, so other kinds of control answer them with
    // 0.
    if (!list) return 0;
    switch (msg) {
    case CB_ADDSTRING:
        c->items.push_back(FromW(reinterpret_cast<LPCWSTR>(lParam)));
        return static_cast<LRESULT>(c->items.size() - 1);
    case CB_GETCOUNT:
        return static_cast<LRESULT>(c->items.size());
    case CB_GETCURSEL:
        return c->selection;
    case CB_SETCURSEL: {
        int index = static_cast<int>(static_cast<INT_PTR>(wParam));
        if (index < 0 || index >= static_cast<int>(c->items.size())) {
            // An index out of range, -1 included, clears the selection; for -1 the CB_ERR result
            // is therefore the normal answer.
            c->selection = -1;
            return CB_ERR;
        }
        c->selection = index;
        return index;
    }
    case CB_RESETCONTENT:
        c->items.clear();
        c->selection = -1;
        return 0;  // CB_OKAY
    case CB_GETLBTEXTLEN: {
        size_t index = static_cast<size_t>(wParam);
        // The length leaves out the terminator, so a buffer for CB_GETLBTEXT needs one character
        // more.
        return index < c->items.size() ? static_cast<LRESULT>(c->items[index].size()) : CB_ERR;
    }
    case CB_GETLBTEXT: {
        size_t index = static_cast<size_t>(wParam);
        if (index >= c->items.size()) return CB_ERR;
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        std::copy(c->items[index].begin(), c->items[index].end(), out);
        out[c->items[index].size()] = 0;
        return static_cast<LRESULT>(c->items[index].size());
    }
    case CB_FINDSTRING:
        return FindItem(*c, wParam, FromW(reinterpret_cast<LPCWSTR>(lParam)), false);
    case CB_FINDSTRINGEXACT:
        return FindItem(*c, wParam, FromW(reinterpret_cast<LPCWSTR>(lParam)), true);
    case CB_SELECTSTRING: {
        LRESULT found = FindItem(*c, wParam, FromW(reinterpret_cast<LPCWSTR>(lParam)), false);
        // When nothing matches, the previous selection stays.
        if (found != CB_ERR) c->selection = static_cast<int>(found);
        return found;
    }
    default:
        return 0;
    }
}

// Gives the agent one turn after another until the dialog ends. A turn without an action falls
// back to the default button once and then to closing, so every dialog gets a result even with no
// agent set.
void RunAgent(Dialog* dialog) {
    sim::DialogAgent agent;
    {
        std::lock_guard<std::mutex> lock(Ui().mutex);
        // Copied so that the agent runs without the lock: its actions lead to the dialog
        // procedure, whose calls take the same mutex. A SetDialogAgent call made meanwhile affects
        // only dialogs that start their loop later.
        agent = Ui().agent;
    }
    sim::DialogSession session(dialog);
    int idle = 0;
    for (int turn = 0; !dialog->ended && turn < kMaxAgentTurns; ++turn) {
        unsigned before = dialog->actions;
        if (agent) agent(session);
        // A turn counts as used if the agent acted, even when the dialog stayed open; the
        // fallbacks are then left for a later turn.
        if (dialog->ended || dialog->actions != before) continue;
        // Nobody acted: the default button, then the close box.
        Widget* ok = nullptr;
        for (Widget& c : dialog->controls) {
            // No break here: if several buttons qualify, the last one is pressed.
            if (c.isDefault && c.visible && c.enabled) ok = &c;
        }
        // idle is not reset when the agent acts again, so the default button is pressed at most
        // once per dialog. If that leaves the dialog open, for instance because the input was
        // rejected, the next idle turn goes to WM_CLOSE.
        if (ok && idle++ == 0) {
            ClickControl(dialog, ok);
        } else {
            CallProc(dialog, WM_CLOSE, 0, 0);
            // A procedure that ignores WM_CLOSE would keep the dialog open, so it is ended here as
            // cancelled.
            if (!dialog->ended) {
                dialog->ended = true;
                dialog->result = IDCANCEL;
            }
        }
    }
    if (!dialog->ended) {
        dialog->ended = true;
        // Reached when the turn limit runs out; -1 sets this apart from the IDCANCEL of an idle
        // close.
        dialog->result = -1;
    }
}

}  // namespace


namespace sim {

int DialogSession::TemplateId() const { return static_cast<Dialog*>(dialog_)->templateId; }
LANGID DialogSession::Language() const { return static_cast<Dialog*>(dialog_)->language; }
std::u16string DialogSession::Caption() const { return static_cast<Dialog*>(dialog_)->caption; }
HWND DialogSession::Window() const { return static_cast<Dialog*>(dialog_)->hwnd; }
bool DialogSession::Ended() const { return static_cast<Dialog*>(dialog_)->ended; }

std::vector<ControlState> DialogSession::Controls() const {
    std::vector<ControlState> out;
    for (const Widget& c : static_cast<Dialog*>(dialog_)->controls) out.push_back(StateOf(c));
    return out;
}

bool DialogSession::Has(int id) const {
    return FindControl(static_cast<Dialog*>(dialog_), id) != nullptr;
}

ControlState DialogSession::Control(int id) const {
    ::Widget* c = FindControl(static_cast<Dialog*>(dialog_), id);
    // An unknown id gives a default ControlState; use Has to tell the two cases apart.
    return c ? StateOf(*c) : ControlState{};
}

bool DialogSession::Click(int id) {
    auto* dialog = static_cast<Dialog*>(dialog_);
    ::Widget* c = FindControl(dialog, id);
    // A refused click is not counted as an action, so an agent that only tries hidden, disabled or
    // missing controls is treated as idle by RunAgent.
    if (dialog->ended || !c || !c->visible || !c->enabled) return false;
    ++dialog->actions;
    ClickControl(dialog, c);
    return true;
}

bool DialogSession::Select(int id, int index) {
    auto* dialog = static_cast<Dialog*>(dialog_);
    ::Widget* c = FindControl(dialog, id);
    if (dialog->ended || !c || !c->visible || !c->enabled ||
        (c->kind != ControlKind::ComboBox && c->kind != ControlKind::ListBox) || index < 0 ||
        index >= static_cast<int>(c->items.size())) {
        return false;
    }
    ++dialog->actions;
    // Stored before the notification, because the handler usually asks for the current selection.
    c->selection = index;
    // CBN_SELCHANGE and LBN_SELCHANGE have the same value, so one notification serves both combo
    // boxes and list boxes.
    CallProc(dialog, WM_COMMAND, MAKELONG(c->id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(c->hwnd));
    return true;
}

void DialogSession::Close() {
    auto* dialog = static_cast<Dialog*>(dialog_);
    if (dialog->ended) return;
    // Counted even if the procedure ignores WM_CLOSE. RunAgent then gives the agent another turn
    // instead of forcing the dialog shut.
    ++dialog->actions;
    CallProc(dialog, WM_CLOSE, 0, 0);
}

void SetDialogAgent(DialogAgent agent) {
    std::lock_guard<std::mutex> lock(Ui().mutex);
    Ui().agent = std::move(agent);
}

std::vector<DialogRecord> DialogLog() {
    std::lock_guard<std::mutex> lock(Ui().mutex);
    // Returns a copy made under the lock. Records are added as dialogs close, so a nested dialog
    // appears before the one that opened it.
    return Ui().log;
}

void ClearDialogLog() {
    std::lock_guard<std::mutex> lock(Ui().mutex);
    Ui().log.clear();
}

size_t OpenDialogs() {
    std::lock_guard<std::mutex> lock(Ui().mutex);
    return Ui().open;
}

void SetScreenSize(int cx, int cy) {
    std::lock_guard<std::mutex> lock(Ui().mutex);
    Ui().screenCx = cx;
    Ui().screenCy = cy;
}

std::vector<HelpCall> HelpLog() {
    std::lock_guard<std::mutex> lock(Ui().mutex);
    return Ui().help;
}

void ClearHelpLog() {
    std::lock_guard<std::mutex> lock(Ui().mutex);
    Ui().help.clear();
}

}  // namespace sim

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (hWndParent) {
        Dialog* ownerDialog = nullptr;
        Widget* ownerControl = nullptr;
        // A null owner is accepted, but a handle that is no longer registered is not. This case
        // returns 0, while the other failures return -1.
        if (!Lookup(hWndParent, &ownerDialog, &ownerControl)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    if (!lpDialogFunc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    HRSRC found = FindResourceW(hInstance, lpTemplateName, RT_DIALOG);
    if (!found) return -1;
    HGLOBAL loaded = LoadResource(hInstance, found);
    const auto* data = static_cast<const uint8_t*>(LockResource(loaded));
    DWORD size = SizeofResource(hInstance, found);
    auto dialog = std::make_unique<Dialog>();
    // A template named by a string has no number and is logged as 0.
    dialog->templateId = IS_INTRESOURCE(lpTemplateName)
                             ? static_cast<int>(reinterpret_cast<ULONG_PTR>(lpTemplateName))
                             : 0;
    dialog->proc = lpDialogFunc;
    // Parsing comes before any handle is registered, so this early return leaves nothing in
    // UiState to undo.
    if (!data || !ParseTemplate(data, size, dialog.get())) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return -1;
    }
    // The language of the copy the loader picked (a resource handle of this platform is
    // the module's resource record).
    dialog->language = reinterpret_cast<const resimage::Resource*>(found)->language;
    dialog->hwnd = NewHandle(dialog.get(), -1);
    for (size_t i = 0; i < dialog->controls.size(); ++i) {
        // The map stores the index rather than a pointer, and Lookup finds the control through the
        // dialog each time.
        dialog->controls[i].hwnd = NewHandle(dialog.get(), static_cast<int>(i));
    }
    {
        std::lock_guard<std::mutex> lock(Ui().mutex);
        ++Ui().open;
    }
    // The first visible, enabled tab stop is passed to WM_INITDIALOG as the control to get the
    // focus, or null if there is none. The procedure's return value is not used, as no focus is
    // tracked.
    HWND focus = nullptr;
    for (const Widget& c : dialog->controls) {
        if ((c.style & kWsTabstop) && c.visible && c.enabled) {
            focus = c.hwnd;
            break;
        }
    }
    // Runs with all handles registered, so the procedure can already fill its controls. If it
    // calls EndDialog here, RunAgent's loop is never entered and that result stands.
    CallProc(dialog.get(), WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), dwInitParam);
    RunAgent(dialog.get());
    INT_PTR result = dialog->result;
    {
        std::lock_guard<std::mutex> lock(Ui().mutex);
        --Ui().open;
        // The caption is logged as it stands at closing, including changes made by SetWindowTextW.
        Ui().log.push_back({dialog->templateId, dialog->language, dialog->caption, result});
    }
    // Must come before the function returns and destroys the Dialog, or the map would keep
    // dangling pointers.
    ForgetDialog(dialog.get());
    return result;
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    Dialog* dialog = AsDialog(hDlg);
    if (!dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only marks the dialog: the calling procedure carries on, and RunAgent stops once control is
    // back in its loop. If this is called more than once, the last result counts.
    dialog->ended = true;
    dialog->result = nResult;
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    Widget* c = DlgItem(hDlg, nIDDlgItem);
    return c ? c->hwnd : nullptr;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    Dialog* dialog = nullptr;
    Widget* control = nullptr;
    if (!Lookup(hWnd, &dialog, &control)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    (control ? control->text : dialog->caption) = FromW(lpString);
    return TRUE;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    Dialog* dialog = nullptr;
    Widget* control = nullptr;
    if (!Lookup(hWnd, &dialog, &control) || !lpString || nMaxCount <= 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const std::u16string& text = control ? control->text : dialog->caption;
    size_t n = std::min(static_cast<size_t>(nMaxCount - 1), text.size());
    std::copy(text.begin(), text.begin() + n, lpString);
    lpString[n] = 0;
    // The count leaves out the terminator. An empty text gives 0 as well, the same value as a
    // failure.
    return static_cast<int>(n);
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    Widget* c = DlgItem(hDlg, nIDDlgItem);
    if (!c) return FALSE;
    c->text = FromW(lpString);
    return TRUE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    Widget* c = DlgItem(hDlg, nIDDlgItem);
    if (!c) return 0;
    return static_cast<UINT>(GetWindowTextW(c->hwnd, lpString, cchMax));
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    Dialog* dialog = nullptr;
    Widget* control = nullptr;
    if (!Lookup(hWnd, &dialog, &control) || !control) return FALSE;
    // The result is the earlier state, true if the control was disabled, and does not tell whether
    // the call succeeded.
    BOOL wasDisabled = !control->enabled;
    control->enabled = bEnable != FALSE;
    return wasDisabled;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    Widget* c = AsControl(hWnd);
    // A dialog keeps no enabled flag and counts as enabled while it is registered; an unknown
    // handle gives FALSE.
    return c ? c->enabled : AsDialog(hWnd) != nullptr;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    Widget* c = AsControl(hWnd);
    if (!c) return FALSE;
    // Returns the earlier visibility. Any command but SW_HIDE shows the control.
    BOOL wasVisible = c->visible;
    c->visible = nCmdShow != SW_HIDE;
    return wasVisible;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    Widget* c = AsControl(hWnd);
    return c ? c->visible : AsDialog(hWnd) != nullptr;
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    Widget* c = DlgItem(hDlg, nIDButton);
    if (!c) return FALSE;
    c->checked = uCheck == BST_CHECKED;
    return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    Widget* c = DlgItem(hDlg, nIDButton);
    return c && c->checked ? BST_CHECKED : BST_UNCHECKED;
}

BOOL WINAPI CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton,
                             int nIDCheckButton) {
    Dialog* dialog = AsDialog(hDlg);
    if (!dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // By control id, whatever the tab order.
    for (Widget& c : dialog->controls) {
        // Each control in the id range is set or cleared, whatever its kind. If nIDCheckButton
        // lies outside the range, all of them end up cleared.
        if (c.id >= nIDFirstButton && c.id <= nIDLastButton) c.checked = c.id == nIDCheckButton;
    }
    return TRUE;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Dialog* dialog = nullptr;
    Widget* control = nullptr;
    if (!Lookup(hWnd, &dialog, &control)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (control) return ControlMessage(control, Msg, wParam, lParam);
    // The caption is kept here, so this message is handled without the dialog procedure; the
    // others go straight to it, as a direct call on the same thread.
    if (Msg == WM_SETTEXT) {
        dialog->caption = FromW(reinterpret_cast<LPCWSTR>(lParam));
        return TRUE;
    }
    return CallProc(dialog, Msg, wParam, lParam);
}

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                   LPARAM lParam) {
    Widget* c = DlgItem(hDlg, nIDDlgItem);
    return c ? ControlMessage(c, Msg, wParam, lParam) : 0;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    Dialog* dialog = nullptr;
    Widget* control = nullptr;
    if (!Lookup(hWnd, &dialog, &control) || !lpRect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!control) {
        *lpRect = dialog->rect;
        return TRUE;
    }
    // The control's offset is converted to pixels and added to the dialog's current corner, so the
    // result follows a moved dialog. With the dialog at left 100, x = 50 gives 100 + 50 * 6 / 4 =
    // 175.
    lpRect->left = dialog->rect.left + PixelsX(control->x);
    lpRect->top = dialog->rect.top + PixelsY(control->y);
    lpRect->right = lpRect->left + PixelsX(control->cx);
    lpRect->bottom = lpRect->top + PixelsY(control->cy);
    return TRUE;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                         UINT uFlags) {
    Dialog* dialog = AsDialog(hWnd);
    if (!dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    (void)hWndInsertAfter;  // one dialog on the screen at a time: no z-order to keep
    // The size is taken before the corner moves. With SWP_NOSIZE, right and bottom are then
    // rebuilt from the old size, so the dialog moves without stretching.
    LONG width = dialog->rect.right - dialog->rect.left;
    LONG height = dialog->rect.bottom - dialog->rect.top;
    if (!(uFlags & SWP_NOSIZE)) {
        width = cx;
        height = cy;
    }
    if (!(uFlags & SWP_NOMOVE)) {
        dialog->rect.left = X;
        dialog->rect.top = Y;
    }
    dialog->rect.right = dialog->rect.left + width;
    dialog->rect.bottom = dialog->rect.top + height;
    return TRUE;
}

int WINAPI GetSystemMetrics(int nIndex) {
    std::lock_guard<std::mutex> lock(Ui().mutex);
    switch (nIndex) {
    case SM_CXSCREEN: return Ui().screenCx;
    case SM_CYSCREEN: return Ui().screenCy;
    // Only the screen size is simulated; other metrics answer 0.
    default: return 0;
    }
}

BOOL WINAPI WinHelpW(HWND hWndMain, LPCWSTR lpszHelp, UINT uCommand, ULONG_PTR dwData) {
    (void)hWndMain;
    (void)dwData;
    std::lock_guard<std::mutex> lock(Ui().mutex);
    // Records the help request for HelpLog instead of opening anything; only the help file name
    // and the command are kept.
    Ui().help.push_back({FromW(lpszHelp), uCommand});
    return TRUE;
}
