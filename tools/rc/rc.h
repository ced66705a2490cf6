// cvxrc: the resource compiler of the Linux build. It reads the subset of the .rc language
// that the driver's resources use and writes the resource image (platform/sim/resimage.h).
//
// Pipeline: the Preprocessor reads files line by line (comments, #include, #define,
// conditionals) and hands out tokens; the Compiler parses statements from them. Resource
// statements are dispatched by their type keyword through a table, so a new kind of
// resource (DIALOGEX, VERSIONINFO, ...) is one more handler: register it in the Compiler's
// constructor under its keyword, drop the keyword from kUnsupportedTypes (parse.cpp), read
// the statement with Next/Peek/NumberExpression/ResourceOptions and finish with Add.
// Resource data keeps the Win32 binary layout of its type (string blocks as Win32 stores
// them), so the platform reads it as Windows would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../platform/sim/resimage.h"

namespace rc {

struct Location {
    std::string file;
    int line = 0;
};

// Every error ends the compilation with one line "file:line: message".
class Error : public std::runtime_error {
public:
    Error(const Location& where, const std::string& what)
        : std::runtime_error(where.file + ":" + std::to_string(where.line) + ": " + what) {}
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

enum class TokenKind { End, Number, Identifier, String, Punct };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;         // identifier or punctuation as written
    uint32_t number = 0;      // Number
    bool isLong = false;      // Number with an L suffix
    bool isWide = false;      // String written L"..."
    std::u16string string;    // String, escapes decoded
    std::string narrow;       // String as source bytes (for narrow RCDATA strings)
    Location where;
};

struct Macro {
    std::string body;     // replacement text
    bool function = false;
    Location where;
};

// Reads source files and produces the token stream after preprocessing.
class Preprocessor {
public:
    Preprocessor(std::vector<std::string> includeDirs);
    void Define(const std::string& name, const std::string& body);
    void Open(const std::string& path);  // the main file
    Token Next();                        // End at the end of the main file
    const std::map<std::string, Macro>& Macros() const { return macros_; }
    // Tokenizes a piece of text (a macro body or a directive's rest) on its own.
    std::vector<Token> Tokenize(const std::string& text, const Location& where);
    std::string ResolveFile(const std::string& name, const Location& where) const;

private:
    struct Conditional {
        bool active;      // this branch is taken
        bool anyTaken;    // some branch of this #if has been taken
        bool parentActive;
        bool sawElse;
        Location where;
    };
    struct Source {
        std::string path;
        std::string dir;
        std::vector<std::string> lines;
        size_t next = 0;  // index of the next line to read
        bool directivesOnly = false;
        size_t conditionalDepth = 0;
        bool inComment = false;
    };

    bool ReadLine();  // fills pending_ with the tokens of the next active line
    void Directive(Source& src, const std::string& text, const Location& where);
    bool Active() const;
    std::string StripComments(Source& src, const std::string& line);
    void Expand(std::vector<Token>& out, const Token& t, std::set<std::string>& expanding);
    uint32_t EvalCondition(const std::string& text, const Location& where);
    void PushFile(const std::string& path, const Location& from);

    std::vector<std::string> includeDirs_;
    std::map<std::string, Macro> macros_;
    std::vector<Source> sources_;
    std::vector<Conditional> conditionals_;
    std::vector<Token> pending_;
    size_t pendingPos_ = 0;
    bool utf8_ = false;  // #pragma code_page(65001) seen
    Location lastWhere_;  // where the end of input is reported
};

// Evaluates a constant expression over tokens, C precedence; identifiers that are not
// macros count as 0 only where `undefinedIsZero` (in #if).
uint32_t Evaluate(const std::vector<Token>& tokens, size_t& pos, bool undefinedIsZero,
                  const Location& where);

class Compiler;
// A resource statement handler: called after "name TYPE" with the resource's name and
// the type token; reads the rest of the statement and adds the resource.
using ResourceHandler = std::function<void(Compiler&, const resimage::Id& name, const Token& type)>;

class Compiler {
public:
    explicit Compiler(Preprocessor& pp);
    void Run();
    std::vector<resimage::Resource> Result() const;

    // ---- For statement handlers ----
    Token Next();
    Token Peek();
    Token Expect(TokenKind kind, const char* what);
    bool IsKeyword(const Token& t, const char* keyword) const;
    bool AtBlockStart(const Token& t) const { return IsKeyword(t, "BEGIN") || (t.kind == TokenKind::Punct && t.text == "{"); }
    bool AtBlockEnd(const Token& t) const { return IsKeyword(t, "END") || (t.kind == TokenKind::Punct && t.text == "}"); }
    uint32_t NumberExpression();  // reads a constant expression
    // Memory flags and statement options before a resource body; returns the language.
    uint16_t ResourceOptions();
    void Add(const resimage::Id& type, const resimage::Id& name, uint16_t language,
             std::vector<uint8_t> data, const Location& where);
    std::string FileRelativeTo(const std::string& name, const Location& where) const;
    uint16_t Language() const { return language_; }

    // Keyword of a resource type -> handler. RCDATA is built in; others may be added.
    std::map<std::string, ResourceHandler> handlers;
    // Type keywords that exist in the .rc language but are not compiled (yet): an error.
    std::set<std::string> unsupported;

private:
    void Statement();
    void Language(const Location& where);
    void StringTable(const Token& keyword);
    void Resource(const Token& nameToken);

    Preprocessor& pp_;
    std::vector<Token> lookahead_;
    uint16_t language_;
    std::vector<resimage::Resource> resources_;
    std::vector<Location> resourceWhere_;
    // String tables: (language, block id) -> 16 strings, present flags, where defined.
    struct StringSlot {
        bool present = false;
        std::u16string text;
        Location where;
    };
    std::map<std::pair<uint16_t, uint16_t>, std::vector<StringSlot>> strings_;
};

// Built-in handler for binary resources: "file" or an inline BEGIN ... END data block.
void CompileBinary(Compiler& c, const resimage::Id& name, const resimage::Id& type);

// DIALOG resources (dialog.cpp).
void AddDialogHandlers(Compiler& c);

// VERSIONINFO resources (version.cpp).
void AddVersionHandlers(Compiler& c);

std::string Upper(const std::string& s);

}  // namespace rc
