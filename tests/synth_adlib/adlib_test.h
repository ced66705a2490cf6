// What the AdLib-compatible engine's tests share: a machine whose FM part refuses the
// extended mode (so every open selects this engine), the register trace the chip saw, and
// the committed bank.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/machine.h"

#include "chip/chip.h"
#include "midi/midi.h"
#include "synth_adlib/adlib.h"

namespace adlibtest {

// One register write as the chip saw it.
struct Reg {
    uint16_t reg;
    uint8_t value;
    bool operator==(const Reg& other) const = default;
};
using Trace = std::vector<Reg>;

inline std::ostream& operator<<(std::ostream& os, const Reg& r) {
    char text[32];
    std::snprintf(text, sizeof text, "{0x%02X, 0x%02X}", r.reg, r.value);
    return os << text;
}

// The writes among `trace` to registers for which `keep` is true, in order.
Trace Only(const Trace& trace, const std::function<bool(uint16_t reg)>& keep);
// The last value written to `reg` within `trace`; -1 when none was.
int LastValue(const Trace& trace, uint16_t reg);

// The committed bank, read from the source tree.
std::vector<uint8_t> CommittedBank();
const AdlibInstrument& BankRecord(const std::vector<uint8_t>& bank, size_t entry);

// A machine whose card refuses the extended mode, with the library loaded.
class AdlibMachine : public support::MachineTest {
protected:
    std::string CardText() const override;

    // MODM_OPEN and MODM_CLOSE through modMessage, as the multimedia system sends them.
    void OpenMidi();
    void CloseMidi();
    // A short message through MODM_DATA.
    void Send(uint8_t status, uint8_t data1, uint8_t data2 = 0);

    // The register writes that `work` makes, flushed to the kernel synth device as a
    // message's end does.
    Trace Record(const std::function<void()>& work);

    void TearDown() override;

private:
    bool open_ = false;
};

}  // namespace adlibtest
