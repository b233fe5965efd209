#include "MeasIntervall.h"

#include "ErrorManagement.h"

#include <string>

namespace {
// Windows pending at once in the configurations in use: six sync points with
// two overlapping windows each; more only grows the list.
constexpr int kReservedPending = 32;

std::int32_t signedDiff(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b);
}
} // namespace

MeasIntervall::MeasIntervall() : MeasIntervall("MeasIntervall") {}

MeasIntervall::MeasIntervall(const char* trackName) : TrackObject(trackName)
{
    mPending.reserve(kReservedPending);
    resetIntervall(0);
}

void MeasIntervall::config(std::uint32_t step, std::uint32_t length, std::int32_t syncPoints,
                           const std::uint32_t* startMasks, const std::uint32_t* stopMasks, SyncType type)
{
    if (type != SyncOff) {
        if (step == 0) {
            ErrorManagement::Error(ErrorTypeStop, ErrorCodeInvalidParameter, __FILE__, __LINE__,
                                   "Frequency of a MeasIntervall must be bigger than 0!");
        } else {
            mStep = step;
        }
        if (length == 0) {
            ErrorManagement::Error(ErrorTypeStop, ErrorCodeInvalidParameter, __FILE__, __LINE__,
                                   "Period of a MeasIntervall must be bigger than 0!");
        } else {
            mLength = length;
        }
        if (syncPoints > kMaxSyncPoints || syncPoints < 0 || (syncPoints > 0 && (startMasks == nullptr || stopMasks == nullptr))) {
            ErrorManagement::Error(ErrorTypeStop, ErrorCodeSyncOverflow, __FILE__, __LINE__,
                                   "numSync :" + std::to_string(syncPoints) + "Max.:" + std::to_string(kMaxSyncPoints));
        } else {
            mSyncPoints = syncPoints;
            for (int i = 0; i < syncPoints; ++i) {
                mStartMask[i] = startMasks[i];
                mStopMask[i] = stopMasks[i];
            }
        }
    }
    mSyncType = type;
}

void MeasIntervall::getNumSamplesToNextEvent(unsigned int& n) const
{
    if (mSyncType == SyncOff) {
        return;
    }
    for (int i = 0; i < mSyncPoints; ++i) {
        const std::uint32_t d = mNextStart[i] - mCount;
        if (d < n) {
            n = d;
        }
    }
    if (!mPending.isEmpty()) {
        const std::uint32_t d = mPending.first().endCount - mCount;
        if (d < n) {
            n = d;
        }
    }
}

void MeasIntervall::updateEvent(unsigned int& eventWord, unsigned int n, unsigned int ringPos, unsigned int* startPos)
{
    if (mSyncType == SyncOff) {
        return;
    }
    const std::uint32_t end = mCount + n;
    for (int i = 0; i < mSyncPoints; ++i) {
        if (signedDiff(end, mNextStart[i]) >= 0) {
            eventWord |= mStartMask[i];
            mPending.append(intervallStruct {ringPos + n, mNextStart[i] + mLength, mStopMask[i]});
            mLastStart[i] = mNextStart[i];
            mNextStart[i] += mStep;
        }
    }
    while (!mPending.isEmpty() && signedDiff(end, mPending.first().endCount) >= 0) {
        eventWord |= mPending.first().stopMask;
        if (startPos != nullptr) {
            *startPos = mPending.first().ringPos;
        }
        mPending.removeFirst();
    }
    mCount = end;
}

bool MeasIntervall::validSyncPoint(int syncPoint) const
{
    if (syncPoint < 0 || syncPoint >= kMaxSyncPoints) {
        TRACK_ERROR("sync point " << syncPoint << " out of range");
        return false;
    }
    return true;
}

float MeasIntervall::synchronizeRelative(int syncPoint, std::uint32_t offset)
{
    return synchronizeAbsolute(syncPoint, mCount + offset);
}

float MeasIntervall::synchronizeAbsolute(int syncPoint, std::uint32_t pos)
{
    switch (mSyncType) {
    case SyncAbsoluteOverlap:
        return synchronizeAbsoluteOverlap(syncPoint, pos);
    case SyncAbsoluteNearest:
        synchronizeAbsoluteNearest(syncPoint, pos);
        return 0.0f;
    default:
        return 0.0f;
    }
}

float MeasIntervall::synchronizeAbsoluteOverlap(int syncPoint, std::uint32_t pos)
{
    if (!validSyncPoint(syncPoint)) {
        return 0.0f;
    }
    mNextStart[syncPoint] = pos;
    const float windows =
        mLength != 0 ? static_cast<float>(pos - mLastAbsoluteSync) / static_cast<float>(mLength) : 0.0f;
    mLastAbsoluteSync = pos;
    return windows;
}

float MeasIntervall::synchronizeAbsoluteNearest(int syncPoint, std::uint32_t pos)
{
    if (!validSyncPoint(syncPoint) || mStep == 0) {
        return 0.0f;
    }
    const std::uint32_t middle = mLastStart[syncPoint] + (mStep >> 1);
    std::uint32_t reference = middle;
    // A reference already passed is replaced by the present count, so that
    // the new start never lies in the past.
    const bool passed = signedDiff(reference, mCount) < 0;
    if (passed) {
        reference = mCount;
    }
    const std::int32_t d = signedDiff(reference, pos);
    const std::int32_t step = static_cast<std::int32_t>(mStep);
    const std::int32_t k = d > 0 ? d / step + 1 : d / step;
    std::uint32_t start = pos + static_cast<std::uint32_t>(k) * mStep;
    // The grid point before that one, the one nearest the scheduled start,
    // may lie just behind the count (a synchronisation that comes a little
    // late and moves the windows a little earlier). Going on to the next
    // grid point would leave out a whole window and its value; the window
    // opens at once instead, and the next synchronisation puts it on the
    // grid.
    if (passed && signedDiff(start - mStep, middle) > 0) {
        start = mCount;
    }
    if (start != mLastStart[syncPoint]) {
        mNextStart[syncPoint] = start;
    }
    return static_cast<float>(k);
}

void MeasIntervall::resetIntervall(unsigned int)
{
    // The count starts again, so the windows since the last synchronisation
    // are counted from here too: left on the old count, the next one would
    // count from two bases (less than it should, or, wrapped, millions).
    mLastAbsoluteSync = mBaseCount;
    mPending.clear();
    mPending.reserve(kReservedPending);
    mCount = mBaseCount;
    for (int i = 0; i < kMaxSyncPoints; ++i) {
        mNextStart[i] = mBaseCount;
        mLastStart[i] = mBaseCount;
    }
}

void MeasIntervall::resetStates()
{
    mLastAbsoluteSync = 0;
    resetIntervall(0);
    mCount = 0;
}
