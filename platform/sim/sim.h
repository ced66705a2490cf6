// The simulated machine's control surface: what the host, the tests and the simulated
// kernel driver use to set up and observe the platform. The driver library never
// includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

// ---- Text ------------------------------------------------------------------------------
std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& text);
std::string Utf8(const WCHAR* text);  // null-terminated

// ---- Heap ------------------------------------------------------------------------------
// Blocks allocated from the process heap and not yet freed.
size_t HeapLiveBlocks();
// Makes the n-th allocation from now fail (1 = the next one); 0 switches it off.
void HeapFailNth(unsigned n);
// Allocations made since the process started (for benchmarks).
uint64_t HeapAllocationCount();
// Makes the n-th GlobalAlloc from now fail (1 = the next one) with NULL and
// ERROR_NOT_ENOUGH_MEMORY; 0 switches it off. Only another call of this changes it.
void GlobalFailNth(unsigned n);
// Whether the failure armed by HeapFailNth / GlobalFailNth is still to come: false once
// the n-th call has failed, or when none is armed (so a sweep knows a run never got there).
bool HeapFailPending();
bool GlobalFailPending();

// ---- Objects ---------------------------------------------------------------------------
// Handles of the process handle table that are open (events, threads, files).
size_t LiveHandles();
// Makes the n-th CreateEventW from now (1 = the next one; a call refused for its
// arguments does not count) fail with NULL and ERROR_NOT_ENOUGH_MEMORY; 0 switches it
// off. Only another call of this changes it.
void EventFailNth(unsigned n);
// The same for thread starts, by CreateThread (NULL, ERROR_NOT_ENOUGH_MEMORY) and by
// mmTaskCreate (TASKERR_OUTOFMEMORY) alike, counted together.
void ThreadFailNth(unsigned n);
// As HeapFailPending, for EventFailNth and ThreadFailNth.
bool EventFailPending();
bool ThreadFailPending();

// ---- Registry --------------------------------------------------------------------------
// The whole registry as .reg text ("Windows Registry Editor Version 5.00") and back.
std::string RegistryExport();
bool RegistryImport(const std::string& regText, std::string* error);
bool RegistrySaveFile(const std::string& path, std::string* error);
bool RegistryLoadFile(const std::string& path, std::string* error);
void RegistryClear();
// A read-only key refuses changes to itself (values, new subkeys, deletion) with
// ERROR_ACCESS_DENIED; opening it for writing fails the same way.
void RegistrySetReadOnly(const std::u16string& pathUnderHklm, bool readOnly);
// Registry key handles that are open (predefined keys are not counted), so tests can
// check that every key opened is closed again.
size_t RegistryOpenKeys();
// Makes the n-th registry call from now (1 = the next one; RegCloseKey is not counted)
// fail with `error` before it does anything; 0 switches it off. Only another call of this
// changes it. RegistryFailPending: the failure has not happened yet.
void RegistryFailNth(unsigned n, LSTATUS error);
bool RegistryFailPending();
// While one lives on a thread, that thread's registry calls are the machine's own (the
// service manager keeping its database, the kernel driver reading its parameters) and
// RegistryFailNth does not count them.
struct RegistryOwnCalls {
    RegistryOwnCalls();
    ~RegistryOwnCalls();
    RegistryOwnCalls(const RegistryOwnCalls&) = delete;
    RegistryOwnCalls& operator=(const RegistryOwnCalls&) = delete;
};
// The same for the service manager's calls (CloseServiceHandle and UnlockServiceDatabase
// are not counted): handles come back NULL, the others FALSE, with `error` as the last error.
void ServiceFailNth(unsigned n, DWORD error);
bool ServiceFailPending();

// ---- Modules ---------------------------------------------------------------------------
struct ModuleExport {
    const char* name;
    void* address;
};
// Makes a module known by name (as LoadLibraryW/GetModuleHandleW find it), with the
// resources of a RES file (platform/sim/resimage.h) and the exports it offers; null when
// the name is taken or the file is not well-formed.
HMODULE RegisterModule(const std::u16string& name, std::vector<uint8_t> resourceImage,
                       std::vector<ModuleExport> exports);
// Reads a RES file whole; false with a message naming the file when it cannot be read or
// is not well-formed.
bool ReadResourceImage(const std::string& path, std::vector<uint8_t>* image,
                       std::string* error);
void UnregisterModule(HMODULE module);
// A driver handle as the driver manager gives one to DriverProc; GetDriverModuleHandle
// answers the module.
HDRVR CreateDriverHandle(HMODULE module);
// A registered module is present in the process (GetModuleHandleW finds it); LoadLibraryW
// adds a reference and FreeLibrary drops one. This is the count of references not yet
// dropped (0 for an unknown module), so tests can check that loads and frees balance.
unsigned ModuleLoadCount(HMODULE module);
// Strips a module of one export (GetProcAddress then fails for it); false if it had none.
bool RemoveModuleExport(HMODULE module, const char* name);

// ---- Locale ----------------------------------------------------------------------------
void SetSystemDefaultLocale(LCID lcid);

// ---- Callbacks ---------------------------------------------------------------------------
// Messages that DriverCallback posted to windows (DCB_WINDOW) and threads (DCB_TASK).
struct PostedMessage {
    DWORD_PTR target;  // the window handle or thread id
    DWORD message;
    DWORD_PTR wParam;
    DWORD_PTR lParam;
};
std::vector<PostedMessage> TakePostedMessages();

// ---- Threads -------------------------------------------------------------------------------
// The priority that SetThreadPriority last gave the thread behind a handle.
int ThreadPriority(HANDLE thread);

}  // namespace sim
