// The card checks of a service start, shared by both shells of the kernel driver: on a
// detection start ("LSI Version" written as 0xFFFFFFFF before the start) the driver reports
// the chip version; on a normal start it checks the configured resources against the card,
// moves the codec port or the interrupt when it can, and reports what it cannot solve in
// "Configuration Error". The shell describes the card and gives the core the card's
// registry key (Parameters\Device0); the core decides. The card itself is card.h's.
#pragma once

#include "kernel/core/card.h"

// The card key as the core reads and writes it: REG_DWORD values only. Read answers false
// for a value that is absent or not a 4-byte REG_DWORD.
typedef struct CoreCardKey {
    bool (*Read)(void* context, const char16_t* name, DWORD* value);
    void (*Write)(void* context, const char16_t* name, DWORD value);
    void* context;
} CoreCardKey;

// "LSI Version" before a detection start, and after one where no chip answered.
#define CORE_NO_VERSION 0xFFFFFFFFu

// The values of "Configuration Error" the driver writes.
#define CORE_CONFIG_ERROR_NO_CHIP 1
#define CORE_CONFIG_ERROR_NO_IRQ 2
#define CORE_CONFIG_ERROR_NO_DMA 3
#define CORE_CONFIG_ERROR_NOT_RESPONDING 4

// Runs the checks of one start. ERROR_SUCCESS lets the start go on (the devices come up);
// any other code is the start's failure: ERROR_DEV_NOT_EXIST (no chip), ERROR_NOT_READY (it
// does not answer), ERROR_GEN_FAILURE (no free interrupt or DMA channel).
DWORD CoreStartChecks(const CoreCard* card, const CoreCardKey* key);
