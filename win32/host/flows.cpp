// corvexhost install, configure and remove: the driver's configuration flows as the control
// panel drives them (DRV_INSTALL, DRV_QUERYCONFIGURE and DRV_CONFIGURE, DRV_REMOVE), on the
// platform's own registry, service manager and windows. Nobody sits at the screen, so an
// agent thread answers for the user: it is told of every dialog the flow's thread opens
// (a hook on that thread sees each WM_INITDIALOG once it has been handled, when the texts are
// in place), prints each message box as "[caption] text" and presses its OK, and accepts the
// hardware configuration dialog with OK, or cancels it when OK left it open (the card
// refused the configuration). The lines printed are those of the Linux build's `corvex`.

#include "win32/host/flows.h"

#include <cstdio>
#include <string>

namespace {

const int kConfigDialogPortList = 1034;  // a control only the hardware configuration dialog has
const int kMessageBoxText = 0xFFFF;      // the static control a message box shows its text in
#define AGENT_QUEUE 32

struct Agent {
    CRITICAL_SECTION lock;
    HWND pending[AGENT_QUEUE];  // guarded by lock: dialogs the agent has not looked at yet
    int count;                  // guarded by lock
    bool stop;                  // guarded by lock
    HANDLE presser;             // guarded by lock: the thread that pressed OK in the dialog
    HANDLE wake;  // auto-reset: a dialog is pending, or stop is set
    HANDLE thread;
    HHOOK hook;
    // Written by the presser and the agent, read by the flow's thread once they are done.
    bool endedOnOk;  // the dialog ended with our OK
    bool refused;    // or it stayed open: the card refused the configuration
    std::string lastMessage;
};

Agent gAgent;

std::string Utf8(const WCHAR* text) {
    char buffer[4 * 512 + 1];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
    return bytes > 0 ? std::string(buffer, bytes - 1) : std::string();
}

std::string WindowText(HWND window) {
    WCHAR text[512];
    text[0] = 0;
    GetWindowTextW(window, text, 512);
    return Utf8(text);
}

LRESULT CALLBACK AfterMessage(int code, WPARAM wParam, LPARAM lParam) {
    const CWPRETSTRUCT* message = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (code == HC_ACTION && message->message == WM_INITDIALOG) {
        EnterCriticalSection(&gAgent.lock);
        // The flow opens one dialog at a time and the agent answers each at once: the queue
        // holds one or two.
        if (gAgent.count < AGENT_QUEUE) gAgent.pending[gAgent.count++] = message->hwnd;
        LeaveCriticalSection(&gAgent.lock);
        SetEvent(gAgent.wake);
    }
    return CallNextHookEx(gAgent.hook, code, wParam, lParam);
}

void Press(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

bool CanPress(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    return button != nullptr && IsWindowVisible(button) && IsWindowEnabled(button);
}

// Presses OK in the configuration dialog and waits until the dialog has done with it; the
// message boxes its OK may show are answered by the agent meanwhile. A dialog that ended is
// hidden at once (EndDialog); one still shown refused the configuration: it is cancelled, as
// a person would who does not want to try again.
DWORD WINAPI PressOk(void* parameter) {
    HWND dialog = static_cast<HWND>(parameter);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    if (!IsWindow(dialog) || !IsWindowVisible(dialog)) {
        gAgent.endedOnOk = true;
        return 0;
    }
    gAgent.refused = true;
    if (CanPress(dialog, IDCANCEL)) {
        Press(dialog, IDCANCEL);
    } else {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
    return 0;
}

void Answer(HWND dialog) {
    if (GetDlgItem(dialog, kConfigDialogPortList) != nullptr) {
        // Once: the dialog opens once per configuration message.
        EnterCriticalSection(&gAgent.lock);
        if (gAgent.presser == nullptr) {
            gAgent.presser = CreateThread(nullptr, 0, PressOk, dialog, 0, nullptr);
        }
        LeaveCriticalSection(&gAgent.lock);
        return;
    }
    HWND text = GetDlgItem(dialog, kMessageBoxText);
    if (text != nullptr) {
        gAgent.lastMessage = WindowText(text);
        std::printf("[%s] %s\n", WindowText(dialog).c_str(), gAgent.lastMessage.c_str());
        std::fflush(stdout);
    }
    Press(dialog, IDOK);
}

DWORD WINAPI AgentThread(void*) {
    for (;;) {
        DWORD woke = WaitForSingleObject(gAgent.wake, INFINITE);
        if (woke != WAIT_OBJECT_0) return 1;
        HWND dialogs[AGENT_QUEUE];
        EnterCriticalSection(&gAgent.lock);
        const int count = gAgent.count;
        for (int i = 0; i < count; ++i) dialogs[i] = gAgent.pending[i];
        gAgent.count = 0;
        const bool stop = gAgent.stop;
        LeaveCriticalSection(&gAgent.lock);
        for (int i = 0; i < count; ++i) Answer(dialogs[i]);
        if (stop && count == 0) return 0;
    }
}

bool StartAgent() {
    InitializeCriticalSection(&gAgent.lock);
    gAgent.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    gAgent.hook = SetWindowsHookExW(WH_CALLWNDPROCRET, AfterMessage, nullptr, GetCurrentThreadId());
    gAgent.thread = CreateThread(nullptr, 0, AgentThread, nullptr, 0, nullptr);
    if (gAgent.wake == nullptr || gAgent.hook == nullptr || gAgent.thread == nullptr) {
        std::fprintf(stderr, "corvexhost: the answering agent cannot start\n");
        return false;
    }
    return true;
}

// After a configuration message: the presser's verdict on the dialog's OK is in. Its last
// step was to post the Cancel that ended the dialog, or it found the dialog ended.
void SettleAgent() {
    EnterCriticalSection(&gAgent.lock);
    HANDLE presser = gAgent.presser;
    gAgent.presser = nullptr;
    LeaveCriticalSection(&gAgent.lock);
    if (presser != nullptr) {
        WaitForSingleObject(presser, INFINITE);
        CloseHandle(presser);
    }
}

// Every dialog of the flow has ended when the flow returns; the agent finishes what it was
// told and ends.
void StopAgent() {
    SettleAgent();
    if (gAgent.hook != nullptr) UnhookWindowsHookEx(gAgent.hook);
    if (gAgent.thread != nullptr) {
        EnterCriticalSection(&gAgent.lock);
        gAgent.stop = true;
        LeaveCriticalSection(&gAgent.lock);
        SetEvent(gAgent.wake);
        WaitForSingleObject(gAgent.thread, INFINITE);
        CloseHandle(gAgent.thread);
    }
    if (gAgent.wake != nullptr) CloseHandle(gAgent.wake);
    DeleteCriticalSection(&gAgent.lock);
}

// What the flow did, said at its end (as `corvex` says it once the change is kept).
std::string gSaid;

// What the command says of a step, as `corvex` says it: a failure at once, a success at
// the end of the flow.
int Report(LRESULT result, const char* success, const char* failure) {
    if (result == DRVCNF_CANCEL) {
        std::fprintf(stderr, "corvex: %s\n", failure);
        return 1;
    }
    gSaid += std::string(success) + (result == DRVCNF_RESTART ? " (the driver asks for a restart)" : "") + "\n";
    return 0;
}

// Whether the service manager has the kernel driver's service "corvex".
bool KernelServiceInstalled() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, L"corvex", SERVICE_QUERY_STATUS);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

// The control panel's configuration record for a driver of the [Drivers32] section.
DRVCONFIGINFO ConfigInfo() {
    DRVCONFIGINFO info;
    info.dwDCISize = sizeof info;
    info.lpszDCISectionName = L"Drivers32";
    info.lpszDCIAliasName = L"midi1";
    return info;
}

int Configure(HDRVR driver) {
    if (SendDriverMessage(driver, DRV_QUERYCONFIGURE, 0, 0) == 0) {
        std::fprintf(stderr, "corvex: the driver cannot be configured now\n");
        return 1;
    }
    DRVCONFIGINFO info = ConfigInfo();
    LRESULT result = SendDriverMessage(driver, DRV_CONFIGURE, 0, reinterpret_cast<LPARAM>(&info));
    SettleAgent();
    if (result == DRVCNF_CANCEL && gAgent.endedOnOk) {
        // OK with nothing changed ends the dialog without a new configuration.
        gSaid += "the configuration is unchanged\n";
        return 0;
    }
    if (gAgent.refused) {
        // Unlike the Linux command, which then keeps its machine as it was, this is the
        // machine's own registry: what the dialog wrote before the card refused it stays.
        std::fprintf(stderr, "corvex: the card refused the configuration: %s\n", gAgent.lastMessage.c_str());
        return 1;
    }
    return Report(result, "the card is configured", "the configuration was cancelled");
}

}  // namespace

bool IsFlowCommand(const std::string& command) {
    return command == "install" || command == "configure" || command == "remove";
}

int RunFlow(HDRVR driver, const std::string& command, bool configureAfterInstall) {
    if (!StartAgent()) {
        StopAgent();
        return 1;
    }
    int code;
    gSaid.clear();
    if (command == "install") {
        DRVCONFIGINFO info = ConfigInfo();
        code = Report(SendDriverMessage(driver, DRV_INSTALL, 0, reinterpret_cast<LPARAM>(&info)),
                      "the driver is installed",
                      "the driver cannot be installed: the service manager cannot be reached");
        // The control panel configures the driver it has just installed, still loaded.
        if (code == 0 && configureAfterInstall) {
            const size_t installed = gSaid.size();
            code = Configure(driver);
            if (!KernelServiceInstalled()) {
                // The driver takes an installation back when its first configuration is cancelled.
                gSaid.erase(0, installed);
                std::fprintf(stderr, "corvex: the driver took its installation back: nothing is installed\n");
            }
        }
    } else if (command == "configure") {
        code = Configure(driver);
    } else {
        DRVCONFIGINFO info = ConfigInfo();
        code = Report(SendDriverMessage(driver, DRV_REMOVE, 0, reinterpret_cast<LPARAM>(&info)),
                      "the driver is removed", "the driver was not removed");
    }
    StopAgent();
    std::fputs(gSaid.c_str(), stdout);
    return code;
}
