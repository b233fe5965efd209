#include "PostedWake.h"

#include <QCoreApplication>

#include <new>

class PostedWake::Placed final : public QEvent
{
public:
    Placed(QEvent::Type type, std::atomic<bool>* inUse) : QEvent(type), mInUse(inUse) {}
    ~Placed() override { mInUse->store(false, std::memory_order_release); }

    // The storage belongs to the owner's slot: delete only ends the object.
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*) noexcept {}
    static void operator delete(void*, void*) noexcept {}

private:
    std::atomic<bool>* mInUse;
};

PostedWake::PostedWake(QEvent::Type type) : mType(type)
{
    static_assert(sizeof(Placed) <= sizeof(mStorage[0]), "a slot holds a placed event");
    for (std::atomic<bool>& inUse : mInUse) {
        inUse.store(false, std::memory_order_relaxed);
    }
}

PostedWake::~PostedWake()
{
    // Deletes (ends) the placed events Qt still holds while their slots exist.
    if (mTarget != nullptr) {
        QCoreApplication::removePostedEvents(mTarget, mType);
    }
}

void PostedWake::post(QObject* target)
{
    mTarget = target;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (mInUse[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            QCoreApplication::postEvent(target, new (mStorage[i]) Placed(mType, &mInUse[i]));
            return;
        }
    }
    mOnHeap.fetch_add(1, std::memory_order_relaxed);
    QCoreApplication::postEvent(target, new QEvent(mType));
}
