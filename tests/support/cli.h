// Runs the `corvex` command as a person does, on a state folder of the test's own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kernel/kernel.h"

namespace support {

namespace fs = std::filesystem;

// The default card with `key` set to `value`, written as the user writes card.txt.
inline std::string CardWith(const std::string& key, const std::string& value) {
    std::string text = kernel::DefaultCardText();
    size_t at = text.find("\n" + key + " = ");
    if (at == std::string::npos) return text + key + " = " + value + "\n";
    size_t end = text.find('\n', at + 1);
    return text.substr(0, at + 1) + key + " = " + value + text.substr(end);
}

struct CliRun {
    int exitCode;
    std::string output;
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        corvex_ = (fs::path(CORVEX_DRIVER_MODULE).parent_path() / "corvex").string();
        ASSERT_TRUE(fs::exists(corvex_)) << corvex_ << " is built with the driver";
        state_ = fs::temp_directory_path() /
                 ("corvex-cli-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(state_);
    }
    void TearDown() override { fs::remove_all(state_); }

    // `corvex --state FOLDER ARGUMENTS`, with `input` on its standard input.
    CliRun Corvex(const std::string& arguments, const std::string& input = "") {
        return Run("--state " + state_.string() + " " + arguments, input);
    }
    // `corvex ARGUMENTS` on the embedded default machine.
    CliRun CorvexOnDefaultMachine(const std::string& arguments) { return Run(arguments, ""); }

    CliRun Run(const std::string& arguments, const std::string& input) {
        fs::path in = state_.string() + ".in";
        std::ofstream(in) << input;
        std::string command = corvex_ + " " + arguments + " < " + in.string() + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
        int status = ::pclose(pipe);
        fs::remove(in);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }
    std::string Registry() {
        std::ifstream file(state_ / "registry.reg");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string corvex_;
    fs::path state_;
};

}  // namespace support
