// cvxrc: compiles the driver's .rc file into the resource image of the Linux build.
//   cvxrc corvex32.rc -o corvex32.res [-I dir]... [-D NAME[=value]]...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "rc.h"

namespace {

// Turns the command line into one run of preprocessor, compiler and image writer. The options are
// gathered first, so definitions and include directories may come before or after the input name.
// The image is complete in memory before the disk is touched, and an rc::Error on the way ends in
// a message and exit code 1. Usage takes its stream as a parameter because requested help goes to
// standard output and a bad command line to standard error.
void Usage(std::ostream& out) {
    out << "usage: cvxrc INPUT.rc -o OUTPUT.res [-I DIR]... [-D NAME[=VALUE]]...\n"
           "Compiles the .rc subset of the Corvex driver into a resource image.\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    std::vector<std::string> includeDirs;
    std::vector<std::pair<std::string, std::string>> defines;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the value joined to the option, as in -Idir, or else the next argument, moving i
        // past it.
        auto value = [&](const char* opt) -> std::string {
            if (a.size() > 2) return a.substr(2);
            if (i + 1 >= argc) {
                std::cerr << "cvxrc: " << opt << " needs a value\n";
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            Usage(std::cout);
            return 0;
        } else if (a.rfind("-o", 0) == 0) {
            output = value("-o");
        } else if (a.rfind("-I", 0) == 0) {
            includeDirs.push_back(value("-I"));
        } else if (a.rfind("-D", 0) == 0) {
            std::string d = value("-D");
            size_t eq = d.find('=');
            // Splits at the first equals sign: A=b=c defines A as b=c, A= defines it as empty, and
            // a bare A becomes 1.
            defines.emplace_back(d.substr(0, eq), eq == std::string::npos ? "1" : d.substr(eq + 1));
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "cvxrc: unknown option " << a << "\n";
            return 1;
        } else if (input.empty()) {
            input = a;
        } else {
            std::cerr << "cvxrc: more than one input file\n";
            return 1;
        }
    }
    if (input.empty() || output.empty()) {
        Usage(std::cerr);
        return 1;
    }
    try {
        rc::Preprocessor pp(includeDirs);
        // Definitions go in before the input is opened.
        for (const auto& [name, body] : defines) pp.Define(name, body);
        pp.Open(input);
        rc::Compiler compiler(pp);
        compiler.Run();
        std::vector<uint8_t> image = resimage::Write(compiler.Result());
        // Write beside the target and rename, so a failed run never leaves half an image.
        std::string temp = output + ".tmp";
        {
            // The inner block closes the stream, and so flushes it, before the rename.
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
            if (!out) throw rc::Error(output + ": cannot write");
        }
        std::error_code ec;
        // The error_code form reports failure without throwing, which leaves room to delete the
        // temporary file first.
        std::filesystem::rename(temp, output, ec);
        if (ec) {
            std::remove(temp.c_str());
            throw rc::Error(output + ": cannot write: " + ec.message());
        }
    } catch (const rc::Error& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
