// The preprocessor and tokenizer of cvxrc.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rc.h"

namespace rc {

namespace fs = std::filesystem;

std::string Upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// System headers that a windres build of the same .rc includes for the LANG_ and
// SUBLANG_ names; cvxrc knows those names itself.
const std::set<std::string> kSystemHeaders = {
    "windows.h", "winresrc.h", "winres.h", "winuser.h", "winnt.h", "winver.h",
    "commctrl.h", "dlgs.h", "winnls.h", "afxres.h",
};

// Language and sublanguage names (documented values).
const std::pair<const char*, uint32_t> kBuiltins[] = {
    {"LANG_NEUTRAL", 0x00}, {"LANG_INVARIANT", 0x7f}, {"LANG_ARABIC", 0x01},
    {"LANG_BULGARIAN", 0x02}, {"LANG_CATALAN", 0x03}, {"LANG_CHINESE", 0x04},
    {"LANG_CZECH", 0x05}, {"LANG_DANISH", 0x06}, {"LANG_GERMAN", 0x07}, {"LANG_GREEK", 0x08},
    {"LANG_ENGLISH", 0x09}, {"LANG_SPANISH", 0x0a}, {"LANG_FINNISH", 0x0b},
    {"LANG_FRENCH", 0x0c}, {"LANG_HEBREW", 0x0d}, {"LANG_HUNGARIAN", 0x0e},
    {"LANG_ICELANDIC", 0x0f}, {"LANG_ITALIAN", 0x10}, {"LANG_JAPANESE", 0x11},
    {"LANG_KOREAN", 0x12}, {"LANG_DUTCH", 0x13}, {"LANG_NORWEGIAN", 0x14},
    {"LANG_POLISH", 0x15}, {"LANG_PORTUGUESE", 0x16}, {"LANG_ROMANIAN", 0x18},
    {"LANG_RUSSIAN", 0x19}, {"LANG_SWEDISH", 0x1d}, {"LANG_TURKISH", 0x1f},
    {"SUBLANG_NEUTRAL", 0x00}, {"SUBLANG_DEFAULT", 0x01}, {"SUBLANG_SYS_DEFAULT", 0x02},
    {"SUBLANG_ENGLISH_US", 0x01}, {"SUBLANG_ENGLISH_UK", 0x02}, {"SUBLANG_ENGLISH_AUS", 0x03},
    {"SUBLANG_ENGLISH_CAN", 0x04}, {"SUBLANG_GERMAN", 0x01}, {"SUBLANG_GERMAN_SWISS", 0x02},
    {"SUBLANG_GERMAN_AUSTRIAN", 0x03}, {"SUBLANG_FRENCH", 0x01},
    {"SUBLANG_FRENCH_BELGIAN", 0x02}, {"SUBLANG_FRENCH_CANADIAN", 0x03},
    {"SUBLANG_FRENCH_SWISS", 0x04}, {"SUBLANG_ITALIAN", 0x01}, {"SUBLANG_ITALIAN_SWISS", 0x02},
    {"SUBLANG_SPANISH", 0x01}, {"SUBLANG_SPANISH_MEXICAN", 0x02},
    {"SUBLANG_SPANISH_MODERN", 0x03}, {"SUBLANG_JAPANESE_JAPAN", 0x01},
    {"RC_INVOKED", 1},
};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\f\v");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\f\v");
    return s.substr(b, e - b + 1);
}

// Files with these extensions, in either case, contribute directives but no tokens, so C
// declarations in a shared header do not reach the parser. Other files, such as .rc, give tokens.
bool HeaderLike(const std::string& path) {
    std::string ext = Upper(fs::path(path).extension().string());
    return ext == ".H" || ext == ".HH" || ext == ".HPP" || ext == ".C";
}

}  // namespace

// The built-in names are ordinary macros: a #define in the source replaces them and #undef removes
// them. Values are stored as decimal text, LANG_INVARIANT as 127.
Preprocessor::Preprocessor(std::vector<std::string> includeDirs) : includeDirs_(std::move(includeDirs)) {
    for (const auto& [name, value] : kBuiltins) Define(name, std::to_string(value));
}

// The body stays text until Expand tokenizes it at the place of use, so mistakes in it surface
// there. An earlier macro of the same name is replaced.
void Preprocessor::Define(const std::string& name, const std::string& body) {
    macros_[name] = Macro{body, false, Location{"<command line>", 0}};
}

void Preprocessor::Open(const std::string& path) { PushFile(path, Location{"<command line>", 0}); }

// Reads and splits the whole file, then puts it on top of sources_. ReadLine takes its lines from
// the top, so an included file is read to its end before the including one goes on.
void Preprocessor::PushFile(const std::string& path, const Location& from) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (from.line == 0) throw Error(path + ": cannot open");
        throw Error(from, "cannot open \"" + path + "\"");
    }
    // Depths 0 to 32 pass, so at most 33 files are stacked at once. This is what ends a file that
    // includes itself.
    if (sources_.size() > 32) throw Error(from, "#include nested too deeply");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // Left in place, the UTF-8 byte order mark would hide a # at the start of line one or stop
    // Tokenize as an unexpected character.
    if (all.rfind("\xEF\xBB\xBF", 0) == 0) all.erase(0, 3);
    if (all.size() >= 2 && ((uint8_t)all[0] == 0xFF && (uint8_t)all[1] == 0xFE))
        throw Error(from.line ? from : Location{path, 1}, "UTF-16 source is not supported; write UTF-8");
    Source src;
    src.path = path;
    src.dir = fs::path(path).parent_path().string();
    src.directivesOnly = HeaderLike(path);
    // Marks how many conditionals the including files have open. Directive refuses to let this
    // file close or switch those, and ReadLine uses the mark to find an #if this file left open.
    src.conditionalDepth = conditionals_.size();
    std::string line;
    std::istringstream lines(all);
    while (std::getline(lines, line)) {
        // getline leaves the carriage return of a CRLF ending, and ReadLine would then miss a
        // backslash at the end of the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        src.lines.push_back(line);
    }
    sources_.push_back(std::move(src));
}

// Serves both #include and the data files named in resource statements. An absolute path comes
// back without a check that it exists; an empty result means not found.
std::string Preprocessor::ResolveFile(const std::string& name, const Location& where) const {
    fs::path p(name);
    if (p.is_absolute()) return name;
    // First the folder of the file that names it, then the include folders.
    std::vector<std::string> dirs;
    dirs.push_back(fs::path(where.file).parent_path().string());
    dirs.insert(dirs.end(), includeDirs_.begin(), includeDirs_.end());
    for (const std::string& d : dirs) {
        fs::path candidate = d.empty() ? p : fs::path(d) / p;
        // A name the system cannot even look up (too long, say) is a file not found, not
        // an exception that ends the compiler without its one line.
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate.string();
    }
    return "";
}

// The innermost entry is enough, because Directive folds the state of the enclosing conditional
// into it.
bool Preprocessor::Active() const { return conditionals_.empty() || conditionals_.back().active; }

// src.inComment carries a block comment over to the next line, whereas inString starts afresh on
// each call. Quotes are tracked so that slashes inside a string do not start a comment.
std::string Preprocessor::StripComments(Source& src, const std::string& line) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (src.inComment) {
            if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
                src.inComment = false;
                ++i;
                // The blank keeps the tokens on both sides of a comment apart; without it a and b
                // would join into ab.
                out.push_back(' ');
            }
            continue;
        }
        if (inString) {
            out.push_back(c);
            // The escaped character is copied together with its backslash, so \" does not end the
            // string. A doubled quote needs no such care: it closes the string and opens it again.
            if (c == '\\' && i + 1 < line.size()) {
                out.push_back(line[++i]);
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            out.push_back(c);
        } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
            break;
        } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            src.inComment = true;
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Loads pending_ with the expanded tokens of the next line that has any, running directives on the
// way. Returns false when the last source is used up. Next calls this after consuming pending_, so
// clearing it loses nothing.
bool Preprocessor::ReadLine() {
    while (!sources_.empty()) {
        Source& src = sources_.back();
        if (src.next >= src.lines.size()) {
            if (conditionals_.size() > src.conditionalDepth)
                throw Error(conditionals_.back().where, "#if without #endif");
            if (src.inComment) throw Error(Location{src.path, static_cast<int>(src.lines.size())}, "unterminated comment");
            sources_.pop_back();
            continue;
        }
        Location where{src.path, static_cast<int>(src.next + 1)};
        lastWhere_ = where;
        std::string line = src.lines[src.next++];
        // Spliced lines (a backslash at the end) continue on the next one.
        while (!line.empty() && line.back() == '\\' && src.next < src.lines.size()) {
            line.pop_back();
            line += src.lines[src.next++];
        }
        // Read before StripComments changes it: a line that begins inside a comment is not taken
        // as a directive.
        bool wasInComment = src.inComment;
        std::string text = StripComments(src, line);
        std::string trimmed = Trim(text);
        // Directives are handed on in skipped regions too, since Directive must see nested #if and
        // #endif to keep the count.
        if (!wasInComment && !trimmed.empty() && trimmed[0] == '#') {
            Directive(src, trimmed.substr(1), where);
            continue;
        }
        if (!Active() || src.directivesOnly || trimmed.empty()) continue;
        std::vector<Token> raw = Tokenize(text, where);
        pending_.clear();
        pendingPos_ = 0;
        for (const Token& t : raw) {
            std::set<std::string> expanding;
            Expand(pending_, t, expanding);
        }
        if (!pending_.empty()) return true;
    }
    return false;
}

// Once the input is used up, further calls keep returning End, placed at the last line read.
Token Preprocessor::Next() {
    while (pendingPos_ >= pending_.size()) {
        if (!ReadLine()) {
            Token end;
            end.kind = TokenKind::End;
            end.where = lastWhere_;
            return end;
        }
    }
    return pending_[pendingPos_++];
}

// expanding holds the names being replaced on the way down to t. A name met again inside its own
// replacement is passed through as an identifier, which ends cycles: with A defined as B and B as
// A, A gives B, then A, and stops.
void Preprocessor::Expand(std::vector<Token>& out, const Token& t, std::set<std::string>& expanding) {
    if (t.kind != TokenKind::Identifier) {
        out.push_back(t);
        return;
    }
    auto it = macros_.find(t.text);
    if (it == macros_.end() || expanding.count(t.text)) {
        out.push_back(t);
        return;
    }
    // Such a macro fails when it is used, not when it is defined, so headers that define some can
    // still be included.
    if (it->second.function)
        throw Error(t.where, "function-like macro " + t.text + " is not supported here");
    expanding.insert(t.text);
    for (const Token& inner : Tokenize(it->second.body, t.where)) Expand(out, inner, expanding);
    // Released so that a second mention next to this one, as in a body A A, is expanded as well.
    expanding.erase(t.text);
}

void Preprocessor::Directive(Source& src, const std::string& text, const Location& where) {
    std::string body = Trim(text);
    size_t n = 0;
    while (n < body.size() && IsIdentChar(body[n])) ++n;
    std::string name = body.substr(0, n);
    std::string rest = Trim(body.substr(n));

    if (name == "if" || name == "ifdef" || name == "ifndef") {
        bool parent = Active();
        bool value = false;
        if (parent) {
            if (name == "if") {
                value = EvalCondition(rest, where) != 0;
            } else {
                if (rest.empty() || !IsIdentStart(rest[0])) throw Error(where, "#" + name + " needs a name");
                size_t k = 0;
                while (k < rest.size() && IsIdentChar(rest[k])) ++k;
                bool defined = macros_.count(rest.substr(0, k)) > 0;
                value = name == "ifdef" ? defined : !defined;
            }
        }
        // Pushed in skipped regions too, with the condition left unevaluated, so that the matching
        // #endif has an entry to pop. parentActive keeps such a group off through its #elif and
        // #else.
        conditionals_.push_back(Conditional{parent && value, parent && value, parent, false, where});
        return;
    }
    if (name == "elif" || name == "else" || name == "endif") {
        if (conditionals_.size() <= src.conditionalDepth) throw Error(where, "#" + name + " without #if");
        Conditional& c = conditionals_.back();
        if (name == "endif") {
            conditionals_.pop_back();
            return;
        }
        if (c.sawElse) throw Error(where, "#" + name + " after #else");
        if (name == "else") {
            c.sawElse = true;
            c.active = c.parentActive && !c.anyTaken;
        } else {
            // The order of the terms matters: once a branch was taken, or the parent is off, the
            // condition is not evaluated and cannot raise an error.
            c.active = c.parentActive && !c.anyTaken && EvalCondition(rest, where) != 0;
        }
        // For #if 0, #elif 1, #else: anyTaken is false after the first, true after the second, and
        // so the #else stays off.
        c.anyTaken = c.anyTaken || c.active;
        return;
    }
    if (!Active()) return;

    if (name == "include") {
        if (rest.size() < 2) throw Error(where, "#include needs a file name");
        char open = rest[0];
        char close = open == '<' ? '>' : '"';
        size_t end = rest.find(close, 1);
        if ((open != '"' && open != '<') || end == std::string::npos)
            throw Error(where, "bad #include file name");
        std::string file = rest.substr(1, end - 1);
        std::string found = ResolveFile(file, where);
        if (found.empty()) {
            std::string lower = file;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The search comes first, so a real windows.h in an include folder is used. The header
            // is passed over when nothing is found and the angle form was written; in quotes it is
            // then an error. Lower-casing lets Windows.h match.
            if (open == '<' && kSystemHeaders.count(lower)) return;
            throw Error(where, "cannot find include file \"" + file + "\"");
        }
        PushFile(found, where);
        return;
    }
    if (name == "define") {
        if (rest.empty() || !IsIdentStart(rest[0])) throw Error(where, "#define needs a name");
        size_t k = 0;
        while (k < rest.size() && IsIdentChar(rest[k])) ++k;
        Macro m;
        m.where = where;
        // The parenthesis must touch the name: X(a) is function-like, whereas X (1) is a plain
        // macro with the body (1).
        m.function = k < rest.size() && rest[k] == '(';
        m.body = Trim(rest.substr(k));
        macros_[rest.substr(0, k)] = m;
        return;
    }
    if (name == "undef") {
        macros_.erase(Trim(rest));
        return;
    }
    if (name == "pragma") {
        std::string p = rest;
        // With blanks removed, code_page ( 65001 ) matches too. The prefix is 10 characters long;
        // in code_page(65001) the closing parenthesis is at index 15, which leaves 5 characters
        // for the page.
        p.erase(std::remove_if(p.begin(), p.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                p.end());
        if (p.rfind("code_page(", 0) == 0) {
            std::string page = p.substr(10, p.find(')') == std::string::npos ? std::string::npos : p.find(')') - 10);
            if (page != "65001") throw Error(where, "only #pragma code_page(65001) (UTF-8) is supported");
            // Belongs to the preprocessor, not the file, so it stays on for whatever is read
            // afterwards, included files and the including one alike.
            utf8_ = true;
        }
        return;  // other pragmas mean nothing to a resource compiler
    }
    if (name == "error") throw Error(where, "#error " + rest);
    throw Error(where, "unknown directive #" + name);
}

// defined is resolved on the raw tokens, because Expand would replace the name it asks about. The
// rest is expanded and evaluated with unknown names as 0: with FOO undefined and BAR defined as 2,
// defined(FOO) || BAR > 1 becomes 0 || 2 > 1 and gives 1.
uint32_t Preprocessor::EvalCondition(const std::string& text, const Location& where) {
    std::vector<Token> raw = Tokenize(text, where);
    std::vector<Token> tokens;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].kind == TokenKind::Identifier && raw[i].text == "defined") {
            bool paren = i + 1 < raw.size() && raw[i + 1].text == "(";
            size_t at = i + (paren ? 2 : 1);
            if (at >= raw.size() || raw[at].kind != TokenKind::Identifier)
                throw Error(where, "defined needs a name");
            Token v;
            v.kind = TokenKind::Number;
            v.number = macros_.count(raw[at].text) ? 1 : 0;
            v.where = where;
            tokens.push_back(v);
            i = at;
            if (paren) {
                if (i + 1 >= raw.size() || raw[i + 1].text != ")") throw Error(where, "missing ')' after defined");
                ++i;
            }
            continue;
        }
        std::set<std::string> expanding;
        Expand(tokens, raw[i], expanding);
    }
    if (tokens.empty()) throw Error(where, "#if needs an expression");
    size_t pos = 0;
    uint32_t v = Evaluate(tokens, pos, true, where);
    if (pos != tokens.size()) throw Error(where, "unexpected '" + tokens[pos].text + "' in #if");
    return v;
}

std::vector<Token> Preprocessor::Tokenize(const std::string& text, const Location& where) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        Token t;
        t.where = where;
        if ((c == 'L' || c == 'l') && i + 1 < text.size() && text[i + 1] == '"') {
            t.isWide = true;
            ++i;
            c = '"';
        }
        if (c == '"') {
            t.kind = TokenKind::String;
            // Characters and escapes gather here as UTF-8, and one conversion at the end fills
            // t.string, while t.narrow keeps the bytes.
            std::string bytes;
            ++i;
            while (true) {
                if (i >= text.size()) throw Error(where, "unterminated string");
                char s = text[i++];
                if (s == '"') {
                    if (i < text.size() && text[i] == '"') {  // "" is one quote
                        bytes.push_back('"');
                        ++i;
                        continue;
                    }
                    break;
                }
                if (s != '\\') {
                    if (static_cast<unsigned char>(s) >= 0x80 && !utf8_)
                        throw Error(where, "text outside ASCII needs #pragma code_page(65001) first");
                    bytes.push_back(s);
                    continue;
                }
                if (i >= text.size()) throw Error(where, "unterminated string");
                char e = text[i++];
                switch (e) {
                    case 'n': bytes.push_back('\n'); break;
                    case 't': bytes.push_back('\t'); break;
                    case 'r': bytes.push_back('\r'); break;
                    case 'a': bytes.push_back('\a'); break;
                    case 'b': bytes.push_back('\b'); break;
                    case 'f': bytes.push_back('\f'); break;
                    case 'v': bytes.push_back('\v'); break;
                    case '\\': bytes.push_back('\\'); break;
                    case '"': bytes.push_back('"'); break;
                    case '\'': bytes.push_back('\''); break;
                    case 'x': {
                        unsigned v = 0;
                        int digits = 0;
                        // Up to four digits are taken greedily: \x41 is A, but \x41B is the single
                        // unit 0x41B. \x20AC becomes the bytes E2 82 AC.
                        while (digits < 4 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
                            v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[i]))
                                                                   ? text[i] - '0'
                                                                   : std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10);
                            ++i;
                            ++digits;
                        }
                        if (!digits) throw Error(where, "\\x needs hex digits");
                        // Store as UTF-8 so the one decoding below handles it.
                        std::u16string one(1, static_cast<char16_t>(v));
                        bytes += resimage::Utf16ToUtf8(one);
                        break;
                    }
                    default:
                        // Octal, three digits at most with this first one: \101 is 1 * 64 + 0 * 8
                        // + 1 = 65, the letter A.
                        if (e >= '0' && e <= '7') {
                            unsigned v = static_cast<unsigned>(e - '0');
                            for (int k = 0; k < 2 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++k)
                                v = v * 8 + static_cast<unsigned>(text[i++] - '0');
                            std::u16string one(1, static_cast<char16_t>(v));
                            bytes += resimage::Utf16ToUtf8(one);
                            break;
                        }
                        throw Error(where, std::string("unknown escape \\") + e + " in string");
                }
            }
            if (!resimage::Utf8ToUtf16(bytes, &t.string)) throw Error(where, "string is not valid UTF-8");
            t.narrow = bytes;
            out.push_back(t);
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            t.kind = TokenKind::Number;
            size_t start = i;
            uint64_t v = 0;
            if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
                i += 2;
                size_t digits = i;
                while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
                    char d = text[i++];
                    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                                                                                                   : std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
                    // Tested after each digit: v is at most 0xFFFFFFFF before the next step, so
                    // the 64-bit value cannot overflow however long the number is.
                    if (v > 0xFFFFFFFFull) throw Error(where, "number too large");
                }
                if (i == digits) throw Error(where, "bad hexadecimal number");
            } else {
                // Digits after a leading 0 are still decimal, so 010 is ten.
                while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                    v = v * 10 + static_cast<unsigned>(text[i++] - '0');
                    if (v > 0xFFFFFFFFull) throw Error(where, "number too large");
                }
            }
            // Suffixes may repeat and mix. L sets isLong, which CompileBinary reads to choose four
            // bytes over two; U has no effect.
            while (i < text.size() && (text[i] == 'L' || text[i] == 'l' || text[i] == 'U' || text[i] == 'u')) {
                if (text[i] == 'L' || text[i] == 'l') t.isLong = true;
                ++i;
            }
            // Catches 12ab, which would otherwise split into the number 12 and the identifier ab.
            if (i < text.size() && IsIdentChar(text[i])) throw Error(where, "bad number \"" + text.substr(start, i - start + 1) + "\"");
            t.number = static_cast<uint32_t>(v);
            t.text = text.substr(start, i - start);
            out.push_back(t);
            continue;
        }
        if (IsIdentStart(c)) {
            t.kind = TokenKind::Identifier;
            size_t start = i;
            while (i < text.size() && IsIdentChar(text[i])) ++i;
            t.text = text.substr(start, i - start);
            out.push_back(t);
            continue;
        }
        static const char* kTwo[] = {"<<", ">>", "==", "!=", "<=", ">=", "&&", "||"};
        t.kind = TokenKind::Punct;
        bool two = false;
        for (const char* op : kTwo) {
            if (text.compare(i, 2, op) == 0) {
                t.text = op;
                i += 2;
                two = true;
                break;
            }
        }
        if (!two) {
            if (std::string(",{}()|&+-*/%~!<>^").find(c) == std::string::npos)
                throw Error(where, std::string("unexpected character '") + c + "'");
            t.text = std::string(1, c);
            ++i;
        }
        out.push_back(t);
    }
    return out;
}

// ---- Constant expressions (C precedence) ---------------------------------------------------
namespace {

// Precedence climbing over the token list. pos refers to the caller's variable, so the caller can
// see where evaluation stopped.
struct Evaluator {
    const std::vector<Token>& t;
    size_t& pos;
    bool undefinedIsZero;
    const Location& where;

    bool Is(const char* op) const {
        return pos < t.size() && t[pos].kind == TokenKind::Punct && t[pos].text == op;
    }
    // Reads one operand with its prefix operators, which bind tighter than binary ones: -2 + 3 is
    // (-2) + 3 = 1.
    uint32_t Primary() {
        if (pos >= t.size()) throw Error(where, "expression ends too early");
        const Token& k = t[pos];
        if (k.kind == TokenKind::Number) {
            ++pos;
            return k.number;
        }
        if (k.kind == TokenKind::Identifier) {
            if (Upper(k.text) == "NOT") {  // rc's own operator
                ++pos;
                return ~Primary();
            }
            if (undefinedIsZero) {
                // Names that survived expansion count as 0 in #if; in a resource statement the
                // flag is false and they are errors.
                ++pos;
                return 0;
            }
            throw Error(k.where, "\"" + k.text + "\" is not a defined number");
        }
        if (Is("(")) {
            ++pos;
            uint32_t v = Binary(0);
            if (!Is(")")) throw Error(where, "missing ')'");
            ++pos;
            return v;
        }
        if (Is("-")) {
            ++pos;
            // Negation wraps in 32 bits, so -1 is 0xFFFFFFFF and fails checks such as the 0xFFFF
            // limit for string ids.
            return 0u - Primary();
        }
        if (Is("+")) {
            ++pos;
            return Primary();
        }
        if (Is("~")) {
            ++pos;
            return ~Primary();
        }
        if (Is("!")) {
            ++pos;
            return Primary() == 0;
        }
        throw Error(k.where, "unexpected '" + (k.kind == TokenKind::String ? std::string("string") : k.text) + "' in expression");
    }
    // Higher binds tighter. -1 marks a token that is no binary operator, such as a closing
    // parenthesis or a comma, and ends the loop in Binary.
    static int Precedence(const std::string& op) {
        static const std::map<std::string, int> kPrec = {
            {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4}, {"&", 5}, {"==", 6}, {"!=", 6},
            {"<", 7}, {">", 7}, {"<=", 7}, {">=", 7}, {"<<", 8}, {">>", 8},
            {"+", 9}, {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10},
        };
        auto it = kPrec.find(op);
        return it == kPrec.end() ? -1 : it->second;
    }
    uint32_t Binary(int minPrec) {
        uint32_t lhs = Primary();
        while (pos < t.size() && t[pos].kind == TokenKind::Punct) {
            std::string op = t[pos].text;
            int p = Precedence(op);
            if (p < 0 || p < minPrec) break;
            ++pos;
            // p + 1 makes equal operators group to the left: in 10 - 4 - 3 the inner call refuses
            // the second minus (9 < 10) and returns 4, giving 6, then 3. In 1 + 2 * 3 it accepts
            // the multiplication (10 >= 10), returns 6, and the sum is 7.
            uint32_t rhs = Binary(p + 1);
            if ((op == "/" || op == "%") && rhs == 0) throw Error(where, "division by zero");
            // Values are unsigned, so arithmetic wraps instead of overflowing. Comparisons go
            // through int32_t, so -1 < 1 holds. Shift counts are cut to 0 to 31, as a shift by 32
            // or more is undefined in C++: 1 << 33 gives 2.
            if (op == "||") lhs = lhs || rhs;
            else if (op == "&&") lhs = lhs && rhs;
            else if (op == "|") lhs |= rhs;
            else if (op == "^") lhs ^= rhs;
            else if (op == "&") lhs &= rhs;
            else if (op == "==") lhs = lhs == rhs;
            else if (op == "!=") lhs = lhs != rhs;
            else if (op == "<") lhs = static_cast<int32_t>(lhs) < static_cast<int32_t>(rhs);
            else if (op == ">") lhs = static_cast<int32_t>(lhs) > static_cast<int32_t>(rhs);
            else if (op == "<=") lhs = static_cast<int32_t>(lhs) <= static_cast<int32_t>(rhs);
            else if (op == ">=") lhs = static_cast<int32_t>(lhs) >= static_cast<int32_t>(rhs);
            else if (op == "<<") lhs <<= (rhs & 31);
            else if (op == ">>") lhs >>= (rhs & 31);
            else if (op == "+") lhs += rhs;
            else if (op == "-") lhs -= rhs;
            else if (op == "*") lhs *= rhs;
            else if (op == "/") lhs /= rhs;
            else lhs %= rhs;
        }
        return lhs;
    }
};

}  // namespace

// pos starts where the caller sets it and ends at the first unused token. Leftovers are not an
// error here, so the caller has to compare pos with the size.
uint32_t Evaluate(const std::vector<Token>& tokens, size_t& pos, bool undefinedIsZero,
                  const Location& where) {
    Evaluator e{tokens, pos, undefinedIsZero, where};
    return e.Binary(0);
}

}  // namespace rc
