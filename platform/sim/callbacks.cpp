// The multimedia system's side of an installable driver: DriverCallback, DefDriverProc
// and mmTaskCreate.
#include <mutex>

#include "platform/sim/objects.h"
#include "platform/sim/sim.h"

namespace {

struct PostedQueue {
    std::mutex mutex;
    std::vector<sim::PostedMessage> messages;
};

PostedQueue& Posted() {
    static PostedQueue* queue = new PostedQueue;
    return *queue;
}

void Post(DWORD_PTR target, DWORD message, DWORD_PTR wParam, DWORD_PTR lParam) {
    PostedQueue& queue = Posted();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.messages.push_back(sim::PostedMessage{target, message, wParam, lParam});
}

}  // namespace

namespace sim {
std::vector<PostedMessage> TakePostedMessages() {
    PostedQueue& queue = Posted();
    std::lock_guard<std::mutex> lock(queue.mutex);
    std::vector<PostedMessage> taken;
    taken.swap(queue.messages);
    return taken;
}
}  // namespace sim

BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg,
                           DWORD_PTR dwUser, DWORD_PTR dwParam1, DWORD_PTR dwParam2) {
    switch (dwFlags & DCB_TYPEMASK) {
    case DCB_NULL:
        return TRUE;
    case DCB_FUNCTION:
        if (dwCallback == 0) return FALSE;
        ((LPDRVCALLBACK)dwCallback)(hDevice, dwMsg, dwUser, dwParam1, dwParam2);
        return TRUE;
    case DCB_EVENT:
        return SetEvent((HANDLE)dwCallback);
    case DCB_WINDOW:
    case DCB_TASK:
        // Windows and thread queues get the message, the device handle and the first
        // parameter only.
        if (dwCallback == 0) return FALSE;
        Post(dwCallback, dwMsg, (DWORD_PTR)hDevice, dwParam1);
        return TRUE;
    default:
        return FALSE;
    }
}

LRESULT WINAPI DefDriverProc(DWORD_PTR, HDRVR, UINT uMsg, LPARAM, LPARAM) {
    switch (uMsg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE:
        return 1;
    case DRV_INSTALL:
    case DRV_REMOVE:
        return DRV_OK;
    default:
        // DRV_OPEN, DRV_CLOSE, DRV_QUERYCONFIGURE (not configurable), DRV_CONFIGURE
        // (DRVCNF_CANCEL) and everything else.
        return 0;
    }
}

UINT WINAPI mmTaskCreate(LPTASKCALLBACK lpfn, HANDLE* lph, DWORD_PTR dwInst) {
    if (lpfn == nullptr) return TASKERR_NOTASKSUPPORT;
    std::shared_ptr<sim::objects::ThreadObject> thread = sim::objects::StartThread([lpfn, dwInst] {
        lpfn(dwInst);
        return (DWORD)0;
    });
    if (!thread) return TASKERR_OUTOFMEMORY;
    HANDLE handle = sim::objects::InsertHandle(thread);
    // The caller owns the handle; without a place to put it nobody could close it.
    if (lph)
        *lph = handle;
    else
        CloseHandle(handle);
    return 0;
}
