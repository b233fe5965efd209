// Registration, stack configuration, identity settings and the asset record
// against the chip simulator's PROFINET stack model.

#include "PnsFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pnstest::Bytes;
using pnstest::u32;

class PnsConfigTest : public pnstest::PnsFixture
{
protected:
    // Clears the whole field first, so that nothing of a longer earlier text remains behind the
    // new one. The text must fit the field; one that fills it has no terminator.
    void setText(const PARAM_DATA_T& p, const std::string& text)
    {
        std::memset(p.pvValue, 0, p.usNumberOfElements);
        std::memcpy(p.pvValue, text.data(), text.size());
    }
    // T decides how many bytes are written and must match the size of the parameter, which is why
    // the callers name it.
    template <typename T>
    void setValue(const PARAM_DATA_T& p, T v)
    {
        std::memcpy(p.pvValue, &v, sizeof v);
    }
    // Makes the first n pluggable rows fixed modules of their own slots.
    void fixRows(uint32_t n)
    {
        // Row 9 + i goes to slot 2 + i, behind slots 0 and 1 of the shipped fixed modules. With n
        // = 58 these are rows 9 to 66 in slots 2 to 59. A call with 0 changes nothing.
        for (uint32_t i = 0; i < n; ++i) {
            PNS_USER_MODULE_DATA_T& e = pns_user_tModuleData[9 + i];
            e.usPluggable = 0;
            e.ulSlot = 2 + i;
            e.ulSubslot = 1;
        }
    }
};

TEST_F(PnsConfigTest, ModuleTableAsGenerated)
{
    EXPECT_EQ(PNS_USER_GetModuleCount(0), 261u);
    EXPECT_EQ(PNS_USER_GetModuleTable(7), pns_user_tModuleData);
    EXPECT_EQ(PNS_USER_CheckModuleTable(), 0u);
    const PNS_USER_MODULE_DATA_T& first = pns_user_tModuleData[9];
    EXPECT_EQ(first.ptInputParam->ulId, 0x40018001u);
    EXPECT_EQ(first.ulModuleIdent, 0x210001u);
    EXPECT_EQ(first.usInputType, 9u);
    // Row 260 is the last of the 261 rows. Counted from row 9 it is number 252, or 0xFC, which
    // fits parameter numbers that run on without a gap from 0x40018001.
    EXPECT_EQ(pns_user_tModuleData[260].ptInputParam->ulId, 0x400180FCu);
    EXPECT_EQ(pns_user_tModuleData[260].usInputType, 16u);
    EXPECT_EQ(pns_user_tModuleData[5].ptRecordParam, &PARAM_USER_tSWVersionApplication);
    EXPECT_EQ(pns_user_tModuleData[8].ptInputParam, &PARAM_USER_tSYSTEM_STATE);
}

TEST_F(PnsConfigTest, RegistrationChecksTheTableFirst)
{
    EXPECT_EQ(PNS_APP_RegisterApplication(ch), 0u);
    EXPECT_EQ(stack.registrations, 1u);
    ASSERT_EQ(sent(0x2F10).size(), 1u);
    EXPECT_TRUE(sent(0x2F10)[0].empty()) << "header only";

    struct Case
    {
        const char* what;
        void (*spoil)(PNS_USER_MODULE_DATA_T&);
        uint32_t logged;
    };
    const Case cases[] = {
        {"zero input count", [](PNS_USER_MODULE_DATA_T& e) { e.ulInputCount = 0; }, 0xE0B00011u},
        {"zero record count", [](PNS_USER_MODULE_DATA_T& e) { e.ulRecordCount = 0; }, 0xE0B00011u},
        {"count differs from the parameter", [](PNS_USER_MODULE_DATA_T& e) { e.ulInputCount = 2; }, 0xE0B00012u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is put back at the end of each turn, so that every case meets a table with a
        // single fault.
        const PNS_USER_MODULE_DATA_T saved = pns_user_tModuleData[20];
        c.spoil(pns_user_tModuleData[20]);
        NETX_SYSTEM_Init();
        EXPECT_EQ(PNS_APP_RegisterApplication(ch), 0xE0B00010u);
        // The specific cause is logged first and the general refusal after it; only the general
        // code is returned.
        EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{c.logged, 0xE0B00010u}));
        // Still the one registration from the start of the test: the table is checked before
        // anything goes to the stack.
        EXPECT_EQ(stack.registrations, 1u) << "nothing sent";
        pns_user_tModuleData[20] = saved;
    }
    // The simulator keeps the confirmation back, so the call runs into its timeout and returns the
    // driver's code.
    chip.withhold.insert(0x2F10);
    EXPECT_EQ(PNS_APP_RegisterApplication(ch), static_cast<uint32_t>(CIFX_DEV_GET_NO_PACKET)) << "waited 5000 ms";
}

TEST_F(PnsConfigTest, ShippedConfigurationIsOnePacket)
{
    uint32_t in = 4, out = 0;
    // This test does not set up the mappings, so it sets the data lengths itself. They come back
    // at offsets 24 and 28 of the configuration.
    NETX_APP_SetProcessDataLength(1, &in);
    NETX_APP_SetProcessDataLength(0, &out);
    setValue<uint32_t>(PARAM_USER_tPROFINETVendorId, 0x1234);
    setValue<uint32_t>(PARAM_USER_tPROFINETDeviceId, 0x5678);
    // The name is set on purpose, so that the zero length at offset 32 shows it was left out and
    // not merely empty.
    setText(PARAM_USER_tPROFINETNameOfStation, "station-one");
    ASSERT_EQ(PNS_APP_SetConfiguration(ch), 0u);
    ASSERT_EQ(stack.configPackets.size(), 1u);
    EXPECT_EQ(stack.configExtensions[0], 0u);
    EXPECT_TRUE(stack.configurationComplete);
    const Bytes& d = stack.configPackets[0];
    // 600 bytes of head, 8 bytes for the one API group and 6 submodules of 40 bytes make 848.
    ASSERT_EQ(d.size(), 848u);
    EXPECT_EQ(u32(d, 0), 848u);
    EXPECT_EQ(u32(d, 4), 0x00020101u);
    EXPECT_EQ(u32(d, 8), 1000u);
    EXPECT_EQ(u32(d, 12), 0x1234u);
    EXPECT_EQ(u32(d, 16), 0x5678u);
    EXPECT_EQ(u32(d, 24), 4u) << "input data length";
    EXPECT_EQ(u32(d, 28), 0u) << "output data length";
    EXPECT_EQ(u32(d, 32), 0u) << "the name of station is never sent";
    EXPECT_EQ(d[36], 0);
    const std::string type = "LB6100 - LB8100 - HX7400";
    EXPECT_EQ(u32(d, 276), type.size());
    EXPECT_EQ(std::string(d.begin() + 280, d.begin() + 280 + type.size()), type);
    EXPECT_EQ(std::string(d.begin() + 520, d.begin() + 520 + type.size()), type);
    EXPECT_EQ(std::string(d.begin() + 548, d.begin() + 567), "ZENTOR OPT-PROFINET");
    EXPECT_EQ(netx_get_u16(d.data() + 580), 2u) << "hardware revision";
    EXPECT_EQ(netx_get_u16(d.data() + 582), 1u);
    EXPECT_EQ(d[588], 86) << "prefix 'V'";
    EXPECT_EQ(netx_get_u16(d.data() + 592), 1u) << "instance id";
    EXPECT_EQ(u32(d, 596), 1u) << "one API";
    EXPECT_EQ(u32(d, 600), 0u) << "API 0";
    EXPECT_EQ(u32(d, 604), 6u) << "six submodules";
    struct Sub
    {
        uint16_t slot, subslot;
        uint32_t module, submodule, in;
    };
    const Sub subs[] = {{0, 1, 1, 1, 0},          {0, 0xA, 1, 0x10, 0},       {0, 0x8000, 1, 0x100, 0},
                        {0, 0x8001, 1, 0x101, 0}, {0, 0x8002, 1, 0x102, 0}, {1, 1, 0x100001, 1, 4}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The submodules follow the group's 8 bytes at offset 608, 40 bytes apart. The last one, i
        // = 5, starts at 808 and is the only one with input data.
        const uint8_t* e = d.data() + 608 + 40 * i;
        EXPECT_EQ(netx_get_u16(e), subs[i].slot);
        EXPECT_EQ(netx_get_u16(e + 2), subs[i].subslot);
        EXPECT_EQ(netx_get_u32(e + 4), subs[i].module);
        EXPECT_EQ(netx_get_u32(e + 8), subs[i].submodule);
        EXPECT_EQ(netx_get_u32(e + 12), subs[i].in);
        EXPECT_EQ(netx_get_u32(e + 16), 0u);
        EXPECT_EQ(netx_get_u32(e + 20), 0u) << "output offset";
        EXPECT_EQ(netx_get_u32(e + 24), 0u) << "input offset: nothing before the system state";
    }
}

TEST_F(PnsConfigTest, FixedSubmodulesBeyondOnePacketAreCut)
{
    fixRows(58); // 6 + 58 = 64 fixed submodules, 3,168 bytes
    ASSERT_EQ(PNS_APP_SetConfiguration(ch), 0u);
    ASSERT_EQ(stack.configPackets.size(), 3u);
    // The sequence is marked 0x80 on the first packet, 0xC0 on the middle one and 0x40 on the
    // last. A configuration that fits one packet carries 0, as the test above shows.
    EXPECT_EQ(stack.configExtensions, (std::vector<uint32_t>{0x80, 0xC0, 0x40}));
    // The cuts fall between submodules: 608 + 23 * 40 = 1528, 38 * 40 = 1520 and 3 * 40 = 120.
    // Together they give the 64 submodules and the 3168 bytes.
    EXPECT_EQ(stack.configPackets[0].size(), 1528u) << "head, group and 23 submodules";
    EXPECT_EQ(stack.configPackets[1].size(), 1520u) << "38 submodules";
    EXPECT_EQ(stack.configPackets[2].size(), 120u) << "3 submodules";
    EXPECT_TRUE(stack.configurationComplete);
    ASSERT_EQ(stack.configuration.size(), 3168u);
    EXPECT_EQ(u32(stack.configuration, 604), 64u);
    // Input offsets run on over the packets: the system state, then 58 floats.
    const uint8_t* last = stack.configuration.data() + 608 + 40 * 63;
    // 57 floats and the 4 bytes of system state lie ahead of the last submodule, so its input
    // offset is 232 and its slot is 59.
    EXPECT_EQ(netx_get_u32(last + 24), 4u + 57 * 4);
    EXPECT_EQ(netx_get_u16(last), 2u + 57);

    NETX_SYSTEM_Init();
    // One row more makes 65 fixed submodules. This is refused as a whole before the first
    // fragment, so the stack never holds half a configuration.
    fixRows(59);
    const size_t before = stack.configPackets.size();
    EXPECT_EQ(PNS_APP_SetConfiguration(ch), 0xE0B00001u);
    EXPECT_EQ(stack.configPackets.size(), before) << "nothing sent";
}

TEST_F(PnsConfigTest, ConfigurationRefusals)
{
    // A first fragment refused by the stack ends the sequence with its status.
    fixRows(58);
    chip.answerStatus[0x1FE2] = 0xC0000099u;
    EXPECT_EQ(PNS_APP_SetConfiguration(ch), 0xC0000099u);
    // One packet alone: the remaining two fragments are not sent after the refusal.
    EXPECT_EQ(sent(0x1FE2).size(), 1u);
    chip.answerStatus.clear();

    // Without the 0x8002 head-station entry nothing is sent.
    fixRows(0);
    // Makes rows 9 to 66, the 58 fixed above, pluggable again, so that the table differs from the
    // shipped one in the head-station row changed next.
    for (uint32_t i = 9; i < 67; ++i)
        pns_user_tModuleData[i].usPluggable = 1;
    pns_user_tModuleData[4].ulSubslot = 0x8003;
    NETX_SYSTEM_Init();
    EXPECT_EQ(PNS_APP_SetConfiguration(ch), 0xE0B00006u);
    EXPECT_EQ(loggedCodes(), std::vector<uint32_t>{0xE0B00006u});
    // The count still stands at the one fragment from the first half of the test.
    EXPECT_EQ(sent(0x1FE2).size(), 1u);
}

TEST_F(PnsConfigTest, MoreThanFourApis)
{
    fixRows(4);
    for (uint32_t i = 0; i < 4; ++i)
        pns_user_tModuleData[9 + i].ulApi = 1 + i; // API groups 0, 1, 2, 3, 4
    // Together with API 0 of the shipped modules, the four new ones make five groups, one more
    // than allowed.
    EXPECT_EQ(PNS_APP_SetConfiguration(ch), 0xE0B00019u);
    EXPECT_TRUE(sent(0x1FE2).empty());
    // The fourth row now shares API 3 with the third. The groups then hold 6, 1, 1 and 2
    // submodules, ten in all.
    pns_user_tModuleData[12].ulApi = 3; // 0, 1, 2, 3: four groups
    ASSERT_EQ(PNS_APP_SetConfiguration(ch), 0u);
    const Bytes& d = stack.configPackets.back();
    EXPECT_EQ(u32(d, 0), 600u + 4 * 8 + 10 * 40);
    EXPECT_EQ(u32(d, 596), 4u);
    // Each group is an 8-byte head followed directly by its submodules. The second head lies
    // behind one head and six submodules, at 600 + 8 + 240 = 848.
    EXPECT_EQ(u32(d, 600 + 8 + 6 * 40), 1u) << "API of the second group";
    EXPECT_EQ(u32(d, 600 + 8 + 6 * 40 + 4), 1u) << "its one submodule";
    // Three heads and eight submodules come first, so this head is at 600 + 24 + 320 = 944.
    EXPECT_EQ(u32(d, 600 + 3 * 8 + 8 * 40), 3u) << "the last group";
    EXPECT_EQ(u32(d, 600 + 3 * 8 + 8 * 40 + 4), 2u);
}

// The start-up's order: registration, the fixed modules and their mappings,
// the configuration with the channel's re-initialisation, the settings.
TEST_F(PnsConfigTest, StartUpSequence)
{
    // Gives the simulated initialisation a duration, so the check for a running channel at the end
    // holds only if the start-up has waited it out.
    chip.channelInitMs = 300;
    ASSERT_EQ(PNS_APP_RegisterApplication(ch), 0u);
    ASSERT_EQ(PNS_APP_PlugFixedModules(), 0u);
    ASSERT_EQ(PNS_APP_SetupAllMappings(ch), 0u);
    ASSERT_EQ(PNS_APP_SetConfiguration(ch), 0u);
    ASSERT_EQ(PNS_APP_SetOemParameters(ch), 0u);
    std::vector<uint32_t> commands;
    for (const auto& p : chip.packets)
        commands.push_back(p.command());
    // One registration, one configuration packet and six settings. Plugging the fixed modules and
    // setting up the mappings send nothing of their own.
    EXPECT_EQ(commands, (std::vector<uint32_t>{0x2F10, 0x1FE2, 0x1FE8, 0x1FE8, 0x1FE8, 0x1FE8, 0x1FE8, 0x1FE8}));
    // Here the length results from the mappings and is not set by hand, so it would be wrong if
    // the configuration were sent before them.
    EXPECT_EQ(u32(stack.configuration, 24), 4u) << "input data: the system state";
    ASSERT_FALSE(chip.hostCos.empty());
    EXPECT_TRUE(chip.hostCos.back() & NETX_APP_COS_INITIALIZATION) << "the channel was re-initialised";
    EXPECT_TRUE(DEV_IsRunning(ch));
    EXPECT_TRUE(loggedCodes().empty());
}

TEST_F(PnsConfigTest, DeviceTypeFillingItsField)
{
    const std::string type = "ABCDEFGHIJKLMNOPQRSTUVWXY"; // 25 characters
    // The text takes all 25 bytes and leaves no room for a terminator, so the length must come
    // from the size of the field. The zero bytes at 305 and 545 show that nothing behind the field
    // is copied along.
    std::memcpy(PARAM_USER_tPROFINETDeviceType.pvValue, type.data(), 25);
    ASSERT_EQ(PNS_APP_SetConfiguration(ch), 0u);
    const Bytes& d = stack.configPackets.back();
    EXPECT_EQ(u32(d, 276), 25u);
    EXPECT_EQ(std::string(d.begin() + 280, d.begin() + 305), type);
    EXPECT_EQ(d[305], 0);
    EXPECT_EQ(std::string(d.begin() + 520, d.begin() + 545), type);
    EXPECT_EQ(d[545], 0);
}

TEST_F(PnsConfigTest, IdentitySettings)
{
    setText(PARAM_USER_tPROFINETIMSerialNumber, "SN42");
    ASSERT_EQ(PNS_APP_SetOemParameters(ch), 0u);
    const std::vector<Bytes>& s = stack.oemSettings;
    ASSERT_EQ(s.size(), 6u);
    const uint32_t types[] = {2, 3, 5, 11, 12, 13};
    // Each setting starts with its 4-byte type. The value behind it takes 16 bytes for the serial
    // number, 2 for the last setting and 4 for the others.
    const size_t lengths[] = {20, 8, 8, 8, 8, 6};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u32(s[i], 0), types[i]);
        EXPECT_EQ(s[i].size(), lengths[i]);
    }
    EXPECT_EQ(std::string(s[0].begin() + 4, s[0].end()), "SN42            ") << "blank-filled";
    EXPECT_EQ(u32(s[1], 4), 350000u) << "Application Timeout";
    EXPECT_EQ(u32(s[2], 4), 23u) << "ImFlags Support";
    EXPECT_EQ(netx_get_u16(s[5].data() + 4), 32u) << "Min Device Interval";

    // The first refused setting stops the rest.
    chip.answerStatus[0x1FE8] = 0xC0000055u;
    EXPECT_EQ(PNS_APP_SetOemParameters(ch), 0xC0000055u);
    // Six from the complete run and the one that was refused.
    EXPECT_EQ(sent(0x1FE8).size(), 7u);
}

TEST_F(PnsConfigTest, AssetRecord)
{
    setText(PARAM_USER_tPROFINETIMSerialNumber, "0123456789");
    // The ids have more than 16 bits on purpose: the record takes the low half, low byte first, so
    // 0xAB0102 becomes 02 01 and 0xCD0304 becomes 04 03.
    setValue<uint32_t>(PARAM_USER_tPROFINETVendorId, 0xAB0102);
    setValue<uint32_t>(PARAM_USER_tPROFINETDeviceId, 0xCD0304);
    uint8_t r[PNS_ASSET_RECORD_SIZE + 8];
    // The fill value shows up any byte that the builder leaves unset, and the 8 extra bytes any
    // write beyond the record.
    std::memset(r, 0xEE, sizeof r);
    uint32_t length = 0;
    ASSERT_EQ(PNS_USER_BuildAssetRecord(0, r, &length), 0u);
    EXPECT_EQ(length, 336u);
    Bytes want(336, 0);
    want[2] = 1;
    const uint8_t uuid[16] = {OX_PROFINET_ASSET_UUID};
    std::memcpy(want.data() + 4, uuid, 16);
    want[20] = 2;
    want[30] = 1;
    want[34] = 10;
    // Text fields are padded with blanks to their full width and have no terminator. The text must
    // not be longer than the width, or it would run into the next field.
    const auto text = [&](uint32_t at, const std::string& s, uint32_t width) {
        std::memset(want.data() + at, ' ', width);
        std::memcpy(want.data() + at, s.data(), s.size());
    };
    text(48, "Universal measuring unit for heavy current variables", 64);
    text(112, "ZENTOR OPT-PROFINET", 64);
    text(176, "", 128);
    text(304, "0123456789", 16);
    want[320] = 86;
    want[321] = 1;
    want[326] = 0x04, want[327] = 0x03; // device id, low 16 bits
    want[328] = 0x02, want[329] = 0x01; // vendor id
    want[334] = 2;                      // hardware revision
    EXPECT_EQ(Bytes(r, r + 336), want);
    EXPECT_EQ(r[336], 0xEE) << "nothing beyond the record";

    // A value other than 0, so that the 0 below proves the call wrote it. An index past the only
    // record is no error: it succeeds with an empty record, which is why the asset request from
    // index 1 in PnsAppTest gets an answer without data.
    length = 99;
    EXPECT_EQ(PNS_USER_BuildAssetRecord(1, r, &length), 0u);
    EXPECT_EQ(length, 0u);
}

} // namespace
