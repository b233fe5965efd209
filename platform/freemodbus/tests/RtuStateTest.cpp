// The RTU build over a pseudo-terminal: a polling thread keeps calling
// eMBPoll while the stack is disabled, initialised again and enabled again;
// every set-up answers, and a new eMBInit closes the port it opened before.
#include "mb.h"

#include <OxTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <cstdlib>
#include <dirent.h>
#include <pty.h>
#include <string>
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

// A pseudo-terminal in raw mode: the test's end and the name of the stack's.
struct Pty
{
    int master = -1;
    int slave = -1;
    char name[128] = {};

    bool open()
    {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return false;
        termios raw{};
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        return true;
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
};

// A thread that keeps calling eMBPoll until stopped (at the latest when it
// goes out of scope).
class Poller
{
public:
    Poller()
        : mThread([this] {
              while (!mStop) {
                  eMBPoll();
                  ++mPolls;
              }
          })
    {
    }
    ~Poller() { stop(); }
    void stop()
    {
        mStop = true;
        // A wait without limit ends only when woken.
        vMBPollWake();
        if (mThread.joinable())
            mThread.join();
    }
    int polls() const { return mPolls; }

private:
    std::atomic<bool> mStop{false};
    std::atomic<int> mPolls{0};
    std::thread mThread;
};

// Reads from the line in steps of a tenth of a second, at most tenths of
// them, handing what has come so far to done() after each read until it
// says so.
template <class Done>
void readLine(int master, int tenths, Done&& done)
{
    std::vector<unsigned char> got;
    for (int i = 0; i < tenths; ++i) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(master, &set);
        timeval tv{0, 100000};
        if (select(master + 1, &set, nullptr, nullptr, &tv) > 0) {
            unsigned char b[64];
            const ssize_t n = ::read(master, b, sizeof b);
            if (n > 0)
                got.insert(got.end(), b, b + n);
            if (done(got))
                return;
        }
    }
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

std::vector<unsigned char> withCrc(std::vector<unsigned char> f)
{
    const unsigned short crc = crc16(f.data(), f.size());
    f.push_back(static_cast<unsigned char>(crc & 0xFF));
    f.push_back(static_cast<unsigned char>(crc >> 8));
    return f;
}

// A read of one holding register at PDU address a for the slave.
std::vector<unsigned char> readRequest(unsigned char slave, unsigned char a)
{
    return withCrc({slave, 3, 0, a, 0, 1});
}

// Sends a read of one register at PDU address 9 to the slave and waits up to
// tenths / 10 s for the 7-byte answer.
std::vector<unsigned char> ask(int master, unsigned char slave, int tenths = 50)
{
    const std::vector<unsigned char> req = readRequest(slave, 9);
    EXPECT_EQ(::write(master, req.data(), req.size()), 8);
    std::vector<unsigned char> answer;
    readLine(master, tenths, [&](const std::vector<unsigned char>& got) {
        answer = got;
        return got.size() >= 7;
    });
    return answer;
}

TEST(RtuStateTest, ReinitialisedWhilePolling)
{
    Pty pty;
    ASSERT_TRUE(pty.open());
    const int master = pty.master;
    const char* name = pty.name;

    Poller poller;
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
    poller.stop();
    EXPECT_EQ(eMBInit(MB_RTU, 0, name, 19200, MB_PAR_NONE, MB_STOPBITS_1), MB_EINVAL);
}

// The line hangs up under the polling thread (the adapter is pulled, the
// pty's other end closes): the polling thread must not spin on the hung-up
// port with the stack's lock held, so that the server can still disable
// and close the stack and end. Before, eMBDisable waited for ever.
TEST(RtuStateTest, AHungUpLineLetsTheStackBeDisabledAndClosed)
{
    Pty pty;
    ASSERT_TRUE(pty.open());
    ASSERT_EQ(eMBInit(MB_RTU, 14, pty.name, 19200, MB_PAR_NONE, MB_STOPBITS_1), MB_ENOERR);
    ASSERT_EQ(eMBEnable(), MB_ENOERR);
    Poller poller;
    ASSERT_EQ(ask(pty.master, 14).size(), 7u);
    // Hung up: both ends of the test's side closed, the stack's port stays.
    ::close(pty.slave);
    ::close(pty.master);
    pty.slave = pty.master = -1;
    // The polling thread goes on returning from its calls on the dead line.
    const int before = poller.polls();
    while (poller.polls() < before + 3)
        std::this_thread::yield();
    EXPECT_EQ(eMBDisable(), MB_ENOERR);
    EXPECT_EQ(eMBClose(), MB_ENOERR);
    poller.stop();
}

// The line hangs up under the polling thread and comes back under the same
// name (a USB adapter plugged in again; here a link re-pointed to a new
// pty): the stack logs the hang-up once, opens the line again once it can,
// logs that with the number of tries, and serves it; before, it logged
// nothing and never opened the device again.
TEST(RtuStateTest, AHungUpLineIsOpenedAgainOnceItIsBack)
{
    oxtest::LogCapture log;
    char dir[] = "/tmp/mb-rtu-line.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyO1";
    auto first = std::make_unique<Pty>();
    ASSERT_TRUE(first->open());
    ASSERT_EQ(::symlink(first->name, link.c_str()), 0);
    ASSERT_EQ(eMBInit(MB_RTU, 14, link.c_str(), 19200, MB_PAR_NONE, MB_STOPBITS_1), MB_ENOERR);
    ASSERT_EQ(eMBEnable(), MB_ENOERR);
    Poller poller;
    ASSERT_EQ(ask(first->master, 14).size(), 7u);

    first.reset();  // hung up; the link now names nothing
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log.count("hung up") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.count("The Modbus RTU line " + link + " hung up", log4cxx::Level::getWarn()), 1) << log.dump();
    // Tried while it is away: nothing more is logged.
    const int polls = poller.polls();
    while (poller.polls() < polls + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Pty second;
    ASSERT_TRUE(second.open());
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(second.name, link.c_str()), 0);
    // Tried once a second: the first request may come before the line is
    // open again and go unanswered.
    std::vector<unsigned char> got;
    while (got.size() < 7 && std::chrono::steady_clock::now() < deadline)
        got = ask(second.master, 14, 5);
    // (A request that waited on the line for it is answered too.)
    ASSERT_GE(got.size(), 7u) << log.dump();
    EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 5), (std::vector<unsigned char>{14, 3, 2, 0, 10}));
    EXPECT_EQ(log.count("The Modbus RTU line " + link + " is open again (", log4cxx::Level::getInfo()), 1)
        << log.dump();
    EXPECT_EQ(log.count("hung up"), 1) << log.dump();
    ASSERT_EQ(eMBDisable(), MB_ENOERR);
    ASSERT_EQ(eMBClose(), MB_ENOERR);
    poller.stop();
    ::unlink(link.c_str());
    ::rmdir(dir);
}

// Waiting without a limit: the polling thread stays in its wait while the
// line is quiet, yet every request is answered at once, the stack can be
// disabled under the wait (no lock held), enabling it again ends the wait of
// the disabled stack, and a wake ends the wait for a stop.
TEST(RtuStateTest, AWaitWithoutLimitServesEveryRequestAndEndsWhenWoken)
{
    struct Bounded
    {
        ~Bounded() { vMBSetPollTimeout(100); }
    } restore;
    vMBSetPollTimeout(-1);
    Pty pty;
    ASSERT_TRUE(pty.open());
    ASSERT_EQ(eMBInit(MB_RTU, 14, pty.name, 19200, MB_PAR_NONE, MB_STOPBITS_1), MB_ENOERR);
    ASSERT_EQ(eMBEnable(), MB_ENOERR);
    Poller poller;
    ASSERT_EQ(ask(pty.master, 14).size(), 7u);
    // Quiet for half a second: at most the call that began after the
    // answer, where a bounded wait returned five times.
    const int quiet = poller.polls();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(poller.polls(), quiet + 1);
    for (int round = 0; round < 3; ++round) {
        const int before = poller.polls();
        ASSERT_EQ(eMBDisable(), MB_ENOERR);
        // The disable ends the wait on the line; the next call waits as a
        // disabled stack does, until the enable below ends that wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (poller.polls() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(poller.polls(), before) << "the disable did not end the wait, round " << round;
        ASSERT_EQ(eMBEnable(), MB_ENOERR);
        EXPECT_EQ(ask(pty.master, 14).size(), 7u) << "round " << round;
    }
    auto stopped = std::async(std::launch::async, [&poller] { poller.stop(); });
    const bool prompt = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the wake did not end the wait";
    if (!prompt)
        eMBDisable();  // ends the wait some other way, so that the test ends
    stopped.wait();
    eMBDisable();
    EXPECT_EQ(eMBClose(), MB_ENOERR);
}

std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads answers from the line until the answer to the marker read (PDU
// address 100) has come, at most 5 s: per answer, the register read (the
// callback's register number, PDU address + 1), or -fc for an exception.
std::vector<int> answersUntilMarker(int master)
{
    std::vector<int> answers;
    std::size_t at = 0;  // the first byte of the next answer
    bool ended = false;
    readLine(master, 50, [&](const std::vector<unsigned char>& got) {
        while (got.size() - at >= 5) {
            const unsigned char* a = got.data() + at;
            const std::size_t len = (a[1] & 0x80) ? 5u : a[1] == 3 ? 5u + a[2] : 0u;
            if (len == 0 || (got.size() - at >= len && crc16(a, len - 2) != (a[len - 2] | a[len - 1] << 8))) {
                ADD_FAILURE() << "a garbled answer";
                return ended = true;
            }
            if (got.size() - at < len)
                break;
            answers.push_back((a[1] & 0x80) ? -(a[1] & 0x7F) : a[3] << 8 | a[4]);
            at += len;
            if (answers.back() == 101)
                return ended = true;
        }
        return false;
    });
    if (!ended)
        ADD_FAILURE() << "no answer to the marker";
    return answers;
}

// Requests run together without a silence, garbled ones among good ones,
// and frames split by a silence: each good request that begins a frame is
// answered, in order, whether the reads deliver them together or apart;
// a frame that fails its CRC is not, and neither is what follows it
// without a silence; a silence inside a request splits it into two garbled
// frames. After every case a marker read (after a silence) is answered
// and nothing else came.
TEST(RtuStateTest, FramesRunTogetherGarbledAndSplit)
{
    Pty pty;
    ASSERT_TRUE(pty.open());
    const int master = pty.master;
    ASSERT_EQ(eMBInit(MB_RTU, 14, pty.name, 19200, MB_PAR_NONE, MB_STOPBITS_1), MB_ENOERR);
    ASSERT_EQ(eMBEnable(), MB_ENOERR);
    Poller poller;

    std::vector<unsigned char> bad = readRequest(14, 9);
    bad[7] ^= 0x55;
    // A write of two registers (the callback refuses writes: exception 2).
    const std::vector<unsigned char> write = withCrc({14, 0x10, 0, 30, 0, 2, 4, 1, 2, 3, 4});
    struct Case
    {
        const char* what;
        std::vector<std::vector<unsigned char>> writes;  // a silence after each but the last
        std::vector<int> answers;
    };
    const std::vector<Case> cases = {
        {"one request", {readRequest(14, 9)}, {10}},
        {"two run together", {readRequest(14, 9) + readRequest(14, 20)}, {10, 21}},
        {"three run together", {readRequest(14, 1) + readRequest(14, 2) + readRequest(14, 3)}, {2, 3, 4}},
        {"a write and a read run together", {write + readRequest(14, 5)}, {-0x10, 6}},
        {"another slave's, then ours", {readRequest(15, 9) + readRequest(14, 20)}, {21}},
        {"a bad CRC", {bad}, {}},
        {"a good one after a bad CRC, no silence", {bad + readRequest(14, 20)}, {}},
        {"a bad CRC after a good one", {readRequest(14, 9) + bad}, {10}},
        {"a silence inside a request", {{14, 3, 0}, {9, 0, 1, 0x56, 0xC6}}, {}},
        {"a silence inside, then a good one", {{14, 3, 0}, {9, 0, 1}, readRequest(14, 7)}, {8}},
        {"noise", {{0xFF, 0x00, 0x13, 0x37, 0x00}}, {}},
    };
    const std::vector<unsigned char> marker = readRequest(14, 100);
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            ASSERT_EQ(::write(master, c.writes[i].data(), c.writes[i].size()), ssize_t(c.writes[i].size()));
            // The line's silence: far more than 3.5 characters (the stack
            // waits at least 10 ms; the rest is room for a loaded
            // machine's scheduling).
            tcdrain(master);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ASSERT_EQ(::write(master, marker.data(), marker.size()), ssize_t(marker.size())) << c.what;
        std::vector<int> want = c.answers;
        want.push_back(101);
        EXPECT_EQ(answersUntilMarker(master), want) << c.what;
    }
    ASSERT_EQ(eMBDisable(), MB_ENOERR);
    ASSERT_EQ(eMBClose(), MB_ENOERR);
    poller.stop();
}

}  // namespace
