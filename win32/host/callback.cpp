// The callback kinds of a multimedia client (see callback.h).

#include "win32/host/callback.h"

#include <cstring>

namespace winhost {

namespace {

const struct {
    const char* name;
    CallbackKind kind;
    DWORD flag;
} kKinds[] = {
    {"none", CallbackKind::None, CALLBACK_NULL},
    {"function", CallbackKind::Function, CALLBACK_FUNCTION},
    {"event", CallbackKind::Event, CALLBACK_EVENT},
    {"window", CallbackKind::Window, CALLBACK_WINDOW},
    {"thread", CallbackKind::Thread, CALLBACK_THREAD},
};

const wchar_t kWindowClass[] = L"CorvexMidiCallback";

void CALLBACK OnFunction(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    reinterpret_cast<CallbackCounter*>(instance)->Count(message, param1);
}

LRESULT CALLBACK OnWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* counter = reinterpret_cast<CallbackCounter*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (counter != nullptr && message >= MM_MOM_OPEN && message <= MM_MOM_DONE) {
        counter->Count(message, static_cast<DWORD_PTR>(lParam));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void CallbackCounter::Count(UINT message, DWORD_PTR param1) {
    if (message < MOM_OPEN || message > MOM_DONE) return;
    if (message == MOM_DONE) lastParam1 = param1;
    InterlockedIncrement(&counts[message - MOM_OPEN]);
    if (message == MOM_DONE && wake != nullptr) SetEvent(wake);
}

bool ParseCallbackKind(const char* name, CallbackKind* kind) {
    for (const auto& entry : kKinds) {
        if (std::strcmp(name, entry.name) == 0) {
            *kind = entry.kind;
            return true;
        }
    }
    return false;
}

const char* CallbackKindName(CallbackKind kind) {
    for (const auto& entry : kKinds) {
        if (entry.kind == kind) return entry.name;
    }
    return "?";
}

DWORD CallbackFlag(CallbackKind kind) {
    for (const auto& entry : kKinds) {
        if (entry.kind == kind) return entry.flag;
    }
    return CALLBACK_NULL;
}

bool CallbackStart(CallbackCounter* counter, CallbackKind kind) {
    *counter = CallbackCounter{};
    counter->kind = kind;
    counter->instance = reinterpret_cast<DWORD_PTR>(counter);
    switch (kind) {
    case CallbackKind::None:
        return true;
    case CallbackKind::Function:
        counter->callback = reinterpret_cast<DWORD_PTR>(&OnFunction);
        return true;
    case CallbackKind::Event:
        counter->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        counter->callback = reinterpret_cast<DWORD_PTR>(counter->event);
        return counter->event != nullptr;
    case CallbackKind::Window: {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = OnWindow;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowClass;
        RegisterClassW(&windowClass);  // fails harmlessly when registered before
        counter->window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                          nullptr, windowClass.hInstance, nullptr);
        if (counter->window == nullptr) return false;
        SetWindowLongPtrW(counter->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(counter));
        counter->callback = reinterpret_cast<DWORD_PTR>(counter->window);
        return true;
    }
    case CallbackKind::Thread: {
        // The thread needs a message queue before anything is posted to it.
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        counter->callback = GetCurrentThreadId();
        return true;
    }
    }
    return false;
}

void CallbackDrain(CallbackCounter* counter) {
    if (counter->kind == CallbackKind::Event) {
        if (WaitForSingleObject(counter->event, 0) == WAIT_OBJECT_0) ++counter->signals;
        return;
    }
    if (counter->kind != CallbackKind::Window && counter->kind != CallbackKind::Thread) return;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd == nullptr) {
            counter->Count(msg.message, static_cast<DWORD_PTR>(msg.lParam));
        } else {
            DispatchMessageW(&msg);
        }
    }
}

void CallbackStop(CallbackCounter* counter) {
    CallbackDrain(counter);
    if (counter->event != nullptr) CloseHandle(counter->event);
    if (counter->window != nullptr) DestroyWindow(counter->window);
    counter->event = nullptr;
    counter->window = nullptr;
}

std::string CallbackSummary(const CallbackCounter& counter) {
    if (counter.kind == CallbackKind::None) return "none";
    if (counter.kind == CallbackKind::Event) return std::to_string(counter.signals) + " signals";
    return std::to_string(counter.Opens()) + " open, " + std::to_string(counter.Dones()) + " done, " +
           std::to_string(counter.Closes()) + " close";
}

}  // namespace winhost
