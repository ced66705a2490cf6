// Wide-string functions on 16-bit WCHAR, wsprintfW, and the UTF conversions.
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/sim.h"

namespace {

// Checks the wide-character formatting, string and conversion functions against fixed expected
// text. Format passes its arguments through wvsprintfW into a prefilled buffer, checks that the
// returned count equals the length of the text, and hands the text to the table of conversions.
// The remaining tests call the functions directly and share no state.
std::u16string Format(const WCHAR* format, ...) {
    WCHAR out[1100];
    for (WCHAR& c : out) c = u'#';
    va_list args;
    va_start(args, format);
    int n = wvsprintfW(out, format, args);
    va_end(args);
    EXPECT_EQ(n, lstrlenW(out));
    return out;
}

// Covers sizes, flags, widths and precision. With %hd only the low 16 bits count: 0x18000 leaves
// 0x8000, which is -32768 signed and 32768 unsigned. In %8.3x the precision first makes 00a of
// 0xa, and the width then pads it to eight places. A null string prints a placeholder text.
TEST(Wsprintf, FormatsTheDocumentedConversions) {
    struct Case {
        std::u16string got;
        std::u16string expected;
    } cases[] = {
        {Format(u"%d|%i|%u", -12, 34, 4000000000u), u"-12|34|4000000000"},
        {Format(u"%x|%X|%#x|%#X", 0xbeefu, 0xbeefu, 0x1fu, 0x1fu), u"beef|BEEF|0x1f|0X1F"},
        {Format(u"%08lX|%lu|%ld", 0x1d4004u, 7u, -7), u"001D4004|7|-7"},
        {Format(u"%5d|%-5d|%05d|%-05d", 42, 42, -42, 42), u"   42|42   |-0042|42   "},
        {Format(u"%.3d|%8.3x", 5, 0xau), u"005|     00a"},
        {Format(u"%hd|%hu", 0x18000, 0x18000), u"-32768|32768"},
        {Format(u"%s|%ls|%ws|%hs|%S", u"wide", u"wl", u"ww", "narrow", "N"),
         u"wide|wl|ww|narrow|N"},
        {Format(u"[%6s][%-6s][%.2s]", u"ab", u"ab", u"abcdef"), u"[    ab][ab    ][ab]"},
        {Format(u"%c%c%hc%lc", u'A', 0x263A, 'z', u'w'), u"A\u263Azw"},
        {Format(u"100%% %s", u"done"), u"100% done"},
        {Format(u"%s", (const WCHAR*)nullptr), u"(null)"},
        {Format(u"\\\\.\\%s%d", u"Wave", 0), u"\\\\.\\Wave0"},
    };
    for (const Case& c : cases) EXPECT_EQ(sim::Utf8(c.got), sim::Utf8(c.expected));
}

// The limit of 1024 includes the terminator, so 1500 characters are cut to 1023. The mark at index
// 1024 proves that nothing is written beyond it.
TEST(Wsprintf, OutputStopsAt1024CharactersWithTheTerminator) {
    std::u16string longText(1500, u'x');
    WCHAR out[1600];
    for (WCHAR& c : out) c = u'#';
    int n = wsprintfW(out, u"%s", longText.c_str());
    EXPECT_EQ(n, 1023);
    EXPECT_EQ(out[1023], 0);
    EXPECT_EQ(out[1024], u'#');
}

TEST(WideStrings, CopyConcatenateAndCompare) {
    WCHAR buffer[16];
    EXPECT_EQ(lstrcpyW(buffer, u"Corvex"), buffer);
    EXPECT_EQ(lstrlenW(buffer), 6);
    lstrcatW(buffer, u"32");
    EXPECT_EQ(wcscmp(buffer, u"Corvex32"), 0);
    wcscat(buffer, u".dll");
    EXPECT_EQ(wcslen(buffer), 12u);
    EXPECT_EQ(lstrlenW(nullptr), 0);

    // lstrcpynW copies at most n - 1 characters and terminates.
    WCHAR small[4] = {u'#', u'#', u'#', u'#'};
    lstrcpynW(small, u"abcdef", 4);
    EXPECT_EQ(wcscmp(small, u"abc"), 0);

    struct Case {
        const WCHAR* a;
        const WCHAR* b;
        int sensitive;
        int insensitive;
    } cases[] = {{u"Wave", u"Wave", 0, 0},     {u"WAVE", u"wave", -1, 0},
                 {u"abc", u"abd", -1, -1},     {u"abc", u"ab", 1, 1},
                 {u"\u00C4ra", u"\u00E4RA", -1, 0}};
    // Only the sign of a comparison is promised, not its size, so results are reduced to -1, 0 or
    // 1 before they are compared.
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(lstrcmpW(c.a, c.b)), c.sensitive) << sim::Utf8(c.a) << " " << sim::Utf8(c.b);
        EXPECT_EQ(sign(wcscmp(c.a, c.b)), c.sensitive) << sim::Utf8(c.a);
        EXPECT_EQ(sign(lstrcmpiW(c.a, c.b)), c.insensitive) << sim::Utf8(c.a);
        EXPECT_EQ(sign(_wcsicmp(c.a, c.b)), c.insensitive) << sim::Utf8(c.a);
    }
    EXPECT_EQ(_wcsnicmp(u"WaveOut1", u"waveout2", 7), 0);
    // The first seven units match without case; the eighth is 1 against 2. A count beyond the end
    // is harmless because comparing stops at the terminator.
    EXPECT_NE(_wcsnicmp(u"WaveOut1", u"waveout2", 8), 0);
    EXPECT_EQ(_wcsnicmp(u"ab", u"AB", 10), 0);
}

TEST(Utf, RoundTripsAndReplacesBadInput) {
    // The literal is broken before the letter e because it would otherwise count as another hex
    // digit of \x9F. The last character takes four bytes in UTF-8 and a surrogate pair in UTF-16,
    // so both long forms make the round trip.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5";
    std::u16string wide = sim::Utf16(text);
    EXPECT_EQ(wide, u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F3B5");
    EXPECT_EQ(sim::Utf8(wide), text);
    EXPECT_EQ(sim::Utf8(wide.c_str()), text);
    // A lead byte without its continuation becomes one replacement character.
    EXPECT_EQ(sim::Utf16("a\xC3"), u"a\uFFFD");
    EXPECT_EQ(sim::Utf8((const WCHAR*)nullptr), "");
}

}  // namespace
