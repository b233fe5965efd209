#pragma once
// The event-trigger channel that the spectrum module keeps: its event
// vocabulary (TriggerTypes.h) and the measurement enums cannot meet in one
// unit, so the cast lives in a unit of its own.

class Channel;
class TriggerBase;

namespace fftmodule {
// The channel as an event trigger, or null when it is none.
TriggerBase* triggerBaseOf(Channel* channel);
}
