// The simulated device installer and configuration manager: the machine's Plug and Play
// devices, and the modules SETUPAPI.DLL, CFGMGR32.DLL and COMCTL32.DLL that offer their
// functions to LoadLibraryW/GetProcAddress.
//
// The three modules are present in every process from the start (as on NT). A test removes
// one with sim::UnregisterModule(GetModuleHandleW(u"SETUPAPI.DLL")) or strips an export
// with sim::RemoveModuleExport; InstallSetupLibraries puts missing ones back.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

enum class ResourceKind { Io, Dma, Irq };

struct DeviceResource {
    ResourceKind kind;
    DWORD value;       // I/O base port, DMA channel or IRQ number
    DWORD length = 1;  // I/O ports in the range
};

struct DeviceDescription {
    std::u16string instanceId;                // e.g. ISAPNP\QZV0007\0
    std::vector<std::u16string> hardwareIds;  // SPDRP_HARDWAREID, first the most specific
    bool hasConfigFlags = true;
    DWORD configFlags = 0;
    std::u16string service;                   // SPDRP_SERVICE; empty = none
    bool hasSelectedDriver = true;
    bool hasDriverKey = true;                 // the driver (software) key, DIREG_DRV
    DWORD installFlags = 0;                   // SP_DEVINSTALL_PARAMS_W.Flags
    HWND installParent = nullptr;
    bool hasForcedConfig = false;
    std::vector<DeviceResource> forcedConfig;  // FORCED_LOG_CONF, in descriptor order
    // What the resource page assigns as the forced configuration when its sheet is accepted.
    std::vector<DeviceResource> pageChoice;
    bool removable = true;                    // SetupDiRemoveDevice succeeds
};

// Adds a device to the machine; its device instance handle.
DEVINST AddDevice(const DeviceDescription& device);
// The device as it is now; false once it was removed (or never existed).
bool GetDevice(const std::u16string& instanceId, DeviceDescription* device);
// What the resource page will assign (an agent calls this before accepting the sheet).
bool SetResourcePageChoice(const std::u16string& instanceId,
                           const std::vector<DeviceResource>& resources);
void ClearDevices();

// Reading resource descriptor data fails with CR_FAILURE while set.
void SetResourceDataFailure(bool fail);

// Device information sets, logical configuration and descriptor handles still open.
size_t OpenDeviceInfoSets();
size_t OpenConfigHandles();

// Registers whichever of SETUPAPI.DLL, CFGMGR32.DLL and COMCTL32.DLL is missing.
void InstallSetupLibraries();

// The resource page provider of SETUPAPI.DLL ("ExtensionPropSheetPageProc").
BOOL WINAPI ExtensionPropSheetPageProc(LPVOID lpv, LPFNADDPROPSHEETPAGE lpfnAddPropSheetPageProc,
                                       LPARAM lParam);

}  // namespace sim
