// The wave devices' core (see wave.h).

#include "kernel/core/wave.h"

#include "platform/pcm.h"

namespace {

// Answers the control requests of a wave device and moves a stream's bytes through the callbacks
// of a CoreWaveQueue, with no lock or thread of its own. CoreWaveControl checks a request and
// changes the device or stream. CoreWaveDue turns elapsed time into a number of bytes that fits as
// the budget of CoreWavePump, which works from the front request onwards. The clock must be
// started when a stream begins to run, and frontDone must be 0 again once the front request
// leaves. The tone functions make sine samples in integers and can resume at any byte.
constexpr DWORD kUnityFixed = 0x10000;  // pitch and rate are 16.16 multipliers

DWORD RunningState(bool output) { return output ? WaveStatePlay : WaveStateRecord; }

uint64_t Smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Fills the larger output record for both directions; an input answers with just the leading bytes
// the two records share.
DWORD Caps(const CoreWaveDevice* device, CoreRequest* request) {
    // The input's record is the output's without its last field.
    static_assert(sizeof(WAVEINCAPSW) == offsetof(WAVEOUTCAPSW, dwSupport), "input caps are a prefix");
    WAVEOUTCAPSW caps;
    CoreZero(&caps, sizeof caps);
    caps.wMid = CORE_MANUFACTURER_ID;
    caps.wPid = device->output ? CORE_WAVE_OUT_PRODUCT_ID : CORE_WAVE_IN_PRODUCT_ID;
    caps.vDriverVersion = CORE_DRIVER_VERSION;
    const DWORD nameId = device->output ? CORE_WAVE_OUT_NAME_STRING : CORE_WAVE_IN_NAME_STRING;
    // The name field carries the number of a string as a DWORD in its first four bytes, not text;
    // the rest stays zero.
    CoreCopy(caps.szPname, &nameId, sizeof nameId);
    caps.dwFormats = 0xFFFF;  // 11, 22, 44 and 48 kHz; mono, stereo; 8, 16 bits
    caps.wChannels = 2;
    if (!device->output) return CoreAnswer(request, &caps, sizeof(WAVEINCAPSW));
    // The pitch and rate bits follow the same flags that CoreWaveControl tests, so a device does
    // not advertise a request it then refuses.
    caps.dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_SAMPLEACCURATE |
                     (device->pitch ? WAVECAPS_PITCH : 0) | (device->rate ? WAVECAPS_PLAYBACKRATE : 0);
    return CoreAnswer(request, &caps, sizeof caps);
}

// Checks the input before the stream, so a request that is too short is an invalid parameter even
// on a handle without a stream. Starting the clock here and setting the flag in *after go
// together.
DWORD ChangeState(CoreWaveDevice* device, CoreWaveStream* stream, const CoreWaveQueue* queue,
                  uint64_t now, const CoreRequest* request, unsigned* after) {
    DWORD state;
    if (!CoreReadInput(request, &state, sizeof state)) return ERROR_INVALID_PARAMETER;
    if (stream == nullptr) return ERROR_INVALID_FUNCTION;
    const bool output = device->output;
    const DWORD running = RunningState(output);
    switch (state) {
    case WaveStateReset:
        CoreWaveReset(stream, output, queue);
        // A reset leaves an output in the play state, so it runs on at once if it has a format and
        // has not yielded. An input ends up stopped and does not get here.
        if (CoreWaveRunning(stream, output)) {
            CoreWaveStartClock(stream, now);
            *after |= CoreWaveAfterStart;
        }
        return ERROR_SUCCESS;
    case WaveStateStop:
        if (!output && stream->state == WaveStateRecord) {
            void* front = queue->Front(queue->context);
            if (front != nullptr) {
                // The request being filled goes back with what it holds.
                const size_t held = stream->frontDone;
                // Cleared before completing, because the next request in the queue becomes the
                // front and must begin at its first byte.
                stream->frontDone = 0;
                queue->Complete(queue->context, front, held);
            }
        }
        stream->state = WaveStateStop;
        // Empty requests now at the front complete even though the stream stands still. A partly
        // played output request stays with its frontDone, so playing later resumes at the same
        // byte.
        CoreWaveCompleteFront(stream, queue);
        return ERROR_SUCCESS;
    case WaveStatePlay:
    case WaveStateRecord:
        // An output cannot record and an input cannot play; the stream keeps its state.
        if (state != running) return ERROR_INVALID_PARAMETER;
        // Asking a running stream to run again leaves its clock alone. Restarting it would drop
        // the time since the last tick and the part of a frame carried over.
        if (stream->state != running) {
            stream->state = running;
            // Without a format the state is only remembered; selecting a format later starts the
            // clock.
            if (CoreWaveRunning(stream, output)) {
                CoreWaveStartClock(stream, now);
                *after |= CoreWaveAfterStart;
            }
        }
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

bool CoreWaveFormatSupported(const void* bytes, size_t length, WAVEFORMATEX* format) {
    WAVEFORMATEX wf;
    CoreZero(&wf, sizeof wf);
    // A PCM format's record ends before cbSize.
    if (bytes == nullptr || length < offsetof(WAVEFORMATEX, cbSize)) return false;
    CoreCopy(&wf, bytes, length < sizeof wf ? length : sizeof wf);
    if (wf.wFormatTag != WAVE_FORMAT_PCM) return false;
    if (wf.nChannels != 1 && wf.nChannels != 2) return false;
    if (wf.wBitsPerSample != 8 && wf.wBitsPerSample != 16) return false;
    if (wf.nSamplesPerSec < CORE_WAVE_MIN_RATE || wf.nSamplesPerSec > CORE_WAVE_MAX_RATE) return false;
    // Block and byte rate as the rest make them.
    const WAVEFORMATEX pcm = PcmFormat(wf.nSamplesPerSec, wf.nChannels, wf.wBitsPerSample);
    if (wf.nBlockAlign != pcm.nBlockAlign || wf.nAvgBytesPerSec != pcm.nAvgBytesPerSec) return false;
    if (format != nullptr) *format = pcm;
    return true;
}

void CoreWaveDeviceInit(CoreWaveDevice* device, bool output, bool pitch, bool rate) {
    device->output = output;
    // An input drops both abilities whatever the caller asks for, so its pitch and rate requests
    // are refused.
    device->pitch = output && pitch;
    device->rate = output && rate;
    device->pitchValue = kUnityFixed;
    device->rateValue = kUnityFixed;
}

// An output starts in the play state and runs as soon as a format is selected; an input also waits
// for a change to the record state.
void CoreWaveStreamInit(CoreWaveStream* stream, bool output) {
    CoreZero(stream, sizeof *stream);
    stream->state = output ? WaveStatePlay : WaveStateStop;
}

bool CoreWaveRunning(const CoreWaveStream* stream, bool output) {
    return stream->formatSelected && !stream->yielded && stream->state == RunningState(output);
}

// Loops because completing one request can bring an empty one to the front, which is done at once
// since 0 bytes moved is not less than its length 0. Stops at the first request with bytes left.
void CoreWaveCompleteFront(CoreWaveStream* stream, const CoreWaveQueue* queue) {
    for (;;) {
        void* front = queue->Front(queue->context);
        if (front == nullptr) return;
        const size_t length = queue->Length(queue->context, front);
        if (stream->frontDone < length) return;
        stream->frontDone = 0;
        queue->Complete(queue->context, front, length);
    }
}

// With a budget of 10 and requests of 4, 0 and 8 bytes, the first two complete and the third is
// left with frontDone at 6. Budget left over when the queue runs empty is dropped, not saved for
// later requests.
void CoreWavePump(CoreWaveStream* stream, const CoreWaveQueue* queue, uint64_t budget) {
    while (budget != 0) {
        void* front = queue->Front(queue->context);
        if (front == nullptr) return;
        const size_t length = queue->Length(queue->context, front);
        // Compared in 64 bits, so that a budget wider than size_t is not cut first. The
        // subtraction needs frontDone to be no larger than the front's length, or it would wrap.
        const size_t take = (size_t)Smaller(length - stream->frontDone, budget);
        if (take != 0) {
            queue->Move(queue->context, queue->Buffer(queue->context, front) + stream->frontDone, take);
        }
        stream->frontDone += take;
        stream->position += take;
        budget -= take;
        // Must run in each round: it removes a finished or empty front request, without which the
        // loop would take 0 bytes forever.
        CoreWaveCompleteFront(stream, queue);
    }
}

void CoreWaveStartClock(CoreWaveStream* stream, uint64_t now) {
    stream->lastTick = now;
    stream->remainder = 0;
}

// At 44100 Hz and 4 bytes a frame, 1.5 ms gives 1500000 × 44100 = 66150000000, so 66 frames or 264
// bytes are due and 150000000 stays in remainder. Carrying that over keeps frequent short ticks
// from losing time.
uint64_t CoreWaveDue(CoreWaveStream* stream, bool output, uint64_t now) {
    if (!CoreWaveRunning(stream, output)) {
        // Following the clock while standing still keeps the idle time from being counted once the
        // stream runs.
        stream->lastTick = now;
        return 0;
    }
    // A time before the last tick counts as no time; the unsigned difference would otherwise wrap
    // to a huge one.
    const uint64_t elapsed = now > stream->lastTick ? now - stream->lastTick : 0;
    stream->lastTick = now;
    // elapsed × rate / 1 s, in two parts so that 64 bits hold every step.
    const uint64_t rate = stream->format.nSamplesPerSec;
    const uint64_t whole = elapsed / CORE_NANOS_PER_SECOND;
    const uint64_t part = (elapsed % CORE_NANOS_PER_SECOND) * rate + stream->remainder;
    const uint64_t frames = whole * rate + part / CORE_NANOS_PER_SECOND;
    stream->remainder = part % CORE_NANOS_PER_SECOND;
    return frames * stream->format.nBlockAlign;
}

// Empties the queue from the front. Just the first request can have moved bytes, so it reports
// frontDone and the others report 0.
void CoreWaveReset(CoreWaveStream* stream, bool output, const CoreWaveQueue* queue) {
    for (bool first = true;; first = false) {
        void* front = queue->Front(queue->context);
        if (front == nullptr) break;
        queue->Complete(queue->context, front, first ? stream->frontDone : 0);
    }
    stream->frontDone = 0;
    stream->position = 0;
    stream->state = output ? WaveStatePlay : WaveStateStop;
}

size_t CoreWaveCancelled(CoreWaveStream* stream, bool output, bool wasFront) {
    if (!wasFront) return 0;
    const size_t moved = stream->frontDone;
    stream->frontDone = 0;
    return output ? moved : 0;
}

DWORD CoreWaveControl(CoreWaveDevice* device, CoreWaveStream* stream, const CoreVolumes* volumes,
                      const CoreWaveQueue* queue, uint64_t now, CoreRequest* request,
                      unsigned* after) {
    // Cleared first, so that a request which fails or has nothing to return does not report a
    // stale length.
    request->answered = 0;
    *after = CoreWaveAfterNothing;
    const CoreVolumeSlot slot = device->output ? CoreSlotWaveOut : CoreSlotWaveIn;
    switch (request->code) {
    case IOCTL_WAVE_QUERY_CAPS:
        return Caps(device, request);
    case IOCTL_WAVE_CHECK_FORMAT:
        return CoreWaveFormatSupported(request->input, request->inputLength, nullptr)
                   ? ERROR_SUCCESS
                   : ERROR_NOT_SUPPORTED;
    case IOCTL_WAVE_SELECT_FORMAT: {
        WAVEFORMATEX format;
        if (!CoreWaveFormatSupported(request->input, request->inputLength, &format)) {
            return ERROR_NOT_SUPPORTED;
        }
        if (stream == nullptr) return ERROR_ACCESS_DENIED;
        stream->formatSelected = true;
        stream->format = format;
        *after |= CoreWaveAfterBegin;
        // Selecting a format while running restarts the clock, because the remainder was counted
        // in units of the old rate.
        if (CoreWaveRunning(stream, device->output)) {
            CoreWaveStartClock(stream, now);
            *after |= CoreWaveAfterStart;
        }
        return ERROR_SUCCESS;
    }
    case IOCTL_WAVE_CHANGE_STATE:
        return ChangeState(device, stream, queue, now, request, after);
    case IOCTL_WAVE_QUERY_POSITION: {
        if (stream == nullptr) return ERROR_INVALID_FUNCTION;
        WavePosition position;
        // Just the low 32 bits fit the answer, so the byte count starts over after 4 GiB. The
        // sample count is divided from the full 64-bit position before it is cut.
        position.Bytes = (DWORD)stream->position;
        position.Samples = stream->formatSelected ? (DWORD)(stream->position / stream->format.nBlockAlign) : 0;
        return CoreAnswer(request, &position, sizeof position);
    }
    case IOCTL_WAVE_STORE_VOLUME: {
        KernelVolume volume;
        if (!CoreReadInput(request, &volume, sizeof volume)) return ERROR_INVALID_PARAMETER;
        // A level of 0x80001234 is stored, and read back, as 0x80000000.
        volume.Left &= 0xFFFF0000u;  // 16 bits a side
        volume.Right &= 0xFFFF0000u;
        volumes->Set(volumes->context, slot, volume);
        return ERROR_SUCCESS;
    }
    case IOCTL_WAVE_QUERY_VOLUME: {
        KernelVolume volume = volumes->Get(volumes->context, slot);
        return CoreAnswer(request, &volume, sizeof volume);
    }
    case IOCTL_WAVE_STORE_PITCH:
    case IOCTL_WAVE_STORE_RATE: {
        const bool pitch = request->code == IOCTL_WAVE_STORE_PITCH;
        // Tested before the input is read, so a device without the ability reports that and not a
        // bad parameter.
        if (!(pitch ? device->pitch : device->rate)) return ERROR_NOT_SUPPORTED;
        DWORD value;
        if (!CoreReadInput(request, &value, sizeof value)) return ERROR_INVALID_PARAMETER;
        (pitch ? device->pitchValue : device->rateValue) = value;
        return ERROR_SUCCESS;
    }
    case IOCTL_WAVE_QUERY_PITCH:
    case IOCTL_WAVE_QUERY_RATE: {
        const bool pitch = request->code == IOCTL_WAVE_QUERY_PITCH;
        if (!(pitch ? device->pitch : device->rate)) return ERROR_NOT_SUPPORTED;
        const DWORD value = pitch ? device->pitchValue : device->rateValue;
        return CoreAnswer(request, &value, sizeof value);
    }
    case IOCTL_WAVE_YIELD_DEVICE:
        if (stream == nullptr) return ERROR_INVALID_FUNCTION;
        // From here on CoreWaveRunning is false, so no bytes fall due. Changing the state does not
        // lift this.
        stream->yielded = true;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// ---- The input's tone --------------------------------------------------------------------------

int32_t CoreSine(uint32_t phase) {
    // Fold the turn into a quarter either side of 0, where the series converges fast.
    int64_t s = (int32_t)phase;  // -1/2 .. 1/2 turn, in 2^-32 turns
    const int64_t quarter = (int64_t)1 << 30;
    // Mirrors the outer quarters, as sin(π - a) = sin(a): 3/8 of a turn, s = 1.5 × 2^30, becomes
    // 2^29, which is 1/8.
    if (s > quarter) s = 2 * quarter - s;
    if (s < -quarter) s = -2 * quarter - s;
    // The angle in 2.30: s × 2π / 2^32 × 2^30 = s × π/2.
    const int64_t one = (int64_t)1 << 30;
    const int64_t halfPi = 1686629713;  // π/2 in 2.30
    const int64_t x = (s * halfPi) >> 30;
    const int64_t x2 = (x * x) >> 30;
    // x (1 - x²/(2·3) (1 - x²/(4·5) (1 - ... (1 - x²/(12·13))))): |error| < 2^-30 for
    // |x| ≤ π/2.
    int64_t sum = one;
    // Works from the innermost bracket outwards, so each round uses the sum of the one before.
    for (int64_t k = 12; k >= 2; k -= 2) sum = one - ((x2 * sum) >> 30) / (k * (k + 1));
    const int64_t value = (x * sum) >> 30;
    // The last bits of the rounding may pass 1 by a hair; a full-scale sample must not wrap.
    return (int32_t)(value > one ? one : value < -one ? -one : value);
}

// Samples of 8 bits are unsigned and rest at the middle of their range; those of 16 bits are
// signed and rest at 0.
uint8_t CoreWaveSilence(const WAVEFORMATEX* format) { return format->wBitsPerSample == 8 ? 0x80 : 0; }

void CoreToneInit(CoreTone* tone, uint64_t frequencyMilliHz, uint32_t amplitude) {
    CoreZero(tone, sizeof *tone);
    tone->frequencyMilliHz = frequencyMilliHz;
    // A larger amplitude would push the scaled samples past their range and make them wrap.
    tone->amplitude = amplitude > 65536 ? 65536 : amplitude;
}

void CoreToneBegin(CoreTone* tone, const WAVEFORMATEX* format) {
    tone->format = *format;
    tone->byte = 0;
}

namespace {

// value × full / 2^46, rounded half away from zero; value is a 2.30 sine times a 16.16
// amplitude.
int64_t Scale(int64_t value, int64_t full) {
    // The largest value is 2^30 × 2^16 = 2^46, and times 32767 it still fits 63 bits. Working on
    // the magnitude makes both half-waves round alike.
    const int64_t product = (value < 0 ? -value : value) * full;
    const int64_t rounded = (product + ((int64_t)1 << 45)) >> 46;
    return value < 0 ? -rounded : rounded;
}

}  // namespace

void CoreToneRead(CoreTone* tone, uint8_t* data, size_t size) {
    const WAVEFORMATEX* format = &tone->format;
    const size_t frameSize = format->nBlockAlign;
    const uint64_t rate = format->nSamplesPerSec;
    // Keeps the divisions from a zero divisor and the frame within its 4 bytes. A tone that was
    // never begun has an all-zero format and gives zero bytes.
    if (frameSize == 0 || frameSize > 4 || rate == 0) {
        CoreZero(data, size);
        return;
    }
    // The phase repeats after `period` frames × 1000 (the frequency is in mHz).
    const uint64_t period = rate * 1000;
    uint8_t frame[4];
    size_t done = 0;
    while (done < size) {
        // The place in the wave comes from the byte count alone, so reads of any size join without
        // a seam: at byte 6 with 4-byte frames, frame 1 is made again and copied from its byte 2.
        const uint64_t index = tone->byte / frameSize;
        const size_t within = (size_t)(tone->byte % frameSize);
        // Both factors are reduced first, so the product stays small enough for 64 bits. At 44100
        // Hz a 440 Hz tone advances 440000 of 44100000 parts of a turn each frame.
        const uint64_t turns = ((index % period) * (tone->frequencyMilliHz % period)) % period;
        const uint32_t phase = (uint32_t)((turns << 32) / period);
        const int64_t value = (int64_t)CoreSine(phase) * tone->amplitude;
        const size_t bytesPerSample = format->wBitsPerSample / 8;
        for (unsigned channel = 0; channel < format->nChannels; ++channel) {
            uint8_t* out = frame + channel * bytesPerSample;
            if (format->wBitsPerSample == 8) {
                out[0] = (uint8_t)(128 + Scale(value, 127));
            } else {
                const uint16_t sample = (uint16_t)(int16_t)Scale(value, 32767);
                // Low byte first, as PCM data is stored: -2 is 0xFFFE and becomes FE FF.
                out[0] = (uint8_t)(sample & 0xFF);
                out[1] = (uint8_t)(sample >> 8);
            }
        }
        size_t take = frameSize - within;
        if (take > size - done) take = size - done;
        CoreCopy(data + done, frame + within, take);
        done += take;
        tone->byte += take;
    }
}
