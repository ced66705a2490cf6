// VERSIONINFO resources: the statement of the .rc language compiled into the system's
// VS_VERSIONINFO layout, which the version library reads as it finds it in a PE image.
//
// Every node is a WORD total length, a WORD value length, a WORD type (1 text, 0 binary),
// a NUL-terminated UTF-16 key, padding to a DWORD, the value, and its children, each
// starting on a DWORD (offsets count from the start of the resource). A node's length
// covers its children but not the padding after it.
//
// Accepted, as windres accepts it: the fixed statements (FILEVERSION, PRODUCTVERSION,
// FILEFLAGSMASK, FILEFLAGS, FILEOS, FILETYPE, FILESUBTYPE), then one BLOCK
// "StringFileInfo" of string tables (BLOCK "llllcccc" of VALUE "name", "text") and one
// BLOCK "VarFileInfo" of VALUE "name", numbers (WORDs, DWORDs with L).
//
// The VS_, VOS_, VFT_ and VFT2_ names come from <winver.h> under windres; cvxrc skips the
// system headers, so it knows those names here, in the statement that uses them.
#include "rc.h"

namespace rc {

namespace {

// Written as the type id of the finished resource in CompileVersion; the keyword VERSIONINFO
// itself does not reach the image.
constexpr uint16_t kRtVersion = 16;
constexpr uint32_t kFixedSignature = 0xFEEF04BDu;
constexpr uint32_t kFixedStrucVersion = 0x00010000u;
// Thirteen DWORDs, 52 bytes. It becomes the root's value length, so it must stay equal to the
// number of values CompileVersion puts into the root.
constexpr uint16_t kFixedSize = 13 * 4;  // VS_FIXEDFILEINFO
constexpr uint16_t kTypeBinary = 0, kTypeText = 1;

// Documented values of <winver.h>.
const std::pair<const char*, uint32_t> kVersionNames[] = {
    {"VS_VERSION_INFO", 1}, {"VS_FFI_SIGNATURE", kFixedSignature},
    {"VS_FFI_STRUCVERSION", kFixedStrucVersion}, {"VS_FFI_FILEFLAGSMASK", 0x3F},
    {"VS_FF_DEBUG", 0x01}, {"VS_FF_PRERELEASE", 0x02}, {"VS_FF_PATCHED", 0x04},
    {"VS_FF_PRIVATEBUILD", 0x08}, {"VS_FF_INFOINFERRED", 0x10}, {"VS_FF_SPECIALBUILD", 0x20},
    {"VOS_UNKNOWN", 0x00000}, {"VOS_DOS", 0x10000}, {"VOS_OS216", 0x20000},
    {"VOS_OS232", 0x30000}, {"VOS_NT", 0x40000}, {"VOS_WINCE", 0x50000},
    {"VOS__BASE", 0}, {"VOS__WINDOWS16", 1}, {"VOS__PM16", 2}, {"VOS__PM32", 3},
    {"VOS__WINDOWS32", 4}, {"VOS_DOS_WINDOWS16", 0x10001}, {"VOS_DOS_WINDOWS32", 0x10004},
    {"VOS_OS216_PM16", 0x20002}, {"VOS_OS232_PM32", 0x30003}, {"VOS_NT_WINDOWS32", 0x40004},
    {"VFT_UNKNOWN", 0}, {"VFT_APP", 1}, {"VFT_DLL", 2}, {"VFT_DRV", 3}, {"VFT_FONT", 4},
    {"VFT_VXD", 5}, {"VFT_STATIC_LIB", 7},
    {"VFT2_UNKNOWN", 0}, {"VFT2_DRV_PRINTER", 1}, {"VFT2_DRV_KEYBOARD", 2},
    {"VFT2_DRV_LANGUAGE", 3}, {"VFT2_DRV_DISPLAY", 4}, {"VFT2_DRV_MOUSE", 5},
    {"VFT2_DRV_NETWORK", 6}, {"VFT2_DRV_SYSTEM", 7}, {"VFT2_DRV_INSTALLABLE", 8},
    {"VFT2_DRV_SOUND", 9}, {"VFT2_DRV_COMM", 0xA}, {"VFT2_DRV_INPUTMETHOD", 0xB},
    {"VFT2_DRV_VERSIONED_PRINTER", 0xC}, {"VFT2_FONT_RASTER", 1}, {"VFT2_FONT_VECTOR", 2},
    {"VFT2_FONT_TRUETYPE", 3},
};

// The parser builds the whole tree first and Write serializes it afterwards, because each length
// stands in front of content whose size is not yet known. A node that only holds children keeps
// the defaults: type text, value length 0, no value.
struct Node {
    std::u16string key;
    uint16_t type = kTypeText;
    // Must agree with `value`, since Write copies both without comparing them. The text "1.0"
    // gives 4 here, counting the NUL, and 8 bytes in `value`.
    uint16_t valueLength = 0;  // characters for text, bytes for binary
    std::vector<uint8_t> value;
    std::vector<Node> children;
    Location where;
};

// Low byte first whatever the host's byte order, as the Win32 layout requires.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

// Pads relative to the start of the vector, so the resource must begin at index 0 of `out`.
void AlignDword(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// Appends the node and, by recursion, its children. A VALUE "A" with the text "B" takes 6 bytes of
// header and 4 of key, is padded from 10 to 12, then adds 4 bytes of text: length 16, value length
// 2.
void Write(const Node& node, std::vector<uint8_t>& out) {
    // An index and not a pointer, because the vector may reallocate while the children are
    // appended.
    size_t start = out.size();
    Put16(out, 0);  // the length, filled in below
    Put16(out, node.valueLength);
    Put16(out, node.type);
    for (char16_t ch : node.key) Put16(out, static_cast<uint16_t>(ch));
    Put16(out, 0);
    AlignDword(out);
    out.insert(out.end(), node.value.begin(), node.value.end());
    for (const Node& child : node.children) {
        // Padding goes in before a child, not after it, so it counts in the parent's length but
        // not in the previous child's. A child of 18 bytes records 18, and its next sibling starts
        // 20 bytes after it.
        AlignDword(out);
        Write(child, out);
    }
    size_t length = out.size() - start;
    // The length field has 16 bits. Children are written and checked before their parent, so the
    // message names the innermost block that exceeds the limit.
    if (length > 0xFFFF) throw Error(node.where, "version block \"" + resimage::Utf16ToUtf8(node.key) + "\" is larger than 64 KB");
    out[start] = static_cast<uint8_t>(length);
    out[start + 1] = static_cast<uint8_t>(length >> 8);
}

bool IsComma(const Token& t) { return t.kind == TokenKind::Punct && t.text == ","; }

std::string Describe(const Token& t) {
    switch (t.kind) {
        case TokenKind::End: return "end of file";
        case TokenKind::String: return "a string";
        case TokenKind::Number: return "number " + t.text;
        default: return "'" + t.text + "'";
    }
}

// Binary operators that let an expression go on. Comparison and logical operators are not in the
// set, so one of them ends the expression in Number and is left for the caller.
bool IsOperator(const Token& t) {
    static const std::set<std::string> kBinary = {"|", "&", "+", "-", "*", "/", "%", "^", "<<", ">>"};
    return t.kind == TokenKind::Punct && kBinary.count(t.text);
}

// Matches the exact spelling, case included. On false `*value` is left as it was.
bool VersionName(const std::string& name, uint32_t* value) {
    for (const auto& [n, v] : kVersionNames) {
        if (name == n) {
            *value = v;
            return true;
        }
    }
    return false;
}

// A constant expression, as Compiler::NumberExpression reads one, that may also use the
// <winver.h> names. `isLong` tells whether it starts with a number written with L.
uint32_t Number(Compiler& c, bool* isLong = nullptr) {
    std::vector<Token> tokens;
    Location where = c.Peek().where;
    // Looked at before the loop below consumes the token.
    if (isLong) *isLong = c.Peek().kind == TokenKind::Number && c.Peek().isLong;
    int depth = 0;
    // Tells operand position from operator position. It makes a minus unary or binary, and it
    // finds the end of the expression without a separator: in "FILEOS 4 FILETYPE 1" the word after
    // 4 is no operator, so the loop stops with FILETYPE still unread.
    bool wantOperand = true;
    while (true) {
        Token t = c.Peek();
        if (wantOperand) {
            uint32_t named = 0;
            if (t.kind == TokenKind::Punct && (t.text == "(" || t.text == "-" || t.text == "+" || t.text == "~" ||
                                               t.text == "!")) {
                if (t.text == "(") ++depth;
                tokens.push_back(c.Next());
            } else if (t.kind == TokenKind::Identifier && Upper(t.text) == "NOT") {
                tokens.push_back(c.Next());
            } else if (t.kind == TokenKind::Number) {
                tokens.push_back(c.Next());
                wantOperand = false;
            } else if (t.kind == TokenKind::Identifier && VersionName(t.text, &named)) {
                // Turned into a number token because Evaluate is called with undefinedIsZero false
                // and does not know these names.
                Token n = c.Next();
                n.kind = TokenKind::Number;
                n.number = named;
                tokens.push_back(n);
                wantOperand = false;
            } else if (t.kind == TokenKind::Identifier) {
                throw Error(t.where, "\"" + t.text + "\" is not a defined number");
            } else {
                throw Error(t.where, "expected a number, found " + Describe(t));
            }
            continue;
        }
        // A ")" without an open "(" in this expression is not consumed; it falls through to the
        // break.
        if (t.kind == TokenKind::Punct && t.text == ")" && depth > 0) {
            --depth;
            tokens.push_back(c.Next());
        } else if (IsOperator(t)) {
            tokens.push_back(c.Next());
            wantOperand = true;
        } else {
            break;
        }
    }
    if (depth != 0) throw Error(where, "missing ')'");
    size_t pos = 0;
    uint32_t v = Evaluate(tokens, pos, false, where);
    // Evaluate advances `pos`; a token it did not use means the collected sequence is not one
    // whole expression.
    if (pos != tokens.size()) throw Error(where, "bad expression");
    return v;
}

// FILEVERSION and PRODUCTVERSION: up to four 16-bit parts, most significant first.
void VersionParts(Compiler& c, const Token& keyword, uint32_t* ms, uint32_t* ls) {
    // Parts not given stay 0. "5,1,2600,0" gives ms 0x00050001 and ls 0x0A280000, while "1,2"
    // gives ms 0x00010002 and ls 0.
    uint32_t parts[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        Location where = c.Peek().where;
        parts[i] = Number(c);
        // A larger part would spill into its neighbour or lose its high bits when the pairs are
        // packed into DWORDs.
        if (parts[i] > 0xFFFF) throw Error(where, keyword.text + " part " + std::to_string(parts[i]) + " is larger than 65535");
        if (!IsComma(c.Peek())) break;
        c.Next();
        // Reached only when a comma follows the fourth number, so a fifth part is reported here
        // instead of as a stray token later.
        if (i == 3) throw Error(keyword.where, keyword.text + " takes at most four numbers");
    }
    *ms = (parts[0] << 16) | parts[1];
    *ls = (parts[2] << 16) | parts[3];
}

// Returns the opening token so that NextStatement can point at it when the END is missing.
Token BlockOpen(Compiler& c, const std::string& what) {
    Token open = c.Next();
    if (!c.AtBlockStart(open)) throw Error(open.where, "expected BEGIN after " + what + ", found " + Describe(open));
    return open;
}

// The next statement of a block: BLOCK or VALUE, or false at the block's END.
bool NextStatement(Compiler& c, const Token& open, const std::string& what, Token* statement) {
    Token t = c.Next();
    if (c.AtBlockEnd(t)) return false;
    // Reported at the block's opening, as the end of the file would not show which block was left
    // open.
    if (t.kind == TokenKind::End) throw Error(open.where, what + " without END");
    if (!c.IsKeyword(t, "BLOCK") && !c.IsKeyword(t, "VALUE"))
        throw Error(t.where, "expected BLOCK, VALUE or END in " + what + ", found " + Describe(t));
    *statement = t;
    return true;
}

Token Key(Compiler& c, const Token& statement) {
    Token key = c.Next();
    if (key.kind != TokenKind::String)
        throw Error(key.where, "expected the name of the " + Upper(statement.text) + " in quotes, found " + Describe(key));
    // Write ends the key with a NUL, so a reader would stop at an embedded one and look for the
    // value at the wrong offset.
    if (key.string.find(u'\0') != std::u16string::npos) throw Error(key.where, "a version key cannot hold a NUL");
    return key;
}

// Call it before the new node is added to `siblings`. Keys are compared exactly, case included.
void CheckUnique(const std::vector<Node>& siblings, const Token& key, const char* what) {
    for (const Node& n : siblings)
        if (n.key == key.string)
            throw Error(key.where, std::string(what) + " \"" + key.narrow + "\" given twice (first at line " +
                                       std::to_string(n.where.line) + ")");
}

// A node named by the key of its BLOCK or VALUE statement, and placed there for messages.
Node Named(const Token& key) {
    Node node;
    node.key = key.string;
    node.where = key.where;
    return node;
}

// BLOCK "llllcccc": the strings of one language and code page.
Node StringTable(Compiler& c, const Token& key) {
    Node table = Named(key);
    // The length is tested first, and the loop can only turn the result false. "040904B0" passes:
    // language 0x0409, code page 0x04B0 (1200). The key is stored as written.
    bool hex = key.string.size() == 8;
    for (char16_t ch : key.string)
        hex = hex && ((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f') || (ch >= u'A' && ch <= u'F'));
    if (!hex)
        throw Error(key.where, "string table \"" + key.narrow +
                                   "\" must be named by 8 hex digits, language then code page (e.g. \"040904B0\")");
    Token open = BlockOpen(c, "BLOCK \"" + key.narrow + "\"");
    Token statement;
    while (NextStatement(c, open, "BLOCK \"" + key.narrow + "\"", &statement)) {
        if (c.IsKeyword(statement, "BLOCK"))
            throw Error(statement.where, "a string table holds VALUE statements only");
        Token name = Key(c, statement);
        CheckUnique(table.children, name, "VALUE");
        // The comma between name and text is optional.
        if (IsComma(c.Peek())) c.Next();
        Token text = c.Next();
        if (text.kind != TokenKind::String)
            throw Error(text.where, "expected the text of VALUE \"" + name.narrow + "\", found " + Describe(text));
        // Only peeked at, since a valid next token belongs to NextStatement. Without this check a
        // second string would be reported as a misplaced statement.
        Token after = c.Peek();
        if (IsComma(after) || after.kind == TokenKind::String)
            throw Error(after.where, "VALUE \"" + name.narrow + "\" takes one string");
        // Leaves room for the NUL and keeps the cast to 16 bits exact. Header and key come on top,
        // so Write may still reject a text that passes here.
        if (text.string.size() + 1 > 0x7FFF) throw Error(text.where, "VALUE \"" + name.narrow + "\" is too long");
        Node value = Named(name);
        value.type = kTypeText;
        value.valueLength = static_cast<uint16_t>(text.string.size() + 1);
        for (char16_t ch : text.string) Put16(value.value, static_cast<uint16_t>(ch));
        Put16(value.value, 0);
        table.children.push_back(std::move(value));
    }
    return table;
}

Node StringFileInfo(Compiler& c, const Token& key) {
    Node info = Named(key);
    Token open = BlockOpen(c, "BLOCK \"StringFileInfo\"");
    Token statement;
    while (NextStatement(c, open, "BLOCK \"StringFileInfo\"", &statement)) {
        if (c.IsKeyword(statement, "VALUE"))
            throw Error(statement.where, "StringFileInfo holds string tables (BLOCK \"040904B0\" ...), not VALUE");
        Token table = Key(c, statement);
        // Checked before the table's body is parsed, so a repeated table is reported ahead of
        // errors inside it.
        CheckUnique(info.children, table, "string table");
        info.children.push_back(StringTable(c, table));
    }
    return info;
}

Node VarFileInfo(Compiler& c, const Token& key) {
    Node info = Named(key);
    Token open = BlockOpen(c, "BLOCK \"VarFileInfo\"");
    Token statement;
    while (NextStatement(c, open, "BLOCK \"VarFileInfo\"", &statement)) {
        if (c.IsKeyword(statement, "BLOCK"))
            throw Error(statement.where, "VarFileInfo holds VALUE statements only");
        Token name = Key(c, statement);
        CheckUnique(info.children, name, "VALUE");
        Node var = Named(name);
        // Binary, so the value length counts bytes. VALUE "Translation", 0x409, 1200 stores 09 04
        // B0 04 with value length 4.
        var.type = kTypeBinary;
        if (IsComma(c.Peek())) c.Next();
        // Reads at least one number, then one more after each comma. Each number picks its own
        // width, so WORDs and DWORDs can be mixed and are packed without padding between them.
        while (true) {
            Token t = c.Peek();
            if (t.kind == TokenKind::String)
                throw Error(t.where, "VALUE \"" + name.narrow + "\" in VarFileInfo takes numbers, not text");
            bool isLong = false;
            uint32_t v = Number(c, &isLong);
            if (isLong) {
                Put32(var.value, v);
            } else {
                // An error rather than a silent cut to 16 bits.
                if (v > 0xFFFF)
                    throw Error(t.where, "number " + std::to_string(v) + " does not fit a WORD (write it with L for a DWORD)");
                Put16(var.value, static_cast<uint16_t>(v));
            }
            if (!IsComma(c.Peek())) break;
            c.Next();
        }
        if (var.value.size() > 0xFFFF) throw Error(name.where, "VALUE \"" + name.narrow + "\" is too long");
        var.valueLength = static_cast<uint16_t>(var.value.size());
        info.children.push_back(std::move(var));
    }
    return info;
}

void CompileVersion(Compiler& c, const resimage::Id& name, const Token& keyword) {
    uint16_t language = c.ResourceOptions();

    // The fixed part, in any order, each statement once.
    uint32_t fileMs = 0, fileLs = 0, productMs = 0, productLs = 0;
    uint32_t flagsMask = 0, flags = 0, os = 0, fileType = 0, subtype = 0;
    struct Field {
        const char* keyword;
        uint32_t* value;
    };
    // The statements that take a single number, each tied to the local it fills. This table also
    // decides which keywords are known, so a new statement of this kind needs one entry here and
    // its place in the root's value.
    const Field fields[] = {{"FILEFLAGSMASK", &flagsMask}, {"FILEFLAGS", &flags}, {"FILEOS", &os},
                            {"FILETYPE", &fileType}, {"FILESUBTYPE", &subtype}};
    std::map<std::string, int> seen;  // keyword -> line
    while (true) {
        Token t = c.Peek();
        // Tested before the identifier branch, because BEGIN would otherwise be taken for an
        // unknown statement. The token stays unread for BlockOpen.
        if (c.AtBlockStart(t)) break;
        if (t.kind == TokenKind::End) throw Error(keyword.where, "VERSIONINFO without BEGIN");
        if (t.kind != TokenKind::Identifier)
            throw Error(t.where, "expected a VERSIONINFO statement or BEGIN, found " + Describe(t));
        std::string k = Upper(t.text);
        c.Next();
        // emplace keeps an existing entry, so on a repeat `at->second` is still the line of the
        // first statement.
        auto [at, first] = seen.emplace(k, t.where.line);
        bool known = k == "FILEVERSION" || k == "PRODUCTVERSION";
        for (const Field& f : fields) known = known || k == f.keyword;
        if (!known) throw Error(t.where, "unknown VERSIONINFO statement " + t.text);
        if (!first) throw Error(t.where, k + " given twice (first at line " + std::to_string(at->second) + ")");
        if (k == "FILEVERSION") {
            VersionParts(c, t, &fileMs, &fileLs);
        } else if (k == "PRODUCTVERSION") {
            VersionParts(c, t, &productMs, &productLs);
        } else {
            for (const Field& f : fields)
                if (k == f.keyword) *f.value = Number(c);
        }
    }

    Node root;
    root.key = u"VS_VERSION_INFO";
    root.where = keyword.where;
    root.type = kTypeBinary;
    root.valueLength = kFixedSize;
    // The order is that of the VS_FIXEDFILEINFO members and must not change; readers find the
    // fields by offset. The two closing zeros are the high and low halves of the date.
    for (uint32_t v : {kFixedSignature, kFixedStrucVersion, fileMs, fileLs, productMs, productLs, flagsMask, flags,
                       os, fileType, subtype, 0u, 0u})  // the file date is never set by rc
        Put32(root.value, v);

    Token open = BlockOpen(c, "the VERSIONINFO statements");
    Token statement;
    while (NextStatement(c, open, "VERSIONINFO", &statement)) {
        if (c.IsKeyword(statement, "VALUE"))
            throw Error(statement.where, "a VALUE belongs in BLOCK \"StringFileInfo\" or BLOCK \"VarFileInfo\"");
        Token key = Key(c, statement);
        // Compared in upper case, so "stringfileinfo" is accepted too, though the key is written
        // with the case of the source.
        std::string k = Upper(key.narrow);
        if (k != "STRINGFILEINFO" && k != "VARFILEINFO")
            throw Error(key.where, "BLOCK \"" + key.narrow + "\" is neither \"StringFileInfo\" nor \"VarFileInfo\"");
        // CheckUnique would miss a repeat that differs only in case, so the keys are compared in
        // upper case here.
        for (const Node& n : root.children)
            if (Upper(resimage::Utf16ToUtf8(n.key)) == k)
                throw Error(key.where, "BLOCK \"" + key.narrow + "\" given twice (first at line " +
                                           std::to_string(n.where.line) + ")");
        root.children.push_back(k == "STRINGFILEINFO" ? StringFileInfo(c, key) : VarFileInfo(c, key));
    }

    // <winver.h> names the block VS_VERSION_INFO, which is 1; the name reaches us as text.
    resimage::Id id = name;
    // Other names and numeric ids pass through unchanged.
    if (!name.isNumber && name.name == u"VS_VERSION_INFO") id = resimage::Id::Number(1);
    // Starts empty, as the alignment in Write counts from the front of this vector.
    std::vector<uint8_t> data;
    Write(root, data);
    c.Add(resimage::Id::Number(kRtVersion), id, language, std::move(data), keyword.where);
}

}  // namespace

void AddVersionHandlers(Compiler& c) {
    c.handlers["VERSIONINFO"] = [](Compiler& compiler, const resimage::Id& name, const Token& type) {
        CompileVersion(compiler, name, type);
    };
    // The keyword has to leave this set as well as gain a handler, since the set lists the types
    // that are reported as errors.
    c.unsupported.erase("VERSIONINFO");
}

}  // namespace rc
