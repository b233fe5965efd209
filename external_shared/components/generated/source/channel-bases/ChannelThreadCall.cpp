#include "ChannelThreadCall.h"

#include <OxAssert.h>

#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace oxgen {
namespace {

// Shared by the caller and the queued call; whoever leaves Waiting first
// owns the call.
struct PendingCall {
    enum State { Waiting, Running, Finished, TakenBack };
    std::mutex mutex;
    std::condition_variable finished;
    State state = Waiting;
};

// How often a waiting caller looks whether the receiver's thread still runs.
constexpr std::chrono::milliseconds kPollInterval(10);

} // namespace

ThreadCall runInThreadOf(QObject* receiver, const std::function<void()>& call, int waitLimitMs)
{
    OX_REQUIRE(receiver != nullptr);
    QThread* target = receiver->thread();
    if (target == nullptr || target == QThread::currentThread() || !target->isRunning()) {
        call();
        return ThreadCall::Direct;
    }

    auto pending = std::make_shared<PendingCall>();
    // The queued copy may outlive this frame when the caller takes the call
    // back; it then does nothing.
    const bool posted = QMetaObject::invokeMethod(
        receiver,
        [pending, call]() {
            {
                std::lock_guard<std::mutex> lock(pending->mutex);
                if (pending->state != PendingCall::Waiting) {
                    return;
                }
                pending->state = PendingCall::Running;
            }
            call();
            {
                std::lock_guard<std::mutex> lock(pending->mutex);
                pending->state = PendingCall::Finished;
            }
            pending->finished.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted) {
        call();
        return ThreadCall::Direct;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    std::unique_lock<std::mutex> lock(pending->mutex);
    for (;;) {
        if (pending->state == PendingCall::Finished) {
            return ThreadCall::Queued;
        }
        if (pending->state == PendingCall::Waiting) {
            const bool stopped = !target->isRunning();
            if (stopped || std::chrono::steady_clock::now() >= deadline) {
                pending->state = PendingCall::TakenBack;
                lock.unlock();
                call();
                return stopped ? ThreadCall::Direct : ThreadCall::TakenBack;
            }
        }
        pending->finished.wait_for(lock, kPollInterval);
    }
}

} // namespace oxgen
