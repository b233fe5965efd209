// Arbitrary packets from the netX into the application's indication and
// confirmation dispatch (fixed seed, bounded): nothing reads or writes past the 1596-byte receive
// buffer or the tables (the sanitizers watch), the tables keep their bounds,
// and every record indication is answered within one packet.

#include "PnsFixture.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using pnstest::Bytes;

// Pushes 20000 pseudo-random packets through the application's dispatch and checks the table
// bounds after each one. Outgoing packets end in a counting stub, which leaves their number and
// greatest length in two globals that the test reads back. Each round fills a packet with noise,
// overwrites some fields with plausible values, hands it to the indication or confirmation entry,
// and then steps the pull/plug machine so that started sequences move on.
uint32_t gQueued = 0;
uint32_t gLongest = 0;

// Reports success without touching the mailbox. The simulator therefore takes no packets from the
// handlers and sends no confirmations back; the confirmations in this test are the random ones it
// builds itself.
NETX_RESULT countPacket(CHANNELINSTANCE*, const uint8_t* p, uint32_t, uint32_t, uint32_t)
{
    ++gQueued;
    const uint32_t len = netx_get_u32(p + NETX_PKT_LEN);
    if (len > gLongest)
        gLongest = len;
    return 0;
}

class PnsFuzzTest : public pnstest::PnsFixture
{
};

TEST_F(PnsFuzzTest, ArbitraryPacketsIntoTheHandlers)
{
    // Replaces the fixture's putIntoMailbox, and has to come before the first call that may send.
    // TearDown sets the hook back to null.
    netxtest_pfnSendPacket = countPacket;
    ASSERT_EQ(PNS_APP_PlugFixedModules(), 0u);
    // Two handles are made known, 1 in the AR check data and 2 in the AR in-data, so that the
    // small handles drawn below can match an entry and get past a lookup.
    netx_put_u32(pns_app_atARCheckData[0], 1);
    pns_app_atARInData[1] = 2;
    std::mt19937 rng(0x5EED);
    // Yields 0 to n - 1, so pick(8) is nonzero in about seven of eight draws.
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // Every command of the dispatch but the two that call the display service.
    const uint32_t commands[] = {PNS_IND_AR_CHECK,       PNS_IND_CHECK,          PNS_IND_AR_ABORT,
                                 PNS_IND_CONNECT_REQ_DONE, PNS_IND_READ_RECORD,  PNS_IND_WRITE_RECORD,
                                 PNS_IND_PARAM_END,      PNS_IND_RESET_FACTORY,  PNS_IND_SAVE_STATION_NAME,
                                 PNS_IND_AR_IN_DATA,     PNS_IND_APDU_STATUS,    PNS_IND_ASSET,
                                 PNS_IND_SAVE_IP,        PNS_IND_USER_ERROR,     PNS_IND_EVENT_FLAGS,
                                 0x2F8A,                 PNS_PULL_CNF,           PNS_PLUG_CNF,
                                 PNS_CNF_1F0B,           0x2F11,                 0x2F87,
                                 0x1F40};
    const uint32_t nCommands = sizeof commands / sizeof commands[0];
    for (int round = 0; round < 20000; ++round) {
        Bytes p(NETX_PACKET_MAX);
        for (auto& b : p)
            b = static_cast<uint8_t>(rng());
        // About one packet in eight carries a random 32-bit command, which tries the dispatch with
        // commands outside the list.
        uint32_t cmd = pick(8) ? commands[pick(nCommands)] : static_cast<uint32_t>(rng());
        // A random command can still hit one of the two left out of the list, so it is swapped for
        // 0x1F40.
        if (cmd == PNS_IND_START_BLINKING || cmd == PNS_IND_STOP_BLINKING)
            cmd = 0x1F40;
        netx_put_u32(p.data() + NETX_PKT_CMD, cmd);
        // The length field may lie, but the buffer stays at full packet size. 1556 is what 1596
        // bytes leave after the 40-byte header, and 1557 is one more; a handler that trusts the
        // larger values would run past the buffer.
        const uint32_t lengths[] = {0, 4, 28, 40, 44, 1556, 1557, 0xFFFFFFFFu, static_cast<uint32_t>(rng())};
        netx_put_u32(p.data() + NETX_PKT_LEN, lengths[pick(9)]);
        uint8_t* d = p.data() + NETX_PACKET_HEADER;
        if (pick(2)) { // plausible fields now and then
            netx_put_u32(d + PNS_CHECK_API, pick(4) ? 0 : rng());
            netx_put_u32(d + PNS_CHECK_SLOT, pick(6));
            netx_put_u32(d + PNS_CHECK_SUBSLOT, pick(3) ? 1 : 0xA);
            const PNS_USER_MODULE_DATA_T& row = pns_user_tModuleData[pick(PNS_USER_MODULE_ROWS)];
            netx_put_u32(d + PNS_CHECK_MODULE_IDENT, row.ulModuleIdent);
            netx_put_u32(d + PNS_CHECK_SUBMODULE_IDENT, row.ulSubmoduleIdent);
            netx_put_u16(d + PNS_CHECK_MODULE_STATE, static_cast<uint16_t>(pick(6)));
            netx_put_u16(d + PNS_CHECK_SUBMODULE_STATE, static_cast<uint16_t>(pick(10)));
        }
        // Written after the plausible fields, so in a third of the rounds the first data word is a
        // handle from 1 to 12, of which 1 and 2 were entered above.
        if (pick(3) == 0) // a known handle
            netx_put_u32(d, 1 + pick(12));
        // Records get their own layout over the same data bytes, replacing what the check fields
        // left there. The lengths come partly in neighbouring pairs, to try both sides of a limit.
        if (cmd == PNS_IND_READ_RECORD || cmd == PNS_IND_WRITE_RECORD) {
            if (pick(2)) {
                netx_put_u32(d + PNS_RECORD_HANDLE, 1 + pick(3));
                netx_put_u32(d + PNS_RECORD_API, 0);
                netx_put_u32(d + PNS_RECORD_SLOT, pick(2));
                netx_put_u32(d + PNS_RECORD_SUBSLOT, pick(2) ? 0xA : 1);
                netx_put_u32(d + PNS_RECORD_INDEX, pick(5));
                const uint32_t l[] = {0, 4, 8, 1516, 1517, 1524, 1525, 0xFFFFFFFFu};
                netx_put_u32(d + PNS_RECORD_LENGTH, l[pick(8)]);
            }
            // Counted around the handler call alone, before the machine runs, so an answer that
            // came later from the state machine would not satisfy the check.
            const uint32_t before = gQueued;
            PNS_APP_ProcessIndication(&netX_app_tApp, p.data());
            ASSERT_EQ(gQueued, before + 1) << "every record indication is answered";
        } else if (cmd & 1) {
            PNS_APP_ProcessConfirmation(&netX_app_tApp, p.data());
        } else {
            PNS_APP_ProcessIndication(&netX_app_tApp, p.data());
        }
        // Several steps per packet let a sequence advance between arrivals, so packets meet the
        // machine in different states.
        for (int k = 0; k < 3; ++k)
            PNS_PULLPLUG_APP_StateMachine();
        // Moves the clock in about one round of fifty, so that a wait for a confirmation can also
        // end by timeout.
        if (pick(50) == 0)
            netxtest::gTick += 5000;
        ASSERT_LE(pns_pullplug_app_ulNumberPluggedModules, PNS_PULLPLUG_MAX_PLUGGED);
        ASSERT_LE(gLongest, NETX_PACKET_MAX - NETX_PACKET_HEADER) << "an answer longer than a packet";
        // The list ends at the first entry without a parameter. The capacity test comes first in
        // the condition, so a full buffer is not read past its end.
        uint32_t mapped = 0;
        while (mapped < NETX_USER_PD_MAPPING_CAPACITY && netX_user_pd_atMappingBufferInputs[mapped].ptParam)
            ++mapped;
        ASSERT_LE(mapped, PNS_PULLPLUG_MAX_MAPPED);
        ASSERT_LE(netX_app_tApp.ulOutputLength, NETX_APP_PD_OUT_MAX);
    }
    // Guards against an empty success: had the random packets never reached the check and
    // read-record handlers, the bounds above would hold without proving anything.
    EXPECT_GT(pns_pullplug_app_tPacketCounter.ulCheck, 0u);
    EXPECT_GT(pns_record_tPacketCounter.ulRead, 0u);
}

} // namespace
