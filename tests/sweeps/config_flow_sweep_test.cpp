// The install-and-configure and remove flows with every registry call, and every service
// manager call, failing in turn (access denied, not found, the database locked). A run
// that reached the failure and failed tells the user (a message, or the flow's error); and
// running the flow again without a
// failure, from whatever the failed run left behind, succeeds and ends in the same
// registry, value by value, as a clean run.
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "platform/sim/services.h"
#include "platform/sim/setupapi.h"
#include "platform/sim/ui_agent.h"
#include "config/hwconfig.h"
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

// What a run of a flow answered: whether it succeeded (with its error text in `why` when
// not), and whether it asked for a restart (DRVCNF_RESTART, or the device installer's
// reboot flag).
struct Outcome {
    bool ok;
    bool restart;
};
using Flow = std::function<Outcome(std::string* why)>;

class ConfigFlowSweep : public support::ConfigTest {
protected:
    // The machine as the flow finds it: the registry, the card, the Plug and Play card, a
    // service manager that remembers nothing of the run before, and the kernel driver
    // running when it ran at the start (a boot starts it).
    void Restore(const std::string& registry, const std::string& card, bool running) {
        std::string error;
        sim::ClearDevices();
        if (device_) sim::AddDevice(*device_);
        PowerOff(card);
        sim::RegistryClear();
        ASSERT_TRUE(sim::RegistryImport(registry, &error)) << error;
        if (running) {
            sim::BootServices();
            ASSERT_TRUE(kernel::DriverRunning());
        }
        sim::ClearMessageBoxLog();
    }

    // The restart a flow asked for: the machine goes down, a service marked for deletion
    // is deleted on the way up (as NT does) and the system-start drivers start.
    void Reboot() {
        PowerOff(kernel::Card().Text());
        if (ServiceValue(u"DeleteFlag") == 1u) {
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            SC_HANDLE service = OpenServiceW(manager, u"corvex", DELETE);
            EXPECT_TRUE(service != nullptr && DeleteService(service));
            if (service) CloseServiceHandle(service);
            CloseServiceHandle(manager);
        }
        sim::BootServices();
    }

    // The registry after a run, once the restart it asked for is over.
    std::string Settled(const Outcome& run) {
        if (run.restart) Reboot();
        return Registry();
    }

    // `next` is what the user runs after a run that got through (by default the flow
    // again): a failed call the flow got through may have left its work done, or undone
    // where the flow does not look at a write's result (values that the next request
    // rewrites).
    void Sweep(const Flow& flow, const Flow& next = nullptr) {
        const Flow& after = next ? next : flow;
        const std::string start = sim::RegistryExport();
        const std::string card = kernel::Card().Text();
        const bool running = kernel::DriverRunning();
        std::string why;
        Outcome run = flow(&why);
        ASSERT_TRUE(run.ok) << "the flow fails without any failure injected: " << why;
        const std::string clean = Settled(run);
        run = after(&why);
        ASSERT_TRUE(run.ok) << "the run after a clean one fails: " << why;
        const std::string followed = Settled(run);
        for (const CallInjector& injector : kCallInjectors) {
            for (DWORD error : injector.errors) {
                unsigned nth = 1;
                for (; nth <= kMostCalls; ++nth) {
                    SCOPED_TRACE(std::string(injector.name) + " " + std::to_string(nth) + " failing with " +
                                 std::to_string(error));
                    Restore(start, card, running);
                    injector.arm(nth, error);
                    why.clear();
                    const Outcome failed = flow(&why);
                    const bool reached = !injector.pending();
                    injector.arm(0, 0);
                    if (!reached) {
                        EXPECT_TRUE(failed.ok) << "the flow failed with no failure reached: " << why;
                        EXPECT_EQ(Settled(failed), clean);
                        break;
                    }
                    // A flow may get through a failed write whose result it does not look at
                    // (the next run writes it); one that fails says so.
                    if (!failed.ok) {
                        EXPECT_TRUE(!Messages().empty() || !why.empty()) << "the user is not told";
                    }
                    // The user restarts as asked, then tries again or goes on.
                    if (failed.restart) Reboot();
                    sim::ClearMessageBoxLog();
                    why.clear();
                    const Outcome again = (failed.ok ? after : flow)(&why);
                    EXPECT_TRUE(again.ok) << "the run after the failure fails: " << why;
                    const std::string end = Settled(again);
                    // A run that got through may also have done nothing (a service it was
                    // told is not there), which the run after it does.
                    if (!failed.ok || end != followed) {
                        EXPECT_EQ(end, clean) << "the run after the failure ends elsewhere";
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

    // DRV_REMOVE: whatever it answers must be true, DRVCNF_OK only when no driver is left
    // loaded (no restart needed).
    Outcome Remove(std::string* why) {
        const LRESULT result = Send(DRV_REMOVE);
        if (result == DRVCNF_OK) {
            EXPECT_FALSE(kernel::DriverRunning()) << "DRVCNF_OK with the driver still loaded";
        }
        if (result == DRVCNF_CANCEL) *why = "DRV_REMOVE answered DRVCNF_CANCEL";
        return {result != DRVCNF_CANCEL, result == DRVCNF_RESTART};
    }

    // The machine's Plug and Play card as the flow finds it (the device installer's side
    // of the machine, which a failed flow changes too: the device marked failed, or gone).
    std::optional<sim::DeviceDescription> device_;

private:
    // The kernel driver down, a service manager with no memory, the card as described.
    void PowerOff(const std::string& card) {
        std::string error;
        if (kernel::DriverRunning()) kernel::StopDriver(&error);
        sim::ResetServiceManager();
        kernel::Reset();
        ASSERT_TRUE(kernel::Card().Parse(card, &error)) << error;
    }
};

// The unattended install and configure of a legacy card. Its restart is left out: the
// configuration starts the kernel driver itself.
TEST_F(ConfigFlowSweep, InstallAndConfigureUnattended) {
    Sweep([this](std::string* why) { return Outcome{InstallAndConfigure(why), false}; });
}

// A later DRV_CONFIGURE of a configured legacy card whose kernel driver runs: the dialog
// opens at once and its OK runs the configuration cycle (stop, store, start).
TEST_F(ConfigFlowSweep, ConfigureAgain) {
    std::string why;
    ASSERT_TRUE(InstallAndConfigure(&why)) << why;
    sim::SetDialogAgent([](sim::DialogSession& d) {
        if (d.TemplateId() == DLG_CONFIG && d.Control(IDOK).enabled && !d.Ended()) d.Click(IDOK);
        if (!d.Ended()) d.Close();
    });
    Sweep([this](std::string* why) {
        const LRESULT result = Send(DRV_CONFIGURE);
        if (result != DRVCNF_RESTART) *why = "DRV_CONFIGURE answered " + std::to_string(result);
        return Outcome{result == DRVCNF_RESTART, result == DRVCNF_RESTART};
    });
}

// The removal of a configured legacy card whose kernel driver runs.
TEST_F(ConfigFlowSweep, Remove) {
    std::string why;
    ASSERT_TRUE(InstallAndConfigure(&why)) << why;
    Sweep([this](std::string* why) { return Remove(why); });
}

// ---- Plug and Play ------------------------------------------------------------------------

const char16_t kPnPInstance[] = u"ISAPNP\\QZV0007\\0";

// A card with all five ranges, two channels and two interrupts, the resources its page
// assigns (or, on a quiet installation, already has).
sim::DeviceDescription PnPCard(bool quiet) {
    using sim::ResourceKind;
    sim::DeviceDescription device;
    device.instanceId = kPnPInstance;
    device.hardwareIds = {u"*QZV0007"};
    device.configFlags = 0x400;
    device.service = u"corvex";
    device.pageChoice = {{ResourceKind::Io, 0x220, 16}, {ResourceKind::Io, 0x530, 8},
                         {ResourceKind::Io, 0x388, 4},  {ResourceKind::Io, 0x330, 2},
                         {ResourceKind::Io, 0x370, 2},  {ResourceKind::Dma, 0},
                         {ResourceKind::Dma, 1},        {ResourceKind::Irq, 5},
                         {ResourceKind::Irq, 9}};
    device.installFlags = quiet ? DI_QUIETINSTALL : 0;
    device.hasForcedConfig = quiet;
    if (quiet) device.forcedConfig = device.pageChoice;
    return device;
}

class PnPFlowSweep : public ConfigFlowSweep {
protected:
    void AddCard(bool quiet) {
        device_ = PnPCard(quiet);
        sim::AddDevice(*device_);
    }
    // DRV_PNPINSTALL as the device installer sends it, with the card's own information set.
    // The device installer installs the service the card's setup information names when
    // it is missing (as on the first installation, or after a failed one took it away),
    // sends DRV_PNPINSTALL and restarts the machine when the installation asks for it.
    Outcome Install(std::string* why) {
        std::string error;
        if (!ServiceValue(u"Type") && !kernel::InstallDefaultService(&error)) {
            *why = "the device installer cannot install the service: " + error;
            return {false, false};
        }
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiOpenDeviceInfoW(set, kPnPInstance, nullptr, 0, &data)) {
            SetupDiDestroyDeviceInfoList(set);
            *why = "the card's device cannot be opened";
            return {false, false};
        }
        const LRESULT result = Send(DRV_PNPINSTALL, reinterpret_cast<LPARAM>(set), reinterpret_cast<LPARAM>(&data));
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof(params);
        const bool reboot = SetupDiGetDeviceInstallParamsW(set, &data, &params) && (params.Flags & DI_NEEDREBOOT);
        SetupDiDestroyDeviceInfoList(set);
        EXPECT_EQ(sim::OpenDeviceInfoSets(), 0u);
        if (result != TRUE) *why = "DRV_PNPINSTALL answered FALSE";
        return {result == TRUE, reboot};
    }
    void SweepInstall(bool quiet) {
        AddCard(quiet);
        std::string error;
        ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
        Sweep([this](std::string* why) { return Install(why); }, [this](std::string* why) { return Configure(why); });
    }
    // DRV_CONFIGURE of the card: its resource page, accepted.
    Outcome Configure(std::string* why) {
        const LRESULT result = Send(DRV_CONFIGURE);
        if (result != DRVCNF_RESTART) *why = "DRV_CONFIGURE answered " + std::to_string(result);
        return {result == DRVCNF_RESTART, result == DRVCNF_RESTART};
    }
    // An installed card after the restart its installation asked for.
    void Installed() {
        AddCard(false);
        std::string why;
        const Outcome run = Install(&why);
        ASSERT_TRUE(run.ok) << why;
        device_ = sim::DeviceDescription{};
        ASSERT_TRUE(sim::GetDevice(kPnPInstance, &*device_));
        ASSERT_TRUE(run.restart);
        Reboot();
        ASSERT_TRUE(kernel::DriverRunning());
        sim::ClearMessageBoxLog();
    }
};

// The installation of a new card (its service installed by the device installer), then
// its configuration: with the resource page shown and accepted (a detection load, then
// the page's resources written), and quiet, for a card that has its resources already
// (no page, no detection load).
TEST_F(PnPFlowSweep, InstallThenConfigure) { SweepInstall(false); }
TEST_F(PnPFlowSweep, QuietInstallThenConfigure) { SweepInstall(true); }

// DRV_CONFIGURE of an installed card: the resource page, no second detection.
TEST_F(PnPFlowSweep, Configure) {
    Installed();
    Sweep([this](std::string* why) { return Configure(why); });
}

// DRV_REMOVE of an installed card: the device goes first, then the kernel service.
TEST_F(PnPFlowSweep, Remove) {
    Installed();
    Sweep([this](std::string* why) { return ConfigFlowSweep::Remove(why); });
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
            if (!ok) {
                EXPECT_TRUE(!Messages().empty() || !why.empty()) << "the user is not told";
            }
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
