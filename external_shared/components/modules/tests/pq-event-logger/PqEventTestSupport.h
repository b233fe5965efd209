#pragma once
// Fixtures of the event-cache and PQ-event-logger tests: the recorder's 25
// events put into running or finished states, event records, and a private
// logger database on a private SD card whose stored records are read back.

#include "DataPqEvent.h"
#include "DisturbInfo.h"
#include "PqEventLoggerBase.h"
#include "SinglePqEvent.h"
#include "TriggerTypes.h"

#include <DatabaseInterface.h>
#include <OxTestSupport.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <ctime>
#include <vector>

namespace pqtest {

inline timespec ts(long s, long ns)
{
    timespec t {};
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

// The recorder's 25 events, all armed.
inline std::vector<logger::SinglePqEvent> makeEvents()
{
    logger::DisturbInfoGlobal global {};
    std::vector<logger::SinglePqEvent> events;
    for (unsigned i = 0; i < 25; ++i) {
        events.emplace_back(11, 1, global);
        events.back().mEventIndex = i;
        events.back().setTriggerState(TriggerStates::Armed);
    }
    return events;
}

// An event being recorded since start.
inline void setRunning(logger::SinglePqEvent& ev, EnumTriggerType type, timespec start, unsigned currentModule = 0)
{
    ev.setTriggerType(type);
    ev.setTriggerState(TriggerStates::Running);
    ev.setStartTime(start);
    ev.mCurrentModule = currentModule;
}

// An event whose recordings have all ended (as after its last step).
inline void setFinished(logger::SinglePqEvent& ev)
{
    ev.setTriggerState(TriggerStates::Armed);
    ev.mRmsInfos.mInfos.state = TriggerStates::Armed;
    ev.mSampleInfos.mInfos.state = TriggerStates::Armed;
}

inline DataPqEvent makeRecord(EnumTriggerType type, timespec start, unsigned currentModule = 0)
{
    DataPqEvent r;
    PqEventLoggerBase::clearRecord(r);
    r.utcStart = Timespec32(start);
    r.duration = Timespec32(1, 0);
    r.triggerType = type;
    r.currentModule = currentModule;
    return r;
}

inline const QByteArray DatabaseDescription = R"(<?xml version="1.0"?>
<database schema="1">
  <file name="ox-logger.db"/>
  <logbooks><logbook name="event"/></logbooks>
</database>
)";

// A private root with an SD card and an open logger database.
class LoggerDbFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.makeDir("/mnt/sdcard");
        root.makeDir("/proc");
        root.makeDir("/tmp");
        root.writeFile("/etc/ox/database.xml", DatabaseDescription);
        db.setWriterMode(true);
        ASSERT_TRUE(db.initializeSDCard());
        ASSERT_TRUE(db.initialize(root.path("/etc/ox/database.xml"))) << db.getLastError().toStdString();
    }

    QString databaseFile() const { return root.path("/mnt/sdcard/ox-logger.db"); }

    // The stored record images in the order they were written.
    std::vector<DataPqEvent> storedRecords() const
    {
        std::vector<DataPqEvent> out;
        sqlite3* handle = nullptr;
        const QByteArray file = databaseFile().toUtf8();
        if (sqlite3_open_v2(file.constData(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << file.constData();
            sqlite3_close(handle);
            return out;
        }
        sqlite3_busy_timeout(handle, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT data FROM records ORDER BY id", -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(handle);
        } else {
            while (sqlite3_step(st) == SQLITE_ROW) {
                DataPqEvent r;
                const int n = sqlite3_column_bytes(st, 0);
                EXPECT_EQ(n, static_cast<int>(DataPqEvent::Size));
                if (n == static_cast<int>(DataPqEvent::Size)) {
                    r.fromBytes(static_cast<const unsigned char*>(sqlite3_column_blob(st, 0)));
                    out.push_back(r);
                }
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(handle);
        return out;
    }

    // Start seconds of the stored records, in written order.
    std::vector<std::int32_t> storedStarts() const
    {
        std::vector<std::int32_t> s;
        for (const DataPqEvent& r : storedRecords()) {
            s.push_back(r.utcStart.tv_sec);
        }
        return s;
    }

    oxtest::TestRoot root;
    DatabaseInterface db;
};

} // namespace pqtest
