#pragma once
// Common part of the read and write pointers of the named ring buffers.
//
// A ring buffer holds `size` elements followed by a wrap-around reserve. A
// pointer walks the ring; its logical position is the index of its current
// element less the reference offset, modulo the size. Block reads and writes
// hand out the address of n contiguous elements; a block write that crosses
// the end of the ring uses the reserve behind the last element, which only
// the writer touches, and a block read that crosses it is copied into the
// read pointer's own array (see RB_ReadPointer and RB_WritePointer).
//
// Nothing here locks: one buffer has one writer thread, each read pointer
// one reader thread. A reader reads only what the writer has announced
// through its notification (a queued Qt signal, whose hand-over orders the
// written data before the reader's reads).

#include <QList>

#include <cstdint>

class RingbufferPointerInterface;

// The buffer as its pointers and owners see it, whatever the element type.
class RingbufferInterface
{
public:
    virtual bool stillUsed() = 0;
    // Moves those read pointers of the buffer that are in the list to the
    // write pointer's position; nothing without a write pointer.
    virtual void setReaderToWriter(QList<RingbufferPointerInterface*>& pointers) = 0;
    virtual RingbufferPointerInterface* getWritePointer() = 0;
    virtual int getNum() = 0;
    virtual int getWraparoundReserve() = 0;
    virtual bool getEnabled() = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void setFull() = 0;
    virtual bool isFull() = 0;
    // The writer's position after its last block write, for readers in
    // other threads that want to know how far the writer is (-1 before the
    // first block write).
    virtual void setWritePosition(int position) = 0;
    virtual int writePosition() const = 0;

protected:
    // Buffers are destroyed through their own type only.
    ~RingbufferInterface() = default;
};

class RingbufferPointerInterface
{
public:
    virtual void advance() = 0;
    virtual void setToReferencePos() = 0;
    virtual int getPos() = 0;
    virtual int addPosOffset(unsigned int pos, int offset) = 0;
    virtual void setPos(int pos) = 0;
    virtual void setPosOffset(int offset) = 0;
    virtual void flush() = 0;
    virtual int getDifference(int from, int to) = 0;
    virtual bool isRbFull() = 0;
    virtual ~RingbufferPointerInterface() = default;
    virtual void resetStates() = 0;
    // The buffer the pointer belongs to.
    virtual RingbufferInterface* getInterface() const = 0;
};

namespace rbdetail {
// v modulo size, made non-negative. size > 0.
inline int wrap(long long v, int size)
{
    // Nearly every step lands within one ring of the position: no division
    // for those (a reader moves by a block, a few times per block).
    if (v >= 0 && v < size) {
        return static_cast<int>(v);
    }
    if (v >= size && v < 2LL * size) {
        return static_cast<int>(v - size);
    }
    if (v < 0 && v >= -static_cast<long long>(size)) {
        return static_cast<int>(v + size);
    }
    long long r = v % size;
    if (r < 0) {
        r += size;
    }
    return static_cast<int>(r);
}
} // namespace rbdetail

template <typename T>
class RingbufferPointer : public RingbufferPointerInterface
{
public:
    // first: element 0 of the buffer's memory (size elements plus reserve).
    RingbufferPointer(RingbufferInterface* buffer, T* first, int size)
        : mSize(size), mFirst(first), mLast(first + size - 1), mCurrent(first), mInterface(buffer)
    {
    }
    RingbufferPointer(const RingbufferPointer&) = delete;
    RingbufferPointer& operator=(const RingbufferPointer&) = delete;

    // Read pointers step from the last element to the first.
    void advance() override
    {
        if (mCurrent == mLast) {
            mCurrent = mFirst;
        } else {
            ++mCurrent;
        }
    }
    void setToReferencePos() override
    {
        setPosOffset(-mReferenceOffset);
        mReferenceOffset = 0;
    }
    int getPos() override { return rbdetail::wrap(static_cast<long long>(currentIndex()) - mReferenceOffset, mSize); }
    int addPosOffset(unsigned int pos, int offset) override
    {
        return rbdetail::wrap(static_cast<long long>(pos) + offset, mSize);
    }
    void setPos(int pos) override
    {
        mCurrent = mFirst + rbdetail::wrap(static_cast<long long>(pos) + mReferenceOffset, mSize);
    }
    void setPosOffset(int offset) override
    {
        mCurrent = mFirst + rbdetail::wrap(static_cast<long long>(currentIndex()) + offset, mSize);
    }
    // Moves the pointer by offset and keeps the offset: every later setPos
    // places it offset elements away from the given position (a reader that
    // reads a stream delayed against the others).
    void shiftReference(int offset)
    {
        mReferenceOffset += offset;
        setPosOffset(offset);
    }
    void flush() override {}
    // Forward distance from position `from` to position `to`, 0 .. size-1.
    int getDifference(int from, int to) override { return to >= from ? to - from : mSize + to - from; }
    bool isRbFull() override { return mInterface->isFull(); }
    ~RingbufferPointer() override = default;
    void resetStates() override
    {
        mReferenceOffset = 0;
        mLast = mFirst + mSize - 1;
    }
    RingbufferInterface* getInterface() const override { return mInterface; }

    int size() const { return mSize; }
    // The element at the current position.
    T* current() const { return mCurrent; }
    T* first() const { return mFirst; }
    T* last() const { return mLast; }

protected:
    int currentIndex() const { return static_cast<int>(mCurrent - mFirst); }
    // Elements from the current one to the last one inclusive.
    unsigned int spaceToEnd() const
    {
        const long long space = (mLast - mCurrent) + 1;
        return space <= 0 ? static_cast<unsigned int>(mSize) : static_cast<unsigned int>(space);
    }

    int mSize;
    T* mFirst;
    T* mLast;
    T* mCurrent;
    RingbufferInterface* mInterface;
    int mReferenceOffset = 0;
};
