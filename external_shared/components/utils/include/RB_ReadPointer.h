#pragma once
// A read pointer of a ring buffer. Each read pointer is used by one reader
// thread; it is created and owned as described in RingbufferList. A reader
// never writes the ring's memory.

#include "RingbufferPointer.h"
#include "TrackObject.h"

#include <algorithm>
#include <atomic>
#include <vector>

template <typename T>
class RB_ReadPointer : public RingbufferPointer<T>, public TrackObject
{
public:
    RB_ReadPointer(RingbufferInterface* buffer, T* first, int size)
        : RingbufferPointer<T>(buffer, first, size), TrackObject("RB_ReadPointer")
    {
        ++sCount;
    }
    ~RB_ReadPointer() override { --sCount; }

    // The next n elements as one contiguous array; the pointer advances by n.
    // A block that crosses the end of the ring is copied, its elements up to
    // the end and the first ones of the ring, into an array of the pointer's
    // own (valid until its next read across the end): the reserve behind the
    // last element belongs to the writer, whose block write may be waiting
    // there for its flush. A block longer than what is left up to the end
    // plus the reserve is logged and counted as an error and answered with
    // nullptr (the pointer still advances by n): its elements must not be
    // read.
    T* getContinuousRbData(unsigned int n)
    {
        // Most blocks end before the ring does: a step of the pointer, small
        // enough to inline into the calculations that read a few dozen
        // samples a call.
        T* start = this->mCurrent;
        if ((this->mLast - start) + 1 > static_cast<long long>(n)) {
            this->mCurrent = start + n;
            return start;
        }
        return continuousAcrossEnd(n);
    }

    // getContinuousRbData for a block that reaches the end of the ring.
    T* continuousAcrossEnd(unsigned int n)
    {
        T* start = this->mCurrent;
        const unsigned int space = this->spaceToEnd();
        T* block = space < n ? copyAcrossEnd(n, space) : start;
        this->setPosOffset(static_cast<int>(n));
        return block;
    }

    // Copies the next n elements into the caller's array (in two pieces
    // when they cross the end; the reserve is not used) and advances by n.
    // A block longer than the ring is refused (logged, counted, false,
    // nothing copied, no advance).
    bool readBuffer(T* target, int n)
    {
        if (n <= 0) {
            return n == 0;
        }
        if (n > this->mSize) {
            TRACK_ERROR("readBuffer: block of " << n << " longer than the ring of " << this->mSize);
            return false;
        }
        const unsigned int space = this->spaceToEnd();
        const unsigned int first = std::min(space, static_cast<unsigned int>(n));
        std::copy(this->mCurrent, this->mCurrent + first, target);
        std::copy(this->mFirst, this->mFirst + (static_cast<unsigned int>(n) - first), target + first);
        this->setPosOffset(n);
        return true;
    }

    // Live read pointers of this element type.
    static inline std::atomic<int> sCount {0};

private:
    // The `tail` elements from the current one to the last and the first
    // n - tail of the ring, in the pointer's own array. Nullptr, with the
    // error logged and counted, when the wrapped part is longer than the
    // reserve.
    T* copyAcrossEnd(unsigned int n, unsigned int tail)
    {
        const unsigned int wrapped = n - tail;
        const int reserve = this->mInterface->getWraparoundReserve();
        if (reserve < 0 || wrapped > static_cast<unsigned int>(reserve)) {
            TRACK_ERROR("wraparound reserve to small, unable to Copy Samples to Ringbuffer");
            return nullptr;
        }
        // Grows to the longest such block once; no allocation after that.
        if (mAcross.size() < n) {
            mAcross.resize(n);
        }
        std::copy(this->mCurrent, this->mCurrent + tail, mAcross.data());
        std::copy(this->mFirst, this->mFirst + wrapped, mAcross.data() + tail);
        return mAcross.data();
    }

    std::vector<T> mAcross;
};
