// The device lines of `corvex devices`: every device of every kind with its capabilities,
// one line each. Plain Win32, so that the host program of the real platform
// (win32/host/) prints the very same lines.
#pragma once

#include "host/host.h"

namespace host {

// Prints the lines of the devices of every kind the driver offers; returns how many
// devices there are.
DWORD PrintDeviceLines(const DriverEntryPoints& entry);

}  // namespace host
