/*
 * Keeps a recording's logger count within its fixed set of time ranges and refreshes a recorder's
 * configuration before its enabled flag is read.
 */
#include "DisturbInfo.h"

#include <OxData.h>
#include <TrackObject.h>

namespace logger {

DisturbInfo::DisturbInfo(unsigned numLoggers) : mTimeRanges(MaxLoggers)
{
    changeNumLoggers(numLoggers);
}

// Only the count changes, mTimeRanges keeps its size: 50 becomes 47, so indices below mNumLoggers
// stay valid.
void DisturbInfo::changeNumLoggers(unsigned numLoggers)
{
    if (numLoggers > MaxLoggers) {
        static TrackObject track("DisturbInfo");
        TRACK_LOG_ERROR(track.getLogger(), "number of loggers " << numLoggers << " exceeds " << MaxLoggers
                                                                << "; " << MaxLoggers << " are used");
        numLoggers = MaxLoggers;
    }
    mNumLoggers = numLoggers;
}

DisturbBase::DisturbBase() : mOxData(oxdata::OxData::getInstance(true)) {}

bool DisturbBase::isLoggerEnabled()
{
    getNewConfiguration();
    return mEnabled;
}

} // namespace logger
