#pragma once
// The trigger container and the RMS trigger register themselves by class
// name ("ChannelTriggerContainer", "ChannelTriggerRms") when the library is
// loaded. The main program calls this function as well, so that the library
// is linked in; calling it again is harmless. Answers the number of classes
// registered (2).

namespace triggermodules {
int registerTriggerModuleClasses();
}
