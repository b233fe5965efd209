/*
 * Measures durations as the difference of two clock readings and counts them in periods, the first
 * of which begins at the first start. A caller pairs startTimer with stopTimer or stopAndTrack.
 * The latter runs stopTimer and tells from the count left behind whether to log a duration or a
 * closed period. Callers of getInstance share one start time, message and unit.
 */
#include "PerformanceTimer.h"

#include <ctime>

PerformanceTimer::PerformanceTimer() : PerformanceTimer("PerformanceTimer", 100) {}

PerformanceTimer::PerformanceTimer(const std::string& trackName, unsigned int loops)
    : TrackObject(trackName), mLoops(loops)
{
}

PerformanceTimer::~PerformanceTimer() = default;

PerformanceTimer* PerformanceTimer::getInstance()
{
    static PerformanceTimer instance("PerformanceTimer", 400);
    return &instance;
}

std::int64_t PerformanceTimer::now() const
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void PerformanceTimer::startTimer()
{
    mStartTime = now();
    if (mFirstStart) {
        mPeriodStart = mStartTime;
        mCount = 0;
        mFirstStart = false;
    }
}

void PerformanceTimer::stopTimer()
{
    mStopTime = now();
    mDuration = static_cast<double>(mStopTime - mStartTime) * 1e-9;
    ++mCount;
    // The closing measurement still belongs to the old period, and the next period begins at this
    // stop.
    if (mStopTime - mPeriodStart > kPeriodNs) {
        mCounts = static_cast<std::uint32_t>(mCount);
        mPeriodStart = mStopTime;
        mCount = 0;
    }
}

QString PerformanceTimer::trackMessage(double seconds)
{
    QString text = mMessage + QStringLiteral("  Duration: ");
    switch (mUnit) {
    case PerformanceTimerMilliseconds:
        text += QString::number(seconds * 1000.0, 'g', 6) + QStringLiteral(" ms");
        break;
    case PerformanceTimerMicroseconds:
        text += QString::number(seconds * 1000000.0, 'g', 6) + QStringLiteral(" us");
        break;
    }
    TRACK_DEBUG(text);
    return text;
}

void PerformanceTimer::stopAndTrack()
{
    stopTimer();
    // stopTimer has just raised the count, so 0 here means that this stop closed the period and
    // mCounts is new.
    if (mCount != 0) {
        if (mSkipCounter > 0) {
            --mSkipCounter;
        } else {
            trackDuration();
            mSkipCounter = mLoops;
        }
        return;
    }
    TRACK_INFO(mMessage << "  Counts: " << mCounts << " /min");
    trackDuration();
}
