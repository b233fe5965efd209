// Records between threads through the receiving thread's mailbox: in the
// order sent, in the receiver's thread, the very records sent; a ring that
// fills grows and loses nothing; records still waiting when a receiver or
// its thread goes are released, never delivered to what is gone.
#include "ThreadMailbox.h"
#include "ThreadPass.h"

#include "FrameworkTestSupport.h"
#include "XtqTypes.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

class RecordSender : public QObject
{
    Q_OBJECT

signals:
    void record(VtqPointer value);
};

// Notes every record it takes with the thread it took it in.
class RecordReceiver : public QObject
{
    Q_OBJECT

public:
    explicit RecordReceiver(std::string name, std::vector<std::string>* sharedLog = nullptr,
                            std::mutex* sharedMutex = nullptr)
        : mName(std::move(name)), mLog(sharedLog), mLogMutex(sharedMutex)
    {
    }

    struct Taken
    {
        VtqPointer record;
        QThread* thread;
    };
    std::vector<Taken> taken() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTaken;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTaken.size();
    }

public slots:
    void slotRecord(VtqPointer value)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mTaken.push_back({value, QThread::currentThread()});
        }
        if (mLog != nullptr) {
            std::lock_guard<std::mutex> lock(*mLogMutex);
            mLog->push_back(mName + ":" + std::to_string(static_cast<int>(value->getValue(0))));
        }
    }

private:
    std::string mName;
    std::vector<std::string>* mLog;
    std::mutex* mLogMutex;
    mutable std::mutex mMutex;
    std::vector<Taken> mTaken;
};

// Notes, as the pass ends, how many records its receiver had taken and in
// which thread.
struct PassEndLog : threadpass::Hook
{
    void passEnded() override;
    struct End
    {
        std::size_t delivered;
        QThread* thread;
    };
    const RecordReceiver* receiver = nullptr;
    std::mutex mutex;
    std::vector<End> ends;
};

void PassEndLog::passEnded()
{
    std::lock_guard<std::mutex> lock(mutex);
    ends.push_back({receiver->count(), QThread::currentThread()});
}

// A receiver whose every record leaves the log to the pass that delivered it.
class PassReceiver : public RecordReceiver
{
    Q_OBJECT

public:
    explicit PassReceiver(std::shared_ptr<PassEndLog> hook) : RecordReceiver("pass"), mHook(std::move(hook)) {}
    std::atomic<int> held {0};

public slots:
    void slotPassRecord(VtqPointer value)
    {
        slotRecord(std::move(value));
        held += threadpass::atPassEnd(mHook) ? 1 : 0;
    }

private:
    std::shared_ptr<PassEndLog> mHook;
};

int signalIndex(const QObject& o)
{
    return o.metaObject()->indexOfSignal("record(VtqPointer)");
}

int slotIndex(const QObject& o)
{
    return o.metaObject()->indexOfSlot("slotRecord(VtqPointer)");
}

VtqPointer valueRecord(float value)
{
    VtqPointer r = Vtq::create(1, timespec {0, 0}, 0);
    r->setValue(value, 0);
    return r;
}

// A thread whose event loop can be held inside a call until let go.
class HeldThread
{
public:
    explicit HeldThread(const char* name)
    {
        mThread.setObjectName(QString::fromLatin1(name));
        mAnchor.moveToThread(&mThread);
        mThread.start();
    }
    ~HeldThread()
    {
        release();
        mThread.quit();
        mThread.wait();
    }
    QThread* thread() { return &mThread; }

    void hold()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mHeld = false;
            mReleased = false;
        }
        QMetaObject::invokeMethod(&mAnchor, [this] {
            std::unique_lock<std::mutex> lock(mMutex);
            mHeld = true;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return mReleased; });
        });
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mHeld; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    QThread mThread;
    QObject mAnchor;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHeld = false;
    bool mReleased = false;
};

void registerOnce()
{
    registerXtqMetaTypes();
}

} // namespace

TEST(ThreadMailbox, RecordsArriveInOrderInTheReceiversThreadAsTheRecordsSent)
{
    registerOnce();
    HeldThread consumer("MailboxConsumer");
    std::vector<std::string> log;
    std::mutex logMutex;
    RecordReceiver first("first", &log, &logMutex);
    RecordReceiver second("second", &log, &logMutex);
    RecordReceiver local("local");
    first.moveToThread(consumer.thread());
    second.moveToThread(consumer.thread());
    RecordSender sender;
    ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), &first, slotIndex(first)));
    ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), &second, slotIndex(second)));
    ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), &local, slotIndex(local)));
    EXPECT_TRUE(threadmailbox::isReceiver(&first));

    constexpr int kRecords = 1000;
    std::vector<VtqPointer> sent;
    for (int i = 0; i < kRecords; ++i) {
        sent.push_back(valueRecord(static_cast<float>(i)));
        emit sender.record(sent.back());
        // A receiver of the sender's own thread is called at once.
        ASSERT_EQ(local.count(), static_cast<std::size_t>(i + 1));
    }
    ASSERT_TRUE(fwtest::waitUntil([&] { return first.count() == kRecords && second.count() == kRecords; }));

    for (const RecordReceiver* r : {&first, &second, &local}) {
        const auto taken = r->taken();
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(kRecords));
        QThread* const expected = r == &local ? QThread::currentThread() : consumer.thread();
        for (int i = 0; i < kRecords; ++i) {
            EXPECT_EQ(taken[i].record.get(), sent[i].get()) << i;
            EXPECT_EQ(taken[i].thread, expected) << i;
        }
    }
    // Both receivers of the thread take each record before the next one, as
    // the signal's queued calls were posted.
    std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_EQ(log.size(), static_cast<std::size_t>(2 * kRecords));
    for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(log[2 * i], "first:" + std::to_string(i));
        EXPECT_EQ(log[2 * i + 1], "second:" + std::to_string(i));
    }
    QMetaObject::invokeMethod(&first, [&] { first.moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(&second, [&] { second.moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
}

// A thread that does not read: its ring fills and grows; nothing is lost,
// the order stays, and the records that came while it was held cost one
// wake-up between them.
TEST(ThreadMailbox, AFullRingGrowsAndLosesNothing)
{
    registerOnce();
    HeldThread consumer("MailboxFull");
    RecordReceiver receiver("held");
    receiver.moveToThread(consumer.thread());
    RecordSender sender;
    ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), &receiver, slotIndex(receiver)));
    emit sender.record(valueRecord(-1.0f));
    ASSERT_TRUE(fwtest::waitUntil([&] { return receiver.count() == 1; }));

    consumer.hold();
    const threadmailbox::Counts before = threadmailbox::countsOf(consumer.thread());
    const std::size_t records = 4 * before.capacity + 3;
    for (std::size_t i = 0; i < records; ++i) {
        emit sender.record(valueRecord(static_cast<float>(i)));
    }
    const threadmailbox::Counts full = threadmailbox::countsOf(consumer.thread());
    EXPECT_EQ(full.waiting, records);
    EXPECT_GE(full.capacity, records);
    EXPECT_GT(full.grown, before.grown);
    EXPECT_EQ(full.wakes, before.wakes + 1);
    consumer.release();

    ASSERT_TRUE(fwtest::waitUntil([&] { return receiver.count() == records + 1; }));
    const auto taken = receiver.taken();
    for (std::size_t i = 0; i < records; ++i) {
        EXPECT_EQ(taken[i + 1].record->getValue(0), static_cast<float>(i)) << i;
    }
    EXPECT_EQ(threadmailbox::countsOf(consumer.thread()).waiting, 0u);
    QMetaObject::invokeMethod(&receiver, [&] { receiver.moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
}

// A call posted to the thread runs after the records and the queued calls
// posted there before it, and before the records after it.
TEST(ThreadMailbox, ACallRunsBehindWhatWasSentBeforeIt)
{
    registerOnce();
    HeldThread consumer("MailboxCalls");
    std::vector<std::string> log;
    std::mutex logMutex;
    RecordReceiver receiver("r", &log, &logMutex);
    receiver.moveToThread(consumer.thread());
    RecordSender sender;
    ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), &receiver, slotIndex(receiver)));

    struct Context
    {
        std::vector<std::string>* log;
        std::mutex* mutex;
    };
    auto context = std::make_shared<Context>(Context {&log, &logMutex});
    const threadmailbox::Call note = [](QObject*, void* data, const std::shared_ptr<void>& c) {
        auto* ctx = static_cast<Context*>(c.get());
        std::lock_guard<std::mutex> lock(*ctx->mutex);
        ctx->log->push_back(static_cast<const char*>(data));
    };
    consumer.hold();
    emit sender.record(valueRecord(1.0f));
    QMetaObject::invokeMethod(
        &receiver,
        [&] {
            std::lock_guard<std::mutex> lock(logMutex);
            log.push_back("queued");
        },
        Qt::QueuedConnection);
    threadmailbox::post(consumer.thread(), &receiver, note, const_cast<char*>("call"), context);
    emit sender.record(valueRecord(2.0f));
    consumer.release();
    ASSERT_TRUE(fwtest::waitUntil([&] { return receiver.count() == 2; }));
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_EQ(log, (std::vector<std::string> {"r:1", "queued", "call", "r:2"}));
    QMetaObject::invokeMethod(&receiver, [&] { receiver.moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
}

// Records still waiting when their receiver is destroyed, when they are
// dropped, or when the receiver's thread object goes, are released and
// never delivered; after a disconnect nothing more arrives.
TEST(ThreadMailbox, WaitingRecordsAreReleasedWhenTheirReceiverOrThreadGoes)
{
    registerOnce();
    RecordSender sender;
    std::weak_ptr<Vtq> waiting;
    {
        HeldThread consumer("MailboxGone");
        std::vector<std::string> log;
        std::mutex logMutex;
        auto* receiver = new RecordReceiver("gone", &log, &logMutex);
        receiver->moveToThread(consumer.thread());
        ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), receiver, slotIndex(*receiver)));
        consumer.hold();
        // Destroyed in its own thread before the record's turn comes.
        QMetaObject::invokeMethod(receiver, [receiver] { delete receiver; }, Qt::QueuedConnection);
        {
            VtqPointer r = valueRecord(1.0f);
            waiting = r;
            emit sender.record(r);
        }
        EXPECT_FALSE(waiting.expired());
        consumer.release();
        ASSERT_TRUE(fwtest::waitUntil([&] { return waiting.expired(); }));
        EXPECT_FALSE(threadmailbox::isReceiver(receiver));
        // A record sent after the receiver went has nowhere to go.
        emit sender.record(valueRecord(2.0f));
        EXPECT_EQ(threadmailbox::countsOf(consumer.thread()).waiting, 0u);
        std::lock_guard<std::mutex> lock(logMutex);
        EXPECT_TRUE(log.empty());
    }

    {
        HeldThread consumer("MailboxDropped");
        RecordReceiver receiver("dropped");
        receiver.moveToThread(consumer.thread());
        ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), &receiver, slotIndex(receiver)));
        consumer.hold();
        {
            VtqPointer r = valueRecord(3.0f);
            waiting = r;
            emit sender.record(r);
        }
        EXPECT_EQ(threadmailbox::dropFor(&receiver, false), 1u);
        EXPECT_TRUE(waiting.expired());
        EXPECT_TRUE(threadmailbox::disconnect(&sender, signalIndex(sender), &receiver, slotIndex(receiver)));
        emit sender.record(valueRecord(4.0f));
        EXPECT_EQ(threadmailbox::countsOf(consumer.thread()).waiting, 0u);
        consumer.release();
        // Something posted behind the release has run: nothing came before.
        std::atomic<bool> ran {false};
        QMetaObject::invokeMethod(&receiver, [&] { ran = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(fwtest::waitUntil([&] { return ran.load(); }));
        EXPECT_EQ(receiver.count(), 0u);
        QMetaObject::invokeMethod(&receiver, [&] { receiver.moveToThread(QCoreApplication::instance()->thread()); },
                                  Qt::BlockingQueuedConnection);
    }

    // The thread ends and its object goes with a record still waiting.
    auto* thread = new QThread;
    thread->start();
    auto* receiver = new RecordReceiver("stranded");
    receiver->moveToThread(thread);
    ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), receiver, slotIndex(*receiver)));
    thread->quit();
    thread->wait();
    {
        VtqPointer r = valueRecord(5.0f);
        waiting = r;
        emit sender.record(r);
    }
    EXPECT_EQ(threadmailbox::countsOf(thread).waiting, 1u);
    delete thread;
    EXPECT_TRUE(waiting.expired());
    delete receiver;
}

// Drops that empty the mailbox while its thread is taking a wake-up (one
// of them finds it taken from the queue but not yet counted) leave the
// mailbox idle once the thread has caught up: no count of wake-ups taken
// runs ahead of those posted.
TEST(ThreadMailbox, DropsThatEmptyTheMailboxLeaveItIdleOnceTheThreadCaughtUp)
{
    registerOnce();
    HeldThread consumer("MailboxDropRace");
    RecordReceiver receiver("raced");
    receiver.moveToThread(consumer.thread());
    RecordSender sender;
    ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), &receiver, slotIndex(receiver)));
    for (int i = 0; i < 3000; ++i) {
        emit sender.record(valueRecord(static_cast<float>(i)));
        threadmailbox::dropFor(&receiver, false);
    }
    emit sender.record(valueRecord(-1.0f));
    ASSERT_TRUE(fwtest::waitUntil([&] {
        const auto taken = receiver.taken();
        return !taken.empty() && taken.back().record->getValue(0) == -1.0f;
    }));
    EXPECT_TRUE(fwtest::waitUntil([&] { return threadmailbox::isIdle(consumer.thread()); }))
        << "the mailbox never became idle again";
    QMetaObject::invokeMethod(&receiver, [&] { receiver.moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
}

// What the receivers' slots leave to the pass (the process image's batch of
// their stores) runs once, in the receiving thread, after the last record
// that one wake-up delivered.
TEST(ThreadMailbox, AMailboxDeliveryIsAPassOfTheReceivingThread)
{
    registerOnce();
    HeldThread consumer("PassConsumer");
    auto hook = std::make_shared<PassEndLog>();
    PassReceiver receiver(hook);
    hook->receiver = &receiver;
    receiver.moveToThread(consumer.thread());
    RecordSender sender;
    ASSERT_TRUE(threadmailbox::connect(&sender, signalIndex(sender), &receiver,
                                       receiver.metaObject()->indexOfSlot("slotPassRecord(VtqPointer)")));

    // The consumer is held while the records come, so that one wake-up
    // delivers them all.
    constexpr int kRecords = 5;
    consumer.hold();
    for (int i = 0; i < kRecords; ++i) {
        emit sender.record(valueRecord(static_cast<float>(i)));
    }
    consumer.release();
    ASSERT_TRUE(fwtest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(hook->mutex);
        return !hook->ends.empty();
    }));
    EXPECT_EQ(receiver.held.load(), kRecords) << "every slot call was within the pass";
    std::lock_guard<std::mutex> lock(hook->mutex);
    ASSERT_EQ(hook->ends.size(), 1u);
    EXPECT_EQ(hook->ends[0].delivered, static_cast<std::size_t>(kRecords));
    EXPECT_EQ(hook->ends[0].thread, consumer.thread());
}

#include "ThreadMailboxTest.moc"
