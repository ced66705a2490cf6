// Message boxes and the interface language of the configuration flows.

#include "config/hwconfig.h"

#define ALERT_CAPTION_CHARS 100
#define ALERT_FORMAT_CHARS 256
#define ALERT_TEXT_CHARS 512
#define LANGUAGE_SET_SYSTEM 1
#define FALLBACK_LOCALE 0x409

// The primary languages the module's dialogs and strings exist in.
static const WORD InterfaceLanguages[] = {
    LANG_ENGLISH, LANG_FRENCH, LANG_ITALIAN, LANG_GERMAN, LANG_SPANISH, LANG_JAPANESE,
};

// Only set 1 is accepted; any other value returns FALSE and leaves the thread locale alone.
// DrvConfig gives up when this fails, so it runs before any string or dialog is loaded there.
BOOL SetLangCorvex(BYTE bLanguageSet)
{
    LCID lcid;
    WORD wPrimary;
    BOOL fKnown = FALSE;
    UINT i;

    if (bLanguageSet != LANGUAGE_SET_SYSTEM) {
        return FALSE;
    }
    lcid = GetSystemDefaultLCID();
    wPrimary = PRIMARYLANGID(LANGIDFROMLCID(lcid));
    for (i = 0; i < sizeof(InterfaceLanguages) / sizeof(InterfaceLanguages[0]); i++) {
        if (InterfaceLanguages[i] == wPrimary) {
            fKnown = TRUE;
        }
    }
    // Only the primary language is compared, so Swiss German (0x807, primary 0x07) keeps its own
    // locale, while Dutch (0x413, primary 0x13) is not in the table and becomes 0x409.
    if (lcid == 0 || !fKnown) {
        lcid = FALLBACK_LOCALE;
    }
    return SetThreadLocale(lcid);
}

void AlertBox(HWND hOwner, UINT uId, ...)
{
    WCHAR szCaption[ALERT_CAPTION_CHARS];
    WCHAR szFormat[ALERT_FORMAT_CHARS];
    WCHAR szText[ALERT_TEXT_CHARS];
    va_list Arguments;

    // Emptied first, so that a string that cannot be loaded shows as blank instead of stack
    // contents.
    szCaption[0] = 0;
    szFormat[0] = 0;
    LoadStringW(ghModule, IDS_ALERT_CAPTION, szCaption, ALERT_CAPTION_CHARS);
    LoadStringW(ghModule, uId, szFormat, ALERT_FORMAT_CHARS);
    // The arguments must match the placeholders of string uId in order and size; nothing checks
    // them.
    va_start(Arguments, uId);
    wvsprintfW(szText, szFormat, Arguments);
    va_end(Arguments);
    MessageBoxW(hOwner, szText, szCaption, MB_OK | MB_ICONINFORMATION);
}
