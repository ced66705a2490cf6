// The install-and-configure and remove flows with every registry call, and every service
// manager call, failing in turn (access denied, not found, the database locked). A run
// that reached the failure and failed tells the user (a message, or the flow's error); and
// running the flow again without a
// failure, from whatever the failed run left behind, succeeds and ends in the same
// registry, value by value, as a clean run.
#include <algorithm>
#include <functional>
#include <vector>
#include <string>

#include "platform/sim/services.h"
#include "platform/sim/ui_agent.h"
#include "tests/support/config_fixture.h"
#include "tests/sweeps/sweep_support.h"

namespace {

struct CallInjector {
    const char* name;
    void (*arm)(unsigned nth, DWORD error);
    bool (*pending)();
    std::vector<DWORD> errors;
};

void ArmRegistry(unsigned nth, DWORD error) { sim::RegistryFailNth(nth, static_cast<LSTATUS>(error)); }

const CallInjector kCallInjectors[] = {
    {"registry call", ArmRegistry, sim::RegistryFailPending, {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND}},
    {"service manager call", sim::ServiceFailNth, sim::ServiceFailPending,
     {ERROR_ACCESS_DENIED, ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_DATABASE_LOCKED}},
};

constexpr unsigned kMostCalls = 2000;

// The registry as text, each key's values and the keys in name order: two registries with
// the same keys and values compare equal, whatever order they were written in.
std::string Canonical(const std::string& exported) {
    std::string joined;  // continuation lines ("\\" then a newline and indent) joined
    for (size_t i = 0; i < exported.size(); ++i) {
        if (exported[i] == '\\' && i + 1 < exported.size() && exported[i + 1] == '\n') {
            i += 1;
            while (i + 1 < exported.size() && exported[i + 1] == ' ') ++i;
            continue;
        }
        joined += exported[i];
    }
    std::vector<std::string> blocks;
    std::vector<std::string> lines;
    auto flush = [&] {
        if (lines.empty()) return;
        std::sort(lines.begin() + 1, lines.end());
        std::string block;
        for (const std::string& line : lines) block += line + "\n";
        blocks.push_back(block);
        lines.clear();
    };
    size_t start = 0;
    while (start < joined.size()) {
        size_t end = joined.find('\n', start);
        if (end == std::string::npos) end = joined.size();
        const std::string line = joined.substr(start, end - start);
        if (line.empty()) flush();
        else lines.push_back(line);
        start = end + 1;
    }
    flush();
    std::sort(blocks.begin(), blocks.end());
    std::string text;
    for (const std::string& block : blocks) text += block + "\n";
    return text;
}

std::string Registry() { return Canonical(sim::RegistryExport()); }

class ConfigFlowSweep : public support::ConfigTest {
protected:
    // The machine as the flow finds it: the registry, the card, a service manager that
    // remembers nothing of the run before, and the kernel driver running when it ran at
    // the start (a boot starts it).
    void Restore(const std::string& registry, const std::string& card, bool running) {
        std::string error;
        if (kernel::DriverRunning()) kernel::StopDriver(&error);
        sim::ResetServiceManager();
        kernel::Reset();
        ASSERT_TRUE(kernel::Card().Parse(card, &error)) << error;
        sim::RegistryClear();
        ASSERT_TRUE(sim::RegistryImport(registry, &error)) << error;
        if (running) {
            sim::BootServices();
            ASSERT_TRUE(kernel::DriverRunning());
        }
        sim::ClearMessageBoxLog();
    }

    // `flow` answers whether it succeeded, with its error text when not.
    void Sweep(const std::function<bool(std::string*)>& flow) {
        const std::string start = sim::RegistryExport();
        const std::string card = kernel::Card().Text();
        const bool running = kernel::DriverRunning();
        std::string why;
        ASSERT_TRUE(flow(&why)) << "the flow fails without any failure injected: " << why;
        const std::string clean = Registry();
        // A failed call the flow got through may have left its work done (a removal that
        // took a refused read for an absent value): the run after it then repeats the flow
        // on its own result, which ends where two clean runs in a row end.
        ASSERT_TRUE(flow(&why)) << "the flow fails when run twice: " << why;
        const std::string repeated = Registry();
        for (const CallInjector& injector : kCallInjectors) {
            for (DWORD error : injector.errors) {
                unsigned nth = 1;
                for (; nth <= kMostCalls; ++nth) {
                    SCOPED_TRACE(std::string(injector.name) + " " + std::to_string(nth) + " failing with " +
                                 std::to_string(error));
                    Restore(start, card, running);
                    injector.arm(nth, error);
                    why.clear();
                    const bool ok = flow(&why);
                    const bool reached = !injector.pending();
                    injector.arm(0, 0);
                    if (!reached) {
                        EXPECT_TRUE(ok) << "the flow failed with no failure reached: " << why;
                        EXPECT_EQ(Registry(), clean);
                        break;
                    }
                    // A flow may get through a failed write whose result it does not look at
                    // (the next run writes it); one that fails says so.
                    if (!ok) EXPECT_TRUE(!Messages().empty() || !why.empty()) << "the user is not told";
                    sim::ClearMessageBoxLog();
                    why.clear();
                    EXPECT_TRUE(flow(&why)) << "the run after the failure fails: " << why;
                    const std::string after = Registry();
                    if (!ok || after != repeated) {
                        EXPECT_EQ(after, clean) << "the run after the failure ends elsewhere";
                    }
                    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);
                    if (HasFailure()) return;  // one failing call says enough
                }
                EXPECT_LE(nth, kMostCalls);
                RecordProperty(std::string(injector.name) + " " + std::to_string(error), static_cast<int>(nth - 1));
            }
        }
    }

    bool InstallAndConfigure(std::string* why) { return host::InstallAndConfigureUnattended(*driver(), why); }
};

TEST_F(ConfigFlowSweep, InstallAndConfigureUnattended) {
    Sweep([this](std::string* why) { return InstallAndConfigure(why); });
}

// The removal of a configured legacy card whose kernel driver runs. Whatever it answers
// must be true: DRVCNF_OK only when no driver is left loaded (no restart needed); and a
// removal that could not stop the driver must not stand in the way of the next one.
TEST_F(ConfigFlowSweep, Remove) {
    std::string why;
    ASSERT_TRUE(InstallAndConfigure(&why)) << why;
    Sweep([this](std::string* why) {
        const LRESULT result = Send(DRV_REMOVE);
        if (result == DRVCNF_OK) {
            EXPECT_FALSE(kernel::DriverRunning()) << "DRVCNF_OK with the driver still loaded";
        }
        if (result == DRVCNF_CANCEL) *why = "DRV_REMOVE answered DRVCNF_CANCEL";
        return result != DRVCNF_CANCEL;
    });
}

}  // namespace

namespace {

// The same flow with the n-th heap block, event, thread or global-memory block failing:
// no crash, a failure the user is told of, the heap's live blocks back where a clean run
// leaves them, and the next run without a failure ends in a clean run's registry.
class ConfigCreationSweep : public ConfigFlowSweep {};

TEST_F(ConfigCreationSweep, InstallAndConfigureUnattended) {
    const std::string start = sim::RegistryExport();
    const std::string card = kernel::Card().Text();
    std::string why;
    ASSERT_TRUE(InstallAndConfigure(&why)) << why;
    const std::string clean = Registry();
    const size_t blocks = sim::HeapLiveBlocks();
    for (const sweep::Injector& injector : sweep::kInjectors) {
        unsigned nth = 1;
        for (; nth <= sweep::kMostCreations; ++nth) {
            SCOPED_TRACE(std::string(injector.name) + " " + std::to_string(nth) + " failing");
            Restore(start, card, false);
            injector.arm(nth);
            why.clear();
            const bool ok = InstallAndConfigure(&why);
            const bool reached = !injector.pending();
            injector.arm(0);
            if (!reached) {
                EXPECT_TRUE(ok) << why;
                break;
            }
            if (!ok) EXPECT_TRUE(!Messages().empty() || !why.empty()) << "the user is not told";
            EXPECT_LE(sim::HeapLiveBlocks(), blocks);
            sim::ClearMessageBoxLog();
            why.clear();
            EXPECT_TRUE(InstallAndConfigure(&why)) << "the run after the failure fails: " << why;
            EXPECT_EQ(Registry(), clean);
            EXPECT_EQ(sim::HeapLiveBlocks(), blocks);
            if (HasFailure()) return;
        }
        EXPECT_LE(nth, sweep::kMostCreations);
        RecordProperty(injector.name, static_cast<int>(nth - 1));
    }
}

}  // namespace
