// The simulated chip through its socket and the SPI seam: frame forms, the
// last-operation registers, the reset, the unlock sequence and the checksum.

#include "Ade7953Chip.h"
#include "Ade7953Control.h"
#include "Ade7953SimServer.h"
#include "SpiSimProtocol.h"
#include "SpiTransport.h"
#include "UnixSocketAddress.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <vector>

using oxsim::Ade7953Chip;

namespace {

class ChipOverSocket : public ::testing::Test
{
protected:
    // Below the root, however deep the root lies.
    virtual QString socketDirectory() const { return QStringLiteral("/opt/ox/oxdev"); }

    void SetUp() override
    {
        root.makeDir(socketDirectory());
        const std::string path = root.path(socketDirectory() + QStringLiteral("/option-1-temp1")).toStdString();
        ASSERT_TRUE(server.start(path)) << path << ": " << std::strerror(errno);
        int error = 0;
        spi = oxspi::SpiTransport::open(path, &error);
        ASSERT_TRUE(spi) << error;
        ASSERT_EQ(spi->kind(), oxspi::SpiTransport::Kind::SimulatorSocket);
    }

    std::uint32_t read(std::uint16_t address)
    {
        const unsigned int w = Ade7953Chip::widthOf(address);
        std::vector<std::uint8_t> tx = {static_cast<std::uint8_t>(address >> 8),
                                        static_cast<std::uint8_t>(address), 0x80};
        tx.resize(w + 3, 0xFF);
        std::vector<std::uint8_t> rx(tx.size());
        EXPECT_EQ(spi->transfer(tx.data(), rx.data(), tx.size()), 0);
        std::uint32_t v = 0;
        for (unsigned int i = 0; i < w; ++i) {
            v = (v << 8) | rx[3 + i];
        }
        return v;
    }

    void write(std::uint16_t address, std::uint32_t value)
    {
        const unsigned int w = Ade7953Chip::widthOf(address);
        std::vector<std::uint8_t> tx = {static_cast<std::uint8_t>(address >> 8),
                                        static_cast<std::uint8_t>(address), 0x00};
        for (unsigned int i = 0; i < w; ++i) {
            tx.push_back(static_cast<std::uint8_t>(value >> (8 * (w - 1 - i))));
        }
        EXPECT_EQ(spi->transfer(tx.data(), nullptr, tx.size()), 0);
    }

    oxtest::TestRoot root;
    Ade7953Chip chip;
    oxsim::Ade7953SimServer server {chip};
    std::unique_ptr<oxspi::SpiTransport> spi;
};

TEST_F(ChipOverSocket, SetUpRequestsAreCheckedAndKept)
{
    EXPECT_EQ(spi->setMode(3), 0);
    EXPECT_EQ(spi->setBitsPerWord(8), 0);
    EXPECT_EQ(spi->setMaxSpeed(5000000), 0);
    EXPECT_EQ(chip.mode(), 3);
    EXPECT_EQ(chip.maxSpeed(), 5000000u);
    EXPECT_EQ(spi->setBitsPerWord(16), EINVAL);
    EXPECT_EQ(spi->setMaxSpeed(20000000), EINVAL);
    EXPECT_EQ(chip.bitsPerWord(), 8);
}

TEST_F(ChipOverSocket, LastOperationRegistersDescribeTheLastAccessOutsideThem)
{
    write(Ade7953Chip::AIRMSOS, 0x123456);
    EXPECT_EQ(read(Ade7953Chip::LAST_ADD), Ade7953Chip::AIRMSOS);
    EXPECT_EQ(read(Ade7953Chip::LAST_OP), Ade7953Chip::kOpWrite);
    EXPECT_EQ(read(Ade7953Chip::LAST_RWDATA_24), 0x123456u);
    chip.setRegister(Ade7953Chip::VRMS, 0xABCDEF);
    EXPECT_EQ(read(Ade7953Chip::VRMS), 0xABCDEFu);
    EXPECT_EQ(read(Ade7953Chip::LAST_OP), Ade7953Chip::kOpRead);
    EXPECT_EQ(read(Ade7953Chip::LAST_ADD), Ade7953Chip::VRMS);
    // Read-only registers keep their value.
    write(Ade7953Chip::VRMS, 1);
    EXPECT_EQ(read(Ade7953Chip::VRMS), 0xABCDEFu);
    // A frame of the wrong length is not taken.
    const std::uint8_t shortFrame[4] = {0x02, 0x86, 0x00, 0x01};
    EXPECT_EQ(spi->transfer(shortFrame, nullptr, 4), 0);
    EXPECT_EQ(chip.malformedFrames(), 1);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::AIRMSOS), 0x123456u);
}

TEST_F(ChipOverSocket, ResetUnlockAndChecksum)
{
    EXPECT_EQ(read(Ade7953Chip::CONFIG), Ade7953Chip::kConfigDefault);
    EXPECT_EQ(read(Ade7953Chip::CRC), 0xFFFFFFFFu); // checksum off by default
    write(Ade7953Chip::SETTING_120, 0x30);           // locked: ignored
    EXPECT_EQ(chip.registerValue(Ade7953Chip::SETTING_120), 0u);
    write(Ade7953Chip::UNLOCK, 0xAD);
    read(Ade7953Chip::LAST_ADD); // reads between keep the unlock
    write(Ade7953Chip::SETTING_120, 0x30);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::SETTING_120), 0x30u);

    write(Ade7953Chip::CONFIG, 0x0104);
    const std::uint32_t crc = read(Ade7953Chip::CRC);
    EXPECT_NE(crc, 0xFFFFFFFFu);
    write(Ade7953Chip::PGA_IB, 2);
    EXPECT_NE(read(Ade7953Chip::CRC), crc);
    write(Ade7953Chip::PGA_IB, 0);
    EXPECT_EQ(read(Ade7953Chip::CRC), crc);

    chip.setRegister(Ade7953Chip::IRMSB, 4711);
    write(Ade7953Chip::CONFIG, 0x80); // software reset
    EXPECT_EQ(read(Ade7953Chip::CONFIG), Ade7953Chip::kConfigDefault);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::SETTING_120), 0u);
    EXPECT_EQ(read(Ade7953Chip::CRC), 0xFFFFFFFFu);
    EXPECT_EQ(read(Ade7953Chip::IRMSB), 4711u);
}

TEST_F(ChipOverSocket, InjectedTransferErrorsReachTheCaller)
{
    chip.injectTransferErrors({EBUSY, EINTR});
    const std::uint8_t tx[4] = {0x00, 0x07, 0x80, 0xFF};
    std::uint8_t rx[4] = {};
    EXPECT_EQ(spi->transfer(tx, rx, 4), EBUSY);
    EXPECT_EQ(spi->transfer(tx, rx, 4), EINTR);
    EXPECT_EQ(spi->transfer(tx, rx, 4), 0);
}

TEST_F(ChipOverSocket, APlannedResetComesJustBeforeItsFrame)
{
    // The second write of PGA_IB: the first one is kept, the reset takes
    // it away, the second one lands on the reset chip.
    write(Ade7953Chip::CONFIG, 0x0104);
    chip.injectResetBefore(Ade7953Chip::Access::Write, Ade7953Chip::PGA_IB, 2);
    read(Ade7953Chip::PGA_IB); // a read is not a write
    write(Ade7953Chip::PGA_V, 3);
    write(Ade7953Chip::PGA_IB, 1);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 3u);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG), 0x0104u);
    write(Ade7953Chip::PGA_IB, 2);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 0u);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::CONFIG), Ade7953Chip::kConfigDefault);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_IB), 2u);
    // Once only; a read plan counts reads.
    write(Ade7953Chip::PGA_V, 3);
    write(Ade7953Chip::PGA_IB, 2);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 3u);
    chip.injectResetBefore(Ade7953Chip::Access::Read, Ade7953Chip::CRC);
    write(Ade7953Chip::CONFIG, 0x0104);
    EXPECT_EQ(read(Ade7953Chip::CRC), 0xFFFFFFFFu);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::PGA_V), 0u);
}

// Several transfers as one message: each made as a transfer of its own
// would be, in order, received bytes where wanted; the first that fails
// ends the message, and the ones after it never reach the chip.
TEST_F(ChipOverSocket, AMessageMakesItsTransfersInOrderUpToTheFirstThatFails)
{
    chip.setRegister(Ade7953Chip::IRMSA, 0x123456);
    chip.setRegister(Ade7953Chip::VRMS, 0xABCDEF);
    // 24-bit registers: three data bytes.
    const std::uint8_t readIrmsA[6] = {0x02, 0x1A, 0x80, 0xFF, 0xFF, 0xFF};
    const std::uint8_t writeOffset[6] = {0x02, 0x86, 0x00, 0x01, 0x02, 0x03};
    const std::uint8_t readVrms[6] = {0x02, 0x1C, 0x80, 0xFF, 0xFF, 0xFF};
    std::uint8_t rx[2][6] = {};
    const oxspi::SpiTransport::Transfer transfers[3] = {
        {readIrmsA, rx[0], sizeof readIrmsA},
        {writeOffset, nullptr, sizeof writeOffset},
        {readVrms, rx[1], sizeof readVrms},
    };
    const auto value = [](const std::uint8_t* r) {
        return (std::uint32_t(r[3]) << 16) | (std::uint32_t(r[4]) << 8) | r[5];
    };

    std::size_t done = 99;
    EXPECT_EQ(spi->transferMessage(transfers, 3, &done), 0);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(value(rx[0]), 0x123456u);
    EXPECT_EQ(value(rx[1]), 0xABCDEFu);
    EXPECT_EQ(chip.registerValue(Ade7953Chip::AIRMSOS), 0x010203u);
    EXPECT_EQ(chip.malformedFrames(), 0);
    EXPECT_EQ(read(Ade7953Chip::LAST_ADD), Ade7953Chip::VRMS); // the last transfer came last

    const struct
    {
        const char* name;
        std::function<void()> inject;
        int result;
        std::size_t done;
    } cases[] = {
        {"the first fails", [&] { chip.injectReadFailures(Ade7953Chip::IRMSA, 1); }, EIO, 0},
        {"the last fails", [&] { chip.injectReadFailures(Ade7953Chip::VRMS, 1); }, EIO, 2},
        {"busy at the first", [&] { chip.injectTransferErrors({EBUSY}); }, EBUSY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.clearInjections();
        chip.clearFrames();
        c.inject();
        std::memset(rx, 0, sizeof rx);
        done = 99;
        EXPECT_EQ(spi->transferMessage(transfers, 3, &done), c.result);
        EXPECT_EQ(done, c.done);
        // The failing transfer reached the chip, none after it.
        EXPECT_EQ(chip.frames().size(), c.done + 1);
        EXPECT_EQ(chip.writesTo(Ade7953Chip::AIRMSOS), c.done >= 2 ? 1 : 0);
        EXPECT_EQ(value(rx[0]), c.done >= 1 ? 0x123456u : 0u);
    }
    chip.clearInjections();
    // The connection stays in step: a transfer after the messages answers.
    EXPECT_EQ(read(Ade7953Chip::IRMSA), 0x123456u);
}

// A root as deep as a clone in a CI runner's folder can be: the socket path
// is longer than a socket address holds, and the chip is reached all the
// same.
class ChipOverADeepSocket : public ChipOverSocket
{
protected:
    QString socketDirectory() const override
    {
        return QStringLiteral("/ci/") + QString(60, QLatin1Char('d')) + QStringLiteral("/") +
               QString(60, QLatin1Char('e')) + QStringLiteral("/opt/ox/oxdev");
    }
};

TEST_F(ChipOverADeepSocket, RegistersAreWrittenAndReadBack)
{
    ASSERT_GT(root.path(socketDirectory()).size(), 108);
    write(Ade7953Chip::AIRMSOS, 0x123456);
    EXPECT_EQ(read(Ade7953Chip::AIRMSOS), 0x123456u);
}

// The control channel on its own socket, while the chip is in use on its
// SPI socket: a client sets and reads registers, fails reads and resets
// the chip.
TEST_F(ChipOverSocket, ControlChannelChangesTheChipInUse)
{
    oxsim::Ade7953Control control(chip);
    const std::string path = root.path(QStringLiteral("/opt/ox/oxdev/option-1-temp1.control")).toStdString();
    ASSERT_TRUE(control.start(path)) << std::strerror(errno);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(oxunix::connectTo(fd, path), 0) << std::strerror(errno);
    std::string pending;
    auto ask = [&](const std::string& line) {
        const std::string out = line + "\n";
        EXPECT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
        while (pending.find('\n') == std::string::npos) {
            char buffer[256];
            const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r <= 0) {
                return std::string("(closed)");
            }
            pending.append(buffer, static_cast<std::size_t>(r));
        }
        const std::string answer = pending.substr(0, pending.find('\n'));
        pending.erase(0, answer.size() + 1);
        return answer;
    };

    EXPECT_EQ(ask("set IRMSA 4500000"), "ok");
    EXPECT_EQ(read(Ade7953Chip::IRMSA), 4500000u);
    write(Ade7953Chip::AIRMSOS, 0x1234);
    EXPECT_EQ(ask("get AIRMSOS"), std::to_string(0x1234));
    EXPECT_EQ(ask("get 0x286"), std::to_string(0x1234));
    EXPECT_EQ(ask("writes AIRMSOS"), "1");

    // Two failing reads of one register; the others still answer.
    EXPECT_EQ(ask("fail-reads IRMSA 2"), "ok");
    const std::uint8_t tx[6] = {0x02, 0x1A, 0x80, 0xFF, 0xFF, 0xFF};
    std::uint8_t rx[6] = {};
    EXPECT_EQ(spi->transfer(tx, rx, 6), EIO);
    EXPECT_EQ(read(Ade7953Chip::VRMS), 0u);
    EXPECT_EQ(spi->transfer(tx, rx, 6), EIO);
    EXPECT_EQ(read(Ade7953Chip::IRMSA), 4500000u);
    EXPECT_EQ(ask("fail-reads IRMSA -1 110"), "ok");
    EXPECT_EQ(spi->transfer(tx, rx, 6), 110);
    EXPECT_EQ(ask("clear"), "ok");
    EXPECT_EQ(read(Ade7953Chip::IRMSA), 4500000u);

    // A reset loses the configuration and disables the checksum.
    write(Ade7953Chip::CONFIG, 0x0104);
    EXPECT_NE(read(Ade7953Chip::CRC), 0xFFFFFFFFu);
    EXPECT_EQ(ask("reset"), "ok");
    EXPECT_EQ(read(Ade7953Chip::CONFIG), 0x8004u);
    EXPECT_EQ(read(Ade7953Chip::CRC), 0xFFFFFFFFu);
    // A reset planned for the second CONFIG write from now; one cleared.
    write(Ade7953Chip::PGA_V, 2);
    EXPECT_EQ(ask("reset-before write CONFIG 2"), "ok");
    write(Ade7953Chip::CONFIG, 0x0104);
    EXPECT_EQ(read(Ade7953Chip::PGA_V), 2u);
    write(Ade7953Chip::CONFIG, 0x0104);
    EXPECT_EQ(read(Ade7953Chip::PGA_V), 0u);
    EXPECT_EQ(read(Ade7953Chip::CONFIG), 0x0104u);
    write(Ade7953Chip::PGA_V, 2);
    EXPECT_EQ(ask("reset-before read 0x37F"), "ok");
    EXPECT_EQ(ask("clear"), "ok");
    EXPECT_NE(read(Ade7953Chip::CRC), 0xFFFFFFFFu);
    EXPECT_EQ(read(Ade7953Chip::PGA_V), 2u);

    // Bad commands are answered, not executed.
    const char* const bad[] = {"", "set", "set IRMSA", "set NOPE 1", "set IRMSA x", "set 0x500 1",
                               "get IRMSA extra", "fail-reads IRMSA -2", "fail-transfers -1",
                               "reset-before CONFIG", "reset-before erase CONFIG", "reset-before write NOPE",
                               "reset-before write CONFIG 0", "explode"};
    for (const char* line : bad) {
        EXPECT_EQ(ask(line).rfind("error: ", 0), 0u) << line;
    }
    EXPECT_EQ(read(Ade7953Chip::IRMSA), 4500000u);
    // A line without end longer than a command is refused and dropped.
    EXPECT_EQ(ask(std::string(300, 'x')).rfind("error: ", 0), 0u);
    ::close(fd);
    control.stop();
}

// The seam's side of the exchange against a scripted peer: every answer is
// taken whole and only that answer, however the peer's bytes arrive; a
// peer that answers with the wrong number of bytes fails that transfer and
// leaves the next one in step.
TEST(SpiSocketAnswers, EachAnswerIsTakenWholeAndNoMore)
{
    struct Case
    {
        const char* name;
        int result;                         // of the answer
        std::vector<std::uint8_t> payload;  // the answer's bytes
        std::vector<std::size_t> chunks;    // sizes of the peer's sends
        int expected;                       // transfer's result
    };
    const std::vector<std::uint8_t> good = {0x11, 0x22, 0x33, 0x44};
    const std::vector<Case> cases = {
        {"whole", 0, good, {12}, 0},
        {"header split", 0, good, {3, 5, 4}, 0},
        {"byte by byte", 0, good, std::vector<std::size_t>(12, 1), 0},
        {"error, no bytes", EBUSY, {}, {8}, EBUSY},
        {"too long", 0, {1, 2, 3, 4, 5, 6}, {14}, EIO},
        {"too short", 0, {1, 2}, {10}, EIO},
    };
    oxtest::TestRoot root;
    root.makeDir(QStringLiteral("/opt/ox/oxdev"));
    const std::string path = root.path(QStringLiteral("/opt/ox/oxdev/option-1-temp1")).toStdString();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(oxunix::bindTo(listener, path), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The peer: for each case a request in, the answer out in its chunks;
    // then one good answer, which must reach the next transfer untouched.
    std::thread peer([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        auto answer = [fd](const std::vector<unsigned char>& bytes, const std::vector<std::size_t>& chunks) {
            unsigned char request[12 + 16];
            std::size_t have = 0;
            while (have < 12 + 4) {
                const ssize_t r = ::recv(fd, request + have, sizeof request - have, 0);
                if (r <= 0) {
                    return false;
                }
                have += static_cast<std::size_t>(r);
            }
            std::size_t at = 0;
            for (std::size_t chunk : chunks) {
                if (::send(fd, bytes.data() + at, chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(chunk)) {
                    return false;
                }
                at += chunk;
            }
            return true;
        };
        auto frame = [](int result, const std::vector<std::uint8_t>& payload) {
            std::vector<unsigned char> bytes(8 + payload.size());
            oxspi::proto::putU32(bytes.data(), static_cast<std::uint32_t>(result));
            oxspi::proto::putU32(bytes.data() + 4, static_cast<std::uint32_t>(payload.size()));
            std::copy(payload.begin(), payload.end(), bytes.begin() + 8);
            return bytes;
        };
        for (const Case& c : cases) {
            if (!answer(frame(c.result, c.payload), c.chunks) ||
                !answer(frame(0, {0xA0, 0xA1, 0xA2, 0xA3}), {12})) {
                break;
            }
        }
        ::close(fd);
    });
    int error = 0;
    std::unique_ptr<oxspi::SpiTransport> spi = oxspi::SpiTransport::open(path, &error);
    ASSERT_TRUE(spi) << error;
    const std::uint8_t tx[4] = {0x02, 0x1A, 0x80, 0xFF};
    for (const Case& c : cases) {
        std::uint8_t rx[4] = {};
        EXPECT_EQ(spi->transfer(tx, rx, 4), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(std::vector<std::uint8_t>(rx, rx + 4), good) << c.name;
        }
        std::uint8_t next[4] = {};
        EXPECT_EQ(spi->transfer(tx, next, 4), 0) << c.name << ": the next answer";
        EXPECT_EQ(std::vector<std::uint8_t>(next, next + 4), (std::vector<std::uint8_t> {0xA0, 0xA1, 0xA2, 0xA3}))
            << c.name << ": the next answer";
    }
    spi.reset();
    peer.join();
    ::close(listener);
}

// A simulator that takes the request and never answers, one that closes
// the connection, one that is gone: each fails the transfer instead of
// holding the caller, and once the simulator serves again at the path the
// next transfer reaches it over a new connection.
TEST(SpiSocketAnswers, ASilentClosedOrVanishedPeerFailsTheTransferAndIsReachedAgain)
{
    oxtest::TestRoot root;
    root.makeDir(QStringLiteral("/opt/ox/oxdev"));
    const std::string path = root.path(QStringLiteral("/opt/ox/oxdev/option-1-rcm1")).toStdString();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(oxunix::bindTo(listener, path), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 2), 0);
    // First connection: the request is read, no answer comes until the
    // caller gave up and closed. Second connection: closed at once.
    std::thread peer([listener] {
        const int silent = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (silent < 0) {
            return;
        }
        char buffer[64];
        while (::recv(silent, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(silent);
        const int closing = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (closing >= 0) {
            ::recv(closing, buffer, sizeof buffer, 0);
            ::close(closing);
        }
    });
    int error = 0;
    std::unique_ptr<oxspi::SpiTransport> spi = oxspi::SpiTransport::open(path, &error);
    ASSERT_TRUE(spi) << error;
    const std::uint8_t tx[4] = {0x02, 0x1A, 0x80, 0xFF};
    std::uint8_t rx[4] = {};
    EXPECT_EQ(spi->transfer(tx, rx, 4), ETIMEDOUT);
    EXPECT_EQ(spi->transfer(tx, rx, 4), EIO);
    peer.join();
    ::close(listener);
    ::unlink(path.c_str());
    // Gone: nothing listens at the path.
    EXPECT_NE(spi->transfer(tx, rx, 4), 0);

    Ade7953Chip chip;
    chip.setRegister(Ade7953Chip::PGA_V, 0x12);
    oxsim::Ade7953SimServer server(chip);
    ASSERT_TRUE(server.start(path)) << std::strerror(errno);
    const std::uint8_t readPga[4] = {0x00, 0x07, 0x80, 0xFF};
    EXPECT_EQ(spi->transfer(readPga, rx, 4), 0);
    EXPECT_EQ(rx[3], 0x12);
    server.stop();
}

} // namespace
