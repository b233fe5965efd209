#pragma once
// The trigger container, the RMS trigger and the mains-signalling trigger
// register themselves by class name ("ChannelTriggerContainer",
// "ChannelTriggerRms", "ChannelTriggerSignal") when the library is loaded.
// The main program calls this function as well, so that the library is
// linked in; calling it again is harmless. Answers the number of classes
// registered (3).

namespace triggermodules {
int registerTriggerModuleClasses();
}
