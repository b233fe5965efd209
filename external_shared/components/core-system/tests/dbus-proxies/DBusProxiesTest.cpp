// The scheduler and power-manager clients against a python3-dbus mock of
// both services on the private system bus of this program.

#include "OxTestSupport.h"
#include "PowerManagerInterfaceWrapper.h"
#include "SchedulerInterfaceWrapper.h"
#include "TimeConversion.h"
#include "dbusPowerManager1.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The mock services, driven through their standard input.
class PlatformMock
{
public:
    // Waits until the mock reports itself ready, for at most about 10 seconds. A constructor
    // cannot fail a test, so each test asserts started() before it goes on.
    PlatformMock()
    {
        // Keeps the error output of the mock out of the lines that waitFor compares.
        mProcess.setProcessChannelMode(QProcess::SeparateChannels);
        mProcess.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(OX_PLATFORM_MOCK_PY)});
        mStarted = waitFor("ready");
    }
    // Asks the mock to leave, waits 3 seconds, then kills it and waits up to 2 more. The test for
    // a missing service relies on the process being gone when this returns.
    ~PlatformMock()
    {
        mProcess.write("quit\n");
        if (!mProcess.waitForFinished(3000)) {
            mProcess.kill();
            mProcess.waitForFinished(2000);
        }
    }
    bool started() const { return mStarted; }

    // Sends a command and waits for its acknowledgement.
    bool command(const QByteArray& line)
    {
        mProcess.write(line + "\n");
        // The acknowledgement repeats only the first word: "akku 3" is answered by "ok akku".
        return waitFor("ok " + line.split(' ').value(0));
    }

    // Waits (bounded, serving this thread's events) for an output line.
    bool waitFor(const QByteArray& line)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            // Lines are kept and never removed, so a line that arrived before the call counts as
            // well, and waits need not follow the order of output.
            if (mLines.contains(line)) {
                return true;
            }
            // Serves this thread's events while waiting, so replies and signals on the bus can
            // still be delivered here.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            mProcess.waitForReadyRead(10);
            // Takes whole lines only; half a line stays in the process buffer for the next round.
            // Trimming removes the line end, without which the comparison would fail.
            while (mProcess.canReadLine()) {
                mLines << mProcess.readLine().trimmed();
            }
        }
        return mLines.contains(line);
    }
    const QList<QByteArray>& lines() const { return mLines; }

private:
    QProcess mProcess;
    QList<QByteArray> mLines;
    bool mStarted = false;
};

// Bus signals arrive through the event loop, so it must run while waiting. Returns at once if the
// spy has enough already, and false after 10 seconds.
bool waitForSpy(QSignalSpy& spy, int count = 1)
{
    QElapsedTimer t;
    t.start();
    while (spy.count() < count && t.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return spy.count() >= count;
}

class DBusProxiesTest : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
};

TEST_F(DBusProxiesTest, AnnouncementsReachTheSchedulerWithTypeAndTime)
{
    PlatformMock mock;
    ASSERT_TRUE(mock.started());
    SchedulerInterfaceWrapper scheduler;
    QSignalSpy finished(&scheduler, &SchedulerInterfaceWrapper::finished);
    QSignalSpy failed(&scheduler, &SchedulerInterfaceWrapper::errorOccured);

    const timespec ts {1700000000, 123456789};
    scheduler.announceNewPqEvent(ts);
    EXPECT_TRUE(mock.waitFor("NewEventAnnouncement 2 " + QByteArray::number(qulonglong(time_to_uint64(ts)))))
        << mock.lines().join('|').toStdString();
    scheduler.announceNewSystemEvent(qulonglong(77));
    // 2^40 does not fit into 32 bits, so its arrival shows that the time is passed at full width.
    scheduler.announceCsvDataSnapshotRequest(qulonglong(1) << 40);
    EXPECT_TRUE(mock.waitFor("NewEventAnnouncement 1 77"));
    EXPECT_TRUE(mock.waitFor("NewEventAnnouncement 3 " + QByteArray::number(qulonglong(1) << 40)));
    // Tells the outcome by its return value and emits no signal, so it is missing from the count
    // of finished below: five calls, four signals.
    EXPECT_TRUE(scheduler.announceCsvDataSnapshotRequestNoInvokeSigs(9));
    scheduler.announceNewFile(QStringLiteral("/mnt/sdcard/x.csv"), 4);
    EXPECT_TRUE(mock.waitFor("NewFileAnnouncement /mnt/sdcard/x.csv 4"));
    EXPECT_EQ(finished.count(), 4);
    EXPECT_EQ(failed.count(), 0);
}

TEST_F(DBusProxiesTest, ErrorRepliesAndAMissingServiceEndInErrorOccured)
{
    {
        PlatformMock mock;
        ASSERT_TRUE(mock.started());
        // Makes the mock answer announcements with an error reply.
        ASSERT_TRUE(mock.command("fail 1"));
        SchedulerInterfaceWrapper scheduler;
        QSignalSpy finished(&scheduler, &SchedulerInterfaceWrapper::finished);
        QSignalSpy failed(&scheduler, &SchedulerInterfaceWrapper::errorOccured);
        oxtest::LogCapture log;
        const int errors = TrackObject::sErrorCounter.load();
        scheduler.announceNewSystemEvent(qulonglong(5));
        // Counted straight after the call with no event loop between, so the error must be
        // signalled before the call returns.
        EXPECT_EQ(failed.count(), 1);
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(log.count("D-Bus error (NewEventAnnouncement), name: ox.Scheduler1.Error.Refused"), 1)
            << log.dump();
        EXPECT_EQ(log.count("D-Bus error (NewEventAnnouncement), message: scheduler refused"), 1) << log.dump();
        // Name and message of the error are logged separately, and each raises the counter by one.
        EXPECT_EQ(TrackObject::sErrorCounter.load(), errors + 2);
        // This variant returns false on the same error and leaves the count of failed at 1.
        EXPECT_FALSE(scheduler.announceNewEventNoInvokeSigs(1, 1));
        EXPECT_EQ(failed.count(), 1);
    }
    // The mock has gone: the proxy made now is not valid.
    SchedulerInterfaceWrapper scheduler;
    QSignalSpy failed(&scheduler, &SchedulerInterfaceWrapper::errorOccured);
    oxtest::LogCapture log;
    scheduler.announceNewSystemEvent(qulonglong(5));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(log.count("D-Bus interface object is not valid"), 1) << log.dump();
}

TEST_F(DBusProxiesTest, ServiceSignalsArriveAsTheWrappersSignals)
{
    PlatformMock mock;
    ASSERT_TRUE(mock.started());
    SchedulerInterfaceWrapper scheduler;
    PowerManagerInterfaceWrapper power;
    // The spies must exist before the commands are sent; signals that arrive earlier would not be
    // recorded.
    QSignalSpy completed(&scheduler, &SchedulerInterfaceWrapper::completedCsvDataSnapshotRequest);
    QSignalSpy state(&power, &PowerManagerInterfaceWrapper::stateChanged);

    // The three numbers come back as the arguments of the signal: 5, false for 0, and 7.
    ASSERT_TRUE(mock.command("csv 5 0 7"));
    ASSERT_TRUE(mock.command("akku 3"));
    ASSERT_TRUE(waitForSpy(completed));
    ASSERT_TRUE(waitForSpy(state));
    EXPECT_EQ(completed.at(0).at(0).toULongLong(), 5u);
    EXPECT_EQ(completed.at(0).at(1).toBool(), false);
    EXPECT_EQ(completed.at(0).at(2).toUInt(), 7u);
    EXPECT_EQ(state.at(0).at(0).toInt(), 3);

    // Property reads go to the service each time.
    EXPECT_EQ(power.getInterface()->pm_state(), 2);
    EXPECT_EQ(power.getInterface()->pm_vakk(), 1234);
    ASSERT_TRUE(mock.command("set pm_vakk 1100"));
    // The same proxy gave 1234 before; a value kept in the client would still say so.
    EXPECT_EQ(power.getInterface()->pm_vakk(), 1100);
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the tests run, because QProcess and the bus connection need the
    // application object and its events.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
