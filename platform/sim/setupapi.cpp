// The device installer (SETUPAPI) and configuration manager (CFGMGR32) of the simulated
// machine, and the registration of the three setup modules with their exports.
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/sim/setupapi.h"
#include "platform/sim/sim.h"
#include "platform/sim/ui_agent.h"

namespace {

constexpr uint32_t kSetMagic = 0x53564544;      // "DEVS"
constexpr uint32_t kLogConfMagic = 0x464E4F43;  // "CONF"
constexpr uint32_t kResDesMagic = 0x53444552;   // "RDES"
constexpr DWORD kIoTypeRange = 0x28;
constexpr DWORD kDmaTypeRange = 0x0C;
constexpr DWORD kIrqTypeRange = 0x0C;
constexpr DWORD kIoPortFlag = 0x1;  // fIOD_IO
// The media class of the sound card.
constexpr GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

struct DeviceSet {
    uint32_t magic = kSetMagic;
    HWND owner = nullptr;
    std::vector<DEVINST> members;
};

struct ConfigHandle {
    uint32_t magic;
    DEVINST device;
    std::vector<sim::DeviceResource> resources;  // as they were when the handle was made
    int index;                                   // descriptor position; -1 = the configuration
};

struct SetupState {
    std::mutex mutex;
    std::map<DEVINST, sim::DeviceDescription> devices;
    DEVINST nextDevice = 1;
    std::set<DeviceSet*> sets;
    std::set<ConfigHandle*> configHandles;
    bool failData = false;
};

SetupState& Setup() {
    static SetupState* state = new SetupState;
    return *state;
}

std::u16string Fold(const std::u16string& s) {
    std::u16string out = s;
    for (auto& c : out) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
    return out;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Checks a set and a device record of it; the device or null with the last error set.
// Caller holds the lock.
sim::DeviceDescription* DeviceOf(HDEVINFO set, PSP_DEVINFO_DATA data) {
    SetupState& s = Setup();
    auto* devices = static_cast<DeviceSet*>(set);
    if (!set || set == INVALID_HANDLE_VALUE || !s.sets.count(devices)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    bool member = false;
    for (DEVINST d : devices->members) member = member || d == data->DevInst;
    auto it = s.devices.find(data->DevInst);
    if (!member || it == s.devices.end()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return nullptr;
    }
    return &it->second;
}

// DeviceOf, then the install-parameters record's own check. Caller holds the lock.
sim::DeviceDescription* InstallParamsDevice(HDEVINFO set, PSP_DEVINFO_DATA data,
                                            PSP_DEVINSTALL_PARAMS_W params) {
    sim::DeviceDescription* device = DeviceOf(set, data);
    if (!device) return nullptr;
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    return device;
}

// Copies a string and its terminating NUL; the caller has checked the room.
void PutString(WCHAR* out, const std::u16string& s) {
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
}

std::vector<BYTE> MultiString(const std::vector<std::u16string>& strings) {
    std::vector<BYTE> out;
    auto put = [&](char16_t c) {
        out.push_back(static_cast<BYTE>(c));
        out.push_back(static_cast<BYTE>(c >> 8));
    };
    for (const auto& s : strings) {
        for (char16_t c : s) put(c);
        put(0);
    }
    put(0);
    return out;
}


ConfigHandle* AsConfigHandle(DWORD_PTR handle) {
    auto* h = reinterpret_cast<ConfigHandle*>(handle);
    return Setup().configHandles.count(h) ? h : nullptr;
}

bool KindMatches(const sim::DeviceResource& r, RESOURCEID type) {
    switch (type) {
    case ResType_All: return true;
    case ResType_IO: return r.kind == sim::ResourceKind::Io;
    case ResType_DMA: return r.kind == sim::ResourceKind::Dma;
    case ResType_IRQ: return r.kind == sim::ResourceKind::Irq;
    default: return false;
    }
}

RESOURCEID TypeOf(const sim::DeviceResource& r) {
    switch (r.kind) {
    case sim::ResourceKind::Io: return ResType_IO;
    case sim::ResourceKind::Dma: return ResType_DMA;
    default: return ResType_IRQ;
    }
}

}  // namespace

// ---- SETUPAPI ------------------------------------------------------------------------------------
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent) {
    (void)ClassGuid;
    auto* set = new DeviceSet;
    set->owner = hwndParent;
    std::lock_guard<std::mutex> lock(Setup().mutex);
    Setup().sets.insert(set);
    return set;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    auto* set = static_cast<DeviceSet*>(DeviceInfoSet);
    if (!Setup().sets.count(set)) return Fail(ERROR_INVALID_HANDLE);
    Setup().sets.erase(set);
    delete set;
    return TRUE;
}

BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId,
                                   HWND hwndParent, DWORD OpenFlags,
                                   PSP_DEVINFO_DATA DeviceInfoData) {
    (void)hwndParent;
    (void)OpenFlags;
    std::lock_guard<std::mutex> lock(Setup().mutex);
    auto* set = static_cast<DeviceSet*>(DeviceInfoSet);
    if (!Setup().sets.count(set)) return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInstanceId) return Fail(ERROR_INVALID_DEVINST_NAME);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    std::u16string wanted = Fold(DeviceInstanceId);
    for (const auto& [devinst, device] : Setup().devices) {
        if (Fold(device.instanceId) != wanted) continue;
        set->members.push_back(devinst);
        if (DeviceInfoData) {
            DeviceInfoData->ClassGuid = kMediaClass;
            DeviceInfoData->DevInst = devinst;
            DeviceInfoData->Reserved = 0;
        }
        return TRUE;
    }
    return Fail(ERROR_NO_SUCH_DEVINST);
}

BOOL WINAPI SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    sim::DeviceDescription* device = DeviceOf(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    if (!device->removable) return Fail(ERROR_ACCESS_DENIED);
    Setup().devices.erase(DeviceInfoData->DevInst);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet,
                                           PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    sim::DeviceDescription* device =
        InstallParamsDevice(DeviceInfoSet, DeviceInfoData, DeviceInstallParams);
    if (!device) return FALSE;
    DeviceInstallParams->Flags = device->installFlags;
    DeviceInstallParams->FlagsEx = 0;
    DeviceInstallParams->hwndParent = device->installParent;
    DeviceInstallParams->InstallMsgHandler = nullptr;
    DeviceInstallParams->InstallMsgHandlerContext = nullptr;
    DeviceInstallParams->FileQueue = nullptr;
    DeviceInstallParams->ClassInstallReserved = 0;
    DeviceInstallParams->Reserved = 0;
    DeviceInstallParams->DriverPath[0] = 0;
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet,
                                           PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    sim::DeviceDescription* device =
        InstallParamsDevice(DeviceInfoSet, DeviceInfoData, DeviceInstallParams);
    if (!device) return FALSE;
    device->installFlags = DeviceInstallParams->Flags;
    device->installParent = DeviceInstallParams->hwndParent;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    sim::DeviceDescription* device = DeviceOf(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    DWORD needed = static_cast<DWORD>(device->instanceId.size() + 1);
    if (RequiredSize) *RequiredSize = needed;
    if (!DeviceInstanceId || DeviceInstanceIdSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    PutString(DeviceInstanceId, device->instanceId);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    sim::DeviceDescription* device = DeviceOf(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    std::vector<BYTE> value;
    DWORD type = REG_NONE;
    switch (Property) {
    case SPDRP_HARDWAREID:
        if (device->hardwareIds.empty()) return Fail(ERROR_INVALID_DATA);
        value = MultiString(device->hardwareIds);
        type = REG_MULTI_SZ;
        break;
    case SPDRP_SERVICE:
        if (device->service.empty()) return Fail(ERROR_INVALID_DATA);
        value = MultiString({device->service});
        value.resize(value.size() - 2);  // one terminator
        type = REG_SZ;
        break;
    case SPDRP_CONFIGFLAGS:
        if (!device->hasConfigFlags) return Fail(ERROR_INVALID_DATA);
        value.resize(4);
        for (int i = 0; i < 4; ++i) value[i] = static_cast<BYTE>(device->configFlags >> (8 * i));
        type = REG_DWORD;
        break;
    default:
        if (Property >= SPDRP_MAXIMUM_PROPERTY) return Fail(ERROR_INVALID_REG_PROPERTY);
        return Fail(ERROR_INVALID_DATA);
    }
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(value.size());
    if (PropertyRegDataType) *PropertyRegDataType = type;
    if (!PropertyBuffer || PropertyBufferSize < value.size()) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(value.begin(), value.end(), PropertyBuffer);
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE* PropertyBuffer,
                                              DWORD PropertyBufferSize) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    sim::DeviceDescription* device = DeviceOf(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    auto text = [&]() {
        std::u16string s;
        for (DWORD i = 0; i + 1 < PropertyBufferSize; i += 2) {
            char16_t c = static_cast<char16_t>(PropertyBuffer[i] | (PropertyBuffer[i + 1] << 8));
            if (c == 0) break;
            s.push_back(c);
        }
        return s;
    };
    switch (Property) {
    case SPDRP_CONFIGFLAGS:
        if (!PropertyBuffer || PropertyBufferSize != 4) return Fail(ERROR_INVALID_DATA);
        device->configFlags = PropertyBuffer[0] | (PropertyBuffer[1] << 8) |
                              (PropertyBuffer[2] << 16) | (static_cast<DWORD>(PropertyBuffer[3]) << 24);
        device->hasConfigFlags = true;
        return TRUE;
    case SPDRP_SERVICE:
        // No data clears the property.
        device->service = PropertyBuffer && PropertyBufferSize ? text() : std::u16string();
        return TRUE;
    case SPDRP_HARDWAREID:
        device->hardwareIds.clear();
        if (PropertyBuffer) device->hardwareIds.push_back(text());
        return TRUE;
    default:
        return Fail(ERROR_INVALID_REG_PROPERTY);
    }
}

BOOL WINAPI SetupDiGetSelectedDriverW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_W DriverInfoData) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    sim::DeviceDescription* device = DeviceOf(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    if (!DriverInfoData || (DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_V1_W) &&
                            DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_V2_W))) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (!device->hasSelectedDriver) return Fail(ERROR_NO_DRIVER_SELECTED);
    const std::u16string description = u"HALVIK Corvex Audio";
    const std::u16string maker = u"HALVIK";
    DriverInfoData->DriverType = 2;  // SPDIT_COMPATDRIVER
    DriverInfoData->Reserved = 0;
    PutString(DriverInfoData->Description, description);
    PutString(DriverInfoData->MfgName, maker);
    PutString(DriverInfoData->ProviderName, maker);
    // A V1 record ends after the provider name: write nothing beyond it.
    if (DriverInfoData->cbSize == sizeof(SP_DRVINFO_DATA_V2_W)) {
        DriverInfoData->DriverDate = {0, 0};
        DriverInfoData->DriverVersion = 0;
    }
    return TRUE;
}

BOOL WINAPI SetupDiDeleteDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   DWORD Scope, DWORD HwProfile, DWORD KeyType) {
    (void)HwProfile;
    std::lock_guard<std::mutex> lock(Setup().mutex);
    sim::DeviceDescription* device = DeviceOf(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    if (!(Scope & (DICS_FLAG_GLOBAL | DICS_FLAG_CONFIGSPECIFIC))) return Fail(ERROR_INVALID_FLAGS);
    if (KeyType != DIREG_DRV && KeyType != DIREG_DEV && KeyType != DIREG_BOTH) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    if (KeyType != DIREG_DEV) {
        if (!device->hasDriverKey) return Fail(ERROR_KEY_DOES_NOT_EXIST);
        device->hasDriverKey = false;
    }
    return TRUE;
}

namespace sim {

BOOL WINAPI ExtensionPropSheetPageProc(LPVOID lpv, LPFNADDPROPSHEETPAGE lpfnAddPropSheetPageProc,
                                       LPARAM lParam) {
    auto* request = static_cast<PSP_PROPSHEETPAGE_REQUEST>(lpv);
    std::u16string instanceId;
    {
        std::lock_guard<std::mutex> lock(Setup().mutex);
        if (!request || request->cbSize != sizeof(SP_PROPSHEETPAGE_REQUEST) ||
            request->PageRequested != SPPSR_SELECT_DEVICE_RESOURCES || !lpfnAddPropSheetPageProc) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        DeviceDescription* device = DeviceOf(request->DeviceInfoSet, request->DeviceInfoData);
        if (!device) return FALSE;
        instanceId = device->instanceId;
    }
    PropertyPage page;
    page.title = u"Resources";
    page.deviceInstanceId = instanceId;
    page.apply = [instanceId] {
        std::lock_guard<std::mutex> lock(Setup().mutex);
        for (auto& [devinst, device] : Setup().devices) {
            if (device.instanceId != instanceId) continue;
            device.forcedConfig = device.pageChoice;
            device.hasForcedConfig = true;
        }
    };
    HPROPSHEETPAGE handle = CreatePropertyPage(std::move(page));
    if (!lpfnAddPropSheetPageProc(handle, lParam)) DestroyPropertySheetPage(handle);
    return TRUE;
}

}  // namespace sim

// ---- CFGMGR32 --------------------------------------------------------------------------------------
CONFIGRET WINAPI CM_Get_First_Log_Conf(PLOG_CONF plcLogConf, DEVINST dnDevInst, ULONG ulFlags) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    if (!plcLogConf) return CR_INVALID_POINTER;
    auto it = Setup().devices.find(dnDevInst);
    if (it == Setup().devices.end()) return CR_INVALID_DEVNODE;
    if (ulFlags > OVERRIDE_LOG_CONF) return CR_INVALID_FLAG;
    // Only the forced configuration exists on this machine.
    if (ulFlags != FORCED_LOG_CONF || !it->second.hasForcedConfig) return CR_NO_MORE_LOG_CONF;
    auto* handle = new ConfigHandle{kLogConfMagic, dnDevInst, it->second.forcedConfig, -1};
    Setup().configHandles.insert(handle);
    *plcLogConf = reinterpret_cast<LOG_CONF>(handle);
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Free_Log_Conf_Handle(LOG_CONF lcLogConf) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    ConfigHandle* h = AsConfigHandle(lcLogConf);
    if (!h || h->magic != kLogConfMagic) return CR_INVALID_LOG_CONF;
    Setup().configHandles.erase(h);
    delete h;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Next_Res_Des(PRES_DES prdResDes, RES_DES rdResDes,
                                     RESOURCEID ForResource, PRESOURCEID pResourceID,
                                     ULONG ulFlags) {
    (void)ulFlags;
    std::lock_guard<std::mutex> lock(Setup().mutex);
    if (!prdResDes) return CR_INVALID_POINTER;
    ConfigHandle* from = AsConfigHandle(rdResDes);
    if (!from) return CR_INVALID_RES_DES;
    for (size_t i = static_cast<size_t>(from->index + 1); i < from->resources.size(); ++i) {
        if (!KindMatches(from->resources[i], ForResource)) continue;
        auto* next = new ConfigHandle{kResDesMagic, from->device, from->resources, static_cast<int>(i)};
        Setup().configHandles.insert(next);
        *prdResDes = reinterpret_cast<RES_DES>(next);
        if (pResourceID) *pResourceID = TypeOf(from->resources[i]);
        return CR_SUCCESS;
    }
    return CR_NO_MORE_RES_DES;
}

CONFIGRET WINAPI CM_Get_Res_Des_Data(RES_DES rdResDes, PVOID Buffer, ULONG BufferLen,
                                     ULONG ulFlags) {
    (void)ulFlags;
    std::lock_guard<std::mutex> lock(Setup().mutex);
    ConfigHandle* h = AsConfigHandle(rdResDes);
    if (!h || h->magic != kResDesMagic) return CR_INVALID_RES_DES;
    if (!Buffer) return CR_INVALID_POINTER;
    if (Setup().failData) return CR_FAILURE;
    const sim::DeviceResource& r = h->resources[static_cast<size_t>(h->index)];
    switch (r.kind) {
    case sim::ResourceKind::Io: {
        if (BufferLen < sizeof(IO_RESOURCE)) return CR_BUFFER_SMALL;
        IO_RESOURCE io{};
        io.IO_Header.IOD_Count = 0;
        io.IO_Header.IOD_Type = kIoTypeRange;
        io.IO_Header.IOD_Alloc_Base = r.value;
        io.IO_Header.IOD_Alloc_End = r.value + (r.length ? r.length : 1) - 1;
        io.IO_Header.IOD_DesFlags = kIoPortFlag;
        std::memcpy(Buffer, &io, sizeof(io));
        return CR_SUCCESS;
    }
    case sim::ResourceKind::Dma: {
        if (BufferLen < sizeof(DMA_RESOURCE)) return CR_BUFFER_SMALL;
        DMA_RESOURCE dma{};
        dma.DMA_Header.DD_Type = kDmaTypeRange;
        dma.DMA_Header.DD_Alloc_Chan = r.value;
        std::memcpy(Buffer, &dma, sizeof(dma));
        return CR_SUCCESS;
    }
    default: {
        if (BufferLen < sizeof(IRQ_RESOURCE)) return CR_BUFFER_SMALL;
        IRQ_RESOURCE irq{};
        irq.IRQ_Header.IRQD_Type = kIrqTypeRange;
        irq.IRQ_Header.IRQD_Alloc_Num = r.value;
        irq.IRQ_Header.IRQD_Affinity = 1;
        std::memcpy(Buffer, &irq, sizeof(irq));
        return CR_SUCCESS;
    }
    }
}

CONFIGRET WINAPI CM_Free_Res_Des_Handle(RES_DES rdResDes) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    ConfigHandle* h = AsConfigHandle(rdResDes);
    if (!h || h->magic != kResDesMagic) return CR_INVALID_RES_DES;
    Setup().configHandles.erase(h);
    delete h;
    return CR_SUCCESS;
}

// ---- Control surface ---------------------------------------------------------------------------
namespace sim {

DEVINST AddDevice(const DeviceDescription& device) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    DEVINST devinst = Setup().nextDevice++;
    Setup().devices[devinst] = device;
    return devinst;
}

bool GetDevice(const std::u16string& instanceId, DeviceDescription* device) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    for (const auto& [devinst, d] : Setup().devices) {
        if (Fold(d.instanceId) == Fold(instanceId)) {
            if (device) *device = d;
            return true;
        }
    }
    return false;
}

bool SetResourcePageChoice(const std::u16string& instanceId,
                           const std::vector<DeviceResource>& resources) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    for (auto& [devinst, d] : Setup().devices) {
        if (Fold(d.instanceId) == Fold(instanceId)) {
            d.pageChoice = resources;
            return true;
        }
    }
    return false;
}

void ClearDevices() {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    Setup().devices.clear();
}

void SetResourceDataFailure(bool fail) {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    Setup().failData = fail;
}

size_t OpenDeviceInfoSets() {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    return Setup().sets.size();
}

size_t OpenConfigHandles() {
    std::lock_guard<std::mutex> lock(Setup().mutex);
    return Setup().configHandles.size();
}

#define EXPORT(name) ModuleExport{#name, reinterpret_cast<void*>(&name)}

void InstallSetupLibraries() {
    if (!GetModuleHandleW(u"SETUPAPI.DLL")) {
        RegisterModule(u"SETUPAPI.DLL", {},
                       {EXPORT(SetupDiRemoveDevice), EXPORT(SetupDiDestroyDeviceInfoList),
                        EXPORT(SetupDiGetDeviceInstallParamsW),
                        EXPORT(SetupDiSetDeviceInstallParamsW),
                        EXPORT(SetupDiGetDeviceInstanceIdW),
                        EXPORT(SetupDiGetDeviceRegistryPropertyW),
                        EXPORT(SetupDiSetDeviceRegistryPropertyW),
                        EXPORT(SetupDiGetSelectedDriverW), EXPORT(SetupDiDeleteDevRegKey),
                        EXPORT(SetupDiCreateDeviceInfoList), EXPORT(SetupDiOpenDeviceInfoW),
                        EXPORT(ExtensionPropSheetPageProc)});
    }
    if (!GetModuleHandleW(u"CFGMGR32.DLL")) {
        RegisterModule(u"CFGMGR32.DLL", {},
                       {EXPORT(CM_Get_First_Log_Conf), EXPORT(CM_Free_Log_Conf_Handle),
                        EXPORT(CM_Get_Next_Res_Des), EXPORT(CM_Get_Res_Des_Data),
                        EXPORT(CM_Free_Res_Des_Handle)});
    }
    if (!GetModuleHandleW(u"COMCTL32.DLL")) {
        RegisterModule(u"COMCTL32.DLL", {},
                       {EXPORT(PropertySheetW), EXPORT(DestroyPropertySheetPage)});
    }
}

#undef EXPORT

}  // namespace sim

namespace {

// Present from the start, as the system's own libraries are.
const bool gSetupLibrariesInstalled = [] {
    sim::InstallSetupLibraries();
    return true;
}();

}  // namespace
