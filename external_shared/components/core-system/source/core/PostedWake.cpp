#include "PostedWake.h"

#include <QCoreApplication>

#include <cstring>
#include <new>

class PostedWake::Placed final : public QEvent
{
public:
    explicit Placed(QEvent::Type type) : QEvent(type) {}

    // The storage belongs to the owner's slot. Its flag is given back only
    // once the whole object has ended (every destructor done): given back in
    // a destructor, the slot could be filled anew while QEvent's own
    // destructor still ran on it.
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void* where) noexcept { PostedWake::release(where); }
    static void operator delete(void*, void*) noexcept {}
};

void PostedWake::release(void* slot) noexcept
{
    std::atomic<bool>* flag = nullptr;
    std::memcpy(&flag, static_cast<unsigned char*>(slot) + kFlagAt, sizeof flag);
    flag->store(false, std::memory_order_release);
}

PostedWake::PostedWake(QEvent::Type type) : mType(type)
{
    static_assert(sizeof(Placed) <= kFlagAt, "a slot holds a placed event and its flag");
    for (std::atomic<bool>& inUse : mInUse) {
        inUse.store(false, std::memory_order_relaxed);
    }
}

PostedWake::~PostedWake()
{
    // Deletes (ends) the placed events Qt still holds while their slots exist.
    if (QObject* target = mTarget.load(std::memory_order_acquire)) {
        QCoreApplication::removePostedEvents(target, mType);
    }
}

void PostedWake::post(QObject* target)
{
    mTarget.store(target, std::memory_order_release);
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (mInUse[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            // The slot's flag lies behind the event, outside the object.
            std::atomic<bool>* const flag = &mInUse[i];
            std::memcpy(mStorage[i] + kFlagAt, &flag, sizeof flag);
            QCoreApplication::postEvent(target, new (mStorage[i]) Placed(mType));
            return;
        }
    }
    mOnHeap.fetch_add(1, std::memory_order_relaxed);
    QCoreApplication::postEvent(target, new QEvent(mType));
}
