// corvex.sys's mixer device: the NT shell around the kernel core's mixer.
#pragma once

#include "kernel/core/mixer.h"

// At driver start, before the device is made: the card's topology, the state from the card
// key's "Mixer Settings" (below the service key `registryPath`), or the defaults.
void MixerStart(PUNICODE_STRING registryPath, const CoreCard* card);
// At unload: the waiting change requests end.
void MixerStop();

NTSTATUS MixerControl(PIRP irp, PIO_STACK_LOCATION stack);
// A value write: the byte offset names the control.
NTSTATUS MixerWrite(PIRP irp, PIO_STACK_LOCATION stack);
// A handle goes: its waiting change requests end and what it missed is dropped.
void MixerCleanup(PFILE_OBJECT file);
// A shared hardware volume changed (from any device).
void MixerSlotChanged(CoreVolumeSlot slot);
