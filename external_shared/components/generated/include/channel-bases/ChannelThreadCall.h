#pragma once
// Runs a call in the thread a channel lives in and waits until it has run.
//
// The channel bases use it where configure(), called from outside the
// module's thread, hands a record to one of the channel's own slots: the
// slot must not overlap the module thread's own deliveries to it, and the
// record must have reached the slot before configure() goes on.
//
// The call goes through the thread's mailbox (ThreadMailbox), behind the
// records sent there before it and ahead of those sent after it. A thread
// that is not running (never started or finished) takes nothing: the call
// then runs in the caller's thread. A running thread that takes no call
// within the limit (one busy in a long delivery, one without event loop)
// keeps it queued: it runs there when the thread gets to it, never beside
// the thread in the caller's, and the caller goes on. Only a call that
// guards itself against the thread's own work (the quality-event
// recorder's stop takes the lock of its steps) may ask to be run by the
// caller then (LateCall::RunHere). The call runs at most once; a call
// dropped from the mailbox (its receiver destroyed, its thread gone) never
// runs.

#include <QObject>

#include <functional>

namespace oxgen {

enum class ThreadCall {
    Direct,     // in the caller's thread: it is the receiver's, or that one is not running
    Queued,     // in the receiver's thread, while the caller waited
    LeftQueued, // the receiver's thread took no call within the limit: it runs there later
    TakenBack,  // the same, with LateCall::RunHere: it ran in the caller's thread
    Dropped,    // let go undelivered: it does not run
};

// What becomes of a call the receiver's running thread has not started
// within the limit.
enum class LateCall {
    LeaveQueued, // it stays queued and runs in that thread when it gets there
    RunHere,     // it runs in the caller's thread (the call keeps itself apart from the thread's work)
};

// How long a caller waits for the receiver's thread to take the call.
constexpr int kThreadCallWaitLimitMs = 5000;

// Runs call once in receiver's thread and returns when it has finished, or
// when the receiver's thread has not started it within the limit. Once the
// receiver's thread has started the call, the caller waits for its end
// without limit.
ThreadCall runInThreadOf(QObject* receiver, const std::function<void()>& call,
                         int waitLimitMs = kThreadCallWaitLimitMs, LateCall late = LateCall::LeaveQueued);

} // namespace oxgen
