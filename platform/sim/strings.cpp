// Wide-string functions on 16-bit WCHAR (the run-time library and user32 forms the driver
// uses: the host's wchar_t functions work on 32-bit characters) and UTF conversions.
#include <string>

#include "platform/sim/sim.h"

namespace {

// Case folding for the comparisons: ASCII and the Latin-1 letters, which covers every
// name the driver compares.
WCHAR FoldCase(WCHAR c) {
    // Folding goes to lower case, so '_' (0x5F) sorts before the letters: 'Z' compares as 0x7A,
    // not 0x5A.
    if (c >= u'A' && c <= u'Z') return (WCHAR)(c - u'A' + u'a');
    // 0xC0 to 0xDE are the Latin-1 capitals except 0xD7, the multiplication sign; their small
    // forms lie 0x20 higher, so 0xC4 becomes 0xE4. 0xDF has no capital here and stays as it is.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return (WCHAR)(c + 0x20);
    return c;
}

// Compares at most n characters and stops at the first difference or at a terminator both strings
// share. The sign comes from the folded characters. With n = 0 nothing is read and the strings
// count as equal.
int CompareFolded(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        WCHAR ca = FoldCase(a[i]);
        WCHAR cb = FoldCase(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

// Needs no length: if one string ends first, its 0 differs from the other's character and is the
// smaller, so "ab" sorts before "abc".
int Compare(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

}  // namespace

size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
    WCHAR* d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
    wcscpy(dst + wcslen(dst), src);
    return dst;
}

int wcscmp(const WCHAR* a, const WCHAR* b) { return Compare(a, b); }

// The largest size_t stands for no limit; the shared terminator ends the comparison.
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return CompareFolded(a, b, (size_t)-1); }

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) { return CompareFolded(a, b, n); }

int WINAPI lstrlenW(LPCWSTR lpString) { return lpString ? (int)wcslen(lpString) : 0; }

// A null argument leaves the destination untouched and returns null, where lstrcpynW returns its
// destination instead.
LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return nullptr;
    return wcscpy(lpString1, lpString2);
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    // Copies at most iMaxLength - 1 characters and always terminates.
    if (!lpString1 || !lpString2 || iMaxLength <= 0) return lpString1;
    int i = 0;
    // With iMaxLength 4, "abcdef" gives "abc" and the terminator at index 3; with 1 the loop is
    // skipped and the result is empty.
    for (; i < iMaxLength - 1 && lpString2[i]; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return nullptr;
    return wcscat(lpString1, lpString2);
}

// Null counts as an empty string, so two nulls are equal and null sorts before text.
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
    return Compare(lpString1 ? lpString1 : u"", lpString2 ? lpString2 : u"");
}

int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    return CompareFolded(lpString1 ? lpString1 : u"", lpString2 ? lpString2 : u"", (size_t)-1);
}

// ---- wsprintfW -------------------------------------------------------------------------------
namespace {

// wsprintf writes at most this many characters, the terminator included.
const int kWsprintfMax = 1024;

// Collects characters in the caller's buffer. Put drops what no longer fits, so count stops at
// 1023 and index 1023 remains for the terminator that wvsprintfW writes.
struct Output {
    WCHAR* out;
    int count = 0;
    void Put(WCHAR c) {
        if (count < kWsprintfMax - 1) out[count++] = c;
    }
};

struct Spec {
    bool left = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    // -1 means that no precision was given; 0, as in "%.s", is a real limit.
    int precision = -1;
};

// A sign or 0x goes before padding zeros but after padding blanks. For -42, "%5d" gives "  -42",
// "%05d" gives "-0042" and "%-5d" gives "-42  ". Text longer than the width is not cut.
void PutPadded(Output& o, const Spec& spec, const std::u16string& body, const std::u16string& prefix) {
    int length = (int)(body.size() + prefix.size());
    int pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left && !spec.zero)
        for (int i = 0; i < pad; ++i) o.Put(u' ');
    for (WCHAR c : prefix) o.Put(c);
    if (!spec.left && spec.zero)
        for (int i = 0; i < pad; ++i) o.Put(u'0');
    for (WCHAR c : body) o.Put(c);
    if (spec.left)
        for (int i = 0; i < pad; ++i) o.Put(u' ');
}

void PutNumber(Output& o, Spec spec, uint32_t magnitude, bool negative, unsigned base, bool upper) {
    const char16_t* digits = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
    std::u16string body;
    // Digits come lowest first and go in at the front; the do loop gives "0" for zero.
    do {
        body.insert(body.begin(), digits[magnitude % base]);
        magnitude /= base;
    } while (magnitude);
    if (spec.precision >= 0) {
        // Precision is the minimum number of digits; zero padding then no longer applies.
        while ((int)body.size() < spec.precision) body.insert(body.begin(), u'0');
        spec.zero = false;
    }
    std::u16string prefix;
    if (negative) prefix = u"-";
    if (spec.alternate && base == 16) prefix += upper ? u"0X" : u"0x";
    PutPadded(o, spec, body, prefix);
}

}  // namespace

// Formats into lpOut, which needs room for up to 1024 characters, and returns the count without
// the terminator. Arguments are taken in the order of the format, so a type letter that does not
// match its argument can upset what the later ones read.
int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist) {
    Output o{lpOut};
    va_list args;
    // Working on a copy leaves the caller's arglist where it was.
    va_copy(args, arglist);
    for (const WCHAR* f = lpFmt; *f; ++f) {
        if (*f != u'%') {
            o.Put(*f);
            continue;
        }
        ++f;
        if (*f == u'%') {
            o.Put(u'%');
            continue;
        }
        Spec spec;
        // Flags may come in any order. A 0 is a flag here, so in "%08d" the width starts at the 8.
        for (;; ++f) {
            if (*f == u'-') spec.left = true;
            else if (*f == u'#') spec.alternate = true;
            else if (*f == u'0') spec.zero = true;
            else break;
        }
        while (*f >= u'0' && *f <= u'9') spec.width = spec.width * 10 + (*f++ - u'0');
        if (*f == u'.') {
            ++f;
            spec.precision = 0;
            while (*f >= u'0' && *f <= u'9') spec.precision = spec.precision * 10 + (*f++ - u'0');
        }
        char size = 0;  // 'h' narrow / 16-bit, 'l' or 'w' wide / 32-bit
        if (*f == u'h' || *f == u'l' || *f == u'w') size = (char)*f++;
        if (spec.left) spec.zero = false;
        switch (*f) {
        case u'd':
        case u'i': {
            int32_t v = va_arg(args, int32_t);
            if (size == 'h') v = (int16_t)v;
            // Negating as unsigned keeps the smallest value defined: -2147483648 becomes the
            // magnitude 2147483648, which int32_t could not hold.
            uint32_t magnitude = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
            PutNumber(o, spec, magnitude, v < 0, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            uint32_t v = va_arg(args, uint32_t);
            if (size == 'h') v = (uint16_t)v;
            PutNumber(o, spec, v, false, *f == u'u' ? 10 : 16, *f == u'X');
            break;
        }
        case u'c':
        case u'C': {
            // In the W form %c is a WCHAR and %C a narrow char; h and l force the size.
            int v = va_arg(args, int);
            bool narrow = size == 'h' || (size == 0 && *f == u'C');
            std::u16string body(1, narrow ? (WCHAR)(unsigned char)v : (WCHAR)v);
            spec.zero = false;
            PutPadded(o, spec, body, u"");
            break;
        }
        case u's':
        case u'S': {
            bool narrow = size == 'h' || (size == 0 && *f == u'S');
            std::u16string body;
            if (narrow) {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                // Precision caps the characters taken: "%.3s" of "abcdef" gives "abc".
                for (; *s && (spec.precision < 0 || (int)body.size() < spec.precision); ++s)
                    body += (WCHAR)(unsigned char)*s;
            } else {
                const WCHAR* s = va_arg(args, const WCHAR*);
                if (!s) s = u"(null)";
                for (; *s && (spec.precision < 0 || (int)body.size() < spec.precision); ++s)
                    body += *s;
            }
            spec.zero = false;
            PutPadded(o, spec, body, u"");
            break;
        }
        case 0:
            // Steps back so that the loop's ++f lands on the terminator again and ends the loop
            // instead of running past it.
            --f;  // a lone % at the end
            break;
        default:
            // Unknown type letters are copied as they stand.
            o.Put(*f);
            break;
        }
    }
    va_end(args);
    lpOut[o.count] = 0;
    return o.count;
}

int WINAPI wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
    va_list args;
    va_start(args, lpFmt);
    int n = wvsprintfW(lpOut, lpFmt, args);
    va_end(args);
    return n;
}

// ---- UTF conversions ------------------------------------------------------------------------------
namespace sim {

// A byte that cannot start a sequence, or a sequence cut short, gives one U+FFFD, and decoding
// goes on at the very next byte: E2 82 41 becomes U+FFFD, U+FFFD, 'A'.
std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = (unsigned char)utf8[i];
        uint32_t cp;
        int extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else { out += u'\uFFFD'; ++i; continue; }
        bool ok = true;
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + k >= utf8.size() || ((unsigned char)utf8[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        }
        if (!ok) { out += u'\uFFFD'; ++i; continue; }
        i += extra + 1;
        // Above U+FFFF a surrogate pair is needed: U+1F600 minus 0x10000 is 0xF600, whose upper
        // ten bits give 0xD83D and lower ten 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += (char16_t)(0xD800 + (cp >> 10));
            out += (char16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            out += (char16_t)cp;
        }
    }
    return out;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // A high surrogate directly followed by a low one is joined and both are consumed: D83D
        // DE00 becomes U+1F600, four bytes in UTF-8.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate
        }
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xF0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 0x3F));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string Utf8(const WCHAR* text) { return text ? Utf8(std::u16string(text)) : std::string(); }

}  // namespace sim
