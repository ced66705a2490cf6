// corvex.sys: the wave output and input devices, the NT shell around the wave core
// (kernel/core/wave.h). The driver's dispatch hands their requests here.
#pragma once

#include "kernel/core/card.h"
#include "kernel/core/wave.h"

struct NtWaveDevice;

// A device's state, with the card's options (pitch, playback rate, the input's tone); null
// when there is no memory for it.
NtWaveDevice* NtWaveNew(bool output, const CoreCard* card);
void NtWaveDelete(NtWaveDevice* device);
// The thread that moves the devices' data on the system's clock: started once the devices
// exist, stopped before they go.
NTSTATUS NtWaveStart();
void NtWaveStop();

// The requests of a wave device's handles; each completes the request or keeps it.
NTSTATUS NtWaveCreate(NtWaveDevice* device, PIRP irp, PIO_STACK_LOCATION stack);
// The handle goes (at its cleanup, or its close when there was none): what it has queued
// ends. Does not complete the IRP.
void NtWaveCleanup(NtWaveDevice* device, PFILE_OBJECT file);
NTSTATUS NtWaveControl(NtWaveDevice* device, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS NtWaveData(NtWaveDevice* device, PIRP irp, PIO_STACK_LOCATION stack);  // read or write
