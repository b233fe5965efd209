#pragma once
// What the module threads are owed: the outputs one channel sends to a
// channel of another thread wait in that thread's mailbox (ThreadMailbox)
// or event queue, which nothing else bounds. A thread that falls behind (or
// stops) would make them grow until the device runs out of memory.
//
// The backlog is measured by pings: a ping posted to a thread (through its
// mailbox, with a wake-up of its own) is answered when its event loop
// reaches it, after everything posted there before it,
// so the pings a thread has not answered tell how far behind it is (in the
// producer's units, e.g. tenths of a second of signal). The threads are
// those of the channels that exist (every Channel is tracked); the main
// thread and the caller's thread are left out.
//
// A thread counts once it has answered a ping: one whose channel runs its
// own loop from the thread's start never takes queued calls and keeps one
// ping outstanding. A channel whose loop blocks in its reads and takes
// queued calls only between them (property "runsOwnLoop") leaves its
// thread out.
//
// - waitBelow(): back-pressure (free-running only): the producer waits until
//   no thread is more than a few pings behind. A thread that answers nothing
//   for the stall time is let go: it is not waited for until it has caught
//   up again.
// - dropBeyond(): the bound: what waits for every thread more pings behind
//   than the bound is dropped (the records and calls in its mailbox and the
//   queued calls to its channels, pings included), and the answer says which thread lost how many pings'
//   worth. Each receiver is then told so in its thread, ahead of what comes
//   after the drop (droppeddeliveries::announce).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class DeliveryBacklog
{
public:
    // The objects whose queued calls make up a thread's backlog (every
    // Channel from its construction to its destruction).
    static void track(QObject* receiver);
    static void untrack(QObject* receiver);

    DeliveryBacklog();
    ~DeliveryBacklog();
    DeliveryBacklog(const DeliveryBacklog&) = delete;
    DeliveryBacklog& operator=(const DeliveryBacklog&) = delete;

    // One ping to every thread that holds a tracked object (but the main
    // thread and the caller's).
    void ping();
    // Waits until every thread not let go has at most maxUnanswered pings
    // unanswered. A wait in which no thread answers for `stall` lets the
    // threads that are still behind go (named in *stalled) and returns
    // false.
    bool waitBelow(std::uint64_t maxUnanswered, std::chrono::milliseconds stall, QStringList* stalled = nullptr);

    struct Dropped
    {
        QString thread;
        std::uint64_t pings = 0; // unanswered pings dropped with the calls
    };
    // Drops the queued calls of every thread with more than bound pings
    // unanswered that has answered nothing for at least `quiet` (a thread
    // that only lags a moment keeps them); its count starts anew. A thread
    // with a channel that runs its configuration in its own thread
    // (property "configuresInOwnThread": an apply's answer waits for those
    // runs) is left alone.
    std::vector<Dropped> dropBeyond(std::uint64_t bound,
                                    std::chrono::milliseconds quiet = std::chrono::milliseconds(0));

    // The most pings any thread that counts has not answered.
    std::uint64_t largestBacklog();

private:
    struct Counters
    {
        std::uint64_t sent = 0;
        std::uint64_t done = 0;
        bool letGo = false;
        // Whether the thread has ever answered: one that never takes queued
        // calls (a channel's own loop started with the thread) has one ping
        // outstanding and is neither waited for nor bounded.
        bool answered = false;
        std::chrono::steady_clock::time_point lastAnswer {};
        // Taken at the first ping, while the thread surely exists.
        QString name;
    };
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable answered;
        std::map<QThread*, Counters> threads;
        // A producer in waitBelow() and the most it lets a thread be behind.
        int waiting = 0;
        std::uint64_t waitLimit = 0;
    };
    // A ping's answer, in the pinged thread (data: the thread, context: the
    // shared counters).
    static void answer(QObject* receiver, void* data, const std::shared_ptr<void>& context);
    // Whether a thread that counts and is not let go is more than
    // maxUnanswered pings behind (under the mutex).
    static bool blockingLocked(const Shared& shared, std::uint64_t maxUnanswered);
    std::shared_ptr<Shared> mShared;
    // The threads of one ping (kept, so that a ping allocates only its calls).
    std::vector<QThread*> mPinged;
};
