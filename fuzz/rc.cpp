// Resource scripts for the resource compiler of the Linux build: any text either compiles
// to an image that the platform's resource reader takes, or ends with one error line that
// names the file and line.
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/sim/resimage.h"
#include "tools/rc/rc.h"

namespace {

// The script is written to a folder of its own; includes and data files resolve there.
// Names that leave it for devices of the machine (an endless /dev/zero) are not scripts.
bool NamesTheMachine(const std::string& text) {
    for (const char* name : {"/dev", "/proc", "/sys", "dev/", "proc/", "sys/"}) {
        if (text.find(name) != std::string::npos) return true;
    }
    return false;
}

const std::string& ScriptPath() {
    static const std::string path = [] {
        char folder[] = "/tmp/fuzz-rc-XXXXXX";
        if (mkdtemp(folder) == nullptr) std::abort();
        return std::string(folder) + "/input.rc";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (NamesTheMachine(text)) return 0;
    {
        std::ofstream out(ScriptPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    try {
        rc::Preprocessor pp({CORVEX_SOURCE_DIR "/resources"});
        pp.Open(ScriptPath());
        rc::Compiler compiler(pp);
        compiler.Run();
        const std::vector<uint8_t> image = resimage::Write(compiler.Result());
        std::vector<resimage::Resource> back;
        std::string error;
        FUZZ_CHECK(resimage::Read(image.data(), image.size(), &back, &error), "the image does not read back: %s", error.c_str());
        FUZZ_CHECK(back.size() == compiler.Result().size(), "%zu resources written, %zu read back",
                   compiler.Result().size(), back.size());
    } catch (const rc::Error& e) {
        const std::string what = e.what();
        FUZZ_CHECK(!what.empty() && what.find('\n') == std::string::npos, "error text: %s", what.c_str());
    }
    return 0;
}
