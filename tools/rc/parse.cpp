// Statements of the .rc subset: LANGUAGE, STRINGTABLE and resources by type keyword.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rc.h"

namespace rc {

namespace {

constexpr uint16_t kRtString = 6;
constexpr uint16_t kRtRcdata = 10;
constexpr uint16_t kDefaultLanguage = 0x0409;  // rc's default: US English
constexpr size_t kMaxStringLength = 4097;      // what rc accepts for one string

// Memory and load flags: accepted for compatibility, meaningless on NT.
const std::set<std::string> kMemoryFlags = {"DISCARDABLE", "MOVEABLE", "FIXED", "PURE", "IMPURE",
                                            "PRELOAD", "LOADONCALL", "SHARED", "NONSHARED"};

// Resource kinds of the .rc language that cvxrc does not compile yet.
const char* const kUnsupportedTypes[] = {"DIALOG", "DIALOGEX", "MENU", "MENUEX",
                                         "ICON", "CURSOR", "BITMAP", "ACCELERATORS", "FONT",
                                         "HTML", "MESSAGETABLE", "TOOLBAR", "DLGINCLUDE",
                                         "TEXTINCLUDE", "MANIFEST"};

// Binary operators that carry NumberExpression on to another operand. Comparisons and logical
// operators are absent, so in a statement 1 == 2 stops being an expression at ==; Evaluate knows
// them for #if.
bool IsOperatorToken(const Token& t) {
    static const std::set<std::string> kBinary = {"|", "&", "+", "-", "*", "/", "%", "^", "<<", ">>"};
    return t.kind == TokenKind::Punct && kBinary.count(t.text);
}

std::string Describe(const Token& t) {
    switch (t.kind) {
        case TokenKind::End: return "end of file";
        case TokenKind::String: return "a string";
        case TokenKind::Number: return "number " + t.text;
        default: return "'" + t.text + "'";
    }
}

}  // namespace

// Keys of handlers and unsupported are in upper case, because Resource looks them up after Upper.
// A keyword found in both tables is compiled, since Resource consults handlers first.
Compiler::Compiler(Preprocessor& pp) : pp_(pp), language_(kDefaultLanguage) {
    handlers["RCDATA"] = [](Compiler& c, const resimage::Id& name, const Token&) {
        CompileBinary(c, name, resimage::Id::Number(kRtRcdata));
    };
    for (const char* k : kUnsupportedTypes) unsupported.insert(k);
    AddDialogHandlers(*this);
    AddVersionHandlers(*this);
}

// Tokens put back come out before new ones, last in first out. Resource relies on this when it
// returns a number it has already read so that NumberExpression can start from it.
Token Compiler::Next() {
    if (!lookahead_.empty()) {
        Token t = lookahead_.back();
        lookahead_.pop_back();
        return t;
    }
    return pp_.Next();
}

Token Compiler::Peek() {
    if (lookahead_.empty()) lookahead_.push_back(pp_.Next());
    return lookahead_.back();
}

Token Compiler::Expect(TokenKind kind, const char* what) {
    Token t = Next();
    if (t.kind != kind) throw Error(t.where, std::string("expected ") + what + ", found " + Describe(t));
    return t;
}

bool Compiler::IsKeyword(const Token& t, const char* keyword) const {
    return t.kind == TokenKind::Identifier && Upper(t.text) == keyword;
}

// wantOperand alternates between reading an operand and looking for an operator. The token that
// ends the expression is merely peeked at and stays for the caller: from (1 + 2) * 3, "x" it takes
// seven tokens, returns 9 and leaves the comma. 1 2 ends after the 1, while 1 -2 is one
// expression, a subtraction.
uint32_t Compiler::NumberExpression() {
    // Gather operand (operator operand)* from the stream, then evaluate it in one piece.
    std::vector<Token> tokens;
    Location where = Peek().where;
    int depth = 0;
    bool wantOperand = true;
    while (true) {
        Token t = Peek();
        if (wantOperand) {
            if (t.kind == TokenKind::Punct && (t.text == "(" || t.text == "-" || t.text == "+" ||
                                               t.text == "~" || t.text == "!")) {
                if (t.text == "(") ++depth;
                tokens.push_back(Next());
                continue;
            }
            if (t.kind == TokenKind::Number || (t.kind == TokenKind::Identifier && Upper(t.text) == "NOT")) {
                tokens.push_back(Next());
                wantOperand = t.kind != TokenKind::Number;
                continue;
            }
            if (t.kind == TokenKind::Identifier)
                throw Error(t.where, "\"" + t.text + "\" is not a defined number");
            throw Error(t.where, "expected a number, found " + Describe(t));
        }
        // A closing parenthesis that this expression did not open belongs to the caller and ends
        // the loop.
        if (t.kind == TokenKind::Punct && t.text == ")" && depth > 0) {
            --depth;
            tokens.push_back(Next());
            continue;
        }
        if (IsOperatorToken(t)) {
            tokens.push_back(Next());
            wantOperand = true;
            continue;
        }
        break;
    }
    if (depth != 0) throw Error(where, "missing ')'");
    size_t pos = 0;
    // With false, a name left in the tokens is an error instead of 0. pos must reach the end,
    // otherwise part of the gathered tokens would be dropped silently.
    uint32_t v = Evaluate(tokens, pos, false, where);
    if (pos != tokens.size()) throw Error(where, "bad expression");
    return v;
}

// Consumes options in any order and stops in front of the first token that is none. A LANGUAGE
// here overrides language_ for this one resource; language_ itself is left alone, and the last
// LANGUAGE wins if several are given.
uint16_t Compiler::ResourceOptions() {
    uint16_t language = language_;
    while (true) {
        Token t = Peek();
        if (t.kind != TokenKind::Identifier) return language;
        std::string k = Upper(t.text);
        if (kMemoryFlags.count(k)) {
            Next();
        } else if (k == "LANGUAGE") {
            Next();
            uint32_t primary = NumberExpression();
            Token comma = Next();
            if (comma.kind != TokenKind::Punct || comma.text != ",")
                throw Error(comma.where, "expected ',' between language and sublanguage");
            uint32_t sub = NumberExpression();
            if (primary > 0x3FF || sub > 0x3F) throw Error(t.where, "language out of range");
            // The primary language fills the low 10 bits and the sublanguage the upper 6, hence
            // the limits above. LANG_GERMAN 7 with SUBLANG_GERMAN 1 gives 0x400 | 7 = 0x0407.
            language = static_cast<uint16_t>((sub << 10) | primary);
        } else if (k == "CHARACTERISTICS" || k == "VERSION") {
            Next();
            NumberExpression();
        } else {
            return language;
        }
    }
}

// Language is part of the key, so the same type and name may occur once per language. resources_
// and resourceWhere_ run in parallel: index i in one belongs to index i in the other, so both must
// grow together.
void Compiler::Add(const resimage::Id& type, const resimage::Id& name, uint16_t language,
                   std::vector<uint8_t> data, const Location& where) {
    for (size_t i = 0; i < resources_.size(); ++i) {
        const resimage::Resource& r = resources_[i];
        if (r.type == type && r.name == name && r.language == language)
            throw Error(where, "duplicate resource (first defined at " + resourceWhere_[i].file + ":" +
                                   std::to_string(resourceWhere_[i].line) + ")");
    }
    resources_.push_back(resimage::Resource{type, name, language, std::move(data)});
    resourceWhere_.push_back(where);
}

std::string Compiler::FileRelativeTo(const std::string& name, const Location& where) const {
    std::string found = pp_.ResolveFile(name, where);
    if (found.empty()) throw Error(where, "cannot find file \"" + name + "\"");
    return found;
}

void Compiler::Run() {
    while (Peek().kind != TokenKind::End) Statement();
}

void Compiler::Statement() {
    Token t = Next();
    if (IsKeyword(t, "LANGUAGE")) {
        Language(t.where);
        return;
    }
    if (IsKeyword(t, "STRINGTABLE")) {
        StringTable(t);
        return;
    }
    if (t.kind == TokenKind::Number || t.kind == TokenKind::Identifier) {
        Resource(t);
        return;
    }
    throw Error(t.where, "unexpected " + Describe(t) + " at the start of a statement");
}

// Changes the default for the statements that follow; resources already added keep the language
// they were stored with.
void Compiler::Language(const Location& where) {
    uint32_t primary = NumberExpression();
    Token comma = Next();
    if (comma.kind != TokenKind::Punct || comma.text != ",")
        throw Error(comma.where, "expected ',' between language and sublanguage");
    uint32_t sub = NumberExpression();
    if (primary > 0x3FF || sub > 0x3F) throw Error(where, "language out of range");
    language_ = static_cast<uint16_t>((sub << 10) | primary);
}

// Strings are not turned into resources here. They collect in strings_ by language and block, so
// several tables of one language can fill the same block, and Result writes the blocks out once
// parsing is done.
void Compiler::StringTable(const Token& keyword) {
    uint16_t language = ResourceOptions();
    Token open = Next();
    if (!AtBlockStart(open)) throw Error(open.where, "expected BEGIN or '{' after STRINGTABLE, found " + Describe(open));
    while (true) {
        Token t = Peek();
        if (AtBlockEnd(t)) {
            Next();
            return;
        }
        if (t.kind == TokenKind::End) throw Error(keyword.where, "STRINGTABLE without END");
        Location where = t.where;
        uint32_t id = NumberExpression();
        if (id > 0xFFFF) throw Error(where, "string id " + std::to_string(id) + " out of range");
        Token s = Next();
        // The comma is optional: 1, "a" and 1 "a" mean the same.
        if (s.kind == TokenKind::Punct && s.text == ",") s = Next();
        if (s.kind != TokenKind::String) throw Error(s.where, "expected a string after id " + std::to_string(id) + ", found " + Describe(s));
        if (s.string.size() > kMaxStringLength) throw Error(s.where, "string too long");
        // Sixteen consecutive ids share a block and block numbers start at 1. Id 37 lands in block
        // 37 / 16 + 1 = 3, slot 37 % 16 = 5; the largest id, 65535, in block 4096.
        auto& block = strings_[{language, static_cast<uint16_t>(id / 16 + 1)}];
        if (block.empty()) block.resize(16);
        StringSlot& slot = block[id % 16];
        // present is what tells a string defined as "" from a free slot, as both have empty text.
        if (slot.present)
            throw Error(where, "string id " + std::to_string(id) + " defined twice (first at " + slot.where.file + ":" +
                                   std::to_string(slot.where.line) + ")");
        slot.present = true;
        slot.text = s.string;
        slot.where = where;
    }
}

// Reads the name, then the type, and hands the rest of the statement to a handler or to
// CompileBinary. Names and types given as identifiers are stored in upper case, so foo and FOO are
// the same resource to Add.
void Compiler::Resource(const Token& nameToken) {
    // The name: a number expression, or an identifier that names the resource itself.
    resimage::Id name;
    if (nameToken.kind == TokenKind::Number) {
        // NumberExpression must see the first number again, since the name may go on, as in 100 +
        // 1.
        lookahead_.push_back(nameToken);
        uint32_t n = NumberExpression();
        if (n > 0xFFFF) throw Error(nameToken.where, "resource id out of range");
        name = resimage::Id::Number(static_cast<uint16_t>(n));
    } else {
        std::string k = Upper(nameToken.text);
        if (unsupported.count(k) || handlers.count(k) || kMemoryFlags.count(k))
            throw Error(nameToken.where, "unexpected " + nameToken.text + " at the start of a statement");
        std::u16string w;
        resimage::Utf8ToUtf16(k, &w);
        name = resimage::Id::Name(w);
    }
    Token type = Next();
    if (type.kind == TokenKind::Identifier) {
        std::string k = Upper(type.text);
        auto h = handlers.find(k);
        if (h != handlers.end()) {
            h->second(*this, name, type);
            return;
        }
        if (unsupported.count(k)) throw Error(type.where, type.text + " resources are not supported by cvxrc");
        std::u16string w;
        resimage::Utf8ToUtf16(k, &w);
        CompileBinary(*this, name, resimage::Id::Name(w));
        return;
    }
    if (type.kind == TokenKind::Number) {
        lookahead_.push_back(type);
        uint32_t n = NumberExpression();
        if (n > 0xFFFF || n == 0) throw Error(type.where, "resource type out of range");
        CompileBinary(*this, name, resimage::Id::Number(static_cast<uint16_t>(n)));
        return;
    }
    throw Error(type.where, "expected a resource type after the resource name, found " + Describe(type));
}

// The payload is either a whole file, copied byte for byte, or a block in the source. Options come
// before it, so ResourceOptions has to run first.
void CompileBinary(Compiler& c, const resimage::Id& name, const resimage::Id& type) {
    uint16_t language = c.ResourceOptions();
    Token t = c.Next();
    std::vector<uint8_t> data;
    if (t.kind == TokenKind::String) {
        std::string path = c.FileRelativeTo(t.narrow, t.where);
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error(t.where, "cannot read \"" + t.narrow + "\"");
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::string s = bytes.str();
        data.assign(s.begin(), s.end());
    } else if (c.AtBlockStart(t)) {
        // Inline data: numbers are WORDs (DWORDs with L), strings their bytes (L"" as UTF-16).
        while (true) {
            Token d = c.Peek();
            if (c.AtBlockEnd(d)) {
                c.Next();
                break;
            }
            if (d.kind == TokenKind::End) throw Error(t.where, "data block without END");
            if (d.kind == TokenKind::Punct && d.text == ",") {
                c.Next();
                continue;
            }
            if (d.kind == TokenKind::String) {
                c.Next();
                if (d.isWide) {
                    for (char16_t ch : d.string) {
                        // Low byte first: L"A" adds 41 00, "A" just 41. No terminator is added.
                        data.push_back(static_cast<uint8_t>(ch));
                        data.push_back(static_cast<uint8_t>(ch >> 8));
                    }
                } else {
                    data.insert(data.end(), d.narrow.begin(), d.narrow.end());
                }
                continue;
            }
            // Noted before NumberExpression consumes the token, as that returns the bare value.
            // 0x1234 is stored as 34 12, 0x1234L as 34 12 00 00.
            bool isLong = d.kind == TokenKind::Number && d.isLong;
            uint32_t v = c.NumberExpression();
            for (int i = 0; i < (isLong ? 4 : 2); ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    } else {
        throw Error(t.where, "expected a file name or BEGIN after the resource type, found " + Describe(t));
    }
    c.Add(type, name, language, std::move(data), t.where);
}

// Works on a copy and leaves the compiler unchanged. Blocks from strings_ become resources of type
// 6 whose name is the block number.
std::vector<resimage::Resource> Compiler::Result() const {
    std::vector<resimage::Resource> out = resources_;
    for (const auto& [key, slots] : strings_) {
        // A block: 16 strings, each a WORD length and that many UTF-16 units, absent = 0.
        std::vector<uint8_t> data;
        for (const StringSlot& s : slots) {
            // The length counts UTF-16 units, low byte first: Hi becomes 02 00 48 00 69 00. Free
            // slots must be written as 00 00, because a string is found by its position in the
            // block.
            data.push_back(static_cast<uint8_t>(s.text.size()));
            data.push_back(static_cast<uint8_t>(s.text.size() >> 8));
            for (char16_t ch : s.text) {
                data.push_back(static_cast<uint8_t>(ch));
                data.push_back(static_cast<uint8_t>(ch >> 8));
            }
        }
        out.push_back(resimage::Resource{resimage::Id::Number(kRtString), resimage::Id::Number(key.second), key.first,
                                         std::move(data)});
    }
    // One canonical order: by type, name (numbers first), language.
    auto idLess = [](const resimage::Id& a, const resimage::Id& b) {
        if (a.isNumber != b.isNumber) return a.isNumber;
        return a.isNumber ? a.number < b.number : a.name < b.name;
    };
    // A later key is compared just when the earlier ones are equal, so for distinct keys the order
    // does not depend on how the .rc arranges its statements.
    std::stable_sort(out.begin(), out.end(), [&](const resimage::Resource& a, const resimage::Resource& b) {
        if (!(a.type == b.type)) return idLess(a.type, b.type);
        if (!(a.name == b.name)) return idLess(a.name, b.name);
        return a.language < b.language;
    });
    return out;
}

}  // namespace rc
