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
// A thread whose event loop waits with nothing posted to it and nothing in
// its mailbox owes nothing: its ping is counted as answered at once,
// without a wake-up (an idle thread would only wake to answer it). Its
// loop is watched from its first answer on (the aboutToBlock and awake of
// Qt's own dispatcher, which the program uses; a thread of GLib's
// dispatcher is always pinged); what Qt itself has posted to its tracked
// receivers and they have not taken yet is read from each receiver's own
// count. A thread that is taking posted events, has one of Qt's posted
// events waiting or has records waiting is pinged as before, so one stuck
// in a delivery still falls behind by its pings. A ping the mailbox drops
// (a re-wired or destroyed receiver, a thread gone) counts as answered.
//
// A thread counts once it has answered a ping: one whose channel runs its
// own loop from the thread's start never takes queued calls and keeps one
// ping outstanding. A channel whose loop blocks in its reads and takes
// queued calls only between them (property "runsOwnLoop") leaves its
// thread out.
//
// - waitBelow(): back-pressure (free-running only): the producer waits until
//   no thread is more than a few pings behind, however slowly a thread
//   works through its queue: a thread that answers any ping within the
//   let-go time is waited for (one that is starved of the processor but
//   makes progress loses nothing). Only a thread that answers nothing at all
//   for that long is let go: it is not waited for until it has caught up
//   again.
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
#include <functional>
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
    // unanswered. A thread still behind that has answered nothing for
    // `letGo` (of wall time, since its last answer or the wait's start) is
    // let go (named in *stalled; the answer is then false) and the wait
    // goes on for the others. `giveUp` (looked at every tenth of a second)
    // ends the wait at once, with false and nobody let go (the producer
    // stops).
    bool waitBelow(std::uint64_t maxUnanswered, std::chrono::milliseconds letGo, QStringList* stalled = nullptr,
                   const std::function<bool()>& giveUp = nullptr);

    // Waits until every thread pinged so far has answered a ping (its
    // event loop runs: a thread still starting takes nothing yet, and a
    // free-running producer would be a lap of its rings ahead before the
    // back-pressure counts it), at most `timeout`; those still silent then
    // are named in *silent and the answer is false. `giveUp` as above.
    bool waitForFirstAnswers(std::chrono::milliseconds timeout, QStringList* silent = nullptr,
                             const std::function<bool()>& giveUp = nullptr);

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
    // Whether a thread's event loop waits with nothing posted to it: set as
    // it is about to block, cleared as it wakes (in the thread, by its
    // dispatcher's signals).
    struct LoopWatch;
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
        // Set up by the thread's first answer.
        std::shared_ptr<LoopWatch> loop;
    };
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable answered;
        std::map<QThread*, Counters> threads;
        // A producer in waitBelow() and the most it lets a thread be behind.
        int waiting = 0;
        std::uint64_t waitLimit = 0;
        // A producer in waitForFirstAnswers().
        int waitingFirst = 0;
    };
    // A ping's answer, in the pinged thread (data: the thread, context: the
    // shared counters).
    static void answer(QObject* receiver, void* data, const std::shared_ptr<void>& context);
    // A ping let go by the mailbox undelivered (same arguments).
    static void dropped(QObject* receiver, void* data, const std::shared_ptr<void>& context);
    // Whether a thread that counts and is not let go is more than
    // maxUnanswered pings behind (under the mutex).
    static bool blockingLocked(const Shared& shared, std::uint64_t maxUnanswered);
    static bool allAnsweredLocked(const Shared& shared);
    std::shared_ptr<Shared> mShared;
    // The threads of one ping (kept, so that a ping allocates only its calls).
    std::vector<QThread*> mPinged;
    std::vector<QThread*> mOwing;
};
