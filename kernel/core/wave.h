// The wave devices' core: what a wave output or input device answers and how a client
// stream moves its data, independent of how requests reach it and where they wait. Both
// shells keep a stream per read/write handle, its queue of data requests (oldest first)
// and the lock; the core keeps the stream's format, state and position, and moves bytes
// through the queue the shell hands it.
//
// Requests complete in the order they came, zero-length ones in their turn. On stop, input
// completes the request it is filling with what it holds; on reset, every outstanding
// request of the handle completes before the reset does.
#pragma once

#include "kernel/core/core.h"

// The request's input as a record: false when it is shorter than the record (core.cpp).
bool CoreReadInput(const CoreRequest* request, void* record, size_t size);

#define CORE_WAVE_OUT_PRODUCT_ID 0x0061
#define CORE_WAVE_IN_PRODUCT_ID 0x0062
// Names of the library's string table shown for the devices.
#define CORE_WAVE_OUT_NAME_STRING 101  // "Corvex Playback"
#define CORE_WAVE_IN_NAME_STRING 102   // "Corvex Recording"
// What the codec takes: PCM, 8 or 16 bits, mono or stereo, at these rates.
#define CORE_WAVE_MIN_RATE 5512
#define CORE_WAVE_MAX_RATE 48000
// The input's tone when the card names none.
#define CORE_WAVE_TONE_HZ 440
#define CORE_NANOS_PER_SECOND 1000000000ull

// True when the device accepts the format (the request's bytes, as the library sends
// them); the format, with no extra bytes, in *format when it is not null.
bool CoreWaveFormatSupported(const void* bytes, size_t length, WAVEFORMATEX* format);

// What a device is, fixed when it is made.
typedef struct CoreWaveDevice {
    bool output;
    bool pitch;   // answers pitch requests (WAVECAPS_PITCH); output only
    bool rate;    // answers playback-rate requests (WAVECAPS_PLAYBACKRATE); output only
    DWORD pitchValue;  // 16.16 multipliers, guarded by the shell's lock
    DWORD rateValue;
} CoreWaveDevice;

void CoreWaveDeviceInit(CoreWaveDevice* device, bool output, bool pitch, bool rate);

// One read/write handle's stream.
typedef struct CoreWaveStream {
    // First: the record is byte-packed, and its fields are read through references, which
    // need their natural alignment.
    WAVEFORMATEX format;
    bool formatSelected;
    DWORD state;        // WaveStateStop, WaveStatePlay or WaveStateRecord
    bool yielded;       // stands still and lets another handle open
    size_t frontDone;   // bytes of the front request already moved
    uint64_t position;  // bytes moved since the last reset
    // Clock accounting: time seen last (nanoseconds) and the part of a frame not yet
    // due, in nanoseconds × rate.
    uint64_t lastTick;
    uint64_t remainder;
} CoreWaveStream;

void CoreWaveStreamInit(CoreWaveStream* stream, bool output);
// Whether the stream moves data as time passes.
bool CoreWaveRunning(const CoreWaveStream* stream, bool output);

// A stream's queue of data requests, as the shell keeps it.
typedef struct CoreWaveQueue {
    // The oldest request still queued, or null.
    void* (*Front)(void* context);
    // A request's bytes: the data of a write, the room of a read.
    size_t (*Length)(void* context, void* request);
    // Where its bytes are.
    uint8_t* (*Buffer)(void* context, void* request);
    // Takes the front request out of the queue and completes it with success and
    // `moved` bytes.
    void (*Complete)(void* context, void* request, size_t moved);
    // Bytes move: an output's played bytes go to its sink, an input's are filled from
    // its source.
    void (*Move)(void* context, uint8_t* data, size_t size);
    void* context;
} CoreWaveQueue;

// Completes the requests at the front that have nothing (left) to move.
void CoreWaveCompleteFront(CoreWaveStream* stream, const CoreWaveQueue* queue);
// Moves up to `budget` bytes through the queue, completing the requests it fills.
void CoreWavePump(CoreWaveStream* stream, const CoreWaveQueue* queue, uint64_t budget);
#define CORE_WAVE_UNLIMITED (~(uint64_t)0)
// The stream starts counting time at `now`: time before is not owed to it.
void CoreWaveStartClock(CoreWaveStream* stream, uint64_t now);
// The bytes due at clock time `now` (whole frames at the stream's rate) since the last
// tick; a stream that does not run only follows the clock.
uint64_t CoreWaveDue(CoreWaveStream* stream, bool output, uint64_t now);
// Every outstanding request completes with what it moved; position back to 0.
void CoreWaveReset(CoreWaveStream* stream, bool output, const CoreWaveQueue* queue);
// The count a request that is cancelled completes with: an output's bytes played, when it
// was the front one; an input's 0, as a request that ends with an error status brings none
// of its data back to the caller (the I/O manager copies nothing), so none of its bytes may
// count. The shell takes it out of its queue and completes the rest.
size_t CoreWaveCancelled(CoreWaveStream* stream, bool output, bool wasFront);

// What the shell does after a control request the core answered.
typedef enum CoreWaveAfter {
    CoreWaveAfterNothing = 0,
    CoreWaveAfterBegin = 1,  // a format was selected: tell the sink or source
    CoreWaveAfterStart = 2,  // the stream may run now: start its clock (CoreWaveStartClock)
    CoreWaveAfterReset = 4,  // the stream was reset: finish what the shell holds first
} CoreWaveAfter;

// A control request of a handle: `stream` is null for a read-only handle, `now` is the
// shell's clock. The flags of CoreWaveAfter in *after.
DWORD CoreWaveControl(CoreWaveDevice* device, CoreWaveStream* stream, const CoreVolumes* volumes,
                      const CoreWaveQueue* queue, uint64_t now, CoreRequest* request,
                      unsigned* after);

// ---- The input's tone --------------------------------------------------------------------------
// A sine tone, the same on every channel, in whole integers: both shells (and the
// kernel-mode image, which keeps off the floating point unit) make the same bytes.
typedef struct CoreTone {
    WAVEFORMATEX format;  // first, aligned (see CoreWaveStream)
    uint64_t frequencyMilliHz;
    uint32_t amplitude;  // 0 .. 65536 (1.0)
    uint64_t byte;       // bytes made since the stream began (a read may end inside a frame)
} CoreTone;

void CoreToneInit(CoreTone* tone, uint64_t frequencyMilliHz, uint32_t amplitude);
void CoreToneBegin(CoreTone* tone, const WAVEFORMATEX* format);
void CoreToneRead(CoreTone* tone, uint8_t* data, size_t size);
// sin(2π × phase / 2^32) in 2.30 fixed point.
int32_t CoreSine(uint32_t phase);
// The byte of silence for a format.
uint8_t CoreWaveSilence(const WAVEFORMATEX* format);

static_assert(offsetof(CoreWaveStream, format) % 8 == 0 && offsetof(CoreTone, format) % 8 == 0,
              "the formats keep their fields aligned");
