// What the benchmarks share: the default machine with the linked library loaded, once for
// the whole run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "tests/support/linked_driver.h"

namespace bench {

// CPU time of the process, in seconds: what a render costs on a machine that others share.
inline double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The library on a fresh default machine whose kernel driver runs; ends the run with a
// message when the machine cannot be made.
inline host::Driver* TheDriver() {
    static std::unique_ptr<host::Driver> driver = [] {
        std::string error;
        std::unique_ptr<host::Driver> d;
        if (support::SetUpKernelMachine(kernel::DefaultCardText(), true, true, &error)) {
            d = support::LoadLinkedDriver(&error);
        }
        if (!d) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            std::exit(1);
        }
        return d;
    }();
    return driver.get();
}

}  // namespace bench
