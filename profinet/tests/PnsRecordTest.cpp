// Record read and write indications and their answers, as the simulator's
// send mailbox receives them.

#include "PnsFixture.h"

#include <gtest/gtest.h>

namespace {

using pnstest::Bytes;
using pnstest::u32;

// SetUp plants this handle in entry 3 of the AR check data, so a request carrying it belongs to a
// known AR. The handles 0x99 and 0 in the cases below match no AR.
const uint32_t kHandle = 0x11;

class PnsRecordTest : public pnstest::PnsFixture
{
protected:
    void SetUp() override
    {
        PnsFixture::SetUp();
        // Entry 3 instead of entry 0 makes the lookup search past the first place.
        netx_put_u32(pns_app_atARCheckData[3], kHandle);
    }
    // Builds an indication with 40 data bytes. Offsets 0 and 8 carry fixed patterns that have no
    // part in the record access, so a test can see them come back unchanged in the answer.
    Bytes request(uint32_t cmd, uint32_t handle, uint32_t slot, uint32_t subslot, uint32_t index, uint32_t length)
    {
        Bytes p = pnstest::packet(cmd, 40);
        uint8_t* d = p.data() + NETX_PACKET_HEADER;
        netx_put_u32(d + 0, 0xA5A5A5A5u);
        netx_put_u32(d + PNS_RECORD_HANDLE, handle);
        netx_put_u32(d + 8, 0x5A5A5A5Au);
        netx_put_u32(d + PNS_RECORD_SLOT, slot);
        netx_put_u32(d + PNS_RECORD_SUBSLOT, subslot);
        netx_put_u32(d + PNS_RECORD_INDEX, index);
        netx_put_u32(d + PNS_RECORD_LENGTH, length);
        return p;
    }
    // The answer as the chip took it.
    Bytes answered(uint32_t cmd)
    {
        // The search runs from the newest packet back, because a loop of cases sends several
        // answers under the same command. An answer carries the request's command plus one.
        for (auto it = chip.packets.rbegin(); it != chip.packets.rend(); ++it)
            if (it->command() == cmd + 1)
                return it->bytes;
        return {};
    }
};

TEST_F(PnsRecordTest, ReadsAndWrites)
{
    struct Case
    {
        const char* what;
        uint32_t cmd, handle, slot, subslot, index, length;
        uint32_t error;
        uint32_t answerLength;
    };
    // A read answer is 40 bytes of fields plus the data length, so 4 bytes give 44 and 8 give 48,
    // even when the read is refused. The data part is capped at 1516 bytes: 1517 and 0xFFFFFFF0
    // both give 40 + 1516 = 1556. A write answer has no data and stays at 40.
    const Case cases[] = {
        {"application version", PNS_IND_READ_RECORD, kHandle, 0, 0xA, 1, 4, 0, 44},
        {"wrong length", PNS_IND_READ_RECORD, kHandle, 0, 0xA, 1, 8, 0xDE80C000u, 48},
        {"no such index", PNS_IND_READ_RECORD, kHandle, 0, 0xA, 4, 4, 0xDE80B000u, 44},
        {"no such slot", PNS_IND_READ_RECORD, kHandle, 5, 0xA, 1, 4, 0xDE80B200u, 44},
        {"no such subslot", PNS_IND_READ_RECORD, kHandle, 0, 0xB, 1, 4, 0xDE80B200u, 44},
        {"read-only version", PNS_IND_WRITE_RECORD, kHandle, 0, 0xA, 1, 4, 0xDF80B600u, 40},
        {"write of the wrong length", PNS_IND_WRITE_RECORD, kHandle, 0, 0xA, 1, 3, 0xDF80C100u, 40},
        {"unknown AR, read", PNS_IND_READ_RECORD, 0x99, 0, 0xA, 1, 4, 0xDF80B800u, 44},
        {"unknown AR, write", PNS_IND_WRITE_RECORD, 0x99, 0, 0xA, 1, 4, 0xDF80B800u, 40},
        {"handle 0 is no AR", PNS_IND_READ_RECORD, 0, 0, 0xA, 1, 4, 0xDF80B800u, 44},
        {"read longer than a packet", PNS_IND_READ_RECORD, kHandle, 0, 0xA, 1, 0xFFFFFFF0u, 0xDE80C000u, 1556},
        {"read of 1517 bytes", PNS_IND_READ_RECORD, kHandle, 0, 0xA, 1, 1517, 0xDE80C000u, 1556},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes p = request(c.cmd, c.handle, c.slot, c.subslot, c.index, c.length);
        const uint32_t rc = PNS_RECORD_ProcessIndication(&netX_app_tApp, p.data());
        // The return value tells that a refusal was answered. It does not mean that sending the
        // answer failed.
        EXPECT_EQ(rc, c.error ? PNS_RECORD_I_ERROR_ANSWER : 0u);
        const Bytes a = answered(c.cmd);
        ASSERT_FALSE(a.empty());
        // A refused record is reported in the data part; the packet's own state stays 0. An
        // unknown command is the opposite case, see OtherCommandIsSentBack.
        EXPECT_EQ(u32(a, NETX_PKT_STATE), 0u);
        EXPECT_EQ(u32(a, NETX_PKT_LEN), c.answerLength);
        const uint32_t d = NETX_PACKET_HEADER;
        EXPECT_EQ(u32(a, d + PNS_RECORD_ERROR), c.error);
        EXPECT_EQ(u32(a, d + PNS_RECORD_ADDITIONAL), 0u);
        EXPECT_EQ(u32(a, d + 0), 0xA5A5A5A5u) << "passed through";
        EXPECT_EQ(u32(a, d + 8), 0x5A5A5A5Au);
        if (c.cmd == PNS_IND_WRITE_RECORD) {
            // A refused write answers length 0, because none of its bytes were taken.
            EXPECT_EQ(u32(a, d + PNS_RECORD_LENGTH), c.error ? 0u : c.length);
        }
        if (!c.error) {
            // Record data starts behind the 40 bytes of fields. The application version case is
            // the one that gets here.
            EXPECT_EQ(Bytes(a.begin() + d + 40, a.begin() + d + 44), (Bytes{0x01, 0x00, 0x07, 0x11}));
        }
    }
    // Refused requests count too: nine reads and three writes make up the twelve cases.
    EXPECT_EQ(pns_record_tPacketCounter.ulRead, 9u);
    EXPECT_EQ(pns_record_tPacketCounter.ulWrite, 3u);
}

TEST_F(PnsRecordTest, InDataHandleAndOtherVersions)
{
    // With the check data cleared, the handle can be found only in the InData table, which holds
    // it as a plain number and not through netx_put_u32.
    std::memset(pns_app_atARCheckData, 0, sizeof pns_app_atARCheckData);
    pns_app_atARInData[9] = 0x22;
    const uint32_t stackVersion = 0x03040506u;
    std::memcpy(PARAM_USER_tSWVersionStack.pvValue, &stackVersion, 4);
    Bytes p = request(PNS_IND_READ_RECORD, 0x22, 0, 0xA, 2, 4);
    EXPECT_EQ(PNS_RECORD_ProcessIndication(&netX_app_tApp, p.data()), 0u);
    const Bytes a = answered(PNS_IND_READ_RECORD);
    // The version 0x03040506 is answered with its most significant byte first. Offset 80 is the
    // packet header plus the 40 bytes of record fields.
    EXPECT_EQ(Bytes(a.begin() + 80, a.begin() + 84), (Bytes{0x03, 0x04, 0x05, 0x06}));
}

TEST_F(PnsRecordTest, WritableRecordsAndOutputData)
{
    // A record row of its own on a writable parameter: the IRT switch (0..1).
    PNS_USER_MODULE_DATA_T& row = pns_user_tModuleData[7];
    const PNS_USER_MODULE_DATA_T saved = row;
    // The row is changed in the global table, so the saved copy has to go back at the end of the
    // test.
    row.ptRecordParam = &PARAM_USER_tPROFINETSupportIRT;
    struct Case
    {
        const char* what;
        Bytes data;
        bool mapped;
        uint32_t error;
        uint32_t stored;
    };
    // The order matters: the first case stores 1, and the two refused writes must leave that 1 in
    // place. The last one sends 0, which is within the limits, so the mapping alone is the reason
    // for its refusal.
    const Case cases[] = {
        {"in range", {0, 0, 0, 1}, false, 0, 1},
        {"above the limit", {0, 0, 0, 2}, false, 0xDF80B700u, 1},
        {"mapped as output data", {0, 0, 0, 0}, true, 0xDF80AB00u, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NETX_USER_PD_Init();
        if (c.mapped) {
            uint32_t capacity = 0;
            NETX_USER_PD_MAPPING_T* list = NETX_USER_PD_GetMappingBuffer(0, &capacity);
            // Mapping buffer 0 is the direction that the input image is distributed to. A
            // parameter listed there is written by the cyclic data, so a record write to it is
            // refused.
            list[0] = {&PARAM_USER_tPROFINETSupportIRT, 32};
        }
        Bytes p = request(PNS_IND_WRITE_RECORD, kHandle, 0, 0xA, 3, 4);
        std::copy(c.data.begin(), c.data.end(), p.begin() + NETX_PACKET_HEADER + PNS_RECORD_WRITE_DATA);
        PNS_RECORD_ProcessIndication(&netX_app_tApp, p.data());
        EXPECT_EQ(u32(answered(PNS_IND_WRITE_RECORD), NETX_PACKET_HEADER + PNS_RECORD_ERROR), c.error);
        uint32_t v = 0;
        std::memcpy(&v, PARAM_USER_tPROFINETSupportIRT.pvValue, 4);
        EXPECT_EQ(v, c.stored) << "a refused write keeps the old value";
    }
    // No ASSERT stands before this line, so a failed check still reaches the restore.
    row = saved;
}

TEST_F(PnsRecordTest, OtherCommandIsSentBack)
{
    Bytes p = pnstest::packet(0x1F40, 8);
    EXPECT_EQ(PNS_RECORD_ProcessIndication(&netX_app_tApp, p.data()), PNS_RECORD_E_COMMAND);
    const Bytes a = answered(0x1F40);
    ASSERT_FALSE(a.empty());
    // A command that is neither read nor write is refused in the packet state, and its 8 data
    // bytes keep their length.
    EXPECT_EQ(u32(a, NETX_PKT_STATE), 0xC0000202u);
    EXPECT_EQ(u32(a, NETX_PKT_LEN), 8u);
    EXPECT_EQ(pns_record_tPacketCounter.ulOther, 1u);
}

} // namespace
