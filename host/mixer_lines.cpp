// The mixer as `corvex mixer` shows it, for the Linux build and the real platform's host.

#include "host/mixer_lines.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <utility>

#ifndef _WIN32
#include "platform/sim/sim.h"
#endif

namespace host {

// Reads the mixer's lines and controls from the driver through MXDM messages, shows them as text,
// and turns typed names and values back into settings. Mixer::Load must succeed first, since the
// lookups search the tree it builds; values and line flags for later use are asked of the driver
// anew. A change goes from a name through Find to one control, from text through ParseValue to its
// elements, then through Write to the driver, and is printed as read back. ApplyMixerChanges does
// this for a list of lines and checks that the driver's notifications match what changed.
std::string Utf8Of(const WCHAR* text, size_t chars) {
    size_t length = 0;
    while (length < chars && text[length] != 0) ++length;
#ifdef _WIN32
    // WideCharToMultiByte treats a source length of 0 as an error, so empty text is answered
    // before the call.
    if (length == 0) return std::string();
    // A UTF-16 unit needs at most three bytes in UTF-8, so this is always room enough; the string
    // is cut to the real length afterwards.
    std::string out(4 * length, '\0');
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0],
                                    static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(bytes > 0 ? static_cast<size_t>(bytes) : 0);
    return out;
#else
    return sim::Utf8(std::u16string(text, text + length));
#endif
}

namespace {

// Columns a character takes on a terminal, as wcwidth answers in a UTF-8 locale: none for
// combining marks and zero-width characters, two for East Asian wide and full-width ones.
// Written here so that both builds pad alike, whatever locale the program runs in.
int CharWidth(uint32_t c) {
    struct Range {
        uint32_t first, last;
    };
    static const Range kZero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                  {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                  {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
                                  {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
    static const Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x3096},
                                  {0x309B, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
                                  {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
                                  {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
                                  {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
    for (const Range& r : kZero) {
        if (c >= r.first && c <= r.last) return 0;
    }
    for (const Range& r : kWide) {
        if (c >= r.first && c <= r.last) return 2;
    }
    return 1;
}

}  // namespace

size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (size_t k = 1; k < length && i + k < text.size(); ++k) {
            c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        width += static_cast<size_t>(CharWidth(c));
        i += length;
    }
    return width;
}

namespace {

// Takes the array's size from its type, so a name that fills its field without a terminating zero
// is still read within bounds.
template <size_t N>
std::string Utf8(const WCHAR (&text)[N]) {
    return Utf8Of(text, N);
}

// A name padded with blanks to `columns` columns of a terminal (not bytes: "Höhen" takes
// five, a Japanese name two for each character).
std::string PadToColumns(const std::string& text, size_t columns) {
    const size_t width = DisplayWidth(text);
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

// ---- The words the listing adds to the driver's names --------------------------------------
// In the language of the names: the driver's string tables (the thread's language, by its
// primary language, as the names are loaded), English for any other.
struct ListingWords {
    WORD language;
    const char* active;
    const char* inactive;
    const char* disconnected;
    const char* notAvailable;
    const char* unreadable;
    const char* none;
};

const ListingWords kListingWords[] = {
    {LANG_ENGLISH, "active", "inactive", "disconnected", "(not available on this card)", "(cannot be read)",
     "(none)"},
    {LANG_GERMAN, "aktiv", "inaktiv", "getrennt", "(auf dieser Karte nicht verf\u00fcgbar)", "(nicht lesbar)",
     "(keine)"},
    {LANG_SPANISH, "activa", "inactiva", "desconectada", "(no disponible en esta tarjeta)", "(no se puede leer)",
     "(ninguno)"},
    {LANG_FRENCH, "active", "inactive", "d\u00e9connect\u00e9e", "(non disponible sur cette carte)",
     "(illisible)", "(aucun)"},
    {LANG_ITALIAN, "attiva", "inattiva", "scollegata", "(non disponibile su questa scheda)",
     "(non leggibile)", "(nessuno)"},
    {LANG_JAPANESE, "\u6709\u52b9", "\u7121\u52b9", "\u5207\u65ad",
     "(\u3053\u306e\u30ab\u30fc\u30c9\u3067\u306f\u4f7f\u7528\u3067\u304d\u307e\u305b\u3093)",
     "(\u8aad\u307f\u53d6\u308c\u307e\u305b\u3093)", "(\u306a\u3057)"},
};

const ListingWords& Words() {
    const WORD language = PRIMARYLANGID(LANGIDFROMLCID(GetThreadLocale()));
    for (const ListingWords& words : kListingWords) {
        if (words.language == language) return words;
    }
    return kListingWords[0];
}

// For comparing names and words without regard to case. It works on single bytes, and the unsigned
// char parameter matters: std::tolower is undefined for negative values.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Builds the request shared by reading, writing and listing item names. `elements` is not copied:
// it must stay alive during the Send and hold `cbDetails` bytes for every channel, times the item
// count when the control has items.
MIXERCONTROLDETAILS Details(const MixerControlInfo& c, void* elements, DWORD cbDetails) {
    MIXERCONTROLDETAILS details = {};
    details.cbStruct = sizeof(details);
    details.dwControlID = c.control.dwControlID;
    details.cChannels = c.channels;
    details.cMultipleItems = c.control.cMultipleItems;
    details.cbDetails = cbDetails;
    details.paDetails = elements;
    return details;
}

}  // namespace

// ---- The mixer as the driver describes it -----------------------------------------------
bool Mixer::Load(std::string* error) {
    // Walks the destinations and, under each, its sources. It appends to destinations_, so run it
    // once for a Mixer; after a failure the destinations finished before it are still there.
    MIXERCAPSW caps = {};
    DWORD result = Send(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps));
    if (result != MMSYSERR_NOERROR) {
        *error = "the mixer does not answer (error " + std::to_string(result) + ")";
        return false;
    }
    name_ = Utf8(caps.szPname);
    for (DWORD d = 0; d < caps.cDestinations; ++d) {
        MixerDestination destination;
        destination.line.line.cbStruct = sizeof(MIXERLINEW);
        destination.line.line.dwDestination = d;
        if (!LoadLine(MIXER_GETLINEINFOF_DESTINATION, &destination.line, nullptr, error)) return false;
        // cConnections is the number of source lines, known only once the LoadLine above has
        // filled the destination in.
        for (DWORD s = 0; s < destination.line.line.cConnections; ++s) {
            MixerLineInfo source;
            source.line.cbStruct = sizeof(MIXERLINEW);
            source.line.dwDestination = d;
            source.line.dwSource = s;
            // The destination is passed along so that the source's controls get its name at the
            // front of their paths.
            if (!LoadLine(MIXER_GETLINEINFOF_SOURCE, &source, &destination.line.line, error)) return false;
            destination.sources.push_back(std::move(source));
        }
        destinations_.push_back(std::move(destination));
    }
    return true;
}

// Lists a destination's own controls before those of its sources. The pointers lead into
// destinations_, so they hold only as long as the Mixer lives and its lists do not change.
std::vector<const MixerControlInfo*> Mixer::AllControls() const {
    std::vector<const MixerControlInfo*> all;
    for (const MixerDestination& d : destinations_) {
        for (const MixerControlInfo& c : d.line.controls) all.push_back(&c);
        for (const MixerLineInfo& s : d.sources) {
            for (const MixerControlInfo& c : s.controls) all.push_back(&c);
        }
    }
    return all;
}

// Returns null for an ID that Load did not see, which callers must be ready for.
const MixerControlInfo* Mixer::ControlById(DWORD id) const {
    for (const MixerControlInfo* c : AllControls()) {
        if (c->control.dwControlID == id) return c;
    }
    return nullptr;
}

// Matches a name against the end of each control's path, part by part and without regard to case.
// With a path Speakers/Wave/Volume, "wave/volume" finds that control, while "volume" finds every
// control of that name. The result may therefore hold none, one or several.
std::vector<const MixerControlInfo*> Mixer::Find(const std::string& name) const {
    std::vector<std::string> parts;
    std::stringstream stream(name);
    for (std::string part; std::getline(stream, part, '/');) parts.push_back(Lower(part));
    std::vector<const MixerControlInfo*> found;
    for (const MixerControlInfo* c : AllControls()) {
        // An empty name yields no parts and would otherwise match everything.
        if (parts.empty() || parts.size() > c->path.size()) continue;
        bool match = true;
        for (size_t i = 0; i < parts.size() && match; ++i) {
            // Lines the parts up with the path's end: two parts against a path of three compare
            // with places 1 and 2. Long and short names may be mixed within one name.
            const size_t at = c->path.size() - parts.size() + i;
            match = parts[i] == Lower(c->path[at]) || parts[i] == Lower(c->shortPath[at]);
        }
        if (match) found.push_back(c);
    }
    return found;
}

bool Mixer::Read(const MixerControlInfo& c, std::vector<LONG>* values) const {
    const DWORD items = c.control.cMultipleItems;
    // One element per channel, times the items for a control that has them: a stereo fader gives
    // 2, a one-channel list of four items gives 4. They start at zero and the driver fills them
    // in.
    values->assign(c.channels * (items ? items : 1), 0);
    MIXERCONTROLDETAILS details = Details(c, values->data(), sizeof(LONG));
    return Send(MXDM_GETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details),
                MIXER_GETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR;
}

// `values` must be laid out as Read returns them, since the driver is told the channel and item
// counts and not the vector's size. It is taken by value because the request needs a pointer to
// non-const elements.
DWORD Mixer::Write(const MixerControlInfo& c, std::vector<LONG> values) const {
    MIXERCONTROLDETAILS details = Details(c, values.data(), sizeof(LONG));
    return Send(MXDM_SETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details),
                MIXER_SETCONTROLDETAILSF_VALUE);
}

// Item names in the driver's order, so that name `i` belongs to element `i` of a channel's values.
// Empty when the control has no items or the driver refuses.
std::vector<std::string> Mixer::ItemNames(const MixerControlInfo& c) const {
    std::vector<std::string> names;
    const DWORD items = c.control.cMultipleItems;
    if (items == 0) return names;
    std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(items);
    MIXERCONTROLDETAILS details = Details(c, texts.data(), sizeof(texts[0]));
    // The names are asked for one channel, and `texts` has room for just that; the control's own
    // channel count would make the request larger than the buffer.
    details.cChannels = 1;
    if (Send(MXDM_GETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details),
             MIXER_GETCONTROLDETAILSF_LISTTEXT) != MMSYSERR_NOERROR) {
        return names;
    }
    for (const auto& text : texts) names.push_back(Utf8(text.szName));
    return names;
}

// Asks the driver for the flags as they are now, unlike the line stored by Load. A failed query
// gives 0, the same as a line with no flags set.
DWORD Mixer::LineFlags(DWORD lineId) const {
    MIXERLINEW line = {};
    line.cbStruct = sizeof(line);
    line.dwLineID = lineId;
    if (Send(MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(&line), MIXER_GETLINEINFOF_LINEID) !=
        MMSYSERR_NOERROR) {
        return 0;
    }
    return line.fdwLine;
}

// Fills in one line and its controls. The caller must have set cbStruct and the index fields that
// `query` selects by, since the driver answers in the same structure. `destination` is null when
// the line is itself a destination.
bool Mixer::LoadLine(DWORD query, MixerLineInfo* info, const MIXERLINEW* destination, std::string* error) {
    DWORD result = Send(MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(&info->line), query);
    if (result != MMSYSERR_NOERROR) {
        *error = "the mixer does not describe its lines (error " + std::to_string(result) + ")";
        return false;
    }
    std::vector<MIXERCONTROLW> controls(info->line.cControls);
    // A line without controls is complete here; there is no buffer to offer the second query.
    if (controls.empty()) return true;
    MIXERLINECONTROLSW query_ = {};
    query_.cbStruct = sizeof(query_);
    query_.dwLineID = info->line.dwLineID;
    query_.cControls = info->line.cControls;
    query_.cbmxctrl = sizeof(MIXERCONTROLW);
    query_.pamxctrl = controls.data();
    result = Send(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&query_), MIXER_GETLINECONTROLSF_ALL);
    if (result != MMSYSERR_NOERROR) {
        *error = "the mixer does not describe its controls (error " + std::to_string(result) + ")";
        return false;
    }
    for (const MIXERCONTROLW& control : controls) {
        MixerControlInfo c;
        c.control = control;
        // A uniform control has one value for all channels, so it is handled as having a single
        // channel whatever the line has.
        c.channels = (control.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : info->line.cChannels;
        // A source's control gets a path of three parts, destination, line and control; a
        // destination's own control gets two. path and shortPath grow together, which lets Find
        // use one index for both.
        if (destination) {
            c.path.push_back(Utf8(destination->szName));
            c.shortPath.push_back(Utf8(destination->szShortName));
        }
        c.path.push_back(Utf8(info->line.szName));
        c.shortPath.push_back(Utf8(info->line.szShortName));
        c.path.push_back(Utf8(control.szName));
        c.shortPath.push_back(Utf8(control.szShortName));
        info->controls.push_back(std::move(c));
    }
    return true;
}

// ---- Values as text ----------------------------------------------------------------------
namespace {

DWORD ClassOf(const MIXERCONTROLW& c) { return c.dwControlType & MIXERCONTROL_CT_CLASS_MASK; }

// Tells which view of the bounds and values applies: signed LONG for signed and decibel units,
// unsigned DWORD for the rest.
bool IsSigned(const MIXERCONTROLW& c) {
    DWORD units = c.dwControlType & MIXERCONTROL_CT_UNITS_MASK;
    return units == MIXERCONTROL_CT_UNITS_SIGNED || units == MIXERCONTROL_CT_UNITS_DECIBELS;
}

// The same 32 bits read either way: a LONG of -1 prints as -1 for a signed control and as
// 4294967295 for an unsigned one.
std::string Number(const MIXERCONTROLW& c, LONG value) {
    return IsSigned(c) ? std::to_string(value) : std::to_string(static_cast<DWORD>(value));
}

// A whole number as people write it: decimal ("010" is ten), or hexadecimal written 0x...;
// throws std::invalid_argument or std::out_of_range when it is not one.
long long ParseInteger(const std::string& text) {
    // Steps over the blanks and the sign that std::stoll accepts too, to see whether 0x follows.
    // The base is then given outright, because letting stoll guess it would read "010" as octal 8.
    size_t digits = 0;
    while (digits < text.size() && std::isspace(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
    const bool hex = text.size() > digits + 1 && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X');
    size_t used = 0;
    const long long number = std::stoll(text, &used, hex ? 16 : 10);
    // stoll stops at the first character it cannot use, so "12abc" would pass as 12. This also
    // refuses a bare "0x", of which only the 0 is used.
    if (used != text.size()) throw std::invalid_argument(text);
    return number;
}

// A value typed by the user, as the control's elements.
bool ParseValue(const Mixer& mixer, const MixerControlInfo& info, const std::string& text,
                std::vector<LONG>* values, std::string* error) {
    const MIXERCONTROLW& c = info.control;
    const std::string word = Lower(text);
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_SWITCH) {
        if (word == "on" || word == "yes" || word == "true" || word == "1") {
            values->assign(info.channels, 1);
        } else if (word == "off" || word == "no" || word == "false" || word == "0") {
            values->assign(info.channels, 0);
        } else {
            *error = "a switch is on or off, not \"" + text + "\"";
            return false;
        }
        return true;
    }
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_LIST) {
        std::vector<std::string> names = mixer.ItemNames(info);
        for (size_t i = 0; i < names.size(); ++i) {
            if (Lower(names[i]) != word) continue;
            // One block of items per channel, with a 1 at the chosen item: two channels, three
            // items and i = 1 give 0,1,0,0,1,0. Where two items share a name, the first is taken.
            values->assign(info.channels * names.size(), 0);
            for (DWORD channel = 0; channel < info.channels; ++channel) (*values)[channel * names.size() + i] = 1;
            return true;
        }
        std::string all;
        for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
        *error = "\"" + text + "\" is not one of " + all;
        return false;
    }
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_METER) {
        *error = "a meter can only be read";
        return false;
    }
    // "N", "LEFT,RIGHT" or "P%" of the control's range.
    const long long low = IsSigned(c) ? c.Bounds.lMinimum : static_cast<long long>(c.Bounds.dwMinimum);
    const long long high = IsSigned(c) ? c.Bounds.lMaximum : static_cast<long long>(c.Bounds.dwMaximum);
    std::vector<long long> numbers;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');) {
        try {
            size_t used = 0;
            if (!part.empty() && part.back() == '%') {
                double percent = std::stod(part.substr(0, part.size() - 1), &used);
                // Refuses text between the number and the percent sign, such as "5x%". A lone "%"
                // makes stod throw and ends in the catch below.
                if (used != part.size() - 1) throw std::invalid_argument(part);
                // Written as a negated range test so that "nan", which stod accepts, is refused as
                // well.
                if (!(percent >= 0 && percent <= 100)) {
                    *error = "\"" + part + "\" is not between 0% and 100%";
                    return false;
                }
                // Scales within the bounds and rounds halves away from zero: 50% of 0..65535 is
                // 32767.5 and becomes 32768.
                numbers.push_back(low + std::llround((high - low) * percent / 100.0));
            } else {
                numbers.push_back(ParseInteger(part));
            }
        } catch (const std::exception&) {
            *error = "\"" + text + "\" is not a number, a pair LEFT,RIGHT or a percentage";
            return false;
        }
    }
    // getline yields no part after a final comma, so "5," would look like a plain 5; empty text
    // would give no numbers at all. An empty part in the middle has already failed in
    // ParseInteger.
    if (text.empty() || text.back() == ',') {
        *error = "\"" + text + "\" is not a number, a pair LEFT,RIGHT or a percentage";
        return false;
    }
    // The driver would clamp a value out of bounds, and -5 read as unsigned is the loudest
    // setting: say so instead.
    for (long long number : numbers) {
        if (number < low || number > high) {
            *error = std::to_string(number) + " is outside " + std::to_string(low) + ".." + std::to_string(high);
            return false;
        }
    }
    // One number goes to all channels. Otherwise the count must match exactly, so a pair is
    // refused for a uniform control, which has one channel. For an unsigned control the cast to
    // LONG keeps the 32 bits.
    if (numbers.size() == 1) {
        values->assign(info.channels, static_cast<LONG>(numbers[0]));
    } else if (numbers.size() == info.channels) {
        values->assign(numbers.begin(), numbers.end());
    } else {
        *error = "the control takes " + std::to_string(info.channels) + " value(s), not " +
                 std::to_string(numbers.size());
        return false;
    }
    return true;
}

// Strips spaces and tabs from both ends; text made of nothing else becomes empty. Once a first
// character is found, the search for the last one cannot fail.
std::string TrimBlanks(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

void PrintControls(const Mixer& mixer, const MixerLineInfo& line, const char* indent) {
    for (const MixerControlInfo& c : line.controls) {
        std::printf("%s%s %s\n", indent, PadToColumns(Utf8(c.control.szName), 28).c_str(),
                    MixerValueText(mixer, c).c_str());
    }
}

// Finds the one control a name means; prints why not otherwise.
const MixerControlInfo* PickControl(const Mixer& mixer, const std::string& name, const char* program) {
    // An ambiguous name is refused rather than settled by order, and the full paths are printed so
    // that the user can pick a longer one. The pointer returned belongs to the mixer.
    std::vector<const MixerControlInfo*> found = mixer.Find(name);
    if (found.empty()) {
        std::fprintf(stderr, "%s: the mixer has no control named \"%s\" (corvex mixer lists them)\n", program,
                     name.c_str());
        return nullptr;
    }
    if (found.size() > 1) {
        std::string all;
        for (const MixerControlInfo* c : found) all += (all.empty() ? "" : "; ") + MixerFullName(*c);
        std::fprintf(stderr, "%s: \"%s\" names several controls: %s\n", program, name.c_str(), all.c_str());
        return nullptr;
    }
    return found[0];
}

}  // namespace

std::string MixerLineState(const MIXERLINEW& line) {
    const ListingWords& words = Words();
    if (line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) return words.disconnected;
    return (line.fdwLine & MIXERLINE_LINEF_ACTIVE) ? words.active : words.inactive;
}

std::string MixerValueText(const Mixer& mixer, const MixerControlInfo& info) {
    const MIXERCONTROLW& c = info.control;
    if (c.fdwControl & MIXERCONTROL_CONTROLF_DISABLED) return Words().notAvailable;
    std::vector<LONG> values;
    if (!mixer.Read(info, &values)) return Words().unreadable;
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_SWITCH) return values[0] ? "on" : "off";
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_LIST) {
        std::vector<std::string> names = mixer.ItemNames(info);
        std::string chosen;
        for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (values[i]) chosen += (chosen.empty() ? "" : ", ") + names[i];
        }
        std::string all;
        for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
        return (chosen.empty() ? Words().none : chosen) + "  [" + all + "]";
    }
    std::string text;
    for (LONG value : values) text += (text.empty() ? "" : ", ") + Number(c, value);
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_METER) return text;
    return text + "  [" + Number(c, c.Bounds.lMinimum) + ".." + Number(c, c.Bounds.lMaximum) + "]";
}

std::string MixerFullName(const MixerControlInfo& c) {
    std::string name;
    for (const std::string& part : c.path) name += (name.empty() ? "" : "/") + part;
    return name;
}

// The states of the lines are those seen by Load, while the controls' values are read from the
// driver as they are printed.
void PrintMixer(const Mixer& mixer) {
    std::printf("%s\n", mixer.Name().c_str());
    for (const MixerDestination& d : mixer.Destinations()) {
        std::printf("\n%s (%s)\n", Utf8(d.line.line.szName).c_str(), MixerLineState(d.line.line).c_str());
        PrintControls(mixer, d.line, "    ");
        for (const MixerLineInfo& s : d.sources) {
            std::printf("  %s (%s)\n", Utf8(s.line.szName).c_str(), MixerLineState(s.line).c_str());
            PrintControls(mixer, s, "    ");
        }
    }
}

bool SetMixerControl(const Mixer& mixer, const std::string& name, const std::string& value,
                     const char* program, std::string* said) {
    const MixerControlInfo* control = PickControl(mixer, name, program);
    if (control == nullptr) return false;
    if (control->control.fdwControl & MIXERCONTROL_CONTROLF_DISABLED) {
        std::fprintf(stderr, "%s: %s is not available on this card\n", program, MixerFullName(*control).c_str());
        return false;
    }
    std::vector<LONG> values;
    std::string error;
    if (!ParseValue(mixer, *control, value, &values, &error)) {
        std::fprintf(stderr, "%s: %s: %s\n", program, MixerFullName(*control).c_str(), error.c_str());
        return false;
    }
    DWORD result = mixer.Write(*control, values);
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "%s: %s cannot be set (error %u)\n", program, MixerFullName(*control).c_str(),
                     static_cast<unsigned>(result));
        return false;
    }
    const std::string line = MixerFullName(*control) + " = " + MixerValueText(mixer, *control) + "\n";
    if (said != nullptr) {
        *said += line;
    } else {
        std::fputs(line.c_str(), stdout);
    }
    return true;
}

namespace {

// The longest name Find takes for any control: every part at its longer form, with the
// slashes between them.
size_t LongestControlName(const Mixer& mixer) {
    size_t longest = 0;
    for (const MixerControlInfo* c : mixer.AllControls()) {
        size_t length = c->path.empty() ? 0 : c->path.size() - 1;
        for (size_t i = 0; i < c->path.size(); ++i) length += std::max(c->path[i].size(), c->shortPath[i].size());
        longest = std::max(longest, length);
    }
    return longest;
}

}  // namespace

bool SplitMixerNameValue(const Mixer& mixer, const std::string& line, std::string* name,
                         std::string* value) {
    const std::string text = TrimBlanks(line);
    if (text.empty()) return false;
    if (text[0] == '"') {
        const size_t close = text.find('"', 1);
        if (close == std::string::npos) return false;
        *name = text.substr(1, close - 1);
        *value = TrimBlanks(text.substr(close + 1));
        return !value->empty();
    }
    size_t split = text.find_last_of(" \t");
    if (split == std::string::npos) return false;
    *name = TrimBlanks(text.substr(0, split));
    *value = TrimBlanks(text.substr(split + 1));
    // From the last word end back, each word and each run of blanks passed over once; only
    // a beginning no longer than the longest name a control has is looked up.
    const size_t longest = LongestControlName(mixer);
    for (size_t at = split; at != std::string::npos && at > 0;) {
        const size_t wordEnd = text.find_last_not_of(" \t", at);  // text starts with a word
        if (wordEnd + 1 <= longest) {
            const std::string candidate = text.substr(0, wordEnd + 1);
            if (!mixer.Find(candidate).empty()) {
                *name = candidate;
                *value = TrimBlanks(text.substr(at + 1));
                break;
            }
        }
        at = text.find_last_of(" \t", wordEnd);
    }
    return true;
}

// What `id` means depends on the message: a control's ID for a control change, a line's ID for a
// line change. An ID that cannot be resolved is printed as a number.
void PrintMixerNotification(const Mixer& mixer, UINT message, DWORD id) {
    if (message == MM_MIXM_CONTROL_CHANGE) {
        const MixerControlInfo* c = mixer.ControlById(id);
        if (c == nullptr) {
            std::printf("control %u changed\n", static_cast<unsigned>(id));
        } else {
            std::printf("control changed: %s = %s\n", MixerFullName(*c).c_str(), MixerValueText(mixer, *c).c_str());
        }
    } else if (message == MM_MIXM_LINE_CHANGE) {
        // The line is asked for again because the one stored by Load still has its old flags.
        MIXERLINEW line = {};
        line.cbStruct = sizeof(line);
        line.dwLineID = id;
        if (mixer.Send(MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(&line), MIXER_GETLINEINFOF_LINEID) ==
            MMSYSERR_NOERROR) {
            std::printf("line changed: %s (%s)\n", Utf8(line.szName).c_str(), MixerLineState(line).c_str());
        } else {
            std::printf("line %u changed\n", static_cast<unsigned>(id));
        }
    } else {
        std::printf("mixer message 0x%X for %u\n", message, static_cast<unsigned>(id));
    }
    // Brings the line out at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

// ---- A list of changes ---------------------------------------------------------------------
namespace {

// The notifications of the client, handed from the driver's notification thread.
struct Collected {
    // Guards `queue`, which OnNotification fills and Await empties.
    CRITICAL_SECTION lock;
    HANDLE arrived = nullptr;  // auto-reset: set after each notification
    std::deque<std::pair<UINT, DWORD>> queue;
};

// Runs on the driver's side, so it only queues the message and leaves the printing and further
// mixer calls to the thread in ApplyMixerChanges. `instance` is the Collected given as dwInstance
// at MXDM_OPEN. The event is set after the lock is released, so a woken waiter need not block on
// it.
void CALLBACK OnNotification(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR id, DWORD_PTR) {
    auto* collected = reinterpret_cast<Collected*>(instance);
    EnterCriticalSection(&collected->lock);
    collected->queue.emplace_back(message, static_cast<DWORD>(id));
    LeaveCriticalSection(&collected->lock);
    SetEvent(collected->arrived);
}

// What a change may touch, as the driver reports it now.
struct Snapshot {
    std::vector<LONG> value;
    std::vector<DWORD> lines;  // by line ID
};

// A driver that never tells of a change is a failure, not a reason to wait for ever.
constexpr DWORD kNotificationLimitMs = 10000;

// Destinations and their sources in a fixed order, on which the comparison of two snapshots
// relies.
std::vector<DWORD> LineIds(const Mixer& mixer) {
    std::vector<DWORD> ids;
    for (const MixerDestination& d : mixer.Destinations()) {
        ids.push_back(d.line.line.dwLineID);
        for (const MixerLineInfo& s : d.sources) ids.push_back(s.line.dwLineID);
    }
    return ids;
}

// Flag `i` of the snapshot belongs to ID `i` of `lines`, so two snapshots can be compared only
// when taken with the same list.
Snapshot Take(const Mixer& mixer, const MixerControlInfo& control, const std::vector<DWORD>& lines) {
    Snapshot snapshot;
    mixer.Read(control, &snapshot.value);
    for (DWORD id : lines) snapshot.lines.push_back(mixer.LineFlags(id));
    return snapshot;
}

// Takes `count` notifications as they come; fewer when the limit passes first.
std::vector<std::pair<UINT, DWORD>> Await(Collected* collected, size_t count) {
    std::vector<std::pair<UINT, DWORD>> taken;
    const DWORD start = GetTickCount();
    for (;;) {
        EnterCriticalSection(&collected->lock);
        // Leaves anything beyond `count` in the queue, where the final check of ApplyMixerChanges
        // can find it.
        while (!collected->queue.empty() && taken.size() < count) {
            taken.push_back(collected->queue.front());
            collected->queue.pop_front();
        }
        LeaveCriticalSection(&collected->lock);
        // Unsigned subtraction stays right when the tick counter wraps round between the two
        // readings.
        const DWORD waited = GetTickCount() - start;
        // A count of 0 returns here on the first pass without waiting. The limit covers the whole
        // wait, not each notification.
        if (taken.size() >= count || waited >= kNotificationLimitMs) return taken;
        // The event may still be set from a notification already taken, or stand for several at
        // once, so waking proves nothing and the loop looks at the queue again.
        WaitForSingleObject(collected->arrived, kNotificationLimitMs - waited);
    }
}

}  // namespace

// Applies the lines in order and goes on after a bad one; the result is 0 when everything went as
// expected and 1 otherwise.
int ApplyMixerChanges(const Mixer& mixer, const std::vector<std::string>& lines, const char* program) {
    Collected collected;
    InitializeCriticalSection(&collected.lock);
    collected.arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    MIXEROPENDESC desc = {};
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&OnNotification);
    // The driver gets the address of a local variable, so once the open succeeds the function must
    // not return before MXDM_CLOSE.
    desc.dwInstance = reinterpret_cast<DWORD_PTR>(&collected);
    DWORD_PTR client = 0;
    // Without an event there is nothing to wait on, so the mixer is not opened and the failure is
    // reported as lack of memory.
    DWORD result = collected.arrived == nullptr
                       ? static_cast<DWORD>(MMSYSERR_NOMEM)
                       : mixer.Send(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&client),
                                    reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "%s: the mixer cannot be opened (error %u)\n", program, static_cast<unsigned>(result));
        if (collected.arrived != nullptr) CloseHandle(collected.arrived);
        DeleteCriticalSection(&collected.lock);
        return 1;
    }
    const std::vector<DWORD> lineIds = LineIds(mixer);
    int code = 0;
    for (std::string line : lines) {
        // Lines from a file with Windows line ends keep their carriage return, which would
        // otherwise become part of the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::string name;
        std::string value;
        const std::vector<const MixerControlInfo*> found =
            SplitMixerNameValue(mixer, line, &name, &value) ? mixer.Find(name) : std::vector<const MixerControlInfo*>();
        if (found.size() != 1) {
            // Either the line could not be split, or the whole of it names a control, as "Wave
            // Volume" would, and the value is missing.
            if (name.empty() || !mixer.Find(line.substr(first)).empty()) {
                // A control's name alone: its last word is not its value.
                std::fprintf(stderr, "%s: expected NAME VALUE, got \"%s\"\n", program, line.c_str());
            } else {
                // The name fits no control or several, so this call changes nothing and serves to
                // print the reason.
                SetMixerControl(mixer, name, value, program);  // says why
            }
            code = 1;
            continue;
        }
        // Taken before the write, because the expected notifications are worked out from the
        // difference.
        const Snapshot before = Take(mixer, *found[0], lineIds);
        if (!SetMixerControl(mixer, name, value, program)) {
            code = 1;
            continue;
        }
        const Snapshot after = Take(mixer, *found[0], lineIds);
        // One notification for the control if its value changed, and one for each line whose flags
        // changed. Setting a value that was already there expects none; a change that also makes
        // one line active expects two.
        size_t expected = before.value != after.value ? 1 : 0;
        for (size_t i = 0; i < lineIds.size(); ++i) expected += before.lines[i] != after.lines[i] ? 1 : 0;
        const std::vector<std::pair<UINT, DWORD>> came = Await(&collected, expected);
        for (const auto& [message, id] : came) PrintMixerNotification(mixer, message, id);
        if (came.size() != expected) {
            std::printf("(%zu notification(s) expected, %zu came)\n", expected, came.size());
            code = 1;
        }
    }
    // Closed before the queue is counted and before the event and the lock are destroyed, since
    // OnNotification uses both.
    mixer.Send(MXDM_CLOSE, client, 0, 0);
    // What came after the last change was waited for is more than it caused.
    EnterCriticalSection(&collected.lock);
    const size_t extra = collected.queue.size();
    LeaveCriticalSection(&collected.lock);
    if (extra != 0) {
        std::printf("(%zu notification(s) more than the changes caused)\n", extra);
        code = 1;
    }
    CloseHandle(collected.arrived);
    DeleteCriticalSection(&collected.lock);
    std::fflush(stdout);
    return code;
}

}  // namespace host
