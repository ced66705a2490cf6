// The synth device (kind 7): the card's FM synthesizer as the kernel driver offers it.
//
// One read/write client at a time. Writes carry FmPortWrite records, decoded by the kernel
// core (kernel/core/) into chip register writes stamped with the sample time at which they
// arrive; the core also answers the capability, volume and probe requests. The engine probe says
// whether the FM part accepts the extended mode (card key "fm.extended"). The synth volume
// lives in the shared hardware state, so the mixer sees the same value; the volume-change
// request completes when the volume differs from the one the caller last knew.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>

#include "chip/chip.h"
#include "kernel/core_shell.h"
#include "kernel/kernel.h"
#include "platform/sim/sim.h"

namespace kernel {

namespace {

constexpr char kSynthFamily[] = "synth";
constexpr int kSynthOrder = 40;

std::mutex gChipMutex;
std::unique_ptr<chip::Opl3> gChip;
std::atomic<uint64_t> gSynthTime{0};

// A live sound output's sample clock (SynthFollowOutput). The output names, at the start of
// each period, the first frame it has not rendered yet and the wall time; a write arriving
// later lies that much further on, within the period the output renders next, so that
// what arrives during one period sounds in the next with the spacing it arrived with.
struct OutputClock {
    bool following = false;
    uint64_t frame = 0;                         // the period's first frame, rendered next
    std::chrono::steady_clock::time_point wall; // when the output named it
    unsigned rate = 0;
    uint32_t period = 0;
    uint64_t last = 0;                          // the latest time handed out: never back
};
std::mutex gOutputClockMutex;
OutputClock gOutputClock;  // guarded by gOutputClockMutex
std::atomic<bool> gChipAttached{true};
std::atomic<uint64_t> gWriteRequests{0};
std::atomic<uint64_t> gRegisterWrites{0};


class SynthDevice : public KernelDevice {
public:
    SynthDevice(std::u16string name, bool extended)
        : KernelDevice(std::move(name), SYNTH_DEVICE, true), extended_(extended) {
        CoreFmReset(&decoder_);
        listener_ = SharedHardware().AddListener([this](VolumeSlot slot) {
            if (slot == VolumeSlot::Synth) CompleteWaiters();
        });
    }
    ~SynthDevice() override { SharedHardware().RemoveListener(listener_); }

protected:
    void OnCancel(const sim::IrpPtr& irp) override {
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            waiters_.remove(irp);
        }
        irp->Complete(ERROR_OPERATION_ABORTED, 0);
    }

    void OnStop() override {
        std::list<sim::IrpPtr> waiting;
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            waiting.swap(waiters_);
        }
        for (const sim::IrpPtr& irp : waiting) irp->Complete(ERROR_OPERATION_ABORTED, 0);
    }

    void OnDeviceControl(const sim::IrpPtr& irp) override {
        if (irp->ioControlCode == IOCTL_SYNTH_WAIT_VOLUME) {
            WaitVolume(irp);
            return;
        }
        CompleteFromCore(irp, [this](CoreRequest* request) {
            return CoreSynthControl(extended_, &SharedCoreVolumes(), request);
        });
        // A stored volume reaches the waiters through the listener; in case it found
        // nothing changed, they are checked here too.
        if (irp->ioControlCode == IOCTL_SYNTH_STORE_VOLUME) CompleteWaiters();
    }

    void OnWrite(const sim::IrpPtr& irp) override {
        if (!CoreFmWholeRecords(irp->input.size())) {
            irp->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
        }
        const uint64_t time = SynthTime();
        chip::Opl3* opl = gChipAttached ? &SynthChip() : nullptr;
        ++gWriteRequests;
        std::lock_guard<std::mutex> lock(decodeMutex_);
        if (opl != nullptr) opl->MarkBatch(static_cast<uint32_t>(irp->input.size() / sizeof(FmPortWrite)));
        for (size_t at = 0; at < irp->input.size(); at += sizeof(FmPortWrite)) {
            FmPortWrite record;
            std::memcpy(&record, irp->input.data() + at, sizeof record);
            uint16_t reg;
            uint8_t value;
            if (!CoreFmTake(&decoder_, &record, &reg, &value)) continue;
            ++gRegisterWrites;
            if (opl != nullptr) opl->Write(time, reg, value);
        }
        irp->Complete(ERROR_SUCCESS, static_cast<DWORD>(irp->input.size()));
    }

private:
    void WaitVolume(const sim::IrpPtr& irp) {
        CoreCall call(irp);
        DWORD result;
        {
            // The volume is read under the waiters' lock, as CompleteWaiters reads it: a
            // change between the read and the queueing would otherwise find no waiter and be
            // missed.
            std::lock_guard<std::mutex> lock(waitMutex_);
            result = CoreSynthWaitAnswer(&SharedCoreVolumes(), &call.request);
            if (result == ERROR_IO_PENDING) {
                waiters_.push_back(irp);
                return;
            }
        }
        call.Finish(irp, result);
    }

    // Completes the waiting requests whose known volume is no longer the current one.
    void CompleteWaiters() {
        KernelVolume current;
        std::list<sim::IrpPtr> done;
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            current = SharedHardware().Volume(VolumeSlot::Synth);
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                KernelVolume known;
                std::memcpy(&known, (*it)->input.data(), sizeof known);
                if (!CoreSameVolume(&known, &current)) {
                    done.push_back(*it);
                    it = waiters_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const sim::IrpPtr& irp : done) CompleteWith(irp, &current, sizeof current);
    }

    bool extended_;
    int listener_ = 0;
    std::mutex waitMutex_;
    std::list<sim::IrpPtr> waiters_;
    std::mutex decodeMutex_;
    CoreFmDecoder decoder_;
};

DeviceFactoryRegistration gSynthFamily(kSynthFamily, kSynthOrder, [](const CardDescription& card) {
    std::vector<std::shared_ptr<KernelDevice>> devices;
    const CoreCard core = CoreCardOf(card);
    if (!core.fm) return devices;
    devices.push_back(std::make_shared<SynthDevice>(std::u16string(core.fmDevice), core.fmExtended));
    return devices;
});

}  // namespace

chip::Opl3& SynthChip() {
    std::lock_guard<std::mutex> lock(gChipMutex);
    if (!gChip) gChip = std::make_unique<chip::Opl3>(chip::Opl3::kDefaultRate);
    return *gChip;
}

void SynthUseChip(unsigned rate) { SynthUseChip(rate, chip::Emulator::kNuked); }

void SynthUseChip(unsigned rate, chip::Emulator emulator) {
    std::lock_guard<std::mutex> lock(gChipMutex);
    gChip.reset();  // DOSBox's emulator: the old chip is gone before the new one sets its clock
    gChip = std::make_unique<chip::Opl3>(rate, emulator);
    gSynthTime = 0;
}

void SynthSetTime(uint64_t sampleTime) { gSynthTime = sampleTime; }

uint64_t SynthTime() {
    std::lock_guard<std::mutex> lock(gOutputClockMutex);
    OutputClock& clock = gOutputClock;
    if (!clock.following) return gSynthTime;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - clock.wall);
    const uint64_t frames = static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count())) *
                            clock.rate / 1000000000ull;
    // A late period does not push writes past the one after it.
    const uint64_t time = clock.frame + std::min<uint64_t>(frames, clock.period - 1);
    clock.last = std::max(clock.last, time);
    return clock.last;
}

void SynthFollowOutput(uint64_t nextFrame, unsigned rate, uint32_t periodFrames) {
    std::lock_guard<std::mutex> lock(gOutputClockMutex);
    OutputClock& clock = gOutputClock;
    clock.following = rate != 0 && periodFrames != 0;
    clock.frame = nextFrame;
    clock.wall = std::chrono::steady_clock::now();
    clock.rate = rate;
    clock.period = periodFrames;
    if (!clock.following) clock.last = 0;
}

void SynthStopFollowing() {
    std::lock_guard<std::mutex> lock(gOutputClockMutex);
    gOutputClock = OutputClock{};
}

void SynthAttachChip(bool attached) { gChipAttached = attached; }

uint64_t SynthWriteRequests() { return gWriteRequests; }

uint64_t SynthRegisterWrites() { return gRegisterWrites; }

}  // namespace kernel
