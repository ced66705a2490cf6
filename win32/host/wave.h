// corvexhost's wave commands: a WAV file streamed through wodMessage, and a recording
// through widMessage into a WAV file, with the callback kind the multimedia system's
// callers use (function, event, window or thread).
#pragma once

#include "host/host.h"

namespace winhost {

// Plays a PCM WAV file on wave output device 0; prints one line of what came back. The
// action, when not empty: "pause" pauses and restarts once the first buffer is back,
// "reset" resets once three are back (and checks that the rest came back by then, and
// prints the position just before the reset and after it); "loop" plays the first three
// buffers as a loop of three passes, then one more buffer; "breakloop" plays the first
// buffer as a loop of a thousand passes, broken once two have played, then one more.
int PlayWave(const host::DriverEntryPoints& entry, const char* path, const char* callback, const char* action);

// Records `seconds` of wave input device 0 (PCM, rate, channels, bits) into a WAV file.
// The action "stop" stops and starts again once two buffers are back (the buffer being
// filled comes back short, so the file holds less than the seconds).
int RecordWave(const host::DriverEntryPoints& entry, const char* path, double seconds, DWORD rate,
               WORD channels, WORD bits, const char* callback, const char* action);

// Plays and records rounds of buffers on devices 0, each round ended by a reset at another
// point of the stream; then `aimed` rounds of many one-frame buffers started together, reset
// while the kernel's tick is often still completing them one by one; then as many on
// corvex.sys's devices themselves. Checks that every buffer is back when the reset returns
// and that nothing touches them afterwards, and that the kernel completes every request
// before the reset. One line for each.
int ResetWaves(const host::DriverEntryPoints& entry, int rounds, int aimed);

}  // namespace winhost
