// The controller scripts the netX simulator program takes: each step's
// indication as the stack lays it out, and the remanent data's layout.

#include "ControllerScript.h"
#include "NetxDpmLayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using netxsim::ControllerScript;
using netxsim::ScriptStep;

// Does no bounds check, so a test has to assert the buffer's size before it reads words from it.
uint32_t u32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint16_t u16(const std::vector<uint8_t>& b, size_t at)
{
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

constexpr size_t kHead = NETX_PACKET_HEADER;

// Parses one script with many kinds of steps and checks the result by position: the index in
// s.steps is the place in the script, counted from 0. A step inserted in the middle shifts the
// indexes used below.
TEST(ControllerScriptTest, StepsBecomeTheirIndications)
{
    ControllerScript s;
    std::string error;
    ASSERT_TRUE(ControllerScript::parse(R"({"steps": [
        {"step": "waitConfigured", "count": 2},
        {"step": "wait", "ms": 250},
        {"step": "arCheck", "handle": 257, "station": "plc-one", "ip": "192.168.0.1", "nameLength": 65535},
        {"step": "check", "slot": 2, "subslot": 1, "module": 2162689, "submodule": 1, "submoduleState": 7},
        {"step": "connectDone", "handle": 257},
        {"step": "paramEnd", "handle": 257},
        {"step": "inData", "handle": 257},
        {"step": "blink", "on": true},
        {"step": "blink", "on": false, "handle": 3},
        {"step": "ipSettings", "ip": "10.0.0.2", "netmask": "255.0.0.0", "gateway": "10.0.0.1"},
        {"step": "stationName", "name": "dev", "length": 9},
        {"step": "resetCode", "code": 8},
        {"step": "apduStatus", "handle": 257, "status": 53},
        {"step": "abort", "handle": 257},
        {"step": "waitRegistered"},
        {"step": "arCheck", "handle": 258, "station": "plc-two", "ip": "192.168.0.2", "await": false},
        {"step": "answered", "to": "connectDone", "handle": 258}]})",
                                        s, error))
        << error;
    // Asserted, not expected, because the lines below index the vector up to 16.
    ASSERT_EQ(s.steps.size(), 17u);
    EXPECT_EQ(s.steps[0].kind, ScriptStep::Kind::WaitConfigured);
    EXPECT_EQ(s.steps[0].count, 2u);
    EXPECT_EQ(s.steps[1].kind, ScriptStep::Kind::Wait);
    EXPECT_EQ(s.steps[1].ms, 250u);
    EXPECT_EQ(s.steps[14].kind, ScriptStep::Kind::WaitRegistered);
    // The script gives no count for this step, so this is the default.
    EXPECT_EQ(s.steps[14].count, 1u);
    // The answers of an AR check and a connect request done carry their
    // AR's handle; an indication may be sent unawaited.
    EXPECT_TRUE(s.steps[2].indication.awaitAnswer);
    EXPECT_TRUE(s.steps[2].indication.sameHandle);
    EXPECT_TRUE(s.steps[4].indication.sameHandle);
    EXPECT_FALSE(s.steps[5].indication.sameHandle);
    EXPECT_FALSE(s.steps[15].indication.awaitAnswer);
    EXPECT_EQ(u32(s.steps[15].indication.packet, kHead), 258u);
    EXPECT_EQ(s.steps[16].kind, ScriptStep::Kind::Answered);
    // The name "connectDone" becomes the command of the indication, the same 0x1FD4 that step 4
    // sends, and not that of its answer, 0x1FD5. PnController::answered() takes it in this form.
    EXPECT_EQ(s.steps[16].command, 0x1FD4u);
    EXPECT_EQ(s.steps[16].handle, 258u);

    // One row for each indication whose header and first data word are compared; the length is
    // that of the data without the header.
    struct Expected
    {
        size_t step;
        uint32_t command;
        uint32_t length;
        uint32_t firstWord;
    };
    const Expected expected[] = {
        {2, 0x1F14, 291, 257}, {3, 0x1F16, 28, 0},    {4, 0x1FD4, 8, 257},  {5, 0x1F0E, 12, 257},
        {6, 0x1F28, 8, 257},   {7, 0x1F1E, 8, 0},     {8, 0x1F20, 8, 3},    {9, 0x1FB8, 12, 0x0A000002},
        {12, 0x1F2E, 8, 257},  {13, 0x1F2A, 8, 257},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.step);
        const ScriptStep& step = s.steps[e.step];
        // The kind and size come first and end the test on a mismatch, since the reads after them
        // rely on a packet that is long enough.
        ASSERT_EQ(step.kind, ScriptStep::Kind::Controller);
        const auto& p = step.indication.packet;
        ASSERT_EQ(p.size(), kHead + e.length);
        EXPECT_EQ(u32(p, NETX_PKT_LEN), e.length);
        EXPECT_EQ(u32(p, NETX_PKT_CMD), e.command);
        EXPECT_EQ(u32(p, kHead), e.firstWord);
    }
    const auto& ar = s.steps[2].indication.packet;
    EXPECT_EQ(u32(ar, kHead + 10), 0xC0A80001u);
    EXPECT_EQ(u16(ar, kHead + 14), 65535u) << "the length the controller claims";
    // Reading the name as a C string works because the unused part of the name field is zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ar.data() + kHead + 16)), "plc-one");
    const auto& check = s.steps[3].indication.packet;
    EXPECT_EQ(u32(check, kHead + 8), 2u);
    // 2162689 is 0x00210001, so a swapped or shifted field would show.
    EXPECT_EQ(u32(check, kHead + 16), 2162689u);
    EXPECT_EQ(u16(check, kHead + 26), 7u);
    EXPECT_EQ(u32(s.steps[12].indication.packet, kHead + 4), 53u);
    // The script claims 9 for the three letters of "dev"; the claim has to reach the packet
    // unchanged.
    EXPECT_EQ(u16(s.steps[10].indication.packet, kHead), 9u);
    EXPECT_EQ(u16(s.steps[11].indication.packet, kHead), 8u);
}

// The station name starts at byte 14 and the three addresses fill the last twelve bytes, at 254,
// 258 and 262, which gives the 266 in all.
TEST(ControllerScriptTest, RemanentDataLayout)
{
    ControllerScript s;
    std::string error;
    ASSERT_TRUE(ControllerScript::parse(
        R"({"steps": [], "remanent": {"station": "stored", "ip": "192.168.0.10", "gateway": "192.168.0.1"}})", s,
        error))
        << error;
    ASSERT_EQ(s.remanent.size(), 266u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.remanent.data() + 14)), "stored");
    EXPECT_EQ(u32(s.remanent, 254), 0xC0A8000Au);
    EXPECT_EQ(u32(s.remanent, 258), 0u) << "no net mask given";
    EXPECT_EQ(u32(s.remanent, 262), 0xC0A80001u);

    // Without "remanent" the netX holds the built-in station name.
    ASSERT_TRUE(ControllerScript::parse(R"({"steps": []})", s, error));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.remanent.data() + 14)), "lb6100lb8100hx7400");
}

// The same script object goes through all the refused texts, so a parser that changed it before
// finding the error would show in the checks after the loop.
TEST(ControllerScriptTest, ARefusedScriptLeavesTheOneBefore)
{
    ControllerScript s;
    std::string error;
    ASSERT_TRUE(ControllerScript::parse(R"({"steps": [{"step": "wait", "ms": 5}]})", s, error));
    // A script text and the exact message its refusal has to give.
    struct Case
    {
        const char* text;
        const char* error;
    };
    // A message gives the path to the value, with steps counted from 0, and then what was
    // expected. The first case puts a good step ahead of the bad one, so its index is 1. The
    // handle 4294967296 is one more than 32 bits hold, and the key 'await' is known to an arCheck
    // but not to a wait.
    const Case cases[] = {
        {R"({"steps": [{"step": "wait", "ms": 5}, {"step": "wait", "ms": 4000000}]})",
         "steps[1].ms: expected an unsigned integer up to 3600000"},
        {R"({"steps": [{"step": "waitRegistered", "count": 0}]})", "steps[0].count: expected at least 1"},
        {R"({"steps": [{"step": "arCheck", "handle": 4294967296, "station": "p", "ip": "1.2.3.4"}]})",
         "steps[0].handle: expected an unsigned integer up to 4294967295"},
        {R"({"steps": [{"step": "ipSettings", "ip": "1.2.3.4", "netmask": "1.2.3.4.5", "gateway": "0.0.0.0"}]})",
         "steps[0].netmask: expected an IPv4 address in dotted decimal"},
        {R"({"steps": [{"step": "arCheck", "handle": 1, "station": "p", "ip": "1.2.3.4", "await": 0}]})",
         "steps[0].await: expected true or false"},
        {R"({"steps": [{"step": "answered", "to": "paramEnd", "handle": 1}]})",
         "steps[0].to: expected arCheck or connectDone"},
        {R"({"steps": [{"step": "wait", "ms": 5, "await": false}]})", "steps[0]: unknown key 'await'"},
        {R"({"steps": [7]})", "steps[0]: expected an object"},
        {R"({"steps": [{"ms": 5}]})", "steps[0]: missing key 'step'"},
    };
    for (const Case& c : cases) {
        // Names the script in a failure's output, since the cases share the same two checks.
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(ControllerScript::parse(c.text, s, error));
        EXPECT_EQ(error, c.error);
    }
    ASSERT_EQ(s.steps.size(), 1u);
    EXPECT_EQ(s.steps[0].ms, 5u);
}

} // namespace
