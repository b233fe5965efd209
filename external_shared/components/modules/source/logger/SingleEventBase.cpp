/*
 * Keeps an event's start and end in order and derives its duration from them.
 */
#include "SingleEventBase.h"

#include "EventTime.h"

namespace logger {

SingleEventBase::SingleEventBase() : TrackObject(std::string("Logger.SingleEvent")) {}

bool SingleEventBase::endBeforeStart() const
{
    // Nanoseconds decide only when the seconds are equal; equal times are not an error and give a
    // zero duration.
    return mStartTime.tv_sec > mEndTime.tv_sec ||
           (mStartTime.tv_sec == mEndTime.tv_sec && mEndTime.tv_nsec < mStartTime.tv_nsec);
}

void SingleEventBase::setEndTime(timespec time)
{
    mEndTime = time;
    if (endBeforeStart()) {
        TRACK_ERROR("Utc start=" << mStartTime.tv_sec << "." << mStartTime.tv_nsec << ", end=" << mEndTime.tv_sec
                                 << "." << mEndTime.tv_nsec);
        // Runs after the report, which still needs the original start time.
        mStartTime = mEndTime;
    }
}

timespec SingleEventBase::getDuration() const
{
    if (endBeforeStart()) {
        TRACK_ERROR("Endzeitpunkt des Ereignis vor dem Startzeitpunkt");
    }
    return durationBetween(mStartTime, mEndTime);
}

} // namespace logger
