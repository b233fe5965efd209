/*
 * Sizes the signal recording and clears the event's times; a reset leaves the trigger output
 * record unchanged.
 */
#include "SingleSignalEvent.h"

namespace logger {

// A negative count becomes 0; the cast alone would make it a huge unsigned number.
SingleSignalEvent::SingleSignalEvent(int numLoggers) : mSignalInfos(numLoggers > 0 ? static_cast<unsigned>(numLoggers) : 0u)
{
}

void SingleSignalEvent::resetStates()
{
    mStartTime = timespec {};
    mEndTime = timespec {};
    mLoggerReset = false;
}

} // namespace logger
