// The simulated kernel driver `corvex` and its card.
//
// The kernel driver is started like the real one: by its service, which reads the card's
// values under Parameters\Device0, builds its device objects, links them into the device
// namespace and publishes them (name = kind) under the card key's "Devices" subkey.
// Each device family (aux, wave, synth, mixer) lives in a file of its own and registers a
// factory here with a static DeviceFactoryRegistration; the driver builds every family's
// devices at start.
//
// Records and request codes come from the driver's chief header, so the two halves of the
// driver cannot drift apart.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/corvex.h"
#include "platform/sim/io.h"

namespace chip {
class Opl3;
enum class Emulator : uint8_t;
}

namespace kernel {

// ---- The card ------------------------------------------------------------------------------
// A card description is a small text file of "key = value" lines; '#' starts a comment.
// Every device family reads the keys it needs, with a default when a key is absent, so a
// description names only what differs from a typical card. The file is the user's: the
// description keeps its lines as written and rewrites only the value that Set changes.
class CardDescription {
public:
    // The "key = value" form only; ParseCardText also checks the keys and their values.
    bool Parse(const std::string& text, std::string* error);
    // The text as parsed, with each value Set changed rewritten in its own line and the
    // keys it added at the end.
    std::string Text() const;

    bool Has(const std::string& key) const;
    std::string Get(const std::string& key, const std::string& fallback = "") const;
    // Decimal, or hexadecimal with 0x; the fallback when absent or unreadable.
    uint32_t GetNumber(const std::string& key, uint32_t fallback) const;
    // yes/no, true/false, 1/0.
    bool GetFlag(const std::string& key, bool fallback) const;
    // A comma-separated list of numbers ("5, 7, 9"), or "none"; the fallback when absent or
    // when any entry is unreadable.
    std::vector<uint32_t> GetList(const std::string& key,
                                  const std::vector<uint32_t>& fallback) const;
    void Set(const std::string& key, const std::string& value);

private:
    friend bool ParseCardText(const std::string& text, CardDescription* card, std::string* error);
    struct Line {
        std::string text;  // without its line break
        bool newline = true;
        std::string key;   // empty on blank and comment lines
        size_t valueBegin = 0;
        size_t valueEnd = 0;
    };
    std::vector<Line> lines_;
    std::map<std::string, std::string> values_;
    std::map<std::string, size_t> lineOf_;  // key -> its line in lines_
};

// A card file's text as the machine takes it: the form of Parse, every key one the card
// knows (CardKeys) and every value one its key can take. On an error ("line N: ..." naming
// the key) the card is left as it was.
bool ParseCardText(const std::string& text, CardDescription* card, std::string* error);
// The keys a card may name.
std::vector<std::string> CardKeys();

// The description of the typical card that the default machine and the tests start from.
// Keys (each family reads its own; all of them are in CardKeys and the README):
//   chip.model    Corvex, Corvex2 or Corvex3
//   chip.version  the version the chip reports ("LSI Version"): 0x20 Corvex2, 0x30.. Corvex3
//   chip.present, chip.responding   whether the chip is there and answers
//   port.codec, port.sb, port.fm, port.mpu, port.ctrl   where the chip really answers
//   irq.free, dma.free   the IRQs and DMA channels that nothing else on the machine uses
//   fm.present, fm.extended, fm.device   the FM part, its extended (OPL3) mode, its device name
//   aux.cd, aux.line     whether the card has the CD and the line input (aux devices)
//   mixer, mixer.zvport  whether the card has a mixer, and its ZV port input
//   wave.out, wave.in, wave.pitch, wave.rate, wave.tone   the wave devices and the input's tone
const char* DefaultCardText();

// The card of the simulated machine. Set it before the kernel driver starts.
CardDescription& Card();
// LoadCardFile takes the file through ParseCardText; its errors start with the path.
bool LoadCardFile(const std::string& path, std::string* error);
bool SaveCardFile(const std::string& path, std::string* error);

// ---- Shared hardware state ----------------------------------------------------------------
// The volumes that several devices control on the same hardware: the wave output device's
// volume and the mixer's wave volume are one value, and so on. A change from any side is
// seen by every listener (the mixer turns it into a change notification).
enum class VolumeSlot { WaveOut, WaveIn, Synth, AuxCd, AuxLine };

// Every slot starts at kDefaultVolume (both sides full).
inline constexpr KernelVolume kDefaultVolume = {0xFFFF0000u, 0xFFFF0000u};

class Hardware {
public:
    KernelVolume Volume(VolumeSlot slot) const;
    void SetVolume(VolumeSlot slot, KernelVolume volume);  // notifies on change only

    // Listeners are called on the thread that changed the volume, outside the lock, so a
    // listener may read or set volumes itself.
    using Listener = std::function<void(VolumeSlot slot)>;
    int AddListener(Listener listener);  // returns an id for RemoveListener
    // Once it returns, the listener is not running on another thread and is never called
    // again (so an object may remove its listener in its destructor). Called from inside
    // the listener itself, it only stops later calls.
    void RemoveListener(int id);

    // Every slot back to kDefaultVolume, without notifying; listeners stay.
    void Reset();

private:
    struct Entry;
    mutable std::mutex mutex_;
    std::map<VolumeSlot, KernelVolume> volumes_;
    std::map<int, std::shared_ptr<Entry>> listeners_;
    int nextListener_ = 1;
};

Hardware& SharedHardware();

// ---- Device objects ----------------------------------------------------------------------------
// A kernel device object with the open rules, fault injection and request log every device
// shares. Families derive from it and handle the requests that reach them.
//
// What a request goes through, in this order:
//   1. it is logged (RequestLog), whatever happens to it next;
//   2. Create: a matching Fail fault refuses the open with its error; a device of a stopped
//      driver refuses with ERROR_FILE_NOT_FOUND; a write open (GENERIC_WRITE or GENERIC_ALL
//      in desiredAccess) of an exclusive device while another write handle is open is
//      refused with ERROR_BUSY; then OnCreate may refuse it. The framework completes the
//      Create and counts the handle.
//      Close: always succeeds (no fault applies): requests that a fault holds for the handle
//      are completed with ERROR_OPERATION_ABORTED, the handle is uncounted, OnClose runs,
//      and the framework completes the Close unless OnClose did.
//   3. Read, Write, DeviceControl: a matching fault acts (Fail completes with its error,
//      Pend keeps the request until it is cancelled, its handle closes or the driver stops
//      (a read or write also until the family resets its handle), Short lets the family
//      answer and cuts the answer to shortLength bytes); otherwise the family's OnRead /
//      OnWrite / OnDeviceControl gets it. Under a Short fault the family is handed a
//      stand-in request; an answer it gives later (from its own thread) reaches the caller
//      the moment the family gives it, cut the same way, so the request completes in its
//      turn among the family's; cancelling the real request cancels the stand-in
//      (OnCancel gets the stand-in).
// The kernel completes every data request of a handle before a reset of that handle
// completes: a family's reset finishes the requests it keeps itself and calls
// FinishHeldData for those a Pend fault holds.
// A family that keeps requests (completes them later from its own thread) overrides
// OnCancel to take a request out of its queue, and OnStop to finish everything it holds
// (and stop its threads) when the driver stops; the device object itself may live on
// after the stop while a client still holds it.
class KernelDevice : public sim::Device, public std::enable_shared_from_this<KernelDevice> {
public:
    KernelDevice(std::u16string name, DWORD kind, bool exclusive);

    const std::u16string& Name() const { return name_; }
    DWORD Kind() const { return kind_; }
    // Handles open with write access (an exclusive device admits one at a time).
    int OpenWriters() const;
    int OpenHandles() const;

    // Applies the open rules and faults, logs the request, then hands it to the family.
    void Dispatch(const sim::IrpPtr& irp) final;
    // Drops a request held by a fault, or asks the family (OnCancel). A family may override
    // this instead of OnCancel; completing the request is then enough for a held one too.
    void Cancel(const sim::IrpPtr& irp) override;

    // The driver's side, while it stops: refuse new opens if no handle is open (false, and
    // nothing changed, while one is); undo that; finish held requests and tell the family.
    bool RetireIfIdle();
    void Unretire();
    void Stop();

protected:
    // A read/write open of an exclusive device while another is open is refused with
    // ERROR_BUSY before this is asked; return an error to refuse the open yourself.
    virtual DWORD OnCreate(const sim::IrpPtr& irp);
    virtual void OnClose(const sim::IrpPtr& irp);
    // Complete the request now, or keep it and complete it later. The default refuses
    // with ERROR_INVALID_FUNCTION.
    virtual void OnDeviceControl(const sim::IrpPtr& irp);
    virtual void OnRead(const sim::IrpPtr& irp);
    virtual void OnWrite(const sim::IrpPtr& irp);
    // A request the family kept is to be dropped (CancelIo, its handle closing). The
    // default completes it with ERROR_OPERATION_ABORTED.
    virtual void OnCancel(const sim::IrpPtr& irp);
    // The driver stops: complete what is still kept, stop threads. Default: nothing.
    virtual void OnStop() {}
    // A reset of the handle: the reads and writes a Pend fault holds for it end now
    // (ERROR_OPERATION_ABORTED), before the reset completes.
    void FinishHeldData(sim::FileObject* file);

    // Answers a request with a record, cut to the room the caller gave, as a buffered
    // request does, and completes it with success.
    static void CompleteWith(const sim::IrpPtr& irp, const void* data, size_t size);
    // The request's input as a record; false (and the request completed with
    // ERROR_INVALID_PARAMETER) when it is shorter than the record.
    template <typename T>
    static bool ReadInput(const sim::IrpPtr& irp, T* record) {
        if (irp->input.size() < sizeof(T)) {
            irp->Complete(ERROR_INVALID_PARAMETER, 0);
            return false;
        }
        std::memcpy(record, irp->input.data(), sizeof(T));
        return true;
    }

private:
    struct ShortAnswer;
    void OnCreateRequest(const sim::IrpPtr& irp);
    void OnCloseRequest(const sim::IrpPtr& irp);
    void Route(const sim::IrpPtr& irp);
    void AnswerShort(const sim::IrpPtr& irp, DWORD shortLength);
    bool DropHeld(const sim::IrpPtr& irp);

    std::u16string name_;
    DWORD kind_;
    bool exclusive_;
    mutable std::mutex mutex_;
    std::map<sim::FileObject*, bool> handles_;  // open handles and whether they may write
    bool retired_ = false;
    std::vector<sim::IrpPtr> held_;                   // kept by Pend faults
    std::vector<std::shared_ptr<ShortAnswer>> shorts_;  // Short answers the family still owes
};

// ---- Faults on demand ----------------------------------------------------------------------
// A fault applies to the requests of one device (by name) that match: a control code, or
// one of the request kinds (Create, Read, Write, Close) when ioControlCode is 0.
struct Fault {
    enum class Action { Fail, Pend, Short };
    std::u16string device;
    sim::IrpKind kind = sim::IrpKind::DeviceControl;
    DWORD ioControlCode = 0;
    Action action = Action::Fail;
    DWORD error = ERROR_GEN_FAILURE;  // Fail
    DWORD shortLength = 0;            // Short: answer at most this many bytes
    int count = -1;                   // how many matching requests it hits; -1 = all
};
// An empty device name matches every device; kind DeviceControl with ioControlCode 0
// matches every control request. Faults are tried in the order they were injected; the
// first match acts and uses up one of its count. Create takes Fail only (other actions let
// the open through); Close is never faulted.
void InjectFault(const Fault& fault);
void ClearFaults();
// Requests that a Pend fault holds are completed with ERROR_OPERATION_ABORTED when they are
// cancelled, their handle closes, or the driver is taken away (Reset).

// ---- What the kernel saw ------------------------------------------------------------------------
struct LoggedRequest {
    std::u16string device;
    sim::IrpKind kind;
    DWORD ioControlCode;
    std::vector<uint8_t> input;
    uint64_t offset;
};
std::vector<LoggedRequest> RequestLog();
void ClearRequestLog();
// Logging is on from the start (and after Reset); a long run that nobody inspects (the
// corvex command rendering a whole MIDI file) switches it off to keep memory flat.
void SetRequestLogEnabled(bool enabled);

// ---- The kernel driver -----------------------------------------------------------------------------
// A device family's factory: makes the family's devices for the card, in the order they
// are published. Families are built in ascending `order` (ties by family name), each one
// while the driver starts, after the card's parameters are read (DriverParameter); a
// factory may make no device at all (a part that only probes the card and reports back
// with SetDriverParameterNumber). Device names must be unique and under 80 characters.
using DeviceFactory = std::function<std::vector<std::shared_ptr<KernelDevice>>(
    const CardDescription& card)>;
struct DeviceFactoryRegistration {
    DeviceFactoryRegistration(const char* family, int order, DeviceFactory factory);
};

// Starts the kernel driver: reads the card key, builds every family's devices, links
// them and writes the "Devices" subkey of Parameters\Device0 (one REG_DWORD per device,
// named as the device, holding its kind). False with a message when it cannot.
bool StartDriver(std::string* error);
// Stops it: refused (false) while any device has an open handle.
bool StopDriver(std::string* error);
bool DriverRunning();
// The device object linked under a name while the driver runs.
std::shared_ptr<KernelDevice> FindDevice(const std::u16string& name);
std::vector<std::shared_ptr<KernelDevice>> Devices();

// What the driver read from Parameters\Device0 when it last started (families read their
// settings here while their factories run). Values keep their registry type and bytes.
struct RegistryValue {
    DWORD type = 0;
    std::vector<uint8_t> data;
};
bool DriverParameter(const std::u16string& name, RegistryValue* value);
// A REG_DWORD parameter, or the fallback when absent or of another type.
DWORD DriverParameterNumber(const std::u16string& name, DWORD fallback);
// Writes a REG_DWORD value into Parameters\Device0 (what the driver reports back, such as
// "LSI Version"); false when the registry refuses.
bool SetDriverParameterNumber(const std::u16string& name, DWORD value);

// The registry keys the driver lives under (below HKEY_LOCAL_MACHINE).
inline constexpr const char16_t* kServiceKeyPath = u"SYSTEM\\CurrentControlSet\\Services\\corvex";
inline constexpr const char16_t* kCardKeyPath =
    u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0";

// Identity that every device family reports in its capability records.
inline constexpr WORD kManufacturerId = 0x00C5;
inline constexpr MMVERSION kDriverVersion = 0x0400;  // 4.00
// The synth device's product (kernel/synth.cpp); the mixer names it as its synth target.
inline constexpr WORD kSynthProductId = 0x0007;

// ---- The auxiliary devices (kernel/aux.cpp) ----------------------------------------------------
// CD and line input volume, published line first and CD last, so that the library numbers
// the CD input as auxiliary device 0 and the line input as 1. Names of the library's string
// table in the capability records: 105 (CD), 104 (line).
inline constexpr const char16_t* kAuxCdName = u"CorvexAux0";
inline constexpr const char16_t* kAuxLineName = u"CorvexAux1";
inline constexpr WORD kAuxCdProductId = 0x0051;
inline constexpr WORD kAuxLineProductId = 0x0052;
inline constexpr DWORD kAuxCdNameId = 105;
inline constexpr DWORD kAuxLineNameId = 104;

// Writes the service key of the kernel driver as an installed system-start driver
// (Type 1, Start 1, ErrorControl 1, ImagePath, Group), with an empty Parameters\Device0.
bool InstallDefaultService(std::string* error);

// Makes this driver the image of the service "corvex" for the service manager:
// StartServiceW runs StartDriver (a failure comes back as ERROR_GEN_FAILURE), the stop
// control runs StopDriver (refused with ERROR_DEVICE_IN_USE while a handle is open).
void RegisterServiceImage();

// The card checks of a service start (kernel/detect.cpp): a detection start ("LSI Version"
// written as 0xFFFFFFFF) reports the chip version; a normal start moves the codec port or
// the interrupt to where the card can use them, or fails with "Configuration Error" 1 (no
// chip), 2 (no free IRQ), 3 (no free DMA channel) or 4 (chip not responding). Registered
// with the service manager as the start check of "corvex" (sim::SetServiceStartCheck), so
// it runs before RegisterServiceImage's start; ERROR_SUCCESS lets the start go on.
DWORD ServiceStartChecks();

// Back to a machine with no driver, no faults, an empty log and the default card (the
// registry is left as it is; the service image is registered again).
void Reset();

// ---- The mixer device's block ----------------------------------------------------------------
// Tests of the library's checks have the mixer device hand out its configuration block
// changed by `edit` (null: as built) until the next edit or the next start of the driver.
void MixerEditBlock(std::function<void(std::vector<uint8_t>& block)> edit);

// ---- The synth device's chip -----------------------------------------------------------------
// The synth device (kind 7) decodes the FmPortWrite records written to it into register
// writes of this chip, stamped with the current sample time. Whoever sequences the music
// (the host's renderer, a test) advances that time; the chip renders up to it.
// The chip is process-wide and outlives driver restarts, as the card's chip does.
chip::Opl3& SynthChip();
// Replaces the chip by a fresh one rendering at `rate` (on Nuked OPL3, or on the emulator
// named); the time starts again at 0. References to the previous chip become invalid.
void SynthUseChip(unsigned rate);
void SynthUseChip(unsigned rate, chip::Emulator emulator);
void SynthSetTime(uint64_t sampleTime);
uint64_t SynthTime();
// A live sound output drives the time instead: at the start of each period it names the
// first frame it will render next (`nextFrame`, at `rate`), and a write is stamped with
// that frame plus the frames of wall time since then, at most one period on. So a write
// that arrives while a period plays sounds in the next one, where it fell in its own.
// SynthStopFollowing goes back to the time set with SynthSetTime.
void SynthFollowOutput(uint64_t nextFrame, unsigned rate, uint32_t periodFrames);
void SynthStopFollowing();
// Benchmarks of the driver alone detach the chip: writes are still decoded and counted.
void SynthAttachChip(bool attached);
uint64_t SynthWriteRequests();   // writes to the synth device that it took
uint64_t SynthRegisterWrites();  // chip register writes decoded from them

}  // namespace kernel
