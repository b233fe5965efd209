#pragma once
// Joins the value records that arrive on up to 64 inputs of one channel by
// timestamp: two caches, one per timestamp in progress, each complete when
// every expected input has delivered its record for that timestamp.
//
// No lock: every call comes from the owning channel's module thread.

#include "TrackObject.h"
#include "XtqTypes.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <ctime>
#include <vector>

class XtqSync : public TrackObject
{
public:
    static constexpr size_t MaxInputs = 64;

    struct tSynchronInputs
    {
        timespec mTimestamp {};
        Quality mQuality = QualityFlags::Ok;
        std::uint64_t mReceivedMask = 0;
        std::uint32_t mTotalNumberOfValues = 0;
        std::vector<XtqConstPointer> mRecords;
        std::vector<std::uint32_t> mCounts;
    };

    XtqSync();
    // More than 64 inputs is a programming error and stops the program.
    XtqSync(size_t numInputs, const QByteArray& name);
    ~XtqSync() override;

    // expected: one flag per input, or nullptr for all inputs expected.
    bool initialize(const QByteArray& name, size_t numInputs, const bool* expected);
    void setWarningOnMissingInputs(bool on) { mWarningOnMissingInputs = on; }
    void resetAllCache();

    // Stores the record of input index; returns the cache when the set of
    // its timestamp is complete (the caller empties it with
    // resetCache), else nullptr. maxValues 0: take every value.
    tSynchronInputs* sync(std::uint32_t index, const XtqConstPointer& record, Quality quality, std::uint32_t maxValues);
    // When complete: copies the cache into destination, empties it, true.
    bool sync(const XtqConstPointer& record, std::uint32_t index, tSynchronInputs& destination, Quality quality);
    // When complete: the joined float record into destination, empties the
    // cache, true. maxValues of 0 or below: take every value.
    bool sync(const XtqConstPointer& record, Quality quality, std::uint32_t index, std::int32_t maxValues,
              VtqPointer& destination);

    void resetCache(tSynchronInputs* cache) { resetInputCache(cache); }

    std::uint64_t getInputMaskAll() const { return mInputMskAll; }
    size_t getNumberOfInputs() const { return mNumInputs; }
    const QByteArray& getName() const { return mName; }
    const tSynchronInputs& getCache(int i) const { return mCaches[static_cast<size_t>(i)]; }

private:
    tSynchronInputs* selectInputCache(const timespec& time);
    tSynchronInputs* getEmptyInputCache();
    tSynchronInputs* getOldestInputCache();
    void resetInputCache(tSynchronInputs* cache);

    QByteArray mName;
    size_t mNumInputs = 0;
    std::uint64_t mInputMskAll = 0;
    std::array<tSynchronInputs, 2> mCaches;
    bool mWarningOnMissingInputs = true;
    std::int32_t mWarningCount = 0;
    std::int32_t mWarningLimit = 5;
};
