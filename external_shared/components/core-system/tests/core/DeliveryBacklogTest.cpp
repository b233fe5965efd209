// What a module thread that does not read is owed: the backlog of queued
// calls measured by pings, the producer held while the thread lags, let go
// when it stops, and the calls beyond the bound dropped and counted.
#include "DeliveryBacklog.h"

#include "DroppedDeliveries.h"
#include "FrameworkTestSupport.h"
#include "OxTestSupport.h"
#include "ThreadMailbox.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A thread with one tracked receiver whose event loop can be stopped (a
// consumer that does not read) and let go on.
class Consumer
{
public:
    explicit Consumer(const char* name)
    {
        mThread.setObjectName(QString::fromLatin1(name));
        mReceiver.moveToThread(&mThread);
        DeliveryBacklog::track(&mReceiver);
        mThread.start();
    }
    ~Consumer()
    {
        resume();
        mThread.quit();
        mThread.wait();
        DeliveryBacklog::untrack(&mReceiver);
    }

    // Stops the thread's loop inside a call until resume().
    void stop()
    {
        mStopped = false;
        mResume = false;
        QMetaObject::invokeMethod(&mReceiver, [this] {
            std::unique_lock<std::mutex> lock(mMutex);
            mStopped = true;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return mResume; });
        });
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mStopped; });
    }
    void resume()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mResume = true;
        mChanged.notify_all();
    }
    // One queued delivery to the thread.
    void deliver()
    {
        QMetaObject::invokeMethod(&mReceiver, [this] { ++mReceived; }, Qt::QueuedConnection);
    }
    // One queued delivery that takes the thread `ms` of work.
    void deliverWork(int ms)
    {
        QMetaObject::invokeMethod(
            &mReceiver,
            [this, ms] {
                QThread::msleep(static_cast<unsigned long>(ms));
                ++mReceived;
            },
            Qt::QueuedConnection);
    }
    int received() const { return mReceived.load(); }
    QObject& receiver() { return mReceiver; }
    // Sets a dynamic property of the receiver in its own thread (where its
    // change event is sent), and waits for it.
    void setProperty(const char* name, bool value)
    {
        QMetaObject::invokeMethod(
            &mReceiver, [this, name, value] { mReceiver.setProperty(name, value); }, Qt::BlockingQueuedConnection);
    }
    // Waits until the thread has taken everything posted so far.
    bool sync()
    {
        const int before = received();
        deliver();
        return fwtest::waitUntil([&] { return received() > before; });
    }

private:
    QThread mThread;
    QObject mReceiver;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mStopped = false;
    bool mResume = false;
    std::atomic<int> mReceived {0};
};

TEST(DeliveryBacklog, ALaggingThreadHoldsTheProducerUntilItAnswersAndAStoppedOneIsLetGo)
{
    Consumer consumer("LaggingThread");
    DeliveryBacklog backlog;
    backlog.ping();
    ASSERT_TRUE(consumer.sync());

    consumer.stop();
    for (int i = 0; i < 5; ++i) {
        backlog.ping();
    }
    EXPECT_EQ(backlog.largestBacklog(), 5u);

    // Held while the thread lags; it answers: the producer goes on.
    std::atomic<bool> returned {false};
    auto producer = std::async(std::launch::async, [&] {
        const bool room = backlog.waitBelow(2, std::chrono::milliseconds(30000));
        returned = true;
        return room;
    });
    EXPECT_FALSE(returned.load());
    consumer.resume();
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(producer.get());
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));

    // A thread that answers nothing for the stall time is let go, named, and
    // not waited for again until it answers.
    consumer.stop();
    for (int i = 0; i < 5; ++i) {
        backlog.ping();
    }
    QStringList stalled;
    EXPECT_FALSE(backlog.waitBelow(2, std::chrono::milliseconds(100), &stalled));
    EXPECT_EQ(stalled, QStringList {QStringLiteral("LaggingThread")});
    backlog.ping();
    stalled.clear();
    EXPECT_TRUE(backlog.waitBelow(2, std::chrono::milliseconds(100), &stalled));
    EXPECT_TRUE(stalled.isEmpty());
    consumer.resume();
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));
}

// A thread starved of the processor works through its queue slowly but
// answers now and then: it is waited for however long that takes, and
// loses nothing; only one that answers nothing at all for the let-go time
// is let go, while the slow one is still waited for. A producer that stops
// gives the wait up at once.
TEST(DeliveryBacklog, ASlowThreadThatAnswersIsWaitedForAndOnlyASilentOneIsLetGo)
{
    Consumer slow("SlowThread");
    Consumer silent("SilentThread");
    DeliveryBacklog backlog;
    backlog.ping();
    ASSERT_TRUE(slow.sync());
    ASSERT_TRUE(silent.sync());

    // Twelve stretches of 60 ms of work each, a ping after each: more than
    // the let-go time to answer them all.
    constexpr int kStretches = 12;
    const auto letGo = std::chrono::milliseconds(500);
    const int before = slow.received();
    for (int i = 0; i < kStretches; ++i) {
        slow.deliverWork(60);
        backlog.ping();
    }
    QStringList stalled;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(backlog.waitBelow(0, letGo, &stalled));
    EXPECT_GE(std::chrono::steady_clock::now() - start, letGo) << "the wait outlasted the let-go time";
    EXPECT_TRUE(stalled.isEmpty()) << stalled.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(slow.received() - before, kStretches);
    EXPECT_TRUE(backlog.dropBeyond(0, letGo).empty()) << "nothing is owed";

    // Beside it a thread that answers nothing: let go after the let-go time,
    // named once; the slow one is waited for to the end all the same.
    silent.stop();
    for (int i = 0; i < kStretches; ++i) {
        slow.deliverWork(60);
        backlog.ping();
    }
    stalled.clear();
    EXPECT_FALSE(backlog.waitBelow(0, letGo, &stalled));
    EXPECT_EQ(stalled, QStringList {QStringLiteral("SilentThread")});
    EXPECT_EQ(slow.received() - before, 2 * kStretches) << "the slow thread was waited for";
    // The stream goes on: the silent thread is not waited for again.
    backlog.ping();
    stalled.clear();
    EXPECT_TRUE(backlog.waitBelow(0, letGo, &stalled));
    EXPECT_TRUE(stalled.isEmpty());

    // A producer that stops does not wait, nor lets anybody go.
    slow.stop();
    backlog.ping();
    backlog.ping();
    stalled.clear();
    EXPECT_FALSE(backlog.waitBelow(0, std::chrono::hours(1), &stalled, [] { return true; }));
    EXPECT_TRUE(stalled.isEmpty());
    slow.resume();
    silent.resume();
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));
}

// Before a free-running stream starts, the threads are awaited until each
// has taken a call (a thread still starting takes nothing yet); one that
// takes none is waited for the time-out only, and named.
TEST(DeliveryBacklog, AStartAwaitsTheFirstAnswerOfEveryThreadForAtMostTheTimeOut)
{
    Consumer starting("StartingThread");
    Consumer stuck("StuckThread");
    starting.stop();
    stuck.stop();
    DeliveryBacklog backlog;
    backlog.ping();
    std::atomic<bool> returned {false};
    auto producer = std::async(std::launch::async, [&] {
        QStringList silent;
        const bool all = backlog.waitForFirstAnswers(std::chrono::milliseconds(30000), &silent);
        returned = true;
        return all;
    });
    EXPECT_FALSE(returned.load());
    starting.resume();
    stuck.resume();
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(producer.get());

    Consumer late("LateThread");
    late.stop();
    backlog.ping();
    QStringList silent;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(backlog.waitForFirstAnswers(std::chrono::milliseconds(300), &silent));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(silent, QStringList {QStringLiteral("LateThread")});
    late.resume();
}

TEST(DeliveryBacklog, TheQueuedCallsOfAThreadBeyondTheBoundAreDroppedAndCounted)
{
    Consumer stopped("StoppedThread");
    Consumer reading("ReadingThread");
    // Its own loop from the start: never takes a queued call.
    Consumer looping("LoopingThread");
    looping.stop();
    DeliveryBacklog backlog;
    backlog.ping();
    ASSERT_TRUE(stopped.sync());
    ASSERT_TRUE(reading.sync());
    // The looping thread is not waited for.
    EXPECT_TRUE(backlog.waitBelow(0, std::chrono::milliseconds(30000)));

    stopped.stop();
    for (int block = 0; block < 10; ++block) {
        for (int i = 0; i < 100; ++i) {
            stopped.deliver();
            reading.deliver();
        }
        backlog.ping();
    }
    ASSERT_TRUE(fwtest::waitUntil([&] { return reading.received() == 1001; }));
    EXPECT_TRUE(backlog.dropBeyond(10).empty());
    // It answered a moment ago: not yet quiet for long enough.
    EXPECT_TRUE(backlog.dropBeyond(5, std::chrono::hours(1)).empty());

    const std::vector<DeliveryBacklog::Dropped> dropped = backlog.dropBeyond(5);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].thread, QStringLiteral("StoppedThread"));
    EXPECT_EQ(dropped[0].pings, 10u);
    EXPECT_EQ(backlog.largestBacklog(), 0u);

    // What comes after the drop is delivered; what was dropped never is.
    for (int i = 0; i < 3; ++i) {
        stopped.deliver();
    }
    backlog.ping();
    stopped.resume();
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));
    EXPECT_EQ(stopped.received(), 1 + 3);
    EXPECT_EQ(reading.received(), 1001);
}

// A ping that never comes to be answered because the mailbox let it go
// with its receiver's calls (the receiver re-wired or destroyed, its thread
// gone) counts as answered: the thread is not behind for the rest of the
// run, and its later pings count as before.
TEST(DeliveryBacklog, APingDroppedFromTheMailboxIsCountedAsAnswered)
{
    Consumer consumer("DroppedPingThread");
    DeliveryBacklog backlog;
    backlog.ping();
    ASSERT_TRUE(consumer.sync());
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));

    consumer.stop();
    backlog.ping();
    backlog.ping();
    EXPECT_EQ(backlog.largestBacklog(), 2u);
    EXPECT_EQ(threadmailbox::dropFor(&consumer.receiver(), true), 2u);
    EXPECT_EQ(backlog.largestBacklog(), 0u);
    EXPECT_TRUE(backlog.waitBelow(0, std::chrono::hours(1)));

    backlog.ping();
    EXPECT_EQ(backlog.largestBacklog(), 1u);
    consumer.resume();
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));
    ASSERT_TRUE(consumer.sync());
    EXPECT_EQ(backlog.largestBacklog(), 0u) << "an answer counted twice";
}

// A receiver that notes what reaches it and in which thread, with the slot
// a channel that keeps state across its inputs has.
class NotingReceiver : public QObject
{
    Q_OBJECT

public:
    void note(const std::string& what, QThread* in)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNotes.push_back(what);
        mThreads.push_back(in);
    }
    std::vector<std::string> notes()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNotes;
    }
    std::vector<QThread*> threads()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

public slots:
    void deliveriesDropped()
    {
        // The input taken first after the drop is flagged, once.
        const bool first = droppeddeliveries::firstSinceDrop(this, &mInput);
        const bool again = droppeddeliveries::firstSinceDrop(this, &mInput);
        note(std::string("dropped") + (first && !again ? "" : " (input not marked once)"), QThread::currentThread());
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mNotes;
    std::vector<QThread*> mThreads;
    int mInput = 0;
};

// A receiver learns of the drop in its own thread, once, after what was
// dropped and before what was sent after it.
TEST(DeliveryBacklog, AReceiverWhoseCallsWereDroppedIsToldSoBeforeWhatFollows)
{
    QThread thread;
    thread.setObjectName(QStringLiteral("DroppedChannelThread"));
    NotingReceiver receiver;
    DeliveryBacklog::track(&receiver);
    receiver.moveToThread(&thread);
    thread.start();
    auto send = [&](const std::string& what) {
        QMetaObject::invokeMethod(
            &receiver, [&receiver, what] { receiver.note(what, QThread::currentThread()); }, Qt::QueuedConnection);
    };
    DeliveryBacklog backlog;
    backlog.ping();
    send("before");
    ASSERT_TRUE(fwtest::waitUntil([&] { return receiver.notes().size() == 1; }));

    // The thread is held inside a call while calls pile up.
    auto hold = std::make_unique<oxtest::ThreadHold>(&receiver);
    for (int i = 0; i < 10; ++i) {
        send("lost");
        backlog.ping();
    }
    const std::vector<DeliveryBacklog::Dropped> dropped = backlog.dropBeyond(5);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].thread, QStringLiteral("DroppedChannelThread"));
    send("after");
    hold.reset();
    ASSERT_TRUE(fwtest::waitUntil([&] { return receiver.notes().size() == 3; })) << receiver.notes().size();
    EXPECT_EQ(receiver.notes(), (std::vector<std::string> {"before", "dropped", "after"}));
    for (QThread* in : receiver.threads()) {
        EXPECT_EQ(in, &thread);
    }
    QMetaObject::invokeMethod(&receiver, [&] { receiver.moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    DeliveryBacklog::untrack(&receiver);
}

// A receiver without any mailbox connection (its inputs come otherwise) is
// told of a drop by a call through its thread's mailbox all the same; when
// it is destroyed before its thread takes that call, the call goes with it
// and never reaches what is gone.
TEST(DeliveryBacklog, ADropAnnouncementGoesWithItsReceiver)
{
    Consumer consumer("AnnouncedThread");
    auto* receiver = new NotingReceiver;
    receiver->moveToThread(consumer.receiver().thread());
    DeliveryBacklog::track(receiver);
    DeliveryBacklog backlog;
    backlog.ping();
    ASSERT_TRUE(consumer.sync());
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));

    consumer.stop();
    for (int i = 0; i < 10; ++i) {
        backlog.ping();
    }
    ASSERT_EQ(backlog.dropBeyond(5).size(), 1u);
    // Destroyed in the test's thread while its own is held, its announcement
    // still waiting there.
    DeliveryBacklog::untrack(receiver);
    delete receiver;
    consumer.resume();
    ASSERT_TRUE(consumer.sync());
    EXPECT_TRUE(fwtest::waitUntil([&] { return threadmailbox::isIdle(consumer.receiver().thread()); }));
}

// The marks of a drop belong to the receiver it was announced to: one
// made later at the same address (a channel made again) takes over none,
// and its own drops are marked whatever its predecessor's inputs took.
TEST(DeliveryBacklog, ADropsMarksDoNotPassToAReceiverMadeLaterAtTheSameAddress)
{
    alignas(QObject) unsigned char storage[sizeof(QObject)];
    const QByteArray slot("take(int)");
    int input = 0;

    auto* gone = new (storage) QObject;
    droppeddeliveries::announce(gone);
    droppeddeliveries::announceInput(gone, slot);
    gone->~QObject();
    auto* next = new (storage) QObject;
    ASSERT_EQ(static_cast<void*>(next), static_cast<void*>(gone));
    EXPECT_FALSE(droppeddeliveries::firstSinceDrop(next, &input)) << "a drop of the one before flagged it";
    EXPECT_FALSE(droppeddeliveries::firstSinceInputDrop(next, slot.constData())) << "a drop of the one before flagged it";

    // Its predecessor's input took its mark; the new one's first drop is its own.
    next->~QObject();
    gone = new (storage) QObject;
    droppeddeliveries::announce(gone);
    EXPECT_TRUE(droppeddeliveries::firstSinceDrop(gone, &input));
    gone->~QObject();
    next = new (storage) QObject;
    droppeddeliveries::announce(next);
    EXPECT_TRUE(droppeddeliveries::firstSinceDrop(next, &input)) << "its own drop not marked";
    EXPECT_FALSE(droppeddeliveries::firstSinceDrop(next, &input));
    next->~QObject();
}

TEST(DeliveryBacklog, AThreadThatRunsConfigurationsInItsOwnThreadKeepsItsQueuedCalls)
{
    Consumer configuring("ConfiguringThread");
    configuring.setProperty("configuresInOwnThread", true);
    DeliveryBacklog backlog;
    backlog.ping();
    ASSERT_TRUE(configuring.sync());

    configuring.stop();
    for (int i = 0; i < 10; ++i) {
        configuring.deliver();
        backlog.ping();
    }
    EXPECT_TRUE(backlog.dropBeyond(5).empty());
    configuring.resume();
    ASSERT_TRUE(fwtest::waitUntil([&] { return configuring.received() == 1 + 10; }));
}

// An input's loop that waits for its next edge and takes queued calls now
// and then: never pinged, so neither waited for nor dropped. The flag counts
// from the first ping after it is set, also when the receiver was pinged
// before it (with other dynamic properties or none).
TEST(DeliveryBacklog, AThreadWhoseChannelBlocksInItsOwnLoopIsLeftOut)
{
    const struct
    {
        const char* name;
        bool pingedBefore;
        const char* otherProperty;
    } cases[] = {
        {"flag set before the first ping", false, nullptr},
        {"flag set after a ping", true, nullptr},
        {"flag set after a ping, beside another property", true, "somethingElse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Consumer input("DigitalInThread");
        Consumer reading("ReadingThread");
        DeliveryBacklog backlog;
        if (c.otherProperty != nullptr) {
            input.setProperty(c.otherProperty, true);
        }
        if (c.pingedBefore) {
            backlog.ping();
            ASSERT_TRUE(input.sync());
            ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));
        }
        input.setProperty("runsOwnLoop", true);
        backlog.ping();
        ASSERT_TRUE(reading.sync());
        ASSERT_TRUE(input.sync());

        input.stop();
        for (int i = 0; i < 10; ++i) {
            input.deliver();
            backlog.ping();
        }
        ASSERT_TRUE(reading.sync());
        EXPECT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));
        QStringList stalled;
        EXPECT_TRUE(backlog.waitBelow(0, std::chrono::milliseconds(100), &stalled));
        EXPECT_TRUE(stalled.isEmpty());
        EXPECT_TRUE(backlog.dropBeyond(5).empty());
        input.resume();
        ASSERT_TRUE(fwtest::waitUntil([&] { return input.received() == 1 + 10 + (c.pingedBefore ? 1 : 0); }));
    }
}

// Under Qt's own dispatcher (the program's, QT_NO_GLIB): a ping to a thread
// whose loop waits with nothing owed counts as answered without waking it;
// a thread busy in a call is pinged and falls behind by its pings as before.
TEST(DeliveryBacklog, AThreadThatWaitsOwingNothingIsNotWokenByAPing)
{
    const bool wasSet = qEnvironmentVariableIsSet("QT_NO_GLIB");
    const QByteArray was = qgetenv("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    Consumer consumer("IdleThread");
    QThread* const thread = consumer.receiver().thread();
    // Its loop runs (its dispatcher made) once it has taken a call; the
    // dispatcher is asked in its own thread.
    const bool started = consumer.sync();
    if (wasSet) {
        qputenv("QT_NO_GLIB", was);
    } else {
        qunsetenv("QT_NO_GLIB");
    }
    ASSERT_TRUE(started);
    bool qtDispatcher = false;
    QMetaObject::invokeMethod(
        &consumer.receiver(),
        [&qtDispatcher] { qtDispatcher = QAbstractEventDispatcher::instance()->inherits("QEventDispatcherUNIX"); },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(qtDispatcher);

    DeliveryBacklog backlog;
    backlog.ping();
    ASSERT_TRUE(consumer.sync());
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));
    // Once its loop waits again, a ping posts nothing.
    ASSERT_TRUE(fwtest::waitUntil([&] {
        const unsigned long long wakes = threadmailbox::countsOf(thread).wakes;
        backlog.ping();
        return threadmailbox::countsOf(thread).wakes == wakes;
    }));
    const unsigned long long wakes = threadmailbox::countsOf(thread).wakes;
    for (int i = 0; i < 10; ++i) {
        backlog.ping();
        EXPECT_EQ(backlog.largestBacklog(), 0u);
    }
    EXPECT_EQ(threadmailbox::countsOf(thread).wakes, wakes);
    EXPECT_TRUE(backlog.waitBelow(0, std::chrono::milliseconds(100)));

    consumer.stop();
    for (int i = 0; i < 5; ++i) {
        backlog.ping();
    }
    EXPECT_EQ(backlog.largestBacklog(), 5u);
    EXPECT_EQ(threadmailbox::countsOf(thread).wakes, wakes + 5);
    consumer.resume();
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));
}

} // namespace

#include "DeliveryBacklogTest.moc"
