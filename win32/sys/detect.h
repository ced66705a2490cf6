// corvex.sys: the machine's card (kernel/core/card.h) and the checks of a start
// (kernel/core/detect.*) before the devices come up.
#pragma once

#include "kernel/core/card.h"

// The machine's card, from HKLM\Software\Corvex\Card.
void CardRead(CoreCard* card);
// Runs the start checks on the service's card key (Parameters\Device0 below
// `registryPath`). A failure is the status DriverEntry returns.
NTSTATUS CardStartChecks(const CoreCard* card, PUNICODE_STRING registryPath);
