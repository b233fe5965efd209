// The RTU build over a pseudo-terminal: a polling thread keeps calling
// eMBPoll while the stack is disabled, initialised again and enabled again;
// every set-up answers, and a new eMBInit closes the port it opened before.
#include "mb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> gReads{0};

}  // namespace

extern "C" eMBErrorCode eMBRegHoldingCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    if (mode != MB_REG_READ)
        return MB_ENOREG;
    for (unsigned i = 0; i < n; ++i) {
        buf[2 * i] = static_cast<UCHAR>((address + i) >> 8);
        buf[2 * i + 1] = static_cast<UCHAR>((address + i) & 0xFF);
    }
    ++gReads;
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBRegCoilsCB(UCHAR*, USHORT, USHORT, eMBRegisterMode)
{
    return MB_ENOREG;
}

namespace {

int openFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

unsigned short crc16(const unsigned char* p, std::size_t n)
{
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<unsigned short>(crc);
}

// Sends a read of one register at PDU address 9 to the slave and waits up to
// tenths / 10 s for the 7-byte answer.
std::vector<unsigned char> ask(int master, unsigned char slave, int tenths = 50)
{
    unsigned char req[8] = {slave, 3, 0, 9, 0, 1, 0, 0};
    const unsigned short crc = crc16(req, 6);
    req[6] = static_cast<unsigned char>(crc & 0xFF);
    req[7] = static_cast<unsigned char>(crc >> 8);
    EXPECT_EQ(::write(master, req, sizeof req), 8);
    std::vector<unsigned char> got;
    for (int i = 0; i < tenths && got.size() < 7; ++i) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(master, &set);
        timeval tv{0, 100000};
        if (select(master + 1, &set, nullptr, nullptr, &tv) > 0) {
            unsigned char b[32];
            const ssize_t n = ::read(master, b, sizeof b);
            if (n > 0)
                got.insert(got.end(), b, b + n);
        }
    }
    return got;
}

TEST(RtuStateTest, ReinitialisedWhilePolling)
{
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);

    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop)
            eMBPoll();
    });
    ASSERT_EQ(eMBInit(MB_RTU, 14, name, 19200, MB_PAR_EVEN, MB_STOPBITS_1), MB_ENOERR);
    ASSERT_EQ(eMBEnable(), MB_ENOERR);
    EXPECT_EQ(eMBEnable(), MB_EILLSTATE);
    const int fds = openFds();
    for (int round = 0; round < 5; ++round) {
        const std::vector<unsigned char> got = ask(master, 14);
        ASSERT_EQ(got.size(), 7u) << "round " << round;
        EXPECT_EQ(got[0], 14);
        EXPECT_EQ(got[1], 3);
        EXPECT_EQ(got[4], 10);  // register 10 (PDU address 9 + 1)
        EXPECT_EQ(crc16(got.data(), 5), got[5] | got[6] << 8);
        // Reconfigured as the RTU server does: disable, initialise again, enable.
        ASSERT_EQ(eMBDisable(), MB_ENOERR);
        ASSERT_EQ(eMBInit(MB_RTU, 14, name, round % 2 ? 9600 : 38400, MB_PAR_NONE, MB_STOPBITS_2), MB_ENOERR);
        ASSERT_EQ(eMBEnable(), MB_ENOERR);
        EXPECT_EQ(openFds(), fds) << "the earlier port stays open";
    }
    // Silence is waited for one second; a first answer took milliseconds.
    EXPECT_TRUE(ask(master, 15, 10).empty()) << "an answer for another address";
    // And the next request for this slave is answered, not mixed up with it.
    EXPECT_EQ(ask(master, 14).size(), 7u);
    EXPECT_EQ(eMBClose(), MB_EILLSTATE) << "closed while enabled";
    ASSERT_EQ(eMBDisable(), MB_ENOERR);
    ASSERT_EQ(eMBClose(), MB_ENOERR);
    EXPECT_EQ(eMBEnable(), MB_EILLSTATE);
    stop = true;
    poller.join();
    EXPECT_EQ(eMBInit(MB_RTU, 0, name, 19200, MB_PAR_NONE, MB_STOPBITS_1), MB_EINVAL);
    ::close(master);
    ::close(slave);
}

// The line hangs up under the polling thread (the adapter is pulled, the
// pty's other end closes): the polling thread must not spin on the hung-up
// port with the stack's lock held, so that the server can still disable
// and close the stack and end. Before, eMBDisable waited for ever.
TEST(RtuStateTest, AHungUpLineLetsTheStackBeDisabledAndClosed)
{
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    ASSERT_EQ(eMBInit(MB_RTU, 14, name, 19200, MB_PAR_NONE, MB_STOPBITS_1), MB_ENOERR);
    ASSERT_EQ(eMBEnable(), MB_ENOERR);
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!stop) {
            eMBPoll();
            ++polls;
        }
    });
    ASSERT_EQ(ask(master, 14).size(), 7u);
    // Hung up: both ends of the test's side closed, the stack's port stays.
    ::close(slave);
    ::close(master);
    // The polling thread goes on returning from its calls on the dead line.
    const int before = polls;
    while (polls < before + 3)
        std::this_thread::yield();
    EXPECT_EQ(eMBDisable(), MB_ENOERR);
    EXPECT_EQ(eMBClose(), MB_ENOERR);
    stop = true;
    poller.join();
}

}  // namespace
