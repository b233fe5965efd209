// The free-image writer against segments made as a Modbus server makes them
// (free_image_maker) and read back by an independent reader (read_image.py),
// in a private /dev/shm.

#include "FreeModbusImage.h"
#include "OxTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace {

// Upper bound in milliseconds for each wait on a child process or a signal. A passing run ends far
// sooner; the bound only turns a hang into a failure.
constexpr int WaitMs = 20000;
// Size of the data area in bytes. The maker, the writer and the reader are all given this same
// value, so their views of the segment agree.
constexpr int DataLength = 220;

// Runs a program to its end and returns its standard output. Failures are reported with EXPECT, so
// the caller still goes on with whatever was printed.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(WaitMs));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    return QString::fromUtf8(p.readAllStandardOutput());
}

class FreeModbusImageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so no segment is created outside the private
        // directory.
        ASSERT_EQ(qgetenv("OX_PRIVATE_IPC"), "1") << "needs the private /dev/shm of its launcher";
        // A postfix of this test's own.
        postfix = QStringLiteral("Test_%1").arg(++serial);
        // The writer is given only the postfix, while the maker and the reader get the full name.
        // Both must lead to the same segment, for example Test_1 and FreeModbusImage_Test_1.
        name = QStringLiteral("FreeModbusImage_") + postfix;
        writer.setSettlingTime(50);
        writer.setLockTimeout(200);
        // The pattern wraps at 256: 1, 8, 15 and so on up to 253 at index 36, then 4 at index 37.
        // No value repeats within the 220 bytes, so shifted or swapped data shows up in a
        // comparison.
        for (int i = 0; i < DataLength; ++i) {
            data.push_back(static_cast<unsigned char>(i * 7 + 1));
        }
    }
    // The result is ignored because a test may end without having created a segment.
    void TearDown() override { shm_unlink(name.toUtf8().constData()); }

    // With the default size of -1 the size argument is left out and the maker chooses the size
    // itself. A size of 0 or more is passed on in bytes.
    void create(quint32 number, long size = -1)
    {
        QStringList args {"create", name, QString::number(DataLength), QString::number(number)};
        if (size >= 0) {
            args << QString::number(size);
        }
        run(QString::fromLocal8Bit(qgetenv("OX_FREE_IMAGE_MAKER")), args);
    }

    // The header size and field offsets are taken from the compiled MbShmStruct, so the script
    // needs no layout of its own. Output that is not JSON gives an empty object, whose flag would
    // read as 0; the checks in run() report a failed script.
    QJsonObject read()
    {
        const QString out = run("/usr/bin/python3",
                                {QString::fromLocal8Bit(qgetenv("OX_IMAGE_READER")), name, QString::number(DataLength),
                                 QString::number(MbShmHeaderSize),
                                 QString::number(offsetof(MbShmStruct, segmentNumber)),
                                 QString::number(offsetof(MbShmStruct, readOnly))});
        return QJsonDocument::fromJson(out.toUtf8()).object();
    }

    // Two lower-case hex digits per byte, 440 characters in all, to be compared with the reader's
    // "data" text.
    QString dataHex() const
    {
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(data.data()), int(data.size())).toHex());
    }

    // Lines of this process's mappings and descriptors that name the segment.
    int traces() const
    {
        int n = 0;
        QFile maps("/proc/self/maps");
        if (maps.open(QIODevice::ReadOnly)) {
            n += maps.readAll().count(name.toUtf8());
        }
        // QDir::System also lists links whose target does not exist as a file, as descriptor links
        // can look. Matching by part of the target also finds a segment already unlinked, which
        // Linux marks with a suffix.
        for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
            n += fd.symLinkTarget().contains(name);
        }
        return n;
    }

    // Static because GoogleTest builds a new fixture object for each test; a plain member would
    // give every test the same postfix.
    static int serial;
    QString postfix;
    QString name;
    FreeModbusImage writer;
    std::vector<unsigned char> data;
};
int FreeModbusImageTest::serial = 0;

TEST_F(FreeModbusImageTest, aSegmentPresentAtInitialisationIsReadyAtOnce)
{
    create(1);
    // The spy has to exist before initialize(), since the signal is expected during that call and
    // no event loop runs afterwards.
    QSignalSpy ready(&writer, &FreeModbusImage::ready);
    ASSERT_TRUE(writer.initialize(postfix, 1, DataLength));
    EXPECT_EQ(ready.count(), 1);
    EXPECT_FALSE(writer.isWaiting());
}

TEST_F(FreeModbusImageTest, aSegmentCreatedLaterIsReadyOnceAfterSettling)
{
    QSignalSpy ready(&writer, &FreeModbusImage::ready);
    ASSERT_TRUE(writer.initialize(postfix, 1, DataLength));
    EXPECT_EQ(ready.count(), 0);
    EXPECT_TRUE(writer.isWaiting());
    create(1);
    ASSERT_TRUE(ready.wait(WaitMs));
    QDeadlineTimer deadline(WaitMs);
    // The writer may still report waiting when ready arrives, so events are processed until that
    // state clears or the deadline passes.
    while (writer.isWaiting() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_FALSE(writer.isWaiting());
    EXPECT_FALSE(writer.shmSegmentsCreated()) << "found once only";
    EXPECT_EQ(ready.count(), 1);
}

TEST_F(FreeModbusImageTest, aWriteSetsTheFlagAndFillsTheDataArea)
{
    create(1);
    ASSERT_TRUE(writer.initialize(postfix, 1, DataLength));
    ASSERT_TRUE(writer.writeShm(data.data()));
    const QJsonObject image = read();
    EXPECT_EQ(image["flag"].toInt(), 1);
    EXPECT_EQ(image["number"].toInt(), 1);
    // The flag takes one byte at readOnly; every header byte after it must be zero, at two hex
    // digits each. Three such bytes would read as six zeros.
    EXPECT_EQ(image["reserved"].toString(), QString(2 * (MbShmHeaderSize - offsetof(MbShmStruct, readOnly) - 1), '0'));
    EXPECT_EQ(image["data"].toString(), dataHex());
}

TEST_F(FreeModbusImageTest, writesLeaveNoMappingOrDescriptor)
{
    create(1);
    ASSERT_TRUE(writer.initialize(postfix, 1, DataLength));
    for (int i = 0; i < 1000; ++i) {
        // Changes the data on every round. The last one stores 999 modulo 256, which is 231, so
        // the final comparison proves that the last write arrived and not just the first.
        data[0] = static_cast<unsigned char>(i);
        ASSERT_TRUE(writer.writeShm(data.data()));
    }
    EXPECT_EQ(traces(), 0);
    EXPECT_EQ(writer.shm().openCount(), 0);
    EXPECT_EQ(read()["data"].toString(), dataHex());
}

TEST_F(FreeModbusImageTest, unusableSegmentsAreRefused)
{
    struct Case
    {
        const char* what;
        quint32 number;
        // In bytes; -1 leaves the size to the maker.
        long size;
        bool foreignOwner;
    };
    const std::vector<Case> cases {
        {"header not ready", 0, -1, false},
        {"another image's number", 2, -1, false},
        {"shorter than header and data", 1, long(MbShmHeaderSize) + DataLength - 1, false},
        {"another owner", 1, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one name, so the segment of the case before has to go before the next is
        // made.
        shm_unlink(name.toUtf8().constData());
        create(c.number, c.size);
        if (c.foreignOwner) {
            // Giving a file to another user needs the matching privilege, so this case fails at
            // once without it.
            ASSERT_EQ(::chown(("/dev/shm/" + name).toUtf8().constData(), 65534, 65534), 0);
        }
        // A new writer for each case keeps the refusal state of one case out of the next.
        // initialize() succeeds even here: the segment is judged when it is written to.
        FreeModbusImage w;
        ASSERT_TRUE(w.initialize(postfix, 1, DataLength));
        oxtest::LogCapture log;
        // The counter is shared by the whole process, so only its growth is compared.
        const int errors = TrackObject::sErrorCounter;
        EXPECT_FALSE(w.writeShm(data.data()));
        const std::string text = c.foreignOwner
                                     ? "Shared-memory segment /dev/shm/" + name.toStdString() +
                                           " belongs to user 65534, not to this program's user " +
                                           std::to_string(::geteuid()) + ": the image is not written into it"
                                     : "Could not Initialize Shared-Memory-Segment: /dev/shm/" + name.toStdString() +
                                           " errno:";
        EXPECT_EQ(log.count(text, log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
        EXPECT_EQ(traces(), 0);
        // A refused write must leave the data area zero. The shortened segment is not read back,
        // because the reader is told to expect the full length.
        if (c.size < 0) {
            EXPECT_EQ(read()["data"].toString(), QString(2 * DataLength, '0'));
        }
        if (c.foreignOwner) {
            // Said when it starts and when it ends, with the count.
            EXPECT_FALSE(w.writeShm(data.data()));
            EXPECT_FALSE(w.writeShm(data.data()));
            // Still one error after three refused writes: repeats are counted but not reported
            // again. The count of 3 in the message below is the first refusal plus these two.
            EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
            ASSERT_EQ(::chown(("/dev/shm/" + name).toUtf8().constData(), ::geteuid(), ::getegid()), 0);
            EXPECT_TRUE(w.writeShm(data.data()));
            EXPECT_EQ(log.count("is this program's own again; 3 writes were refused", log4cxx::Level::getInfo()), 1)
                << log.dump();
        }
    }
}

TEST_F(FreeModbusImageTest, aHeldMutexDropsTheWriteAndADeadHolderDoesNotBlock)
{
    create(1);
    ASSERT_TRUE(writer.initialize(postfix, 1, DataLength));
    QProcess holder;
    holder.start(QString::fromLocal8Bit(qgetenv("OX_FREE_IMAGE_MAKER")), {"hold", name});
    // The holder prints its line once it has the mutex. Writing before that would race with it and
    // might succeed.
    ASSERT_TRUE(holder.waitForReadyRead(WaitMs));
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("locked"));
    {
        oxtest::LogCapture log;
        EXPECT_FALSE(writer.writeShm(data.data()));
        EXPECT_EQ(log.count("Could not lock Shared Memory", log4cxx::Level::getError()), 1) << log.dump();
        // A write that could not get the lock must not have touched the segment, not even its
        // flag.
        EXPECT_EQ(read()["flag"].toInt(), 0);
    }
    // A killed process cannot unlock, so the mutex stays owned by a dead process and the next
    // write has to recover it.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(WaitMs));
    EXPECT_TRUE(writer.writeShm(data.data()));
    EXPECT_EQ(read()["data"].toString(), dataHex());
    // The mutex is consistent again: a server takes it as usual.
    QProcess next;
    next.start(QString::fromLocal8Bit(qgetenv("OX_FREE_IMAGE_MAKER")), {"hold", name});
    ASSERT_TRUE(next.waitForReadyRead(WaitMs));
    EXPECT_EQ(next.readLine().trimmed(), QByteArray("locked"));
    // End of input tells the second holder to finish, so it leaves normally, unlike the killed
    // one.
    next.closeWriteChannel();
    ASSERT_TRUE(next.waitForFinished(WaitMs));
    EXPECT_EQ(next.exitCode(), 0);
}

// The writer's wait for a held mutex is bounded on the monotonic clock: the
// test above, run again with its wall clock an hour ahead of the kernel's
// (a deadline taken from the wall clock would then lie an hour away, as
// after a step back), still ends within its time-out.
TEST_F(FreeModbusImageTest, aStepOfTheWallClockStretchesNoWaitForTheMutex)
{
    const QByteArray shift = qgetenv("OX_CLOCK_SHIFT");
    ASSERT_FALSE(shift.isEmpty()) << "needs the wall-clock shift library";
    QProcess again;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set only in the child's environment; this process keeps the true clock and can time the
    // child.
    env.insert("LD_PRELOAD", QString::fromLocal8Bit(shift));
    env.insert("OX_TEST_REALTIME_SHIFT", "3600");
    // The address sanitizer checks that its runtime is loaded first and would stop the child
    // because of the preloaded library.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    again.setProcessEnvironment(env);
    again.setProcessChannelMode(QProcess::MergedChannels);
    again.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=FreeModbusImageTest.aHeldMutexDropsTheWriteAndADeadHolderDoesNotBlock"});
    // Kept in a variable so that a hung child can be killed and its output collected before the
    // assertion reports it.
    const bool ended = again.waitForFinished(WaitMs);
    if (!ended) {
        again.kill();
        again.waitForFinished(WaitMs);
    }
    const QByteArray out = again.readAll();
    ASSERT_TRUE(ended) << "the wait for the held mutex took the wall clock's hour\n" << out.constData();
    EXPECT_EQ(again.exitCode(), 0) << out.constData();
    // A filter that matches no test can also exit with 0, so the count proves that the test ran.
    // The filter above has to follow any renaming of that test.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.constData();
}

} // namespace

int main(int argc, char** argv)
{
    // Needed before the tests run: signal waits, event processing and applicationFilePath() depend
    // on the application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
