// The fixture every driver test stands on: a fresh simulated machine (registry, card,
// kernel driver) and the library loaded into it, as the driver manager loads it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/host.h"
#include "kernel/kernel.h"
#include "platform/sim/sim.h"
#include "tests/support/linked_driver.h"

namespace support {

class MachineTest : public ::testing::Test {
protected:
    // Builds the machine the hooks below describe, then loads the library (DRV_LOAD).
    void SetUp() override;
    // Frees the library (DRV_FREE), stops the kernel driver and clears the machine.
    void TearDown() override;

    // Hooks for tests that need another machine; override them in a derived fixture.
    virtual std::string CardText() const;  // kernel::DefaultCardText()
    virtual bool InstallService() const { return true; }
    virtual bool StartKernelDriver() const { return true; }
    virtual bool LoadLibraryAtSetUp() const { return true; }

    // Loads the library now (for tests that set the machine up first); DRV_LOAD's result.
    LRESULT LoadDriver();
    void UnloadDriver();
    // Restarts the kernel driver, as a service restart does (fails while handles are open).
    bool RestartKernelDriver();

    host::Driver* driver() const { return driver_.get(); }

private:
    std::unique_ptr<host::Driver> driver_;
};

}  // namespace support
