#pragma once
// A named ring buffer of elements of type T: `size` elements followed by a
// wrap-around reserve, one write pointer and any number of read pointers,
// all owned by the buffer. Buffers are created, shared by name and destroyed
// through RingbufferList.

#include "RB_ReadPointer.h"
#include "RB_WritePointer.h"
#include "RingbufferPointer.h"
#include "TrackObject.h"

#include <QList>
#include <QString>

#include <atomic>
#include <new>

template <typename T>
class Ringbuffer : public RingbufferInterface, public TrackObject
{
public:
    // trackName: the name of the creating factory. The element memory is
    // allocated without throwing; hasMemory() tells whether it was obtained.
    // All elements start zero.
    Ringbuffer(int size, int reserve, const QString& trackName)
        : TrackObject(trackName.toStdString()), mSize(size), mReserve(reserve)
    {
        if (size > 0 && reserve >= 0) {
            mMemory = new (std::nothrow) T[static_cast<std::size_t>(size) + static_cast<std::size_t>(reserve)]();
        }
        if (mMemory != nullptr) {
            ++sCount;
        } else {
            TRACK_ERROR("no memory for a ring buffer of " << size << " + " << reserve << " elements");
        }
    }
    ~Ringbuffer() override
    {
        delete mWritePointer;
        for (RB_ReadPointer<T>* p : mReadPointers) {
            delete p;
        }
        if (mMemory != nullptr) {
            delete[] mMemory;
            --sCount;
        }
    }
    Ringbuffer(const Ringbuffer&) = delete;
    Ringbuffer& operator=(const Ringbuffer&) = delete;

    bool stillUsed() override { return mWritePointer != nullptr || !mReadPointers.isEmpty(); }
    void setReaderToWriter(QList<RingbufferPointerInterface*>& pointers) override
    {
        // Called from a reader's thread: the write pointer itself belongs to
        // the writer's thread, its announced position does not. Nothing
        // announced yet: nothing to skip.
        const int pos = writePosition();
        if (pos < 0) {
            return;
        }
        for (RB_ReadPointer<T>* p : mReadPointers) {
            if (pointers.contains(static_cast<RingbufferPointerInterface*>(p))) {
                p->setPos(pos);
            }
        }
    }
    RingbufferPointerInterface* getWritePointer() override { return mWritePointer; }
    int getNum() override { return mSize; }
    int getWraparoundReserve() override { return mReserve; }
    bool getEnabled() override { return mEnabled; }
    void setEnabled(bool enabled) override { mEnabled = enabled; }
    // Set by the writer's thread, read by readers in other threads.
    void setFull() override { mFull.store(true, std::memory_order_relaxed); }
    bool isFull() override { return mFull.load(std::memory_order_relaxed); }
    void setWritePosition(int position) override { mWritePosition.store(position, std::memory_order_relaxed); }
    int writePosition() const override { return mWritePosition.load(std::memory_order_relaxed); }

    bool hasMemory() const { return mMemory != nullptr; }
    // Element 0 (size elements, then the reserve).
    T* memory() const { return mMemory; }
    RB_WritePointer<T>* writePointer() const { return mWritePointer; }
    // Takes ownership; the previous write pointer, if any, is not deleted.
    void setWritePointer(RB_WritePointer<T>* pointer) { mWritePointer = pointer; }
    QList<RB_ReadPointer<T>*>& readPointers() { return mReadPointers; }

    // Buffers of this element type whose memory was obtained.
    static inline std::atomic<int> sCount {0};

private:
    bool mEnabled = true;
    std::atomic<bool> mFull {false};
    std::atomic<int> mWritePosition {-1};
    T* mMemory = nullptr;
    RB_WritePointer<T>* mWritePointer = nullptr;
    QList<RB_ReadPointer<T>*> mReadPointers;
    int mSize;
    int mReserve;
};
