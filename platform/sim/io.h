// The I/O manager's device side: what a simulated kernel driver sees.
//
// A kernel driver creates Device objects and links them into the device namespace under
// a name; CreateFileW(L"\\\\.\\NAME") finds them there. Every call on the handle becomes an
// Irp that the I/O manager hands to Device::Dispatch. The device completes it during the
// call (Irp::Complete inside Dispatch) or keeps the IrpPtr and completes it later from
// any thread; the I/O manager then copies the output back, fills the caller's OVERLAPPED,
// signals its event and queues the completion routine to the issuing thread.
//
// Data requests (reads and writes) of one handle are delivered to the caller in the order
// they were issued: a completion that overtakes an earlier pending data request of the
// same handle is held back until that one completes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/w32/types.h"

namespace sim {

enum class IrpKind { Create, Close, Read, Write, DeviceControl };

class Device;
struct FileObject;  // the I/O manager's record of one open handle

class Irp {
public:
    IrpKind kind = IrpKind::Create;
    DWORD ioControlCode = 0;          // DeviceControl
    std::vector<uint8_t> input;       // ioctl input, or the data of a write
    DWORD outputLength = 0;           // room the caller gave: ioctl output or read length
    std::vector<uint8_t> output;      // what the device answers; at most outputLength bytes
    uint64_t offset = 0;              // OVERLAPPED Offset/OffsetHigh of a read or write
    DWORD desiredAccess = 0;          // Create
    DWORD shareMode = 0;              // Create
    FileObject* file = nullptr;       // the handle the request came from
    uint64_t sequence = 0;            // issue order, process-wide
    void* deviceContext = nullptr;    // free for the device's own use

    // Completes the request with a Win32 error code (ERROR_SUCCESS for success) and the
    // number of bytes transferred (for reads and ioctls, the bytes of `output` returned).
    // Thread-safe; only the first completion (or cancellation) counts. Returns whether this
    // call completed it.
    bool Complete(DWORD win32Error, DWORD information);
    bool IsCompleted() const;
    // Run by the completion that counts, on its thread, right after it (and after the
    // I/O manager's own delivery). For a device that answers one request with another
    // (a stand-in it hands on): the answer passes on in the same step. Set it before the
    // request can complete.
    std::function<void(const Irp&)> onCompleted;
    DWORD Status() const;
    DWORD Information() const;

    // The I/O manager's side of the request (caller's buffers, OVERLAPPED, routine).
    struct Pending;
    std::shared_ptr<Pending> pending_;

private:
    mutable std::mutex mutex_;
    bool completed_ = false;
    DWORD status_ = 0;
    DWORD information_ = 0;
};

using IrpPtr = std::shared_ptr<Irp>;

class Device {
public:
    virtual ~Device() = default;
    // Handles a request: complete it now or keep it and complete it later.
    virtual void Dispatch(const IrpPtr& irp) = 0;
    // Asked to drop a pending request (CancelIo, or the handle closing). The default
    // completes it with ERROR_OPERATION_ABORTED; a device that queues requests should
    // take it out of its queue first.
    virtual void Cancel(const IrpPtr& irp);
};

// The device namespace. Linking a name that exists replaces it.
void IoCreateSymbolicLink(const std::u16string& name, std::shared_ptr<Device> device);
void IoDeleteSymbolicLink(const std::u16string& name);
std::shared_ptr<Device> IoFindDevice(const std::u16string& name);

}  // namespace sim
