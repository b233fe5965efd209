#pragma once
// A position in a ring of `size` elements, always kept in 0 .. size-1.
// Differences and comparisons are signed distances along the ring and are
// meaningful only while the two positions are less than half a ring apart.

#include "OxAssert.h"

class RingbufferIndex
{
public:
    static constexpr int kDefaultSize = 21600;

    RingbufferIndex() = default;
    // size > 0; the position is wrapped at once.
    RingbufferIndex(int position, int size) : mSize(size), mPosition(position)
    {
        OX_REQUIRE(size > 0);
        bound();
    }
    RingbufferIndex(const RingbufferIndex&) = default;

    operator int() const { return mPosition; }
    int getRingbufferSize() const { return mSize; }

    // position modulo size, a negative remainder made non-negative.
    void bound()
    {
        int r = mPosition % mSize;
        if (r < 0) {
            r += mSize;
        }
        mPosition = r;
    }

    RingbufferIndex& operator+=(int n)
    {
        mPosition = wrapped(static_cast<long long>(mPosition) + n);
        return *this;
    }
    RingbufferIndex& operator-=(int n)
    {
        mPosition = wrapped(static_cast<long long>(mPosition) - n);
        return *this;
    }
    RingbufferIndex operator+(int n) const
    {
        RingbufferIndex r(*this);
        r += n;
        return r;
    }
    RingbufferIndex operator-(int n) const
    {
        RingbufferIndex r(*this);
        r -= n;
        return r;
    }
    // Moves by one and returns the index itself, already moved.
    RingbufferIndex& operator++(int)
    {
        *this += 1;
        return *this;
    }
    RingbufferIndex& operator=(int position)
    {
        mPosition = wrapped(position);
        return *this;
    }
    // Copies the position only; the size stays.
    RingbufferIndex& operator=(const RingbufferIndex& other)
    {
        mPosition = wrapped(other.mPosition);
        return *this;
    }

    // Signed distance this - other, in -(size/2) .. size/2.
    int operator-(const RingbufferIndex& other) const
    {
        int d = mPosition - other.mPosition;
        if (d > mSize / 2) {
            d -= mSize;
        } else if (d < -(mSize / 2)) {
            d += mSize;
        }
        return d;
    }
    bool operator<(const RingbufferIndex& other) const { return (*this - other) < 0; }
    bool operator<=(const RingbufferIndex& other) const { return (*this - other) <= 0; }
    bool operator>(const RingbufferIndex& other) const { return (*this - other) > 0; }
    bool operator>=(const RingbufferIndex& other) const { return (*this - other) >= 0; }

private:
    int wrapped(long long v) const
    {
        long long r = v % mSize;
        if (r < 0) {
            r += mSize;
        }
        return static_cast<int>(r);
    }

    int mSize = kDefaultSize;
    int mPosition = 0;
};
