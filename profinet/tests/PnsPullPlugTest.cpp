// Pull/plug configuration: check indications fill the plugged-module table,
// connect request done fixes the cyclic layout and the mappings, and the
// state machine reports pulls and plugs to the simulator's stack model and
// answers the held indications.

#include "PnsFixture.h"

#include <gtest/gtest.h>

namespace {

using pnstest::Bytes;
using pnstest::u32;

// Plays the controller's side of an AR establishment by calling the pull/plug handlers directly,
// while loop() runs the state machine against the simulator's stack model. The usual order is AR
// check, settle, check indications, connect request done, settle. Check indications are answered
// inside the handler, whereas the answers to AR check and connect request done are held until the
// machine has finished its pulls or plugs. The tests compare the packets sent, the plugged-module
// table and the input mappings.
const uint32_t kPlugHandle = 0x51;

class PnsPullPlugTest : public pnstest::PnsFixture
{
protected:
    // The base must run first because it creates the channel that the mappings need, and the fixed
    // modules must be plugged before they can be mapped. The callback is a plain function pointer,
    // so the lambda captures nothing and writes to a static vector, which is emptied here for each
    // test.
    void SetUp() override
    {
        PnsFixture::SetUp();
        ASSERT_EQ(PNS_APP_PlugFixedModules(), 0u);
        ASSERT_EQ(PNS_APP_SetupAllMappings(ch), 0u);
        pns_user_pfnUpdateMasterInfo = [](uint32_t index, const uint8_t* entry) {
            sReported.push_back({index, netx_get_u32(entry)});
        };
        sReported.clear();
    }
    // Builds a packet whose four data bytes are the handle and passes it straight to the handler,
    // without the mailbox, so the caller sees the handler's own result.
    NETX_RESULT indicate(uint32_t cmd, uint32_t handle)
    {
        Bytes p = pnstest::packet(cmd, 4);
        netx_put_u32(p.data() + NETX_PACKET_HEADER, handle);
        return PNS_PULLPLUG_APP_ProcessIndication(&netX_app_tApp, p.data());
    }
    // Stores the handle in row `index` of the AR check data before the indication, as the handler
    // gets just the handle. The row number comes back later in the master-info report.
    void arCheck(uint32_t handle, uint32_t index = 0)
    {
        netx_put_u32(pns_app_atARCheckData[index], handle);
        ASSERT_EQ(indicate(PNS_IND_AR_CHECK, handle), 0u);
    }
    // A check indication; the module ident of module-table row `row`.
    NETX_RESULT check(uint32_t slot, uint32_t subslot, uint32_t row, uint16_t m, uint16_t s)
    {
        // The packet starts out zeroed, so the API field, which is not set here, stays 0. Both
        // idents come from the same table row, so the row decides whether they match a known
        // module.
        Bytes p = pnstest::packet(PNS_IND_CHECK, 28);
        uint8_t* d = p.data() + NETX_PACKET_HEADER;
        netx_put_u32(d + PNS_CHECK_SLOT, slot);
        netx_put_u32(d + PNS_CHECK_SUBSLOT, subslot);
        netx_put_u32(d + PNS_CHECK_MODULE_IDENT, pns_user_tModuleData[row].ulModuleIdent);
        netx_put_u16(d + PNS_CHECK_MODULE_STATE, m);
        netx_put_u32(d + PNS_CHECK_SUBMODULE_IDENT, pns_user_tModuleData[row].ulSubmoduleIdent);
        netx_put_u16(d + PNS_CHECK_SUBMODULE_STATE, s);
        return PNS_PULLPLUG_APP_ProcessIndication(&netX_app_tApp, p.data());
    }
    // Answers of one command the chip took, data only.
    std::vector<Bytes> answers(uint32_t cmd) const { return sent(cmd + 1); }
    // Loops the cyclic work until the machine is idle with no request.
    void settle()
    {
        // Steps once before looking, then needs both state and request to be 0: state 0 with a
        // request set means a sequence that has yet to start. The bound turns a hang into a test
        // failure.
        for (int i = 0; i < 2000; ++i) {
            loop();
            const auto& m = pns_plugplug();
            if (m.ulState == 0 && m.ulRequest == 0)
                return;
        }
        FAIL() << "the state machine does not settle";
    }
    static const PNS_PULLPLUG_STATE_MACHINE_T& pns_plugplug() { return pns_pullplug_app_tConfigurationStateMachine; }
    // Counts up to the first entry without a parameter and so relies on that end mark being there.
    static uint32_t mappedInputs()
    {
        uint32_t n = 0;
        while (netX_user_pd_atMappingBufferInputs[n].ptParam)
            ++n;
        return n;
    }
    // The row index the callback was given, and the handle read from the first four bytes of its
    // entry.
    struct Report
    {
        uint32_t index, handle;
    };
    static inline std::vector<Report> sReported;
};

TEST_F(PnsPullPlugTest, FixedModulesAtStart)
{
    // Nine modules are plugged but just one value is mapped, so the cyclic data is 4 bytes long.
    // PROFINET input data counts in ulOutputLength, since the host writes it towards the chip.
    EXPECT_EQ(pns_pullplug_app_ulNumberPluggedModules, 9u);
    EXPECT_EQ(PNS_USER_GetModuleCount(1), 9u);
    EXPECT_EQ(PNS_USER_GetModuleTable(1), pns_pullplug_app_tPluggedModules);
    EXPECT_EQ(mappedInputs(), 1u) << "the system state";
    EXPECT_EQ(netX_app_tApp.ulOutputLength, 4u);
    EXPECT_EQ(netX_app_tApp.ulInputLength, 0u);
    uint32_t place = 0;
    EXPECT_EQ(PNS_PULLPLUG_APP_AddModule(261, &place), 0xA1210002u);
}

TEST_F(PnsPullPlugTest, SystemStateAndTwoFloats)
{
    // Row 4 rather than the default 0, so that the report checked at the end proves the row was
    // found by its handle.
    arCheck(kPlugHandle, 4);
    settle();
    ASSERT_EQ(answers(PNS_IND_AR_CHECK).size(), 1u) << "nothing to pull from the first AR";
    EXPECT_EQ(u32(answers(PNS_IND_AR_CHECK)[0], 0), kPlugHandle);
    EXPECT_TRUE(stack.pullPlug.empty());

    EXPECT_EQ(check(2, 1, 9, 0, 0), 0u);
    EXPECT_EQ(check(3, 1, 10, 0, 0), 0u);
    const auto checks = answers(PNS_IND_CHECK);
    ASSERT_EQ(checks.size(), 2u);
    for (const Bytes& a : checks)
        EXPECT_EQ(netx_get_u16(a.data() + PNS_CHECK_SUBMODULE_STATE), 0xFFFFu) << "plugged";

    // This indication lays out the cyclic data in table order: the system state in entry 8 takes
    // bytes 0 to 3, the two new values 4 to 7 and 8 to 11. End offsets are inclusive, and -1 marks
    // a direction without data.
    EXPECT_EQ(indicate(PNS_IND_CONNECT_REQ_DONE, kPlugHandle), 0u);
    const PNS_USER_MODULE_DATA_T* t = pns_pullplug_app_tPluggedModules;
    ASSERT_EQ(pns_pullplug_app_ulNumberPluggedModules, 11u);
    EXPECT_EQ(t[8].alOffsets[PNS_OFS_IN_START], 0);
    EXPECT_EQ(t[8].alOffsets[PNS_OFS_IN_END], 3);
    EXPECT_EQ(t[9].alOffsets[PNS_OFS_IN_START], 4);
    EXPECT_EQ(t[9].alOffsets[PNS_OFS_IN_END], 7);
    EXPECT_EQ(t[10].alOffsets[PNS_OFS_IN_START], 8);
    EXPECT_EQ(t[10].alOffsets[PNS_OFS_IN_END], 11);
    EXPECT_EQ(t[10].alOffsets[PNS_OFS_OUT_START], -1);
    EXPECT_EQ(t[0].alOffsets[PNS_OFS_IN_START], -1);
    EXPECT_EQ(netX_app_tApp.ulOutputLength, 12u) << "input data of 12 bytes";
    EXPECT_TRUE(answers(PNS_IND_CONNECT_REQ_DONE).empty()) << "held until the plugs are done";

    // The machine now sends one plug request per new module. Their input offsets, 4 and 8, must
    // equal the start offsets computed above, or the stack would place the values elsewhere than
    // the host writes them.
    settle();
    ASSERT_EQ(stack.pullPlug.size(), 2u);
    const uint32_t idents[] = {0x210001, 0x210002};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Bytes& d = stack.pullPlug[i].data;
        EXPECT_EQ(stack.pullPlug[i].command, PNS_PLUG_REQ);
        ASSERT_EQ(d.size(), 56u);
        EXPECT_EQ(u32(d, 8), 2u + i) << "slot";
        EXPECT_EQ(u32(d, 12), 1u) << "subslot";
        EXPECT_EQ(u32(d, 16), 1u) << "submodule ident";
        EXPECT_EQ(u32(d, 20), 4u) << "input length";
        EXPECT_EQ(u32(d, 24), 0u) << "output length";
        EXPECT_EQ(u32(d, 32), 4u + 4 * i) << "input offset";
        EXPECT_EQ(u32(d, 50), idents[i]) << "module ident";
    }
    ASSERT_EQ(answers(PNS_IND_CONNECT_REQ_DONE).size(), 1u);
    EXPECT_EQ(u32(answers(PNS_IND_CONNECT_REQ_DONE)[0], 0), kPlugHandle);
    // The master info is reported once for the connection, with the row and handle given to
    // arCheck.
    ASSERT_EQ(sReported.size(), 1u);
    EXPECT_EQ(sReported[0].index, 4u);
    EXPECT_EQ(sReported[0].handle, kPlugHandle);
    // The mappings follow the table order behind the system state, which keeps index 0.
    EXPECT_EQ(mappedInputs(), 3u);
    EXPECT_EQ(netX_user_pd_atMappingBufferInputs[1].ptParam->ulId, 0x40018001u);
    EXPECT_EQ(netX_user_pd_atMappingBufferInputs[2].ptParam->ulId, 0x40018002u);
}

TEST_F(PnsPullPlugTest, OnePullTakesEverySubmoduleOfItsSlot)
{
    arCheck(kPlugHandle);
    settle();
    // Two submodules share slot 2, in subslots 1 and 2. Plugs are sent per submodule, but a pull
    // request names just the slot.
    check(2, 1, 9, 0, 0);
    check(2, 2, 10, 0, 0);
    indicate(PNS_IND_CONNECT_REQ_DONE, kPlugHandle);
    settle();
    ASSERT_EQ(stack.pullPlug.size(), 2u) << "one plug per subslot";
    EXPECT_EQ(mappedInputs(), 3u);

    // The next AR pulls slot 2 once, and both its submodules go.
    arCheck(kPlugHandle + 1, 1);
    settle();
    // Two plugs and one pull. A second pull for the same slot would make this 4, and a pull that
    // removed a single submodule would leave 10 modules instead of 9.
    ASSERT_EQ(stack.pullPlug.size(), 3u);
    EXPECT_EQ(stack.pullPlug[2].command, PNS_PULL_REQ);
    EXPECT_EQ(stack.pullPlug[2].data.size(), 12u);
    EXPECT_EQ(u32(stack.pullPlug[2].data, 8), 2u);
    EXPECT_EQ(pns_pullplug_app_ulNumberPluggedModules, 9u);
    EXPECT_EQ(answers(PNS_IND_AR_CHECK).size(), 2u);

    check(2, 1, 9, 0, 0);
    check(2, 2, 10, 0, 0);
    indicate(PNS_IND_CONNECT_REQ_DONE, kPlugHandle + 1);
    settle();
    // The three earlier requests plus two new plugs. Mappings left over from the first AR would
    // raise the count below from 3 to 5.
    EXPECT_EQ(stack.pullPlug.size(), 5u);
    EXPECT_EQ(mappedInputs(), 3u) << "each submodule mapped once";
    EXPECT_EQ(netX_app_tApp.ulOutputLength, 12u);
}

TEST_F(PnsPullPlugTest, CheckAnswersByState)
{
    // Outside an AR establishment: answered at once, both fields 0xFFFF.
    EXPECT_EQ(check(2, 1, 9, 0, 0), 0u);
    ASSERT_EQ(answers(PNS_IND_CHECK).size(), 1u);
    EXPECT_EQ(netx_get_u16(answers(PNS_IND_CHECK)[0].data() + PNS_CHECK_MODULE_STATE), 0xFFFFu);
    EXPECT_EQ(netx_get_u16(answers(PNS_IND_CHECK)[0].data() + PNS_CHECK_SUBMODULE_STATE), 0xFFFFu);
    // The answer looks like a successful plug, but the table has not grown.
    EXPECT_EQ(pns_pullplug_app_ulNumberPluggedModules, 9u);

    // No settle follows, so the machine never steps in this test and the table changes just
    // through the check indications below.
    arCheck(kPlugHandle);
    struct Case
    {
        const char* what;
        uint32_t slot, subslot, row;
        uint16_t m, s;
        bool answered;
        uint16_t moduleState, submoduleState;
        uint32_t plugged;
    };
    // The rows build on each other, so their order matters. The last column is the table size
    // after the step: plugging slot 2 gives 10, its second submodule 11, removing that one 10, and
    // pulling the slot 9. The two columns before it are the state fields expected in the answer;
    // the fixed head station is answered too but stays in the table.
    const Case cases[] = {
        {"plug", 2, 1, 9, 0, 0, true, 0, 0xFFFF, 10},
        {"M 0 S 1 stays unanswered", 3, 1, 10, 0, 1, false, 0, 0, 10},
        {"M 1 S 3 stays unanswered", 3, 1, 10, 1, 3, false, 0, 0, 10},
        {"module state 7", 3, 1, 10, 7, 0, false, 0, 0, 10},
        {"no matching module", 3, 1, 0, 0, 0, true, 0, 0, 10},
        {"replace", 2, 1, 11, 1, 1, true, 1, 0xFFFF, 10},
        {"replace of nothing plugged", 4, 1, 11, 2, 1, true, 2, 0, 10},
        {"M 2 S 2", 4, 1, 11, 2, 2, true, 0xFFFF, 0xFFFF, 10},
        {"second submodule", 2, 2, 12, 2, 0, true, 2, 0xFFFF, 11},
        {"remove a submodule", 2, 2, 12, 2, 8, true, 2, 0, 10},
        {"remove the fixed head station's", 0, 1, 0, 2, 8, true, 2, 0xFFFF, 10},
        {"pull a slot", 2, 1, 11, 4, 8, true, 0, 0, 9},
        {"pull the head station", 0, 1, 0, 4, 8, true, 0xFFFF, 0xFFFF, 9},
    };
    // Starts at one, for the answer sent before the AR check, so each case is judged by growth:
    // one more answer, or none.
    size_t before = answers(PNS_IND_CHECK).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.slot, c.subslot, c.row, c.m, c.s);
        const auto a = answers(PNS_IND_CHECK);
        ASSERT_EQ(a.size(), before + (c.answered ? 1 : 0));
        before = a.size();
        // Without a new answer, back() would still be that of an earlier case.
        if (c.answered) {
            EXPECT_EQ(netx_get_u16(a.back().data() + PNS_CHECK_MODULE_STATE), c.moduleState);
            EXPECT_EQ(netx_get_u16(a.back().data() + PNS_CHECK_SUBMODULE_STATE), c.submoduleState);
        }
        EXPECT_EQ(pns_pullplug_app_ulNumberPluggedModules, c.plugged);
    }
    // Removing entries behind it must not shift the fixed modules: the system state keeps entry 8.
    EXPECT_EQ(pns_pullplug_app_tPluggedModules[8].ulSlot, 1u) << "the system state stays";
}

TEST_F(PnsPullPlugTest, MoreValuesThanTheMappingTakes)
{
    arCheck(kPlugHandle);
    settle();
    uint32_t plugged = 0, refused = 0;
    // Each round uses a new slot and the next table row, from slot 2 with row 9 to slot 151 with
    // row 158. A refused check is still answered, so back() belongs to this round.
    for (uint32_t i = 0; i < 150; ++i) {
        check(2 + i, 1, 9 + i, 0, 0);
        const uint16_t s = netx_get_u16(answers(PNS_IND_CHECK).back().data() + PNS_CHECK_SUBMODULE_STATE);
        (s == 0xFFFF ? plugged : refused) += 1;
    }
    EXPECT_EQ(plugged, 98u) << "98 values beside the system state";
    EXPECT_EQ(refused, 52u);
    EXPECT_EQ(indicate(PNS_IND_CONNECT_REQ_DONE, kPlugHandle), 0u);
    // The handler merely files the request; the plugs go out in settle.
    EXPECT_EQ(pns_plugplug().ulRequest, 2u);
    settle();
    EXPECT_EQ(answers(PNS_IND_CONNECT_REQ_DONE).size(), 1u) << "the AR completes";
    // Refused modules get no plug request. The 98 values and the system state make 99 mappings,
    // and 4 + 98 * 4 gives 396 bytes.
    EXPECT_EQ(stack.pullPlug.size(), 98u);
    EXPECT_EQ(mappedInputs(), 99u);
    EXPECT_EQ(netX_app_tApp.ulOutputLength, 4u + 98 * 4);
}

TEST_F(PnsPullPlugTest, LostConfirmationDoesNotHang)
{
    arCheck(kPlugHandle);
    settle();
    check(2, 1, 9, 0, 0);
    check(3, 1, 10, 0, 0);
    indicate(PNS_IND_CONNECT_REQ_DONE, kPlugHandle);
    // From here the chip takes plug requests but the stack model does not see them, so no
    // confirmation comes back.
    chip.withhold.insert(PNS_PLUG_REQ);
    for (int i = 0; i < 20; ++i)
        loop();
    // State 11 holds however often the machine is stepped, and the connect request done stays
    // unanswered meanwhile.
    EXPECT_EQ(pns_plugplug().ulState, 11u) << "waiting for the first plug's confirmation";
    EXPECT_EQ(stack.pullPlug.size(), 0u) << "withheld before the stack model saw it";
    EXPECT_TRUE(answers(PNS_IND_CONNECT_REQ_DONE).empty());

    // Set up anew just before the timeout, because the logged codes are compared as an exact list.
    NETX_SYSTEM_Init();
    // Far enough for the wait to expire. One step then logs the timeout and goes to state 10, and
    // the next sends the second plug and returns to 11.
    netxtest::gTick += 5000;
    loop();
    EXPECT_EQ(loggedCodes(), std::vector<uint32_t>{PNS_PULLPLUG_E_CNF_TIMEOUT});
    EXPECT_EQ(pns_plugplug().ulState, 10u) << "on as the confirmation would";
    loop();
    EXPECT_EQ(pns_plugplug().ulState, 11u);
    // sent() reads what the chip took, withheld requests included, so it shows 2 where the stack
    // model has seen none.
    EXPECT_EQ(sent(PNS_PLUG_REQ).size(), 2u) << "the second plug is sent";
    chip.withhold.clear();
    // Clearing the list does not bring back the confirmation of the plug already withheld, so the
    // clock must move once more to let settle end. The count of 2 afterwards shows that a
    // timed-out plug is not sent again.
    netxtest::gTick += 5000;
    settle();
    EXPECT_EQ(answers(PNS_IND_CONNECT_REQ_DONE).size(), 1u);
    EXPECT_EQ(sent(PNS_PLUG_REQ).size(), 2u);
}

TEST_F(PnsPullPlugTest, AnArCheckDuringThePlugsIsAnsweredAfterThem)
{
    arCheck(kPlugHandle);
    settle();
    check(2, 1, 9, 0, 0);
    indicate(PNS_IND_CONNECT_REQ_DONE, kPlugHandle);
    // The plug waits for its confirmation when the next AR's check comes.
    chip.withhold.insert(PNS_PLUG_REQ);
    // Stops as soon as the plug waits for its confirmation, so the next AR check arrives in the
    // middle of the sequence.
    for (int i = 0; i < 20 && pns_plugplug().ulState != 11u; ++i)
        loop();
    ASSERT_EQ(pns_plugplug().ulState, 11u);
    arCheck(kPlugHandle + 1, 1);
    chip.withhold.clear();
    // Lets the withheld plug time out. The machine then answers the first AR before it starts the
    // pulls of the second.
    netxtest::gTick += 5000;
    settle();
    ASSERT_EQ(answers(PNS_IND_CONNECT_REQ_DONE).size(), 1u) << "the first AR completes";
    // Both answers carry their own handle, so the later check has neither overtaken the running
    // sequence nor replaced its handle.
    const auto checks = answers(PNS_IND_AR_CHECK);
    ASSERT_EQ(checks.size(), 2u) << "the second AR's check is answered";
    EXPECT_EQ(u32(checks[1], 0), kPlugHandle + 1);
    // Its pull sequence took the first AR's module away.
    ASSERT_FALSE(stack.pullPlug.empty());
    EXPECT_EQ(stack.pullPlug.back().command, PNS_PULL_REQ);
    EXPECT_EQ(u32(stack.pullPlug.back().data, 8), 2u);
    EXPECT_EQ(pns_pullplug_app_ulNumberPluggedModules, 9u);
}

// An AR check that comes while another AR's sequence is still to run or
// runs waits for it: every held indication is answered once, in the order
// they came, and no module of the old table escapes its pull.
TEST_F(PnsPullPlugTest, AnArCheckThatComesDuringASequenceIsAnsweredInTurn)
{
    struct Case
    {
        const char* when;
        int at; // 0: during the second AR's pulls, 1: before they start, 2: before its plugs start
    };
    const Case cases[] = {
        {"during the pulls", 0},
        {"before the pulls start", 1},
        {"after a connect request done, before its plugs start", 2},
    };
    // Runs on across the cases, three handles each: 0x51 to 0x53, then 0x54 to 0x56, then 0x57 to
    // 0x59. An answer is thus tied to one AR of one case.
    uint32_t handle = kPlugHandle;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        const uint32_t first = handle++, second = handle++, third = handle++;
        // The chip keeps the packets of the whole test, so each case remembers where its own
        // begin.
        const size_t checksBefore = answers(PNS_IND_AR_CHECK).size();
        const size_t connectsBefore = answers(PNS_IND_CONNECT_REQ_DONE).size();
        // The first AR: slots 2 and 3 plugged.
        arCheck(first);
        settle();
        check(2, 1, 9, 0, 0);
        check(3, 1, 10, 0, 0);
        indicate(PNS_IND_CONNECT_REQ_DONE, first);
        settle();
        ASSERT_EQ(pns_pullplug_app_ulNumberPluggedModules, 11u);
        const size_t pullsBefore = sent(PNS_PULL_REQ).size();

        arCheck(second, 1);
        // Case 1 needs no branch: the third check follows the second at once, before any step of
        // the machine.
        if (c.at == 0) {
            for (int i = 0; i < 20 && pns_plugplug().ulState != 11u; ++i)
                loop();
            ASSERT_EQ(pns_plugplug().ulState, 11u) << "the first pull waits for its confirmation";
        } else if (c.at == 2) {
            // The second AR pulls slots 2 and 3 and plugs slot 2 again. Its connect request done
            // is still pending when the third check comes.
            settle();
            check(2, 1, 9, 0, 0);
            indicate(PNS_IND_CONNECT_REQ_DONE, second);
        }
        arCheck(third, 2);
        settle();

        std::vector<uint32_t> handles;
        const auto checks = answers(PNS_IND_AR_CHECK);
        for (size_t i = checksBefore; i < checks.size(); ++i)
            handles.push_back(u32(checks[i], 0));
        EXPECT_EQ(handles, (std::vector<uint32_t>{first, second, third}));
        std::vector<uint32_t> connects;
        const auto done = answers(PNS_IND_CONNECT_REQ_DONE);
        for (size_t i = connectsBefore; i < done.size(); ++i)
            connects.push_back(u32(done[i], 0));
        // In case 2 the second AR had already sent its connect request done, so that must be
        // answered too, although a newer AR is waiting.
        EXPECT_EQ(connects, c.at == 2 ? (std::vector<uint32_t>{first, second}) : (std::vector<uint32_t>{first}));
        std::vector<uint32_t> pulled;
        const auto pulls = sent(PNS_PULL_REQ);
        for (size_t i = pullsBefore; i < pulls.size(); ++i)
            pulled.push_back(u32(pulls[i], 8));
        // The second AR clears slots 2 and 3, which leaves the third nothing to pull, except in
        // case 2, where slot 2 was plugged again in between.
        EXPECT_EQ(pulled, c.at == 2 ? (std::vector<uint32_t>{2, 3, 2}) : (std::vector<uint32_t>{2, 3}));
        EXPECT_EQ(pns_pullplug_app_ulNumberPluggedModules, 9u) << "only the fixed modules stay";
    }

    // Ten wait beside the one served (one per AR the device takes); a newer
    // check of a waiting AR takes its place; an eleventh AR is refused.
    const size_t checksBefore = answers(PNS_IND_AR_CHECK).size();
    // 0x100 is the one being served, and 0x101 to 0x10A are the ten that wait. They all write row
    // 0, each over the last, so the right answers below show that a waiting check keeps its own
    // handle.
    arCheck(0x100);
    for (uint32_t h = 0x101; h <= 0x10A; ++h)
        arCheck(h);
    arCheck(0x105);
    NETX_SYSTEM_Init();
    // Calls indicate directly because arCheck would assert success. The refused handle 0x10B must
    // not turn up among the answers.
    EXPECT_EQ(indicate(PNS_IND_AR_CHECK, 0x10B), PNS_PULLPLUG_E_AR_CHECKS_WAITING);
    EXPECT_EQ(loggedCodes(), std::vector<uint32_t>{PNS_PULLPLUG_E_AR_CHECKS_WAITING});
    settle();
    std::vector<uint32_t> handles, expected;
    const auto checks = answers(PNS_IND_AR_CHECK);
    for (size_t i = checksBefore; i < checks.size(); ++i)
        handles.push_back(u32(checks[i], 0));
    for (uint32_t h = 0x100; h <= 0x10A; ++h)
        expected.push_back(h);
    // Eleven answers in order of arrival. The repeated 0x105 appears once and in its first
    // position, so the newer check did not move to the end of the queue.
    EXPECT_EQ(handles, expected);
}

TEST_F(PnsPullPlugTest, ConfirmationsOfOthersAreDeclined)
{
    Bytes p = pnstest::packet(0x1F11, 0);
    // A confirmation that belongs to another module gives a code of its own, distinct from the 0
    // for one that was handled.
    EXPECT_EQ(PNS_PULLPLUG_APP_ProcessConfirmation(&netX_app_tApp, p.data()), PNS_PULLPLUG_E_NOT_MINE);
    netx_put_u32(p.data() + NETX_PKT_CMD, PNS_CNF_1F0B);
    EXPECT_EQ(PNS_PULLPLUG_APP_ProcessConfirmation(&netX_app_tApp, p.data()), 0u);
    EXPECT_EQ(pns_pullplug_app_tPacketCounter.ulCnf1F0B, 1u);
    // A plug confirmation nothing waits for is counted and changes nothing.
    netx_put_u32(p.data() + NETX_PKT_CMD, PNS_PLUG_CNF);
    EXPECT_EQ(PNS_PULLPLUG_APP_ProcessConfirmation(&netX_app_tApp, p.data()), 0u);
    // With the machine idle, a plug confirmation must not push it into another state; the late
    // counter is the trace it leaves.
    EXPECT_EQ(pns_plugplug().ulState, 0u);
    EXPECT_EQ(pns_pullplug_app_tPacketCounter.ulCnfLate, 1u);
    // The mapping setup refuses 2 here with an error code.
    EXPECT_EQ(PNS_APP_SetupProcessDataMapping(ch, 2), 0xE0100009u);
}

} // namespace
