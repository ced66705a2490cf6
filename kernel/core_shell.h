// The simulated machine's side of the kernel core (kernel/core/): the card file as the core
// reads it, the shared hardware volumes as the core reads and sets them, and a request
// answered by a core handler.
#pragma once

#include <vector>

#include "kernel/core/card.h"
#include "kernel/core/core.h"
#include "kernel/kernel.h"

namespace kernel {

// The slot of SharedHardware() that a core slot is.
VolumeSlot SlotOf(CoreVolumeSlot slot);

// The volumes of SharedHardware(), slot for slot.
const CoreVolumes& SharedCoreVolumes();

// The card file as the core reads it: what the devices are and how they answer.
CoreCard CoreCardOf(const CardDescription& card);

// A request as the core sees it, with room for its answer.
struct CoreCall {
    explicit CoreCall(const sim::IrpPtr& irp);
    // Completes the request with the handler's result: its answer (cut to the room the
    // caller gave) on success, its error otherwise.
    void Finish(const sim::IrpPtr& irp, DWORD result);

    std::vector<uint8_t> answer;
    CoreRequest request;
};

// Runs a core handler on the request and completes it with the result. ERROR_IO_PENDING
// leaves the request to the caller and returns false; every other result completes it.
template <typename Handler>
bool CompleteFromCore(const sim::IrpPtr& irp, Handler handler) {
    CoreCall call(irp);
    const DWORD result = handler(&call.request);
    if (result == ERROR_IO_PENDING) return false;
    call.Finish(irp, result);
    return true;
}

}  // namespace kernel
