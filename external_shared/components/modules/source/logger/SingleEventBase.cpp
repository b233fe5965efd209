#include "SingleEventBase.h"

#include <cstdint>

namespace logger {

SingleEventBase::SingleEventBase() : TrackObject(std::string("Logger.SingleEvent")) {}

bool SingleEventBase::endBeforeStart() const
{
    return mStartTime.tv_sec > mEndTime.tv_sec ||
           (mStartTime.tv_sec == mEndTime.tv_sec && mEndTime.tv_nsec < mStartTime.tv_nsec);
}

void SingleEventBase::setEndTime(timespec time)
{
    mEndTime = time;
    if (endBeforeStart()) {
        TRACK_ERROR("Utc start=" << mStartTime.tv_sec << "." << mStartTime.tv_nsec << ", end=" << mEndTime.tv_sec
                                 << "." << mEndTime.tv_nsec);
        mStartTime = mEndTime;
    }
}

timespec SingleEventBase::getDuration() const
{
    constexpr std::int64_t NsPerSecond = 1000000000;
    if (endBeforeStart()) {
        TRACK_ERROR("Endzeitpunkt des Ereignis vor dem Startzeitpunkt");
    }
    std::int64_t startSec = mStartTime.tv_sec;
    std::int64_t startNs = mStartTime.tv_nsec;
    const std::int64_t endSec = mEndTime.tv_sec;
    const std::int64_t endNs = mEndTime.tv_nsec;
    if (endNs < startNs) {
        const std::int64_t k = (startNs - endNs) / NsPerSecond + 1;
        startNs -= k * NsPerSecond;
        startSec += k;
    }
    if (endNs - startNs >= NsPerSecond) {
        const std::int64_t k = (endNs - startNs) / NsPerSecond;
        startNs += k * NsPerSecond;
        startSec -= k;
    }
    timespec d {};
    d.tv_sec = static_cast<time_t>(endSec - startSec);
    d.tv_nsec = static_cast<long>(endNs - startNs);
    return d;
}

} // namespace logger
