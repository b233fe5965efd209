/*
 * Collects records from several inputs until those sharing a timestamp form a complete set. The
 * core sync files each record into one of two caches and returns the cache once its received mask
 * equals the expected mask; the other two sync overloads build on it, hand the set out as a copy
 * or as one joined float record, and then empty the cache. initialize must have sized the caches
 * first. When a third timestamp arrives while both caches are occupied, the older set is given up.
 */
#include "XtqSync.h"

#include "OxAssert.h"

#include <cstdio>

XtqSync::XtqSync() : TrackObject("XtqSync") {}

XtqSync::XtqSync(size_t numInputs, const QByteArray& name) : TrackObject("XtqSync")
{
    if (numInputs > MaxInputs) {
        TRACK_ERROR("numInputs must be less equal than " << MaxInputs);
    }
    // Each input needs one mask bit, and 8 bytes give 64.
    OX_REQUIRE((numInputs <= sizeof(mInputMskAll)*8));
    initialize(name, numInputs, nullptr);
}

XtqSync::~XtqSync() = default;

// Can be called again to reconfigure: a count above 64 is refused with mask and caches untouched,
// though the name has already changed; otherwise partly collected sets are dropped.
bool XtqSync::initialize(const QByteArray& name, size_t numInputs, const bool* expected)
{
    mName = name;
    if (numInputs > MaxInputs) {
        TRACK_ERROR(mName << ": the number of inputs must be less equal than " << MaxInputs);
        return false;
    }
    mNumInputs = numInputs;
    mInputMskAll = 0;
    for (size_t i = 0; i < numInputs; ++i) {
        if (expected == nullptr || expected[i]) {
            // Expected flags {true, false, true} give 0x5. The 64-bit one is needed because
            // shifting an int by 32 or more is undefined.
            mInputMskAll |= std::uint64_t(1) << i;
        }
    }
    // sync indexes both vectors with the input number and checks it against mNumInputs only, so
    // their size has to follow that count.
    for (tSynchronInputs& cache : mCaches) {
        cache.mRecords.resize(numInputs);
        cache.mCounts.resize(numInputs);
        resetInputCache(&cache);
    }
    return true;
}

void XtqSync::resetAllCache()
{
    for (tSynchronInputs& cache : mCaches) {
        resetInputCache(&cache);
    }
}

void XtqSync::resetInputCache(tSynchronInputs* cache)
{
    cache->mTimestamp = timespec {};
    cache->mReceivedMask = 0;
    cache->mTotalNumberOfValues = 0;
    cache->mQuality = QualityFlags::Ok;
    for (XtqConstPointer& r : cache->mRecords) {
        r.reset();
    }
    for (std::uint32_t& c : cache->mCounts) {
        c = 0;
    }
}

XtqSync::tSynchronInputs* XtqSync::selectInputCache(const timespec& time)
{
    for (tSynchronInputs& cache : mCaches) {
        if (cache.mTimestamp.tv_sec == time.tv_sec && cache.mTimestamp.tv_nsec == time.tv_nsec) {
            return &cache;
        }
    }
    return nullptr;
}

XtqSync::tSynchronInputs* XtqSync::getEmptyInputCache()
{
    for (tSynchronInputs& cache : mCaches) {
        if (cache.mTimestamp.tv_sec == 0) {
            return &cache;
        }
    }
    return nullptr;
}

XtqSync::tSynchronInputs* XtqSync::getOldestInputCache()
{
    const timespec& a = mCaches[0].mTimestamp;
    const timespec& b = mCaches[1].mTimestamp;
    // Nanoseconds decide only within the same second: 5 s 900 ns is older than 6 s 100 ns.
    if (a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec)) {
        return &mCaches[0];
    }
    return &mCaches[1];
}

XtqSync::tSynchronInputs* XtqSync::sync(std::uint32_t index, const XtqConstPointer& record, Quality quality,
                                        std::uint32_t maxValues)
{
    if (!record) {
        TRACK_ERROR(mName << ": empty record on input " << index << " ignored");
        return nullptr;
    }
    if (index >= mNumInputs) {
        TRACK_ERROR(mName << ": input " << index << " ignored: the channel has " << mNumInputs << " inputs");
        return nullptr;
    }
    const timespec t = record->getTimestamp();
    const std::uint32_t n = record->getNumberOfValues();
    tSynchronInputs* cache = selectInputCache(t);
    if (cache == nullptr) {
        cache = getEmptyInputCache();
        if (cache != nullptr) {
            // A free cache ends the run of evictions, so the warning quota starts afresh.
            if (mWarningCount > 0) {
                TRACK_WARN("recovered from missing inputs state");
                mWarningCount = 0;
            }
        } else {
            cache = getOldestInputCache();
            // With the limit of 5, the fifth eviction in a row also logs the closing notice; later
            // ones still happen, but silently.
            if (mWarningOnMissingInputs && mWarningCount < mWarningLimit) {
                char text[128];
                std::snprintf(text, sizeof(text),
                              "%s: not all inputs with timestamp %u.%09u received current mask 0x%llX of 0x%llX",
                              mName.constData(), static_cast<unsigned>(cache->mTimestamp.tv_sec),
                              static_cast<unsigned>(cache->mTimestamp.tv_nsec),
                              static_cast<unsigned long long>(cache->mReceivedMask),
                              static_cast<unsigned long long>(mInputMskAll));
                TRACK_WARN(text);
                ++mWarningCount;
                if (mWarningCount == mWarningLimit) {
                    TRACK_WARN("Additional warnings will not be logged");
                }
            }
            // The evicted set has to be cleared, or its mask and records would count towards the
            // new timestamp.
            resetInputCache(cache);
        }
        cache->mTimestamp = t;
    }
    cache->mReceivedMask |= std::uint64_t(1) << index;
    // A second record of an input for the same timestamp replaces the first,
    // and its count replaces the first one's in the total.
    cache->mTotalNumberOfValues -= cache->mCounts[index];
    cache->mRecords[index] = record;
    // With 8 values and maxValues 5 the count is 5; with 3 values it stays 3.
    cache->mCounts[index] = (maxValues != 0 && maxValues < n) ? maxValues : n;
    cache->mQuality |= quality;
    cache->mTotalNumberOfValues += cache->mCounts[index];
    // With 0x7 expected, masks 0x1 and 0x5 still wait; the order of arrival does not matter.
    return cache->mReceivedMask == mInputMskAll ? cache : nullptr;
}

bool XtqSync::sync(const XtqConstPointer& record, std::uint32_t index, tSynchronInputs& destination, Quality quality)
{
    tSynchronInputs* cache = sync(index, record, quality, 0);
    if (cache == nullptr) {
        return false;
    }
    // The copy comes first: the reset drops the cache's references to the records, while the copy
    // keeps its own.
    destination = *cache;
    resetInputCache(cache);
    return true;
}

bool XtqSync::sync(const XtqConstPointer& record, Quality quality, std::uint32_t index, std::int32_t maxValues,
                   VtqPointer& destination)
{
    tSynchronInputs* cache = sync(index, record, quality, maxValues > 0 ? static_cast<std::uint32_t>(maxValues) : 0u);
    if (cache == nullptr) {
        return false;
    }
    // Only float records are joined; the new record holds exactly their values.
    std::uint32_t total = 0;
    // A first pass sums the counts so that the record is created at its final size.
    for (size_t i = 0; i < mNumInputs; ++i) {
        if ((cache->mReceivedMask & (std::uint64_t(1) << i)) != 0
            && std::dynamic_pointer_cast<const Vtq>(cache->mRecords[i])) {
            total += cache->mCounts[i];
        }
    }
    if (total != cache->mTotalNumberOfValues) {
        TRACK_WARN(mName << ": records that are not float values were left out of the joined record");
    }
    destination = Vtq::create(total, cache->mTimestamp, cache->mQuality);
    std::uint32_t position = 0;
    for (size_t i = 0; i < mNumInputs; ++i) {
        if ((cache->mReceivedMask & (std::uint64_t(1) << i)) == 0) {
            continue;
        }
        const auto vtq = std::dynamic_pointer_cast<const Vtq>(cache->mRecords[i]);
        // Skipping without moving position leaves no gap in the joined values.
        if (!vtq || cache->mCounts[i] == 0) {
            continue;
        }
        // Counts of 2 and 3 are written at positions 0 and 2 of a record of 5.
        destination->setValues(vtq->data(), position, cache->mCounts[i]);
        position += cache->mCounts[i];
    }
    resetInputCache(cache);
    return true;
}
