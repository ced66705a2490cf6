// Loading the driver as the driver manager does: map the module with its resources,
// find its entry points by name, give it a driver handle and send DRV_LOAD.

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "host/host.h"
#include "platform/sim/sim.h"

namespace host {

// Turns a driver, either a shared library or a set of entry points already in the process, into a
// loaded Driver. Both factories insist on a DriverProc, then share Attach, which registers a
// module with the resource image, makes a handle and sends DRV_LOAD. The destructor undoes this in
// reverse. The name table and EntrySlots are walked by the same index, so their orders must match.
const char* const kEntryPointNames[6] = {"DriverProc", "auxMessage", "wodMessage",
                                         "widMessage", "modMessage", "mxdMessage"};

namespace {

const char16_t kDriverModuleName[] = u"corvex32.dll";

// Where each entry point of a record is kept, in the order of kEntryPointNames.
std::array<void**, 6> EntrySlots(DriverEntryPoints& entry) {
    return {reinterpret_cast<void**>(&entry.driverProc), reinterpret_cast<void**>(&entry.auxMessage),
            reinterpret_cast<void**>(&entry.wodMessage), reinterpret_cast<void**>(&entry.widMessage),
            reinterpret_cast<void**>(&entry.modMessage), reinterpret_cast<void**>(&entry.mxdMessage)};
}

// The record is taken by value, so the slots point into this local copy; only the pointers read
// from it leave the function.
std::vector<sim::ModuleExport> ExportsOf(DriverEntryPoints entry) {
    std::array<void**, 6> slots = EntrySlots(entry);
    std::vector<sim::ModuleExport> exports;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (*slots[i] != nullptr) {
            exports.push_back({kEntryPointNames[i], *slots[i]});
        }
    }
    return exports;
}

}  // namespace

std::unique_ptr<Driver> Driver::LoadShared(const std::string& libraryPath,
                                           const std::string& resourcePath,
                                           std::string* error) {
    // RTLD_NOW makes an unresolved symbol fail here, with a dlerror text, rather than at a later
    // call into the driver.
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *error = "cannot load the driver " + libraryPath + ": " + dlerror();
        return nullptr;
    }
    DriverEntryPoints entry;
    std::array<void**, 6> slots = EntrySlots(entry);
    for (size_t i = 0; i < slots.size(); ++i) {
        *slots[i] = dlsym(library, kEntryPointNames[i]);
    }
    if (entry.driverProc == nullptr) {
        *error = "the driver " + libraryPath + " does not export DriverProc";
        // No Driver owns the library yet, so it is closed by hand; once library_ is set, the
        // destructor closes it, also when Attach fails.
        dlclose(library);
        return nullptr;
    }
    std::unique_ptr<Driver> driver(new Driver);
    driver->library_ = library;
    driver->entry_ = entry;
    if (!driver->Attach(resourcePath, error)) {
        return nullptr;
    }
    return driver;
}

std::unique_ptr<Driver> Driver::FromEntryPoints(const DriverEntryPoints& entryPoints,
                                                const std::string& resourcePath,
                                                std::string* error) {
    if (entryPoints.driverProc == nullptr) {
        *error = "the driver has no DriverProc";
        return nullptr;
    }
    std::unique_ptr<Driver> driver(new Driver);
    driver->entry_ = entryPoints;
    if (!driver->Attach(resourcePath, error)) {
        return nullptr;
    }
    return driver;
}

bool Driver::Attach(const std::string& resourcePath, std::string* error) {
    std::vector<uint8_t> image;
    // Read first: on failure module_ and handle_ are still null, so the destructor sends no
    // DRV_FREE to a driver that got no DRV_LOAD.
    if (!sim::ReadResourceImage(resourcePath, &image, error)) {
        return false;
    }
    module_ = sim::RegisterModule(kDriverModuleName, std::move(image), ExportsOf(entry_));
    handle_ = sim::CreateDriverHandle(module_);
    // Send passes handle_, so the handle must exist by now. The answer is only kept for
    // LoadResult(); a zero does not make Attach fail.
    loadResult_ = Send(DRV_LOAD);
    return true;
}

Driver::~Driver() {
    if (handle_ != nullptr) {
        // DRV_FREE runs code inside the library, so it goes out before the module is unregistered
        // and the library closed.
        Send(DRV_FREE);
    }
    if (module_ != nullptr) {
        sim::UnregisterModule(module_);
    }
    if (library_ != nullptr) {
        dlclose(library_);
    }
}

LRESULT Driver::Send(UINT message, LPARAM lParam1, LPARAM lParam2) {
    return entry_.driverProc(0, handle_, message, lParam1, lParam2);
}

namespace {

// The folder of the running executable; empty when the system does not say.
std::string ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : exe.parent_path().string();
}

bool IsFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string InstalledDriverLibrary() {
    if (const char* path = std::getenv("CORVEX_DRIVER")) {
        return path;
    }
    const std::string folder = ExecutableFolder();
    const std::string beside = folder + "/corvex32.so";
    const std::string installed = folder + "/" CORVEX_BIN_TO_DRIVER "/corvex32.so";
    if (!folder.empty() && IsFile(beside)) return beside;
    if (!folder.empty() && IsFile(installed)) return installed;
    if (IsFile(CORVEX_BUILT_DRIVER)) return CORVEX_BUILT_DRIVER;
    return installed;
}

std::string InstalledDriverResources() {
    if (const char* path = std::getenv("CORVEX_DRIVER_RESOURCES")) {
        return path;
    }
    std::string library = InstalledDriverLibrary();
    size_t slash = library.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : library.substr(0, slash);
    const std::string beside = folder + "/corvex32.res";
    const std::string executable = ExecutableFolder();
    const std::string installed = executable + "/" CORVEX_BIN_TO_RESOURCES "/corvex32.res";
    if (!IsFile(beside) && !executable.empty() && IsFile(installed)) return installed;
    return beside;
}

}  // namespace host
