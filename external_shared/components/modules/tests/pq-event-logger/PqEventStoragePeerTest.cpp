// The PQ event records as the logger database keeps them, read back by an
// independent decoder (python3 with the sqlite3 and struct modules), and
// the unique event ids that continue after a restart from the id kept in
// the event recorder's FRAM record.

#include "EventCache.h"
#include "LoggerDataPqEvent.h"
#include "PqEventRecord.h"
#include "PqEventTestSupport.h"

#include <NonVolatileBase.h>
#include <NonVolatileRecords.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cmath>
#include <memory>

using logger::EventCache;
using logger::SinglePqEvent;
using pqtest::ts;

namespace {

constexpr int FramUniqueIdOffset = 3512;

// Runs the decoder script on the two files and returns its JSON object, whose "records" array and
// "fram_unique_id" the tests read. A failed run adds a test failure and returns an empty object,
// so the callers then stop at their row count, which is 0.
QJsonObject decodeIndependently(const QString& database, const QString& fram)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(PQ_EVENT_DECODE_SCRIPT), database, fram});
    // False covers a process that never started as well as one still running after 60 seconds; the
    // exit code is only looked at once the process has ended.
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << "decoder failed: " << python.readAllStandardError().toStdString();
        return QJsonObject();
    }
    // Output that is not valid JSON gives an empty object too, without a failure of its own here.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

// A finished dip on one phase of a four-wire system, classified 12.
SinglePqEvent finishedDip()
{
    logger::DisturbInfoGlobal global {};
    SinglePqEvent ev(11, 1, global);
    ev.setTriggerType(TriggerType::Dip);
    ev.setTriggerState(TriggerStates::Armed);
    ev.setStartTime(ts(1700000000, 120000000));
    // The nanoseconds of the end are smaller than those of the start, so the duration has to
    // borrow a second: 1.020 s less 0.120 s gives {0, 900000000}.
    ev.setEndTime(ts(1700000001, 20000000));
    ev.mClassifiedType = TriggerType::FalseDip;
    ev.mEventSource = PqEventSource::U2;
    ev.mTriggerOutput.systemType = 10;
    ev.mEventVoltages.mSystemType = 10;
    ev.mTriggerOutput.referenceValue = 230.0f;
    // The lowest voltage and the greatest depth both sit on the middle phase, so a record that
    // just took the first or last phase would show 229 or 228 instead of 161.5. These halves are
    // exact in a float, which lets the test compare them without a tolerance.
    const float minima[3] = {229.0f, 161.5f, 228.0f};
    const float depths[3] = {1.0f, 68.5f, 2.0f};
    for (int k = 0; k < 3; ++k) {
        ev.mEventVoltages.mChannels[k].minimum = minima[k];
        ev.mEventVoltages.mChannels[k].depth = depths[k];
    }
    // The index goes into the nanoseconds of both ends, so a swapped, shifted or repeated range
    // shows up after decoding.
    for (unsigned r = 0; r < 7; ++r) {
        ev.mRmsInfos.mTimeRanges[r].start = ts(1699999999, 20000000 + r);
        ev.mRmsInfos.mTimeRanges[r].end = ts(1700000002, r);
    }
    ev.mSampleInfos.mTimeRanges[0].start = ts(1699999999, 900000000);
    ev.mSampleInfos.mTimeRanges[0].end = ts(1700000000, 500000000);
    return ev;
}

// A finished current event of current module 3 on I1 and I2.
SinglePqEvent finishedCurrentEvent()
{
    logger::DisturbInfoGlobal global {};
    SinglePqEvent ev(11, 1, global);
    ev.setTriggerType(TriggerType::CurrentEvent);
    ev.setTriggerState(TriggerStates::Armed);
    ev.setStartTime(ts(1700000005, 0));
    ev.setEndTime(ts(1700000005, 300000000));
    ev.mEventSource = 0x4000u | PqEventSource::I1 | PqEventSource::I2;
    ev.mTriggerOutput.systemType = 10;
    return ev;
}

// Gives each test a zeroed FRAM image and a way to run the logger more than once against it. The
// database and the image stay in place between runs of one test unless the test removes them.
class PqEventStorage : public pqtest::LoggerDbFixture
{
protected:
    void SetUp() override
    {
        pqtest::LoggerDbFixture::SetUp();
        QFile fram(framPath());
        ASSERT_TRUE(fram.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The image gets its full size and is closed before openFile(), so that the buffered bytes
        // are in the file by the time it is opened again.
        ASSERT_EQ(fram.write(QByteArray(32768, '\0')), 32768);
        fram.close();
        ASSERT_GE(NonVolatileBase::openFile(), 0);
    }

    QString framPath() const { return root.path("/proc/spi-fram"); }

    // One run of the program: the recorder's logger over its FRAM record,
    // started, the records logged, stopped.
    void runProgram(const std::vector<DataPqEvent>& records)
    {
        std::vector<SinglePqEvent> events = pqtest::makeEvents();
        auto pqLogger = std::make_unique<logger::LoggerDataPqEvent>(QStringLiteral("LoggerQualityEvent1"), nullptr);
        // Every run gets a new logger and a new interface, but all are built on the same mRecord.
        pqLogger->setNonVolatileInterface(new logger::NonVolatileEvent(mRecord));
        EventCache cache(events);
        cache.setLogger(pqLogger.get());
        ASSERT_TRUE(db.startStopLoggers(true)) << db.getLastError().toStdString();
        for (const DataPqEvent& r : records) {
            cache.logEvent(r);
        }
        // The flush comes before the stop, so that records still held in the cache reach a logger
        // that is running.
        cache.flush();
        pqLogger->stop();
        ASSERT_TRUE(db.startStopLoggers(false));
    }

    // Outlives the single run, and with it the last id in memory; a test that imitates a restart
    // must clear it.
    NonVolatileLoggerQualityEvent mRecord;
};

// Picks the "start" or "end" of a named time range as [seconds, nanoseconds]. A missing key gives
// an empty array, which fails the comparison.
QJsonArray range(const QJsonObject& r, const char* key, const char* which)
{
    return r.value(QLatin1String(key)).toObject().value(QLatin1String(which)).toArray();
}

} // namespace

TEST_F(PqEventStorage, DipAndCurrentEventRecordsDecodeIndependently)
{
    // The module counts 1 and 4 differ so that each row can be matched to its own argument.
    runProgram({logger::buildPqEventRecord(finishedDip(), 1), logger::buildPqEventRecord(finishedCurrentEvent(), 4)});

    const QJsonArray rows = decodeIndependently(databaseFile(), framPath()).value("records").toArray();
    ASSERT_EQ(rows.size(), 2);

    const QJsonObject dip = rows[0].toObject();
    EXPECT_EQ(dip.value("triggerType").toInt(), 12);
    EXPECT_EQ(dip.value("utcStart").toArray(), (QJsonArray {1700000000, 120000000}));
    EXPECT_EQ(dip.value("duration").toArray(), (QJsonArray {0, 900000000}));
    EXPECT_EQ(dip.value("eventSource").toInt(), static_cast<int>(PqEventSource::U2));
    EXPECT_EQ(dip.value("systemType").toInt(), 10);
    EXPECT_EQ(dip.value("referenceValue").toDouble(), 230.0);
    EXPECT_EQ(dip.value("value1").toDouble(), 161.5); // the minimum voltage
    EXPECT_EQ(dip.value("value2").toDouble(), 68.5);  // the depth
    EXPECT_EQ(dip.value("textTag").toArray(), (QJsonArray {0x5A, 0x5A, 0x5A, 0x00}));
    EXPECT_EQ(dip.value("fixedOne").toInt(), 1);
    EXPECT_TRUE(dip.value("reservedAllZero").toBool());
    EXPECT_EQ(dip.value("numCurrentModules").toInt(), 1);
    EXPECT_EQ(dip.value("currentModule").toInt(), 0);
    const QJsonArray ranges = dip.value("rmsTimeRanges").toArray();
    ASSERT_EQ(ranges.size(), 7);
    for (int i = 0; i < 7; ++i) {
        // The offsets repeat those set in finishedDip(): range 3 starts at nanosecond 20000003 and
        // ends at nanosecond 3.
        EXPECT_EQ(ranges[i].toObject().value("start").toArray(), (QJsonArray {1699999999, 20000000 + i})) << i;
        EXPECT_EQ(ranges[i].toObject().value("end").toArray(), (QJsonArray {1700000002, i})) << i;
    }
    EXPECT_EQ(range(dip, "sampleTimeRange", "start"), (QJsonArray {1699999999, 900000000}));
    EXPECT_EQ(range(dip, "sampleTimeRange", "end"), (QJsonArray {1700000000, 500000000}));

    const QJsonObject current = rows[1].toObject();
    EXPECT_EQ(current.value("triggerType").toInt(), 23);
    // The module bit 0x4000 is cleared, I1 and I2 stay; the module has its field.
    EXPECT_EQ(current.value("eventSource").toInt(), static_cast<int>(PqEventSource::I1 | PqEventSource::I2));
    EXPECT_EQ(current.value("currentModule").toInt(), 3);
    EXPECT_EQ(current.value("numCurrentModules").toInt(), 4);
    EXPECT_EQ(current.value("value1").toDouble(), 0.0);
    EXPECT_EQ(current.value("fixedOne").toInt(), 1);
    EXPECT_TRUE(current.value("reservedAllZero").toBool());
    EXPECT_EQ(current.value("textTag").toArray(), (QJsonArray {0x5A, 0x5A, 0x5A, 0x00}));
}

TEST_F(PqEventStorage, UniqueIdsContinueAfterARestartFromTheFram)
{
    runProgram({pqtest::makeRecord(TriggerType::Swell, ts(100, 0)), pqtest::makeRecord(TriggerType::Swell, ts(101, 0))});
    const QJsonObject first = decodeIndependently(databaseFile(), framPath());
    const QJsonArray firstRows = first.value("records").toArray();
    ASSERT_EQ(firstRows.size(), 2);
    const int id0 = firstRows[0].toObject().value("columns").toObject().value("unique_id").toInt();
    const int id1 = firstRows[1].toObject().value("columns").toObject().value("unique_id").toInt();
    // The starting id is left open; only the step of one between neighbours matters.
    EXPECT_EQ(id1, id0 + 1);
    // The FRAM holds the id given last, not the next free one.
    EXPECT_EQ(first.value("fram_unique_id").toInt(), id1);

    // A restart on a new SD card: only the FRAM remembers the last id.
    db.close();
    ASSERT_TRUE(QFile::remove(databaseFile()));
    // Without this the second run could continue from the copy in memory, and the test would pass
    // even if the FRAM were never read.
    mRecord.mUniqueId = 0;
    ASSERT_TRUE(db.initialize(root.path("/etc/ox/database.xml"))) << db.getLastError().toStdString();
    runProgram({pqtest::makeRecord(TriggerType::Dip, ts(200, 0))});

    const QJsonObject second = decodeIndependently(databaseFile(), framPath());
    const QJsonArray rows = second.value("records").toArray();
    ASSERT_EQ(rows.size(), 1);
    // If the first run gave 5 and 6, this row must have 7, although its database is new and holds
    // no earlier row.
    EXPECT_EQ(rows[0].toObject().value("columns").toObject().value("unique_id").toInt(), id1 + 1);
    EXPECT_EQ(second.value("fram_unique_id").toInt(), id1 + 1);
    // The id is a column of the library, not part of the 232 bytes.
    EXPECT_EQ(rows[0].toObject().value("utcStart").toArray(), (QJsonArray {200, 0}));
}
