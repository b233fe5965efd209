// The error counter: what it holds and publishes after its start (with and
// without an error reported before), the history of the ten newest errors,
// the reset, the absolute count in the FRAM (read back with Python's
// struct), and the deliveries from other threads: recorded in the module's
// thread, never stopping the program, never deadlocking with a report made
// while one is recorded, harmless while the channel is destroyed.

#include "ChannelErrors.h"
#include "ErrorManagement.h"
#include "FileCodes.h"
#include "FramTestSupport.h"
#include "NonVolatileRecords.h"
#include "OxData.h"
#include "ThreadMailbox.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kAbsoluteCountOffset = 16;

class ErrorCounterTest : public FramTest
{
public:
    void SetUp() override
    {
        FramTest::SetUp();
        delete oxdata::OxData::getInstance(false);
        // Each case's channel takes the first place of the region.
        NonVolatileErrors::mChannelOffset = kAbsoluteCountOffset;
        const QString table = QString::fromLocal8Bit(std::getenv("OX_SOURCE_DIR")) + "/deploy/ProjectFileNames.xml";
        ASSERT_TRUE(FileCodes::readFileNames(table));
    }
    void TearDown() override
    {
        channel.reset();
        ErrorManagement::close();
        delete oxdata::OxData::getInstance(false);
    }

    void make()
    {
        channel = std::make_unique<ChannelErrors>();
        channel->setName("errors");
        channel->setFullName("sys.errors");
        channel->initInterface(nullptr);
        QObject::connect(channel.get(), &ChannelErrors::signalErr_0, [this](ItqPointer p) { err0.push_back(p); });
        QObject::connect(channel.get(), &ChannelErrors::signalErr_9, [this](ItqPointer p) { err9.push_back(p); });
        QObject::connect(channel.get(), &ChannelErrors::signalCount, [this](ItqPointer p) { counts.push_back(p); });
        QObject::connect(channel.get(), &ChannelErrors::signalAbscount,
                         [this](ItqPointer p) { absolute.push_back(p); });
    }

    // The absolute count as an independent reader decodes it from the image.
    long framCount() const
    {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import struct, sys\n"
                                     "data = open(sys.argv[1], 'rb').read()\n"
                                     "print(struct.unpack_from('<I', data, %1)[0])\n")
                          .arg(kAbsoluteCountOffset),
                      framPath()});
        if (!python.waitForFinished(30000) || python.exitCode() != 0) {
            ADD_FAILURE() << python.readAllStandardError().toStdString();
            return -1;
        }
        return python.readAllStandardOutput().trimmed().toLong();
    }

    // Runs the test thread's events until its mailbox and what Qt queued
    // for the channel are done.
    bool waitUntilIdle() const
    {
        for (int i = 0; i < 1000; ++i) {
            QCoreApplication::processEvents();
            if (threadmailbox::isIdle(QThread::currentThread()) &&
                threadmailbox::qtPostedEvents(channel.get()) == 0) {
                return true;
            }
        }
        return false;
    }

    static void report(int line, ErrorType type = ErrorTypeError)
    {
        ErrorManagement::Error(type, ErrorCodeReadFailed, QStringLiteral("source/dir/main.cpp"), line, "test report");
    }

    std::unique_ptr<ChannelErrors> channel;
    std::vector<ItqPointer> err0;
    std::vector<ItqPointer> err9;
    std::vector<ItqPointer> counts;
    std::vector<ItqPointer> absolute;
};

TEST_F(ErrorCounterTest, WithoutEarlierErrorsTheStartPublishesTheRestoredCount)
{
    // The start sees the process-wide report count: the case runs in a
    // process of its own (ISOLATED in its ctest registration).
    ASSERT_EQ(ErrorManagement::count(), 0) << "needs a process without earlier reports (run it alone)";
    poke(kAbsoluteCountOffset, le<quint32>(41));
    make();
    ASSERT_TRUE(channel->initialize());
    QCoreApplication::processEvents();
    for (int i = 0; i < ChannelErrors::kHistory; ++i) {
        const ItqPointer entry = channel->historyEntry(i);
        ASSERT_EQ(entry->getNumberOfValues(), 3u);
        EXPECT_EQ(entry->getTimestampNanoseconds(), 0);
        EXPECT_EQ(entry->getValue(0), 0u);
    }
    EXPECT_EQ(channel->count(), 0u);
    EXPECT_EQ(channel->absoluteCount(), 41u);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0]->getValue(0), 0u);
    EXPECT_EQ(counts[0]->getQuality(), QualityFlags::Ok);
    ASSERT_EQ(absolute.size(), 1u);
    EXPECT_EQ(absolute[0]->getValue(0), 41u);
    EXPECT_EQ(framCount(), 41);
}

TEST_F(ErrorCounterTest, AnErrorBeforeTheStartBecomesTheNewestEntry)
{
    poke(kAbsoluteCountOffset, le<quint32>(7));
    report(123);
    const ErrorInfo before = ErrorManagement::lastError();
    make();
    ASSERT_TRUE(channel->initialize());
    QCoreApplication::processEvents();
    const ItqPointer entry = channel->historyEntry(0);
    EXPECT_EQ(entry->getValue(0), static_cast<quint32>(ErrorCodeReadFailed));
    EXPECT_EQ(entry->getValue(1), static_cast<quint32>(FileCodes::getFileCode(QStringLiteral("main.cpp"))));
    EXPECT_EQ(entry->getValue(1), 169u);
    EXPECT_EQ(entry->getValue(2), 123u);
    EXPECT_EQ(entry->getTimestamp().tv_sec, before.time.tv_sec);
    EXPECT_EQ(entry->getTimestamp().tv_nsec, before.time.tv_nsec);
    EXPECT_EQ(channel->count(), 1u);
    EXPECT_EQ(channel->absoluteCount(), 8u);
    EXPECT_EQ(framCount(), 8);
    ASSERT_FALSE(err0.empty());
    EXPECT_EQ(err0.back(), entry);
    EXPECT_EQ(absolute.back()->getValue(0), 8u);
}

// The counter counts the device's errors: an information report (a start-up
// step that went on, for example) is logged, but neither counted nor kept,
// before the start or after it.
TEST_F(ErrorCounterTest, InformationReportsAreNoErrors)
{
    poke(kAbsoluteCountOffset, le<quint32>(3));
    report(10, ErrorTypeInfo);
    make();
    ASSERT_TRUE(channel->initialize());
    QCoreApplication::processEvents();
    EXPECT_EQ(channel->count(), 0u);
    EXPECT_EQ(channel->absoluteCount(), 3u);
    EXPECT_EQ(channel->historyEntry(0)->getTimestampNanoseconds(), 0);
    struct Step
    {
        ErrorType type;
        quint32 counted;
    };
    const Step steps[] = {{ErrorTypeInfo, 0}, {ErrorTypeError, 1}, {ErrorTypeInfo, 1}, {ErrorTypeFatal, 2}};
    int line = 20;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.type);
        report(++line, step.type);
        QCoreApplication::processEvents();
        EXPECT_EQ(channel->count(), step.counted);
        EXPECT_EQ(channel->absoluteCount(), 3u + step.counted);
        EXPECT_EQ(framCount(), static_cast<long>(3u + step.counted));
    }
    EXPECT_EQ(channel->historyEntry(0)->getValue(2), 24u) << "the newest error, not the information after it";
    EXPECT_EQ(channel->historyEntry(1)->getValue(2), 22u);
}

TEST_F(ErrorCounterTest, ElevenErrorsKeepTheTenNewestAndAResetClearsOnlyTheCount)
{
    make();
    ASSERT_TRUE(channel->initialize());
    QCoreApplication::processEvents();
    const quint32 start = channel->absoluteCount();
    const quint32 counted = channel->count();
    for (int line = 1; line <= 11; ++line) {
        report(line);
        QCoreApplication::processEvents();
    }
    for (int i = 0; i < ChannelErrors::kHistory; ++i) {
        EXPECT_EQ(channel->historyEntry(i)->getValue(2), static_cast<quint32>(11 - i)) << "entry " << i;
    }
    EXPECT_EQ(err9.back()->getValue(2), 2u) << "the first error is gone";
    EXPECT_EQ(channel->count(), counted + 11);
    EXPECT_EQ(channel->absoluteCount(), start + 11);
    EXPECT_EQ(framCount(), static_cast<long>(start + 11));

    const ItqPointer newest = channel->historyEntry(0);
    counts.clear();
    channel->slotResetcount(Etq::create(0u, 0, 0));
    EXPECT_EQ(channel->count(), 0u);
    EXPECT_EQ(channel->absoluteCount(), start + 11);
    EXPECT_EQ(channel->historyEntry(0), newest);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0]->getValue(0), 0u);
    EXPECT_EQ(absolute.back()->getValue(0), start + 11);
    EXPECT_EQ(framCount(), static_cast<long>(start + 11));
}

// Reports that arrive before the module's thread records them are taken as
// one batch: one FRAM write, one publication.
TEST_F(ErrorCounterTest, ABurstIsRecordedAtOnce)
{
    make();
    ASSERT_TRUE(channel->initialize());
    QCoreApplication::processEvents();
    const quint32 start = channel->absoluteCount();
    counts.clear();
    report(1);
    report(2);
    report(3, ErrorTypeFatal);
    EXPECT_EQ(counts.size(), 0u) << "recorded in the module's thread, not in the reporting call";
    QCoreApplication::processEvents();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(channel->historyEntry(0)->getValue(2), 3u);
    EXPECT_EQ(channel->historyEntry(2)->getValue(2), 1u);
    EXPECT_EQ(framCount(), static_cast<long>(start + 3));
}

// The newest entry as it reaches the counter's output, and the thread it
// reached it in.
class ThreadedOutputs
{
public:
    void take(const ItqPointer& newest)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLine = newest->getValue(2);
        mThread = QThread::currentThread();
        mChanged.notify_all();
    }
    bool waitForLine(quint32 line)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mLine == line; });
    }
    QThread* thread()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThread;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    quint32 mLine = 0xFFFFFFFFu;
    QThread* mThread = nullptr;
};

TEST_F(ErrorCounterTest, AReportFromAnotherThreadReachesTheOutputsInTheModulesThread)
{
    make();
    QThread moduleThread;
    channel->moveToThread(&moduleThread);
    // An earlier report of this process is recorded at the start as well.
    const quint32 earlier = ErrorManagement::count() > 0 ? 1u : 0u;
    ThreadedOutputs outputs;
    QObject::connect(channel.get(), &ChannelErrors::signalErr_0, [&](ItqPointer p) { outputs.take(p); });
    ASSERT_TRUE(channel->initialize());
    moduleThread.start();
    std::thread reporter([] { report(55); });
    reporter.join();
    EXPECT_TRUE(outputs.waitForLine(55));
    EXPECT_EQ(outputs.thread(), &moduleThread);
    EXPECT_EQ(channel->historyEntry(0)->getValue(2), 55u);
    EXPECT_EQ(channel->count(), earlier + 1);
    moduleThread.quit();
    ASSERT_TRUE(moduleThread.wait(30000));
}

TEST_F(ErrorCounterTest, ASeverityThreeReportDoesNotEndTheProgram)
{
    make();
    ASSERT_TRUE(channel->initialize());
    ErrorManagement::setSystemInitialized();
    QEventLoop loop;
    QTimer::singleShot(0, [] { report(9, ErrorTypeStop); });
    // Queued after the report's recording: the loop ends with 7 unless the
    // report ended it first (with 0).
    QTimer::singleShot(0, [&] { QTimer::singleShot(0, [&] { loop.exit(7); }); });
    EXPECT_EQ(loop.exec(), 7);
    QCoreApplication::processEvents();
    EXPECT_EQ(channel->historyEntry(0)->getValue(2), 9u);
}

// A receiver of the outputs reports an error and asks the counter for its
// count: the outputs go out with the mutex free, and the report made there
// is recorded in the next batch, not from inside the running one.
TEST_F(ErrorCounterTest, AnErrorRaisedWhileOneIsRecordedWaitsItsTurn)
{
    make();
    ASSERT_TRUE(channel->initialize());
    QCoreApplication::processEvents();
    const quint32 start = channel->count();
    int depth = 0;
    int maxDepth = 0;
    int nested = 0;
    QObject::connect(channel.get(), &ChannelErrors::signalErr_0, [&](ItqPointer p) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        if (p->getValue(2) == 1u && nested == 0) {
            ++nested;
            report(2);
            EXPECT_EQ(channel->count(), start + 1) << "the nested report is not recorded yet";
        }
        --depth;
    });
    report(1);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(channel->count(), start + 2);
    EXPECT_EQ(channel->historyEntry(0)->getValue(2), 2u);
    EXPECT_EQ(maxDepth, 1);
}

// Resets for the counter from other threads, through its thread's mailbox
// as the module's inputs are.
class ResetSender : public QObject
{
    Q_OBJECT

signals:
    void reset(EtqPointer);
};

// A reset sent after an error was reported comes after its recording,
// also when a reset sent before the report still waits for the module's
// thread (the later one then rides that one's wake-up).
TEST_F(ErrorCounterTest, AResetSentAfterAReportClearsIt)
{
    make();
    ASSERT_TRUE(channel->initialize());
    QCoreApplication::processEvents();
    ResetSender sender;
    ASSERT_TRUE(threadmailbox::connect(&sender, sender.metaObject()->indexOfSignal("reset(EtqPointer)"), channel.get(),
                                       channel->metaObject()->indexOfSlot("slotResetcount(EtqPointer)")));
    const auto resetFromAnotherThread = [&sender] {
        std::thread([&sender] { emit sender.reset(Etq::create(0u, 0, 0)); }).join();
    };
    resetFromAnotherThread();
    report(1);
    resetFromAnotherThread();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(channel->historyEntry(0)->getValue(2), 1u);
    EXPECT_EQ(channel->count(), 0u) << "the later reset ran before the report was recorded";
}

TEST_F(ErrorCounterTest, ReportsFromOtherThreadsWhileTheChannelIsDestroyedAreHarmless)
{
    std::atomic<bool> stop {false};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 3; ++i) {
        reporters.emplace_back([&stop, i] {
            while (!stop.load()) {
                report(1000 + i);
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        NonVolatileErrors::mChannelOffset = kAbsoluteCountOffset;
        make();
        ASSERT_TRUE(channel->initialize());
        QCoreApplication::processEvents();
        channel.reset();
    }
    stop = true;
    for (std::thread& t : reporters) {
        t.join();
    }
    // The last channel's queued recording went with it.
    QCoreApplication::processEvents();
}

} // namespace

#include "ErrorCounterTest.moc"
