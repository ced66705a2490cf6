// The sound systems the live commands know, as RtAudio and RtMidi name them and as a user
// reads and chooses them.
#pragma once

#include <rtaudio/RtAudio.h>
#include <rtmidi/RtMidi.h>

namespace live {

struct AudioBackEnd {
    const char* name;   // as --api takes it
    const char* label;  // as a user reads it
    RtAudio::Api api;
};

// In the order "auto" tries them.
inline const AudioBackEnd kAudioBackEnds[] = {
    {"jack", "JACK", RtAudio::UNIX_JACK},
    {"pulse", "PulseAudio", RtAudio::LINUX_PULSE},
    {"alsa", "ALSA", RtAudio::LINUX_ALSA},
};

struct MidiBackEnd {
    const char* name;   // as --midi-api takes it
    const char* label;
    RtMidi::Api api;
};

inline const MidiBackEnd kMidiBackEnds[] = {
    {"jack", "JACK", RtMidi::UNIX_JACK},
    {"alsa", "ALSA", RtMidi::LINUX_ALSA},
};

}  // namespace live
