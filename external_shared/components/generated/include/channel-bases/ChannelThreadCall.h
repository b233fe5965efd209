#pragma once
// Runs a call in the thread a channel lives in and waits until it has run.
//
// The channel bases use it where configure(), called from outside the
// module's thread, hands a record to one of the channel's own slots: the
// slot must not overlap the module thread's own deliveries to it, and the
// record must have reached the slot before configure() goes on.
//
// A blocking queued call would hang when the channel's thread takes no
// events: a thread never started or already finished, one that runs without
// an event loop, or one blocked on the caller. Those cases are caught here,
// and in each of them the call runs in the caller's thread instead. The call
// runs exactly once either way.

#include <QObject>

#include <functional>

namespace oxgen {

enum class ThreadCall {
    Direct,    // in the caller's thread: it is the receiver's, or that one is not running
    Queued,    // in the receiver's thread, while the caller waited
    TakenBack, // the receiver's thread took no event within the limit: in the caller's thread
};

// How long a caller waits for the receiver's event loop to take the call.
constexpr int kThreadCallWaitLimitMs = 5000;

// Runs call once in receiver's thread and returns when it has finished.
// Once the receiver's thread has started the call, the caller waits for its
// end without limit.
ThreadCall runInThreadOf(QObject* receiver, const std::function<void()>& call,
                         int waitLimitMs = kThreadCallWaitLimitMs);

} // namespace oxgen
