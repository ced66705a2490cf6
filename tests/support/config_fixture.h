// The configuration tests' machine: the fixture of machine.h with no kernel service
// installed and the kernel driver stopped (a freshly set-up system, unless a test says
// otherwise), a card description per test, scripted answers for dialogs, message boxes
// and property sheets, and readers of what the flows left in the registry.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/services.h"
#include "platform/sim/setupapi.h"
#include "platform/sim/ui_agent.h"
#include "driver/corvex.h"
#include "tests/support/machine.h"

namespace support {

// The card key the driver and the kernel driver share.
extern const char16_t kCardKey[];
extern const char16_t kServiceKey[];

class ConfigTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string CardText() const override { return card_; }
    bool InstallService() const override { return installService_; }
    bool StartKernelDriver() const override { return startKernel_; }

    // Describe the machine before SetUp (in the test's constructor) or call these and then
    // set the card with kernel::Card() directly.
    std::string card_ = kernel::DefaultCardText();
    bool installService_ = false;
    bool startKernel_ = false;

    LRESULT Send(UINT message, LPARAM lParam1 = 0, LPARAM lParam2 = 0);

    // ---- Registry ----
    std::optional<DWORD> CardValue(const std::u16string& name) const;
    void SetCardValue(const std::u16string& name, DWORD value);
    std::vector<uint8_t> CardBinary(const std::u16string& name) const;
    bool KeyExists(const std::u16string& path) const;
    std::optional<DWORD> ServiceValue(const std::u16string& name) const;

    // ---- Scripts ----
    // Message boxes are answered OK and kept: their texts, in order.
    std::vector<std::u16string> Messages() const;
    // A dialog script: called for every turn of every dialog.
    void OnDialog(sim::DialogAgent agent) { sim::SetDialogAgent(std::move(agent)); }
    // A configured card as the first configuration leaves it, with the kernel driver
    // started through its service.
    void ConfigureCard(DWORD lsiVersion);

    // A string of the loaded library in its current thread language.
    std::u16string LibraryString(UINT id) const;
};

// A copy of the library's resources with some strings replaced (language-neutral table),
// registered as a module of its own; the library uses it once ghModule points at it.
HMODULE ResourcesWithStrings(const std::map<UINT, std::u16string>& replaced);

// Points ghModule at `strings` while it lives and back at the library after, also when an
// assertion ends the test early.
class LibraryStrings {
public:
    explicit LibraryStrings(HMODULE strings) : library_(ghModule) { ghModule = strings; }
    ~LibraryStrings() { ghModule = library_; }
    LibraryStrings(const LibraryStrings&) = delete;
    LibraryStrings& operator=(const LibraryStrings&) = delete;

private:
    HMODULE library_;
};

std::u16string U(const char* utf8);

}  // namespace support
