// The library linked into this executable, on a freshly set-up machine: what the tests'
// fixture and the benchmarks share.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"
#include "kernel/kernel.h"
#include "platform/sim/sim.h"

namespace support {

// The library's entry points as linked into this executable.
inline host::DriverEntryPoints LinkedEntryPoints() {
    host::DriverEntryPoints entry;
    entry.driverProc = DriverProc;
    entry.auxMessage = auxMessage;
    entry.wodMessage = wodMessage;
    entry.widMessage = widMessage;
    entry.modMessage = modMessage;
    entry.mxdMessage = mxdMessage;
    return entry;
}

// A fresh machine with the card `cardText`; its kernel service installed and started
// when asked. False with a message when a step fails.
inline bool SetUpKernelMachine(const std::string& cardText, bool installService,
                               bool startKernelDriver, std::string* error) {
    sim::RegistryClear();
    kernel::Reset();
    return kernel::Card().Parse(cardText, error) &&
           (!installService || kernel::InstallDefaultService(error)) &&
           (!startKernelDriver || kernel::StartDriver(error));
}

// The linked library loaded as the driver manager loads it (DRV_LOAD sent).
inline std::unique_ptr<host::Driver> LoadLinkedDriver(std::string* error) {
    return host::Driver::FromEntryPoints(LinkedEntryPoints(), CORVEX_RESOURCE_IMAGE, error);
}

}  // namespace support
