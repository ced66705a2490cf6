// The service manager's simulated side: what stands behind a service's image, and the
// handles that tests use to disturb the manager.
//
// The platform knows no kernel driver. Whoever provides one (the simulated kernel driver,
// a test) registers an image under the service's name; StartServiceW on that service then
// calls `start`, ControlService(SERVICE_CONTROL_STOP) calls `stop`, and the service's
// state is what `running` says. A service whose image nobody registered fails to start
// with ERROR_PATH_NOT_FOUND, as a driver whose binary is missing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace sim {

struct ServiceImage {
    // Loads and initialises the driver. Returns ERROR_SUCCESS, or the error StartServiceW
    // reports (the service stays stopped).
    std::function<DWORD()> start;
    // Unloads it. Returns ERROR_SUCCESS, or the error ControlService reports (the service
    // keeps running).
    std::function<DWORD()> stop;
    // Whether the driver is loaded now.
    std::function<bool()> running;
};

// Registering a name again replaces the image.
void RegisterServiceImage(const std::u16string& name, ServiceImage image);
void UnregisterServiceImage(const std::u16string& name);

// What a driver does on its way up before it is loaded: checks of its hardware that may
// rewrite its settings in the registry. Run by StartServiceW (and a boot) before the
// image's `start`; an error other than ERROR_SUCCESS fails the start with that error.
// Kept apart from the image, so that whoever provides the image need not know of it, and
// not cleared by ResetServiceManager. An empty function removes the check.
void SetServiceStartCheck(const std::u16string& name, std::function<DWORD()> check);

// ---- Disturbances for tests ----------------------------------------------------------------
// A driver that cannot finish stopping while a handle to one of its devices is open. With
// this on, a stop control that the image refuses with ERROR_DEVICE_IN_USE is taken, as NT
// takes it: ControlService succeeds and the service is SERVICE_STOP_PENDING (still loaded,
// taking no controls, refusing a start with ERROR_SERVICE_ALREADY_RUNNING) until its image's
// `stop` succeeds, which the manager tries again whenever it is asked about the service.
// Off (the default), the stop control fails with the image's error and the service runs on.
void SetServiceStopPends(const std::u16string& name, bool pends);

// OpenSCManagerW fails with `error` while it is not ERROR_SUCCESS (the manager cannot be
// reached); ERROR_SUCCESS makes it reachable again.
void SetServiceManagerUnreachable(DWORD error);

// Another program takes the service database lock. It keeps it until ReleaseServiceDatabase
// or, when `refusals` is not 0, until that many LockServiceDatabase calls have been refused
// (so a caller that retries gets it on attempt refusals + 1, deterministically).
void HoldServiceDatabase(unsigned refusals = 0);
void ReleaseServiceDatabase();
// LockServiceDatabase calls refused since the process started.
unsigned ServiceDatabaseRefusals();
// Whether anybody (the outside holder or a caller of LockServiceDatabase) holds the lock.
bool ServiceDatabaseLocked();

// ---- Observation -------------------------------------------------------------------------
// Service handles (manager and service) that are open.
size_t OpenServiceHandles();
// Services marked for deletion whose key is still kept (a handle is open or they run).
bool ServiceMarkedForDeletion(const std::u16string& name);

// ---- Boot ----------------------------------------------------------------------------------
// A simulated boot: starts every service with boot or system start, in registry order.
// Returns the names of those that failed to start.
std::vector<std::u16string> BootServices();

// Back to a manager with no handles, no lock, no marks and no registered images.
void ResetServiceManager();

}  // namespace sim
