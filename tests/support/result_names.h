// The multimedia result codes by name, so that a failure reads as words.
#pragma once

#include "platform/win32.h"

namespace support {

// Maps a result code to a string literal, which the caller must not free. One switch can serve
// general, wave, MIDI and mixer codes because each family has its own number range:
// WAVERR_STILLPLAYING is 33, MIDIERR_UNPREPARED 64.
inline const char* MmResultName(DWORD result) {
    switch (result) {
    case MMSYSERR_NOERROR: return "MMSYSERR_NOERROR";
    case MMSYSERR_ERROR: return "MMSYSERR_ERROR";
    case MMSYSERR_BADDEVICEID: return "MMSYSERR_BADDEVICEID";
    case MMSYSERR_ALLOCATED: return "MMSYSERR_ALLOCATED";
    case MMSYSERR_NOMEM: return "MMSYSERR_NOMEM";
    case MMSYSERR_NOTSUPPORTED: return "MMSYSERR_NOTSUPPORTED";
    case MMSYSERR_INVALPARAM: return "MMSYSERR_INVALPARAM";
    case WAVERR_STILLPLAYING: return "WAVERR_STILLPLAYING";
    case WAVERR_UNPREPARED: return "WAVERR_UNPREPARED";
    case MIDIERR_UNPREPARED: return "MIDIERR_UNPREPARED";
    case MIDIERR_NOTREADY: return "MIDIERR_NOTREADY";
    case MIXERR_INVALLINE: return "MIXERR_INVALLINE";
    case MIXERR_INVALCONTROL: return "MIXERR_INVALCONTROL";
    case MIXERR_INVALVALUE: return "MIXERR_INVALVALUE";
    // Unlisted codes all share this text, so print the number too when it matters.
    default: return "(other)";
    }
}

}  // namespace support
