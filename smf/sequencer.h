// Plays a MIDI file's events onto a driver's modMessage, as the multimedia system's MIDI
// stream does: short messages as MODM_DATA, system exclusive as MODM_LONGDATA with a
// prepared MIDIHDR. Before each event the caller's clock is moved to its time.
#pragma once

#include <functional>
#include <string>

#include "host/host.h"
#include "smf/midifile.h"

namespace host {

class Sequencer {
public:
    explicit Sequencer(DeviceMessageProc modMessage) : modMessage_(modMessage) {}
    ~Sequencer();

    // MODM_OPEN of device 0 with a function callback; false with one line on failure.
    bool Open(std::string* error);
    void Close();
    bool IsOpen() const { return open_; }

    // Sends one event; the driver's result.
    DWORD Send(const MidiEvent& event);

    // Every event in order; `advance` is called with an event's time before it is sent.
    // Events the driver refuses are counted, not fatal.
    using Advance = std::function<void(double seconds)>;
    void Play(const MidiFile& file, const Advance& advance);

    int Refused() const { return refused_; }
    int LongDone() const { return longDone_; }

private:
    static void CALLBACK Callback(HDRVR, UINT msg, DWORD_PTR instance, DWORD_PTR, DWORD_PTR);

    DeviceMessageProc modMessage_;
    bool open_ = false;
    int refused_ = 0;
    int longDone_ = 0;
};

}  // namespace host
