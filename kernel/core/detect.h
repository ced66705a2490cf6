// The card checks of a service start, shared by both shells of the kernel driver: on a
// detection start ("LSI Version" written as 0xFFFFFFFF before the start) the driver reports
// the chip version; on a normal start it checks the configured resources against the card,
// moves the codec port or the interrupt when it can, and reports what it cannot solve in
// "Configuration Error". The shell describes the card and gives the core the card's
// registry key (Parameters\Device0); the core decides.
#pragma once

#include "kernel/core/core.h"

// What the driver finds on the machine.
typedef enum CoreChipModel {
    CoreChipCorvex,
    CoreChipCorvex2,
    CoreChipCorvex3,
} CoreChipModel;

typedef struct CoreCard {
    bool present;       // is there a chip at all
    bool responding;    // does it answer properly
    CoreChipModel model;
    DWORD version;      // what "LSI Version" reports
    DWORD codecPort;    // where the codec really answers
    uint32_t freeIrqs;  // bit n: interrupt n is used by nothing else
    uint32_t freeDmas;  // bit n: DMA channel n is used by nothing else
} CoreCard;

// The typical card: a Corvex2 version 0x20 at 0x530, interrupts 5, 7, 9, 10 and 11 and DMA
// channels 0, 1 and 3 free.
void CoreDefaultCard(CoreCard* card);

#define CORE_IRQ_LIMIT 15  // the ISA interrupts 0 to 15
#define CORE_DMA_LIMIT 7   // the ISA DMA channels 0 to 7

// A card's list of interrupts or DMA channels, "5, 7, 9" (decimal, or hexadecimal after 0x),
// as a mask with bit n for number n. Numbers past `limit` and words that are no number (the
// list "none") name nothing.
uint32_t CoreNumberMask(const char16_t* text, DWORD limit);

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
