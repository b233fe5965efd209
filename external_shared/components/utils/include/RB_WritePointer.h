#pragma once
// The one write pointer of a ring buffer, used by the buffer's writer
// thread only.
//
// A block write hands out the place of n contiguous elements at the current
// position. The part of a block beyond the last element lands in the
// reserve; the writer registers such pointers with one RB_WriteFlusher per
// cycle and, once all blocks of the cycle are written, flushes them: the
// overflow is copied to the start of the ring.

#include "OxAssert.h"
#include "RingbufferPointer.h"

#include <algorithm>
#include <atomic>
#include <vector>

// The write pointers whose last block write overflowed into the reserve.
// It keeps up to kInline pointers without allocating, so that one flusher
// per write cycle costs nothing on the heap.
class RB_WriteFlusher
{
public:
    static constexpr int kInline = 32;

    void add(RingbufferPointerInterface* pointer)
    {
        if (mCount < kInline) {
            mInline[mCount] = pointer;
        } else {
            mMore.push_back(pointer);
        }
        ++mCount;
    }
    // Flushes every collected pointer in the order of collection and
    // forgets them.
    void flush()
    {
        for (int i = 0; i < mCount; ++i) {
            at(i)->flush();
        }
        clear();
    }
    int count() const { return mCount; }
    RingbufferPointerInterface* at(int i) const
    {
        return i < kInline ? mInline[i] : mMore.at(static_cast<std::size_t>(i - kInline));
    }
    void clear()
    {
        mCount = 0;
        mMore.clear();
    }

private:
    RingbufferPointerInterface* mInline[kInline] = {};
    int mCount = 0;
    std::vector<RingbufferPointerInterface*> mMore;
};

template <typename T>
class RB_WritePointer : public RingbufferPointer<T>
{
public:
    RB_WritePointer(RingbufferInterface* buffer, T* first, int size) : RingbufferPointer<T>(buffer, first, size)
    {
        ++sCount;
    }
    ~RB_WritePointer() override { --sCount; }

    // Reaching the end of the ring marks the buffer full. The new position
    // is announced to readers in other threads, as a block write does.
    void advance() override
    {
        if (this->mCurrent == this->mLast) {
            this->mInterface->setFull();
            this->mCurrent = this->mFirst;
        } else {
            ++this->mCurrent;
        }
        this->mInterface->setWritePosition(this->getPos());
    }

    // The place of the next n elements; the pointer advances by n. A block
    // that ends exactly at the last element marks the buffer full; one that
    // runs past it notes the overflow and registers the pointer with the
    // flusher. A block may overflow by at most the reserve.
    T* writeContinuousRbData(unsigned int n, RB_WriteFlusher& flusher)
    {
        const unsigned int space = this->spaceToEnd();
        if (space < n) {
            mWriteOverflow = static_cast<int>(n - space);
            OX_REQUIRE(mWriteOverflow <= this->mInterface->getWraparoundReserve());
            flusher.add(this);
        } else if (space == n) {
            this->mInterface->setFull();
        }
        T* target = this->mCurrent;
        this->setPosOffset(static_cast<int>(n));
        this->mInterface->setWritePosition(this->getPos());
        return target;
    }

    // Moves a pending overflow from the reserve to the start of the ring.
    void flush() override
    {
        if (mWriteOverflow >= 1) {
            std::copy(this->mLast + 1, this->mLast + 1 + mWriteOverflow, this->mFirst);
            mWriteOverflow = 0;
            this->mInterface->setFull();
        }
    }

    int getWriteOverflow() const { return mWriteOverflow; }
    // Forgets a pending overflow (the writer's own reset).
    void clearWriteOverflow() { mWriteOverflow = 0; }

    // Live write pointers of this element type.
    static inline std::atomic<int> sCount {0};

private:
    int mWriteOverflow = 0;
};
