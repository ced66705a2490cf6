// The system names the resource scripts use, with their values. The scripts include this
// instead of the system's resource headers, so that windres needs no more than the host's
// C preprocessor: the Linux build compiles them with binutils alone.

// Languages (LANGUAGE statements), as the platform layer of the Linux build declares them.
#include "../platform/w32/langids.h"

// Window, dialog and control styles.
#define WS_POPUP 0x80000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_VSCROLL 0x00200000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define DS_MODALFRAME 0x80L
#define CBS_DROPDOWNLIST 0x0003L

// Dialog command ids.
#define IDOK 1
#define IDCANCEL 2

// The fixed part of the version block.
#define VS_FFI_FILEFLAGSMASK 0x0000003FL
#define VOS_NT_WINDOWS32 0x00040004L
#define VFT_DRV 0x00000003L
#define VFT2_DRV_SOUND 0x00000009L
