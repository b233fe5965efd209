#include "ChannelThreadCall.h"

#include <OxAssert.h>
#include <ThreadMailbox.h>

#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace oxgen {
namespace {

// Shared by the caller and the posted call; whoever leaves Waiting first
// owns the call.
struct PendingCall {
    enum State { Waiting, Running, Finished, TakenBack, Dropped };
    explicit PendingCall(std::function<void()> c) : call(std::move(c)) {}
    std::function<void()> call;
    std::mutex mutex;
    std::condition_variable changed;
    State state = Waiting;
};

// How often a waiting caller looks whether the receiver's thread still runs.
constexpr std::chrono::milliseconds kPollInterval(10);

void runPosted(QObject*, void*, const std::shared_ptr<void>& context)
{
    auto* pending = static_cast<PendingCall*>(context.get());
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        if (pending->state != PendingCall::Waiting) {
            return;
        }
        pending->state = PendingCall::Running;
    }
    pending->call();
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->state = PendingCall::Finished;
    }
    pending->changed.notify_all();
}

void droppedPosted(QObject*, void*, const std::shared_ptr<void>& context)
{
    auto* pending = static_cast<PendingCall*>(context.get());
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        if (pending->state != PendingCall::Waiting) {
            return;
        }
        pending->state = PendingCall::Dropped;
    }
    pending->changed.notify_all();
}

} // namespace

ThreadCall runInThreadOf(QObject* receiver, const std::function<void()>& call, int waitLimitMs, LateCall late)
{
    OX_REQUIRE(receiver != nullptr);
    QThread* target = receiver->thread();
    if (target == nullptr || target == QThread::currentThread() || !target->isRunning()) {
        call();
        return ThreadCall::Direct;
    }

    // The posted copy outlives this frame when the caller goes on without
    // it; it then runs when the thread takes it.
    auto pending = std::make_shared<PendingCall>(call);
    threadmailbox::post(target, receiver, &runPosted, nullptr, pending, &droppedPosted);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    std::unique_lock<std::mutex> lock(pending->mutex);
    for (;;) {
        switch (pending->state) {
        case PendingCall::Finished:
            return ThreadCall::Queued;
        case PendingCall::Dropped:
            return ThreadCall::Dropped;
        case PendingCall::Waiting:
            // A thread that has finished takes nothing more: nothing runs
            // beside it.
            if (!target->isRunning()) {
                pending->state = PendingCall::TakenBack;
                lock.unlock();
                call();
                return ThreadCall::Direct;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                if (late == LateCall::LeaveQueued) {
                    return ThreadCall::LeftQueued;
                }
                pending->state = PendingCall::TakenBack;
                lock.unlock();
                call();
                return ThreadCall::TakenBack;
            }
            break;
        default:
            break;
        }
        pending->changed.wait_for(lock, kPollInterval);
    }
}

} // namespace oxgen
