// The simulated machine's side of the kernel core.

#include "kernel/core_shell.h"

#include <algorithm>

#include "platform/sim/sim.h"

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

// ---- The card file, key by key -------------------------------------------------------------

const CardDescription& DescriptionOf(void* context) { return *static_cast<const CardDescription*>(context); }

bool CardFlag(void* context, const char* key, bool* value) {
    const CardDescription& card = DescriptionOf(context);
    if (!card.Has(key)) return false;
    // Both fallbacks: a value that is no flag gives each, so it is told from a flag.
    const bool yes = card.GetFlag(key, true);
    if (yes != card.GetFlag(key, false)) return false;
    *value = yes;
    return true;
}

bool CardNumber(void* context, const char* key, DWORD* value) {
    const CardDescription& card = DescriptionOf(context);
    if (!card.Has(key)) return false;
    const uint32_t number = card.GetNumber(key, 0);
    if (number != card.GetNumber(key, 1)) return false;
    *value = number;
    return true;
}

bool CardText(void* context, const char* key, char16_t* text, size_t chars) {
    const CardDescription& card = DescriptionOf(context);
    if (!card.Has(key)) return false;
    const std::u16string value = sim::Utf16(card.Get(key, ""));
    if (value.size() >= chars) return false;
    std::copy(value.begin(), value.end(), text);
    text[value.size()] = 0;
    return true;
}

// ---- The shared volumes ----------------------------------------------------------------------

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

CoreCard CoreCardOf(const CardDescription& card) {
    const CoreCardSource source = {CardFlag, CardNumber, CardText, const_cast<CardDescription*>(&card)};
    CoreCard core;
    CoreReadCard(&core, &source);
    return core;
}

}  // namespace kernel
