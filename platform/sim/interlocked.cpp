// Interlocked 16-bit counters.
#include "platform/win32.h"

SHORT WINAPI InterlockedIncrement16(SHORT volatile* Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

SHORT WINAPI InterlockedDecrement16(SHORT volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
