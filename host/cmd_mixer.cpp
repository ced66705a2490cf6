// `corvex mixer`: the mixer's destinations, sources and controls with their values, as the
// driver names them in the machine's language; `corvex mixer set NAME VALUE` sets one
// control; `corvex mixer watch` prints change notifications as they come (and applies
// "NAME VALUE" lines read from its input, so that a session can watch its own changes).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/host.h"
#include "kernel/kernel.h"
#include "platform/sim/sim.h"

namespace host {

namespace {

// ---- The mixer as the driver describes it -----------------------------------------------
struct ControlInfo {
    MIXERCONTROLW control;
    DWORD channels;  // elements per item that a value has: 1 for uniform controls
    std::vector<std::string> path;  // destination, source (when on a source), control
    std::vector<std::string> shortPath;
};

struct LineInfo {
    MIXERLINEW line;
    std::vector<ControlInfo> controls;
};

struct Destination {
    LineInfo line;
    std::vector<LineInfo> sources;
};

std::string Utf8(const WCHAR* text, size_t chars) {
    std::u16string value;
    for (size_t i = 0; i < chars && text[i] != 0; ++i) value.push_back(text[i]);
    return sim::Utf8(value);
}

template <size_t N>
std::string Utf8(const WCHAR (&text)[N]) {
    return Utf8(text, N);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class Mixer {
public:
    explicit Mixer(DeviceMessageProc message) : message_(message) {}

    DWORD Send(UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) const {
        return message_(0, msg, user, p1, p2);
    }

    // Reads the whole topology; false with a message when the driver refuses.
    bool Load(std::string* error) {
        MIXERCAPSW caps = {};
        DWORD result = Send(MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps));
        if (result != MMSYSERR_NOERROR) {
            *error = "the mixer does not answer (error " + std::to_string(result) + ")";
            return false;
        }
        name_ = Utf8(caps.szPname);
        for (DWORD d = 0; d < caps.cDestinations; ++d) {
            Destination destination;
            destination.line.line.cbStruct = sizeof(MIXERLINEW);
            destination.line.line.dwDestination = d;
            if (!LoadLine(MIXER_GETLINEINFOF_DESTINATION, &destination.line, nullptr, error)) return false;
            for (DWORD s = 0; s < destination.line.line.cConnections; ++s) {
                LineInfo source;
                source.line.cbStruct = sizeof(MIXERLINEW);
                source.line.dwDestination = d;
                source.line.dwSource = s;
                if (!LoadLine(MIXER_GETLINEINFOF_SOURCE, &source, &destination.line.line, error)) return false;
                destination.sources.push_back(std::move(source));
            }
            destinations_.push_back(std::move(destination));
        }
        return true;
    }

    const std::string& Name() const { return name_; }
    const std::vector<Destination>& Destinations() const { return destinations_; }

    std::vector<const ControlInfo*> AllControls() const {
        std::vector<const ControlInfo*> all;
        for (const Destination& d : destinations_) {
            for (const ControlInfo& c : d.line.controls) all.push_back(&c);
            for (const LineInfo& s : d.sources) {
                for (const ControlInfo& c : s.controls) all.push_back(&c);
            }
        }
        return all;
    }

    const ControlInfo* ControlById(DWORD id) const {
        for (const ControlInfo* c : AllControls()) {
            if (c->control.dwControlID == id) return c;
        }
        return nullptr;
    }

    const MIXERLINEW* LineById(DWORD id) const {
        for (const Destination& d : destinations_) {
            if (d.line.line.dwLineID == id) return &d.line.line;
            for (const LineInfo& s : d.sources) {
                if (s.line.dwLineID == id) return &s.line;
            }
        }
        return nullptr;
    }

    // The controls a name picks: "CONTROL", "LINE/CONTROL" or "DESTINATION/SOURCE/CONTROL",
    // each part a short or full name, any case. The qualifiers may be left out from the left.
    std::vector<const ControlInfo*> Find(const std::string& name) const {
        std::vector<std::string> parts;
        std::stringstream stream(name);
        for (std::string part; std::getline(stream, part, '/');) parts.push_back(Lower(part));
        std::vector<const ControlInfo*> found;
        for (const ControlInfo* c : AllControls()) {
            if (parts.empty() || parts.size() > c->path.size()) continue;
            bool match = true;
            for (size_t i = 0; i < parts.size() && match; ++i) {
                const size_t at = c->path.size() - parts.size() + i;
                match = parts[i] == Lower(c->path[at]) || parts[i] == Lower(c->shortPath[at]);
            }
            if (match) found.push_back(c);
        }
        return found;
    }

    // The control's value as the driver reports it, one entry per channel and item.
    bool Read(const ControlInfo& c, std::vector<LONG>* values) const {
        const DWORD items = c.control.cMultipleItems;
        values->assign(c.channels * (items ? items : 1), 0);
        MIXERCONTROLDETAILS details = Details(c, values->data(), sizeof(LONG));
        return Send(MXDM_GETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details),
                    MIXER_GETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR;
    }

    DWORD Write(const ControlInfo& c, std::vector<LONG> values) const {
        MIXERCONTROLDETAILS details = Details(c, values.data(), sizeof(LONG));
        return Send(MXDM_SETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details),
                    MIXER_SETCONTROLDETAILSF_VALUE);
    }

    std::vector<std::string> ItemNames(const ControlInfo& c) const {
        std::vector<std::string> names;
        const DWORD items = c.control.cMultipleItems;
        if (items == 0) return names;
        std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(items);
        MIXERCONTROLDETAILS details = Details(c, texts.data(), sizeof(texts[0]));
        details.cChannels = 1;
        if (Send(MXDM_GETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details),
                 MIXER_GETCONTROLDETAILSF_LISTTEXT) != MMSYSERR_NOERROR) {
            return names;
        }
        for (const auto& text : texts) names.push_back(Utf8(text.szName));
        return names;
    }

private:
    static MIXERCONTROLDETAILS Details(const ControlInfo& c, void* elements, DWORD cbDetails) {
        MIXERCONTROLDETAILS details = {};
        details.cbStruct = sizeof(details);
        details.dwControlID = c.control.dwControlID;
        details.cChannels = c.channels;
        details.cMultipleItems = c.control.cMultipleItems;
        details.cbDetails = cbDetails;
        details.paDetails = elements;
        return details;
    }

    bool LoadLine(DWORD query, LineInfo* info, const MIXERLINEW* destination, std::string* error) {
        DWORD result = Send(MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(&info->line), query);
        if (result != MMSYSERR_NOERROR) {
            *error = "the mixer does not describe its lines (error " + std::to_string(result) + ")";
            return false;
        }
        std::vector<MIXERCONTROLW> controls(info->line.cControls);
        if (controls.empty()) return true;
        MIXERLINECONTROLSW query_ = {};
        query_.cbStruct = sizeof(query_);
        query_.dwLineID = info->line.dwLineID;
        query_.cControls = info->line.cControls;
        query_.cbmxctrl = sizeof(MIXERCONTROLW);
        query_.pamxctrl = controls.data();
        result = Send(MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(&query_),
                      MIXER_GETLINECONTROLSF_ALL);
        if (result != MMSYSERR_NOERROR) {
            *error = "the mixer does not describe its controls (error " + std::to_string(result) + ")";
            return false;
        }
        for (const MIXERCONTROLW& control : controls) {
            ControlInfo c;
            c.control = control;
            c.channels = (control.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : info->line.cChannels;
            if (destination) {
                c.path.push_back(Utf8(destination->szName));
                c.shortPath.push_back(Utf8(destination->szShortName));
            }
            c.path.push_back(Utf8(info->line.szName));
            c.shortPath.push_back(Utf8(info->line.szShortName));
            c.path.push_back(Utf8(control.szName));
            c.shortPath.push_back(Utf8(control.szShortName));
            info->controls.push_back(std::move(c));
        }
        return true;
    }

    DeviceMessageProc message_;
    std::string name_;
    std::vector<Destination> destinations_;
};

// ---- Values as text ----------------------------------------------------------------------
DWORD ClassOf(const MIXERCONTROLW& c) { return c.dwControlType & MIXERCONTROL_CT_CLASS_MASK; }

bool IsSigned(const MIXERCONTROLW& c) {
    DWORD units = c.dwControlType & MIXERCONTROL_CT_UNITS_MASK;
    return units == MIXERCONTROL_CT_UNITS_SIGNED || units == MIXERCONTROL_CT_UNITS_DECIBELS;
}

std::string Number(const MIXERCONTROLW& c, LONG value) {
    return IsSigned(c) ? std::to_string(value) : std::to_string(static_cast<DWORD>(value));
}

std::string ValueText(const Mixer& mixer, const ControlInfo& info) {
    const MIXERCONTROLW& c = info.control;
    if (c.fdwControl & MIXERCONTROL_CONTROLF_DISABLED) return "(not available on this card)";
    std::vector<LONG> values;
    if (!mixer.Read(info, &values)) return "(cannot be read)";
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_SWITCH) return values[0] ? "on" : "off";
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_LIST) {
        std::vector<std::string> names = mixer.ItemNames(info);
        std::string chosen;
        for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (values[i]) chosen += (chosen.empty() ? "" : ", ") + names[i];
        }
        std::string all;
        for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
        return (chosen.empty() ? "(none)" : chosen) + "  [" + all + "]";
    }
    std::string text;
    for (LONG value : values) text += (text.empty() ? "" : ", ") + Number(c, value);
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_METER) return text;
    return text + "  [" + Number(c, c.Bounds.lMinimum) + ".." + Number(c, c.Bounds.lMaximum) + "]";
}

std::string LineState(const MIXERLINEW& line) {
    std::string state;
    if (line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) {
        state = "disconnected";
    } else {
        state = (line.fdwLine & MIXERLINE_LINEF_ACTIVE) ? "active" : "inactive";
    }
    return state;
}

// A whole number as people write it: decimal ("010" is ten), or hexadecimal written 0x...;
// throws std::invalid_argument or std::out_of_range when it is not one.
long long ParseInteger(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && std::isspace(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
    const bool hex = text.size() > digits + 1 && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X');
    size_t used = 0;
    const long long number = std::stoll(text, &used, hex ? 16 : 10);
    if (used != text.size()) throw std::invalid_argument(text);
    return number;
}

// A value typed by the user, as the control's elements.
bool ParseValue(const Mixer& mixer, const ControlInfo& info, const std::string& text,
                std::vector<LONG>* values, std::string* error) {
    const MIXERCONTROLW& c = info.control;
    const std::string word = Lower(text);
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_SWITCH) {
        if (word == "on" || word == "yes" || word == "true" || word == "1") {
            values->assign(info.channels, 1);
        } else if (word == "off" || word == "no" || word == "false" || word == "0") {
            values->assign(info.channels, 0);
        } else {
            *error = "a switch is on or off, not \"" + text + "\"";
            return false;
        }
        return true;
    }
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_LIST) {
        std::vector<std::string> names = mixer.ItemNames(info);
        for (size_t i = 0; i < names.size(); ++i) {
            if (Lower(names[i]) != word) continue;
            values->assign(info.channels * names.size(), 0);
            for (DWORD channel = 0; channel < info.channels; ++channel) (*values)[channel * names.size() + i] = 1;
            return true;
        }
        std::string all;
        for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
        *error = "\"" + text + "\" is not one of " + all;
        return false;
    }
    if (ClassOf(c) == MIXERCONTROL_CT_CLASS_METER) {
        *error = "a meter can only be read";
        return false;
    }
    // "N", "LEFT,RIGHT" or "P%" of the control's range.
    const long long low = IsSigned(c) ? c.Bounds.lMinimum : static_cast<long long>(c.Bounds.dwMinimum);
    const long long high = IsSigned(c) ? c.Bounds.lMaximum : static_cast<long long>(c.Bounds.dwMaximum);
    std::vector<long long> numbers;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');) {
        try {
            size_t used = 0;
            if (!part.empty() && part.back() == '%') {
                double percent = std::stod(part.substr(0, part.size() - 1), &used);
                if (used != part.size() - 1) throw std::invalid_argument(part);
                if (!(percent >= 0 && percent <= 100)) {
                    *error = "\"" + part + "\" is not between 0% and 100%";
                    return false;
                }
                numbers.push_back(low + std::llround((high - low) * percent / 100.0));
            } else {
                numbers.push_back(ParseInteger(part));
            }
        } catch (const std::exception&) {
            *error = "\"" + text + "\" is not a number, a pair LEFT,RIGHT or a percentage";
            return false;
        }
    }
    if (text.empty() || text.back() == ',') {
        *error = "\"" + text + "\" is not a number, a pair LEFT,RIGHT or a percentage";
        return false;
    }
    // The driver would clamp a value out of bounds, and -5 read as unsigned is the loudest
    // setting: say so instead.
    for (long long number : numbers) {
        if (number < low || number > high) {
            *error = std::to_string(number) + " is outside " + std::to_string(low) + ".." + std::to_string(high);
            return false;
        }
    }
    if (numbers.size() == 1) {
        values->assign(info.channels, static_cast<LONG>(numbers[0]));
    } else if (numbers.size() == info.channels) {
        values->assign(numbers.begin(), numbers.end());
    } else {
        *error = "the control takes " + std::to_string(info.channels) + " value(s), not " +
                 std::to_string(numbers.size());
        return false;
    }
    return true;
}

std::string FullName(const ControlInfo& c) {
    std::string name;
    for (const std::string& part : c.path) name += (name.empty() ? "" : "/") + part;
    return name;
}

// ---- The subcommands ------------------------------------------------------------------------
bool OpenMixer(const CommonOptions& common, Session* session, std::unique_ptr<Mixer>* mixer) {
    // On success the mixer is loaded and ready to list or set; on failure the reason has been
    // printed, so callers just return 1.
    if (!OpenSession(common, session)) return false;
    DeviceMessageProc message = session->driver->Entry().mxdMessage;
    // An absent entry point and a count of 0 devices both mean no mixer. The branches below only
    // choose the explanation: a card without one, a running driver that offers none, or a kernel
    // driver that is not running.
    if (message == nullptr || message(0, MXDM_GETNUMDEVS, 0, 0, 0) == 0) {
        if (kernel::DriverRunning() && !kernel::Card().GetFlag("mixer", true)) {
            std::fprintf(stderr, "corvex: the card has no mixer (its card.txt says \"mixer = no\")\n");
        } else if (kernel::DriverRunning()) {
            std::fprintf(stderr, "corvex: the driver offers no mixer, although the kernel driver is running\n");
        } else {
            std::fprintf(stderr, "corvex: the driver offers no mixer: the kernel driver is not running "
                                 "(corvex install, then corvex configure, set the card up)\n");
        }
        return false;
    }
    *mixer = std::make_unique<Mixer>(message);
    std::string error;
    if (!(*mixer)->Load(&error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return false;
    }
    return true;
}

void PrintControls(const Mixer& mixer, const LineInfo& line, const char* indent) {
    for (const ControlInfo& c : line.controls) {
        std::printf("%s%-28s %s\n", indent, Utf8(c.control.szName).c_str(), ValueText(mixer, c).c_str());
    }
}

int RunList(const CommonOptions& common) {
    Session session;
    std::unique_ptr<Mixer> mixer;
    if (!OpenMixer(common, &session, &mixer)) return 1;
    std::printf("%s\n", mixer->Name().c_str());
    for (const Destination& d : mixer->Destinations()) {
        std::printf("\n%s (%s)\n", Utf8(d.line.line.szName).c_str(), LineState(d.line.line).c_str());
        PrintControls(*mixer, d.line, "    ");
        for (const LineInfo& s : d.sources) {
            std::printf("  %s (%s)\n", Utf8(s.line.szName).c_str(), LineState(s.line).c_str());
            PrintControls(*mixer, s, "    ");
        }
    }
    return 0;
}

// Finds the one control a name means; prints why not otherwise.
const ControlInfo* PickControl(const Mixer& mixer, const std::string& name) {
    std::vector<const ControlInfo*> found = mixer.Find(name);
    if (found.empty()) {
        std::fprintf(stderr, "corvex: the mixer has no control named \"%s\" (corvex mixer lists them)\n",
                     name.c_str());
        return nullptr;
    }
    if (found.size() > 1) {
        std::string all;
        for (const ControlInfo* c : found) all += (all.empty() ? "" : "; ") + FullName(*c);
        std::fprintf(stderr, "corvex: \"%s\" names several controls: %s\n", name.c_str(), all.c_str());
        return nullptr;
    }
    return found[0];
}

bool SetControl(const Mixer& mixer, const std::string& name, const std::string& value) {
    const ControlInfo* control = PickControl(mixer, name);
    if (control == nullptr) return false;
    if (control->control.fdwControl & MIXERCONTROL_CONTROLF_DISABLED) {
        std::fprintf(stderr, "corvex: %s is not available on this card\n", FullName(*control).c_str());
        return false;
    }
    std::vector<LONG> values;
    std::string error;
    if (!ParseValue(mixer, *control, value, &values, &error)) {
        std::fprintf(stderr, "corvex: %s: %s\n", FullName(*control).c_str(), error.c_str());
        return false;
    }
    DWORD result = mixer.Write(*control, values);
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvex: %s cannot be set (error %u)\n", FullName(*control).c_str(),
                     static_cast<unsigned>(result));
        return false;
    }
    std::printf("%s = %s\n", FullName(*control).c_str(), ValueText(mixer, *control).c_str());
    return true;
}

int RunSet(const CommonOptions& common, const std::string& name, const std::string& value) {
    Session session;
    std::unique_ptr<Mixer> mixer;
    if (!OpenMixer(common, &session, &mixer)) return 1;
    if (!SetControl(*mixer, name, value)) return 1;
    std::string error;
    // The kernel driver keeps the mixer's state in the registry; keep it with the machine.
    if (!session.machine->Save(&error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

std::string TrimBlanks(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// A "NAME VALUE" line of `mixer watch`. Names and list items both hold spaces ("Wave Input
// Mux CD Audio"), so the name is the longest beginning of the line that names a control; a
// name in double quotes is taken as it is. False when there is no value at all.
bool SplitNameValue(const Mixer& mixer, const std::string& line, std::string* name, std::string* value) {
    const std::string text = TrimBlanks(line);
    if (text[0] == '"') {
        const size_t close = text.find('"', 1);
        if (close == std::string::npos) return false;
        *name = text.substr(1, close - 1);
        *value = TrimBlanks(text.substr(close + 1));
        return !value->empty();
    }
    size_t split = text.find_last_of(" \t");
    if (split == std::string::npos) return false;
    *name = TrimBlanks(text.substr(0, split));
    *value = TrimBlanks(text.substr(split + 1));
    for (size_t at = split; at != std::string::npos && at > 0; at = text.find_last_of(" \t", at - 1)) {
        const std::string candidate = TrimBlanks(text.substr(0, at));
        if (!candidate.empty() && !mixer.Find(candidate).empty()) {
            *name = candidate;
            *value = TrimBlanks(text.substr(at + 1));
            break;
        }
    }
    return true;
}

// Change notifications, handed from the driver's notification thread to the printer.
struct Notifications {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<UINT, DWORD>> queue;
    size_t total = 0;
};

// Runs on the driver's notification thread, so it just queues the message under the lock and wakes
// the printer. Printing happens elsewhere, which keeps the driver from waiting on a slow terminal.
void CALLBACK OnMixerChange(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR id, DWORD_PTR) {
    auto* notifications = reinterpret_cast<Notifications*>(instance);
    std::lock_guard<std::mutex> lock(notifications->mutex);
    notifications->queue.emplace_back(message, static_cast<DWORD>(id));
    ++notifications->total;
    notifications->arrived.notify_all();
}

void PrintNotification(const Mixer& mixer, UINT message, DWORD id) {
    if (message == MM_MIXM_CONTROL_CHANGE) {
        const ControlInfo* c = mixer.ControlById(id);
        if (c == nullptr) {
            std::printf("control %u changed\n", static_cast<unsigned>(id));
        } else {
            std::printf("control changed: %s = %s\n", FullName(*c).c_str(), ValueText(mixer, *c).c_str());
        }
    } else if (message == MM_MIXM_LINE_CHANGE) {
        MIXERLINEW line = {};
        line.cbStruct = sizeof(line);
        line.dwLineID = id;
        if (mixer.Send(MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(&line), MIXER_GETLINEINFOF_LINEID) ==
            MMSYSERR_NOERROR) {
            std::printf("line changed: %s (%s)\n", Utf8(line.szName).c_str(), LineState(line).c_str());
        } else {
            std::printf("line %u changed\n", static_cast<unsigned>(id));
        }
    } else {
        std::printf("mixer message 0x%X for %u\n", message, static_cast<unsigned>(id));
    }
    std::fflush(stdout);
}

int RunWatch(const CommonOptions& common, size_t count) {
    Session session;
    std::unique_ptr<Mixer> mixer;
    if (!OpenMixer(common, &session, &mixer)) return 1;
    Notifications notifications;
    MIXEROPENDESC desc = {};
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&OnMixerChange);
    desc.dwInstance = reinterpret_cast<DWORD_PTR>(&notifications);
    DWORD_PTR client = 0;
    DWORD result = mixer->Send(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&client),
                               reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvex: the mixer cannot be opened (error %u)\n", static_cast<unsigned>(result));
        return 1;
    }
    std::fprintf(stderr, "watching the mixer; type NAME VALUE to set a control\n");

    // Lines of the input set controls; its end ends the watch once the changes it made
    // have been printed.
    std::mutex inputMutex;
    bool inputDone = false;
    bool failed = false;
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            std::string name;
            std::string value;
            if (!SplitNameValue(*mixer, line, &name, &value)) {
                std::fprintf(stderr, "corvex: expected NAME VALUE, got \"%s\"\n", line.c_str());
                std::lock_guard<std::mutex> lock(inputMutex);
                failed = true;
                continue;
            }
            if (!SetControl(*mixer, name, value)) {
                std::lock_guard<std::mutex> lock(inputMutex);
                failed = true;
            }
        }
        std::lock_guard<std::mutex> lock(notifications.mutex);
        inputDone = true;
        notifications.arrived.notify_all();
    });

    size_t printed = 0;
    std::unique_lock<std::mutex> lock(notifications.mutex);
    for (;;) {
        if (count != 0 && printed >= count) break;
        if (notifications.queue.empty()) {
            if (inputDone) {
                // The changes of the last line may still be on their way from the kernel.
                if (!notifications.arrived.wait_for(lock, std::chrono::milliseconds(250),
                                                    [&] { return !notifications.queue.empty(); })) {
                    break;
                }
            } else {
                notifications.arrived.wait(lock, [&] { return !notifications.queue.empty() || inputDone; });
            }
            continue;
        }
        auto [message, id] = notifications.queue.front();
        notifications.queue.pop_front();
        lock.unlock();
        PrintNotification(*mixer, message, id);
        ++printed;
        lock.lock();
    }
    const bool inputEnded = inputDone;
    lock.unlock();
    mixer->Send(MXDM_CLOSE, client, 0, 0);
    if (input.joinable()) {
        if (inputEnded) {
            input.join();
        } else {
            input.detach();  // still reading a terminal; the process ends anyway
        }
    }
    std::string error;
    if (!session.machine->Save(&error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    std::lock_guard<std::mutex> inputLock(inputMutex);
    return failed ? 1 : 0;
}

struct MixerOptions {
    std::string name;
    std::string value;
    size_t count = 0;
};

const CommandRegistration kMixer("mixer", [](CLI::App& app, const CommonOptions& common) {
    auto options = std::make_shared<MixerOptions>();
    CLI::App* mixer = app.add_subcommand(
        "mixer", "show the mixer's destinations, sources and controls with their values");
    mixer->require_subcommand(0, 1);
    CLI::App* set = mixer->add_subcommand("set", "set a control: NAME is CONTROL, LINE/CONTROL or "
                                                 "DESTINATION/SOURCE/CONTROL (short or full names, any "
                                                 "case); VALUE is a number (decimal, or hexadecimal written 0x...), "
                                                 "LEFT,RIGHT, a percentage, "
                                                 "on/off or a list item's name");
    set->add_option("NAME", options->name, "the control")->required();
    set->add_option("VALUE", options->value, "its new value")->required();
    CLI::App* watch = mixer->add_subcommand(
        "watch", "print change notifications as they come; lines NAME VALUE on the input set controls "
        "(NAME as for set, in double quotes if you like; VALUE as for set)");
    watch->add_option("--count", options->count, "stop after this many notifications");
    mixer->callback([&common, options, set, watch]() {
        int code;
        if (set->parsed()) {
            code = RunSet(common, options->name, options->value);
        } else if (watch->parsed()) {
            code = RunWatch(common, options->count);
        } else {
            code = RunList(common);
        }
        if (code != 0) throw CLI::RuntimeError(code);
    });
});

}  // namespace

}  // namespace host
