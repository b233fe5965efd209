// The netX layer's event log, its track lines and the system state.

#include "NetxFixture.h"
#include "OxTestSupport.h"
#include "TrackObject.h"

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <QString>

namespace {

// Each test gets an empty event log and a tick it moves itself, so rates over many seconds can be
// tested without waiting for them.
class EventLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        netxtest::gTick = 0;
        NETX_SYSTEM_SetTickSource(netxtest::manualTick);
        NETX_SYSTEM_Init();
        // The static makes this happen once for the whole program, since a repeated call prints a
        // message instead of fetching the logger again.
        static const bool tracked = (initNetXTrack(), true);
        (void)tracked;
    }
    void TearDown() override { NETX_SYSTEM_SetTickSource(nullptr); }
    // Reads one 32-bit field straight from the stored bytes, with at being one of the NETX_LOG
    // offsets.
    static uint32_t field(uint32_t index, uint32_t at)
    {
        return netx_get_u32(netX_system_tEventLog[index].abEntry + at);
    }
    oxtest::LogCapture log;
};

TEST_F(EventLogTest, ARepeatedEventCountsInItsEntry)
{
    for (uint32_t data : {1u, 2u, 3u})
        EXPECT_EQ(NETX_SYSTEM_RecordError(0xE0120001, 0x01201003, 0, 0, data), 0xE0120001u);
    // The three calls share one entry: its count is 3 and its data is that of the last call. The
    // error counter counts entries, not occurrences, and stays at 1.
    const auto& st = netX_system_tEventLogStatus;
    EXPECT_EQ(st.ulNewest, 0u);
    EXPECT_EQ(field(0, NETX_LOG_COUNT), 3u);
    EXPECT_EQ(field(0, NETX_LOG_DATA), 3u);
    EXPECT_EQ(st.ulErrors, 1u);
    EXPECT_EQ(st.bRepeat, 1);
    // Another key or facility is another event.
    NETX_SYSTEM_RecordError(0xE0120001, 0x01201003, 1, 0, 0);
    NETX_SYSTEM_RecordError(0xE0120001, 0x01201004, 0, 0, 0);
    // Entry 0 belongs to the repeated event; the changed key took entry 1 and the changed facility
    // entry 2.
    EXPECT_EQ(st.ulNewest, 2u);
    EXPECT_EQ(st.bRepeat, 0);
    // The track shows the first occurrence; the repeats only count.
    EXPECT_EQ(log.count("Id: 0xe0120001 Facility: 0x01201003 Data: 0x00000001", log4cxx::Level::getError()), 1);
    EXPECT_EQ(log.count("Id: 0xe0120001 Facility: 0x01201003"), 1) << log.dump();
}

TEST_F(EventLogTest, RepeatsReachTheTrackAtABoundedRateWithTheirCount)
{
    // An event every 10 ms or so for about 30 s (the unreachable chip's
    // pace; the tick also moves with each reading): the first line, then
    // one line every 10 s with the count so far.
    const uint32_t start = netxtest::gTick;
    for (uint32_t i = 0; i < 3000; ++i) {
        NETX_SYSTEM_RecordError(0xE0110020, 0x01101005, 0, 0, i);
        netxtest::gTick += 10;
    }
    // Derived from the tick, not from the loop count, because reading the tick moves it too. With
    // the 10 ms steps alone, 30000 ms would give 3, so 3 or 4 lines are accepted.
    const int tenSeconds = static_cast<int>((netxtest::gTick - start) / 10000);
    EXPECT_EQ(field(0, NETX_LOG_COUNT), 3000u);
    const int lines = log.count("Id: 0xe0110020 Facility: 0x01101005");
    EXPECT_GE(lines, tenSeconds) << log.dump();
    EXPECT_LE(lines, 1 + tenSeconds) << log.dump();
    EXPECT_EQ(log.count("Id: 0xe0110020 Facility: 0x01101005 Data: 0x00000000", log4cxx::Level::getError()), 1);
    // The first line is the one without a count.
    EXPECT_EQ(log.count(" Count: "), lines - 1) << "each repeat line with its count";
    // Another event is shown at once, whatever the first one's pace.
    NETX_SYSTEM_RecordError(0xA0110021, 0x01101006, 0, 0, 1);
    // 0xA has the top bits 10, which makes this a warning.
    EXPECT_EQ(log.count("Id: 0xa0110021", log4cxx::Level::getWarn()), 1);
}

TEST_F(EventLogTest, TheLogKeepsSeventyEventsAndTheTrackShowsTheNewOne)
{
    const auto& st = netX_system_tEventLogStatus;
    for (uint32_t i = 0; i < 70; ++i) {
        NETX_SYSTEM_RecordError(0xE0000100 + i, 0x01400000 + i, 0, 0, i);
        // The flag rises with the 70th event, when entry 69 is filled, and not only when a further
        // event is turned away.
        EXPECT_EQ(st.bFull, i == 69 ? 1 : 0) << i;
    }
    log.clear();
    EXPECT_EQ(NETX_SYSTEM_RecordError(0xE0000200, 0x01400999, 0, 0, 5), 0xE0000200u);
    // The 71st event is returned and tracked but takes no entry and is not counted as an error.
    // Entry 69 still holds 0xE0000100 + 69 = 0xE0000145.
    EXPECT_EQ(st.ulNewest, 69u);
    EXPECT_EQ(st.ulErrors, 70u);
    EXPECT_EQ(field(69, NETX_LOG_CODE), 0xE0000100u + 69);
    EXPECT_EQ(log.count("Id: 0xe0000200 Facility: 0x01400999 Data: 0x00000005"), 1) << log.dump();
    EXPECT_EQ(log.count("Id: 0xe0000145"), 0) << "not the older event";
    // Repeats of stored events still count.
    NETX_SYSTEM_RecordError(0xE0000100, 0x01400000, 0, 0, 9);
    // A repeat needs no free entry, so a full log still counts it.
    EXPECT_EQ(field(0, NETX_LOG_COUNT), 2u);
}

TEST_F(EventLogTest, EventsTheFullLogCannotTakeReachTheTrackAtABoundedRate)
{
    for (uint32_t i = 0; i < 70; ++i)
        NETX_SYSTEM_RecordError(0xE0000100 + i, 0x01400000 + i, 0, 0, i);
    // Drops the 70 lines from filling the log, so that the counts below see only the events it
    // could not take.
    log.clear();
    // A new event every 20 ms for a minute: the first line, then one every
    // 10 s with its count.
    const uint32_t start = netxtest::gTick;
    for (uint32_t i = 0; i < 3000; ++i) {
        NETX_SYSTEM_RecordError(0xE0000200, 0x01400999, 0, 0, i);
        netxtest::gTick += 20;
    }
    // 3000 steps of 20 ms are at least 60 s, so 6 or more lines are due.
    const int tenSeconds = static_cast<int>((netxtest::gTick - start) / 10000);
    const int lines = log.count("Id: 0xe0000200 Facility: 0x01400999");
    EXPECT_GE(lines, tenSeconds) << log.dump();
    EXPECT_LE(lines, 1 + tenSeconds) << log.dump();
    EXPECT_EQ(log.count("Id: 0xe0000200 Facility: 0x01400999 Data: 0x00000000", log4cxx::Level::getError()), 1);
    EXPECT_EQ(log.count(" Count: "), lines - 1);
    EXPECT_EQ(netX_system_tEventLogStatus.ulNewest, 69u) << "the log itself is unchanged";

    // Many others: fifteen more are shown as that one; the rest share one
    // line per 10 s, which says how many came.
    log.clear();
    // Of these 40 events, 0xE0000300 to 0xE000030E get a line each. The other 25 share one line,
    // and only the first of them, 0xE000030F, is shown, since the whole loop lasts far less than
    // 10 s. That makes 16 lines.
    for (uint32_t k = 0; k < 40; ++k) {
        NETX_SYSTEM_RecordError(0xE0000300 + k, 0x01500000 + k, 0, 0, 0);
        netxtest::gTick += 10;
    }
    EXPECT_EQ(log.lines().size(), 16u) << log.dump();
    EXPECT_EQ(log.count("Id: 0xe000030f"), 1) << "the first of the rest";
    // Moves past the interval of the shared line, so the next event that falls to it is shown.
    netxtest::gTick += 10000;
    NETX_SYSTEM_RecordError(0xE0000400, 0x01500400, 0, 0, 0);
    EXPECT_EQ(log.count("Id: 0xe0000400 Facility: 0x01500400 Data: 0x00000000 Count: 25"), 1) << log.dump();
    // A new start clears them with the log.
    NETX_SYSTEM_Init();
    log.clear();
    for (uint32_t i = 0; i < 70; ++i)
        NETX_SYSTEM_RecordError(0xE0000100 + i, 0x01400000 + i, 0, 0, i);
    // The same event carried a count before the new start; a line without one shows that the old
    // tallies are gone.
    NETX_SYSTEM_RecordError(0xE0000400, 0x01500400, 0, 0, 0);
    EXPECT_EQ(log.count("Id: 0xe0000400 Facility: 0x01500400 Data: 0x00000000"), 1) << log.dump();
    EXPECT_EQ(log.count("Id: 0xe0000400 Facility: 0x01500400 Data: 0x00000000 Count:"), 0);
}

TEST_F(EventLogTest, WhatIsNotStored)
{
    NETX_SYSTEM_RecordError(0, 0x01201003, 0, 0, 0);
    // An event from this facility is handed back to the caller but neither stored nor tracked.
    // Code 0 is dropped as well.
    EXPECT_EQ(NETX_SYSTEM_RecordError(0xE0120001, 0xC1502000, 0, 0, 0), 0xE0120001u);
    const auto& st = netX_system_tEventLogStatus;
    EXPECT_EQ(st.ulErrors + st.ulWarnings + st.ulInformations, 0u);
    EXPECT_TRUE(log.lines().empty());
    // A plain value (severity bits 00) is stored but counted nowhere.
    NETX_SYSTEM_RecordError(0x00000005, 0x01201003, 0, 0, 0);
    EXPECT_EQ(st.ulErrors + st.ulWarnings + st.ulInformations, 0u);
    // The plain value landed in entry 0, which also proves that the two calls before it took no
    // entry.
    EXPECT_EQ(field(0, NETX_LOG_CODE), 5u);
}

TEST_F(EventLogTest, SeverityCountsAndEntryAccess)
{
    // The top two bits decide: 0xA is 1010, so 10 and a warning; 0x6 is 0110, so 01 and an
    // information.
    NETX_SYSTEM_RecordError(0xA0130009, 1, 0, 0, 0);
    NETX_SYSTEM_RecordError(0x60120002, 2, 0, 0, 0);
    const auto& st = netX_system_tEventLogStatus;
    EXPECT_EQ(st.ulWarnings, 1u);
    EXPECT_EQ(st.ulInformations, 1u);
    NETX_SYSTEM_EVENT_LOG_ENTRY_T* e = nullptr;
    EXPECT_EQ(NETX_SYSTEM_GetEventLogEntry(&e, 1), 0u);
    // The caller gets a pointer into the log itself, not a copy. Index 2 lies past the newest
    // entry and is refused.
    EXPECT_EQ(e, &netX_system_tEventLog[1]);
    EXPECT_EQ(NETX_SYSTEM_GetEventLogEntry(&e, 2), 0xE0000007u);
}

TEST_F(EventLogTest, IdentityAndTransferMode)
{
    EXPECT_EQ(NETX_SYSTEM_SetIdentity(6), 0u);
    EXPECT_EQ(NETX_SYSTEM_SetIdentity(7), 0xE0130005u);
    // A refused value leaves the earlier setting in place. Both refusals are also recorded as
    // events, which gives the two errors counted at the end.
    EXPECT_EQ(netX_system_eIdentity, 6u);
    EXPECT_EQ(NETX_SYSTEM_SetTransferMode(1), 0u);
    EXPECT_EQ(NETX_SYSTEM_SetTransferMode(3), 0xE0130000u);
    EXPECT_EQ(netX_system_ulTransferMode, 1u);
    EXPECT_EQ(netX_system_tEventLogStatus.ulErrors, 2u);
}

TEST_F(EventLogTest, WaitsRunOnTheTick)
{
    const uint32_t before = NETX_SYSTEM_GetMsTick();
    // Takes no real 15 s: the manual tick moves with each reading, and this is what lets the wait
    // come to its end.
    NETX_SYSTEM_WaitMs(15000);
    EXPECT_GE(NETX_SYSTEM_GetMsTick() - before, 15000u);
    EXPECT_EQ(netX_system_ulSystemTick1ms, netxtest::gTick);
}

// One entry and what the track has to make of it; errors is the expected rise of
// TrackObject::sErrorCounter.
struct TrackCase
{
    uint32_t id;
    uint8_t type;
    const char* level; // null: no line
    const char* text;
    int errors;
};

TEST_F(EventLogTest, TrackLinesByTypeAndSeverity)
{
    const TrackCase cases[] = {
        {0xC0000123, 0, "ERROR", "Id: 0xc0000123 Facility: 0x00000005 Data: 0x00000007", 1},
        {0x00000123, 0, "ERROR", "Id: 0x00000123 Facility: 0x00000005 Data: 0x00000007", 1},
        {0x80000123, 0, "WARN", "Id: 0x80000123 Facility: 0x00000005 Data: 0x00000007", 0},
        {0x40000123, 0, "INFO", "Id: 0x40000123 Facility: 0x00000005 Data: 0x00000007", 0},
        {0xC0000123, 1, nullptr, "", 0},
        {0xC0000123, 0x12, "INFO", "Type: 0x12 Id: 0xc0000123 Facility: 0x00000005 Data: 0x00000007", 0},
    };
    for (const TrackCase& c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        NETX_SYSTEM_EVENT_LOG_ENTRY_T e;
        // Clears the count field too, so no text gets a count appended. The entry is built by hand
        // and passed directly, which allows keys and codes to be combined freely.
        std::memset(&e, 0, sizeof e);
        netx_put_u32(e.abEntry + NETX_LOG_CODE, c.id);
        netx_put_u32(e.abEntry + NETX_LOG_FACILITY, 5);
        e.abEntry[NETX_LOG_KEY] = c.type;
        netx_put_u32(e.abEntry + NETX_LOG_DATA, 7);
        const int errors = TrackObject::sErrorCounter;
        trackNetXLogEntry(&e);
        const auto lines = log.lines();
        if (!c.level) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].logger, "NetX_User");
            EXPECT_EQ(lines[0].level->toString(), c.level);
            EXPECT_EQ(lines[0].message, c.text);
        }
        // Only lines at error level raise the counter: 0xC0000123 adds 1 with key 0, but nothing
        // with key 0x12, where it is logged as info.
        EXPECT_EQ(TrackObject::sErrorCounter - errors, c.errors);
    }
}

TEST_F(EventLogTest, InfoTextsAndASecondInit)
{
    trackNetXInfo("stack started");
    EXPECT_EQ(log.count("stack started", log4cxx::Level::getInfo()), 1);
    // The fixture has already made the first call, so this one must only print its message. It
    // goes to standard output, not to the logger, and is therefore captured there.
    testing::internal::CaptureStdout();
    initNetXTrack();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "initNetXTrack() second call\n");
}

} // namespace
