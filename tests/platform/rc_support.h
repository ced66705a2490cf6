// Runs windres, as the build runs it on corvex32.rc, on resource scripts a test writes to a
// fresh folder of its own; the scripts may include rcnames.h for the system's names.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sim/sim.h"

struct RunResult {
    int exitCode;
    std::string errors;
};

// One folder per test, named `prefix`_pid_test so parallel runs never share one; removed
// again when the run goes out of scope.
class RcRun {
public:
    explicit RcRun(const std::string& prefix) {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               (prefix + "_" + std::to_string(getpid()) + "_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~RcRun() { std::filesystem::remove_all(dir_); }
    RcRun(const RcRun&) = delete;
    RcRun& operator=(const RcRun&) = delete;

    void Write(const std::string& name, const std::string& content) {
        std::filesystem::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    // Compiles `main` into Output(); reports the exit code and what windres printed on stderr.
    RunResult Compile(const std::string& main = "main.rc") {
        std::string cmd = "cd \"" + dir_.string() + "\" && \"" CORVEX_WINDRES "\" --preprocessor=\"" CORVEX_WINDRES_CPP
                          "\" --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED"
                          " -I \"" CORVEX_SOURCE_DIR "/resources\" -O res -i \"" + Path(main) + "\" -o \"" + Output() +
                          "\" 2> \"" + Path("stderr.txt") + "\"";
        int status = std::system(cmd.c_str());
        std::ifstream err(dir_ / "stderr.txt");
        std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    }
    std::string Output() const { return Path("out.res"); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// Registers the RES file at `path` as a module named `name`.
inline HMODULE RegisterImage(const std::string& path, const std::u16string& name) {
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(sim::ReadResourceImage(path, &image, &error)) << error;
    HMODULE m = sim::RegisterModule(name, image, {});
    EXPECT_NE(m, nullptr);
    return m;
}

// Compiles the run's main.rc and registers what came out as a module named `name`.
inline HMODULE CompileAndRegister(RcRun& rc, const std::u16string& name) {
    RunResult r = rc.Compile();
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    return RegisterImage(rc.Output(), name);
}
