// The PDU layer with recording callbacks: request PDUs in, answer PDUs out,
// and what the callbacks were asked.
#include "mbdispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One callback invocation, appended to gCalls in call order. The address is the number the
// callback was given, which is the PDU address plus 1.
struct Call
{
    char table;  // 'h' holding, 'c' coils
    unsigned address;
    unsigned count;
    eMBRegisterMode mode;
    // Stays empty for a read. Registers take two bytes each, high byte first; coils are packed
    // eight to a byte.
    std::vector<UCHAR> data;  // written bytes
};

std::vector<Call> gCalls;
// Returned by both callbacks. SetUp puts it back to MB_ENOERR, so a test that changes it need not
// restore it.
eMBErrorCode gResult = MB_ENOERR;

eMBErrorCode record(char table, UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    // The coil count is rounded up to whole bytes: 9 coils give (9 + 7) / 8 = 2.
    const std::size_t bytes = table == 'h' ? 2u * n : (n + 7u) / 8u;
    Call c{table, address, n, mode, {}};
    // A write is copied out of the request for later comparison. A read gets a predictable answer:
    // registers from 100 on become 0, 100, 0, 101 and so on, with only the low byte of the number
    // kept. Coil bytes are all ones, even past the requested count, so that a test can tell
    // whether the dispatcher clears the unused bits.
    if (mode == MB_REG_WRITE)
        c.data.assign(buf, buf + bytes);
    else
        for (std::size_t i = 0; i < bytes; ++i)
            buf[i] = table == 'h' ? static_cast<UCHAR>(i % 2 ? address + i / 2 : 0) : 0xFF;
    // Recorded whatever gResult says, so a call that is answered with an error still shows up.
    gCalls.push_back(c);
    return gResult;
}

}  // namespace

extern "C" eMBErrorCode eMBRegHoldingCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    return record('h', buf, address, n, mode);
}

extern "C" eMBErrorCode eMBRegCoilsCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    return record('c', buf, address, n, mode);
}

namespace {

using Bytes = std::vector<UCHAR>;

Bytes dispatch(const Bytes& req)
{
    UCHAR rsp[MB_PDU_MAX];
    // A recognisable filler: a byte counted in the answer but never written shows up as 0xEE.
    std::memset(rsp, 0xEE, sizeof rsp);
    const int n = iMBDispatchPDU(req.data(), static_cast<int>(req.size()), rsp);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, MB_PDU_MAX);
    return Bytes(rsp, rsp + n);
}

// Packs 16-bit values high byte first, as the PDU carries them: 0x1234 becomes 0x12, 0x34.
Bytes words(std::initializer_list<unsigned> w)
{
    Bytes b;
    for (unsigned v : w) {
        b.push_back(static_cast<UCHAR>(v >> 8));
        b.push_back(static_cast<UCHAR>(v & 0xFF));
    }
    return b;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DispatchTest : public ::testing::Test
{
protected:
    // Only the recorder's state is reset here; slave ID and handler registrations made by a test
    // are not undone.
    void SetUp() override
    {
        gCalls.clear();
        gResult = MB_ENOERR;
    }
};

TEST_F(DispatchTest, ReportSlaveId)
{
    const UCHAR extra[] = {0x00};
    ASSERT_EQ(eMBSetSlaveID(14, 0xFF, extra, 1), MB_ENOERR);
    // The byte count 3 covers the ID 14 (0x0E), the 0xFF and the one extra byte.
    EXPECT_EQ(dispatch({0x11}), (Bytes{0x11, 0x03, 0x0E, 0xFF, 0x00}));
    EXPECT_TRUE(gCalls.empty());
}

// One request and what must come of it. With table 0 the request has to be turned down before any
// callback runs.
struct Case
{
    const char* what;
    Bytes request;
    Bytes answer;          // empty: only the exception byte is checked
    int exceptionCode;     // 0: no exception
    char table;            // callback expected, 0 none
    unsigned address;
    unsigned count;
};

TEST_F(DispatchTest, RequestsAndAnswers)
{
    // Limits are tried on both sides: 123 registers make 246 data bytes and pass, 124 are refused;
    // 1968 coils pass, 1969 are refused. PDU address 65535 would be register 65536, which no
    // longer fits a USHORT, hence exception 2. For 9 coils the callback supplies 0xFF, 0xFF and
    // the answer must hold 0xFF, 0x01.
    const std::vector<Case> cases = {
        {"read 3 at PDU 99 asks for register 100", cat({0x03}, words({99, 3})),
         cat({0x03, 6}, words({100, 101, 102})), 0, 'h', 100, 3},
        {"read 125", cat({0x03}, words({0, 125})), {}, 0, 'h', 1, 125},
        {"read 126", cat({0x03}, words({0, 126})), {}, 3, 0, 0, 0},
        {"read 0", cat({0x03}, words({0, 0})), {}, 3, 0, 0, 0},
        {"read past 65535", cat({0x03}, words({65535, 1})), {}, 2, 0, 0, 0},
        {"read with a short PDU", {0x03, 0x00, 0x01}, {}, 3, 0, 0, 0},
        {"write single", cat({0x06}, words({9, 0x1234})), cat({0x06}, words({9, 0x1234})), 0, 'h', 10, 1},
        {"write 123", cat(cat({0x10}, words({0, 123})), cat({246}, Bytes(246, 1))), cat({0x10}, words({0, 123})),
         0, 'h', 1, 123},
        {"write 124", cat(cat({0x10}, words({0, 124})), cat({248}, Bytes(248, 1))), {}, 3, 0, 0, 0},
        {"write with a wrong byte count", cat(cat({0x10}, words({0, 2})), {3, 1, 2, 3}), {}, 3, 0, 0, 0},
        {"read/write: read 125, write 121", cat(cat({0x17}, words({0, 125, 10, 121})), cat({242}, Bytes(242, 7))),
         {}, 0, 'h', 1, 125},
        {"read/write: write 122", cat(cat({0x17}, words({0, 1, 10, 122})), cat({244}, Bytes(244, 7))), {}, 3, 0,
         0, 0},
        {"read/write: read 126", cat(cat({0x17}, words({0, 126, 10, 1})), {2, 0, 1}), {}, 3, 0, 0, 0},
        {"read coils 2000", cat({0x01}, words({0, 2000})), {}, 0, 'c', 1, 2000},
        {"read coils 2001", cat({0x01}, words({0, 2001})), {}, 3, 0, 0, 0},
        {"read 9 coils: the last byte's unused bits are 0", cat({0x01}, words({4, 9})), {0x01, 2, 0xFF, 0x01}, 0,
         'c', 5, 9},
        {"write coil on", cat({0x05}, words({0, 0xFF00})), cat({0x05}, words({0, 0xFF00})), 0, 'c', 1, 1},
        {"write coil off", cat({0x05}, words({0, 0x0000})), cat({0x05}, words({0, 0x0000})), 0, 'c', 1, 1},
        {"write coil 0x0001", cat({0x05}, words({0, 0x0001})), {}, 3, 0, 0, 0},
        {"write 1968 coils", cat(cat({0x0F}, words({0, 1968})), cat({246}, Bytes(246, 0x55))),
         cat({0x0F}, words({0, 1968})), 0, 'c', 1, 1968},
        {"write 1969 coils", cat(cat({0x0F}, words({0, 1969})), cat({247}, Bytes(247, 0x55))), {}, 3, 0, 0, 0},
        {"read discrete inputs", cat({0x02}, words({0, 1})), {}, 1, 0, 0, 0},
        {"read input registers", cat({0x04}, words({0, 1})), {}, 1, 0, 0, 0},
        {"an unknown code", {0x2B, 0x0E, 0x01, 0x00}, {}, 1, 0, 0, 0},
        {"an exception code as request", {0x83, 0x00}, {}, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // SetUp runs once per test, not per case, so calls left from the previous case are dropped
        // here.
        gCalls.clear();
        const Bytes got = dispatch(c.request);
        ASSERT_FALSE(got.empty()) << c.what;
        if (c.exceptionCode) {
            // An exception answer is the function code with its top bit set, then the exception
            // code: 0x03 gives 0x83. A request of 0x83 keeps its code.
            EXPECT_EQ(got, (Bytes{static_cast<UCHAR>((c.request[0] & 0x7F) | 0x80),
                                  static_cast<UCHAR>(c.exceptionCode)}))
                << c.what;
        } else {
            EXPECT_EQ(got[0], c.request[0]) << c.what;
            if (!c.answer.empty()) {
                EXPECT_EQ(got, c.answer) << c.what;
            }
        }
        if (c.table) {
            ASSERT_FALSE(gCalls.empty()) << c.what;
            // Read/write makes two calls with the read last, so those cases expect the read's
            // range.
            const Call& last = gCalls.back();
            EXPECT_EQ(last.table, c.table) << c.what;
            EXPECT_EQ(last.address, c.address) << c.what;
            EXPECT_EQ(last.count, c.count) << c.what;
        } else {
            EXPECT_TRUE(gCalls.empty()) << c.what;
        }
    }
}

TEST_F(DispatchTest, ReadWriteWritesFirstThenReads)
{
    // Reads 2 registers at PDU address 19 and writes one at 9, so the callbacks see 20 and 10.
    const Bytes got = dispatch(cat(cat({0x17}, words({19, 2, 9, 1})), cat({2}, words({0xBEEF}))));
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[0].mode, MB_REG_WRITE);
    EXPECT_EQ(gCalls[0].address, 10u);
    EXPECT_EQ(gCalls[0].data, words({0xBEEF}));
    EXPECT_EQ(gCalls[1].mode, MB_REG_READ);
    EXPECT_EQ(gCalls[1].address, 20u);
    EXPECT_EQ(got, cat({0x17, 4}, words({20, 21})));
}

TEST_F(DispatchTest, WrittenDataReachesTheCallback)
{
    // Ten coils in two bytes, lowest bit first: 0x05 switches on coils 1 and 3, 0x02 coil 10.
    dispatch(cat(cat({0x0F}, words({0, 10})), {2, 0x05, 0x02}));
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].data, (Bytes{0x05, 0x02}));
    gCalls.clear();
    dispatch(cat({0x05}, words({3, 0xFF00})));
    ASSERT_EQ(gCalls.size(), 1u);
    // The callback gets a single packed bit, not the 0xFF00 of the request.
    EXPECT_EQ(gCalls[0].data, (Bytes{0x01}));
}

TEST_F(DispatchTest, CallbackResultsBecomeExceptions)
{
    const struct
    {
        eMBErrorCode result;
        int exception;
    } table[] = {{MB_ENOREG, 2}, {MB_ETIMEDOUT, 6}, {MB_EIO, 4}, {MB_EINVAL, 4}, {MB_EPORTERR, 4}};
    for (const auto& t : table) {
        gResult = t.result;
        // Both a read and a write are tried, since each has to turn the callback's result into an
        // exception.
        EXPECT_EQ(dispatch(cat({0x03}, words({0, 1}))), (Bytes{0x83, static_cast<UCHAR>(t.exception)})) << t.result;
        EXPECT_EQ(dispatch(cat({0x05}, words({0, 0}))), (Bytes{0x85, static_cast<UCHAR>(t.exception)})) << t.result;
    }
}

// A custom handler works in place: frame[0] is the function code, and the length it sets counts
// that byte too.
eMBException echoTwice(UCHAR* frame, USHORT* len)
{
    frame[1] = static_cast<UCHAR>(frame[1] * 2);
    *len = 2;
    return MB_EX_NONE;
}

TEST_F(DispatchTest, SwitchedOffAndCustomCodes)
{
    // Nothing here registers 0x0F again, so the tests that send it stand above this one; gtest
    // runs a suite in declaration order by default.
    ASSERT_EQ(eMBRegisterCB(0x0F, nullptr), MB_ENOERR);
    EXPECT_EQ(dispatch(cat(cat({0x0F}, words({0, 1})), {1, 1})), (Bytes{0x8F, 0x01}));
    EXPECT_TRUE(gCalls.empty());
    ASSERT_EQ(eMBRegisterCB(0x41, echoTwice), MB_ENOERR);
    EXPECT_EQ(dispatch({0x41, 21}), (Bytes{0x41, 42}));
    EXPECT_EQ(eMBRegisterCB(0, nullptr), MB_EINVAL);
    // Codes from 0x80 up carry the bit that marks an exception answer, so they cannot be
    // registered.
    EXPECT_EQ(eMBRegisterCB(0x80, nullptr), MB_EINVAL);
    // Other codes are untouched.
    EXPECT_EQ(dispatch(cat({0x03}, words({0, 1})))[0], 0x03);
}

// Relies on no test in this program having initialised the stack successfully.
TEST_F(DispatchTest, StateChecks)
{
    // Not initialised: nothing to enable, polling reports the state at once.
    EXPECT_EQ(eMBEnable(), MB_EILLSTATE);
    EXPECT_EQ(eMBDisable(), MB_EILLSTATE);
    EXPECT_EQ(eMBInit(MB_RTU, 1, "/dev/null", 9600, MB_PAR_NONE, MB_STOPBITS_1), MB_EINVAL);  // TCP build
}

}  // namespace
