// The parameter store: its operations, limits, access states and the shipped
// table.

#include "ParamFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using paramtest::ParamFixture;

class ParamStoreTest : public ParamFixture
{
protected:
    // Reads all 240 bytes, since a shorter buffer is refused. The length is bounded by strnlen
    // because a name that fills the field has no NUL.
    static std::string station()
    {
        char buf[240] = {};
        EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETNameOfStation, 0, PARAM_OP_READ, buf, 240, 0), 0u);
        return std::string(buf, strnlen(buf, 240));
    }
};

TEST_F(ParamStoreTest, TheShippedTablePassesTheStartUpCheck)
{
    EXPECT_EQ(PARAM_APP_ValidateParameterList(), 0u);
    EXPECT_EQ(param_app_ulNoOfParamListEntries, 293u);
    // Warnings are left out of the sum, so the check may log some and still pass.
    EXPECT_EQ(netX_system_tEventLogStatus.ulErrors + netX_system_tEventLogStatus.ulInformations, 0u);
    EXPECT_EQ(param_user_bAccessState, PARAM_STATE_VALIDATED);
}

TEST_F(ParamStoreTest, TheListHoldsTheParametersInTheirOrder)
{
    uint32_t n = 0;
    const PARAM_DATA_T* const* list = PARAM_USER_GetParameterList(&n);
    ASSERT_EQ(n, 293u);
    EXPECT_EQ(list[2], &PARAM_USER_tByteSwapState);
    EXPECT_EQ(list[40], &PARAM_USER_tSYSTEM_STATE);
    // The last 252 entries, list indexes 41 to 292, have consecutive ids from 0x40018001 to
    // 0x400180FC. The first 220 are floats, up to 0x400180DC; from 0x400180DD on they are doubles.
    for (uint32_t k = 0; k < 252; ++k) {
        EXPECT_EQ(list[41 + k]->ulId, 0x40018001u + k);
        EXPECT_EQ(list[41 + k]->ulDataType, k < 220 ? PARAM_DT_FLOAT : PARAM_DT_DOUBLE) << k;
        EXPECT_EQ(list[41 + k]->usAccessFlags, PARAM_ACCESS_READ);
    }
    // Names are compared byte for byte, trailing blanks and odd spellings included.
    struct Name
    {
        uint32_t id;
        const char* name;
    } names[] = {
        {0x40018001, "System voltage"},
        {0x4001801A, "Apparent power phase 2 (L2 \u2013 N) "},
        {0x40018021, "Voltage U1N: Content 3rd harmonic"},
        {0x4001802A, "Voltage U1N: Content 21th harmonic"},
        {0x4001808C, "Current I3: Content 25th harmonic"},
        {0x40018094, "Total Demand Distortion current I2 "},
        {0x400180C0, "Trend Mean-value P, quadrant I+IV"},
        {0x400180DC, "Trend Config. mean-value 12"},
        {0x400180E4, "Reactive energy QIII+IV, low tariff"},
        {0x400180FC, "User-defined meter 12, low tariff"},
        {0x000003EF, "Padding Bit 8"},
        {0x0B00001C, "SWVersionApplication"},
    };
    for (const Name& c : names) {
        const PARAM_DATA_T* p = byId(c.id);
        ASSERT_NE(p, nullptr) << std::hex << c.id;
        const char* got = nullptr;
        // This operation stores a pointer to the name, so the buffer is the pointer variable
        // itself and the size is that of a pointer.
        EXPECT_EQ(PARAM_USER_Parameter(p, 0, PARAM_OP_GET_NAME, &got, sizeof got, 0), 0u);
        EXPECT_STREQ(got, c.name);
    }
}

TEST_F(ParamStoreTest, InitialValues)
{
    EXPECT_EQ(station(), "lb6100lb8100hx7400");
    uint32_t u = 0;
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETApplicationTimeout, 0, PARAM_OP_READ, &u, 4, 0), 0u);
    EXPECT_EQ(u, 350000u);
    EXPECT_EQ(PARAM_USER_Parameter(byId(0x0B00001C), 0, PARAM_OP_READ, &u, 4, 0), 0u);
    EXPECT_EQ(u, 0x01000711u);
    // The default is kept apart from the current value: the shipped table holds 350000 here, while
    // a return to the default gives 3000.
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETApplicationTimeout, 0, PARAM_OP_READ_DEFAULT, &u, 4, 0), 0u);
    EXPECT_EQ(u, 3000u);
    uint8_t mac[6] = {};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETChassisMacAddress, i, PARAM_OP_READ, mac + i, 1, 0), 0u);
    EXPECT_EQ(mac[0], 0x02);
    EXPECT_EQ(mac[5], 0x01);
}

// One write and its expected result. In the cases below source 0 is a write from outside and 99
// one from the application.
struct WriteCase
{
    const char* what;
    const PARAM_DATA_T* param;
    uint32_t index;
    std::vector<uint8_t> value;
    uint16_t source;
    uint32_t result;
};

// Bytes in the host's own order, as the store takes them.
std::vector<uint8_t> u32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

std::vector<uint8_t> f32(float v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Pads to the full 240 bytes, because a string parameter is written whole. The text must not be
// longer than that.
std::vector<uint8_t> name(const std::string& s)
{
    std::vector<uint8_t> b(240, 0);
    std::memcpy(b.data(), s.data(), s.size());
    return b;
}

TEST_F(ParamStoreTest, WritesByTheirEdgeCases)
{
    const PARAM_DATA_T* voltage = byId(0x40018001);
    // Limits are inclusive (3000 passes, 2000 does not) and apply to each character of a string:
    // the tilde and the UTF-8 bytes lie above the range, 0x1F below it. NaN passes both limits, as
    // its comparisons are false. The UTF-8 literal is split because the escape \x9f would
    // otherwise take in the following e as another hex digit.
    const WriteCase cases[] = {
        {"byte swap from outside", &PARAM_USER_tByteSwapState, 0, u32(1), 0, 0},
        {"measured value from outside", voltage, 0, f32(230.f), 0, PARAM_I_NOT_PERMITTED},
        {"measured value from the application", voltage, 0, f32(230.f), 99, 0},
        {"IRT above its maximum", &PARAM_USER_tPROFINETSupportIRT, 0, u32(2), 0, PARAM_I_ABOVE_MAX},
        {"timeout below its minimum", &PARAM_USER_tPROFINETApplicationTimeout, 0, u32(2000), 0, PARAM_I_BELOW_MIN},
        {"timeout at its minimum", &PARAM_USER_tPROFINETApplicationTimeout, 0, u32(3000), 0, 0},
        {"station name with a tilde", &PARAM_USER_tPROFINETNameOfStation, 0, name("plc~1"), 0, PARAM_I_ABOVE_MAX},
        {"station name in UTF-8", &PARAM_USER_tPROFINETNameOfStation, 0, name("stra\xc3\x9f" "e"), 0,
         PARAM_I_ABOVE_MAX},
        {"station name with a control byte", &PARAM_USER_tPROFINETNameOfStation, 0, name("a\x1f"), 0,
         PARAM_I_BELOW_MIN},
        {"float NaN", voltage, 0, f32(std::numeric_limits<float>::quiet_NaN()), 99, 0},
        {"float +infinity", voltage, 0, f32(std::numeric_limits<float>::infinity()), 99, PARAM_I_ABOVE_MAX},
        {"float -infinity", voltage, 0, f32(-std::numeric_limits<float>::infinity()), 99, PARAM_I_BELOW_MIN},
        {"MAC element 6", &PARAM_USER_tPROFINETChassisMacAddress, 6, {0x10}, 99, PARAM_I_INDEX},
        {"read-only stack version from outside", &PARAM_USER_tSWVersionStack, 0, u32(5), 0, PARAM_I_NOT_PERMITTED},
        {"padding bit 3 above 7", byId(0x3EA), 0, {8}, 0, PARAM_I_ABOVE_MAX},
        {"padding bit 3 at 7", byId(0x3EA), 0, {7}, 0, 0},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the event log for each case, so entry 0 below belongs to this write and an
        // accepted write leaves no code.
        NETX_SYSTEM_Init();
        const uint32_t bytes = paramtest::storageBytes(c.param);
        const uint8_t* v = static_cast<const uint8_t*>(c.param->pvValue);
        // Covers the whole storage, not just the element written, so a stray write to a
        // neighbouring element of a refused case would show too.
        const std::vector<uint8_t> before(v, v + bytes);
        std::vector<uint8_t> buf = c.value;
        EXPECT_EQ(PARAM_USER_Parameter(c.param, c.index, PARAM_OP_WRITE, buf.data(), uint32_t(buf.size()), c.source),
                  c.result);
        const std::vector<uint8_t> after(v, v + bytes);
        if (c.result != 0) {
            EXPECT_EQ(after, before) << "a refused write keeps the old value";
            // A refused write leaves the access state at in progress; none of the finished states
            // is set.
            EXPECT_EQ(param_user_bAccessState, PARAM_STATE_IN_PROGRESS);
            EXPECT_EQ(lastLoggedCode(), c.result) << "recorded in the event log";
            EXPECT_EQ(netx_get_u32(netX_system_tEventLog[0].abEntry + NETX_LOG_DATA), c.param->ulId);
        } else {
            EXPECT_EQ(param_user_bAccessState, PARAM_STATE_CHANGED);
            EXPECT_EQ(lastLoggedCode(), 0u);
        }
    }
    // Each station name in the cases was refused, so the shipped one must still be there.
    EXPECT_EQ(station(), "lb6100lb8100hx7400");
}

TEST_F(ParamStoreTest, AccessStatesOfRepeatedWritesAndChecks)
{
    // Differs from the shipped 350000, so the first write is a change and the second, with the
    // same value, is not.
    uint32_t v = 4000;
    const PARAM_DATA_T* t = &PARAM_USER_tPROFINETApplicationTimeout;
    EXPECT_EQ(PARAM_USER_Parameter(t, 0, PARAM_OP_WRITE, &v, 4, 0), 0u);
    EXPECT_EQ(param_user_bAccessState, PARAM_STATE_CHANGED);
    EXPECT_EQ(PARAM_USER_Parameter(t, 0, PARAM_OP_WRITE, &v, 4, 0), 0u);
    EXPECT_EQ(param_user_bAccessState, PARAM_STATE_UNCHANGED);
    v = 5000;
    // A check compares with the stored 4000 and reports what a write would do, here a change,
    // without storing 5000.
    EXPECT_EQ(PARAM_USER_Parameter(t, 0, PARAM_OP_CHECK, &v, 4, 0), 0u);
    EXPECT_EQ(param_user_bAccessState, PARAM_STATE_CHANGED);
    uint32_t now = 0;
    PARAM_USER_Parameter(t, 0, PARAM_OP_READ, &now, 4, 0);
    EXPECT_EQ(now, 4000u) << "a check stores nothing";
    // Needs no buffer, since the value comes from the parameter's own default.
    EXPECT_EQ(PARAM_USER_Parameter(t, 0, PARAM_OP_SET_DEFAULT, nullptr, 0, 99), 0u);
    EXPECT_EQ(param_user_bAccessState, PARAM_STATE_DEFAULTED);
    PARAM_USER_Parameter(t, 0, PARAM_OP_READ, &now, 4, 0);
    EXPECT_EQ(now, 3000u);
    // NaN never equals the stored value: always a change.
    const PARAM_DATA_T* f = byId(0x40018002);
    float nan = std::numeric_limits<float>::quiet_NaN();
    PARAM_USER_Parameter(f, 0, PARAM_OP_WRITE, &nan, 4, 99);
    EXPECT_EQ(PARAM_USER_Parameter(f, 0, PARAM_OP_WRITE, &nan, 4, 99), 0u);
    EXPECT_EQ(param_user_bAccessState, PARAM_STATE_CHANGED);
}

TEST_F(ParamStoreTest, ReadsSizesAndAddressing)
{
    // The fill byte shows that a refused read leaves the buffer untouched.
    std::vector<uint8_t> buf(240, 0xEE);
    // 239 is one byte short of the name's 240; the read is refused and not cut short.
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETNameOfStation, 0, PARAM_OP_READ, buf.data(), 239, 0),
              PARAM_I_BUFFER_SMALL);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETNameOfStation, 7, PARAM_OP_READ, buf.data(), 240, 0), 0u)
        << "a string is addressed whole";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), "lb6100lb8100hx7400");
    EXPECT_EQ(buf[239], 0) << "all 240 bytes, NUL padding included";
    // Index 0 of an array gives the size of the whole (6 for the MAC address), a higher index that
    // of one element (1). The size comes back in a single byte, which 240 still fits.
    struct SizeCase
    {
        const PARAM_DATA_T* p;
        uint32_t index;
        uint8_t size;
    } sizes[] = {{&PARAM_USER_tPROFINETChassisMacAddress, 0, 6},
                 {&PARAM_USER_tPROFINETChassisMacAddress, 3, 1},
                 {&PARAM_USER_tPROFINETNameOfStation, 0, 240},
                 {&PARAM_USER_tPROFINETApplicationTimeout, 0, 4},
                 {byId(0x400180DD), 0, 8}};
    for (const SizeCase& c : sizes) {
        uint8_t s = 0;
        EXPECT_EQ(PARAM_USER_Parameter(c.p, c.index, PARAM_OP_GET_SIZE, &s, 1, 0), 0u);
        EXPECT_EQ(s, c.size) << c.p->pszName << " " << c.index;
    }
    uint8_t b = 0;
    // The six elements have the indexes 0 to 5, so 6 is the first one refused.
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETChassisMacAddress, 6, PARAM_OP_READ, &b, 1, 0),
              PARAM_I_INDEX);
    EXPECT_EQ(PARAM_USER_Parameter(nullptr, 0, PARAM_OP_READ, &b, 1, 0), PARAM_E_NULL);
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_READ, nullptr, 4, 0), PARAM_E_NULL);
    // Operation codes that are refused even to the application, source 99.
    for (uint32_t op : {1u, 5u, 13u, 22u})
        EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, op, &b, 4, 99), PARAM_I_NOT_PERMITTED) << op;
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_VALIDATE, nullptr, 0, 0),
              PARAM_I_NOT_PERMITTED)
        << "validate only for the application";
}

TEST_F(ParamStoreTest, DataTypeSizesAndBits)
{
    // Bits are eight times the size except for type 20, which fills a byte but counts as one bit.
    // Types 13, 15 and 28 have no size and give 0 for both.
    struct Case
    {
        uint32_t type, size, bits;
    } cases[] = {{0, 1, 8},   {3, 1, 8},   {4, 2, 16},  {5, 2, 16}, {6, 4, 32}, {9, 8, 64}, {10, 4, 32},
                 {11, 4, 32}, {12, 8, 64}, {13, 0, 0},  {14, 1, 8}, {15, 0, 0}, {20, 1, 1}, {27, 1, 8},
                 {28, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(PARAM_USER_GetDataTypeSize(c.type), c.size) << c.type;
        EXPECT_EQ(PARAM_USER_GetDataTypeBits(c.type), c.bits) << c.type;
    }
}

TEST_F(ParamStoreTest, CallbacksSeeBothPhasesAndTheRuntimeReceiverGetsWrites)
{
    // Static because the hook captures nothing; cleared below, since it outlives a run of the
    // test.
    static std::vector<std::pair<uint32_t, uint32_t>> seen;
    seen.clear();
    param_user_pfnRuntimeInfo = [](const PARAM_DATA_T* p, uint32_t, uint32_t op, void*, uint32_t, uint16_t,
                                   uint32_t phase) -> uint32_t {
        // Packs operation and phase into one number: a write, operation 10, gives 101 in phase 1
        // and 102 in phase 2.
        seen.emplace_back(p->ulId, op * 10 + phase);
        return 0;
    };
    uint32_t ip = 0x0A000001;
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETIpAddr, 0, PARAM_OP_WRITE, &ip, 4, 50), 0u);
    // The hook is global, so it is removed before the next test writes a parameter.
    param_user_pfnRuntimeInfo = nullptr;
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0x0B000008, 101}, {0x0B000008, 102}}));
}

} // namespace
