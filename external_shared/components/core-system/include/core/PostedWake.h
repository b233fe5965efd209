#pragma once
// A posted event that wakes an object's thread without an allocation: the
// events are made in place in a few slots of their own and given back when
// Qt deletes them (after delivery, or when they are removed unsent). Only
// when every slot is still in Qt's hands is an event made on the heap.
//
// The target handles the event type in its event(); it does not tell a
// placed event from a heap one. The owner outlives its posted events: its
// destructor removes those still queued (so it belongs to the target, or to
// an object that dies with it).

#include <QEvent>
#include <QObject>

#include <atomic>
#include <cstddef>

class PostedWake
{
public:
    explicit PostedWake(QEvent::Type type);
    ~PostedWake();
    PostedWake(const PostedWake&) = delete;
    PostedWake& operator=(const PostedWake&) = delete;

    // Posts one event of the type to target (which the owner's lifetime
    // covers).
    void post(QObject* target);

    QEvent::Type type() const { return mType; }
    // Events that had to be made on the heap.
    unsigned long long madeOnHeap() const { return mOnHeap.load(std::memory_order_relaxed); }

private:
    class Placed;
    // Gives a slot back (its flag stored behind the event).
    static void release(void* slot) noexcept;
    static constexpr int kSlots = 4;
    static constexpr std::size_t kFlagAt = 2 * sizeof(QEvent);
    QEvent::Type mType;
    // Written by every sender's post (always the same target), read by the
    // destructor.
    std::atomic<QObject*> mTarget {nullptr};
    std::atomic<bool> mInUse[kSlots];
    std::atomic<unsigned long long> mOnHeap {0};
    alignas(std::max_align_t) unsigned char mStorage[kSlots][kFlagAt + sizeof(void*)];
};
