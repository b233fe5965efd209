// The option chip's driver against the register-level simulator, reached
// through the SPI seam at the option device path below the test's root.

#include "ADE7953.h"
#include "ADE7953_Spi.h"

#include "Ade7953Chip.h"
#include "Ade7953SimServer.h"
#include "OxTestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <functional>

#include <cerrno>
#include <vector>

using oxsim::Ade7953Chip;

namespace {

const char* const kRcmPath = "/opt/ox/oxdev/option-1-rcm1";
const char* const kOwnDriver = "/sys/bus/platform/drivers/omap2_mcspi_oxmag";
const char* const kStandardDriver = "/sys/bus/platform/drivers/omap2_mcspi";

class Ade7953Sim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.makeDir("/opt/ox/oxdev");
        root.makeDir(kOwnDriver);
        ASSERT_TRUE(server.start(root.path(kRcmPath).toStdString()));
    }

    // A driver that is initialised and configured, with its reference
    // checksum taken.
    void configure(ADE7953& ade)
    {
        ASSERT_TRUE(ade.initialize(kRcmPath));
        ASSERT_TRUE(ade.initConfig());
        ASSERT_TRUE(ade.updateCRC());
    }

    oxtest::TestRoot root;
    Ade7953Chip chip;
    oxsim::Ade7953SimServer server {chip};
    oxtest::LogCapture log;
};

TEST_F(Ade7953Sim, InitialisationVerifiesEveryWriteAndTakesTheChecksum)
{
    ADE7953 ade(kRcmPath);
    ASSERT_TRUE(ade.initialize(kRcmPath)) << log.dump();
    EXPECT_EQ(chip.mode(), 3); // the instrument's own controller driver
    EXPECT_EQ(chip.bitsPerWord(), 8);
    EXPECT_EQ(chip.maxSpeed(), 5000000u);

    const int errors = TrackObject::sErrorCounter.load();
    ASSERT_TRUE(ade.initConfig()) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter.load(), errors) << log.dump();
    EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG), 0x0104u); // bit 15 cleared, checksum on
    EXPECT_TRUE(chip.settingUnlockedAndWritten());
    EXPECT_EQ(chip.registerValue(Ade7953Chip::SETTING_120), 0x30u);
    // Reset, unlock, setting and configuration; each verified write is
    // followed by the three reads of the last-operation registers.
    EXPECT_EQ(chip.writesTo(Ade7953Chip::CONFIG), 2);
    EXPECT_EQ(chip.readsOf(Ade7953Chip::LAST_ADD), 3);
    EXPECT_EQ(chip.malformedFrames(), 0);

    EXPECT_NE(chip.crc(), 0xFFFFFFFFu);
    ASSERT_TRUE(ade.updateCRC());
    EXPECT_EQ(ade.getReferenceCRC(), chip.crc());
    EXPECT_TRUE(ade.checkCRC());
}

TEST_F(Ade7953Sim, InjectedVerifyMismatchIsRetriedThenReportedAsFatal)
{
    struct Case
    {
        int corruptedWrites;
        bool configured;
        int configWrites; // the reset plus the attempts of the configuration
    };
    // The configuration has two retries: three attempts.
    const std::vector<Case> cases = {{1, true, 3}, {2, true, 4}, {-1, false, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corruptedWrites);
        chip.powerOnReset();
        chip.clearFrames();
        log.clear();
        ADE7953 ade(kRcmPath);
        ASSERT_TRUE(ade.initialize(kRcmPath));
        chip.injectWriteCorruption(Ade7953Chip::CONFIG, c.corruptedWrites);
        const int fatals = TrackObject::sFatalCounter.load();
        EXPECT_EQ(ade.initConfig(), c.configured);
        EXPECT_EQ(chip.writesTo(Ade7953Chip::CONFIG), c.configWrites);
        const int mismatches = c.corruptedWrites < 0 ? 3 : c.corruptedWrites;
        EXPECT_EQ(log.count("SPI communication verify failed add: 258 op: 202 data: 260"), mismatches) << log.dump();
        EXPECT_EQ(log.count("SPI communication failed register 258 not written", log4cxx::Level::getFatal()),
                  c.configured ? 0 : 1);
        EXPECT_EQ(TrackObject::sFatalCounter.load() - fatals, c.configured ? 0 : 1);
        chip.clearInjections();
    }
}

TEST_F(Ade7953Sim, FailedUnlockSequenceIsReportedAfterThreeTries)
{
    ADE7953 ade(kRcmPath);
    ASSERT_TRUE(ade.initialize(kRcmPath));
    chip.injectWriteCorruption(Ade7953Chip::UNLOCK, -1);
    EXPECT_FALSE(ade.initConfig());
    EXPECT_EQ(chip.writesTo(Ade7953Chip::UNLOCK), 3);
    EXPECT_EQ(chip.writesTo(Ade7953Chip::SETTING_120), 0);
    EXPECT_FALSE(chip.settingUnlockedAndWritten());
    // The configuration itself still reaches the chip.
    EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG), 0x0104u);
}

TEST_F(Ade7953Sim, ChecksumFollowsTheConfigurationAndNoticesAChipReset)
{
    ADE7953 ade(kRcmPath);
    configure(ade);
    ASSERT_TRUE(ade.setPGAIRmsB(16));
    ASSERT_TRUE(ade.setOffsetIRmsB(0x1234));
    EXPECT_FALSE(ade.checkCRC()); // changed since the reference
    ASSERT_TRUE(ade.updateCRC());
    EXPECT_TRUE(ade.checkCRC());

    // The high-pass filter (on by default) is configuration too.
    ASSERT_TRUE(ade.setHP(false));
    EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG), 0x0100u);
    EXPECT_FALSE(ade.checkCRC());
    ASSERT_TRUE(ade.updateCRC());

    // A reset disables the checksum: one rewrite of CONFIG, a second read,
    // and the lost gain and offset make the check fail.
    chip.powerOnReset();
    chip.clearFrames();
    EXPECT_FALSE(ade.checkCRC());
    EXPECT_EQ(chip.readsOf(Ade7953Chip::CRC), 2);
    EXPECT_EQ(chip.writesTo(Ade7953Chip::CONFIG), 1);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG), 0x0100u);

    // The users' reaction: configure again, take the checksum.
    ASSERT_TRUE(ade.initConfig());
    ASSERT_TRUE(ade.setPGAIRmsB(16));
    ASSERT_TRUE(ade.setOffsetIRmsB(0x1234));
    ASSERT_TRUE(ade.updateCRC());
    EXPECT_TRUE(ade.checkCRC());
}

TEST_F(Ade7953Sim, AChecksumOfAResetChipIsNoReference)
{
    ADE7953 ade(kRcmPath);
    configure(ade);
    EXPECT_FALSE(ade.checksumOff());
    // A reset after the last CONFIG write, before the reference is taken:
    // the checksum reads all ones. It is read, but it is no reference: a
    // check whose rewrite of CONFIG does not reach the chip reads all ones
    // again and must not find the reset chip unchanged.
    chip.powerOnReset();
    EXPECT_TRUE(ade.checksumOff());
    EXPECT_TRUE(ade.updateCRC());
    EXPECT_FALSE(ade.hasReferenceCRC());
    EXPECT_EQ(ade.compareCRC(), ADE7953::CrcState::Changed);
    EXPECT_EQ(ade.compareCRC(), ADE7953::CrcState::Changed);
    ASSERT_TRUE(ade.initConfig());
    ASSERT_TRUE(ade.updateCRC());
    EXPECT_TRUE(ade.checkCRC());

    // A reference set by the caller, and one dropped by it.
    const std::uint32_t configured = ade.getReferenceCRC();
    ASSERT_TRUE(ade.setHP(false));
    ASSERT_TRUE(ade.updateCRC());
    ASSERT_TRUE(ade.setHP(true));
    ade.setReferenceCRC(configured);
    EXPECT_TRUE(ade.checkCRC());
    ade.dropReferenceCRC();
    EXPECT_EQ(ade.compareCRC(), ADE7953::CrcState::Changed);
    // A failed read is neither a reset nor a change.
    ASSERT_TRUE(ade.updateCRC());
    chip.injectReadFailures(Ade7953Chip::CRC, 2);
    EXPECT_FALSE(ade.checksumOff());
    EXPECT_EQ(ade.compareCRC(), ADE7953::CrcState::Unreadable);
    EXPECT_TRUE(ade.checkCRC());
}

TEST_F(Ade7953Sim, GainsMapToTheirCodes)
{
    ADE7953 ade(kRcmPath);
    configure(ade);
    struct Case
    {
        unsigned int gain;
        bool accepted;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {{1, true, 0}, {2, true, 1}, {4, true, 2}, {8, true, 3},
                                     {16, true, 4}, {22, true, 5}, {3, false, 0}, {0, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        chip.setRegister(Ade7953Chip::PGA_V, 0x7);
        chip.clearFrames();
        EXPECT_EQ(ade.setPGAVRms(c.gain), c.accepted);
        EXPECT_EQ(chip.writesTo(Ade7953Chip::PGA_V), c.accepted ? 1 : 0);
        EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), c.accepted ? c.code : 0x7u);
    }
    ASSERT_TRUE(ade.setPGAIRmsA(8));
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_IA), 3u);
}

TEST_F(Ade7953Sim, RmsReadsAssembleTheReceivedBytesMostSignificantFirst)
{
    ADE7953 ade(kRcmPath);
    configure(ade);
    chip.setRegister(Ade7953Chip::IRMSA, 0x123456);
    chip.setRegister(Ade7953Chip::IRMSB, 9032007);
    chip.setRegister(Ade7953Chip::VRMS, 0xABCDEF);
    chip.clearFrames();
    unsigned int a = 0;
    unsigned int b = 0;
    unsigned int v = 0;
    ASSERT_TRUE(ade.getIRmsA(a));
    ASSERT_TRUE(ade.getIRmsB(b));
    ASSERT_TRUE(ade.getVRms(v));
    EXPECT_EQ(a, 0x123456u);
    EXPECT_EQ(b, 9032007u);
    EXPECT_EQ(v, 0xABCDEFu);
    const std::vector<Ade7953Chip::Frame> frames = chip.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].tx, (std::vector<std::uint8_t> {0x02, 0x1A, 0x80, 0xFF, 0xFF, 0xFF}));

    // The offsets are written as 24-bit frames.
    chip.clearFrames();
    ASSERT_TRUE(ade.setOffsetVRms(0x0A0B0C));
    EXPECT_EQ(chip.frames().front().tx, (std::vector<std::uint8_t> {0x02, 0x88, 0x00, 0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(chip.registerValue(Ade7953Chip::VRMSOS), 0x0A0B0Cu);
}

TEST_F(Ade7953Sim, BusyAndInterruptedTransfersAreRetriedOtherFailuresAreNot)
{
    ADE7953 ade(kRcmPath);
    configure(ade);
    chip.setRegister(Ade7953Chip::IRMSA, 77);
    struct Case
    {
        std::vector<int> errors;
        bool read;
        int frames;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{EBUSY, EINTR}, true, 3, nullptr},
        {{EBUSY, EBUSY, EBUSY}, false, 3, "Can't send spi message (16,"},
        {{EIO}, false, 1, "Can't send spi message (5,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        chip.clearFrames();
        log.clear();
        chip.injectTransferErrors(c.errors);
        unsigned int value = 1;
        EXPECT_EQ(ade.getIRmsA(value), c.read);
        EXPECT_EQ(value, c.read ? 77u : 0u); // a failed reading gives 0
        EXPECT_EQ(static_cast<int>(chip.frames().size()), c.frames);
        if (c.message != nullptr) {
            EXPECT_EQ(log.count(c.message), 1) << log.dump();
        }
        chip.clearInjections();
    }
}

// The checksum and the current-A reading in one message: what compareCRC
// and getIRmsA one after the other give, the reading left to the caller
// where the checksum tells of a change or a reset.
TEST_F(Ade7953Sim, TheChecksumAndTheReadingInOneMessage)
{
    ADE7953 ade(kRcmPath);
    configure(ade);
    chip.setRegister(Ade7953Chip::IRMSA, 77);
    using State = ADE7953::CrcState;
    const struct
    {
        const char* name;
        std::function<void()> before;
        State state;
        bool taken;
        bool ok;
        unsigned int value;
        int frames;
    } cases[] = {
        {"unchanged", [] {}, State::Unchanged, true, true, 77, 2},
        {"busy, then interrupted, then made", [&] { chip.injectTransferErrors({EBUSY, EINTR}); }, State::Unchanged,
         true, true, 77, 4},
        {"the reading fails", [&] { chip.injectReadFailures(Ade7953Chip::IRMSA, 1); }, State::Unchanged, true, false,
         0, 2},
        {"the checksum fails: no reading", [&] { chip.injectReadFailures(Ade7953Chip::CRC, 1); }, State::Unreadable,
         false, false, 0, 1},
        {"changed", [&] { chip.setRegister(Ade7953Chip::PGA_IA, 3); }, State::Changed, false, false, 0, 2},
        {"a reset: the checksum on again and read again", [&] { chip.powerOnReset(); }, State::Changed, false, false,
         0, 2 + 4 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ade.initConfig());
        ASSERT_TRUE(ade.updateCRC());
        chip.setRegister(Ade7953Chip::IRMSA, 77);
        c.before();
        chip.clearFrames();
        unsigned int value = 1;
        bool taken = false;
        bool ok = false;
        EXPECT_EQ(ade.compareCRC(value, taken, ok), c.state);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(ok, c.ok);
        if (c.taken) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(static_cast<int>(chip.frames().size()), c.frames);
        chip.clearInjections();
    }
}

TEST_F(Ade7953Sim, SpiModeFollowsTheControllerDriver)
{
    struct Case
    {
        bool standard;
        bool own;
        bool initialised;
        int mode;
    };
    const std::vector<Case> cases = {{true, false, true, 0}, {false, true, true, 3}, {true, true, true, 0},
                                     {false, false, false, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        QDir(root.path(kStandardDriver)).removeRecursively();
        QDir(root.path(kOwnDriver)).removeRecursively();
        if (c.standard) {
            root.makeDir(kStandardDriver);
        }
        if (c.own) {
            root.makeDir(kOwnDriver);
        }
        log.clear();
        ADE7953_Spi spi;
        EXPECT_EQ(spi.initialize(kRcmPath), c.initialised);
        if (c.initialised) {
            EXPECT_EQ(chip.mode(), c.mode);
        } else {
            EXPECT_EQ(log.count("Can't identify spi driver"), 1);
            EXPECT_FALSE(spi.isOpen());
        }
    }
}

TEST(Ade7953Device, MissingDeviceAndPlainFilesFailWithTheirMessages)
{
    oxtest::TestRoot root;
    oxtest::LogCapture log;
    root.makeDir(kOwnDriver);
    {
        ADE7953 ade(kRcmPath);
        EXPECT_FALSE(ade.initialize(kRcmPath));
        EXPECT_EQ(log.count(std::string("Can not open File: ") + kRcmPath), 1) << log.dump();
        unsigned int v = 5;
        EXPECT_FALSE(ade.getVRms(v)); // no device: nothing sent, reading 0
        EXPECT_EQ(v, 0u);
    }
    // Something that is no spidev device refuses the set-up requests.
    root.writeFile(kRcmPath, QByteArray());
    ADE7953_Spi spi;
    EXPECT_FALSE(spi.initialize(kRcmPath));
    EXPECT_EQ(log.count("Can't set spi mode (25,"), 1) << log.dump();
}

TEST(Ade7953Spi, RegisterWidthsFollowTheAddress)
{
    ADE7953_Spi spi;
    const std::vector<std::pair<unsigned short, unsigned int>> cases = {
        {0x007, 1}, {0x0FF, 1}, {0x102, 2}, {0x1FF, 2}, {0x21A, 3}, {0x2FF, 3}, {0x37F, 4},
        {0x3FF, 4}, {0x700, 1}, {0x800, 1}, {0x400, 0}, {0x9FF, 0}, {0xF00, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(spi.regSize(c.first), c.second) << std::hex << c.first;
    }
}

} // namespace
