// A PCM format record: its block and byte rate follow from the rate, the channels and the
// sample size. For every image, the kernel driver's too: the includer declares WAVEFORMATEX
// and WAVE_FORMAT_PCM first (platform/win32.h, or win32/sys/ktypes.h).
#pragma once

inline WAVEFORMATEX PcmFormat(DWORD rate, WORD channels, WORD bits) {
    WAVEFORMATEX format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nAvgBytesPerSec = rate * (DWORD)(channels * bits / 8);
    format.nBlockAlign = (WORD)(channels * bits / 8);
    format.wBitsPerSample = bits;
    format.cbSize = 0;
    return format;
}
