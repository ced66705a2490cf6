// DIALOG resources: the statement of the .rc language compiled into the system's dialog
// template (DLGTEMPLATE followed by one DLGITEMTEMPLATE per control, DWORD aligned), which
// DialogBoxParamW reads on both targets.
//
// Control statements: LTEXT, RTEXT, CTEXT, PUSHBUTTON, DEFPUSHBUTTON, CHECKBOX,
// AUTOCHECKBOX, RADIOBUTTON, AUTORADIOBUTTON, GROUPBOX, COMBOBOX, LISTBOX, EDITTEXT and
// the generic CONTROL. A style given after the coordinates is added to the statement's
// default style, as rc does; rc's NOT is not accepted there.
#include "rc.h"

namespace rc {

namespace {

// Parses a DIALOG statement and emits its binary template in two passes. CompileDialog reads the
// position and options, then collects an Item from Control for each statement up to the block's
// end, and serializes when the list is complete, because the header holds the item count. The
// small parsing helpers skip a leading comma themselves, so their callers name just the operands
// in order. AddDialogHandlers connects this to the Compiler, which supplies the tokens and
// receives the finished bytes.
constexpr uint16_t kRtDialog = 5;

// Window and control styles (documented values).
constexpr uint32_t WS_POPUP = 0x80000000u, WS_CHILD = 0x40000000u, WS_VISIBLE = 0x10000000u,
                   WS_CAPTION = 0x00C00000u, WS_BORDER = 0x00800000u, WS_SYSMENU = 0x00080000u,
                   WS_GROUP = 0x00020000u, WS_TABSTOP = 0x00010000u, DS_SETFONT = 0x40u;
constexpr uint32_t SS_LEFT = 0, SS_CENTER = 1, SS_RIGHT = 2;
// The button types are numbers, not separate flags: 3 is an automatic check box and 7 a group box.
constexpr uint32_t BS_PUSHBUTTON = 0, BS_DEFPUSHBUTTON = 1, BS_CHECKBOX = 2, BS_AUTOCHECKBOX = 3,
                   BS_RADIOBUTTON = 4, BS_GROUPBOX = 7, BS_AUTORADIOBUTTON = 9;
constexpr uint32_t CBS_SIMPLE = 1, LBS_NOTIFY = 1, ES_LEFT = 0;

// Predefined window classes by their atoms.
constexpr uint16_t kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kListBox = 0x83,
                   kScrollBar = 0x84, kComboBox = 0x85;

// One row per short statement. The style is what the keyword implies beyond WS_CHILD and
// WS_VISIBLE, which Control adds; hasText tells whether a string comes before the id.
struct ControlKind {
    const char* keyword;
    uint16_t classAtom;
    uint32_t style;
    bool hasText;
};

// Keywords are in upper case because Control folds the source's keyword before comparing.
const ControlKind kControls[] = {
    {"LTEXT", kStatic, SS_LEFT | WS_GROUP, true},
    {"RTEXT", kStatic, SS_RIGHT | WS_GROUP, true},
    {"CTEXT", kStatic, SS_CENTER | WS_GROUP, true},
    {"PUSHBUTTON", kButton, BS_PUSHBUTTON | WS_TABSTOP, true},
    {"DEFPUSHBUTTON", kButton, BS_DEFPUSHBUTTON | WS_TABSTOP, true},
    {"CHECKBOX", kButton, BS_CHECKBOX | WS_TABSTOP, true},
    {"AUTOCHECKBOX", kButton, BS_AUTOCHECKBOX | WS_TABSTOP, true},
    {"RADIOBUTTON", kButton, BS_RADIOBUTTON, true},
    {"AUTORADIOBUTTON", kButton, BS_AUTORADIOBUTTON, true},
    {"GROUPBOX", kButton, BS_GROUPBOX, true},
    {"COMBOBOX", kComboBox, CBS_SIMPLE | WS_TABSTOP, false},
    {"LISTBOX", kListBox, LBS_NOTIFY | WS_BORDER, false},
    {"EDITTEXT", kEdit, ES_LEFT | WS_BORDER | WS_TABSTOP, false},
};

// A parsed control, kept until the template is written. className counts only when classIsAtom is
// false; the default is true because the short statements set just classAtom.
struct Item {
    uint32_t style = 0;
    uint32_t exStyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    uint16_t id = 0;
    bool classIsAtom = true;
    uint16_t classAtom = 0;
    std::u16string className;
    std::u16string text;
};

// Little-endian, low byte first: 0x1234 is stored as 34 12. Put32 builds on this by sending the
// low word first.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

// UTF-16 units with a closing zero word; an empty string is the zero word alone.
void PutString(std::vector<uint8_t>& out, const std::u16string& s) {
    for (char16_t c : s) Put16(out, static_cast<uint16_t>(c));
    Put16(out, 0);
}

// Pads relative to the start of the buffer, so the buffer must hold the template from its first
// byte.
void AlignDword(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

bool IsComma(const Token& t) { return t.kind == TokenKind::Punct && t.text == ","; }

void SkipComma(Compiler& c) {
    if (IsComma(c.Peek())) c.Next();
}

// Peeks before evaluating, so that NOT is reported at its own position and any other token is left
// for NumberExpression.
uint32_t Number(Compiler& c) {
    SkipComma(c);
    Token t = c.Peek();
    if (c.IsKeyword(t, "NOT")) throw Error(t.where, "NOT in a style is not supported by cvxrc");
    return c.NumberExpression();
}

int16_t Coordinate(Compiler& c) {
    uint32_t v = Number(c);
    // Keeps the low 16 bits as a signed value, so 0xFFFFFFFF becomes -1.
    return static_cast<int16_t>(v);
}

// An optional style (and extended style) after a control's coordinates.
void OptionalStyles(Compiler& c, Item* item) {
    // Here a comma is the sign that another operand follows, so it is tested instead of skipped as
    // optional.
    if (!IsComma(c.Peek())) return;
    c.Next();
    // Bits can be added but not removed. A PUSHBUTTON starts at 0x50010000, and WS_GROUP makes it
    // 0x50030000.
    item->style |= Number(c);
    if (!IsComma(c.Peek())) return;
    c.Next();
    item->exStyle |= Number(c);
}

std::u16string Text(Compiler& c) {
    SkipComma(c);
    Token t = c.Expect(TokenKind::String, "the control's text");
    return t.string;
}

// Accepts the class quoted or as a bare word. The six predefined names match in either case and
// become atoms; other names are stored as written.
void ClassOf(Compiler& c, Item* item) {
    SkipComma(c);
    Token t = c.Next();
    std::string name;
    if (t.kind == TokenKind::String) {
        name = Upper(resimage::Utf16ToUtf8(t.string));
    } else if (t.kind == TokenKind::Identifier) {
        name = Upper(t.text);
    } else {
        throw Error(t.where, "expected the control's class");
    }
    const std::pair<const char*, uint16_t> atoms[] = {{"BUTTON", kButton},   {"EDIT", kEdit},
                                                      {"STATIC", kStatic},   {"LISTBOX", kListBox},
                                                      {"SCROLLBAR", kScrollBar},
                                                      {"COMBOBOX", kComboBox}};
    for (const auto& [atomName, atom] : atoms) {
        if (name == atomName) {
            item->classIsAtom = true;
            item->classAtom = atom;
            return;
        }
    }
    item->classIsAtom = false;
    if (t.kind == TokenKind::String) {
        // Takes the token's own spelling, not the upper-case copy made for the comparison.
        item->className = t.string;
    } else {
        resimage::Utf8ToUtf16(t.text, &item->className);
    }
}

// The caller has already consumed the keyword. CONTROL has its own operand order, with the class
// and a required style before the coordinates; the short statements put an optional style after
// them.
Item Control(Compiler& c, const Token& keyword) {
    Item item;
    std::string k = Upper(keyword.text);
    if (k == "CONTROL") {
        item.text = Text(c);
        item.id = static_cast<uint16_t>(Number(c));
        ClassOf(c, &item);
        // A child window and visible, whatever the statement's style says.
        item.style = WS_CHILD | WS_VISIBLE | Number(c);
        item.x = Coordinate(c);
        item.y = Coordinate(c);
        item.cx = Coordinate(c);
        item.cy = Coordinate(c);
        if (IsComma(c.Peek())) {
            c.Next();
            item.exStyle = Number(c);
        }
        return item;
    }
    for (const ControlKind& kind : kControls) {
        if (k != kind.keyword) continue;
        if (kind.hasText) item.text = Text(c);
        item.id = static_cast<uint16_t>(Number(c));
        item.x = Coordinate(c);
        item.y = Coordinate(c);
        item.cx = Coordinate(c);
        item.cy = Coordinate(c);
        item.classAtom = kind.classAtom;
        // The default style must be in place before OptionalStyles, which ORs into it.
        item.style = WS_CHILD | WS_VISIBLE | kind.style;
        OptionalStyles(c, &item);
        return item;
    }
    throw Error(keyword.where, "unknown control statement " + keyword.text);
}

void CompileDialog(Compiler& c, const resimage::Id& name) {
    // Comes first, as the options stand between the keyword and the coordinates. A LANGUAGE line
    // further down replaces the language returned here.
    uint16_t language = c.ResourceOptions();
    Location where = c.Peek().where;
    int16_t x = Coordinate(c);
    int16_t y = Coordinate(c);
    int16_t cx = Coordinate(c);
    int16_t cy = Coordinate(c);

    // Used when there is no STYLE line; a STYLE line replaces it as a whole.
    uint32_t style = WS_POPUP | WS_BORDER | WS_SYSMENU;
    uint32_t exStyle = 0;
    bool hasCaption = false;
    std::u16string caption;
    bool hasFont = false;
    uint16_t pointSize = 0;
    std::u16string face;
    while (true) {
        Token t = c.Peek();
        // Leaves the opening token unread, so it can be taken after the loop and its position kept
        // for the error about a missing END.
        if (c.AtBlockStart(t)) break;
        if (t.kind != TokenKind::Identifier) throw Error(t.where, "expected BEGIN after the dialog's options");
        std::string k = Upper(t.text);
        c.Next();
        if (k == "STYLE") {
            style = Number(c);
        } else if (k == "EXSTYLE") {
            exStyle = Number(c);
        } else if (k == "CAPTION") {
            caption = c.Expect(TokenKind::String, "the caption").string;
            hasCaption = true;
        } else if (k == "FONT") {
            pointSize = static_cast<uint16_t>(Number(c));
            SkipComma(c);
            face = c.Expect(TokenKind::String, "the font's face name").string;
            hasFont = true;
        } else if (k == "LANGUAGE") {
            uint32_t primary = c.NumberExpression();
            SkipComma(c);
            uint32_t sub = c.NumberExpression();
            // Sublanguage above the ten bits of the primary language: 9 and 1 give 0x0409.
            language = static_cast<uint16_t>((sub << 10) | primary);
        } else if (k == "CHARACTERISTICS" || k == "VERSION") {
            // The value is parsed to get past it and then dropped.
            c.NumberExpression();
        } else {
            throw Error(t.where, "dialog option " + t.text + " is not supported by cvxrc");
        }
    }
    // Applied after the loop, so a STYLE line that follows CAPTION or FONT can't wipe these bits.
    // The default style with a caption becomes 0x80C80000.
    if (hasCaption) style |= WS_CAPTION;
    // This bit tells the template's reader that a point size and face name follow the caption, so
    // it must go with the block that writes them.
    if (hasFont) style |= DS_SETFONT;

    Token open = c.Next();
    std::vector<Item> items;
    while (true) {
        Token t = c.Next();
        if (c.AtBlockEnd(t)) break;
        if (t.kind == TokenKind::End) throw Error(open.where, "DIALOG without END");
        if (t.kind != TokenKind::Identifier) throw Error(t.where, "expected a control statement");
        items.push_back(Control(c, t));
    }

    std::vector<uint8_t> data;
    Put32(data, style);
    Put32(data, exStyle);
    // The count is a 16-bit field in front of the items, which is why they are gathered first.
    Put16(data, static_cast<uint16_t>(items.size()));
    Put16(data, static_cast<uint16_t>(x));
    Put16(data, static_cast<uint16_t>(y));
    Put16(data, static_cast<uint16_t>(cx));
    Put16(data, static_cast<uint16_t>(cy));
    Put16(data, 0);  // no menu
    Put16(data, 0);  // the predefined dialog class
    PutString(data, caption);
    if (hasFont) {
        Put16(data, pointSize);
        PutString(data, face);
    }
    for (const Item& item : items) {
        // Each item has to start on a DWORD boundary, the first one included. An item with a class
        // atom and no text takes 26 bytes, so two zeros precede the next.
        AlignDword(data);
        Put32(data, item.style);
        Put32(data, item.exStyle);
        Put16(data, static_cast<uint16_t>(item.x));
        Put16(data, static_cast<uint16_t>(item.y));
        Put16(data, static_cast<uint16_t>(item.cx));
        Put16(data, static_cast<uint16_t>(item.cy));
        Put16(data, item.id);
        if (item.classIsAtom) {
            // 0xFFFF marks the next word as an atom; without it the reader would take the class
            // for a string.
            Put16(data, 0xFFFF);
            Put16(data, item.classAtom);
        } else {
            PutString(data, item.className);
        }
        PutString(data, item.text);
        Put16(data, 0);  // no creation data
    }
    c.Add(resimage::Id::Number(kRtDialog), name, language, std::move(data), where);
}

}  // namespace

// Registers the handler and takes DIALOG out of the unsupported set, so the keyword isn't listed
// in both.
void AddDialogHandlers(Compiler& c) {
    c.handlers["DIALOG"] = [](Compiler& compiler, const resimage::Id& name, const Token&) {
        CompileDialog(compiler, name);
    };
    c.unsupported.erase("DIALOG");
}

}  // namespace rc
