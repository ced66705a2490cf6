// The mixer device (kind 6): the card's mixer as the kernel driver offers it, the
// simulated machine's shell around the kernel core's mixer (kernel/core/mixer.h), which
// keeps the topology, the values and the line states.
//
// Values live in the core, except the volumes that other devices control on the same
// hardware (wave output, synth, CD and line input): those are the shared hardware slots,
// so a change from either side is one change. Every change (a value write, a slot change,
// a line state that follows from it) goes to every handle that is waiting for changes with
// IOCTL_MIXER_WAIT_CHANGE.
//
// Card keys:
//   mixer          yes/no (default yes): whether the card has the mixer
//   mixer.zvport   yes/no (default no): whether the ZV port is wired; its switch is disabled
//                  otherwise
//   chip.model     the first Corvex has no tone and 3D stage; those controls are disabled
//   aux.cd, aux.line   a missing input shows as a disconnected line
//
// The mixer's state is kept in "Mixer Settings" (Parameters\Device0, 33 little-endian
// 32-bit entries, left in the low and right in the high half) so that it survives a
// restart; it is read when the driver starts and written after every change.

#include <algorithm>
#include <atomic>

#include "kernel/core/mixer.h"
#include "kernel/core_shell.h"
#include "kernel/kernel.h"
#include "kernel/wave.h"

namespace kernel {

namespace {

constexpr char kMixerFamily[] = "mixer";
constexpr int kMixerOrder = 60;
constexpr const char16_t* kSettingsValue = u"Mixer Settings";

static_assert(kWaveOutProductId == 0x0061 && kWaveInProductId == 0x0062 &&
                  kAuxCdProductId == 0x0051 && kAuxLineProductId == 0x0052,
              "the product IDs the core's lines lead to");

// The edit tests make to the block that is handed out (MixerEditBlock).
std::mutex gBlockEditMutex;
std::function<void(std::vector<uint8_t>&)> gBlockEdit;

// ---- The device ---------------------------------------------------------------------------
class MixerDevice : public KernelDevice {
public:
    explicit MixerDevice(const CoreMixerTopology& topology)
        : KernelDevice(CORE_MIXER_NAME, MIXER_DEVICE, false), block_(CORE_MIXER_BLOCK_BYTES) {
        CoreMixerBuildBlock(&topology, block_.data());
        DWORD settings[CORE_MIXER_SETTINGS];
        const bool saved = LoadSettings(settings);
        CoreMixerStart(&state_, &topology, saved ? settings : nullptr, &SharedCoreVolumes());
        listener_ = SharedHardware().AddListener([this](VolumeSlot slot) { OnSlotChanged(slot); });
        std::lock_guard<std::mutex> lock(gBlockEditMutex);
        gBlockEdit = nullptr;  // a new start hands out the block as built
    }
    ~MixerDevice() override { SharedHardware().RemoveListener(listener_); }

protected:
    void OnDeviceControl(const sim::IrpPtr& irp) override {
        switch (irp->ioControlCode) {
        case IOCTL_MIXER_QUERY_CONFIG: QueryConfig(irp); break;
        case IOCTL_MIXER_READ_VALUES: ReadValues(irp); break;
        case IOCTL_MIXER_QUERY_LINE_STATE:
            CompleteFromCore(irp, [this](CoreRequest* request) {
                std::lock_guard<std::mutex> lock(mutex_);
                return CoreMixerQueryLineState(&state_, request);
            });
            break;
        case IOCTL_MIXER_WAIT_CHANGE: WaitChange(irp); break;
        default: irp->Complete(ERROR_INVALID_FUNCTION, 0); break;
        }
    }

    // A value write: the offset names the control, the data are its elements.
    void OnWrite(const sim::IrpPtr& irp) override {
        DWORD id;
        CoreMixerValue value;
        const DWORD result =
            CoreMixerCheckWrite(&state_.topology, irp->offset, irp->input.data(), irp->input.size(), &id, &value);
        if (result != ERROR_SUCCESS) {
            irp->Complete(result, 0);
            return;
        }
        const DWORD written = static_cast<DWORD>(irp->input.size());
        CoreVolumeSlot slot;
        if (CoreMixerShared(id, &slot)) {
            // The shared slot tells every listener, us included, when it really changes.
            CoreMixerSetShared(&SharedCoreVolumes(), slot, &value);
            irp->Complete(ERROR_SUCCESS, written);
            return;
        }
        CoreMixerChange changes[CORE_MIXER_MAX_CHANGES];
        size_t count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            count = CoreMixerStore(&state_, id, &value, changes);
        }
        irp->Complete(ERROR_SUCCESS, written);
        if (count != 0) Changed(changes, count);
    }

    void OnCancel(const sim::IrpPtr& irp) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                auto& pending = it->second.pending;
                auto found = std::find(pending.begin(), pending.end(), irp);
                if (found == pending.end()) continue;
                pending.erase(found);
                // Nobody waits on this handle any more: what it missed is not kept.
                if (pending.empty()) waiting_.erase(it);
                break;
            }
        }
        irp->Complete(ERROR_OPERATION_ABORTED, 0);
    }

    void OnClose(const sim::IrpPtr& irp) override {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(irp->file);
    }

    void OnStop() override {
        std::vector<sim::IrpPtr> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [file, state] : waiting_) {
                held.insert(held.end(), state.pending.begin(), state.pending.end());
            }
            waiting_.clear();
        }
        for (const auto& irp : held) irp->Complete(ERROR_OPERATION_ABORTED, 0);
    }

private:
    // A handle that waits for changes: its outstanding requests, and the changes that came
    // while it had none (between a completion and its next request).
    struct Waiter {
        std::vector<sim::IrpPtr> pending;
        CoreMixerMissed missed = {};
    };

    // ---- Requests -----------------------------------------------------------------------
    void QueryConfig(const sim::IrpPtr& irp) const {
        std::vector<uint8_t> block = block_;
        {
            std::lock_guard<std::mutex> lock(gBlockEditMutex);
            if (gBlockEdit) gBlockEdit(block);
        }
        CompleteFromCore(irp, [&block](CoreRequest* request) {
            return CoreMixerQueryConfig(block.data(), block.size(), request);
        });
    }

    void ReadValues(const sim::IrpPtr& irp) {
        CompleteFromCore(irp, [this](CoreRequest* request) {
            DWORD id;
            const DWORD result = CoreMixerReadTarget(request, &id);
            if (result != ERROR_SUCCESS) return result;
            CoreMixerValue current;
            CoreVolumeSlot slot;
            if (CoreMixerShared(id, &slot)) {
                CoreMixerCurrent(&state_, &SharedCoreVolumes(), id, &current);
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                CoreMixerCurrent(&state_, &SharedCoreVolumes(), id, &current);
            }
            return CoreMixerAnswerValues(id, &current, request);
        });
    }

    void WaitChange(const sim::IrpPtr& irp) {
        CoreCall call(irp);
        const DWORD result = CoreMixerCheckWait(&call.request);
        if (result != ERROR_SUCCESS) {
            call.Finish(irp, result);
            return;
        }
        CoreMixerChange ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Waiter& waiter = waiting_[irp->file];
            if (!CoreMixerMissedTake(&waiter.missed, &ready)) {
                waiter.pending.push_back(irp);
                return;
            }
        }
        CompleteChange(irp, ready);
    }

    void CompleteChange(const sim::IrpPtr& irp, const CoreMixerChange& change) {
        CompleteFromCore(irp, [&](CoreRequest* request) {
            return CoreMixerAnswerChange(&change, ++sequence_, request);
        });
    }

    // ---- Changes ------------------------------------------------------------------------
    void Changed(const CoreMixerChange* changes, size_t count) {
        SaveSettings();
        std::vector<std::pair<sim::IrpPtr, CoreMixerChange>> ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < count; ++i) {
                for (auto& [file, waiter] : waiting_) {
                    if (!waiter.pending.empty()) {
                        for (const auto& irp : waiter.pending) ready.emplace_back(irp, changes[i]);
                        waiter.pending.clear();
                    } else {
                        CoreMixerMissedAdd(&waiter.missed, &changes[i]);
                    }
                }
            }
        }
        for (const auto& [irp, change] : ready) CompleteChange(irp, change);
    }

    void OnSlotChanged(VolumeSlot slot) {
        CoreMixerChange changes[CORE_MIXER_MAX_CHANGES];
        size_t count = 0;
        for (CoreVolumeSlot core : {CoreSlotWaveOut, CoreSlotWaveIn, CoreSlotSynth, CoreSlotAuxCd, CoreSlotAuxLine}) {
            if (SlotOf(core) == slot) count = CoreMixerSlotChanges(core, changes);
        }
        if (count != 0) Changed(changes, count);
    }

    // ---- "Mixer Settings" ---------------------------------------------------------------
    static bool LoadSettings(DWORD entries[CORE_MIXER_SETTINGS]) {
        RegistryValue saved;
        if (!DriverParameter(kSettingsValue, &saved) || saved.type != REG_BINARY ||
            saved.data.size() != CORE_MIXER_SETTINGS * sizeof(DWORD)) {
            return false;
        }
        std::memcpy(entries, saved.data.data(), CORE_MIXER_SETTINGS * sizeof(DWORD));
        return true;
    }

    void SaveSettings() {
        // One save at a time, so that the last state read is the last one written.
        std::lock_guard<std::mutex> saving(settingsMutex_);
        DWORD entries[CORE_MIXER_SETTINGS] = {};
        LoadSettings(entries);  // keeps the entries we do not use
        {
            std::lock_guard<std::mutex> lock(mutex_);
            CoreMixerSettings(&state_, &SharedCoreVolumes(), entries);
        }
        HKEY key;
        if (RegCreateKeyW(HKEY_LOCAL_MACHINE, kCardKeyPath, &key) != ERROR_SUCCESS) return;
        RegSetValueExW(key, kSettingsValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(entries),
                       sizeof(entries));
        RegCloseKey(key);
    }

    std::vector<uint8_t> block_;
    std::mutex mutex_;
    std::mutex settingsMutex_;
    CoreMixerState state_;  // guarded by mutex_ (its topology is fixed at start)
    std::map<sim::FileObject*, Waiter> waiting_;
    std::atomic<DWORD> sequence_{0};
    int listener_ = 0;
};

const DeviceFactoryRegistration kMixerFamilyRegistration(
    kMixerFamily, kMixerOrder, [](const CardDescription& card) {
        std::vector<std::shared_ptr<KernelDevice>> devices;
        const CoreCard core = CoreCardOf(card);
        if (!core.mixer) return devices;
        CoreMixerTopology topology;
        CoreMixerTopologyOf(&core, &topology);
        devices.push_back(std::make_shared<MixerDevice>(topology));
        return devices;
    });

}  // namespace

void MixerEditBlock(std::function<void(std::vector<uint8_t>& block)> edit) {
    std::lock_guard<std::mutex> lock(gBlockEditMutex);
    gBlockEdit = std::move(edit);
}

}  // namespace kernel
