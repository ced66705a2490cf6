// What the benchmarks share: the default machine with the linked library loaded, once for
// the whole run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/linked_driver.h"

namespace bench {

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
