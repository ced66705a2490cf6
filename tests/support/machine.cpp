#include "tests/support/machine.h"

namespace support {

host::DriverEntryPoints LinkedEntryPoints() {
    host::DriverEntryPoints entry;
    entry.driverProc = DriverProc;
    entry.auxMessage = auxMessage;
    entry.wodMessage = wodMessage;
    entry.widMessage = widMessage;
    entry.modMessage = modMessage;
    entry.mxdMessage = mxdMessage;
    return entry;
}

std::string MachineTest::CardText() const { return kernel::DefaultCardText(); }

void MachineTest::SetUp() {
    sim::RegistryClear();
    kernel::Reset();
    std::string error;
    ASSERT_TRUE(kernel::Card().Parse(CardText(), &error)) << error;
    if (InstallService()) {
        ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    }
    if (StartKernelDriver()) {
        ASSERT_TRUE(kernel::StartDriver(&error)) << error;
    }
    if (LoadLibraryAtSetUp()) {
        ASSERT_EQ(LoadDriver(), 1);
    }
}

void MachineTest::TearDown() {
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
    driver_ = host::Driver::FromEntryPoints(LinkedEntryPoints(), CORVEX_RESOURCE_IMAGE, &error);
    EXPECT_NE(driver_, nullptr) << error;
    return driver_ ? driver_->LoadResult() : 0;
}

void MachineTest::UnloadDriver() { driver_.reset(); }

bool MachineTest::RestartKernelDriver() {
    std::string error;
    return kernel::StopDriver(&error) && kernel::StartDriver(&error);
}

}  // namespace support
