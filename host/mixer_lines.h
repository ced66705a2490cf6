// The mixer as `corvex mixer` shows it: its destinations, sources and controls with their
// values in the driver's names, setting a control by name, the change notifications, and a
// list of changes applied one after another with the notifications each caused. Plain
// Win32, so that the host program of the real platform (win32/host/) prints the very same
// lines.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"

namespace host {

// Text of the driver's wide characters (at most `chars`, up to a null) in UTF-8.
std::string Utf8Of(const WCHAR* text, size_t chars);
// How many columns of a terminal UTF-8 text takes (wide East Asian characters two,
// combining marks none), the same on both builds and in every locale.
size_t DisplayWidth(const std::string& text);

// ---- The mixer as the driver describes it -----------------------------------------------
struct MixerControlInfo {
    MIXERCONTROLW control;
    DWORD channels;  // elements per item that a value has: 1 for uniform controls
    std::vector<std::string> path;  // destination, source (when on a source), control
    std::vector<std::string> shortPath;
};

struct MixerLineInfo {
    MIXERLINEW line;
    std::vector<MixerControlInfo> controls;
};

struct MixerDestination {
    MixerLineInfo line;
    std::vector<MixerLineInfo> sources;
};

class Mixer {
public:
    explicit Mixer(DeviceMessageProc message) : message_(message) {}

    DWORD Send(UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) const {
        return message_(0, msg, user, p1, p2);
    }

    // Reads the whole topology; false with a message when the driver refuses.
    bool Load(std::string* error);

    const std::string& Name() const { return name_; }
    const std::vector<MixerDestination>& Destinations() const { return destinations_; }
    std::vector<const MixerControlInfo*> AllControls() const;
    const MixerControlInfo* ControlById(DWORD id) const;

    // The controls a name picks: "CONTROL", "LINE/CONTROL" or "DESTINATION/SOURCE/CONTROL",
    // each part a short or full name, any case. The qualifiers may be left out from the left.
    std::vector<const MixerControlInfo*> Find(const std::string& name) const;

    // The control's value as the driver reports it, one entry per channel and item.
    bool Read(const MixerControlInfo& c, std::vector<LONG>* values) const;
    DWORD Write(const MixerControlInfo& c, std::vector<LONG> values) const;
    std::vector<std::string> ItemNames(const MixerControlInfo& c) const;
    // A line's state flags as the driver reports them now (MIXERLINE_LINEF_*), 0 when it
    // does not answer.
    DWORD LineFlags(DWORD lineId) const;

private:
    bool LoadLine(DWORD query, MixerLineInfo* info, const MIXERLINEW* destination, std::string* error);

    DeviceMessageProc message_;
    std::string name_;
    std::vector<MixerDestination> destinations_;
};

// ---- Lines ---------------------------------------------------------------------------------
// "active", "inactive" or "disconnected", in the language of the driver's names (the
// thread's), as the listing's other words: "(not available on this card)" ...
std::string MixerLineState(const MIXERLINEW& line);
// A control's value as text: its elements and range, on/off, the chosen items of a list.
std::string MixerValueText(const Mixer& mixer, const MixerControlInfo& info);
// DESTINATION/SOURCE/CONTROL in full names.
std::string MixerFullName(const MixerControlInfo& c);

// The mixer's name, then every destination with its controls and its sources with theirs.
void PrintMixer(const Mixer& mixer);
// Sets a control by name to a value typed as `corvex mixer set` takes it and prints its
// new value ("NAME = VALUE"), or, with `said`, adds that line there for the caller to print
// later; false with a message (prefixed `program`) otherwise.
bool SetMixerControl(const Mixer& mixer, const std::string& name, const std::string& value,
                     const char* program, std::string* said = nullptr);
// A "NAME VALUE" line. Names and list items both hold spaces ("Wave Input Mux CD Audio"),
// so the name is the longest beginning of the line that names a control; a name in double
// quotes is taken as it is. False when there is no value at all.
bool SplitMixerNameValue(const Mixer& mixer, const std::string& line, std::string* name,
                         std::string* value);
// One change notification: what changed, with its value or state now.
void PrintMixerNotification(const Mixer& mixer, UINT message, DWORD id);

// Applies "NAME VALUE" lines one after another (blank lines and lines starting with # are
// skipped) with a client open for notifications: after each change it prints the control's
// new value and then the notifications the change caused, in the order they came. What a
// change causes is read from the driver before and after it: a control change when the
// control's value changed, a line change for each line whose state changed. Returns 0 when
// every line applied and brought just those notifications.
int ApplyMixerChanges(const Mixer& mixer, const std::vector<std::string>& lines, const char* program);

}  // namespace host
