// The kernel driver's life: start (build, link and publish the devices), stop, the service
// key it is installed under.
#include <algorithm>

#include "kernel/kernel.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"

namespace kernel {

namespace {

// One registered device family. `order` decides when its factory runs relative to the others, and
// `name` breaks ties and prefixes error messages.
struct Family {
    std::string name;
    int order;
    DeviceFactory factory;
};

// The list is a function-local static because registrations run from static objects in other
// source files, whose initialization order is unspecified. It is constructed on the first call,
// whichever file makes it.
std::vector<Family>& Families() {
    static std::vector<Family> families;
    return families;
}

// Start, stop and reset run one at a time (lifecycle); the device list itself is read under
// its own lock so that families may look devices up while the driver starts or stops.
std::mutex gLifecycleMutex;
// Guards gRunning, gDevices and gParameters. Where both locks are needed, gLifecycleMutex is taken
// first. This one is held just long enough to copy or assign, and is released before factories or
// devices are called, since those may come back through FindDevice or DriverParameter.
std::mutex gStateMutex;
bool gRunning = false;
std::vector<std::shared_ptr<KernelDevice>> gDevices;
// Survives StopDriver: the values stay readable until the next start replaces them or Reset clears
// them.
std::map<std::u16string, RegistryValue> gParameters;

const WCHAR* W(const std::u16string& text) { return text.c_str(); }

// ---- Registry helpers (the driver reaches the registry through the platform's Reg*) ---------
class Key {
public:
    Key() = default;
    // Not copyable, since two copies would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    // For a Key that holds nothing yet: a handle already stored would be overwritten without being
    // closed.
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

std::string RegError(const std::string& what, LSTATUS status) {
    return what + " (registry error " + std::to_string(status) + ")";
}

// Opens the key if it exists and otherwise creates it along with any missing parents, so callers
// need not tell a first start from a later one.
LSTATUS CreateKey(HKEY parent, const std::u16string& path, Key* key) {
    return RegCreateKeyExW(parent, W(path), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, key->Out(), nullptr);
}

LSTATUS SetDword(HKEY key, const std::u16string& name, DWORD value) {
    return RegSetValueExW(key, W(name), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value));
}

LSTATUS SetString(HKEY key, const std::u16string& name, DWORD type, const std::u16string& value) {
    // The size is in bytes and includes the terminator, as registry strings require: "Base" is (4
    // + 1) * 2 = 10 bytes.
    return RegSetValueExW(key, W(name), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Reads each value in two steps: the enumeration gives its name, type and size, then a query by
// name fetches the bytes into a buffer of that size. On failure the map may hold the values read
// so far.
bool ReadValues(HKEY key, std::map<std::u16string, RegistryValue>* values, std::string* error) {
    values->clear();
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // In and out: capacity going in, name length without the terminator coming back. It must
        // be set again for each value, or a short name would shrink the room for the next one.
        DWORD nameChars = 256;
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS status = RegEnumValueW(key, index, name, &nameChars, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS) return true;
        if (status != ERROR_SUCCESS) {
            *error = RegError("cannot list the card's parameters", status);
            return false;
        }
        RegistryValue value;
        value.type = type;
        value.data.resize(size);
        status = RegQueryValueExW(key, name, nullptr, &type, value.data.data(), &size);
        if (status != ERROR_SUCCESS) {
            *error = RegError("cannot read the card's parameter " +
                                  sim::Utf8(std::u16string(name, nameChars)),
                              status);
            return false;
        }
        // The query stored the number of bytes it really delivered in `size`, so a value that
        // shrank since the enumeration leaves no stale tail.
        value.data.resize(size);
        (*values)[std::u16string(name, nameChars)] = std::move(value);
    }
}

// Removes every value of the "Devices" key (the devices of an earlier start, or of none).
LSTATUS ClearValues(HKEY key) {
    for (;;) {
        WCHAR name[256];
        DWORD nameChars = 256;
        // Index 0 each time: deleting a value renumbers the rest, so an advancing index would skip
        // some of them.
        LSTATUS status =
            RegEnumValueW(key, 0, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return status;
        status = RegDeleteValueW(key, name);
        if (status != ERROR_SUCCESS) return status;
    }
}

// Opens the keys instead of creating them, so a stop does not bring back a card key that was
// deleted meanwhile; the status then reports it missing.
LSTATUS UnpublishDevices() {
    Key card;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCardKeyPath, 0, KEY_ALL_ACCESS, card.Out());
    if (status != ERROR_SUCCESS) return status;
    Key devices;
    status = RegOpenKeyExW(card.Get(), u"Devices", 0, KEY_ALL_ACCESS, devices.Out());
    if (status != ERROR_SUCCESS) return status;
    return ClearValues(devices.Get());
}

void Unlink(const std::vector<std::shared_ptr<KernelDevice>>& devices) {
    for (const auto& device : devices) sim::IoDeleteSymbolicLink(device->Name());
}

// Runs the factories in sorted order and appends their devices to `devices`. Nothing is linked or
// published here, so on failure the caller can simply drop the partly filled list.
bool BuildDevices(std::vector<std::shared_ptr<KernelDevice>>* devices, std::string* error) {
    // Sorts a copy, leaving the registration list as it was.
    std::vector<Family> families = Families();
    std::stable_sort(families.begin(), families.end(), [](const Family& a, const Family& b) {
        // For example, wave with order 1, mixer with order 2 and aux with order 1 are built as
        // aux, wave, mixer.
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    for (const auto& family : families) {
        for (auto& device : family.factory(Card())) {
            // A factory may leave null entries in its list; they are skipped.
            if (!device) continue;
            const std::u16string& name = device->Name();
            if (name.empty() || name.size() >= DEVICE_NAME_CHARS) {
                *error = family.name + " family: bad device name \"" + sim::Utf8(name) + "\"";
                return false;
            }
            // `devices` already holds the devices of earlier families, so a name must be unique
            // across the whole driver and not just within its family.
            for (const auto& other : *devices) {
                if (other->Name() == name) {
                    *error = family.name + " family: device name \"" + sim::Utf8(name) +
                             "\" is taken";
                    return false;
                }
            }
            devices->push_back(std::move(device));
        }
    }
    return true;
}

}  // namespace

DeviceFactoryRegistration::DeviceFactoryRegistration(const char* family, int order,
                                                     DeviceFactory factory) {
    // Takes no lock: registrations belong to static initialization, before a start copies the
    // list. A family added later is not seen until the next start.
    Families().push_back({family, order, std::move(factory)});
}

// Works on a local device list and sets gDevices and gRunning at the very end, so a start that
// fails partway leaves the driver not running and FindDevice finding nothing.
bool StartDriver(std::string* error) {
    std::string why;
    auto fail = [&](const std::string& message) {
        if (error) *error = "the kernel driver cannot start: " + message;
        return false;
    };
    std::lock_guard<std::mutex> lifecycle(gLifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(gStateMutex);
        if (gRunning) return fail("it is already running");
    }
    Key card;
    LSTATUS status = CreateKey(HKEY_LOCAL_MACHINE, kCardKeyPath, &card);
    if (status != ERROR_SUCCESS) return fail(RegError("cannot open the card's key", status));
    std::map<std::u16string, RegistryValue> parameters;
    if (!ReadValues(card.Get(), &parameters, &why)) return fail(why);
    {
        // The parameters must be in place before BuildDevices, and this lock released again,
        // because factories read them through DriverParameter, which takes the same mutex.
        std::lock_guard<std::mutex> lock(gStateMutex);
        gParameters = parameters;  // the factories read them
    }

    std::vector<std::shared_ptr<KernelDevice>> devices;
    // Building comes before the Devices key is touched, so a failed build leaves the published
    // values as they were.
    if (!BuildDevices(&devices, &why)) return fail(why);

    Key published;
    status = CreateKey(card.Get(), u"Devices", &published);
    if (status == ERROR_SUCCESS) status = ClearValues(published.Get());
    if (status != ERROR_SUCCESS) return fail(RegError("cannot clear the Devices key", status));

    // Links every device before the first is published, so a name that appears under the Devices
    // key can already be opened.
    for (const auto& device : devices) sim::IoCreateSymbolicLink(device->Name(), device);
    for (const auto& device : devices) {
        status = SetDword(published.Get(), device->Name(), device->Kind());
        if (status != ERROR_SUCCESS) {
            // All devices were linked before the loop began, so all are unlinked here, not just
            // those already published.
            ClearValues(published.Get());
            Unlink(devices);
            return fail(RegError("cannot publish " + sim::Utf8(device->Name()), status));
        }
    }
    std::lock_guard<std::mutex> lock(gStateMutex);
    gDevices = std::move(devices);
    gRunning = true;
    return true;
}

// Works in two phases: first every device is retired so that no new handle can open, then, once
// all have agreed, they are stopped and unlinked. A refusal in the first phase is fully undone.
bool StopDriver(std::string* error) {
    std::lock_guard<std::mutex> lifecycle(gLifecycleMutex);
    std::vector<std::shared_ptr<KernelDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(gStateMutex);
        if (!gRunning) {
            if (error) *error = "the kernel driver is not running";
            return false;
        }
        // A copy, so the devices are called without gStateMutex. gDevices stays filled until the
        // end, and lookups still work while families finish their requests.
        devices = gDevices;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i]->RetireIfIdle()) continue;
        // Device i refused and changed nothing, so just the ones before it are restored. If the
        // third of four has an open handle, devices 0 and 1 are unretired and the fourth was never
        // asked.
        for (size_t j = 0; j < i; ++j) devices[j]->Unretire();
        if (error) {
            // Read after the refusal, so the count can differ if a handle was closed in between.
            int handles = devices[i]->OpenHandles();
            *error = "the kernel driver cannot stop: " + sim::Utf8(devices[i]->Name()) + " has " +
                     std::to_string(handles) + (handles == 1 ? " open handle" : " open handles");
        }
        return false;
    }
    for (const auto& device : devices) device->Stop();
    Unlink(devices);
    // The driver is gone whether or not the registry lets us tidy up after it.
    UnpublishDevices();
    std::lock_guard<std::mutex> lock(gStateMutex);
    gDevices.clear();
    gRunning = false;
    return true;
}

bool DriverRunning() {
    std::lock_guard<std::mutex> lock(gStateMutex);
    return gRunning;
}

// The returned pointer shares ownership, so the object outlives a stop for as long as the caller
// keeps it. While factories run the new devices are not listed yet, and the result is null.
std::shared_ptr<KernelDevice> FindDevice(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(gStateMutex);
    for (const auto& device : gDevices) {
        if (device->Name() == name) return device;
    }
    return nullptr;
}

std::vector<std::shared_ptr<KernelDevice>> Devices() {
    std::lock_guard<std::mutex> lock(gStateMutex);
    return gDevices;
}

// `value` may be null to ask just whether the parameter exists; it is left untouched when the name
// is absent.
bool DriverParameter(const std::u16string& name, RegistryValue* value) {
    std::lock_guard<std::mutex> lock(gStateMutex);
    auto it = gParameters.find(name);
    if (it == gParameters.end()) return false;
    if (value) *value = it->second;
    return true;
}

DWORD DriverParameterNumber(const std::u16string& name, DWORD fallback) {
    RegistryValue value;
    // A REG_DWORD whose data is not exactly four bytes also gives the fallback, which keeps the
    // copy below within the buffer.
    if (!DriverParameter(name, &value) || value.type != REG_DWORD || value.data.size() != 4) {
        return fallback;
    }
    DWORD number;
    std::memcpy(&number, value.data.data(), sizeof(number));
    return number;
}

// Writes the registry alone, not gParameters, so DriverParameter keeps returning the old value
// until the next start. It takes neither driver lock, so a factory can call it during a start.
bool SetDriverParameterNumber(const std::u16string& name, DWORD value) {
    Key card;
    if (CreateKey(HKEY_LOCAL_MACHINE, kCardKeyPath, &card) != ERROR_SUCCESS) return false;
    return SetDword(card.Get(), name, value) == ERROR_SUCCESS;
}

// Stops at the first write that fails and leaves the earlier ones in place. On an existing key it
// overwrites the values named here and keeps any others.
bool InstallDefaultService(std::string* error) {
    auto fail = [&](const std::string& what, LSTATUS status) {
        if (error) *error = RegError("cannot install the kernel driver's service: " + what, status);
        return false;
    };
    Key service;
    LSTATUS status = CreateKey(HKEY_LOCAL_MACHINE, kServiceKeyPath, &service);
    if (status != ERROR_SUCCESS) return fail("cannot create its key", status);
    struct Number {
        const char16_t* name;
        DWORD value;
    };
    const Number numbers[] = {
        {u"Type", 1},          // kernel driver
        {u"Start", 1},         // system start
        {u"ErrorControl", 1},  // normal
    };
    for (const auto& number : numbers) {
        status = SetDword(service.Get(), number.name, number.value);
        if (status != ERROR_SUCCESS) return fail("cannot write " + sim::Utf8(number.name), status);
    }
    status = SetString(service.Get(), u"ImagePath", REG_EXPAND_SZ, u"System32\\drivers\\corvex.sys");
    if (status != ERROR_SUCCESS) return fail("cannot write ImagePath", status);
    status = SetString(service.Get(), u"Group", REG_SZ, u"Base");
    if (status != ERROR_SUCCESS) return fail("cannot write Group", status);
    Key card;
    // Relative to the service key, this is the same key as kCardKeyPath; the Parameters level is
    // created on the way.
    status = CreateKey(service.Get(), u"Parameters\\Device0", &card);
    if (status != ERROR_SUCCESS) return fail("cannot create Parameters\\Device0", status);
    return true;
}

void RegisterServiceImage() {
    sim::ServiceImage image;
    image.start = [] {
        std::string error;
        return StartDriver(&error) ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_GEN_FAILURE);
    };
    image.stop = [] {
        std::string error;
        if (StopDriver(&error)) return DWORD(ERROR_SUCCESS);
        // StopDriver returns false both for open handles and for a driver that is not running; the
        // running state tells the two apart.
        return DriverRunning() ? DWORD(ERROR_DEVICE_IN_USE) : DWORD(ERROR_SERVICE_NOT_ACTIVE);
    };
    image.running = [] { return DriverRunning(); };
    sim::RegisterServiceImage(u"corvex", std::move(image));
}

// Unlike StopDriver, this does not ask whether handles are open: devices are stopped without being
// retired first, and it also works when no driver is running.
void Reset() {
    {
        std::lock_guard<std::mutex> lifecycle(gLifecycleMutex);
        std::vector<std::shared_ptr<KernelDevice>> devices;
        {
            std::lock_guard<std::mutex> lock(gStateMutex);
            // Emptied before the devices stop, so from here on FindDevice no longer hands them
            // out; the local list keeps them alive for Stop and Unlink.
            devices.swap(gDevices);
            gRunning = false;
            gParameters.clear();
        }
        for (const auto& device : devices) device->Stop();
        Unlink(devices);
        ClearFaults();
        ClearRequestLog();
        SetRequestLogEnabled(true);
        Card().Parse(DefaultCardText(), nullptr);
        SharedHardware().Reset();
    }
    // Outside our lock: the service manager calls the image's start and stop under its own.
    RegisterServiceImage();
}

}  // namespace kernel
