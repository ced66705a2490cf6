// The command line of every subcommand: the input's lines are the arguments of `corvex`
// (the command's own main, run in this process), with @NAME standing for a file of the
// fuzzer's scratch folder: @song (a MIDI file), @wav (a WAV file), @changes (a list of mixer
// changes), @out and @out2 (files to write), @dir (a folder to write into), @state (a state
// folder, installed and configured, fresh for every input), @empty (an empty state folder),
// @null (/dev/null), @zero (/dev/zero), @missing (a name nothing has).
//
// Property: whatever the arguments, the command ends with 0, 1 or 2, never a crash. Lines
// that name other paths (holding a '/') are not run, so that the fuzzer writes only into
// its scratch folder; lengths asked of a recording or a render are cut to half a second, so
// that one input costs what a fuzzer can afford (the bounds of the lengths are the
// options' own, which see the lengths as typed first). A bare name the command writes lands
// in the folder the fuzzer runs in (fuzz/run.sh runs it in a scratch folder of its own).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/host.h"

int CorvexMain(int argc, char** argv);

namespace {

namespace fs = std::filesystem;

constexpr size_t kMostArguments = 32;
constexpr double kMostSeconds = 0.5;

const fs::path& Scratch() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/corvex-fuzz-cli.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        return fs::path(made);
    }();
    return folder;
}

void RunQuietly(std::vector<std::string> arguments, int* code) {
    std::vector<char*> argv;
    static std::string name = "corvex";
    argv.push_back(name.data());
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    *code = CorvexMain(static_cast<int>(argv.size() - 1), argv.data());
    std::fflush(stdout);
}

// The scratch folder and the installed state every input starts from.
void SetUp() {
    static bool done = false;
    if (done) return;
    done = true;
    // No sound server of this machine is found, so that a live subcommand fails at once.
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_DEFAULT_SERVER", "corvex-fuzz-nobody", 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/corvex-fuzz", 1);
    setenv("ALSA_CONFIG_PATH", "/nonexistent/corvex-fuzz", 1);
    // Every command loads the driver library and frees it again; kept loaded from here on,
    // its coverage counters stay where the fuzzer counts them.
    if (!dlopen(host::InstalledDriverLibrary().c_str(), RTLD_NOW | RTLD_NODELETE)) {
        std::fprintf(stderr, "cli: %s\n", dlerror());
        std::exit(1);
    }
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout)) std::abort();
    const fs::path& scratch = Scratch();
    fs::copy_file(std::string(CORVEX_SOURCE_DIR) + "/smf/demo.mid", scratch / "song.mid");
    fs::copy_file(std::string(CORVEX_SOURCE_DIR) + "/fuzz/corpus/wavfile/mono16-22050.wav", scratch / "raw.wav");
    {
        // The wavfile seed without its first byte (the shape the wavfile target takes).
        std::FILE* in = std::fopen((scratch / "raw.wav").c_str(), "rb");
        std::FILE* out = std::fopen((scratch / "sound.wav").c_str(), "wb");
        if (!in || !out) std::abort();
        std::fgetc(in);
        for (int c; (c = std::fgetc(in)) != EOF;) std::fputc(c, out);
        std::fclose(in);
        std::fclose(out);
    }
    std::FILE* changes = std::fopen((scratch / "changes.txt").c_str(), "w");
    if (!changes) std::abort();
    std::fputs("Master Mute on\nWave Out Volume Level 40000,20000\nLoudness 5\n", changes);
    std::fclose(changes);
    int code = 0;
    RunQuietly({"--state", (scratch / "template").string(), "install", "--yes"}, &code);
    if (code != 0) {
        std::fprintf(stderr, "cli: the template state folder does not install (%d)\n", code);
        std::exit(1);
    }
}

// Each input's own files: the state copied fresh, what the last input wrote gone.
std::map<std::string, std::string> FreshFiles() {
    const fs::path& scratch = Scratch();
    for (const char* name : {"state", "empty", "dir", "out.wav", "out2.wav", "missing"}) fs::remove_all(scratch / name);
    fs::copy(scratch / "template", scratch / "state", fs::copy_options::recursive);
    fs::create_directory(scratch / "empty");
    return {{"@song", (scratch / "song.mid").string()},  {"@wav", (scratch / "sound.wav").string()},
            {"@changes", (scratch / "changes.txt").string()}, {"@out", (scratch / "out.wav").string()},
            {"@out2", (scratch / "out2.wav").string()},  {"@dir", (scratch / "dir").string()},
            {"@state", (scratch / "state").string()},    {"@empty", (scratch / "empty").string()},
            {"@null", "/dev/null"},                      {"@zero", "/dev/zero"},
            {"@missing", (scratch / "missing").string()}};
}

bool IsLength(const std::string& option) { return option == "--seconds" || option == "--tail"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetUp();
    std::vector<std::string> arguments;
    std::string line;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n') {
            line += static_cast<char>(data[i]);
            continue;
        }
        if (line.find('/') != std::string::npos || line.find('\0') != std::string::npos) return 0;
        arguments.push_back(line);
        line.clear();
        if (arguments.size() > kMostArguments) return 0;
    }
    if (!arguments.empty() && arguments.back().empty()) arguments.pop_back();
    const std::map<std::string, std::string> files = FreshFiles();
    for (size_t i = 0; i < arguments.size(); ++i) {
        auto file = files.find(arguments[i]);
        if (file != files.end()) arguments[i] = file->second;
        if (i > 0 && IsLength(arguments[i - 1])) {
            char* end = nullptr;
            const double value = std::strtod(arguments[i].c_str(), &end);
            if (end != arguments[i].c_str() && *end == '\0' && value > kMostSeconds && value <= 604800) {
                arguments[i] = std::to_string(kMostSeconds);
            }
        }
    }
    int code = -1;
    RunQuietly(arguments, &code);
    std::string shown;
    for (const std::string& a : arguments) shown += " " + a;
    FUZZ_CHECK(code == 0 || code == 1 || code == 2, "corvex%s exited with %d", shown.c_str(), code);
    return 0;
}
