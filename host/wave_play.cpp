// A sound file streamed through the wave output device, what the device plays written to a
// WAV file as fast as possible (`corvex play FILE -o OUT.wav`).

#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "host/wav_output.h"
#include "host/wave_client.h"
#include "kernel/clock.h"
#include "kernel/wave.h"

namespace host {

namespace {

// Buffers of about a tenth of a second each, as a player keeps them.
constexpr int kBuffers = 4;
constexpr double kBufferSeconds = 0.1;

// The wave format of a sound file's samples as they are stored, so that the device takes
// them as they are or refuses them.
WAVEFORMATEX StoredFormat(const SF_INFO& info) {
    WORD bits = 0;
    WORD tag = WAVE_FORMAT_PCM;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            bits = 8;
            break;
        case SF_FORMAT_PCM_16:
            bits = 16;
            break;
        case SF_FORMAT_PCM_24:
            bits = 24;
            break;
        case SF_FORMAT_PCM_32:
            bits = 32;
            break;
        case SF_FORMAT_FLOAT:
            tag = 3;  // IEEE float
            bits = 32;
            break;
        default:
            tag = 0;  // an encoding the wave format has no PCM form for
            bits = 16;
            break;
    }
    WAVEFORMATEX format = PcmFormat(static_cast<DWORD>(info.samplerate), static_cast<WORD>(info.channels), bits);
    format.wFormatTag = tag;
    return format;
}

std::string Describe(const WAVEFORMATEX& format) {
    std::string encoding = format.wFormatTag == WAVE_FORMAT_PCM ? "PCM " + std::to_string(format.wBitsPerSample) + "-bit"
                           : format.wFormatTag == 3            ? "32-bit float"
                                                               : "a compressed encoding";
    return encoding + ", " + std::to_string(format.nChannels) + " channel" + (format.nChannels == 1 ? "" : "s") +
           ", " + std::to_string(format.nSamplesPerSec) + " Hz";
}

// Reads up to `frames` frames as the device format's bytes; the count of frames read.
size_t ReadFrames(SNDFILE* file, const WAVEFORMATEX& format, size_t frames, std::vector<char>* out) {
    std::vector<short> samples(frames * format.nChannels);
    sf_count_t got = sf_readf_short(file, samples.data(), static_cast<sf_count_t>(frames));
    if (got <= 0) return 0;
    size_t count = static_cast<size_t>(got) * format.nChannels;
    out->resize(static_cast<size_t>(got) * format.nBlockAlign);
    if (format.wBitsPerSample == 8) {
        // libsndfile widens 8-bit samples by 8 bits; narrowing gives them back exactly.
        for (size_t i = 0; i < count; ++i) (*out)[i] = static_cast<char>((samples[i] >> 8) + 128);
    } else {
        std::memcpy(out->data(), samples.data(), count * sizeof(short));
    }
    return static_cast<size_t>(got);
}

}  // namespace

bool PlayWaveFile(const Driver& driver, const PlayOptions& options, std::string* error, WaveRunResult* run) {
    WaveRunResult ignored;
    if (run == nullptr) run = &ignored;
    *run = WaveRunResult{};
    DeviceMessageProc wod = driver.Entry().wodMessage;
    if (wod == nullptr || wod(0, WODM_GETNUMDEVS, 0, 0, 0) <= options.device) {
        *error = "the driver offers no wave output device " + std::to_string(options.device);
        return false;
    }
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(options.input.c_str(), SFM_READ, &info), sf_close);
    if (!file) {
        *error = "cannot read " + options.input + ": " + sf_strerror(nullptr);
        return false;
    }
    const WAVEFORMATEX format = StoredFormat(info);
    DWORD result = WaveStream::Query(wod, true, options.device, format);
    if (result == WAVERR_BADFORMAT) {
        *error = "the wave output device does not play " + options.input + " (" + Describe(format) + ")";
        return false;
    }
    if (result != MMSYSERR_NOERROR) {
        *error = "the wave output device cannot be asked about " + options.input + ": " + WaveResultName(result);
        return false;
    }

    std::shared_ptr<WavOutput> sink;
    if (!options.output.empty()) {
        sink = std::make_shared<WavOutput>();
        if (!sink->Open(options.output, static_cast<uint64_t>(info.frames) * format.nBlockAlign, error)) return false;
    }
    std::shared_ptr<kernel::WaveDevice> device = kernel::FindWaveDevice(WAVE_OUT);
    if (device) {
        if (sink) {
            device->SetSink(sink);
        } else if (options.liveSink) {
            device->SetSink(options.liveSink);
        } else {
            device->SetSink(std::make_shared<kernel::NullSink>());
        }
    }
    kernel::MachineClock().SetMode(options.output.empty() ? kernel::ClockMode::RealTime : kernel::ClockMode::Fast);

    std::unique_ptr<WaveStream> stream = WaveStream::Open(wod, true, options.device, format, &result);
    if (!stream) {
        kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
        *error = "cannot open the wave output device: " + WaveResultName(result);
        return false;
    }

    const size_t framesPerBuffer = std::max<size_t>(256, static_cast<size_t>(format.nSamplesPerSec * kBufferSeconds));
    const double total = info.samplerate > 0 ? static_cast<double>(info.frames) / info.samplerate : 0;
    std::vector<std::unique_ptr<WaveBuffer>> buffers;
    std::deque<WaveBuffer*> idle;
    for (int i = 0; i < kBuffers; ++i) {
        buffers.push_back(std::make_unique<WaveBuffer>());
        idle.push_back(buffers.back().get());
    }
    size_t queued = 0;
    size_t handled = 0;  // buffers given back and taken care of
    size_t framesDone = 0;  // frames of the buffers given back (the header is ours again then)
    bool ended = false;
    bool ok = true;
    while (ok && !run->stopped) {
        if (options.stopped && options.stopped(error)) {
            ok = false;
            break;
        }
        while (!ended && !idle.empty()) {
            WaveBuffer* buffer = idle.front();
            std::vector<char> bytes;
            size_t frames = ReadFrames(file.get(), format, framesPerBuffer, &bytes);
            if (frames == 0) {
                ended = true;
                break;
            }
            idle.pop_front();
            buffer->data = std::move(bytes);
            buffer->header = WAVEHDR{};
            buffer->header.lpData = buffer->data.data();
            buffer->header.dwBufferLength = static_cast<DWORD>(buffer->data.size());
            buffer->header.dwFlags = WHDR_PREPARED;
            result = stream->Queue(&buffer->header);
            if (result != MMSYSERR_NOERROR) {
                *error = "the wave output device refused a buffer: " + WaveResultName(result);
                ok = false;
                break;
            }
            ++queued;
        }
        if (!ok || (ended && stream->ReturnedCount() == queued)) break;
        stream->WaitForReturned(handled + 1, std::chrono::milliseconds(200));
        for (WAVEHDR* header : stream->Returned(handled)) {
            ++handled;
            framesDone += header->dwBufferLength / format.nBlockAlign;
            for (auto& buffer : buffers) {
                if (&buffer->header == header) idle.push_back(buffer.get());
            }
        }
        if (options.progress) options.progress(static_cast<double>(framesDone) / format.nSamplesPerSec, total);
        if (sink && sink->Failed(error)) ok = false;  // a full disk ends it at once
        run->stopped = options.stop && options.stop();
    }
    run->seconds = static_cast<double>(framesDone) / format.nSamplesPerSec;
    if (ok && !run->stopped && options.progress) options.progress(total, total);
    stream->Reset();
    stream->Close();
    kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
    if (device) device->SetSink(std::make_shared<kernel::NullSink>());
    if (sink) {
        std::string sinkError;
        if (!sink->Close(&sinkError) && ok) {
            *error = sinkError;
            ok = false;
        }
        // A play that was stopped leaves the file that was there.
        if (ok && !run->stopped) ok = sink->Commit(error);
    }
    return ok;
}

}  // namespace host
