// MessageBoxW: logged, and answered by the installed agent or by the default button.
#include <mutex>

#include "platform/sim/ui_agent.h"

namespace {

struct MessageBoxState {
    std::mutex mutex;
    sim::MessageBoxAgent agent;
    std::vector<sim::MessageBoxRequest> log;
};

MessageBoxState& State() {
    static MessageBoxState* state = new MessageBoxState;
    return *state;
}

const UINT kDefButtonMask = 0x00000F00;
const UINT kDefButtonShift = 8;

// The buttons of each MB_ type, left to right.
std::vector<int> Buttons(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
    }
}

int DefaultButton(UINT type) {
    std::vector<int> buttons = Buttons(type);
    size_t index = (type & kDefButtonMask) >> kDefButtonShift;
    // A default beyond the last button falls back to the first, as the system does.
    return index < buttons.size() ? buttons[index] : buttons[0];
}

}  // namespace

namespace sim {

void SetMessageBoxAgent(MessageBoxAgent agent) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().agent = std::move(agent);
}

std::vector<MessageBoxRequest> MessageBoxLog() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().log;
}

void ClearMessageBoxLog() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().log.clear();
}

}  // namespace sim

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    sim::MessageBoxRequest request{hWnd, lpText ? lpText : u"", lpCaption ? lpCaption : u"Error",
                                   uType};
    sim::MessageBoxAgent agent;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().log.push_back(request);
        agent = State().agent;
    }
    // The agent runs without the lock: it may itself look at the log.
    return agent ? agent(request) : DefaultButton(uType);
}
