// What the MIDI, engine and chip tests share: the machine with the library loaded, the
// MIDI output device opened through modMessage, and readers for what reached the kernel
// (the synth device's requests) and the chip (its register log).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chip/chip.h"
#include "kernel/kernel.h"
#include "midi/midi.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/machine.h"
#include "tests/support/result_names.h"

namespace fmtest {

// A register write as the tests write them down: register, value.
struct Reg {
    uint16_t reg;
    uint8_t value;
    bool operator==(const Reg& o) const { return reg == o.reg && value == o.value; }
};

inline std::ostream& operator<<(std::ostream& os, const Reg& r) {
    char text[24];
    std::snprintf(text, sizeof text, "{%03X=%02X}", r.reg, r.value);
    return os << text;
}

using support::MmResultName;

// Result codes compared and reported by name.
inline ::testing::AssertionResult MmrEq(const char* expectedText, const char* actualText,
                                        DWORD expected, DWORD actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actualText << ": expected " << MmResultName(expected)
                                         << " (" << expected << "), got " << MmResultName(actual)
                                         << " (" << actual << ")";
}
#define EXPECT_MMR(expected, actual) \
    EXPECT_PRED_FORMAT2(::fmtest::MmrEq, static_cast<DWORD>(expected), static_cast<DWORD>(actual))
#define ASSERT_MMR(expected, actual) \
    ASSERT_PRED_FORMAT2(::fmtest::MmrEq, static_cast<DWORD>(expected), static_cast<DWORD>(actual))

// A callback the client gets, in order.
struct Notification {
    UINT msg;
    DWORD_PTR instance;
    DWORD_PTR param1;
    DWORD_PTR param2;
};

inline std::vector<Notification>& Notifications() {
    static std::vector<Notification> list;
    return list;
}

// Called back inside modMessage; a test may send more from in here.
inline std::function<void(UINT msg)>& OnNotification() {
    static std::function<void(UINT)> hook;
    return hook;
}

inline void CALLBACK RecordCallback(HDRVR, UINT msg, DWORD_PTR instance, DWORD_PTR p1,
                                    DWORD_PTR p2) {
    Notifications().push_back({msg, instance, p1, p2});
    if (OnNotification()) OnNotification()(msg);
}

inline std::string MidiMessageName(UINT msg) {
    static const char* const kNames[] = {"MODM_GETNUMDEVS", "MODM_GETDEVCAPS", "MODM_OPEN",      "MODM_CLOSE",
                                         "MODM_PREPARE",    "MODM_UNPREPARE",  "MODM_DATA",      "MODM_LONGDATA",
                                         "MODM_RESET",      "MODM_GETVOLUME",  "MODM_SETVOLUME", "MODM_CACHEPATCHES",
                                         "MODM_CACHEDRUMPATCHES"};
    if (msg >= MODM_GETNUMDEVS && msg <= MODM_CACHEDRUMPATCHES) return kNames[msg - MODM_GETNUMDEVS];
    return "MIDI message " + std::to_string(msg);
}

// Every message a bounded wait: one that waits on the kernel for ever (a batch or a volume
// change never answered) fails in seconds, naming the message.
inline DWORD Mod(UINT msg, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0, UINT device = 0) {
    support::BoundedWait wait("the answer to " + MidiMessageName(msg));
    return modMessage(device, msg, 0, p1, p2);
}

inline DWORD Short(uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0) {
    return Mod(MODM_DATA, static_cast<DWORD>(b0) | (static_cast<DWORD>(b1) << 8) |
                              (static_cast<DWORD>(b2) << 16));
}

// A MIDIHDR around bytes, prepared as the multimedia system prepares it.
struct LongBuffer {
    explicit LongBuffer(std::vector<uint8_t> bytes, DWORD flags = MHDR_PREPARED)
        : data(std::move(bytes)) {
        std::memset(&header, 0, sizeof header);
        header.lpData = reinterpret_cast<LPSTR>(data.data());
        header.dwBufferLength = static_cast<DWORD>(data.size());
        header.dwFlags = flags;
        header.dwUser = 0x5EB7;  // sentinel
    }
    DWORD Send() { return Mod(MODM_LONGDATA, reinterpret_cast<DWORD_PTR>(&header)); }
    std::vector<uint8_t> data;
    MIDIHDR header;
};

class FmTest : public support::MachineTest {
protected:
    void SetUp() override {
        Notifications().clear();
        OnNotification() = nullptr;
        kernel::SynthUseChip(chip::Opl3::kDefaultRate);
        MachineTest::SetUp();
    }
    void TearDown() override {
        OnNotification() = nullptr;
        if (opened_) Mod(MODM_CLOSE);
        MachineTest::TearDown();
    }

    DWORD Open(bool withCallback = true) {
        std::memset(&desc_, 0, sizeof desc_);
        desc_.hMidi = reinterpret_cast<HMIDI>(0x1234);
        desc_.dwCallback = withCallback ? reinterpret_cast<DWORD_PTR>(&RecordCallback) : 0;
        desc_.dwInstance = 0xC11E;
        DWORD result = Mod(MODM_OPEN, reinterpret_cast<DWORD_PTR>(&desc_),
                           withCallback ? CALLBACK_FUNCTION : CALLBACK_NULL);
        if (result == MMSYSERR_NOERROR) opened_ = true;
        return result;
    }
    DWORD Close() {
        opened_ = false;
        return Mod(MODM_CLOSE);
    }
    // Opens and forgets what the open wrote, for tests of what comes after.
    void OpenClean() {
        ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
        Forget();
    }
    void Forget() {
        kernel::SynthChip().ClearLog();
        kernel::ClearRequestLog();
    }

    static std::vector<Reg> Trace() {
        std::vector<Reg> trace;
        for (const chip::RegisterWrite& w : kernel::SynthChip().Log()) trace.push_back({w.reg, w.value});
        return trace;
    }
    // The writes of one register, in order.
    static std::vector<uint8_t> Values(uint16_t reg) {
        std::vector<uint8_t> values;
        for (const Reg& r : Trace()) {
            if (r.reg == reg) values.push_back(r.value);
        }
        return values;
    }
    static std::u16string SynthName() {
        for (const auto& device : kernel::Devices()) {
            if (device->Kind() == SYNTH_DEVICE) return device->Name();
        }
        return u"";
    }
    // The requests of one kind that the synth device saw.
    static std::vector<kernel::LoggedRequest> SynthRequests(sim::IrpKind kind) {
        std::vector<kernel::LoggedRequest> out;
        const std::u16string name = SynthName();
        for (const kernel::LoggedRequest& r : kernel::RequestLog()) {
            if (r.device == name && r.kind == kind) out.push_back(r);
        }
        return out;
    }
    static std::vector<size_t> WriteSizes() {
        std::vector<size_t> sizes;
        for (const auto& r : SynthRequests(sim::IrpKind::Write)) sizes.push_back(r.input.size());
        return sizes;
    }

    MIDIOPENDESC desc_;
    bool opened_ = false;
};

}  // namespace fmtest
