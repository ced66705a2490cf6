// The card description: "key = value" text, read by every device family.
#include <cctype>
#include <fstream>
#include <sstream>

#include "kernel/kernel.h"

namespace kernel {

namespace {

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

bool IsKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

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
        if (value > 0xFFFFFFFFull) return false;
    }
    *number = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool CardDescription::Parse(const std::string& text, std::string* error) {
    std::map<std::string, std::string> values;
    std::map<std::string, int> firstLine;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        if (error) *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos) return fail("expected \"key = value\", got \"" + line + "\"");
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (key.empty()) return fail("missing key before '='");
        for (char c : key) {
            if (!IsKeyChar(c)) return fail("bad character '" + std::string(1, c) + "' in key \"" + key + "\"");
        }
        if (value.empty()) return fail("missing value for \"" + key + "\"");
        auto seen = firstLine.find(key);
        if (seen != firstLine.end()) {
            return fail("\"" + key + "\" given twice (first on line " +
                        std::to_string(seen->second) + ")");
        }
        firstLine[key] = number;
        values[key] = value;
    }
    values_ = std::move(values);
    return true;
}

std::string CardDescription::Text() const {
    std::string text;
    for (const auto& [key, value] : values_) text += key + " = " + value + "\n";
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
    if (it == values_.end() || !ParseNumber(it->second, &number)) return fallback;
    return number;
}

bool CardDescription::GetFlag(const std::string& key, bool fallback) const {
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    std::string value;
    for (char c : it->second) value += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "yes" || value == "true" || value == "1") return true;
    if (value == "no" || value == "false" || value == "0") return false;
    return fallback;
}

std::vector<uint32_t> CardDescription::GetList(const std::string& key,
                                               const std::vector<uint32_t>& fallback) const {
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    std::vector<uint32_t> list;
    std::istringstream entries(it->second);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        uint32_t number;
        if (!ParseNumber(entry, &number)) return fallback;
        list.push_back(number);
    }
    return list;
}

void CardDescription::Set(const std::string& key, const std::string& value) {
    values_[key] = value;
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
    static CardDescription card = [] {
        CardDescription initial;
        initial.Parse(DefaultCardText(), nullptr);
        return initial;
    }();
    return card;
}

bool LoadCardFile(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error) *error = path + ": cannot open the card file";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string why;
    if (!Card().Parse(text.str(), &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}

bool SaveCardFile(const std::string& path, std::string* error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file << Card().Text();
    if (!file) {
        if (error) *error = path + ": cannot write the card file";
        return false;
    }
    return true;
}

}  // namespace kernel
