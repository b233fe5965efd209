#pragma once
// Diagnostic timer: measures how long a stretch of code takes and counts the
// measurements per minute. Durations are written to the timer's logger at
// DEBUG, every loops-th measurement; the count per minute at INFO when a
// one-minute period closes.

#include "TrackObject.h"

#include <QString>

#include <cstdint>
#include <string>

enum PerformanceTimerUnit : int {
    PerformanceTimerMilliseconds = 0,
    PerformanceTimerMicroseconds = 1,
};

class PerformanceTimer : public TrackObject
{
public:
    PerformanceTimer();
    PerformanceTimer(const std::string& trackName, unsigned int loops);
    ~PerformanceTimer() override;

    // One process-wide timer ("PerformanceTimer", every 400th duration).
    static PerformanceTimer* getInstance();

    void setLoops(unsigned int loops) { mLoops = loops; }
    void setUnit(PerformanceTimerUnit unit) { mUnit = unit; }
    void setMessage(const QString& message) { mMessage = message; }

    void startTimer();
    void stopTimer();
    // Seconds between the last start and stop.
    double getDuration() const { return mDuration; }

    // Composes "<message>  Duration: <value> ms|us" for a duration in
    // seconds, writes it at DEBUG and returns it.
    QString trackMessage(double seconds);
    QString trackDuration() { return trackMessage(getDuration()); }

    // stopTimer, then the duration text of every loops-th measurement and the
    // count of a period this stop closed.
    void stopAndTrack();

    unsigned int getSkipCounter() const { return mSkipCounter; }
    std::uint32_t getCounts() const { return mCounts; }

protected:
    // Nanoseconds of the system clock; a seam for tests.
    virtual std::int64_t now() const;

private:
    static constexpr std::int64_t kPeriodNs = 60LL * 1000000000LL;

    std::int64_t mStartTime = 0;
    std::int64_t mStopTime = 0;
    PerformanceTimerUnit mUnit = PerformanceTimerMilliseconds;
    double mDuration = 0.0;
    std::int64_t mPeriodStart = 0;
    std::int32_t mCount = 0;
    std::uint32_t mCounts = 0;
    bool mFirstStart = true;
    QString mMessage;
    unsigned int mLoops = 0;
    unsigned int mSkipCounter = 0;
};
