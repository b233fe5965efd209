// Packing parameters into the output image and unpacking the input image.

#include "ParamFixture.h"
#include "ProcessDataMapping.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One state byte shared by all the test parameters of this file.
uint8_t gState;

// Test parameters with data of their own: a u32, eight single bits, a u16,
// a float (substitute 1.5), and one without substitute values.
uint32_t vU32;
// Each limit array holds the lower limit, the upper limit and the substitute value, in this order.
// The substitute here is 0x01020304.
const uint32_t lU32[3] = {0, UINT32_MAX, 0x01020304};
uint8_t vBits[8];
const uint8_t lBit[3] = {0, 1, 1};
uint16_t vU16;
const uint16_t lU16[3] = {0, UINT16_MAX, 0xBEEF};
float vFloat;
const float lFloat[3] = {-1e9f, 1e9f, 1.5f};
uint8_t vKeep;
// The substitute 9 must not show up anywhere, because pKeep is flagged as exempt from substitutes.
const uint8_t lKeep[3] = {0, 255, 9};
uint8_t vNibble;
const uint8_t lNibble[3] = {0, 15, 0};
uint8_t vString[4];
const uint8_t lString[3] = {0x20, 0x7A, 0};

// The third field points to the storage and the fifth is the number of elements, 1 here and 4 for
// the text. The eighth holds the element flags, and the limit array follows two fields later.
const PARAM_DATA_T pU32 = {1, "u32", &vU32, 6, 1, 3, 0xFFFFFFFF, 0, 0, lU32, nullptr, &gState};
// Each bit parameter has a whole byte of storage, so building an image has to gather eight
// separate bytes into one.
#define BIT(i) {10u + i, "bit", &vBits[i], 20, 1, 3, 0xFFFFFFFF, 0, 0, lBit, nullptr, &gState}
const PARAM_DATA_T pBits[8] = {BIT(0), BIT(1), BIT(2), BIT(3), BIT(4), BIT(5), BIT(6), BIT(7)};
const PARAM_DATA_T pU16 = {2, "u16", &vU16, 4, 1, 3, 0xFFFFFFFF, 0, 0, lU16, nullptr, &gState};
const PARAM_DATA_T pFloat = {3, "float", &vFloat, 10, 1, 3, 0xFFFFFFFF, 0, 0, lFloat, nullptr, &gState};
const PARAM_DATA_T pKeep = {4, "keep", &vKeep, 0, 1, 3, 0xFFFFFFFF, PARAM_ELEMENT_NO_SUBSTITUTE, 0, lKeep, nullptr,
                            &gState};
const PARAM_DATA_T pNibble = {5, "nibble", &vNibble, 23, 1, 3, 0xFFFFFFFF, 0, 0, lNibble, nullptr, &gState};
// A parameter that cannot be mapped; FailuresAndTheirCodes uses it to have a registration refused.
const PARAM_DATA_T pString = {6, "text", vString, 14, 4, 3, 0xFFFFFFFF, 0, 0, lString, nullptr, &gState};

// Each test registers a mapping, number 1 for building the output image and number 0 for
// distributing the input image, and then runs the pass on its own app structure. The byte-swap
// switch and the safe-value flag are globals outside that structure, so tests set the switch
// themselves before they depend on a byte order.
class ProcessDataMappingTest : public paramtest::ParamFixture
{
protected:
    void SetUp() override
    {
        ParamFixture::SetUp();
        NETX_USER_PD_Init();
        vU32 = 0x11223344;
        std::fill(std::begin(vBits), std::end(vBits), 0);
        vU16 = 0xA1B2;
        vFloat = 0;
        vKeep = 0;
        vNibble = 0;
        // A copy, so that the image pointers and lengths set here do not change the global
        // application. The pointers lead into this fixture's arrays.
        app = netX_app_tApp;
        // A time limit of 0 is refused with 0xE0000005, so it has to be set before any pass.
        app.ulProcessingTimeLimitMs = 1000;
        app.pbOutputImage = out;
        app.ulOutputLength = sizeof out;
        app.pbInputImage = in;
        app.ulInputLength = sizeof in;
        // The filler 0xEE shows which output bytes a build has left alone.
        std::fill(std::begin(out), std::end(out), 0xEE);
        std::fill(std::begin(in), std::end(in), 0);
    }
    static const PARAM_DATA_T* padding(uint32_t bits)
    {
        // The padding parameters have consecutive ids by width, starting at 0x3E8 for one bit.
        // Four bits give 0x3E8 + 3 = 0x3EB.
        return byId(0x3E8 + bits - 1);
    }
    NETX_APP_T app;
    uint8_t out[16];
    uint8_t in[16];
};

TEST_F(ProcessDataMappingTest, WordsBitsAndAWordMakeSevenBytes)
{
    vBits[0] = 1;
    vBits[3] = 1;
    vBits[7] = 1;
    // 32 bits, eight single bits and 16 bits make 56 bits, which is exactly the 7 bytes set as the
    // output length.
    std::vector<NETX_USER_PD_MAPPING_T> m{{&pU32, 32}};
    for (const PARAM_DATA_T& b : pBits)
        m.push_back({&b, 1});
    m.push_back({&pU16, 16});
    // A null parameter ends the list; no count is passed to the registration.
    m.push_back({nullptr, 0});
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(1, m.data(), 1000), 0u);
    app.ulOutputLength = 7;
    for (uint32_t swap : {1u, 0u}) {
        SCOPED_TRACE(swap);
        netX_user_pd_btByteSwap = swap;
        EXPECT_EQ(NETX_USER_PD_BuildOutputImage(&app), 0u);
        // The first mapped bit is the lowest one, so bits 0, 3 and 7 give 0x01 + 0x08 + 0x80 =
        // 0x89. The swap turns the u32 and the u16 round but leaves this byte as it is.
        const std::vector<uint8_t> big{0x11, 0x22, 0x33, 0x44, 0x89, 0xA1, 0xB2};
        const std::vector<uint8_t> little{0x44, 0x33, 0x22, 0x11, 0x89, 0xB2, 0xA1};
        EXPECT_EQ(std::vector<uint8_t>(out, out + 7), swap ? big : little);
        EXPECT_EQ(out[7], 0xEE) << "nothing beyond the image";
    }
}

TEST_F(ProcessDataMappingTest, AByteAlignedValueAfterSomeBitsStartsAtTheNextByte)
{
    // Three bit fields, then a u32 and a u16: the bits keep byte 0.
    vBits[0] = 1;
    vBits[2] = 1;
    const NETX_USER_PD_MAPPING_T m[] = {{&pBits[0], 1}, {&pBits[1], 1}, {&pBits[2], 1}, {&pU32, 32}, {&pU16, 16},
                                        {nullptr, 0}};
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(1, m, 1000), 0u);
    // The same list is registered for both directions, because each direction keeps its own
    // mapping.
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(0, m, 1000), 0u);
    netX_user_pd_btByteSwap = 1;
    app.ulOutputLength = 7;
    EXPECT_EQ(NETX_USER_PD_BuildOutputImage(&app), 0u);
    // Bits 0 and 2 give 0x05. The five unused bits of byte 0 are skipped, so the u32 takes bytes 1
    // to 4 and the u16 bytes 5 and 6.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
              (std::vector<uint8_t>{0x05, 0x11, 0x22, 0x33, 0x44, 0xA1, 0xB2, 0xEE}));
    // The same layout read back.
    const uint8_t image[7] = {0x06, 0xCA, 0xFE, 0xBA, 0xBE, 0x12, 0x34};
    std::copy(std::begin(image), std::end(image), in);
    app.ulInputLength = 7;
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 0, 0), 0u);
    EXPECT_EQ(std::vector<uint8_t>(vBits, vBits + 3), (std::vector<uint8_t>{0, 1, 1}));
    EXPECT_EQ(vU32, 0xCAFEBABEu);
    EXPECT_EQ(vU16, 0x1234u);
}

TEST_F(ProcessDataMappingTest, PaddingBitsShiftTheNextValue)
{
    const NETX_USER_PD_MAPPING_T m[] = {{padding(8), 8}, {&pU32, 32}, {nullptr, 0}};
    // 8 padding bits as a bit field are 8 bits of the current byte; as a
    // byte-aligned entry padding takes no room.
    const NETX_USER_PD_MAPPING_T bits[] = {{padding(4), 4}, {padding(4), 4}, {&pU32, 32}, {nullptr, 0}};
    for (const NETX_USER_PD_MAPPING_T* map : {bits}) {
        ASSERT_EQ(NETX_USER_PD_RegisterMapping(1, map, 1000), 0u);
        netX_user_pd_btByteSwap = 1;
        EXPECT_EQ(NETX_USER_PD_BuildOutputImage(&app), 0u);
        // Two 4-bit paddings fill byte 0, so the u32 lies in bytes 1 to 4.
        EXPECT_EQ(out[1], 0x11);
        EXPECT_EQ(out[4], 0x44);
    }
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(1, m, 1000), 0u);
    EXPECT_EQ(NETX_USER_PD_BuildOutputImage(&app), 0u);
    // The single 8-bit padding entry takes no room, so here the u32 starts at byte 0.
    EXPECT_EQ(out[0], 0x11);
}

TEST_F(ProcessDataMappingTest, SubstitutesSetTheSafeFlagAndNormalValuesClearIt)
{
    const NETX_USER_PD_MAPPING_T m[] = {{&pFloat, 32}, {&pNibble, 4}, {padding(4), 4}, {&pU16, 16}, {nullptr, 0}};
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(0, m, 1000), 0u);
    netX_user_pd_btByteSwap = 1;
    // The second argument asks for substitute values and the third for the status-only pass. The
    // input image is all zero here, so the values found below can come only from the limit arrays.
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 1, 0), 0u);
    EXPECT_EQ(vFloat, 1.5f);
    EXPECT_EQ(vU16, 0xBEEF);
    EXPECT_EQ(netX_app_btSafeValuesActive, 1u);

    const float f = 2.25f;
    uint8_t fb[4];
    std::memcpy(fb, &f, 4);
    // With the swap on, the image holds the most significant byte first, so the bytes of the
    // host's little-endian float go in backwards.
    in[0] = fb[3];
    in[1] = fb[2];
    in[2] = fb[1];
    in[3] = fb[0];
    in[4] = 0xA7; // nibble 7, then padding
    in[5] = 0x12;
    in[6] = 0x34;
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 0, 0), 0u);
    EXPECT_EQ(vFloat, 2.25f);
    // The nibble is mapped first and takes the low half of 0xA7. The high half belongs to the
    // padding and is dropped.
    EXPECT_EQ(vNibble, 7);
    EXPECT_EQ(vU16, 0x1234);
    EXPECT_EQ(netX_app_btSafeValuesActive, 0u);
}

TEST_F(ProcessDataMappingTest, SubstitutesStartAtTheFirstParameterThatTakesThem)
{
    // The exempt parameter comes first, so one run has to take a value from the image for byte 0
    // and then a substitute for the next entry.
    const NETX_USER_PD_MAPPING_T m[] = {{&pKeep, 8}, {&pU16, 16}, {nullptr, 0}};
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(0, m, 1000), 0u);
    in[0] = 42;
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 1, 0), 0u);
    EXPECT_EQ(vKeep, 42) << "exempt from substitutes: the image's value";
    EXPECT_EQ(vU16, 0xBEEF);
}

TEST_F(ProcessDataMappingTest, AnEmptyInputStillSetsTheSafeFlag)
{
    const NETX_USER_PD_MAPPING_T m[] = {{&pU16, 16}, {nullptr, 0}};
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(0, m, 1000), 0u);
    // A length of 0 is a success with nothing to distribute, unlike an image that is merely too
    // short. The request for substitutes is still noted in the flag.
    app.ulInputLength = 0;
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 1, 0), 0u);
    EXPECT_EQ(vU16, 0xA1B2) << "nothing distributed";
    EXPECT_EQ(netX_app_btSafeValuesActive, 1u);
}

TEST_F(ProcessDataMappingTest, FailuresAndTheirCodes)
{
    // The second entry is the refused one, so the event log must name index 1.
    const NETX_USER_PD_MAPPING_T bad[] = {{&pU16, 16}, {&pString, 8}, {nullptr, 0}};
    EXPECT_EQ(NETX_USER_PD_RegisterMapping(1, bad, 1000), 0xE0150002u);
    EXPECT_EQ(netx_get_u32(netX_system_tEventLog[0].abEntry + NETX_LOG_DATA), 1u) << "the entry's index";
    const NETX_USER_PD_MAPPING_T good[] = {{&pU32, 32}, {&pU16, 16}, {nullptr, 0}};
    // In turn: a zero time limit, a direction other than 0 and 1, and a null list.
    EXPECT_EQ(NETX_USER_PD_RegisterMapping(1, good, 0), 0xE0000005u);
    EXPECT_EQ(NETX_USER_PD_RegisterMapping(2, good, 1000), 0xE0100009u);
    EXPECT_EQ(NETX_USER_PD_RegisterMapping(1, nullptr, 1000), 0xE0000001u);
    // The starting value 7 shows that both calls write the capacity, 100 for a known direction and
    // 0 for an unknown one.
    uint32_t cap = 7;
    EXPECT_EQ(NETX_USER_PD_GetMappingBuffer(1, &cap), netX_user_pd_atMappingBufferInputs);
    EXPECT_EQ(cap, 100u);
    EXPECT_EQ(NETX_USER_PD_GetMappingBuffer(3, &cap), nullptr);
    EXPECT_EQ(cap, 0u);

    ASSERT_EQ(NETX_USER_PD_RegisterMapping(1, good, 1000), 0u);
    // The mapping needs 6 bytes. With 5, the u32 fits in bytes 0 to 3, but the u16 would need
    // bytes 4 and 5, so not even its first byte may be written.
    app.ulOutputLength = 5;
    EXPECT_EQ(NETX_USER_PD_BuildOutputImage(&app), 0xE0150000u);
    EXPECT_EQ(out[4], 0xEE) << "nothing written past the image";
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(0, good, 1000), 0u);
    app.ulInputLength = 5;
    vU16 = 0;
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 0, 0), 0xE0150001u);
    EXPECT_EQ(vU16, 0) << "not read past the image";
    EXPECT_EQ(netX_app_btSafeValuesActive, 0u);
    // The length is checked in a substitute run as well, although the values do not come from the
    // image.
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 1, 0), 0xE0150001u);
    EXPECT_EQ(netX_app_btSafeValuesActive, 0u) << "a failed substitute run is not safe";
    EXPECT_EQ(NETX_USER_PD_BuildOutputImage(nullptr), 0xE0000001u);
    app.ulProcessingTimeLimitMs = 0;
    EXPECT_EQ(NETX_USER_PD_BuildOutputImage(&app), 0xE0000005u);
}

TEST_F(ProcessDataMappingTest, TheByteSwapSwitchFollowsItsParameter)
{
    uint32_t v = 1;
    // The switch is set through the ordinary parameter write, which has to carry the new value
    // over to the global.
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_WRITE, &v, 4, 0), 0u);
    EXPECT_EQ(netX_user_pd_btByteSwap, 1u);
    const NETX_USER_PD_MAPPING_T m[] = {{&pU16, 16}, {nullptr, 0}};
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(1, m, 1000), 0u);
    v = 0;
    EXPECT_EQ(PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_WRITE, &v, 4, 0), 0u);
    EXPECT_EQ(netX_user_pd_btByteSwap, 0u);
    // The mapping was registered while the swap was on. The order of the bytes follows the switch
    // at the time of the build, so no new registration is needed.
    EXPECT_EQ(NETX_USER_PD_BuildOutputImage(&app), 0u);
    EXPECT_EQ(out[0], 0xB2) << "little-endian";
    // 2 is refused, and the switch must still hold the 0 of the last accepted write.
    v = 2;
    EXPECT_NE(PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_WRITE, &v, 4, 0), 0u);
    EXPECT_EQ(netX_user_pd_btByteSwap, 0u) << "a refused write does not switch";
}

} // namespace

namespace {

uint16_t vStatus;
uint16_t vLate;
const uint16_t lStatus[3] = {0, UINT16_MAX, 0x0BAD};
// The status flag marks a parameter for the status-only pass. A normal pass treats it like any
// other parameter.
const PARAM_DATA_T pStatus = {7, "status", &vStatus, 4, 1, 3, 0xFFFFFFFF, PARAM_ELEMENT_STATUS, 0, lStatus, nullptr,
                              &gState};
const PARAM_DATA_T pLate = {8, "late", &vLate, 4, 1, 3, 0xFFFFFFFF, PARAM_ELEMENT_STATUS, 0, lStatus, nullptr,
                            &gState};

TEST_F(ProcessDataMappingTest, TheStatusOnlyPassWritesOnlyStatusParameters)
{
    // u32, 8 padding bits (no room), the status u16, then a status u16 that
    // lies beyond a 6-byte image.
    const NETX_USER_PD_MAPPING_T m[] = {
        {&pU32, 32}, {padding(8), 8}, {&pStatus, 16}, {&pLate, 16}, {nullptr, 0}};
    ASSERT_EQ(NETX_USER_PD_RegisterMapping(0, m, 1000), 0u);
    const uint8_t image[6] = {1, 2, 3, 4, 0x34, 0x12};
    std::copy(std::begin(image), std::end(image), in);
    app.ulInputLength = 6;
    vStatus = 0;
    vLate = 0x7777;
    netX_user_pd_btByteSwap = 1;
    // The flag is set beforehand, so that a pass that cleared it would be noticed.
    netX_app_btSafeValuesActive = 1;
    // The status-only pass returns 0 although pLate does not fit; the normal pass below reports
    // the same image as too short.
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 0, 1), 0u);
    EXPECT_EQ(vU32, 0x11223344u) << "not a status parameter";
    // The bytes 0x34, 0x12 are read as 0x1234 here even with the swap on, whereas the normal pass
    // swaps them to 0x3412.
    EXPECT_EQ(vStatus, 0x1234u) << "its bytes as they are in the image";
    EXPECT_EQ(vLate, 0x7777u) << "beyond the image";
    EXPECT_EQ(netX_app_btSafeValuesActive, 1u) << "the pass leaves the flag";
    // The normal pass writes every parameter and clears the flag.
    EXPECT_EQ(NETX_USER_PD_DistributeInputImage(&app, 0, 0), NETX_E_PD_INPUT_SHORT);
    // The short image is reported, yet the entries that lie fully inside it have been written.
    EXPECT_EQ(vU32, 0x01020304u);
    EXPECT_EQ(vStatus, 0x3412u);
    EXPECT_EQ(netX_app_btSafeValuesActive, 0u);
}

} // namespace
