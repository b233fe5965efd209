#include "ThreadMailbox.h"
#include "ThreadPass.h"

#include "PostedWake.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QMetaType>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace threadmailbox {

namespace {

constexpr std::size_t kArgBytes = 32;
constexpr std::size_t kFirstCapacity = 256;

QEvent::Type wakeType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// One delivery: a slot with its argument, or a call.
struct Entry
{
    QObject* receiver = nullptr;
    int slot = -1;
    int type = QMetaType::UnknownType; // the argument's, when hasArg
    bool hasArg = false;
    Call call = nullptr;
    // Run instead of the call when it is let go undelivered.
    Call dropped = nullptr;
    void* data = nullptr;
    std::shared_ptr<void> context;
    // The wake-up that delivers it (the mailbox's count of posted ones).
    unsigned long long epoch = 0;
    alignas(std::max_align_t) unsigned char arg[kArgBytes];

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { clear(); }

    void clear()
    {
        if (hasArg) {
            QMetaType::destruct(type, arg);
            hasArg = false;
        }
        context.reset();
        receiver = nullptr;
        call = nullptr;
        dropped = nullptr;
    }
    // Takes what `from` holds; `from` is left empty.
    void take(Entry& from)
    {
        clear();
        receiver = from.receiver;
        slot = from.slot;
        type = from.type;
        call = from.call;
        dropped = from.dropped;
        data = from.data;
        epoch = from.epoch;
        context = std::move(from.context);
        if (from.hasArg) {
            QMetaType::construct(type, arg, from.arg);
            hasArg = true;
        }
        from.clear();
    }
};

// A call let go undelivered, whose `dropped` runs once the mailbox's lock
// is let go (it may take locks of its own).
struct Lost
{
    Call dropped = nullptr;
    QObject* receiver = nullptr;
    void* data = nullptr;
    std::shared_ptr<void> context;

    static void keep(std::vector<Lost>& lost, Entry& e)
    {
        if (e.call != nullptr && e.dropped != nullptr) {
            lost.push_back(Lost {e.dropped, e.receiver, e.data, std::move(e.context)});
        }
    }
    static void run(std::vector<Lost>& lost)
    {
        for (Lost& l : lost) {
            l.dropped(l.receiver, l.data, l.context);
        }
        lost.clear();
    }
};

class Mailbox;

// Lives in the mailbox's thread; its event is the mailbox's wake-up.
class Waker final : public QObject
{
public:
    explicit Waker(Mailbox* box) : mBox(box), mWake(wakeType()) {}
    bool event(QEvent* e) override;
    void wake() { mWake.post(this); }

private:
    Mailbox* mBox;
    PostedWake mWake;
};

class Mailbox
{
public:
    explicit Mailbox(QThread* thread) : mThread(thread), mRing(kFirstCapacity)
    {
        mWaker = new Waker(this);
        mWaker->moveToThread(thread);
    }
    ~Mailbox()
    {
        // The waker first: it takes its queued wake-ups with it.
        delete mWaker;
    }

    QThread* thread() const { return mThread; }

    // False once the thread object is gone (the entry is then dropped, as a
    // queued call to an object of a finished thread is never delivered).
    bool push(Entry& e)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mClosed) {
                return false;
            }
            if (mCount == mRing.size()) {
                grow();
            }
            // A record needs no wake-up of its own while one is queued or the
            // thread is delivering. A call always posts one: it then runs
            // after the queued calls posted to the thread before it, as a
            // queued call of its own would (a ping answered early would hide
            // a backlog).
            if (e.call == nullptr && mWakesPosted > mWakesTaken) {
                e.epoch = mWakesPosted;
            } else if (e.call == nullptr && mDelivering) {
                e.epoch = mWakesTaken;
            } else {
                e.epoch = ++mWakesPosted;
                wake = true;
            }
            mRing[(mHead + mCount) % mRing.size()].take(e);
            ++mCount;
        }
        // Posted after the lock: the woken thread's first step takes it, and
        // would otherwise wait for the sender to let go.
        if (wake) {
            mWaker->wake();
        }
        return true;
    }

    // In the mailbox's thread, for one wake-up: delivers what it was posted
    // for and what came meanwhile, up to the entries of a later wake-up.
    void drain()
    {
        Entry e;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mWakesTaken;
            mDelivering = true;
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mCount == 0 || mRing[mHead].epoch > mWakesTaken) {
                    mDelivering = false;
                    return;
                }
                e.take(mRing[mHead]);
                mHead = (mHead + 1) % mRing.size();
                --mCount;
            }
            deliver(e);
            e.clear();
        }
    }

    // What waits for the receiver: its records (of one slot, or of every
    // slot with slot < 0) and with `calls` its calls.
    std::size_t drop(const QObject* receiver, int slot, bool calls)
    {
        std::vector<Lost> lost;
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (std::size_t k = 0; k < mCount; ++k) {
                Entry& e = mRing[(mHead + k) % mRing.size()];
                const bool record = e.call == nullptr;
                if (e.receiver == receiver && (record ? slot < 0 || e.slot == slot : calls)) {
                    Lost::keep(lost, e);
                    e.clear();
                    ++n;
                }
            }
            // Only gaps left: the ring is empty. The wake-ups still queued
            // stay and deliver nothing: one the thread has already taken
            // from its queue but not yet counted could not be taken back,
            // and counting it taken here would leave the thread's count of
            // wake-ups taken ahead of those posted for good.
            bool live = false;
            for (std::size_t k = 0; k < mCount && !live; ++k) {
                live = mRing[(mHead + k) % mRing.size()].receiver != nullptr;
            }
            if (!live) {
                mCount = 0;
            }
        }
        Lost::run(lost);
        return n;
    }

    // The thread object is gone: what waits is released.
    void close()
    {
        std::vector<Lost> lost;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
            for (Entry& e : mRing) {
                Lost::keep(lost, e);
                e.clear();
            }
            mCount = 0;
        }
        Lost::run(lost);
    }

    bool idle()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount == 0 && mWakesPosted == mWakesTaken && !mDelivering;
    }

    Counts counts()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Counts c;
        c.waiting = mCount;
        c.capacity = mRing.size();
        c.grown = mGrown;
        c.wakes = mWakesPosted;
        return c;
    }

private:
    void grow()
    {
        std::vector<Entry> bigger(mRing.size() * 2);
        for (std::size_t k = 0; k < mCount; ++k) {
            bigger[k].take(mRing[(mHead + k) % mRing.size()]);
        }
        mRing.swap(bigger);
        mHead = 0;
        ++mGrown;
    }

    static void deliver(Entry& e);

    QThread* const mThread;
    Waker* mWaker = nullptr;
    std::mutex mMutex;
    std::vector<Entry> mRing;
    std::size_t mHead = 0;
    std::size_t mCount = 0;
    // Wake-ups posted and taken (delivered); an entry carries the count of
    // the one that delivers it.
    unsigned long long mWakesPosted = 0;
    unsigned long long mWakesTaken = 0;
    bool mDelivering = false;
    bool mClosed = false;
    unsigned long long mGrown = 0;
};

bool Waker::event(QEvent* e)
{
    if (e->type() == wakeType()) {
        // One pass of the thread: what its deliveries leave to do once (the
        // process image's batch) is done as the last of them returns.
        threadpass::Scope pass;
        mBox->drain();
        return true;
    }
    return QObject::event(e);
}

// The mailboxes by thread. Never destroyed: records still waiting at exit
// stay reachable, and no QObject is deleted after the application.
std::mutex& boxesMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<QThread*, std::shared_ptr<Mailbox>>& boxes()
{
    static auto* b = new std::map<QThread*, std::shared_ptr<Mailbox>>;
    return *b;
}

std::shared_ptr<Mailbox> mailboxOf(QThread* thread)
{
    std::lock_guard<std::mutex> lock(boxesMutex());
    std::shared_ptr<Mailbox>& box = boxes()[thread];
    if (!box) {
        box = std::make_shared<Mailbox>(thread);
        QObject::connect(thread, &QObject::destroyed, [thread] {
            std::shared_ptr<Mailbox> gone;
            {
                std::lock_guard<std::mutex> lock(boxesMutex());
                auto it = boxes().find(thread);
                if (it == boxes().end()) {
                    return;
                }
                gone = std::move(it->second);
                boxes().erase(it);
            }
            gone->close();
        });
    }
    return box;
}

std::vector<std::shared_ptr<Mailbox>> allMailboxes()
{
    std::lock_guard<std::mutex> lock(boxesMutex());
    std::vector<std::shared_ptr<Mailbox>> out;
    out.reserve(boxes().size());
    for (const auto& entry : boxes()) {
        out.push_back(entry.second);
    }
    return out;
}

void Mailbox::deliver(Entry& e)
{
    if (e.receiver == nullptr) {
        return; // dropped while it waited
    }
    if (e.call != nullptr) {
        e.call(e.receiver, e.data, e.context);
        return;
    }
    QThread* const now = e.receiver->thread();
    if (now != QThread::currentThread()) {
        // Moved to another thread while the record waited: it follows the
        // receiver, as Qt's posted events do.
        if (now != nullptr) {
            mailboxOf(now)->push(e);
        }
        return;
    }
    void* argv[2] = {nullptr, e.hasArg ? static_cast<void*>(e.arg) : nullptr};
    QMetaObject::metacall(e.receiver, QMetaObject::InvokeMetaMethod, e.slot, argv);
}

// Stands for one receiver on the senders' side: connected directly to their
// signals (its method index is the receiver's slot index past QObject's
// own methods), it calls the receiver at once in the receiver's thread or
// puts the record into that thread's mailbox.
class Relay final : public QObject
{
public:
    explicit Relay(QObject* receiver)
        : mReceiver(receiver), mTypes(new std::atomic<int>[receiver->metaObject()->methodCount()])
    {
        for (int i = 0; i < receiver->metaObject()->methodCount(); ++i) {
            mTypes[i].store(QMetaType::UnknownType, std::memory_order_relaxed);
        }
    }

    static int base() { return QObject::staticMetaObject.methodCount(); }

    int qt_metacall(QMetaObject::Call c, int id, void** argv) override
    {
        id = QObject::qt_metacall(c, id, argv);
        if (id < 0 || c != QMetaObject::InvokeMetaMethod) {
            return id;
        }
        relay(id, argv);
        return -1;
    }

    void setType(int slot, int type) { mTypes[slot].store(type, std::memory_order_release); }

    // The receiver is being destroyed: nothing more goes to it.
    void forget()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReceiver = nullptr;
        mBox.reset();
    }

    std::vector<QMetaObject::Connection> mConnections; // under the relays' mutex

private:
    void relay(int slot, void** argv)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        QObject* const receiver = mReceiver;
        if (receiver == nullptr) {
            return;
        }
        QThread* const thread = receiver->thread();
        if (thread == QThread::currentThread()) {
            lock.unlock();
            void* args[2] = {nullptr, argv[1]};
            QMetaObject::metacall(receiver, QMetaObject::InvokeMetaMethod, slot, args);
            return;
        }
        if (thread == nullptr) {
            return;
        }
        if (!mBox || mBox->thread() != thread) {
            mBox = mailboxOf(thread);
        }
        Entry e;
        e.receiver = receiver;
        e.slot = slot;
        e.type = mTypes[slot].load(std::memory_order_acquire);
        if (e.type != QMetaType::UnknownType) {
            QMetaType::construct(e.type, e.arg, argv[1]);
            e.hasArg = true;
        }
        // Under the relay's mutex: a forget() that follows finds the entry.
        if (!mBox->push(e)) {
            // The cached mailbox was of a thread object since destroyed (at
            // the same address as this one).
            mBox = mailboxOf(thread);
            mBox->push(e);
        }
    }

    std::mutex mMutex;
    QObject* mReceiver;
    std::shared_ptr<Mailbox> mBox;
    std::unique_ptr<std::atomic<int>[]> mTypes;
};

// The relays by receiver; those of destroyed receivers are kept (an
// emission in another thread may still be inside one).
std::mutex& relaysMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<const QObject*, Relay*>& relays()
{
    static auto* r = new std::map<const QObject*, Relay*>;
    return *r;
}

std::vector<Relay*>& retired()
{
    static auto* r = new std::vector<Relay*>;
    return *r;
}

// The receivers that were posted calls but have no relay: their
// destruction drops those calls too.
std::set<const QObject*>& watched()
{
    static auto* w = new std::set<const QObject*>;
    return *w;
}

void forgetReceiver(QObject* receiver)
{
    Relay* relay = nullptr;
    {
        std::lock_guard<std::mutex> lock(relaysMutex());
        watched().erase(receiver);
        auto it = relays().find(receiver);
        if (it != relays().end()) {
            relay = it->second;
            relays().erase(it);
            for (const QMetaObject::Connection& c : relay->mConnections) {
                QObject::disconnect(c);
            }
            relay->mConnections.clear();
            retired().push_back(relay);
        }
    }
    if (relay != nullptr) {
        relay->forget();
    }
    for (const std::shared_ptr<Mailbox>& box : allMailboxes()) {
        box->drop(receiver, -1, true);
    }
}

// The receiver's destruction drops what waits for it (once per receiver:
// a relay's or a watch's connection). Under the relays' mutex.
void watchLocked(QObject* receiver)
{
    if (relays().count(receiver) != 0 || !watched().insert(receiver).second) {
        return;
    }
    QObject::connect(receiver, &QObject::destroyed, [receiver] { forgetReceiver(receiver); });
}

} // namespace

bool connect(QObject* sender, int signalIndex, QObject* receiver, int slotIndex)
{
    if (sender == nullptr || receiver == nullptr) {
        return false;
    }
    const QMetaMethod signal = sender->metaObject()->method(signalIndex);
    const QMetaMethod slot = receiver->metaObject()->method(slotIndex);
    if (signal.methodType() != QMetaMethod::Signal || !slot.isValid() || slot.parameterCount() > 1 ||
        !QMetaObject::checkConnectArgs(signal, slot)) {
        return false;
    }
    int type = QMetaType::UnknownType;
    if (slot.parameterCount() == 1) {
        type = slot.parameterType(0);
        if (type == QMetaType::UnknownType || type == QMetaType::Void || !QMetaType::isRegistered(type) ||
            QMetaType::sizeOf(type) <= 0 || static_cast<std::size_t>(QMetaType::sizeOf(type)) > kArgBytes) {
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(relaysMutex());
    Relay*& relay = relays()[receiver];
    if (relay == nullptr) {
        relay = new Relay(receiver);
        // A receiver watched for its posted calls already has its hook.
        if (watched().erase(receiver) == 0) {
            QObject::connect(receiver, &QObject::destroyed, [receiver] { forgetReceiver(receiver); });
        }
    }
    relay->setType(slotIndex, type);
    const QMetaObject::Connection c =
        QMetaObject::connect(sender, signalIndex, relay, Relay::base() + slotIndex, Qt::DirectConnection);
    if (!c) {
        return false;
    }
    relay->mConnections.push_back(c);
    return true;
}

bool disconnect(QObject* sender, int signalIndex, QObject* receiver, int slotIndex)
{
    std::lock_guard<std::mutex> lock(relaysMutex());
    auto it = relays().find(receiver);
    if (it == relays().end()) {
        return false;
    }
    Relay* relay = it->second;
    const bool done = QMetaObject::disconnect(sender, signalIndex, relay, Relay::base() + slotIndex);
    if (done) {
        // Forget the handles that no longer connect anything.
        auto& cs = relay->mConnections;
        cs.erase(std::remove_if(cs.begin(), cs.end(), [](const QMetaObject::Connection& c) { return !c; }),
                 cs.end());
    }
    return done;
}

bool isReceiver(const QObject* receiver)
{
    std::lock_guard<std::mutex> lock(relaysMutex());
    return relays().count(receiver) != 0;
}

void post(QThread* thread, QObject* receiver, Call call, void* data, std::shared_ptr<void> context, Call dropped)
{
    if (thread == nullptr || receiver == nullptr || call == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(relaysMutex());
        watchLocked(receiver);
    }
    Entry e;
    e.receiver = receiver;
    e.call = call;
    e.dropped = dropped;
    e.data = data;
    e.context = std::move(context);
    if (!mailboxOf(thread)->push(e) && dropped != nullptr) {
        dropped(receiver, data, e.context);
    }
}

std::size_t dropFor(const QObject* receiver, bool calls)
{
    std::size_t n = 0;
    for (const std::shared_ptr<Mailbox>& box : allMailboxes()) {
        n += box->drop(receiver, -1, calls);
    }
    return n;
}

std::size_t dropRecordsFor(const QObject* receiver, int slotIndex)
{
    if (slotIndex < 0) {
        return 0;
    }
    std::size_t n = 0;
    for (const std::shared_ptr<Mailbox>& box : allMailboxes()) {
        n += box->drop(receiver, slotIndex, false);
    }
    return n;
}

namespace {
// Reads QObjectData::postedEvents (public in qobject.h, reached through
// QObject's protected d_ptr by a member pointer formed in a subclass).
struct PostedEventsPeek : QObject
{
    // A read without Qt's lock, on purpose: out of the thread checker's
    // sight (Qt changes the count as plain data under its lock).
    __attribute__((no_sanitize_thread)) static int of(const QObject* object)
    {
        const QScopedPointer<QObjectData>& d = object->*(&PostedEventsPeek::d_ptr);
        // Qt changes the count under its own lock; an acquire load pairs
        // with the thread's taking of the event, which follows its awake.
        return __atomic_load_n(&d->postedEvents, __ATOMIC_ACQUIRE);
    }
};
} // namespace

int qtPostedEvents(const QObject* object)
{
    return object != nullptr ? PostedEventsPeek::of(object) : 0;
}

bool isIdle(QThread* thread)
{
    std::shared_ptr<Mailbox> box;
    {
        std::lock_guard<std::mutex> lock(boxesMutex());
        auto it = boxes().find(thread);
        if (it == boxes().end()) {
            return false;
        }
        box = it->second;
    }
    return box->idle();
}

Counts countsOf(QThread* thread)
{
    std::shared_ptr<Mailbox> box;
    {
        std::lock_guard<std::mutex> lock(boxesMutex());
        auto it = boxes().find(thread);
        if (it == boxes().end()) {
            return Counts {};
        }
        box = it->second;
    }
    return box->counts();
}

} // namespace threadmailbox
