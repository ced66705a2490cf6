// The auxiliary devices: the CD and the line input, whose volume the card sets. What they
// answer is the kernel core's (kernel/core/); this is the simulated machine's shell.
//
// Card keys: aux.cd, aux.line (yes/no, default yes): whether the card has that input.
#include "kernel/core/core.h"
#include "kernel/kernel.h"
#include "kernel/core_shell.h"

namespace kernel {

namespace {

class AuxDevice : public KernelDevice {
public:
    explicit AuxDevice(const CoreAuxInput& input)
        : KernelDevice(input.name, AUX_DEVICE, false), input_(input) {}

protected:
    void OnDeviceControl(const sim::IrpPtr& irp) override {
        CompleteFromCore(irp, [this](CoreRequest* request) {
            return CoreAuxControl(&input_, &SharedCoreVolumes(), request);
        });
    }

private:
    const CoreAuxInput& input_;
};

const DeviceFactoryRegistration kAuxFamily("aux", 50, [](const CardDescription& card) {
    std::vector<std::shared_ptr<KernelDevice>> devices;
    const CoreCard core = CoreCardOf(card);
    for (int i = 0; i < CORE_AUX_INPUTS; ++i) {
        if (core.aux[i]) devices.push_back(std::make_shared<AuxDevice>(kCoreAuxInputs[i]));
    }
    return devices;
});

}  // namespace

}  // namespace kernel
