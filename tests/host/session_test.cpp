// The session every subcommand opens, as a long run uses it: a synth left playing for an
// evening keeps no history of what went through the driver.

#include <cstdlib>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "kernel/kernel.h"
#include "smf/sequencer.h"

namespace {

// A dense stream through the opened session's MIDI output device leaves nothing in the
// kernel's request log, which nobody in the command reads back.
TEST(Session, KeepsNoRequestHistoryUnderAStream) {
    setenv("CORVEX_DRIVER", CORVEX_DRIVER_MODULE, 1);
    host::CommonOptions common;  // the embedded default machine
    host::Session session;
    ASSERT_TRUE(host::OpenSession(common, &session));
    host::Sequencer sequencer(session.driver->Entry().modMessage);
    std::string error;
    ASSERT_TRUE(sequencer.Open(&error)) << error;
    for (uint32_t i = 0; i < 2000; ++i) {
        host::MidiEvent event;
        event.kind = host::MidiEvent::Kind::Short;
        const uint32_t status = (i % 2 == 0 ? 0x90u : 0x80u) | (i / 2 % 16);
        event.message = status | (60u + i / 32 % 24) << 8 | (i % 2 == 0 ? 90u : 0u) << 16;
        sequencer.Send(event);
    }
    sequencer.Close();
    EXPECT_EQ(sequencer.Refused(), 0);
    EXPECT_TRUE(kernel::RequestLog().empty()) << kernel::RequestLog().size() << " requests kept";
}

}  // namespace
