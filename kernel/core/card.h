// The card as the kernel driver finds it, read the same way by both shells: the simulated
// machine from its card file (kernel/card.cpp), corvex.sys from HKLM\Software\Corvex\Card
// (win32/sys/detect.cpp). The shell only looks a key up; the core reads it, keeps what does
// not make sense out, and decides from the result: the checks of a start (detect.h), which
// devices the driver makes and how they answer (the engine probe, the wave options, the
// mixer's topology).
//
// Keys and their values (what a card does not name is the typical card's):
//   chip.present, chip.responding   yes/no: a chip at all, and one that answers
//   chip.model                      Corvex, Corvex2 or Corvex3
//   chip.version                    what "LSI Version" reports
//   port.codec                      where the codec really answers
//   irq.free, dma.free              "5, 7, 9" or "none": what no other device uses
//   fm.present, fm.extended         yes/no: an FM part, and one that takes the extended mode
//   fm.device                       the synth device's name (letters, digits and _)
//   aux.cd, aux.line                yes/no: the CD and the line input
//   mixer, mixer.zvport             yes/no: a mixer device, and a wired ZV port
//   wave.out, wave.in               yes/no: the wave devices
//   wave.pitch, wave.rate           yes/no: the output answers pitch, playback-rate requests
//   wave.tone                       the input's tone in Hz (1 to 65535)
#pragma once

#include "kernel/core/core.h"

typedef enum CoreChipModel {
    CoreChipCorvex,
    CoreChipCorvex2,
    CoreChipCorvex3,
} CoreChipModel;

#define CORE_IRQ_LIMIT 15  // the ISA interrupts 0 to 15
#define CORE_DMA_LIMIT 7   // the ISA DMA channels 0 to 7
#define CORE_PORT_LIMIT 0xFFFF
#define CORE_DEVICE_NAME_CHARS 80  // 79 characters and the terminator
#define CORE_SYNTH_DEVICE_NAME u"CorvexSynth0"
#define CORE_WAVE_OUT_DEVICE_NAME u"CorvexWaveOut0"
#define CORE_WAVE_IN_DEVICE_NAME u"CorvexWaveIn0"

typedef struct CoreCard {
    // What a start checks.
    bool present;       // is there a chip at all
    bool responding;    // does it answer properly
    CoreChipModel model;
    DWORD version;      // what "LSI Version" reports
    DWORD codecPort;    // where the codec really answers
    uint32_t freeIrqs;  // bit n: interrupt n is used by nothing else
    uint32_t freeDmas;  // bit n: DMA channel n is used by nothing else
    // The devices the card carries, and how they answer.
    bool fm;
    bool fmExtended;    // the engine probe's answer
    char16_t fmDevice[CORE_DEVICE_NAME_CHARS];
    bool aux[CORE_AUX_INPUTS];  // in the order of kCoreAuxInputs
    bool mixer;
    bool mixerZvPort;
    bool waveOut;
    bool waveIn;
    bool wavePitch;
    bool waveRate;
    DWORD waveToneHz;
} CoreCard;

// The typical card: a Corvex2 version 0x20 at 0x530, interrupts 5, 7, 9, 10 and 11 and DMA
// channels 0, 1 and 3 free; FM with the extended mode, both inputs, the mixer without a ZV
// port, both wave devices without pitch or playback rate, a 440 Hz input tone.
void CoreDefaultCard(CoreCard* card);

// How a shell looks a key of its card up. Each answers false when the card does not name
// the key, or names it with a value of another kind; Text also when the value and its
// terminator do not fit in `chars` units.
typedef struct CoreCardSource {
    bool (*Flag)(void* context, const char* key, bool* value);
    bool (*Number)(void* context, const char* key, DWORD* value);
    bool (*Text)(void* context, const char* key, char16_t* text, size_t chars);
    void* context;
} CoreCardSource;

// The card the source describes, over the typical card: a value out of its key's range
// (a model that is none of the three, a device name that is no name, a tone of 0 Hz)
// leaves the typical card's.
void CoreReadCard(CoreCard* card, const CoreCardSource* source);

// Whether the card has the input a card key names ("aux.cd", "aux.line"); a key that names
// no input is no input missing.
bool CoreCardHasInput(const CoreCard* card, const char* cardKey);

// A card's list of interrupts or DMA channels, "5, 7, 9" (decimal, or hexadecimal after 0x),
// as a mask with bit n for number n. Numbers past `limit` and words that are no number (the
// list "none") name nothing.
uint32_t CoreNumberMask(const char16_t* text, DWORD limit);
