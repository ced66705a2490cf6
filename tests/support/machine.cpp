#include "tests/support/machine.h"

#include "tests/support/bounded_wait.h"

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

// DRV_FREE waits for every thread the library started (a mixer's notification thread, a
// device's streaming thread): one that never ends fails the test in seconds.
void MachineTest::UnloadDriver() {
    BoundedWait wait("the library to be freed (DRV_FREE and every thread of its devices ending)");
    driver_.reset();
}

bool MachineTest::RestartKernelDriver() {
    std::string error;
    return kernel::StopDriver(&error) && kernel::StartDriver(&error);
}

}  // namespace support
