// The process heap and global memory.
//
// Blocks are tracked by address so that the live count is exact and a bad free is
// refused instead of corrupting the host allocator. Tests can make an allocation fail.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/sim/sim.h"

namespace {

struct Heap {
    std::mutex mutex;
    std::unordered_set<void*> blocks;
    unsigned failCountdown = 0;  // 0 = off; 1 = the next allocation fails
    uint64_t allocations = 0;
};

Heap& ProcessHeap() {
    static Heap* heap = new Heap;
    return *heap;
}

// A value that is neither null nor a handle of the object table.
HANDLE const kProcessHeapHandle = (HANDLE)(uintptr_t)0x00150000;

// Fill for blocks asked for without HEAP_ZERO_MEMORY, so that code relying on zeroed
// memory it did not ask for shows up in tests.
const int kUninitialisedFill = 0xBE;

struct GlobalBlock {
    void* memory;
    bool moveable;
    unsigned locks;
};

struct GlobalTable {
    std::mutex mutex;
    std::unordered_map<HGLOBAL, GlobalBlock> blocks;
    uintptr_t nextHandle = 0x00200004;
    unsigned failCountdown = 0;  // 0 = off; 1 = the next GlobalAlloc fails
};

GlobalTable& Globals() {
    static GlobalTable* table = new GlobalTable;
    return *table;
}

}  // namespace

HANDLE WINAPI GetProcessHeap(void) { return kProcessHeapHandle; }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    // HeapAlloc does not set the last error when it fails.
    if (hHeap != kProcessHeapHandle) return nullptr;
    Heap& heap = ProcessHeap();
    {
        std::lock_guard<std::mutex> lock(heap.mutex);
        if (heap.failCountdown != 0 && --heap.failCountdown == 0) return nullptr;
    }
    void* block = std::malloc(dwBytes == 0 ? 1 : dwBytes);
    if (block == nullptr) return nullptr;
    std::memset(block, (dwFlags & HEAP_ZERO_MEMORY) ? 0 : kUninitialisedFill, dwBytes);
    std::lock_guard<std::mutex> lock(heap.mutex);
    heap.blocks.insert(block);
    heap.allocations++;
    return block;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != kProcessHeapHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpMem == nullptr) return TRUE;
    Heap& heap = ProcessHeap();
    {
        std::lock_guard<std::mutex> lock(heap.mutex);
        if (heap.blocks.erase(lpMem) == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    std::free(lpMem);
    return TRUE;
}

namespace sim {

size_t HeapLiveBlocks() {
    Heap& heap = ProcessHeap();
    std::lock_guard<std::mutex> lock(heap.mutex);
    return heap.blocks.size();
}

void HeapFailNth(unsigned n) {
    Heap& heap = ProcessHeap();
    std::lock_guard<std::mutex> lock(heap.mutex);
    heap.failCountdown = n;
}

bool HeapFailPending() {
    Heap& heap = ProcessHeap();
    std::lock_guard<std::mutex> lock(heap.mutex);
    return heap.failCountdown != 0;
}

uint64_t HeapAllocationCount() {
    Heap& heap = ProcessHeap();
    std::lock_guard<std::mutex> lock(heap.mutex);
    return heap.allocations;
}

}  // namespace sim

// ---- Global memory ------------------------------------------------------------------------
// A fixed block's handle is its address; a moveable block gets a handle of its own that
// GlobalLock turns into the address (blocks never move here).

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    {
        GlobalTable& table = Globals();
        std::lock_guard<std::mutex> lock(table.mutex);
        if (table.failCountdown != 0 && --table.failCountdown == 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    void* memory = std::malloc(dwBytes == 0 ? 1 : dwBytes);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memset(memory, (uFlags & GMEM_ZEROINIT) ? 0 : kUninitialisedFill, dwBytes);
    const bool moveable = (uFlags & GMEM_MOVEABLE) != 0;
    GlobalTable& table = Globals();
    std::lock_guard<std::mutex> lock(table.mutex);
    HGLOBAL handle = memory;
    if (moveable) {
        handle = (HGLOBAL)table.nextHandle;
        table.nextHandle += 8;
    }
    table.blocks[handle] = GlobalBlock{memory, moveable, 0};
    return handle;
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    GlobalTable& table = Globals();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.blocks.find(hMem);
    if (it == table.blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second.moveable) it->second.locks++;
    return it->second.memory;
}

BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    GlobalTable& table = Globals();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.blocks.find(hMem);
    if (it == table.blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Nonzero while the block stays locked; zero with NO_ERROR once it is unlocked.
    GlobalBlock& block = it->second;
    if (!block.moveable || block.locks == 0) {
        SetLastError(block.moveable ? ERROR_NOT_LOCKED : NO_ERROR);
        return FALSE;
    }
    if (--block.locks == 0) {
        SetLastError(NO_ERROR);
        return FALSE;
    }
    return TRUE;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    if (hMem == nullptr) return nullptr;
    void* memory;
    {
        GlobalTable& table = Globals();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.blocks.find(hMem);
        if (it == table.blocks.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
        memory = it->second.memory;
        table.blocks.erase(it);
    }
    std::free(memory);
    return nullptr;
}

namespace sim {

void GlobalFailNth(unsigned n) {
    GlobalTable& table = Globals();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.failCountdown = n;
}

bool GlobalFailPending() {
    GlobalTable& table = Globals();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.failCountdown != 0;
}

}  // namespace sim
