// What the fault sweeps share: the failure injectors of the platform by name, and result
// codes printed by name.
#pragma once

#include <string>
#include "tests/support/result_names.h"

#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/win32.h"

namespace sweep {

// One of the platform's "fail the n-th creation from now" switches.
struct Injector {
    const char* name;
    void (*arm)(unsigned nth);  // 0 switches it off
    bool (*pending)();          // the armed failure has not happened yet
};

inline const Injector kInjectors[] = {
    {"heap allocation", sim::HeapFailNth, sim::HeapFailPending},
    {"event", sim::EventFailNth, sim::EventFailPending},
    {"thread", sim::ThreadFailNth, sim::ThreadFailPending},
    {"global memory", sim::GlobalFailNth, sim::GlobalFailPending},
};

// No path of the library makes anywhere near this many objects of one kind.
constexpr unsigned kMostCreations = 400;

// By name where it has one, else the number.
inline std::string ResultName(DWORD result) {
    const std::string name = support::MmResultName(result);
    return name == "(other)" ? std::to_string(result) : name;
}

// A result that must be one of `allowed`, reported by name.
inline ::testing::AssertionResult OneOf(DWORD result, std::initializer_list<DWORD> allowed) {
    for (DWORD a : allowed) {
        if (a == result) return ::testing::AssertionSuccess();
    }
    std::string names;
    for (DWORD a : allowed) names += (names.empty() ? "" : ", ") + ResultName(a);
    return ::testing::AssertionFailure() << "answered " << ResultName(result) << ", not one of " << names;
}

}  // namespace sweep
