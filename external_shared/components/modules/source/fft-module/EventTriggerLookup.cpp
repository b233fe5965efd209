/*
 * Finds a channel's trigger interface by run-time type check.
 */
#include "EventTriggerLookup.h"

#include "Channel.h"
#include "TriggerBase.h"

namespace fftmodule {

TriggerBase* triggerBaseOf(Channel* channel)
{
    // A null channel also gives null.
    return dynamic_cast<TriggerBase*>(channel);
}

} // namespace fftmodule
