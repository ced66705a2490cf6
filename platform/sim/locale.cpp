// Locale of the simulated machine: one system default (which is also the user default)
// and a per-thread locale that picks the language of strings and dialogs.
#include <atomic>

#include "platform/sim/sim.h"

namespace {

std::atomic<LCID> gSystemLocale{MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT)};

// A thread that never chose a locale follows the system default, as a new thread starts
// with it.
thread_local bool tHasLocale = false;
thread_local LCID tLocale = 0;

}  // namespace

LCID WINAPI GetSystemDefaultLCID(void) { return gSystemLocale.load(); }

LCID WINAPI GetUserDefaultLCID(void) { return gSystemLocale.load(); }

LCID WINAPI GetThreadLocale(void) { return tHasLocale ? tLocale : gSystemLocale.load(); }

BOOL WINAPI SetThreadLocale(LCID Locale) {
    if (Locale == LOCALE_SYSTEM_DEFAULT) Locale = GetSystemDefaultLCID();
    else if (Locale == LOCALE_USER_DEFAULT) Locale = GetUserDefaultLCID();
    if (PRIMARYLANGID(LANGIDFROMLCID(Locale)) == LANG_NEUTRAL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    tLocale = Locale;
    tHasLocale = true;
    return TRUE;
}

namespace sim {

void SetSystemDefaultLocale(LCID lcid) { gSystemLocale.store(lcid); }

}  // namespace sim
