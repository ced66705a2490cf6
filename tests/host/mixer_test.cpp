// `corvex mixer set` as a person types it: a value the control cannot take is refused
// in one line, before it reaches the driver, and the machine keeps what it had.

#include <clocale>
#include <cstring>
#include <cwchar>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "host/mixer_lines.h"
#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;

// Two complaints about a single command would leave two newlines and fail this check, as would an
// error that is not closed by a newline.
bool IsOneErrorLine(const std::string& output) {
    return output.rfind("corvex: ", 0) == 0 && std::count(output.begin(), output.end(), '\n') == 1;
}

class MixerCli : public Cli {
protected:
    // Installing and configuring happen before each test, so every body starts with a mixer that
    // answers and a registry that can be compared.
    void SetUp() override {
        Cli::SetUp();
        ASSERT_EQ(Corvex("install").exitCode, 0);
        ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    }
};

TEST_F(MixerCli, ValueTheControlCannotTakeIsRefusedAndChangesNothing) {
    struct Case {
        const char* name;
        const char* value;
        const char* says;
    };
    // The rows go through different refusals: range, percentage, number syntax, number of values,
    // switch words, list items, and controls that are read-only, unavailable or unknown. "70000,1"
    // must name 70000 alone, not the pair, and "1," fails because nothing follows the comma. "ZV
    // port enable" is a name the mixer knows but this card lacks, so its message differs from the
    // one for "Loudness", which it does not know.
    const Case cases[] = {
        {"Master Volume Level", "-5", "-5 is outside 0..65535"},  // not the loudest setting
        {"Master Volume Level", "65536", "65536 is outside 0..65535"},
        {"Master Volume Level", "70000,1", "70000 is outside 0..65535"},
        {"Master Volume Level", "101%", "not between 0% and 100%"},
        {"Master Volume Level", "-1%", "not between 0% and 100%"},
        {"Master Volume Level", "1,", "is not a number"},
        {"Master Volume Level", "loud", "is not a number"},
        {"Master Volume Level", "1,2,3", "takes 2 value(s), not 3"},
        {"Master Mute", "maybe", "a switch is on or off"},
        {"Wave Input Mux", "Radio", "is not one of"},
        {"Wave Output Meter", "3", "a meter can only be read"},
        {"ZV port enable", "on", "not available on this card"},
        {"Loudness", "50%", "(corvex mixer lists them)"},
    };
    // One snapshot is taken before the loop and compared after it, so a change made by any of the
    // refused commands shows up at the end.
    const std::string before = Registry();
    for (const Case& c : cases) {
        // Only the name is quoted, so a value added to the table must not contain a space.
        CliRun run = Corvex(std::string("mixer set \"") + c.name + "\" " + c.value);
        EXPECT_EQ(run.exitCode, 1) << c.name << " " << c.value << "\n" << run.output;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << c.name << " " << c.value << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << " " << c.value << "\n" << run.output;
    }
    EXPECT_EQ(Registry(), before);
}

TEST_F(MixerCli, ValuesAtTheBoundsAreSetAndKept) {
    // The order matters: "0x10,65535" comes last because the listing below shows what the last
    // command left. Its two channels differ, so a swapped or shared channel would show.
    for (const char* value : {"0", "65535", "0%", "100%", "0x10,65535"}) {
        CliRun run = Corvex(std::string("mixer set \"Master Volume Level\" ") + value);
        EXPECT_EQ(run.exitCode, 0) << value << "\n" << run.output;
    }
    // This is a separate run, so it can only show 16 (0x10) and 65535 if the last set was kept
    // after its own run ended.
    CliRun list = Corvex("mixer");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("16, 65535  [0..65535]"), std::string::npos) << list.output;
}

// `corvex mixer apply`: each change, then the notifications it caused in the order they
// came; a change to what the control already holds brings none, and a shared volume tells
// of its change through the same notifications.
TEST_F(MixerCli, ApplyPrintsEachChangeWithTheNotificationsItCaused) {
    // The carriage return after "CD Audio" must not become part of the item's name. The second
    // "Master Mute on" is there on purpose, as the change that changes nothing.
    std::ofstream(state_ / "changes.txt") << "# comments and blank lines are skipped\n\n"
                                             "Wave Input Mux CD Audio\r\n"
                                             "Master Mute on\n"
                                             "Master Mute on\n"
                                             "Wave Out Volume Level 40000,20000\n";
    CliRun run = Corvex("mixer apply " + (state_ / "changes.txt").string());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The whole output is compared, so an extra, missing or reordered line fails. Choosing CD
    // Audio turns the Microphone line inactive and then the CD Audio line active, which means
    // Microphone was selected before. Muting turns the Volume Control line inactive. The repeated
    // mute prints its own line with no notification under it, and the volume change brings a
    // control notification but no line notification.
    EXPECT_EQ(run.output,
              "Recording Control/Wave Input Mux = CD Audio  [Line, Microphone, CD Audio, LoopBack]\n"
              "control changed: Recording Control/Wave Input Mux = CD Audio  [Line, Microphone, CD Audio, LoopBack]\n"
              "line changed: Microphone (inactive)\n"
              "line changed: CD Audio (active)\n"
              "Volume Control/Master Mute = on\n"
              "control changed: Volume Control/Master Mute = on\n"
              "line changed: Volume Control (inactive)\n"
              "Volume Control/Master Mute = on\n"
              "Volume Control/Wave/Wave Out Volume Level = 40000, 20000  [0..65535]\n"
              "control changed: Volume Control/Wave/Wave Out Volume Level = 40000, 20000  [0..65535]\n");
    // The listing pads names into a column instead of writing " = ", so the run of spaces belongs
    // to the expected text.
    CliRun list = Corvex("mixer");
    EXPECT_NE(list.output.find("Wave Out Volume Level        40000, 20000"), std::string::npos) << list.output;
}

// A line that cannot be applied is said and fails the run, and the lines after it still
// apply.
TEST_F(MixerCli, ApplyGoesOnAfterALineItCannotApply) {
    // The first three lines fail in different ways: an unknown control, a name without a value,
    // and a value the switch does not take. The good line comes last so that its effect proves the
    // run got past all of them.
    std::ofstream(state_ / "changes.txt") << "Loudness 5\n"
                                             "Master Mute\n"
                                             "Master Mute maybe\n"
                                             "Microphone Mute off\n";
    CliRun run = Corvex("mixer apply " + (state_ / "changes.txt").string());
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // Each text is searched for on its own, so this loop does not check their order. The
    // Microphone line becoming active shows that the last line really changed the mute and did not
    // merely repeat it.
    for (const char* says : {"no control named \"Loudness\"", "expected NAME VALUE, got \"Master Mute\"",
                             "a switch is on or off", "Volume Control/Microphone/Microphone Mute = off",
                             "line changed: Microphone (active)"}) {
        EXPECT_NE(run.output.find(says), std::string::npos) << says << "\n" << run.output;
    }
    // A changes file that does not exist fails the run with the same code as a line that cannot be
    // applied.
    EXPECT_EQ(Corvex("mixer apply " + (state_ / "none.txt").string()).exitCode, 1);
}

// What is not a list of changes is refused in one line and changes nothing: a folder (which
// once applied nothing and exited 0), a device that never ends, a file past 1 MB. A line with
// a long run of blanks between name and value applies.
TEST_F(MixerCli, ApplyReadsOnlyFilesAndPipesOfAtMostAMegabyte) {
    ASSERT_EQ(Corvex("mixer set \"Master Mute\" off").exitCode, 0);
    {
        std::ofstream big(state_ / "big.txt");
        big << "Master Mute on\n" << std::string(1 << 20, '#') << "\n";
    }
    const struct {
        std::string path;
        const char* says;
    } kRefused[] = {
        {state_.string(), ": a folder, not a list of mixer changes"},
        {".", ": a folder, not a list of mixer changes"},
        {"/dev/zero", ": not a regular file or a pipe, so not a list of mixer changes"},
        {(state_ / "big.txt").string(), ": larger than 1 MB, the most taken for a list of mixer changes"},
    };
    for (const auto& c : kRefused) {
        CliRun run = Corvex("mixer apply " + c.path);
        EXPECT_EQ(run.exitCode, 1) << c.path;
        EXPECT_EQ(run.output, "corvex: " + c.path + c.says + "\n");
    }
    EXPECT_NE(Corvex("mixer").output.find("Master Mute                  off"), std::string::npos);

    std::ofstream(state_ / "changes.txt") << "Master Mute" << std::string(200000, ' ') << "on\n"
                                          << "Master Volume Level\t \t" << std::string(100000, '\t') << "1000\n";
    CliRun run = Corvex("mixer apply " + (state_ / "changes.txt").string());
    EXPECT_EQ(run.exitCode, 0) << run.output.substr(0, 400);
    EXPECT_NE(run.output.find("Volume Control/Master Mute = on\n"), std::string::npos) << run.output.substr(0, 400);
    EXPECT_NE(run.output.find("Volume Control/Master Volume Level = 1000, 1000"), std::string::npos)
        << run.output.substr(0, 400);
    run = Corvex("mixer apply /dev/stdin", "Master Mute off\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Volume Control/Master Mute = off\n"), std::string::npos) << run.output;
}

// --lang names the mixer as the library does in that language.
TEST_F(MixerCli, LangShowsTheNamesOfThatLanguage) {
    struct Case {
        const char* lang;
        const char* first;
    };
    // A language can be given by tag or by number: "0x411" has to show the same title as "ja".
    const Case cases[] = {{"en", "Corvex Mixer\n"}, {"de", "Corvex-Mixer\n"}, {"fr", "Mixeur Corvex\n"},
                          {"ja", "Corvex \u30df\u30ad\u30b5\u30fc\n"}, {"0x411", "Corvex \u30df\u30ad\u30b5\u30fc\n"}};
    for (const Case& c : cases) {
        CliRun run = Corvex(std::string("mixer --lang ") + c.lang);
        EXPECT_EQ(run.exitCode, 0) << c.lang << "\n" << run.output;
        // Searching back from position 0 matches only at the very start. The newline in each
        // expected title makes it the whole first line, so a longer title would not pass.
        EXPECT_EQ(run.output.rfind(c.first, 0), 0u) << c.lang << "\n" << run.output;
    }
    CliRun bad = Corvex("mixer --lang klingon");
    // An unknown language counts as a command line mistake and ends with 2, while a refused mixer
    // value ends with 1.
    EXPECT_EQ(bad.exitCode, 2) << bad.output;
    EXPECT_TRUE(IsOneErrorLine(bad.output)) << bad.output;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The listing in German and Japanese: every name that fits its column is padded to the
// same width on the terminal as in English (by columns, not bytes: "3D-H\u00f6hen" has an
// umlaut of two bytes, a Japanese character takes two columns in three bytes), and the
// words the listing adds come in the names' language, never in English.
TEST_F(MixerCli, ColumnsLineUpAndTheAddedWordsFollowTheNamesLanguage) {
    struct Words {
        const char* active;
        const char* inactive;
        const char* notAvailable;
    };
    struct Case {
        const char* lang;
        Words words;
        const char* sample;  // a line whose bytes and columns differ
    };
    const Words english = {"(active)", "(inactive)", "(not available on this card)"};
    const Case cases[] = {
        {"de", {"(aktiv)", "(inaktiv)", "(auf dieser Karte nicht verf\u00fcgbar)"},
         "    3D-H\u00f6hen                     0  [0..65535]"},
        {"ja", {"(\u6709\u52b9)", "(\u7121\u52b9)", "(\u3053\u306e\u30ab\u30fc\u30c9\u3067\u306f\u4f7f\u7528\u3067\u304d\u307e\u305b\u3093)"},
         "    \u30de\u30b9\u30bf \u30df\u30e5\u30fc\u30c8              off"},
    };
    CliRun en = Corvex("mixer --lang en");
    ASSERT_EQ(en.exitCode, 0) << en.output;
    const std::vector<std::string> enLines = Lines(en.output);
    for (const Case& c : cases) {
        CliRun run = Corvex(std::string("mixer --lang ") + c.lang);
        ASSERT_EQ(run.exitCode, 0) << c.lang << "\n" << run.output;
        const std::vector<std::string> lines = Lines(run.output);
        ASSERT_EQ(lines.size(), enLines.size()) << c.lang << "\n" << run.output;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.sample), lines.end()) << c.lang << "\n" << run.output;
        int fitting = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& enLine = enLines[i];
            const std::string& line = lines[i];
            if (enLine.rfind("    ", 0) != 0) {  // a mixer, destination or source line: its state
                for (const auto& [from, to] : {std::pair{english.active, c.words.active},
                                               std::pair{english.inactive, c.words.inactive}}) {
                    if (enLine.size() > std::strlen(from) && enLine.compare(enLine.size() - std::strlen(from),
                                                                             std::string::npos, from) == 0) {
                        EXPECT_EQ(line.compare(line.size() - std::strlen(to), std::string::npos, to), 0)
                            << c.lang << ": " << line;
                    }
                }
                continue;
            }
            // A control: the English names all fit, so their value starts at column 33.
            ASSERT_GE(enLine.size(), 33u) << enLine;
            ASSERT_EQ(enLine[32], ' ') << enLine;
            std::string value = enLine.substr(33);
            if (value.find(", Microphone, ") != std::string::npos) continue;  // a list: its items translated
            if (value == english.notAvailable) value = c.words.notAvailable;
            ASSERT_GT(line.size(), value.size()) << c.lang << ": " << line;
            EXPECT_EQ(line.compare(line.size() - value.size(), std::string::npos, value), 0)
                << c.lang << ": " << line << "\n  value: " << value;
            const std::string head = line.substr(0, line.size() - value.size() - 1);
            const std::string name = head.substr(0, head.find_last_not_of(' ') + 1);
            if (host::DisplayWidth(name) < 32) {
                ++fitting;
                EXPECT_EQ(host::DisplayWidth(head), 32u) << c.lang << ": " << line;
            }
        }
        EXPECT_GT(fitting, 10) << c.lang << "\n" << run.output;
        EXPECT_EQ(run.output.find("(active)"), std::string::npos) << c.lang << "\n" << run.output;
    }
}

// The columns counted for the padding are those a terminal in a UTF-8 locale gives every
// character of every language's listing (the C library's wcwidth), and a combining accent
// takes none.
TEST_F(MixerCli, DisplayWidthIsTheTerminalsForEveryCharacterOfTheListings) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::set<std::string> characters;
    for (const char* lang : {"en", "de", "es", "fr", "it", "ja"}) {
        CliRun run = Corvex(std::string("mixer --lang ") + lang);
        ASSERT_EQ(run.exitCode, 0) << lang << "\n" << run.output;
        const std::string& text = run.output;
        for (size_t i = 0; i < text.size();) {
            const unsigned char lead = static_cast<unsigned char>(text[i]);
            const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            if (lead >= 0x20) characters.insert(text.substr(i, length));
            i += length;
        }
    }
    EXPECT_GT(characters.size(), 80u);
    for (const std::string& character : characters) {
        wchar_t wide = 0;
        std::mbstate_t state{};
        ASSERT_EQ(std::mbrtowc(&wide, character.data(), character.size(), &state), character.size()) << character;
        EXPECT_EQ(static_cast<int>(host::DisplayWidth(character)), wcwidth(wide))
            << character << " U+" << std::hex << static_cast<unsigned>(wide);
    }
    EXPECT_EQ(host::DisplayWidth("e\u0301t\u00e9"), 3u);  // a combining accent, then a precomposed one
    EXPECT_EQ(host::DisplayWidth("\uff8f\uff7d\uff80"), 3u);   // half-width katakana
    EXPECT_EQ(host::DisplayWidth("\u30de\u30b9\u30bf"), 6u);   // their full-width forms
    EXPECT_EQ(host::DisplayWidth("\U00020B9F"), 2u);              // beyond the first plane
}

}  // namespace
