// What the parts of corvex.sys share: request completion, the shared hardware volumes and
// the kernel log file.
#pragma once

#include "kernel/core/core.h"

#define CORVEX_POOL_TAG 0x78766F43UL  // "Covx"

// The NTSTATUS the platform turns back into the core's Win32 error for the caller.
NTSTATUS StatusOf(DWORD error);
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information);
// A buffered request as the core sees it: input and answer share the system buffer.
CoreRequest RequestOf(PIRP irp, PIO_STACK_LOCATION stack);

extern const CoreVolumes kVolumes;

// Appends text to the kernel log, at passive level.
void LogText(const char* text, ULONG length);
// Appends a number in a base to a text; returns the new end.
char* PutNumber(char* at, ULONGLONG value, unsigned base, int digits);
