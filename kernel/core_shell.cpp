// The simulated machine's side of the kernel core.

#include "kernel/core_shell.h"

namespace kernel {

// Joins the core's plain-C view of requests and volumes to the simulated machine: volume callbacks
// translate the slot and go to SharedHardware(), while CoreCall lends a handler a buffer and then
// completes the request from it.
VolumeSlot SlotOf(CoreVolumeSlot slot) {
    switch (slot) {
    case CoreSlotWaveOut: return VolumeSlot::WaveOut;
    case CoreSlotWaveIn: return VolumeSlot::WaveIn;
    case CoreSlotSynth: return VolumeSlot::Synth;
    case CoreSlotAuxCd: return VolumeSlot::AuxCd;
    case CoreSlotAuxLine: return VolumeSlot::AuxLine;
    }
    return VolumeSlot::WaveOut;
}

namespace {

KernelVolume GetVolume(void*, CoreVolumeSlot slot) { return SharedHardware().Volume(SlotOf(slot)); }

void SetVolume(void*, CoreVolumeSlot slot, KernelVolume volume) {
    SharedHardware().SetVolume(SlotOf(slot), volume);
}

const CoreVolumes kSharedVolumes = {GetVolume, SetVolume, nullptr};

}  // namespace

// These values are defined on both sides; the build stops if they drift apart.
static_assert(kManufacturerId == CORE_MANUFACTURER_ID, "one manufacturer");
static_assert(kDriverVersion == CORE_DRIVER_VERSION, "one driver version");
static_assert(kSynthProductId == CORE_SYNTH_PRODUCT_ID, "one synth product");
static_assert(kAuxCdNameId == 105 && kAuxLineNameId == 104, "the aux names of the core");

// The answer must be built before the request, which keeps a pointer into its buffer.
CoreCall::CoreCall(const sim::IrpPtr& irp)
    : answer(irp->outputLength),
      request{irp->ioControlCode, irp->input.data(), irp->input.size(), answer.data(),
              answer.size(), 0} {}

void CoreCall::Finish(const sim::IrpPtr& irp, DWORD result) {
    if (result != ERROR_SUCCESS) {
        irp->Complete(result, 0);
        return;
    }
    // Cuts the buffer to what the handler wrote; a failed request gets no output.
    answer.resize(request.answered);
    irp->output = std::move(answer);
    irp->Complete(ERROR_SUCCESS, static_cast<DWORD>(request.answered));
}

const CoreVolumes& SharedCoreVolumes() { return kSharedVolumes; }

}  // namespace kernel
