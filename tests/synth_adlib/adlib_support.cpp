/*
 * Drives the synth through modMessage and turns what reaches the chip into traces that the tests
 * can compare. A test opens the device, passes its sends to Record, and narrows the result with
 * Only or LastValue; bank records come straight from the committed file's bytes. open_ is set
 * after a successful open, so TearDown can close a device the test left open before the base class
 * takes the machine down.
 */
#include "tests/synth_adlib/adlib_test.h"

#include <fstream>
#include <iterator>

#include "kernel/kernel.h"

namespace adlibtest {

Trace Only(const Trace& trace, const std::function<bool(uint16_t reg)>& keep) {
    Trace out;
    for (const Reg& r : trace) {
        if (keep(r.reg)) out.push_back(r);
    }
    return out;
}

int LastValue(const Trace& trace, uint16_t reg) {
    int value = -1;
    for (const Reg& r : trace) {
        if (r.reg == reg) value = r.value;
    }
    return value;
}

std::vector<uint8_t> CommittedBank() {
    std::ifstream in(std::string(CORVEX_SOURCE_DIR) + "/resources/adlib.bnk", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The reference points into `bank`, so the vector must outlive it, and `entry` must be below 192.
// Entry 128 lies at 2332 + 128 * 30 = 6172.
const AdlibInstrument& BankRecord(const std::vector<uint8_t>& bank, size_t entry) {
    return *reinterpret_cast<const AdlibInstrument*>(bank.data() + 2332 + entry * sizeof(AdlibInstrument));
}

std::string AdlibMachine::CardText() const {
    std::string text = support::MachineTest::CardText();
    const std::string extended = "fm.extended = yes";
    size_t at = text.find(extended);
    if (at == std::string::npos) return text + "fm.extended = no\n";
    return text.replace(at, extended.size(), "fm.extended = no");
}

void AdlibMachine::OpenMidi() {
    // Full synth volume, so that note levels are the engine's own.
    ASSERT_EQ(modMessage(0, MODM_SETVOLUME, 0, 0xFFFFFFFF, 0), MMSYSERR_NOERROR);
    MIDIOPENDESC desc = {};
    ASSERT_EQ(modMessage(0, MODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_NULL),
              MMSYSERR_NOERROR);
    open_ = true;
}

void AdlibMachine::CloseMidi() {
    ASSERT_EQ(modMessage(0, MODM_CLOSE, 0, 0, 0), MMSYSERR_NOERROR);
    open_ = false;
}

void AdlibMachine::Send(uint8_t status, uint8_t data1, uint8_t data2) {
    DWORD message = status | (static_cast<DWORD>(data1) << 8) | (static_cast<DWORD>(data2) << 16);
    ASSERT_EQ(modMessage(0, MODM_DATA, 0, message, 0), MMSYSERR_NOERROR);
}

// The first flush comes before ClearLog so that writes still waiting from earlier calls stay out
// of the trace; the second brings in the last writes of `work`.
Trace AdlibMachine::Record(const std::function<void()>& work) {
    MidiFlush();
    kernel::SynthChip().ClearLog();
    work();
    MidiFlush();
    Trace trace;
    for (const chip::RegisterWrite& w : kernel::SynthChip().Log()) trace.push_back({w.reg, w.value});
    return trace;
}

void AdlibMachine::TearDown() {
    if (open_) CloseMidi();
    support::MachineTest::TearDown();
}

}  // namespace adlibtest
