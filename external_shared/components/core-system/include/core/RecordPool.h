#pragma once
// The records a producer hands on block after block, used again once every
// receiver has let go of them, so that the steady stream of records costs
// no allocation (and no heap that the allocator grows and shrinks).
//
// A record is never changed while anyone else holds it: one is taken again
// only when the pool holds the last reference (every receiver, queued
// delivery and store has dropped its own), and its taker then fills it
// afresh before handing it on. A pool holds at most `capacity` records;
// when every one of them is still held (receivers far behind), the record
// is made new and not kept.
//
// One producer thread takes from a pool; the receivers release in theirs.

#include "Xtq.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

template <typename Record>
class RecordPool
{
public:
    explicit RecordPool(std::size_t capacity = 256) : mCapacity(capacity) { mRecords.reserve(capacity); }
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // A record nobody else holds (as `fits` accepts it), or a new one from
    // make(). The caller fills every part of it.
    template <typename Fits, typename Make>
    std::shared_ptr<Record> take(Fits&& fits, Make&& make)
    {
        const std::size_t n = mRecords.size();
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (mNext + k) % n;
            const std::shared_ptr<Record>& r = mRecords[i];
            if (r.use_count() == 1 && fits(*r)) {
                // Pairs with the release of the receivers' last reference:
                // what they read of the record is done before it is refilled.
                std::atomic_thread_fence(std::memory_order_acquire);
                mNext = (i + 1) % n;
                ++mReused;
                return r;
            }
        }
        std::shared_ptr<Record> r = make();
        if (n < mCapacity) {
            mRecords.push_back(r);
        }
        return r;
    }

    // Records in the pool, and how many takes were served from it.
    std::size_t size() const { return mRecords.size(); }
    unsigned long long reused() const { return mReused; }

private:
    std::vector<std::shared_ptr<Record>> mRecords;
    std::size_t mCapacity;
    std::size_t mNext = 0;
    unsigned long long mReused = 0;
};

// A value record of n values with that time and quality, its values
// copied from `values`.
template <typename T, typename S>
std::shared_ptr<Xtq<T, S>> takeRecord(RecordPool<Xtq<T, S>>& pool, const T* values, quint32 n, const timespec& time,
                                      const S& quality)
{
    std::shared_ptr<Xtq<T, S>> r = pool.take([n](const Xtq<T, S>& x) { return x.getNumberOfValues() == n; },
                                             [&] { return Xtq<T, S>::create(n, time, quality); });
    r->setTimestamp(time);
    r->setQuality(quality);
    r->setValues(values, 0, n);
    return r;
}

// A record of n values as a new one is: every value zero, time zero,
// quality Ok.
template <typename T, typename S>
std::shared_ptr<Xtq<T, S>> takeClearedRecord(RecordPool<Xtq<T, S>>& pool, quint32 n)
{
    std::shared_ptr<Xtq<T, S>> r = pool.take([n](const Xtq<T, S>& x) { return x.getNumberOfValues() == n; },
                                             [n] { return Xtq<T, S>::create(n, 0, 0, QualityFlags::Ok); });
    r->clear();
    r->setTimestamp(timespec {0, 0});
    r->setQuality(S(QualityFlags::Ok));
    return r;
}
