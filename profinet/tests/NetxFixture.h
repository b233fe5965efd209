#pragma once
// A netX layer wired to the in-process chip simulator through the FT4222H
// stand-in, on a manual millisecond tick that advances on every read.

#include "BridgeFunctions.h"
#include "NetxChip.h"
#include "NetxPlatform.h"
#include "NetxSystem.h"
#include "NetxTrack.h"
#include "SpiBus.h"

#include <gtest/gtest.h>

#include <cstring>

namespace netxtest {

inline uint32_t gTick = 0;
inline uint32_t manualTick()
{
    return ++gTick;
}

class NetxFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gTick = 1000;
        NETX_SYSTEM_SetTickSource(manualTick);
        NETX_SYSTEM_Init();
        static const bool tracked = (initNetXTrack(), true);
        (void)tracked;
        spibus::reset();
        gBridgeAccess = BridgeAccess();
        gIsInitialized = false;
        spibus::setAttached(spibus::Chip::FT4222H, true);
        spibus::setPeer({[this](const uint8_t* tx, uint8_t* rx, uint32_t n) { chip.transfer(tx, rx, n); },
                         [this](int line, bool level) { chip.gpio(line, level); }});
        ASSERT_TRUE(NETX_PLATFORM_Init());
        chip.bootNow();
        chip.frames.clear();
    }
    void TearDown() override
    {
        brc_deinit();
        gBridgeAccess = BridgeAccess();
        gIsInitialized = false;
        spibus::reset();
        NETX_SYSTEM_SetTickSource(nullptr);
    }
    // Codes in the event log, in index order.
    static std::vector<uint32_t> loggedCodes()
    {
        std::vector<uint32_t> codes;
        const auto& st = netX_system_tEventLogStatus;
        if (!st.ulErrors && !st.ulWarnings && !st.ulInformations)
            return codes;
        for (uint32_t i = 0; i <= st.ulNewest; ++i)
            codes.push_back(netx_get_u32(netX_system_tEventLog[i].abEntry + NETX_LOG_CODE));
        return codes;
    }
    netxsim::NetxChip chip{NETX_SYSTEM_GetMsTick};
    int dev = 0; // any non-null device instance
};

} // namespace netxtest
