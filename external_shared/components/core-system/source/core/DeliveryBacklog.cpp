#include "DeliveryBacklog.h"

#include "DroppedDeliveries.h"
#include "ThreadMailbox.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// The tracked receivers. Held while a ping is posted to one of them or
// their queued calls are dropped, so none is destroyed meanwhile.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

// A tracked receiver, and its "runsOwnLoop" flag as last read with the
// dynamic property names it had then. Reading a property by name makes a
// byte array of the name, an allocation for every receiver at every ping;
// the flag is read again only when the receiver's names are no longer the
// list it was read with (a property added or removed: every channel sets its
// flag once, when it is made).
struct Tracked
{
    QObject* receiver = nullptr;
    QList<QByteArray> names;
    bool runsOwnLoop = false;
};

std::vector<Tracked>& registry()
{
    static std::vector<Tracked> r;
    return r;
}

// A dynamic property set to true. Looked up among the names first: asking
// for a property by name makes a byte array of the name each time.
bool flagSet(QObject* object, const QByteArray& name)
{
    return object->dynamicPropertyNames().contains(name) && object->property(name.constData()).toBool();
}

const QByteArray& runsOwnLoop()
{
    static const QByteArray name = QByteArrayLiteral("runsOwnLoop");
    return name;
}

const QByteArray& configuresInOwnThread()
{
    static const QByteArray name = QByteArrayLiteral("configuresInOwnThread");
    return name;
}

bool runsOwnLoopFlag(Tracked& t)
{
    const QList<QByteArray> names = t.receiver->dynamicPropertyNames();
    if (!names.isSharedWith(t.names)) {
        t.names = names;
        t.runsOwnLoop = flagSet(t.receiver, runsOwnLoop());
    }
    return t.runsOwnLoop;
}

QThread* mainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr ? app->thread() : nullptr;
}

} // namespace

void DeliveryBacklog::track(QObject* receiver)
{
    if (receiver == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    Tracked t;
    t.receiver = receiver;
    registry().push_back(std::move(t));
}

void DeliveryBacklog::untrack(QObject* receiver)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    std::vector<Tracked>& r = registry();
    r.erase(std::remove_if(r.begin(), r.end(), [receiver](const Tracked& t) { return t.receiver == receiver; }),
            r.end());
}

struct DeliveryBacklog::LoopWatch
{
    struct State
    {
        std::atomic<bool> waiting {false};
        // False once the dispatcher is gone (its thread finished).
        std::atomic<bool> live {true};
    };
    QAbstractEventDispatcher* dispatcher = nullptr;
    // Shared with the connected functions, which may still run in the
    // watched thread while the watch goes.
    std::shared_ptr<State> state = std::make_shared<State>();
    std::vector<QMetaObject::Connection> connections;

    // In the watched thread, whose dispatcher it is: no other thread can
    // destroy the dispatcher meanwhile.
    explicit LoopWatch(QAbstractEventDispatcher* d) : dispatcher(d)
    {
        const std::shared_ptr<State> s = state;
        // Qt's dispatcher says aboutToBlock only once it has taken every
        // event posted to its thread, right before it waits, and awake
        // before it takes the next posted event. The timers and socket
        // notifiers that end a wait run before awake: a thread busy in one
        // of them owes nothing that was posted to it before it waited, and
        // anything sent to it since is in its mailbox.
        connections.push_back(
            QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, [s] { s->waiting.store(true); }));
        connections.push_back(
            QObject::connect(d, &QAbstractEventDispatcher::awake, [s] { s->waiting.store(false); }));
        connections.push_back(QObject::connect(d, &QObject::destroyed, [s] {
            s->live.store(false);
            s->waiting.store(false);
        }));
    }
    ~LoopWatch()
    {
        for (const QMetaObject::Connection& c : connections) {
            QObject::disconnect(c);
        }
    }
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    bool live() const { return state->live.load(); }
    bool idle() const { return state->live.load() && state->waiting.load(); }
};

DeliveryBacklog::DeliveryBacklog() : mShared(std::make_shared<Shared>()) {}

DeliveryBacklog::~DeliveryBacklog()
{
    // The watches go with their connections: a dispatcher that outlives
    // this backlog calls nothing of it.
    std::lock_guard<std::mutex> counters(mShared->mutex);
    for (auto& entry : mShared->threads) {
        entry.second.loop.reset();
    }
}

void DeliveryBacklog::ping()
{
    QThread* const self = QThread::currentThread();
    QThread* const main = mainThread();
    std::lock_guard<std::mutex> lock(registryMutex());
    // A thread whose channel blocks in a loop of its own takes queued calls
    // only between its reads (an input that waits for its next edge): its
    // lag says nothing about a backlog, so it is neither pinged nor waited
    // for nor bounded.
    std::vector<QThread*>& pinged = mPinged;
    pinged.clear();
    // The threads with one of Qt's own posted events waiting for a tracked
    // receiver (a queued call not through the mailbox): owed, though their
    // mailbox is empty and their loop may still wait. Read before the
    // loops' state below: a thread takes such an event only after its
    // awake, so a count of 0 read first and a loop that waits read after
    // it mean the event was taken and its pass ended.
    std::vector<QThread*>& owing = mOwing;
    owing.clear();
    for (Tracked& t : registry()) {
        if (runsOwnLoopFlag(t)) {
            pinged.push_back(t.receiver->thread());
        } else if (threadmailbox::qtPostedEvents(t.receiver) > 0) {
            owing.push_back(t.receiver->thread());
        }
    }
    for (const Tracked& t : registry()) {
        QObject* const receiver = t.receiver;
        QThread* const thread = receiver->thread();
        if (thread == nullptr || thread == self || thread == main ||
            std::find(pinged.begin(), pinged.end(), thread) != pinged.end()) {
            continue;
        }
        pinged.push_back(thread);
        {
            std::lock_guard<std::mutex> counters(mShared->mutex);
            Counters& c = mShared->threads[thread];
            if (!c.answered && c.sent > 0) {
                // Not a thread that takes queued calls (yet): one ping at a time.
                continue;
            }
            ++c.sent;
            if (c.name.isEmpty()) {
                c.name = thread->objectName();
            }
            // Caught up, its loop waiting with nothing posted and nothing in
            // its mailbox: the ping would be answered as soon as it woke the
            // thread, with nothing before it. Counted as answered now.
            if (c.answered && c.done + 1 == c.sent && c.loop &&
                std::find(owing.begin(), owing.end(), thread) == owing.end() && c.loop->idle() &&
                threadmailbox::isIdle(thread)) {
                ++c.done;
                c.lastAnswer = std::chrono::steady_clock::now();
                continue;
            }
        }
        // Through the thread's mailbox: answered after the records sent
        // there before it, and no allocation for the call.
        threadmailbox::post(thread, receiver, &DeliveryBacklog::answer, thread, mShared,
                            &DeliveryBacklog::dropped);
    }
}

void DeliveryBacklog::dropped(QObject* /*receiver*/, void* data, const std::shared_ptr<void>& context)
{
    // A ping dropped from the mailbox (its receiver re-wired or destroyed,
    // its thread gone) is never answered: counted as answered, so that the
    // thread is not one ping behind for the rest of the run. The thread
    // itself said nothing: its last answer stays.
    Shared* const shared = static_cast<Shared*>(context.get());
    QThread* const thread = static_cast<QThread*>(data);
    bool wake = false;
    {
        std::lock_guard<std::mutex> counters(shared->mutex);
        auto it = shared->threads.find(thread);
        if (it == shared->threads.end()) {
            return;
        }
        Counters& c = it->second;
        c.done = std::min(c.done + 1, c.sent);
        wake = (shared->waiting > 0 && !blockingLocked(*shared, shared->waitLimit));
    }
    if (wake) {
        shared->answered.notify_all();
    }
}

void DeliveryBacklog::answer(QObject* /*receiver*/, void* data, const std::shared_ptr<void>& context)
{
    Shared* const shared = static_cast<Shared*>(context.get());
    QThread* const thread = static_cast<QThread*>(data);
    bool wake = false;
    {
        std::lock_guard<std::mutex> counters(shared->mutex);
        Counters& c = shared->threads[thread];
        // Dropped pings are forgotten (done = sent): one that was already
        // running then does not count twice.
        c.done = std::min(c.done + 1, c.sent);
        c.answered = true;
        c.lastAnswer = std::chrono::steady_clock::now();
        // From the first answer on, the thread's loop is watched (set up
        // here, in the thread itself). Only Qt's own dispatcher (the
        // program's, QT_NO_GLIB) says aboutToBlock once its posted events
        // are taken; GLib's says it before it takes them.
        QAbstractEventDispatcher* dispatcher =
            QThread::currentThread() == thread ? QAbstractEventDispatcher::instance() : nullptr;
        if (dispatcher != nullptr && !dispatcher->inherits("QEventDispatcherUNIX")) {
            dispatcher = nullptr;
        }
        if (dispatcher != nullptr && (!c.loop || !c.loop->live() || c.loop->dispatcher != dispatcher)) {
            c.loop = std::make_shared<LoopWatch>(dispatcher);
        }
        // The producer is woken when it can go on, not for each answer that
        // leaves a thread still behind.
        wake = (shared->waiting > 0 && !blockingLocked(*shared, shared->waitLimit)) ||
               (shared->waitingFirst > 0 && allAnsweredLocked(*shared));
    }
    if (wake) {
        shared->answered.notify_all();
    }
}

bool DeliveryBacklog::waitBelow(std::uint64_t maxUnanswered, std::chrono::milliseconds letGo, QStringList* stalled,
                                const std::function<bool()>& giveUp)
{
    constexpr auto kSlice = std::chrono::milliseconds(100);
    std::unique_lock<std::mutex> lock(mShared->mutex);
    auto& threads = mShared->threads;
    // A thread let go is waited for again once it has caught up.
    for (auto& entry : threads) {
        Counters& c = entry.second;
        c.letGo = c.letGo && c.sent - c.done > maxUnanswered;
    }
    const auto blocking = [&] { return blockingLocked(*mShared, maxUnanswered); };
    // Silence counts from the wait's start at the earliest: a producer that
    // paused does not find every thread silent since its last answer.
    const auto start = std::chrono::steady_clock::now();
    bool nobodyLetGo = true;
    ++mShared->waiting;
    mShared->waitLimit = maxUnanswered;
    while (blocking()) {
        // Woken only when no thread is behind any more (or for a look at
        // the give-up and the let-go times).
        if (mShared->answered.wait_for(lock, kSlice, [&] { return !blocking(); })) {
            break;
        }
        if (giveUp && giveUp()) {
            nobodyLetGo = false;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& entry : threads) {
            Counters& c = entry.second;
            if (c.answered && !c.letGo && c.sent - c.done > maxUnanswered &&
                now - std::max(c.lastAnswer, start) >= letGo) {
                c.letGo = true;
                nobodyLetGo = false;
                if (stalled != nullptr) {
                    stalled->append(c.name);
                }
            }
        }
    }
    --mShared->waiting;
    return nobodyLetGo;
}

bool DeliveryBacklog::waitForFirstAnswers(std::chrono::milliseconds timeout, QStringList* silent,
                                          const std::function<bool()>& giveUp)
{
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mShared->mutex);
    ++mShared->waitingFirst;
    bool all = allAnsweredLocked(*mShared);
    while (!all && !(giveUp && giveUp())) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            break;
        }
        all = mShared->answered.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kSlice, end - now),
                                         [&] { return allAnsweredLocked(*mShared); });
    }
    --mShared->waitingFirst;
    if (!all && silent != nullptr) {
        for (const auto& entry : mShared->threads) {
            if (!entry.second.answered) {
                silent->append(entry.second.name);
            }
        }
    }
    return all;
}

bool DeliveryBacklog::allAnsweredLocked(const Shared& shared)
{
    return std::all_of(shared.threads.begin(), shared.threads.end(),
                       [](const auto& entry) { return entry.second.answered; });
}

bool DeliveryBacklog::blockingLocked(const Shared& shared, std::uint64_t maxUnanswered)
{
    return std::any_of(shared.threads.begin(), shared.threads.end(), [&](const auto& entry) {
        return entry.second.answered && !entry.second.letGo && entry.second.sent - entry.second.done > maxUnanswered;
    });
}

std::vector<DeliveryBacklog::Dropped> DeliveryBacklog::dropBeyond(std::uint64_t bound, std::chrono::milliseconds quiet)
{
    std::vector<QThread*> behind;
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mShared->mutex);
        for (const auto& entry : mShared->threads) {
            const Counters& c = entry.second;
            if (c.answered && c.sent - c.done > bound && now - c.lastAnswer >= quiet) {
                behind.push_back(entry.first);
            }
        }
    }
    std::vector<Dropped> out;
    if (behind.empty()) {
        return out;
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        // The queued runs of a configuration that an apply's answer waits for
        // must not go: such a thread is not bounded.
        for (const Tracked& t : registry()) {
            if (flagSet(t.receiver, configuresInOwnThread())) {
                behind.erase(std::remove(behind.begin(), behind.end(), t.receiver->thread()), behind.end());
            }
        }
        // Its count starts anew before its pings go, so that the pings
        // dropped below are not counted as answered a second time.
        {
            std::lock_guard<std::mutex> counters(mShared->mutex);
            for (QThread* thread : behind) {
                Counters& c = mShared->threads[thread];
                Dropped d;
                d.thread = c.name;
                d.pings = c.sent - c.done;
                c.done = c.sent;
                out.push_back(std::move(d));
            }
        }
        for (const Tracked& t : registry()) {
            QObject* const receiver = t.receiver;
            if (std::find(behind.begin(), behind.end(), receiver->thread()) != behind.end()) {
                QCoreApplication::removePostedEvents(receiver, QEvent::MetaCall);
                threadmailbox::dropFor(receiver, true);
                // Told in its thread before anything sent after the drop, so
                // that what it computes next says that inputs are missing:
                // the mailbox's wake-up comes before any queued call posted
                // after it, and its records after the announcement.
                droppeddeliveries::announceLater(receiver);
            }
        }
    }
    return out;
}

std::uint64_t DeliveryBacklog::largestBacklog()
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    std::uint64_t n = 0;
    for (const auto& entry : mShared->threads) {
        if (entry.second.answered) {
            n = std::max(n, entry.second.sent - entry.second.done);
        }
    }
    return n;
}
