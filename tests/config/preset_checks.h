// The state InitConfiguration leaves a record in before the Plug and Play resources are read:
// checked by the record tests and again by the resource reader's "nothing forced" case.
#pragma once

#include <gtest/gtest.h>

#include <source_location>

#include "config/hwconfig.h"

namespace support {

// The resources a Plug and Play card assigns are unset (all ones) and the three flags off;
// failures are reported at the caller's line.
inline void ExpectPlugAndPlayPreset(const HARDWARE_CONFIG& config,
                                    std::source_location where = std::source_location::current()) {
    ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "Plug and Play preset");
    EXPECT_EQ(config.dwPort, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwInterrupt, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwDmaIn, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwMpuPort, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwDmaBufferSize, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwSingleModeDma, 0xFFFFFFFFu);
    EXPECT_EQ(config.dwDmaChannel, 0u);
    EXPECT_EQ(config.dwDualDma, 0u);
    EXPECT_EQ(config.dwMpuEnabled, 0u);
}

}  // namespace support
