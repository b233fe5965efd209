// Serial-DPM frames, ready polling and the reset pulse against the chip model.

#include "NetxFixture.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using netxtest::NetxFixture;
using Bytes = std::vector<uint8_t>;

// The tests compare three views of one access: the raw frames the chip model received, its DPM
// memory, and the codes in the event log. A failed access returns no status, so its log entries
// are what tells it apart.
class SerialDpmTest : public NetxFixture
{
};

TEST_F(SerialDpmTest, AReadSendsItsHeaderAndReturnsTheBytesAfterIt)
{
    const uint8_t cells[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(chip.dpm + 0x0202, cells, 4);
    uint8_t got[4] = {};
    EXPECT_EQ(NETX_SERIAL_DPM_Read(&dev, 0x0202, got, 4), nullptr);
    ASSERT_EQ(chip.frames.size(), 1u);
    // A read sends 0x80, the offset with its high byte first, and one more byte before the data.
    // Four bytes of data therefore make a frame of 8, the last four being zeros that clock the
    // answer in.
    EXPECT_EQ(chip.frames[0], (Bytes{0x80, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(got, got + 4), Bytes(cells, cells + 4));
    EXPECT_TRUE(loggedCodes().empty());
}

TEST_F(SerialDpmTest, AWriteSendsHeaderAndData)
{
    const uint8_t data[2] = {0xAA, 0xBB};
    NETX_SERIAL_DPM_Write(&dev, 0x1000, data, 2);
    ASSERT_EQ(chip.frames.size(), 1u);
    // A write starts with 0x00 and has a header of 3 bytes, without the extra byte of a read.
    EXPECT_EQ(chip.frames[0], (Bytes{0x00, 0x10, 0x00, 0xAA, 0xBB}));
    EXPECT_EQ(chip.dpm[0x1000], 0xAA);
    EXPECT_EQ(chip.dpm[0x1001], 0xBB);
}

TEST_F(SerialDpmTest, LargestAccessesPassAndOneByteMoreFailsAsAWhole)
{
    std::vector<uint8_t> buf(2045, 0x5A);
    for (uint32_t i = 0; i < 2045; ++i)
        chip.dpm[0x3000 + i] = static_cast<uint8_t>(i * 7);
    // The limit is a frame of 2048 bytes. A read has a 4-byte header and so carries 2044 bytes at
    // most, a write with its 3-byte header 2045.
    NETX_SERIAL_DPM_Read(&dev, 0x3000, buf.data(), 2044);
    EXPECT_EQ(buf[2043], static_cast<uint8_t>(2043 * 7));
    NETX_SERIAL_DPM_Write(&dev, 0x8000, buf.data(), 2045);
    EXPECT_EQ(chip.frames.back().size(), 2048u);
    EXPECT_TRUE(loggedCodes().empty());

    chip.frames.clear();
    std::fill(buf.begin(), buf.end(), 0x5A);
    EXPECT_EQ(NETX_SERIAL_DPM_Read(&dev, 0x3000, buf.data(), 2045), nullptr);
    EXPECT_TRUE(chip.frames.empty()) << "no frame of 2049 bytes goes out";
    // One failure leaves two entries, first that of the platform transfer, then that of the
    // serial-DPM read above it.
    EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{0xE3FF0001, 0xE0120001}));
    EXPECT_EQ(buf[0], 0) << "the caller sees cleared data";
    EXPECT_EQ(buf[2044], 0);
}

TEST_F(SerialDpmTest, BadArgumentsAreRecordedWithTheirCodes)
{
    uint8_t b[1] = {};
    NETX_SERIAL_DPM_Read(nullptr, 0, b, 1);
    NETX_SERIAL_DPM_Write(&dev, 0, nullptr, 1);
    NETX_SERIAL_DPM_Read(&dev, 0x10, b, 0);
    EXPECT_EQ(NETX_PLATFORM_SpiTransfer(1, 0, b, b, 4, NETX_SPI_KIND_READ), 1u);
    NETX_PLATFORM_SpiTransfer(0, 0, b, b, 4, 7);
    // One code for each of the five calls, in call order: null device, null data, zero length,
    // first argument 1, and an unknown transfer kind.
    EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{0xE0000001, 0xE0000001, 0x60120002, 0xE3010001, 0xE3FF0001}));
    EXPECT_TRUE(chip.frames.empty());
}

TEST_F(SerialDpmTest, AFailedBridgeTransferClearsTheReadAndRecordsTheBridgeStatus)
{
    chip.dpm[0x40] = 9;
    // The bridge call itself fails with status 17, which must turn up in the first log entry. The
    // second one holds the offset of the access.
    spibus::setFailure("FT4222_SPIMaster_SingleReadWrite", 17);
    uint8_t b[2] = {0xEE, 0xEE};
    NETX_SERIAL_DPM_Read(&dev, 0x40, b, 2);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{0xE3FF0001, 0xE0120001}));
    EXPECT_EQ(netx_get_u32(netX_system_tEventLog[0].abEntry + NETX_LOG_DATA), 17u);
    EXPECT_EQ(netx_get_u32(netX_system_tEventLog[1].abEntry + NETX_LOG_DATA), 0x40u) << "the DPM offset";
}

TEST_F(SerialDpmTest, ReadyIsTheLowFiveStatusBits)
{
    struct Case
    {
        int status;
        NETX_RESULT result;
    } cases[] = {{0x11, 0}, {0x31, 0}, {0xF1, 0}, {0x13, 0xE0120000}, {0x10, 0xE0120000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Clears what the case before left in the identity, so that 0 after a successful wait is a
        // real result.
        NETX_SYSTEM_Init();
        chip.forcedStatus = c.status;
        EXPECT_EQ(NETX_SERIAL_DPM_WaitReady(100), c.result);
        EXPECT_EQ(netX_system_eIdentity, c.result ? 5u : 0u);
        // A poll is a single zero byte, and the status comes back during that byte.
        EXPECT_EQ(chip.frames.back(), (Bytes{0x00}));
    }
}

TEST_F(SerialDpmTest, ResetHoldsTheChipAndItBootsAfterItsDelay)
{
    chip.bootDelayMs = 15000; // in manual ticks: no real time
    NETX_PLATFORM_ResetNetX(0);
    // The pulse is over when the reset returns, but the chip still boots. Callers have to wait for
    // ready before the first access.
    EXPECT_FALSE(chip.resetHeld());
    EXPECT_FALSE(chip.running());
    EXPECT_EQ(NETX_SERIAL_DPM_WaitReady(20000), 0u);
    EXPECT_TRUE(chip.running());
    uint8_t cookie[4] = {};
    NETX_SERIAL_DPM_Read(&dev, 0, cookie, 4);
    EXPECT_EQ(std::memcmp(cookie, "netX", 4), 0);
}

TEST_F(SerialDpmTest, AFailingResetPulseReinitialisesAndPulsesAgain)
{
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    std::vector<std::pair<int, bool>> lines;
    // The new peer notes every line change and still passes it on, so the chip model keeps
    // working.
    spibus::setPeer({[this](const uint8_t* tx, uint8_t* rx, uint32_t n) { chip.transfer(tx, rx, n); },
                     [&](int line, bool level) {
                         lines.emplace_back(line, level);
                         chip.gpio(line, level);
                     }});
    // The last argument limits the failure to one call, so the second pulse succeeds.
    spibus::setFailure("FT4222_GPIO_Write", 3, 1);
    testing::internal::CaptureStderr();
    NETX_PLATFORM_ResetNetX(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "reset Netx failed\n");
    EXPECT_EQ(log.count("reset_opt_profinet(): Cannot open"), 1) << "the board reset was tried";
    EXPECT_TRUE(gIsInitialized);
    // The re-initialisation drives RUN low and RDY high, then the pulse.
    const std::vector<std::pair<int, bool>> expected{{spibus::LineRun, false},
                                                     {spibus::LineRdy, true},
                                                     {spibus::LineNetxPor, false},
                                                     {spibus::LineNetxPor, true}};
    // The failed first write does not reach the peer and is missing from the list.
    EXPECT_EQ(lines, expected);
}

TEST_F(SerialDpmTest, AResetThatFailsTwiceSaysSoTwice)
{
    oxtest::TestRoot root;
    // Without a count the failure stays, so the pulse after the re-initialisation fails as well.
    // Two messages show that there is no third attempt.
    spibus::setFailure("FT4222_GPIO_Write", 3);
    testing::internal::CaptureStderr();
    NETX_PLATFORM_ResetNetX(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "reset Netx failed\nreset Netx failed\n");
}

TEST_F(SerialDpmTest, TransfersWaitForAnInitialisedBridge)
{
    // The transfer is refused before anything reaches the bus, and it is logged with the same two
    // codes as a failed one.
    gIsInitialized = false;
    uint8_t b[1] = {};
    NETX_SERIAL_DPM_Read(&dev, 0, b, 1);
    EXPECT_TRUE(chip.frames.empty());
    EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{0xE3FF0001, 0xE0120001}));
}

TEST_F(SerialDpmTest, AFailingBridgeInitIsRecordedUnderItsFacility)
{
    // The bridge is shut down first, so that the initialisation really runs up to the failing
    // clock call.
    brc_deinit();
    gIsInitialized = false;
    spibus::setFailure("FT4222_SetClock", 8);
    EXPECT_FALSE(NETX_PLATFORM_Init());
    ASSERT_EQ(loggedCodes(), (std::vector<uint32_t>{0xE3FF0001}));
    EXPECT_EQ(netx_get_u32(netX_system_tEventLog[0].abEntry + NETX_LOG_FACILITY), 0x30102009u);
    EXPECT_EQ(netx_get_u32(netX_system_tEventLog[0].abEntry + NETX_LOG_DATA), 8u);
}

} // namespace
