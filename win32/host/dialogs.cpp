// `corvexhost dialogs PREFIX`: the configuration dialog (11) and the About box (10) as the
// driver opens them on the real window system. The host stands in for the person: a hook
// on this thread sees each dialog come out of WM_INITDIALOG and then shown; a timer posted
// then fires once the dialog and its controls have been drawn (timer messages come after every paint), and
// the host walks the controls, saves the picture and presses the next button by sending
// the dialog the notification the button itself would send.
//
// Lines printed, one per control in the order the dialog holds them:
//   dialog D "CAPTION" at X,Y size W,H screen SW,SH
//   control D ID CLASS "TEXT"
//   state D ID visible|hidden enabled|disabled [checked]
//   items D ID SELECTED "ITEM" ...              (drop-down lists)
//   fit D ID "FONT" text WxH room WxH missing N (controls with a text)
// D is 11 or 10 (another dialog, a message box, prints as "box"); ID is GetDlgCtrlID's
// answer; "fit" gives the text's size in the control's font, the room the control has for
// it and how many of its characters that font has no glyph for (ID 0: the caption, in the
// system's caption font).

#include "win32/host/dialogs.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kConfigDialog = 11;
constexpr int kAboutDialog = 10;
constexpr int kModelTitle = 1052;   // only the configuration dialog has it
constexpr int kAboutButton = 43;
constexpr int kAboutTitle = 500;    // only the About box has it
// A dialog not answered within this many milliseconds is ended, so that a run never hangs.
constexpr UINT kGiveUpMs = 30000;

// ---- PNG: 8-bit RGB rows, stored (uncompressed) deflate blocks --------------------------------------
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutBig32(std::vector<uint8_t>* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void PutChunk(std::vector<uint8_t>* out, const char type[4], const std::vector<uint8_t>& data) {
    PutBig32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    PutBig32(out, Crc32(out->data() + start, out->size() - start, 0));
}

// `rgb`: height rows of width pixels, 3 bytes each, top row first.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> raw;
    const size_t row = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y * row),
                   rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t done = 0;
    do {
        const size_t size = raw.size() - done < 65535 ? raw.size() - done : 65535;
        z.push_back(done + size == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(size));
        z.push_back(static_cast<uint8_t>(size >> 8));
        z.push_back(static_cast<uint8_t>(~size));
        z.push_back(static_cast<uint8_t>(~size >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(done),
                 raw.begin() + static_cast<std::ptrdiff_t>(done + size));
        done += size;
    } while (done < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBig32(&z, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBig32(&header, static_cast<uint32_t>(width));
    PutBig32(&header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter set, no interlace
    PutChunk(&png, "IHDR", header);
    PutChunk(&png, "IDAT", z);
    PutChunk(&png, "IEND", {});
    return png;
}

// The window with its frame, as drawn, into `path`. The pixels come from the window's own
// device context: the window system may not yet have put the latest drawing on the screen.
bool SavePicture(HWND window, const std::string& path) {
    RECT rect;
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetWindowDC(window);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = bitmap != nullptr;
    if (ok) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY) != 0;
        GdiFlush();
        SelectObject(memory, old);
    }
    if (ok) {
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        const uint8_t* bgrx = static_cast<const uint8_t*>(bits);
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
            rgb[i * 3] = bgrx[i * 4 + 2];
            rgb[i * 3 + 1] = bgrx[i * 4 + 1];
            rgb[i * 3 + 2] = bgrx[i * 4];
        }
        const std::vector<uint8_t> png = EncodePng(width, height, rgb);
        FILE* file = std::fopen(path.c_str(), "wb");
        ok = file != nullptr && std::fwrite(png.data(), 1, png.size(), file) == png.size();
        if (file != nullptr && std::fclose(file) != 0) ok = false;
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, screen);
    return ok;
}

// ---- The controls -------------------------------------------------------------------------------------------
std::string Utf8(const WCHAR* text, int chars) {
    if (chars <= 0) return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, chars, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, chars, &out[0], bytes, nullptr, nullptr);
    return out;
}

std::wstring WindowText(HWND window) {
    WCHAR text[512];
    const int chars = GetWindowTextW(window, text, 512);
    return std::wstring(text, static_cast<size_t>(chars > 0 ? chars : 0));
}

// A text in double quotes, with \" \\ and \n for the characters that would break the line.
std::string Quoted(const std::wstring& text) {
    const std::string utf8 = Utf8(text.c_str(), static_cast<int>(text.size()));
    std::string out = "\"";
    for (char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::wstring ClassName(HWND window) {
    WCHAR name[64];
    const int chars = GetClassNameW(window, name, 64);
    return std::wstring(name, static_cast<size_t>(chars > 0 ? chars : 0));
}

// The text as the control draws it: a single & marks the next character and is not drawn.
std::wstring Drawn(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// The width a control of this kind leaves for its text (check marks and frames take the
// rest), in pixels of its client area.
int TextRoom(HWND control, const std::wstring& className, int clientWidth) {
    if (className != L"Button") return clientWidth;
    const LONG kind = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
    switch (kind) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
    case BS_3STATE:
    case BS_AUTO3STATE:
        return clientWidth - GetSystemMetrics(SM_CXMENUCHECK) - 4;
    case BS_GROUPBOX:
        return clientWidth - 2 * GetSystemMetrics(SM_CXEDGE) - 8;
    default:
        return clientWidth - 2 * GetSystemMetrics(SM_CXEDGE) - 4;
    }
}

// A text's size in the font selected into `dc`, the font's face, and how many of the
// text's characters the font has no glyph for.
struct Measure {
    SIZE size = {};
    WCHAR face[LF_FACESIZE] = {};
    int missing = 0;
};

Measure MeasureText(HDC dc, const std::wstring& drawn) {
    Measure measure;
    GetTextExtentPoint32W(dc, drawn.c_str(), static_cast<int>(drawn.size()), &measure.size);
    GetTextFaceW(dc, LF_FACESIZE, measure.face);
    std::vector<WORD> glyphs(drawn.size());
    if (GetGlyphIndicesW(dc, drawn.c_str(), static_cast<int>(drawn.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) != GDI_ERROR) {
        for (size_t i = 0; i < drawn.size(); ++i) {
            if (glyphs[i] == 0xFFFF && drawn[i] != L' ') ++measure.missing;
        }
    }
    return measure;
}

void PrintMeasure(const std::string& dialog, int id, const Measure& measure, int roomWidth, long roomHeight) {
    std::printf("fit %s %d %s text %ldx%ld room %dx%ld missing %d\n", dialog.c_str(), id,
                Quoted(measure.face).c_str(), static_cast<long>(measure.size.cx),
                static_cast<long>(measure.size.cy), roomWidth, roomHeight, measure.missing);
}

void PrintFit(const std::string& dialog, int id, HWND control, const std::wstring& className,
              const std::wstring& text) {
    const std::wstring drawn = Drawn(text);
    if (drawn.empty()) return;
    HDC dc = GetDC(control);
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
    const Measure measure = MeasureText(dc, drawn);
    if (old != nullptr) SelectObject(dc, old);
    ReleaseDC(control, dc);
    RECT client;
    GetClientRect(control, &client);
    PrintMeasure(dialog, id, measure, TextRoom(control, className, client.right), client.bottom);
}

// The caption, as id 0, in the system's caption font: its room is the caption bar less the
// frames and the close button.
void PrintCaptionFit(const std::string& dialog, HWND window) {
    const std::wstring text = WindowText(window);
    if (text.empty()) return;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return;
    HFONT font = CreateFontIndirectW(&metrics.lfCaptionFont);
    HDC dc = GetWindowDC(window);
    HGDIOBJ old = SelectObject(dc, font);
    const Measure measure = MeasureText(dc, text);
    SelectObject(dc, old);
    ReleaseDC(window, dc);
    DeleteObject(font);
    RECT rect;
    GetWindowRect(window, &rect);
    const int room = static_cast<int>(rect.right - rect.left) - 2 * GetSystemMetrics(SM_CXFIXEDFRAME) -
                     GetSystemMetrics(SM_CXSIZE) - 4;
    PrintMeasure(dialog, 0, measure, room, GetSystemMetrics(SM_CYCAPTION) - 1);
}

void PrintItems(const std::string& dialog, int id, HWND list) {
    const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    std::string line = "items " + dialog + " " + std::to_string(id) + " " +
                       std::to_string(static_cast<long>(SendMessageW(list, CB_GETCURSEL, 0, 0)));
    for (LRESULT i = 0; i < count; ++i) {
        WCHAR item[64];
        const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        if (length < 0 || length >= 64) {
            line += " ?";
            continue;
        }
        SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
        line += " " + Quoted(std::wstring(item, static_cast<size_t>(length)));
    }
    std::printf("%s\n", line.c_str());
}

struct Walk {
    std::string dialog;
    HWND window;
};

BOOL CALLBACK PrintControl(HWND control, LPARAM param) {
    const Walk* walk = reinterpret_cast<const Walk*>(param);
    // Only the dialog's own controls (a drop-down list's parts are its children).
    if (GetParent(control) != walk->window) return TRUE;
    const int id = GetDlgCtrlID(control);
    const std::wstring className = ClassName(control);
    const std::wstring text = WindowText(control);
    std::printf("control %s %d %s %s\n", walk->dialog.c_str(), id,
                Utf8(className.c_str(), static_cast<int>(className.size())).c_str(),
                Quoted(text).c_str());
    const bool checkable = className == L"Button" &&
                           SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
    std::printf("state %s %d %s %s%s\n", walk->dialog.c_str(), id,
                IsWindowVisible(control) ? "visible" : "hidden",
                IsWindowEnabled(control) ? "enabled" : "disabled", checkable ? " checked" : "");
    if (className == L"ComboBox") PrintItems(walk->dialog, id, control);
    PrintFit(walk->dialog, id, control, className, text);
    return TRUE;
}

void PrintDialog(const std::string& dialog, HWND window) {
    RECT rect;
    GetWindowRect(window, &rect);
    std::printf("dialog %s %s at %ld,%ld size %ld,%ld screen %d,%d\n", dialog.c_str(),
                Quoted(WindowText(window)).c_str(), static_cast<long>(rect.left),
                static_cast<long>(rect.top), static_cast<long>(rect.right - rect.left),
                static_cast<long>(rect.bottom - rect.top), GetSystemMetrics(SM_CXSCREEN),
                GetSystemMetrics(SM_CYSCREEN));
    PrintCaptionFit(dialog, window);
    Walk walk = {dialog, window};
    EnumChildWindows(window, PrintControl, reinterpret_cast<LPARAM>(&walk));
}

// ---- The person in front of the dialogs ----------------------------------------------------------------
// Everything below runs on the thread that sent DRV_CONFIGURE, inside the dialogs' own
// message loops.
struct Session {
    std::string prefix;
    HHOOK hook = nullptr;
    HWND shownNext = nullptr;  // the dialog set up but not shown yet
    HWND drawnNext = nullptr;  // the dialog whose timer runs
    HWND config = nullptr;
    HWND about = nullptr;
    HWND box = nullptr;  // the last message box
    bool walkedConfig = false, walkedAbout = false;
    int savedPictures = 0;
    int otherBoxes = 0;
    bool gaveUp = false;
};
Session gSession;

// What the button would send its dialog when clicked.
void Press(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void SaveAs(HWND dialog, int number) {
    const std::string path = gSession.prefix + "-" + std::to_string(number) + ".png";
    if (SavePicture(dialog, path)) {
        ++gSession.savedPictures;
        std::printf("picture %d %s\n", number, path.c_str());
    } else {
        std::printf("picture %d not saved\n", number);
    }
}

void CALLBACK OnDrawn(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    HWND dialog = gSession.drawnNext;
    gSession.drawnNext = nullptr;
    if (dialog == nullptr || !IsWindow(dialog)) return;
    // Painted now, whatever the order the window system chose.
    RedrawWindow(dialog, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    if (GetDlgItem(dialog, kModelTitle) != nullptr && gSession.config == nullptr) {
        gSession.config = dialog;
        PrintDialog(std::to_string(kConfigDialog), dialog);
        SaveAs(dialog, kConfigDialog);
        gSession.walkedConfig = true;
        Press(dialog, kAboutButton);
    } else if (GetDlgItem(dialog, kAboutTitle) != nullptr && gSession.about == nullptr) {
        gSession.about = dialog;
        PrintDialog(std::to_string(kAboutDialog), dialog);
        SaveAs(dialog, kAboutDialog);
        gSession.walkedAbout = true;
        Press(dialog, IDOK);
    } else {
        // A message box (or a dialog seen twice): shown, and answered with its default
        // button.
        ++gSession.otherBoxes;
        gSession.box = dialog;
        PrintDialog("box", dialog);
        const LRESULT answer = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        Press(dialog, HIWORD(answer) == DC_HASDEFID ? LOWORD(answer) : IDOK);
    }
}

// Ends whatever is still open: the run has failed.
void CALLBACK OnGiveUp(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    gSession.gaveUp = true;
    std::printf("# gave up: a dialog was not answered in %u ms\n", kGiveUpMs);
    if (gSession.box != nullptr && IsWindow(gSession.box)) EndDialog(gSession.box, IDOK);
    if (gSession.about != nullptr && IsWindow(gSession.about)) EndDialog(gSession.about, 0);
    if (gSession.config != nullptr && IsWindow(gSession.config)) EndDialog(gSession.config, 0);
}

void WalkWhenDrawn(HWND dialog) {
    gSession.drawnNext = dialog;
    SetTimer(nullptr, 0, 0, OnDrawn);
}

LRESULT CALLBACK WatchDialogs(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const CWPRETSTRUCT* sent = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        if (sent->message == WM_INITDIALOG) {
            // Walked once shown: a modal loop shows its dialog when its queue first runs
            // empty, and a timer that fell due before that would find it, and so every
            // control, hidden.
            if (IsWindowVisible(sent->hwnd)) {
                WalkWhenDrawn(sent->hwnd);
            } else {
                gSession.shownNext = sent->hwnd;
            }
        } else if (sent->message == WM_WINDOWPOSCHANGED && sent->hwnd == gSession.shownNext &&
                   (reinterpret_cast<const WINDOWPOS*>(sent->lParam)->flags & SWP_SHOWWINDOW) != 0) {
            gSession.shownNext = nullptr;
            WalkWhenDrawn(sent->hwnd);
        } else if (sent->message == WM_DESTROY && sent->hwnd == gSession.about &&
                   gSession.config != nullptr) {
            // The About box's loop has ended: back in the configuration dialog.
            Press(gSession.config, IDCANCEL);
        }
    }
    return CallNextHookEx(gSession.hook, code, wParam, lParam);
}

}  // namespace

int ShowDialogs(HDRVR driver, const char* prefix) {
    gSession = Session();
    gSession.prefix = prefix;
    // The control panel asks first; that is when the driver reads its first-load flags.
    const LRESULT query = SendDriverMessage(driver, DRV_QUERYCONFIGURE, 0, 0);
    std::printf("# DRV_QUERYCONFIGURE: %ld\n", static_cast<long>(query));
    gSession.hook = SetWindowsHookExW(WH_CALLWNDPROCRET, WatchDialogs, nullptr, GetCurrentThreadId());
    if (gSession.hook == nullptr) {
        std::fprintf(stderr, "corvexhost: cannot watch the dialogs (error %lu)\n", GetLastError());
        return 1;
    }
    const UINT_PTR guard = SetTimer(nullptr, 0, kGiveUpMs, OnGiveUp);
    DRVCONFIGINFO info = {};
    info.dwDCISize = sizeof info;
    info.lpszDCISectionName = L"Drivers32";
    info.lpszDCIAliasName = L"midi";
    const LRESULT answer =
        SendDriverMessage(driver, DRV_CONFIGURE, 0, reinterpret_cast<LPARAM>(&info));
    KillTimer(nullptr, guard);
    UnhookWindowsHookEx(gSession.hook);
    std::printf("# DRV_CONFIGURE: %ld\n", static_cast<long>(answer));
    const bool ok = gSession.walkedConfig && gSession.walkedAbout && gSession.savedPictures == 2 &&
                    !gSession.gaveUp && answer == DRVCNF_CANCEL;
    if (!ok) {
        std::fprintf(stderr, "corvexhost: dialogs: %s%s%d pictures saved, answer %ld\n",
                     gSession.walkedConfig ? "" : "no configuration dialog; ",
                     gSession.walkedAbout ? "" : "no About box; ", gSession.savedPictures,
                     static_cast<long>(answer));
    }
    return ok ? 0 : 1;
}
