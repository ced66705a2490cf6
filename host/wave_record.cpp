// The wave input device recorded into a WAV file, fed by a tone or by a sound file, on the
// machine's own clock (`corvex record OUT.wav --seconds N [--source tone|FILE]`).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "host/wav_output.h"
#include "host/wave_client.h"
#include "kernel/clock.h"
#include "kernel/wave.h"

namespace host {

namespace {

constexpr int kBuffers = 8;
constexpr double kBufferSeconds = 0.05;
constexpr DWORD kToneRate = 22050;

}  // namespace

bool RecordWaveFile(const Driver& driver, const RecordOptions& options, std::string* error,
                    WaveRunResult* result) {
    WaveRunResult ignored;
    if (result == nullptr) result = &ignored;
    *result = WaveRunResult{};
    DeviceMessageProc wid = driver.Entry().widMessage;
    if (wid == nullptr || wid(0, WIDM_GETNUMDEVS, 0, 0, 0) <= options.device) {
        *error = "the driver offers no wave input device " + std::to_string(options.device);
        return false;
    }
    if (!(options.seconds > 0 && options.seconds <= kMaxRecordSeconds)) {
        *error = "the recording needs a length (--seconds) above 0, at most 604800 (a week)";
        return false;
    }
    std::shared_ptr<kernel::WaveSource> source;
    DWORD rate = options.rate;
    WORD channels = options.channels;
    if (options.source == "tone") {
        source = std::make_shared<kernel::ToneSource>(kernel::CardToneHz());
        if (rate == 0) rate = kToneRate;
        if (channels == 0) channels = 1;
    } else if (options.source == "input") {
        if (!options.liveSource) {
            *error = "recording the sound input needs a live input";
            return false;
        }
        source = options.liveSource;
        if (rate == 0) rate = kToneRate;
        if (channels == 0) channels = 2;
    } else {
        std::shared_ptr<kernel::WavFileSource> file = kernel::WavFileSource::Open(options.source, error);
        if (!file) return false;
        if (rate == 0) rate = file->Rate();
        if (channels == 0) channels = static_cast<WORD>(std::min(file->Channels(), 2u));
        source = file;
    }
    const WAVEFORMATEX format = PcmFormat(rate, channels, options.bits);
    DWORD answer = WaveStream::Query(wid, false, options.device, format);
    if (answer != MMSYSERR_NOERROR) {
        *error = "the wave input device does not record PCM " + std::to_string(options.bits) + "-bit, " +
                 std::to_string(channels) + " channel(s), " + std::to_string(rate) + " Hz: " + WaveResultName(answer);
        return false;
    }

    const uint64_t totalBytes = static_cast<uint64_t>(std::llround(options.seconds * rate)) * format.nBlockAlign;
    WavOutput out;
    if (!out.Open(options.output, totalBytes, error)) return false;
    out.Begin(format);
    if (out.Failed(error)) return false;

    std::shared_ptr<kernel::WaveDevice> device = kernel::FindWaveDevice(WAVE_IN);
    if (device) device->SetSource(source);
    kernel::MachineClock().SetMode(options.realTime ? kernel::ClockMode::RealTime : kernel::ClockMode::Fast);
    std::unique_ptr<WaveStream> stream = WaveStream::Open(wid, false, options.device, format, &answer);
    if (!stream) {
        kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
        *error = "cannot open the wave input device: " + WaveResultName(answer);
        return false;
    }

    const size_t bufferBytes =
        std::max<size_t>(format.nBlockAlign, static_cast<size_t>(rate * kBufferSeconds) * format.nBlockAlign);
    std::vector<std::unique_ptr<WaveBuffer>> buffers;
    uint64_t queuedBytes = 0;
    uint64_t writtenBytes = 0;
    size_t queued = 0;
    size_t handled = 0;
    bool ok = true;
    auto queue = [&](WaveBuffer* buffer) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(bufferBytes, totalBytes - queuedBytes));
        buffer->Resize(size);
        buffer->header.dwFlags = WHDR_PREPARED;
        answer = stream->Queue(&buffer->header);
        if (answer != MMSYSERR_NOERROR) {
            *error = "the wave input device refused a buffer: " + WaveResultName(answer);
            ok = false;
            return;
        }
        queuedBytes += size;
        ++queued;
    };
    for (int i = 0; i < kBuffers && ok && queuedBytes < totalBytes; ++i) {
        buffers.push_back(std::make_unique<WaveBuffer>());
        queue(buffers.back().get());
    }
    if (ok) {
        answer = stream->Send(WIDM_START);
        if (answer != MMSYSERR_NOERROR) {
            *error = "the wave input device did not start: " + WaveResultName(answer);
            ok = false;
        }
    }
    // A live input that stopped (its server went away): the device went on reading silence,
    // which is not sound the input heard.
    bool inputStopped = false;
    std::string why;
    // What a buffer given back holds goes to the file, in whole frames.
    auto keep = [&](const WAVEHDR* header) {
        size_t bytes = header->dwBytesRecorded - header->dwBytesRecorded % format.nBlockAlign;
        if (inputStopped && options.heard) {
            const uint64_t heard = options.heard() * format.nBlockAlign;
            bytes = static_cast<size_t>(std::min<uint64_t>(bytes, heard > writtenBytes ? heard - writtenBytes : 0));
        }
        out.Write(reinterpret_cast<const uint8_t*>(header->lpData), bytes);
        if (out.Failed(error)) ok = false;
        writtenBytes += bytes;
    };
    while (ok && handled < queued && !result->stopped && !inputStopped) {
        stream->WaitForReturned(handled + 1, std::chrono::milliseconds(200));
        inputStopped = options.stopped && options.stopped(&why);
        for (WAVEHDR* header : stream->Returned(handled)) {
            if (!ok) break;
            ++handled;
            keep(header);
            if (ok && !inputStopped && queuedBytes < totalBytes) {
                for (auto& buffer : buffers) {
                    if (&buffer->header == header) queue(buffer.get());
                }
            }
        }
        if (options.progress) {
            options.progress(static_cast<double>(writtenBytes) / format.nAvgBytesPerSec, options.seconds);
        }
        result->stopped = options.stop && options.stop() && handled < queued;
    }
    stream->Reset();
    if (ok && (result->stopped || inputStopped)) {
        // The reset gives every buffer back, the one being filled with what it got so far.
        stream->WaitForReturned(queued);
        for (WAVEHDR* header : stream->Returned(handled)) {
            if (ok) keep(header);
        }
    }
    stream->Close();
    kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
    if (device) device->SetSource(std::make_shared<kernel::ToneSource>(kernel::CardToneHz()));
    result->seconds = static_cast<double>(writtenBytes) / format.nAvgBytesPerSec;
    if (!out.Close(ok ? error : nullptr)) ok = false;
    ok = ok && out.Commit(error);
    // What was recorded is kept, and the recording fails.
    if (ok && inputStopped) {
        *error = why;
        return false;
    }
    return ok;
}

}  // namespace host
