// The MIDI output and auxiliary paths a client of the multimedia system takes, checked
// against what the driver's messages promise: opens with every callback kind, close and
// reopen, short messages and running status, long buffers with their MOM_DONE and
// MHDR_DONE, a reset with notes sounding, volumes (left and right kept apart), a second
// open, two threads sending at once and the auxiliary volumes.
//
// The messages go through a `modMessage` and an `auxMessage`: the driver's own (corvexhost)
// or winmm's API behind the same signature (corvexmm), so both runs print the same lines
// where the two multimedia systems agree. Lines:
//
//   ok WHAT: ...        the answer and the callbacks the driver promises
//   FAILED WHAT: ...    not so
//   seen WHAT: ...      an answer the platform chooses (the scenario knows which to expect)
//   # mark N WHAT       a cut in the kernel driver's log: an auxiliary volume change (device
//                       0, both sides 0x1000 + N), which it logs as a mixer change, before the
//                       step WHAT; the FM writes between two cuts are that step's
#pragma once

#include "host/host.h"

namespace winhost {

// Runs every check; 0 when none failed.
int RunMidiChecks(host::DeviceMessageProc modMessage, host::DeviceMessageProc auxMessage);

}  // namespace winhost
