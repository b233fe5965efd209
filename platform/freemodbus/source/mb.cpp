// The slave stack on libmodbus: libmodbus listens, accepts, sets up the
// serial line and frames requests (MBAP header, RTU address and CRC); this
// layer decodes the PDU, calls the program's callbacks and writes the answer
// itself (TCP: with the request's transaction id; RTU: with its CRC, none to
// broadcasts). Built twice: MB_BUILD_TCP and MB_BUILD_RTU.
#include "mb.h"
#include "mbdispatch.h"

#include <modbus.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPollMs = 100;
// How often a hung-up RTU line is tried again.
[[maybe_unused]] constexpr int kReopenMs = 1000;
// A request's bytes after its function code, as libmodbus waits for them.
[[maybe_unused]] constexpr int kByteTimeoutMs = 500;
[[maybe_unused]] constexpr std::size_t kMaxClients = MB_TCP_MAX_CLIENTS;
[[maybe_unused]] constexpr USHORT kDefaultPort = 502;

log4cxx::LoggerPtr logger()
{
    static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FreeModbus");
    return l;
}

enum class Handler : unsigned char { Builtin, Off, Custom };

struct Stack
{
    Stack() : wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    std::mutex mutex;
    // Ends a wait of eMBPoll: a stop request, or a change of the stack's
    // state that the wait must see (enabled, disabled, a port opened anew).
    std::atomic<int> wakeFd;
    // eMBPoll's longest wait for a request; -1 waits until there is work.
    std::atomic<int> pollMs{kPollMs};
    // Counts the ports closed: a wait that began on a port closed since then
    // serves nothing when it ends.
    unsigned generation = 0;
    // True while eMBPoll waits on the port's descriptors without the lock:
    // the kernel holds their files until the wait ends, so a port closed
    // meanwhile would stay bound (a listener set up anew on its port failed).
    bool waiting = false;
    std::condition_variable waitEnded;
    bool initialised = false;
    bool enabled = false;
    modbus_t* ctx = nullptr;
    int listenFd = -1;   // TCP listening process
    int clientFd = -1;   // TCP client process
    bool clientProcess = false;
    std::vector<int> children;  // read ends; EOF when a client process ended

    bool idSet = false;
    UCHAR address = 0;  // RTU: this slave's address
    long baud = 0;
    // RTU: the line's device, and whether it hung up (its port is closed
    // then and opened again once it can be, every kReopenMs).
    std::string device;
    bool lineDown = false;
    unsigned reopenAttempts = 0;
    std::chrono::steady_clock::time_point nextReopen{};
    std::vector<UCHAR> id;  // slave id, run indicator, additional bytes

    Handler handler[128] = {};
    pxMBFunctionHandler custom[128] = {};

    void (*preFork)() = nullptr;
    void (*parentHook)(int) = nullptr;
    void (*childHook)() = nullptr;
};

Stack& stack();

// A forked process (the TCP server's processes, each client's) gets a
// wake-up descriptor of its own: with the parent's, each would take the
// other's wake-ups and a wait would not end.
void renewWakeFd()
{
    Stack& s = stack();
    const int fresh = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh >= 0) {
        const int old = s.wakeFd.exchange(fresh);
        if (old >= 0)
            ::close(old);
    }
}

Stack& stack()
{
    static Stack s;
    static const bool renewedInChildren = ::pthread_atfork(nullptr, nullptr, &renewWakeFd) == 0;
    (void)renewedInChildren;
    return s;
}

void wake(Stack& s)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wakeFd.load(), &one, sizeof one);
}

void drainWake(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// Waits at most ms (-1: without limit) for a wake-up of the stack.
void waitForWake(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN))
        drainWake(fd);
}

USHORT be16(const UCHAR* p)
{
    return static_cast<USHORT>(p[0] << 8 | p[1]);
}

[[maybe_unused]] void put16(UCHAR* p, unsigned v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v & 0xFF);
}

int exception(UCHAR fc, eMBException ex, UCHAR* rsp)
{
    rsp[0] = static_cast<UCHAR>(fc | 0x80);
    rsp[1] = static_cast<UCHAR>(ex);
    return 2;
}

eMBException toException(eMBErrorCode e)
{
    switch (e) {
    case MB_ENOERR:
        return MB_EX_NONE;
    case MB_ENOREG:
        return MB_EX_ILLEGAL_DATA_ADDRESS;
    case MB_ETIMEDOUT:
        return MB_EX_SLAVE_BUSY;
    default:
        return MB_EX_SLAVE_DEVICE_FAILURE;
    }
}

// The request's address as the callbacks number it; 0 when it has none.
unsigned address(const UCHAR* p)
{
    return be16(p) + 1u;
}

int dispatch(Stack& s, const UCHAR* req, int len, UCHAR* rsp)
{
    if (len < 1)
        return 0;
    const UCHAR fc = req[0];
    if (fc & 0x80)
        return exception(fc & 0x7F, MB_EX_ILLEGAL_FUNCTION, rsp);
    if (s.handler[fc] == Handler::Off)
        return exception(fc, MB_EX_ILLEGAL_FUNCTION, rsp);
    if (s.handler[fc] == Handler::Custom) {
        if (len > MB_PDU_MAX)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        std::memcpy(rsp, req, static_cast<std::size_t>(len));
        USHORT n = static_cast<USHORT>(len);
        const eMBException ex = s.custom[fc](rsp, &n);
        if (ex != MB_EX_NONE || n > MB_PDU_MAX)
            return exception(fc, ex != MB_EX_NONE ? ex : MB_EX_SLAVE_DEVICE_FAILURE, rsp);
        return n;
    }
    UCHAR data[MB_PDU_MAX];
    switch (fc) {
    case 0x03: {  // read holding registers
        if (len != 5)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        const unsigned a = address(req + 1), n = be16(req + 3);
        if (n < 1 || n > 125)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        if (a + n - 1 > 0xFFFF)
            return exception(fc, MB_EX_ILLEGAL_DATA_ADDRESS, rsp);
        rsp[0] = fc;
        rsp[1] = static_cast<UCHAR>(2 * n);
        const eMBException ex = toException(eMBRegHoldingCB(rsp + 2, static_cast<USHORT>(a), static_cast<USHORT>(n),
                                                            MB_REG_READ));
        if (ex != MB_EX_NONE)
            return exception(fc, ex, rsp);
        return 2 + 2 * static_cast<int>(n);
    }
    case 0x06: {  // write single register
        if (len != 5)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        const unsigned a = address(req + 1);
        if (a > 0xFFFF)
            return exception(fc, MB_EX_ILLEGAL_DATA_ADDRESS, rsp);
        std::memcpy(data, req + 3, 2);
        const eMBException ex = toException(eMBRegHoldingCB(data, static_cast<USHORT>(a), 1, MB_REG_WRITE));
        if (ex != MB_EX_NONE)
            return exception(fc, ex, rsp);
        std::memcpy(rsp, req, 5);
        return 5;
    }
    case 0x10: {  // write multiple registers
        if (len < 6)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        const unsigned a = address(req + 1), n = be16(req + 3), bytes = req[5];
        if (n < 1 || n > 123 || bytes != 2 * n || len != 6 + static_cast<int>(bytes))
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        if (a + n - 1 > 0xFFFF)
            return exception(fc, MB_EX_ILLEGAL_DATA_ADDRESS, rsp);
        std::memcpy(data, req + 6, bytes);
        const eMBException ex = toException(eMBRegHoldingCB(data, static_cast<USHORT>(a), static_cast<USHORT>(n),
                                                            MB_REG_WRITE));
        if (ex != MB_EX_NONE)
            return exception(fc, ex, rsp);
        std::memcpy(rsp, req, 5);
        return 5;
    }
    case 0x17: {  // read/write multiple registers: write first, then read
        if (len < 10)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        const unsigned ra = address(req + 1), rn = be16(req + 3);
        const unsigned wa = address(req + 5), wn = be16(req + 7), bytes = req[9];
        if (rn < 1 || rn > 125 || wn < 1 || wn > 121 || bytes != 2 * wn || len != 10 + static_cast<int>(bytes))
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        if (ra + rn - 1 > 0xFFFF || wa + wn - 1 > 0xFFFF)
            return exception(fc, MB_EX_ILLEGAL_DATA_ADDRESS, rsp);
        std::memcpy(data, req + 10, bytes);
        eMBException ex = toException(eMBRegHoldingCB(data, static_cast<USHORT>(wa), static_cast<USHORT>(wn),
                                                      MB_REG_WRITE));
        if (ex != MB_EX_NONE)
            return exception(fc, ex, rsp);
        rsp[0] = fc;
        rsp[1] = static_cast<UCHAR>(2 * rn);
        ex = toException(eMBRegHoldingCB(rsp + 2, static_cast<USHORT>(ra), static_cast<USHORT>(rn), MB_REG_READ));
        if (ex != MB_EX_NONE)
            return exception(fc, ex, rsp);
        return 2 + 2 * static_cast<int>(rn);
    }
    case 0x01: {  // read coils
        if (len != 5)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        const unsigned a = address(req + 1), n = be16(req + 3);
        if (n < 1 || n > 2000)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        if (a + n - 1 > 0xFFFF)
            return exception(fc, MB_EX_ILLEGAL_DATA_ADDRESS, rsp);
        const unsigned bytes = (n + 7) / 8;
        rsp[0] = fc;
        rsp[1] = static_cast<UCHAR>(bytes);
        std::memset(rsp + 2, 0, bytes);
        const eMBException ex = toException(eMBRegCoilsCB(rsp + 2, static_cast<USHORT>(a), static_cast<USHORT>(n),
                                                          MB_REG_READ));
        if (ex != MB_EX_NONE)
            return exception(fc, ex, rsp);
        // Unused high bits of the last byte are 0 whatever the callback left.
        if (n % 8)
            rsp[1 + bytes] &= static_cast<UCHAR>((1u << (n % 8)) - 1);
        return 2 + static_cast<int>(bytes);
    }
    case 0x05: {  // write single coil
        if (len != 5)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        const unsigned a = address(req + 1), v = be16(req + 3);
        if (v != 0xFF00 && v != 0x0000)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        if (a > 0xFFFF)
            return exception(fc, MB_EX_ILLEGAL_DATA_ADDRESS, rsp);
        data[0] = v ? 1 : 0;
        const eMBException ex = toException(eMBRegCoilsCB(data, static_cast<USHORT>(a), 1, MB_REG_WRITE));
        if (ex != MB_EX_NONE)
            return exception(fc, ex, rsp);
        std::memcpy(rsp, req, 5);
        return 5;
    }
    case 0x0F: {  // write multiple coils
        if (len < 6)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        const unsigned a = address(req + 1), n = be16(req + 3), bytes = req[5];
        if (n < 1 || n > 1968 || bytes != (n + 7) / 8 || len != 6 + static_cast<int>(bytes))
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        if (a + n - 1 > 0xFFFF)
            return exception(fc, MB_EX_ILLEGAL_DATA_ADDRESS, rsp);
        std::memcpy(data, req + 6, bytes);
        const eMBException ex = toException(eMBRegCoilsCB(data, static_cast<USHORT>(a), static_cast<USHORT>(n),
                                                          MB_REG_WRITE));
        if (ex != MB_EX_NONE)
            return exception(fc, ex, rsp);
        std::memcpy(rsp, req, 5);
        return 5;
    }
    case 0x11: {  // report slave id
        if (len != 1)
            return exception(fc, MB_EX_ILLEGAL_DATA_VALUE, rsp);
        rsp[0] = fc;
        rsp[1] = static_cast<UCHAR>(s.id.size());
        if (!s.id.empty())
            std::memcpy(rsp + 2, s.id.data(), s.id.size());
        return 2 + static_cast<int>(s.id.size());
    }
    default:
        return exception(fc, MB_EX_ILLEGAL_FUNCTION, rsp);
    }
}

bool writeAll(int fd, const UCHAR* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) {
            const ssize_t w2 = ::write(fd, p, n);
            if (w2 < 0 && errno == EINTR)
                continue;
            if (w2 <= 0)
                return false;
            p += w2;
            n -= static_cast<std::size_t>(w2);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

#ifdef MB_BUILD_RTU
USHORT crc16(const UCHAR* p, std::size_t n)
{
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<USHORT>(crc);
}
#endif

#ifdef MB_BUILD_RTU
// The length of a request of this function code once its head is there; 0
// while it is not known yet, -1 for codes without a fixed form.
int requestLength(const UCHAR* f, std::size_t have)
{
    if (have < 2)
        return 0;
    switch (f[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        return 8;
    case 0x0F: case 0x10:
        return have < 7 ? 0 : 9 + f[6];
    case 0x17:
        return have < 11 ? 0 : 13 + f[10];
    case 0x11:
        return 4;
    default:
        return -1;
    }
}

// The answer to a frame that ended: its length in rsp (address, PDU, CRC),
// 0 when none is due. A frame that overran the buffer, is shorter than an
// address, a code and a CRC or fails its CRC is dropped, as a slave drops a
// garbled one; a frame for another slave is left alone; a broadcast
// (address 0) is served without an answer.
int rtuAnswer(Stack& s, const xMBRTUFrame& frame, UCHAR address, UCHAR* rsp)
{
    const UCHAR* f = frame.aucFrame;
    const std::size_t have = frame.usHave;
    if (frame.bOverrun || have < 4 || crc16(f, have - 2) != (f[have - 2] | f[have - 1] << 8))
        return 0;
    const UCHAR unit = f[0];
    if (unit != address && unit != 0)
        return 0;
    const int n = dispatch(s, f + 1, static_cast<int>(have) - 3, rsp + 1);
    if (unit == 0 || n <= 0)
        return 0;
    rsp[0] = unit;
    const USHORT crc = crc16(rsp, static_cast<std::size_t>(n) + 1);
    rsp[n + 1] = static_cast<UCHAR>(crc & 0xFF);
    rsp[n + 2] = static_cast<UCHAR>(crc >> 8);
    return n + 3;
}

// How many bytes the next read of a frame may take: never more than a
// request of a known form still lacks, so that a second request that
// follows it without a silence stays in the line's buffer for the next
// frame instead of garbling this one (whether the two arrived in one read or
// in two). Its head is read first, until its form is known.
std::size_t toRead(const xMBRTUFrame& frame)
{
    const std::size_t have = frame.usHave;
    const std::size_t room = sizeof frame.aucFrame;
    if (frame.bOverrun || have >= room)
        return room;  // drained until the silence
    std::size_t head = 2;
    if (have >= 2 && (frame.aucFrame[1] == 0x0F || frame.aucFrame[1] == 0x10))
        head = 7;
    else if (have >= 2 && frame.aucFrame[1] == 0x17)
        head = 11;
    if (have < head)
        return head - have;
    const int want = requestLength(frame.aucFrame, have);
    if (want > 0 && static_cast<std::size_t>(want) > have)
        return static_cast<std::size_t>(want) - have;
    return room - have;  // no fixed form, or its CRC failed: up to the silence
}

// An RTU frame ends at a silence of 3.5 characters (at least 10 ms here, so
// that a relay's gaps do not split it) or when a request of a known form is
// complete with a valid CRC. libmodbus's own reception is not used for
// RTU: after a request for another address it takes the next frame for
// that slave's answer and throws it away, which loses our next request
// whenever the other slave does not answer.
// False when the line has hung up (end of file, an error, or a hang-up
// without data): the caller then waits before it polls again instead of
// spinning on the dead port with the stack's lock held.
bool serveRtu(Stack& s)
{
    const int fd = modbus_get_socket(s.ctx);
    int gapMs = s.baud > 0 ? static_cast<int>((35000L * 11 / 10 + s.baud - 1) / s.baud) : 10;
    if (gapMs < 10)
        gapMs = 10;
    xMBRTUFrame frame;
    vMBRTUFrameReset(&frame);
    for (;;) {
        UCHAR b[MB_RTU_ADU_MAX];
        const ssize_t n = ::read(fd, b, toRead(frame));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (n > 0 && xMBRTUFrameAdd(&frame, b, static_cast<USHORT>(n)))
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, gapMs) <= 0)
            break;  // silence: the frame is complete
        if (!(p.revents & POLLIN))
            return false;  // hung up or failed, no more data
    }
    UCHAR rsp[MB_RTU_ADU_MAX];
    const int n = rtuAnswer(s, frame, s.address, rsp);
    if (n > 0)
        writeAll(fd, rsp, static_cast<std::size_t>(n));
    return true;
}
#endif

#ifdef MB_BUILD_TCP
// Reads the n bytes that follow on the connection, each within libmodbus's
// byte time-out; false when the peer is gone or stops inside them.
bool readRest(int fd, UCHAR* p, int n)
{
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kByteTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::recv(fd, p, static_cast<std::size_t>(n), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<int>(got);
    }
    return true;
}

// Serves one request that libmodbus has framed on ctx's connection; served,
// when set, sees the request ADU and its answer. False when the peer is
// gone or the connection is to be closed.
bool serveOne(Stack& s, modbus_t* ctx, pvMBTCPServedCB served = nullptr)
{
    UCHAR adu[MODBUS_MAX_ADU_LENGTH];
    int rc = modbus_receive(ctx, adu);
    if (rc == 0)
        return true;  // nothing complete
    // The peer is gone, stopped inside a frame (libmodbus's byte time-out)
    // or sent a frame longer than any request: in each case nothing after
    // it can be framed with certainty, and the connection is closed.
    if (rc < 0)
        return false;
    const int header = modbus_get_header_length(ctx);
    // libmodbus frames a request by its function code and does not look at
    // the MBAP header; a code it does not know (0x2B, 0x08, an exception
    // code sent as a request) it frames as the code alone. The rest of such
    // a request is what the header's length counts: it is read here, and
    // the request is answered (exception 1 for a code served nowhere).
    const int counted = rc >= header ? static_cast<int>(be16(adu + 4)) : 0;
    if (rc == header + 1 && counted > 2 && counted - 1 <= MB_PDU_MAX) {
        if (!readRest(modbus_get_socket(ctx), adu + rc, counted - 2))
            return false;
        rc += counted - 2;
    }
    // Otherwise the header's length (unit id and PDU) must count exactly the
    // bytes framed: when it does not, the stream has no frame boundary left
    // to trust and the connection is closed. A frame of another protocol
    // than Modbus (protocol id not 0) is dropped unanswered.
    if (rc < header || counted != rc - 6)
        return false;
    if (be16(adu + 2) != 0)
        return true;
    UCHAR rsp[MB_PDU_MAX + 16];
    const int pduLen = rc - header;
    if (pduLen < 1)
        return true;
    const int n = dispatch(s, adu + header, pduLen, rsp + 7);
    if (n <= 0)
        return true;
    rsp[0] = adu[0];  // the request's transaction id
    rsp[1] = adu[1];
    rsp[2] = 0;
    rsp[3] = 0;
    put16(rsp + 4, static_cast<unsigned>(n) + 1);
    rsp[6] = adu[6];
    if (served)
        served(adu, rc, rsp, n + 7);
    return writeAll(modbus_get_socket(ctx), rsp, static_cast<std::size_t>(n) + 7);
}
#endif

// Ends eMBPoll's wait on the port (if it waits) and waits until it has left
// it, so that what closePort closes is closed.
void endWait(Stack& s, std::unique_lock<std::mutex>& lock)
{
    if (!s.waiting)
        return;
    wake(s);
    s.waitEnded.wait(lock, [&s] { return !s.waiting; });
}

void closePort(Stack& s)
{
    ++s.generation;
    if (s.ctx) {
        modbus_close(s.ctx);
        modbus_free(s.ctx);
        s.ctx = nullptr;
    }
    if (s.listenFd >= 0) {
        ::close(s.listenFd);
        s.listenFd = -1;
    }
    for (int fd : s.children)
        ::close(fd);
    s.children.clear();
    s.lineDown = false;
    s.initialised = false;
    s.enabled = false;
}

#ifdef MB_BUILD_RTU
// The line hung up (the adapter was pulled, the other end of a pty closed):
// its port is closed, logged once, and opened again by tryReopen.
void lineHungUp(Stack& s)
{
    if (modbus_get_socket(s.ctx) >= 0)
        modbus_close(s.ctx);
    s.lineDown = true;
    s.reopenAttempts = 0;
    s.nextReopen = std::chrono::steady_clock::now();
    LOG4CXX_WARN(logger(), "The Modbus RTU line " << s.device << " hung up; it is opened again once it can be");
}

// Opens a hung-up line again when a try is due; true once it is open.
bool tryReopen(Stack& s)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < s.nextReopen)
        return false;
    ++s.reopenAttempts;
    if (modbus_connect(s.ctx) != 0) {
        s.nextReopen = now + std::chrono::milliseconds(kReopenMs);
        return false;
    }
    s.lineDown = false;
    LOG4CXX_INFO(logger(), "The Modbus RTU line " << s.device << " is open again (" << s.reopenAttempts
                                                  << (s.reopenAttempts == 1 ? " attempt)" : " attempts)"));
    return true;
}

// How long a wait of eMBPoll may last while the line is down: until the
// next try.
int untilReopen(const Stack& s, int waitMs)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.nextReopen -
                                                                            std::chrono::steady_clock::now());
    const int ms = static_cast<int>(std::max<long long>(0, left.count()));
    return waitMs < 0 ? ms : std::min(ms, waitMs);
}
#endif

#ifdef MB_BUILD_TCP
void keepAlive(int fd)
{
    int on = 1, idle = 60, interval = 10, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// In the new client process: serve only this client from now on.
void becomeClientProcess(Stack& s, int fd)
{
    ::close(s.listenFd);
    s.listenFd = -1;
    for (int c : s.children)
        ::close(c);
    s.children.clear();
    s.clientProcess = true;
    s.clientFd = fd;
    modbus_set_socket(s.ctx, fd);
    // SIGTERM ends a client process at once, whatever the parent installed.
    std::signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (s.childHook)
        s.childHook();
    if (peMBTCPNewClientCB && !peMBTCPNewClientCB()) {
        LOG4CXX_WARN(logger(), "New client not set up; closing its connection");
        ::_exit(1);
    }
}

void acceptClient(Stack& s)
{
    int listen = s.listenFd;
    const int fd = modbus_tcp_accept(s.ctx, &listen);
    if (fd < 0)
        return;
    modbus_set_socket(s.ctx, -1);
    if (s.children.size() >= kMaxClients) {
        LOG4CXX_WARN(logger(), "Too many Modbus/TCP clients (" << kMaxClients << "); connection closed");
        ::close(fd);
        return;
    }
    keepAlive(fd);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        LOG4CXX_WARN(logger(), "Cannot serve a new client: " << std::strerror(errno));
        ::close(fd);
        return;
    }
    if (s.preFork)
        s.preFork();
    const pid_t pid = ::fork();
    if (pid < 0) {
        LOG4CXX_WARN(logger(), "Cannot fork for a new client: " << std::strerror(errno));
        ::close(fd);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (s.parentHook)
            s.parentHook(-1);
        return;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        // pipeFds[1] stays open until this process ends.
        becomeClientProcess(s, fd);
        return;
    }
    ::close(fd);
    ::close(pipeFds[1]);
    s.children.push_back(pipeFds[0]);
    if (s.parentHook)
        s.parentHook(pid);
}
#endif

}  // namespace

extern "C" {

peMBTCPNewClientCBType peMBTCPNewClientCB = nullptr;
UCHAR beMBTCPIgnoreDefaultPortListener = 0;

void vMBTCPSetForkHooks(void (*pvPreFork)(void), void (*pvParent)(int), void (*pvChild)(void))
{
    Stack& s = stack();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.preFork = pvPreFork;
    s.parentHook = pvParent;
    s.childHook = pvChild;
}

int iMBDispatchPDU(const UCHAR* pucRequest, int iLength, UCHAR* pucResponse)
{
    return dispatch(stack(), pucRequest, iLength, pucResponse);
}

int iMBTCPServeStream(int iFd, pvMBTCPServedCB pvServed)
{
#ifdef MB_BUILD_TCP
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", kDefaultPort);
    if (!ctx)
        return -1;
    modbus_set_socket(ctx, iFd);
    while (serveOne(stack(), ctx, pvServed)) {
    }
    // The stream is the caller's: libmodbus must not close it.
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
    return 0;
#else
    (void)iFd, (void)pvServed;
    return -1;
#endif
}

void vMBRTUFrameReset(xMBRTUFrame* pxFrame)
{
    pxFrame->usHave = 0;
    pxFrame->bOverrun = 0;
}

BOOL xMBRTUFrameAdd(xMBRTUFrame* pxFrame, const UCHAR* pucData, USHORT usLength)
{
#ifdef MB_BUILD_RTU
    UCHAR* f = pxFrame->aucFrame;
    if (pxFrame->usHave + static_cast<std::size_t>(usLength) > sizeof pxFrame->aucFrame)
        pxFrame->bOverrun = 1;
    else if (usLength > 0)
        std::memcpy(f + pxFrame->usHave, pucData, usLength), pxFrame->usHave = static_cast<USHORT>(pxFrame->usHave + usLength);
    const std::size_t have = pxFrame->usHave;
    const int want = requestLength(f, have);
    return !pxFrame->bOverrun && want > 0 && have == static_cast<std::size_t>(want) &&
           crc16(f, have - 2) == (f[have - 2] | f[have - 1] << 8);
#else
    (void)pxFrame, (void)pucData, (void)usLength;
    return 0;
#endif
}

int iMBRTUAnswer(const xMBRTUFrame* pxFrame, UCHAR ucAddress, UCHAR* pucResponse)
{
#ifdef MB_BUILD_RTU
    return rtuAnswer(stack(), *pxFrame, ucAddress, pucResponse);
#else
    (void)pxFrame, (void)ucAddress, (void)pucResponse;
    return 0;
#endif
}

eMBErrorCode eMBTCPInit(USHORT usTCPPort)
{
#ifdef MB_BUILD_TCP
    Stack& s = stack();
    std::unique_lock<std::mutex> lock(s.mutex);
    endWait(s, lock);
    closePort(s);
    s.ctx = modbus_new_tcp(nullptr, usTCPPort);
    if (!s.ctx)
        return MB_EPORTERR;
    if (!(beMBTCPIgnoreDefaultPortListener && usTCPPort == kDefaultPort)) {
        s.listenFd = modbus_tcp_listen(s.ctx, 16);
        if (s.listenFd < 0) {
            LOG4CXX_WARN(logger(), "Cannot listen on port " << usTCPPort << ": " << modbus_strerror(errno));
            modbus_free(s.ctx);
            s.ctx = nullptr;
            return MB_EPORTERR;
        }
    }
    s.initialised = true;
    wake(s);
    return MB_ENOERR;
#else
    (void)usTCPPort;
    return MB_EINVAL;
#endif
}

eMBErrorCode eMBInit(eMBMode eMode, UCHAR ucSlaveAddress, const char* pcPort, ULONG ulBaudRate, eMBParity eParity,
                     eMBStopBits eStopBits)
{
#ifdef MB_BUILD_RTU
    if (eMode != MB_RTU || ucSlaveAddress < 1 || ucSlaveAddress > 247 || !pcPort)
        return MB_EINVAL;
    const char parity = eParity == MB_PAR_ODD ? 'O' : eParity == MB_PAR_EVEN ? 'E' : 'N';
    Stack& s = stack();
    std::unique_lock<std::mutex> lock(s.mutex);
    endWait(s, lock);
    closePort(s);
    s.ctx = modbus_new_rtu(pcPort, static_cast<int>(ulBaudRate), parity, 8, eStopBits == MB_STOPBITS_2 ? 2 : 1);
    if (!s.ctx)
        return MB_EINVAL;
    modbus_set_slave(s.ctx, ucSlaveAddress);
    s.address = ucSlaveAddress;
    s.device = pcPort;
    s.baud = static_cast<long>(ulBaudRate);
    if (modbus_connect(s.ctx) != 0) {
        LOG4CXX_WARN(logger(), "Cannot open " << pcPort << ": " << modbus_strerror(errno));
        modbus_free(s.ctx);
        s.ctx = nullptr;
        return MB_EPORTERR;
    }
    s.initialised = true;
    wake(s);
    return MB_ENOERR;
#else
    (void)eMode, (void)ucSlaveAddress, (void)pcPort, (void)ulBaudRate, (void)eParity, (void)eStopBits;
    return MB_EINVAL;
#endif
}

eMBErrorCode eMBSetSlaveID(UCHAR ucSlaveID, UCHAR ucIsRunning, const UCHAR* pucAdditional, USHORT usAdditionalLen)
{
    if (usAdditionalLen > MB_PDU_MAX - 4 || (usAdditionalLen && !pucAdditional))
        return MB_ENORES;
    Stack& s = stack();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.id.assign({ucSlaveID, ucIsRunning});
    s.id.insert(s.id.end(), pucAdditional, pucAdditional + usAdditionalLen);
    s.idSet = true;
    return MB_ENOERR;
}

eMBErrorCode eMBRegisterCB(UCHAR ucFunctionCode, pxMBFunctionHandler pxHandler)
{
    if (ucFunctionCode < 1 || ucFunctionCode > 127)
        return MB_EINVAL;
    Stack& s = stack();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handler[ucFunctionCode] = pxHandler ? Handler::Custom : Handler::Off;
    s.custom[ucFunctionCode] = pxHandler;
    return MB_ENOERR;
}

eMBErrorCode eMBEnable(void)
{
    Stack& s = stack();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised || s.enabled)
        return MB_EILLSTATE;
    s.enabled = true;
    wake(s);
    return MB_ENOERR;
}

eMBErrorCode eMBDisable(void)
{
    Stack& s = stack();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised)
        return MB_EILLSTATE;
    s.enabled = false;
    wake(s);
    return MB_ENOERR;
}

eMBErrorCode eMBClose(void)
{
    Stack& s = stack();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.enabled)
        return MB_EILLSTATE;
    endWait(s, lock);
    closePort(s);
    wake(s);
    return MB_ENOERR;
}

void vMBSetPollTimeout(int iMs)
{
    stack().pollMs = iMs < 0 ? -1 : iMs;
}

void vMBPollWake(void)
{
    wake(stack());
}

eMBErrorCode eMBPoll(void)
{
    Stack& s = stack();
    std::unique_lock<std::mutex> lock(s.mutex);
    const int wakeFd = s.wakeFd.load();
    const int waitMs = s.pollMs.load();
    if (!s.enabled) {
        lock.unlock();
        waitForWake(wakeFd, waitMs);
        return MB_EILLSTATE;
    }
    std::vector<pollfd> fds;
#ifdef MB_BUILD_TCP
    if (s.clientProcess)
        fds.push_back({s.clientFd, POLLIN, 0});
    else if (s.listenFd >= 0)
        fds.push_back({s.listenFd, POLLIN, 0});
    for (int c : s.children)
        fds.push_back({c, POLLIN, 0});
#else
    if (s.ctx && s.lineDown && !tryReopen(s)) {
        // Waits as a disabled stack does, without the lock, until the next
        // try (or a wake: the server may disable, close or set it up anew).
        const int ms = untilReopen(s, waitMs);
        lock.unlock();
        waitForWake(wakeFd, ms);
        return MB_ENOERR;
    }
    if (s.ctx)
        fds.push_back({modbus_get_socket(s.ctx), POLLIN, 0});
#endif
    // The wait holds no lock, so that the stack can be disabled, closed or
    // set up anew meanwhile; each of those wakes it, as does a stop.
    const unsigned generation = s.generation;
    fds.push_back({wakeFd, POLLIN, 0});
    s.waiting = true;
    lock.unlock();
    int n = ::poll(fds.data(), fds.size(), waitMs);
    lock.lock();
    s.waiting = false;
    s.waitEnded.notify_all();
    if (fds.back().revents & POLLIN) {
        drainWake(wakeFd);
        --n;
    }
    fds.pop_back();
    if (n <= 0 || !s.enabled || s.generation != generation)
        return MB_ENOERR;  // the next call waits on what is there now
#ifdef MB_BUILD_TCP
    std::size_t first = 0;
    if (s.clientProcess || s.listenFd >= 0) {
        first = 1;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (s.clientProcess) {
                if (!serveOne(s, s.ctx)) {
                    // The peer closed: this client process ends.
                    ::_exit(0);
                }
                return MB_ENOERR;
            }
            acceptClient(s);
            if (s.clientProcess)
                return MB_ENOERR;
        }
    }
    // Client processes that ended free their places.
    std::vector<int> alive;
    for (std::size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLHUP | POLLIN | POLLERR))
            ::close(fds[i].fd);
        else
            alive.push_back(fds[i].fd);
    }
    // Children accepted in this call are not in fds yet.
    for (int c : s.children)
        if (std::find_if(fds.begin(), fds.end(), [c](const pollfd& p) { return p.fd == c; }) == fds.end())
            alive.push_back(c);
    s.children = alive;
#else
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !serveRtu(s)) {
        // A hung-up line would stay readable at once: its port is closed
        // and tried again from the next call on.
        lineHungUp(s);
    }
#endif
    return MB_ENOERR;
}

}  // extern "C"
