// The IO-device application: whole ARs from the simulator's scripted
// controller through the application's dispatch, and the indications one by
// one.

#include "PnController.h"
#include "NetxFile.h"
#include "PnsFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using netxsim::PnController;
using pnstest::Bytes;
using pnstest::u32;

// The start-up is left to each test rather than done in SetUp, so ConfirmationTakers and
// StateQueries run on an application that has neither registered nor been configured.
class PnsAppTest : public pnstest::PnsFixture
{
protected:
    void SetUp() override
    {
        PnsFixture::SetUp();
        // gtest makes a new fixture object for every test, but this list is static and would carry
        // the reports of the previous test over.
        sReported.clear();
        pns_user_pfnUpdateMasterInfo = [](uint32_t index, const uint8_t* entry) {
            // The hook captures nothing, which is why it writes to a static list. It copies the
            // bytes of the entry, so a test sees the entry as it was when reported, even if the
            // table changes afterwards.
            sReported.push_back({index, Bytes(entry, entry + PNS_APP_AR_CHECK_SIZE)});
        };
    }
    // Brings the device to the point where a controller may connect, in the same order as
    // StartUpSequence in PnsConfigTest. The ASSERT macros need a void function, and on a failure
    // they leave this helper, not the calling test.
    void startUp()
    {
        ASSERT_EQ(PNS_APP_RegisterApplication(ch), 0u);
        ASSERT_EQ(PNS_APP_PlugFixedModules(), 0u);
        ASSERT_EQ(PNS_APP_SetupAllMappings(ch), 0u);
        ASSERT_EQ(PNS_APP_SetConfiguration(ch), 0u);
        ASSERT_EQ(PNS_APP_SetOemParameters(ch), 0u);
        // Drops the start-up's own packets, so that the positions from firstSent and lastSent
        // refer to the AR under test.
        chip.packets.clear();
    }
    // The cyclic work until the controller's script is through.
    void runScript()
    {
        // The bound turns a script that waits forever into a failed test. Each turn dispatches
        // what has arrived first and then lets the pull/plug state machine take its step, so both
        // sides of the exchange advance.
        for (int i = 0; i < 5000 && !controller.done(); ++i) {
            dispatch();
            PNS_PULLPLUG_APP_StateMachine();
        }
        ASSERT_TRUE(controller.done()) << "the script hangs";
    }
    // An indication handed to the application directly; its answer as the
    // chip took it (empty: none).
    Bytes indicate(const PnController::Step& s)
    {
        // A full-size buffer filled with zeros: whatever the step does not set reads as zero to
        // the application. The step's packet must not be longer than NETX_PACKET_MAX.
        Bytes p(NETX_PACKET_MAX, 0);
        std::copy(s.packet.begin(), s.packet.end(), p.begin());
        // Comparing the packet count before and after tells a new answer from an old packet. If
        // the indication made the application send several packets, the last one is returned. The
        // application's own result stays in mResult until the next call.
        const size_t before = chip.packets.size();
        mResult = PNS_APP_ProcessIndication(&netX_app_tApp, p.data());
        return chip.packets.size() > before ? chip.packets.back().bytes : Bytes();
    }
    // Index of the first packet the chip took with this command.
    long firstSent(uint32_t cmd) const
    {
        for (size_t i = 0; i < chip.packets.size(); ++i)
            if (chip.packets[i].command() == cmd)
                return static_cast<long>(i);
        // With -1 for a missing packet, an order check such as last plug before first 0x1FD5 fails
        // when the answer never came, since no position is below -1.
        return -1;
    }
    // Also -1 when nothing matches. As the left side of a "sent before" check that would pass with
    // no packet at all, so the tests check the number or the contents of those requests too.
    long lastSent(uint32_t cmd) const
    {
        long at = -1;
        for (size_t i = 0; i < chip.packets.size(); ++i)
            if (chip.packets[i].command() == cmd)
                at = static_cast<long>(i);
        return at;
    }
    struct Report
    {
        uint32_t index;
        Bytes entry;
    };
    static inline std::vector<Report> sReported;
    PnController controller{chip};
    NETX_RESULT mResult = 0;
};

TEST_F(PnsAppTest, WholeArFromTheController)
{
    startUp();
    const uint32_t h = 0x101;
    // The script follows one connection from start to end: AR check, a check for slots 2 and 3,
    // connect request done, parameter end, in data, two APDU status values, a record read, the
    // asset data, a command the application does not know, and the abort.
    controller.run({
        PnController::arCheck(h, 0xC0A80001u, "plc-one"),
        PnController::check(2, 1, 0x210001, 1, 0, 0),
        PnController::check(3, 1, 0x210002, 1, 0, 0),
        PnController::withHandle(0x1FD4, h),
        PnController::withHandle(0x1F0E, h, 0, 12),
        PnController::withHandle(0x1F28, h),
        PnController::withHandle(0x1F2E, h, 0x35),
        PnController::withHandle(0x1F2E, h, 0x25),
        PnController::readRecord(h, 0, 0xA, 1, 4),
        PnController::withHandle(0x1F3E, 0, 0, 4),
        PnController::raw(0x1F50, {1, 2, 3, 4}),
        PnController::withHandle(0x1F2A, h),
    });
    runScript();

    const Bytes arCheck = controller.answerTo(0x1F14);
    ASSERT_FALSE(arCheck.empty());
    EXPECT_EQ(u32(arCheck, NETX_PKT_LEN), 4u);
    EXPECT_EQ(u32(arCheck, NETX_PACKET_HEADER), h);
    int checks = 0;
    for (const Bytes& a : controller.answers) {
        if (u32(a, NETX_PKT_CMD) == 0x1F17) {
            ++checks;
            EXPECT_EQ(netx_get_u16(a.data() + NETX_PACKET_HEADER + PNS_CHECK_SUBMODULE_STATE), 0xFFFFu) << "plugged";
        }
    }
    EXPECT_EQ(checks, 2);
    // Connect request done is answered after both plugs were confirmed.
    EXPECT_EQ(sent(PNS_PLUG_REQ).size(), 2u);
    EXPECT_LT(lastSent(PNS_PLUG_REQ), firstSent(0x1FD5));
    ASSERT_EQ(sReported.size(), 1u);
    EXPECT_EQ(sReported[0].index, 0u);
    // Layout of the reported entry: the AR handle at offset 0, the controller address at 10 and
    // the name from 16 on. "plc-one" has 7 characters, hence the range from 16 to 23.
    EXPECT_EQ(netx_get_u32(sReported[0].entry.data()), h);
    EXPECT_EQ(netx_get_u32(sReported[0].entry.data() + 10), 0xC0A80001u) << "controller address";
    EXPECT_EQ(std::string(sReported[0].entry.begin() + 16, sReported[0].entry.begin() + 23), "plc-one");

    const Bytes paramEnd = controller.answerTo(0x1F0E);
    EXPECT_EQ(u32(paramEnd, NETX_PKT_LEN), 8u);
    EXPECT_EQ(u32(paramEnd, NETX_PACKET_HEADER + 4), 1u);
    // While the AR is in data, the supervision follows the APDU status: 0x35 gives 1 and 0x25
    // gives 0, the two differing in bit 0x10 alone. The abort then reports 0 once more.
    EXPECT_EQ(sSupervision, (std::vector<Supervision>{{1, 21}, {1, 21}, {0, 21}, {0, 21}}))
        << "in data, APDU 0x35, APDU 0x25, abort";
    const Bytes record = controller.answerTo(0x1F36);
    EXPECT_EQ(Bytes(record.begin() + 80, record.begin() + 84), (Bytes{0x01, 0x00, 0x07, 0x11}));
    // The same length that PNS_USER_BuildAssetRecord gives for index 0 in PnsConfigTest.
    EXPECT_EQ(u32(controller.answerTo(0x1F3E), NETX_PKT_LEN), 336u);
    const Bytes unknown = controller.answerTo(0x1F50);
    EXPECT_EQ(u32(unknown, NETX_PKT_STATE), 0xC0000202u);
    EXPECT_EQ(u32(controller.answerTo(0x1F2A), NETX_PKT_LEN), 4u);
    EXPECT_EQ(PNS_APP_FindArCheck(h), -1) << "the aborted AR gives up its entry";
    // 4 bytes of system state and two plugged floats of 4 bytes make 12. The abort does not
    // shorten the image: the modules stay plugged until the next AR.
    EXPECT_EQ(netX_app_tApp.ulOutputLength, 12u);

    // The next AR first pulls what the previous one plugged.
    const uint32_t h2 = 0x202;
    controller.run({
        PnController::arCheck(h2, 0xC0A80002u, "plc-two"),
        PnController::check(2, 1, 0x210005, 1, 0, 0),
        PnController::withHandle(0x1FD4, h2),
    });
    runScript();
    std::vector<uint32_t> pulledSlots;
    // The packets were not cleared between the two scripts, so this list covers both ARs and also
    // shows that the first AR pulled nothing. The slot stands at offset 8 of the request's data.
    for (const Bytes& d : sent(PNS_PULL_REQ))
        pulledSlots.push_back(u32(d, 8));
    EXPECT_EQ(pulledSlots, (std::vector<uint32_t>{2, 3}));
    // lastSent is needed for 0x1F15 here, because the first such answer belongs to the first AR
    // and was sent before any pull.
    EXPECT_LT(lastSent(PNS_PULL_REQ), lastSent(0x1F15)) << "pulled before the AR check is answered";
    // One plugged module on top of the nine table rows that come before the first pluggable one,
    // row 9.
    EXPECT_EQ(pns_pullplug_app_ulNumberPluggedModules, 10u);
    // Module 0x210005 brings parameter 0x40018005, mapped behind the system state. With 4 bytes
    // each the output length falls from 12 to 8.
    EXPECT_EQ(netX_user_pd_atMappingBufferInputs[1].ptParam->ulId, 0x40018005u);
    EXPECT_EQ(netX_app_tApp.ulOutputLength, 8u);
    ASSERT_EQ(sReported.size(), 2u);
    EXPECT_EQ(sReported[1].index, 0u) << "the freed entry is taken again";
}

TEST_F(PnsAppTest, TenArsAndAnAbort)
{
    startUp();
    // Handles 1 to 10 fill the table in order, so handle h lands at index h - 1.
    for (uint32_t h = 1; h <= 10; ++h)
        indicate(PnController::arCheck(h, 0, "c"));
    EXPECT_EQ(PNS_APP_FindArCheck(10), 9);
    // The error log starts anew here, so that the comparison below sees the codes of the eleventh
    // AR check alone.
    NETX_SYSTEM_Init();
    indicate(PnController::arCheck(11, 0, "c"));
    EXPECT_EQ(mResult, 0xE0B00013u);
    EXPECT_EQ(PNS_APP_FindArCheck(11), -1) << "not stored";
    EXPECT_EQ(pns_pullplug_app_tPacketCounter.ulArCheck, 11u) << "still reaches the pull/plug handling";
    EXPECT_EQ(loggedCodes(), std::vector<uint32_t>{0xE0B00013u});

    // An AR that never reached data exchange is aborted: nothing stored for
    // it, supervision false, and its AR check entry is free again.
    NETX_SYSTEM_Init();
    const Bytes a = indicate(PnController::withHandle(0x1F2A, 3));
    EXPECT_EQ(u32(a, NETX_PKT_LEN), 4u);
    EXPECT_EQ(loggedCodes(), std::vector<uint32_t>{0xE0B00014u});
    EXPECT_EQ(sSupervision.back(), (Supervision{0, 21}));
    indicate(PnController::arCheck(11, 0, "c"));
    EXPECT_EQ(mResult, 0u);
    // Handle 3 sat at index 2. Its abort freed that place, and the new AR takes it while the other
    // nine stay where they are.
    EXPECT_EQ(PNS_APP_FindArCheck(11), 2);
    // A handle already in the table reuses its entry.
    indicate(PnController::arCheck(5, 0, "again"));
    // The table is full again by now, so a handle treated as new would be refused. Handle 5 keeps
    // index 4, where it was first stored.
    EXPECT_EQ(PNS_APP_FindArCheck(5), 4);
}

TEST_F(PnsAppTest, DcpSettings)
{
    startUp();
    // Five characters more than the 240 that are compared below. The comparison reads exactly 240
    // bytes and so does not depend on a terminator.
    const std::string longName(245, 'n');
    Bytes a = indicate(PnController::stationName(longName, 245));
    EXPECT_EQ(u32(a, NETX_PKT_LEN), 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(PARAM_USER_tPROFINETNameOfStation.pvValue), 240),
              std::string(240, 'n'));
    // A name the store refuses keeps the old one.
    indicate(PnController::stationName("bad~name", 8));
    EXPECT_EQ(mResult, PNS_APP_I_DCP_REFUSED);
    // The first character is enough: the refused name starts with 'b', the stored one with 'n'.
    EXPECT_EQ(static_cast<const char*>(PARAM_USER_tPROFINETNameOfStation.pvValue)[0], 'n');

    indicate(PnController::ipSettings(0x0A000002u, 0xFFFFFF00u, 0x0A000001u));
    const auto value = [](const PARAM_DATA_T& p) {
        uint32_t v;
        std::memcpy(&v, p.pvValue, 4);
        return v;
    };
    EXPECT_EQ(value(PARAM_USER_tPROFINETIpAddr), 0x0A000002u);
    EXPECT_EQ(value(PARAM_USER_tPROFINETNetMask), 0xFFFFFF00u);
    EXPECT_EQ(value(PARAM_USER_tPROFINETGateway), 0x0A000001u);

    struct Case
    {
        uint16_t code;
        std::vector<uint32_t> logged;
    };
    // The three codes differ in the log alone: 3 logs 0xE0000001, while 4 and 2 log nothing. The
    // answer goes out and the code is stored for all three.
    for (const Case& c : {Case{4, {}}, Case{3, {0xE0000001u}}, Case{2, {}}}) {
        SCOPED_TRACE(c.code);
        NETX_SYSTEM_Init();
        a = indicate(PnController::resetCode(c.code));
        EXPECT_EQ(u32(a, NETX_PKT_CMD), 0x1F19u);
        uint16_t stored;
        std::memcpy(&stored, PARAM_USER_tPROFINETResetFactoryResetCode.pvValue, 2);
        EXPECT_EQ(stored, c.code) << "written either way";
        EXPECT_EQ(loggedCodes(), c.logged);
    }
}

TEST_F(PnsAppTest, IndicationsOneByOne)
{
    startUp();
    struct Case
    {
        const char* what;
        PnController::Step step;
        uint32_t answerLength;
        uint32_t state;
        std::vector<uint32_t> logged;
    };
    std::vector<Case> cases;
    // No AR check has announced handle 0x77. The failed lookup is logged, yet the controller still
    // gets a regular answer with state 0 and the usual length.
    cases.push_back({"parameter end without an AR", PnController::withHandle(0x1F0E, 0x77, 0, 12), 8, 0,
                     {0xE0B00014u}});
    cases.push_back({"in data without an AR", PnController::withHandle(0x1F28, 0x77), 4, 0, {0xE0B00014u}});
    cases.push_back({"APDU status without an AR", PnController::withHandle(0x1F2E, 0x77, 0x35), 4, 0,
                     {0xE0B00014u}});
    cases.push_back({"user error", PnController::withHandle(0x1FDC, 5, 6), 0, 0, {0xE0B00009u, 0xE0B0000Au}});
    // Read as little-endian data, the bytes hold 9 at offset 4 and 2 at offset 12. These are the
    // values expected in ulEventTotal1 and ulEventFlags after the loop.
    cases.push_back({"event flags", PnController::raw(0x1FFE, {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2, 0}), 0, 0,
                     {0x60B00008u}});
    cases.push_back({"asset data from index 1", PnController::withHandle(0x1F3E, 1, 0, 4), 0, 0, {}});
    // An unknown command is still answered with the command plus one. The answer keeps the two
    // data bytes in its length and carries the refusal in its state.
    cases.push_back({"unknown indication", PnController::raw(0x1F52, {9, 9}), 2, 0xC0000202u, {0xE0B00002u}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NETX_SYSTEM_Init();
        const Bytes a = indicate(c.step);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(u32(a, NETX_PKT_CMD), u32(c.step.packet, NETX_PKT_CMD) + 1);
        EXPECT_EQ(u32(a, NETX_PKT_LEN), c.answerLength);
        EXPECT_EQ(u32(a, NETX_PKT_STATE), c.state);
        EXPECT_EQ(loggedCodes(), c.logged);
    }
    // These values were left by cases in the middle of the loop and outlast the later
    // NETX_SYSTEM_Init calls, so they can be checked at the end.
    EXPECT_EQ(pns_app_tUserErrorIndData[0], 5u);
    EXPECT_EQ(pns_app_tUserErrorIndData[1], 6u);
    EXPECT_EQ(pns_app_tPacketCounter.ulEventTotal1, 9u);
    EXPECT_EQ(pns_app_tPacketCounter.ulEventFlags, 2u);
    // In data reports 1 even for the unknown handle. APDU status 0x35, which gives 1 for an AR in
    // data, gives 0 here because no AR is found.
    EXPECT_EQ(sSupervision, (std::vector<Supervision>{{1, 21}, {0, 21}}));
}

TEST_F(PnsAppTest, ConfirmationTakers)
{
    struct Case
    {
        uint32_t cmd, state;
        NETX_RESULT result;
    };
    // The first two rows share a command but not a counter: a good registration counts in
    // ulRegisterCnf, a failed one in ulRegisterCnfError, so each ends at 1.
    const Case cases[] = {
        {0x2F11, 0, 0},                     // registration, counted
        {0x2F11, 0xC0000001u, 0xC0000001u}, // its state returned
        {0x2F87, 0, 0},                     // the rcX services take it
        {0x1F0B, 0, 0},                     // pull/plug takes it
        {0x1F45, 0, 0xE0B00007u},           // nobody
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        Bytes p = pnstest::packet(c.cmd, 0);
        netx_put_u32(p.data() + NETX_PKT_STATE, c.state);
        EXPECT_EQ(PNS_APP_ProcessConfirmation(&netX_app_tApp, p.data()), c.result);
    }
    EXPECT_EQ(pns_app_tPacketCounter.ulRegisterCnf, 1u);
    EXPECT_EQ(pns_app_tPacketCounter.ulRegisterCnfError, 1u);
}

TEST_F(PnsAppTest, StateQueries)
{
    // Starts at 9 so that the 0 below can only come from the call.
    uint32_t v = 9;
    EXPECT_EQ(PNS_APP_IsAnyArInData(&v), 0u);
    EXPECT_EQ(v, 0u);
    // One non-zero entry anywhere in the table is enough. Index 7 shows that the search does not
    // stop at the first entry.
    pns_app_atARInData[7] = 3;
    PNS_APP_IsAnyArInData(&v);
    EXPECT_EQ(v, 1u);
    pns_app_btSupervised = 1;
    PNS_APP_IsSupervised(&v);
    EXPECT_EQ(v, 1u);
    struct Eval
    {
        uint32_t present, valid, safe, apply;
    };
    // The result is 0 when present and valid are both set, and 1 when one of them is missing. The
    // last case shows that safe wins: it gives 0 although both are missing.
    for (const Eval& e : {Eval{1, 1, 0, 0}, Eval{0, 1, 0, 1}, Eval{1, 0, 0, 1}, Eval{0, 0, 1, 0}}) {
        PNS_USER_EvaluateOutputState(e.present, e.valid, e.safe, &v);
        EXPECT_EQ(v, e.apply) << e.present << e.valid << e.safe;
    }
    // The same unchanged block is used for both modes. Mode 2 reports nothing new for it, mode 1
    // reports it as new regardless.
    const uint32_t block[2] = {0, 0};
    netX_system_ulTransferMode = 2;
    PNS_APP_GetReadyState(block, &v);
    EXPECT_EQ(v, 0u);
    netX_system_ulTransferMode = 1;
    PNS_APP_GetReadyState(block, &v);
    EXPECT_EQ(v, 1u) << "polling: always new";
    netX_system_ulTransferMode = 0;
    EXPECT_EQ(PNS_USER_HandleDcpSignal(0, 2), 0xE0B0000Bu);
    EXPECT_EQ(PNS_APP_IsSupervised(nullptr), 0xE0000001u);
}


// The application on the real send ring, receive dispatch and process-data
// exchange: the channels registered as the start-up leaves them, then the
// cyclic work, one packet per channel and direction per loop.
class PnsExchangeTest : public pnstest::PnsFixture
{
protected:
    void SetUp() override
    {
        PnsFixture::SetUp();
        // Without this hook the requests take the real send ring instead of being handed over
        // directly.
        netxtest_pfnSendPacket = nullptr;
        ASSERT_EQ(NETX_SYSTEM_SetTransferMode(1), 0u); // polling: every input image is new
        NETX_APP_Init();
        ASSERT_EQ(FILE_APP_Init(), 0u);
        NETX_SYSTEM_SetIdentity(2);
        NETX_CONFIG_STARTUP_MODE_T mode = {};
        // As the start-up with the firmware: the communication channel only.
        ASSERT_EQ(NETX_APP_RegisterChannel(&mode, ch), 0u);
        ASSERT_EQ(stack.registrations, 1u);
        ASSERT_EQ(PNS_APP_PlugFixedModules(), 0u);
        ASSERT_EQ(PNS_APP_SetupAllMappings(ch), 0u);
        ASSERT_EQ(PNS_APP_SetConfiguration(ch), 0u);
        ASSERT_EQ(PNS_APP_SetOemParameters(ch), 0u);
        ASSERT_EQ(NETX_APP_SetStatusDataHandling(NETX_APP_SDH_RUNNING), 0u);
    }
    // One turn of the main loop. As in runScript, the mailboxes are polled before the pull/plug
    // state machine takes its step; the process data handler runs once before and once after them.
    void cycle()
    {
        uint32_t expired = 0;
        NETX_APP_HostWatchdog(1, &expired);
        NETX_APP_ProcessDataHandler(0);
        NETX_APP_PollMailboxes();
        FILE_APP_Poll(nullptr);
        PNS_PULLPLUG_APP_StateMachine();
        NETX_APP_ProcessDataHandler(1);
    }
    // The row is an index into the module table: 8 is the system state, 9 and 10 are the modules
    // 0x210001 and 0x210002. A row without an input parameter stops the helper before the copy.
    static void setValue(uint32_t row, const void* value, size_t n)
    {
        const PARAM_DATA_T* p = pns_user_tModuleData[row].ptInputParam;
        ASSERT_NE(p, nullptr);
        std::memcpy(p->pvValue, value, n);
    }
    static uint32_t bits(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    }
    static Bytes bigEndian(std::initializer_list<uint32_t> words)
    {
        Bytes b;
        for (uint32_t w : words)
            for (int i = 3; i >= 0; --i)
                b.push_back(static_cast<uint8_t>(w >> (8 * i)));
        return b;
    }
    PnController controller{chip};
};

TEST_F(PnsExchangeTest, TheOutputImageCarriesTheSystemStateAndThePluggedValues)
{
    const uint32_t h = 0x202;
    const uint32_t state = 0x01020304u;
    // Both values are exact in binary: 229.5 is 0x43658000 and -0.125 is 0xBE000000. With the
    // state in front, the image must read 01 02 03 04 43 65 80 00 BE 00 00 00.
    const float first = 229.5f, second = -0.125f;
    setValue(8, &state, 4);
    setValue(9, &first, 4);
    setValue(10, &second, 4);
    // There is no abort at the end, so the AR stays in data while the images are examined.
    controller.run({
        PnController::arCheck(h, 0xC0A80001u, "plc-one"),
        PnController::check(2, 1, 0x210001, 1, 0, 0),
        PnController::check(3, 1, 0x210002, 1, 0, 0),
        PnController::withHandle(0x1FD4, h),
        PnController::withHandle(0x1F0E, h, 0, 12),
        PnController::withHandle(0x1F28, h),
        PnController::withHandle(0x1F2E, h, 0x35),
    });
    for (int i = 0; i < 5000 && !controller.done(); ++i)
        cycle();
    ASSERT_TRUE(controller.done()) << "the script hangs";
    EXPECT_EQ(sent(PNS_PLUG_REQ).size(), 2u);
    EXPECT_EQ(netX_app_tApp.ulOutputLength, 12u);
    uint32_t inData = 0;
    PNS_APP_IsAnyArInData(&inData);
    ASSERT_EQ(inData, 1u);

    // Images from the connection phase may lack the modules, so they are dropped and one more turn
    // supplies the image to compare.
    chip.outputImages.clear();
    cycle();
    ASSERT_FALSE(chip.outputImages.empty()) << "no image handed over";
    const Bytes& image = chip.outputImages.back();
    ASSERT_GE(image.size(), 12u);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 12), bigEndian({state, bits(first), bits(second)}));

    uint32_t zero = 0;
    ASSERT_EQ(PARAM_USER_Parameter(&PARAM_USER_tByteSwapState, 0, PARAM_OP_WRITE, &zero, sizeof zero,
                                   PARAM_SOURCE_APPLICATION),
              0u);
    chip.outputImages.clear();
    cycle();
    // The comparison takes the last image of the two turns, so one still in the old byte order
    // does not decide the result.
    cycle();
    ASSERT_FALSE(chip.outputImages.empty()) << "no image handed over";
    const Bytes& little = chip.outputImages.back();
    Bytes expected;
    for (uint32_t w : {state, bits(first), bits(second)})
        for (int i = 0; i < 4; ++i)
            expected.push_back(static_cast<uint8_t>(w >> (8 * i)));
    EXPECT_EQ(Bytes(little.begin(), little.begin() + 12), expected) << "little-endian after ByteSwapState 0";
}

} // namespace
