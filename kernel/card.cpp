// The card description: "key = value" text, read by every device family.
//
// The text is the user's: it is kept line by line as it was written, so that comments,
// order and spacing survive a save; a value that changes is rewritten in its own line.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "kernel/kernel.h"

namespace kernel {

namespace {

// Reads, checks, edits and writes the text that describes a card. Parse handles syntax alone: it
// keeps each line with the offsets of its value, plus values_ for lookups and lineOf_ to find a
// key's line. Set updates these together, so that Text gives back the user's layout. ParseCardText
// adds the check against kCardKeys and replaces its target only when everything passes.
// LoadCardFile and SaveCardFile apply this to the one description that Card holds for the process.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Text that is all blanks makes the two ends meet and gives an empty string.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string Lower(const std::string& text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool IsKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Takes decimal or 0x hexadecimal with blanks around it, but no sign. "0x220" runs through 2 and
// 34 to 544; a leading zero does not mean octal, so "010" is 10. A bare "0x" stays decimal and
// fails at the x. *number is written only on success.
bool ParseNumber(const std::string& text, uint32_t* number) {
    std::string digits = Trim(text);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    if (digits.empty()) return false;
    uint64_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * base + digit;
        // Testing after each digit keeps the 64-bit value small enough never to wrap, however long
        // the text is.
        if (value > 0xFFFFFFFFull) return false;
    }
    *number = static_cast<uint32_t>(value);
    return true;
}

// yes/no, true/false, 1/0 in any case; false when the text is none of them.
bool ParseFlag(const std::string& text, bool* flag) {
    const std::string word = Lower(text);
    if (word == "yes" || word == "true" || word == "1") {
        *flag = true;
        return true;
    }
    if (word == "no" || word == "false" || word == "0") {
        *flag = false;
        return true;
    }
    // *flag is left unset here, so callers must look at the result first.
    return false;
}

// A list that names nothing is written "none", so that an empty value stays a mistake.
constexpr char kEmptyList[] = "none";

// ---- What a card may say ----------------------------------------------------------------------
enum class ValueKind { Flag, Number, List, Model, DeviceName };

// One key a card may name and what its value must be. Both bounds are inclusive, and kinds other
// than Number and List ignore them.
struct CardKey {
    const char* key;
    ValueKind kind;
    uint32_t low;  // for numbers and list entries
    uint32_t high;
};

constexpr uint32_t kPortLimit = 0xFFFF;  // the ISA I/O space

// Every key a device family reads; a key a family adds is added here, or a card that
// names it is refused as misspelt.
constexpr CardKey kCardKeys[] = {
    {"chip.model", ValueKind::Model, 0, 0},
    {"chip.version", ValueKind::Number, 0, 0xFF},
    {"chip.present", ValueKind::Flag, 0, 0},
    {"chip.responding", ValueKind::Flag, 0, 0},
    {"port.codec", ValueKind::Number, 0, kPortLimit},
    {"port.sb", ValueKind::Number, 0, kPortLimit},
    {"port.fm", ValueKind::Number, 0, kPortLimit},
    {"port.mpu", ValueKind::Number, 0, kPortLimit},
    {"port.ctrl", ValueKind::Number, 0, kPortLimit},
    {"irq.free", ValueKind::List, 0, 15},
    {"dma.free", ValueKind::List, 0, 7},
    {"fm.present", ValueKind::Flag, 0, 0},
    {"fm.extended", ValueKind::Flag, 0, 0},
    {"fm.device", ValueKind::DeviceName, 0, 0},
    {"aux.cd", ValueKind::Flag, 0, 0},
    {"aux.line", ValueKind::Flag, 0, 0},
    {"mixer", ValueKind::Flag, 0, 0},
    {"mixer.zvport", ValueKind::Flag, 0, 0},
    {"wave.out", ValueKind::Flag, 0, 0},
    {"wave.in", ValueKind::Flag, 0, 0},
    {"wave.pitch", ValueKind::Flag, 0, 0},
    {"wave.rate", ValueKind::Flag, 0, 0},
    {"wave.tone", ValueKind::Number, 1, 0xFFFF},
};

// CheckValue's message spells these names out too, so the two have to change together.
constexpr const char* kModels[] = {"Corvex", "Corvex2", "Corvex3"};

// The match is exact, including case; null means the key is unknown.
const CardKey* FindCardKey(const std::string& key) {
    for (const CardKey& known : kCardKeys) {
        if (key == known.key) return &known;
    }
    return nullptr;
}

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the table instead of all of it. After round i, row[j] is the cost from the first i
// characters of a to the first j of b. Two swapped letters cost 2, as from "prot.sb" to "port.sb".
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The previous round's value is saved before it is overwritten, because the next
            // column needs it as its diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string UnknownKey(const std::string& key) {
    std::string why = "unknown key \"" + key + "\"";
    const CardKey* nearest = nullptr;
    size_t best = 3;  // a slip of a letter or two
    for (const CardKey& known : kCardKeys) {
        // Lowering the key lets a slip in case find its match: "Port.SB" is unknown but has
        // distance 0 to "port.sb". The strict comparison below accepts at most 2 and keeps the
        // earlier key on a tie.
        const size_t distance = EditDistance(Lower(key), known.key);
        if (distance < best) {
            best = distance;
            nearest = &known;
        }
    }
    if (nearest != nullptr) return why + " (did you mean \"" + nearest->key + "\"?)";
    return why + " (the keys a card may name are listed in the README)";
}

std::string Range(const CardKey& spec) {
    return std::to_string(spec.low) + ".." + std::to_string(spec.high);
}

bool CheckNumber(const CardKey& spec, const std::string& text, std::string* why) {
    uint32_t number = 0;
    if (!ParseNumber(text, &number)) {
        *why = "\"" + text + "\" is not a number (decimal, or hexadecimal written 0x...)";
        return false;
    }
    // For irq.free, with bounds 0 and 15, this takes 15 and refuses 16.
    if (number < spec.low || number > spec.high) {
        *why = "\"" + text + "\" is outside " + Range(spec);
        return false;
    }
    return true;
}

bool CheckValue(const CardKey& spec, const std::string& value, std::string* why) {
    switch (spec.kind) {
        case ValueKind::Flag: {
            bool flag;
            if (ParseFlag(value, &flag)) return true;
            *why = "\"" + value + "\" is not yes or no";
            return false;
        }
        case ValueKind::Number:
            return CheckNumber(spec, value, why);
        case ValueKind::List: {
            if (value == kEmptyList) return true;
            std::istringstream entries(value + ",");
            std::string entry;
            while (std::getline(entries, entry, ',')) {
                std::string number = Trim(entry);
                if (number.empty()) {
                    *why = "\"" + value + "\" has an empty entry (a list is \"5, 7, 9\", or \"none\")";
                    return false;
                }
                if (!CheckNumber(spec, number, why)) return false;
            }
            return true;
        }
        case ValueKind::Model:
            for (const char* model : kModels) {
                if (value == model) return true;
            }
            *why = "\"" + value + "\" is not Corvex, Corvex2 or Corvex3";
            return false;
        case ValueKind::DeviceName:
            if (value.size() >= DEVICE_NAME_CHARS) {
                *why = "\"" + value + "\" is longer than " + std::to_string(DEVICE_NAME_CHARS - 1) + " characters";
                return false;
            }
            for (char c : value) {
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
                    *why = "\"" + value + "\" is not a device name (letters, digits and _)";
                    return false;
                }
            }
            return true;
    }
    return false;
}

}  // namespace

// Builds everything in locals and moves it into the members at the end, so a failed parse leaves
// the description as it was. Unknown keys and unsuitable values pass here, since ParseCardText
// judges those. error may be null.
bool CardDescription::Parse(const std::string& text, std::string* error) {
    std::vector<Line> lines;
    std::map<std::string, std::string> values;
    std::map<std::string, size_t> lineOf;
    auto fail = [&](const std::string& why) {
        // The line being read is already in lines, so the size is its number counted from 1.
        if (error) *error = "line " + std::to_string(lines.size()) + ": " + why;
        return false;
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        Line line;
        // Remembered so that Text can reproduce a last line without a newline. A carriage return
        // stays in the line's text and is trimmed off the value as a blank.
        line.newline = end != std::string::npos;
        if (end == std::string::npos) end = text.size();
        line.text = text.substr(start, end - start);
        // Without a newline this lands one past the text's size, which ends the loop.
        start = end + 1;
        lines.push_back(line);
        // The reference holds until the next push_back, which comes only in the next round.
        Line& added = lines.back();

        // Everything after '#' is a comment; what is left is blank or "key = value".
        const size_t content = std::min(added.text.find('#'), added.text.size());
        // body is a prefix of the line, so offsets found in it are also valid in added.text, where
        // Set uses them.
        const std::string body = added.text.substr(0, content);
        if (Trim(body).empty()) continue;
        const size_t equals = body.find('=');
        if (equals == std::string::npos) return fail("expected \"key = value\", got \"" + Trim(body) + "\"");
        const std::string key = Trim(body.substr(0, equals));
        if (key.empty()) return fail("missing key before '='");
        for (char c : key) {
            if (!IsKeyChar(c)) return fail("bad character '" + std::string(1, c) + "' in key \"" + key + "\"");
        }
        // Narrows the span to the value without its blanks. In "irq.free = 5, 7 # spare" the
        // equals sign is at 9 and the comment at 16, so the value runs from 11 up to, not
        // including, 15.
        size_t valueBegin = equals + 1;
        size_t valueEnd = content;
        while (valueBegin < valueEnd && IsBlank(body[valueBegin])) ++valueBegin;
        while (valueEnd > valueBegin && IsBlank(body[valueEnd - 1])) --valueEnd;
        if (valueBegin == valueEnd) return fail("missing value for \"" + key + "\"");
        auto seen = lineOf.find(key);
        // lineOf has room for one line per key, so a second one would leave Set with a line it
        // cannot reach. The stored index counts from 0, hence the + 1.
        if (seen != lineOf.end()) {
            return fail("\"" + key + "\" given twice (first on line " + std::to_string(seen->second + 1) + ")");
        }
        added.key = key;
        added.valueBegin = valueBegin;
        added.valueEnd = valueEnd;
        lineOf[key] = lines.size() - 1;
        values[key] = body.substr(valueBegin, valueEnd - valueBegin);
    }
    lines_ = std::move(lines);
    values_ = std::move(values);
    lineOf_ = std::move(lineOf);
    return true;
}

std::string CardDescription::Text() const {
    std::string text;
    for (const Line& line : lines_) {
        text += line.text;
        if (line.newline) text += '\n';
    }
    return text;
}

bool CardDescription::Has(const std::string& key) const { return values_.count(key) != 0; }

std::string CardDescription::Get(const std::string& key, const std::string& fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
}

uint32_t CardDescription::GetNumber(const std::string& key, uint32_t fallback) const {
    auto it = values_.find(key);
    uint32_t number;
    // The fallback also covers a value that is there but is no number.
    if (it == values_.end() || !ParseNumber(it->second, &number)) return fallback;
    return number;
}

bool CardDescription::GetFlag(const std::string& key, bool fallback) const {
    auto it = values_.find(key);
    bool flag;
    // As with numbers, a value that is neither yes nor no gives the fallback.
    if (it == values_.end() || !ParseFlag(it->second, &flag)) return fallback;
    return flag;
}

std::vector<uint32_t> CardDescription::GetList(const std::string& key,
                                               const std::vector<uint32_t>& fallback) const {
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    std::vector<uint32_t> list;
    // "none" is an explicit empty list, unlike a missing key, which gives the fallback.
    if (it->second == kEmptyList) return list;
    std::istringstream entries(it->second);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        uint32_t number;
        // One unreadable entry discards the whole list in favour of the fallback. Blanks after
        // commas are fine because ParseNumber trims them, so "5, 7, 9" gives 5, 7 and 9.
        if (!ParseNumber(entry, &number)) return fallback;
        list.push_back(number);
    }
    return list;
}

// The value is stored and written as given, without a check. It should be trimmed, not empty and
// free of '#' and newlines, or the saved text reads back differently.
void CardDescription::Set(const std::string& key, const std::string& value) {
    values_[key] = value;
    auto at = lineOf_.find(key);
    if (at != lineOf_.end()) {
        // In its own line, between the key and whatever comment follows.
        Line& line = lines_[at->second];
        // Only the value's span changes, and its end follows the new length so that the next Set
        // hits the right span. In "port.sb = 0x220" the span is 10 to 15; setting "0x1220" moves
        // the end to 16.
        line.text.replace(line.valueBegin, line.valueEnd - line.valueBegin, value);
        line.valueEnd = line.valueBegin + value.size();
        return;
    }
    // A last line without a newline gets one, or the new key would be glued onto it.
    if (!lines_.empty()) lines_.back().newline = true;
    Line line;
    line.text = key + " = " + value;
    line.key = key;
    // The 3 is the length of " = " between key and value.
    line.valueBegin = key.size() + 3;
    line.valueEnd = line.text.size();
    lineOf_[key] = lines_.size();
    lines_.push_back(line);
}

// Works on a separate description, so *card keeps its old content when the text is refused. Lines
// are checked in order, so the first unsuitable one is reported.
bool ParseCardText(const std::string& text, CardDescription* card, std::string* error) {
    CardDescription parsed;
    std::string why;
    if (!parsed.Parse(text, &why)) {
        if (error) *error = why;
        return false;
    }
    for (size_t i = 0; i < parsed.lines_.size(); ++i) {
        const std::string& key = parsed.lines_[i].key;
        // Blank and comment lines carry no key and need no check.
        if (key.empty()) continue;
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        const CardKey* spec = FindCardKey(key);
        if (spec == nullptr) {
            if (error) *error = where + UnknownKey(key);
            return false;
        }
        if (!CheckValue(*spec, parsed.values_[key], &why)) {
            if (error) *error = where + key + ": " + why;
            return false;
        }
    }
    *card = std::move(parsed);
    return true;
}

std::vector<std::string> CardKeys() {
    std::vector<std::string> keys;
    // The names come in the table's order.
    for (const CardKey& known : kCardKeys) keys.push_back(known.key);
    return keys;
}

const char* DefaultCardText() {
    return "# A Corvex2 at the usual places, with nothing else on the machine in its way.\n"
           "chip.model = Corvex2\n"
           "chip.version = 0x20\n"
           "port.codec = 0x530\n"
           "port.sb = 0x220\n"
           "port.fm = 0x388\n"
           "port.mpu = 0x330\n"
           "port.ctrl = 0x370\n"
           "irq.free = 5, 7, 9, 10, 11\n"
           "dma.free = 0, 1, 3\n"
           "fm.extended = yes\n"
           "aux.cd = yes\n"
           "aux.line = yes\n";
}

CardDescription& Card() {
    // Built from the default text on the first call, and once even if threads race to it. Callers
    // share the same object, so a change made through the reference is seen by later ones.
    static CardDescription card = [] {
        CardDescription initial;
        initial.Parse(DefaultCardText(), nullptr);
        return initial;
    }();
    return card;
}

bool LoadCardFile(const std::string& path, std::string* error) {
    // Binary mode keeps the line endings as they are in the file, so that saving can write them
    // back unchanged.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error) *error = path + ": cannot open the card file";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string why;
    // On a refusal the current card stays in force, since ParseCardText assigns only on success.
    if (!ParseCardText(text.str(), &Card(), &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}

bool SaveCardFile(const std::string& path, std::string* error) {
    // An existing file is emptied as soon as it opens.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file << Card().Text();
    // A failed open skips the write above and ends in the same message as a failed write.
    if (!file) {
        if (error) *error = path + ": cannot write the card file";
        return false;
    }
    return true;
}

}  // namespace kernel
