/*
 * Builds the simulated machine before loading the library and tears down in the opposite order,
 * leaving an empty registry behind.
 */
#include "tests/support/machine.h"

namespace support {

std::string MachineTest::CardText() const { return kernel::DefaultCardText(); }

void MachineTest::SetUp() {
    std::string error;
    ASSERT_TRUE(SetUpKernelMachine(CardText(), InstallService(), StartKernelDriver(), &error))
        << error;
    if (LoadLibraryAtSetUp()) {
        ASSERT_EQ(LoadDriver(), 1);
    }
}

void MachineTest::TearDown() {
    // The library goes first, since the kernel driver cannot stop while handles are open.
    UnloadDriver();
    std::string error;
    if (kernel::DriverRunning()) {
        EXPECT_TRUE(kernel::StopDriver(&error)) << "a handle was left open: " << error;
    }
    kernel::Reset();
    sim::RegistryClear();
}

LRESULT MachineTest::LoadDriver() {
    std::string error;
    // The new library loads before the assignment frees any old one, so reloading needs
    // UnloadDriver first.
    driver_ = LoadLinkedDriver(&error);
    EXPECT_NE(driver_, nullptr) << error;
    return driver_ ? driver_->LoadResult() : 0;
}

void MachineTest::UnloadDriver() { driver_.reset(); }

bool MachineTest::RestartKernelDriver() {
    std::string error;
    return kernel::StopDriver(&error) && kernel::StartDriver(&error);
}

}  // namespace support
