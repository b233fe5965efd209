#pragma once
// Scheduler of measuring windows: counts samples, tells its owner how many
// samples it may take before the next window boundary, and turns every
// boundary reached into bits of an event word.
//
// Up to six sync points each start a window every `step` samples; a window
// ends `length` samples after its start. Positions are sample counts since
// the last reset in unsigned 32-bit arithmetic, compared through signed
// differences, so they may wrap around. One object belongs to one module
// and is used in that module's thread only.

#include "TrackObject.h"

#include <QVector>

#include <cstdint>

class MeasIntervall : public TrackObject
{
public:
    static constexpr int kMaxSyncPoints = 6;

    enum SyncType : std::int32_t {
        SyncOff = 0,
        SyncAbsoluteOverlap = 1,
        SyncAbsoluteNearest = 2,
    };

    // One started window that has not ended yet.
    struct intervallStruct
    {
        std::uint32_t ringPos = 0;  // caller's ring position at the window start
        std::uint32_t endCount = 0; // sample count at which the window ends
        std::uint32_t stopMask = 0;
    };

    MeasIntervall();
    explicit MeasIntervall(const char* trackName);

    // With type 0 only the type is stored. Otherwise a step or length of 0
    // and more than six sync points are reported and leave the field
    // unchanged; the type is stored in every case.
    void config(std::uint32_t step, std::uint32_t length, std::int32_t syncPoints, const std::uint32_t* startMasks,
                const std::uint32_t* stopMasks, SyncType type);

    // Lowers n to the samples left before the next window start or end.
    void getNumSamplesToNextEvent(unsigned int& n) const;
    // Consumes n samples; ORs the start and stop masks reached into the
    // event word and, with startPos given, writes there the ring position of
    // each window that ends.
    void updateEvent(unsigned int& eventWord, unsigned int n, unsigned int ringPos, unsigned int* startPos);

    float synchronizeRelative(int syncPoint, std::uint32_t offset);
    float synchronizeAbsolute(int syncPoint, std::uint32_t pos);
    // Next start of the sync point at pos; returns the windows since the
    // previous such synchronisation, or since the last reset when that came
    // later.
    float synchronizeAbsoluteOverlap(int syncPoint, std::uint32_t pos);
    // Moves the next start onto the grid pos + k * step nearest after the
    // middle of the last window; returns k.
    float synchronizeAbsoluteNearest(int syncPoint, std::uint32_t pos);

    // The count, the windows and the last synchronisation start again at
    // the base count.
    void resetIntervall(unsigned int unused);
    void resetStates();
    std::uint32_t getCount() const { return mSyncType != SyncOff ? mCount : 0; }

    SyncType syncType() const { return mSyncType; }
    std::uint32_t step() const { return mStep; }
    std::uint32_t length() const { return mLength; }
    int syncPoints() const { return mSyncPoints; }
    std::uint32_t nextStart(int syncPoint) const { return mNextStart[syncPoint]; }
    int pendingEnds() const { return mPending.size(); }

private:
    bool validSyncPoint(int syncPoint) const;

    std::uint32_t mBaseCount = 0;
    std::uint32_t mStep = 0;
    std::uint32_t mLength = 0;
    std::int32_t mSyncPoints = 0;
    std::uint32_t mStartMask[kMaxSyncPoints] = {};
    std::uint32_t mStopMask[kMaxSyncPoints] = {};
    SyncType mSyncType = SyncOff;
    std::uint32_t mNextStart[kMaxSyncPoints] = {};
    std::uint32_t mLastStart[kMaxSyncPoints] = {};
    // Oldest first. Capacity is reserved up front, so that starting and
    // ending windows does not allocate on the sample path.
    QVector<intervallStruct> mPending;
    std::uint32_t mCount = 0;
    std::uint32_t mLastAbsoluteSync = 0;
};
