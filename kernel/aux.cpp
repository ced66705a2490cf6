// The auxiliary devices: the CD and the line input, whose volume the card sets.
//
// Card keys: aux.cd, aux.line (yes/no, default yes): whether the card has that input.
#include "kernel/kernel.h"

namespace kernel {

namespace {

struct AuxInput {
    const char* cardKey;
    const char16_t* name;
    WORD productId;
    DWORD nameId;     // string of the library's table the name is shown as
    WORD technology;  // AUXCAPS_CDAUDIO or AUXCAPS_AUXIN
    VolumeSlot slot;
};

// In publishing order: the library counts the device published last as number 0.
const AuxInput kInputs[] = {
    {"aux.line", kAuxLineName, kAuxLineProductId, kAuxLineNameId, AUXCAPS_AUXIN, VolumeSlot::AuxLine},
    {"aux.cd", kAuxCdName, kAuxCdProductId, kAuxCdNameId, AUXCAPS_CDAUDIO, VolumeSlot::AuxCd},
};

class AuxDevice : public KernelDevice {
public:
    explicit AuxDevice(const AuxInput& input)
        : KernelDevice(input.name, AUX_DEVICE, false), input_(input) {}

protected:
    void OnDeviceControl(const sim::IrpPtr& irp) override {
        switch (irp->ioControlCode) {
            case IOCTL_AUX_QUERY_CAPS:
                QueryCaps(irp);
                return;
            case IOCTL_AUX_QUERY_VOLUME:
                QueryVolume(irp);
                return;
            case IOCTL_AUX_STORE_VOLUME:
                StoreVolume(irp);
                return;
            default:
                irp->Complete(ERROR_INVALID_FUNCTION, 0);
                return;
        }
    }

private:
    void QueryCaps(const sim::IrpPtr& irp) const {
        if (irp->outputLength < sizeof(AUXCAPSW)) {
            irp->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
            return;
        }
        AUXCAPSW caps;
        std::memset(&caps, 0, sizeof(caps));
        caps.wMid = kManufacturerId;
        caps.wPid = input_.productId;
        caps.vDriverVersion = kDriverVersion;
        // The library shows the name of its own string table with this number.
        std::memcpy(caps.szPname, &input_.nameId, sizeof(input_.nameId));
        caps.wTechnology = input_.technology;
        caps.dwSupport = AUXCAPS_VOLUME | AUXCAPS_LRVOLUME;
        CompleteWith(irp, &caps, sizeof(caps));
    }

    void QueryVolume(const sim::IrpPtr& irp) const {
        if (irp->outputLength < sizeof(KernelVolume)) {
            irp->Complete(ERROR_INSUFFICIENT_BUFFER, 0);
            return;
        }
        KernelVolume volume = SharedHardware().Volume(input_.slot);
        CompleteWith(irp, &volume, sizeof(volume));
    }

    void StoreVolume(const sim::IrpPtr& irp) const {
        KernelVolume volume;
        if (!ReadInput(irp, &volume)) return;
        // The hardware has 16 bits a side; the lower halves carry nothing.
        volume.Left &= 0xFFFF0000u;
        volume.Right &= 0xFFFF0000u;
        SharedHardware().SetVolume(input_.slot, volume);
        irp->Complete(ERROR_SUCCESS, 0);
    }

    const AuxInput& input_;
};

const DeviceFactoryRegistration kAuxFamily("aux", 50, [](const CardDescription& card) {
    std::vector<std::shared_ptr<KernelDevice>> devices;
    for (const auto& input : kInputs) {
        if (card.GetFlag(input.cardKey, true)) devices.push_back(std::make_shared<AuxDevice>(input));
    }
    return devices;
});

}  // namespace

}  // namespace kernel
