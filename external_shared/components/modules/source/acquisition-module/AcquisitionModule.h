#pragma once
// The acquisition module classes (ChannelAdcReader, ChannelAdcModuleSettings)
// register themselves by class name when the library is loaded. The main
// program calls this function as well, so that the library is linked in and
// the registration cannot be dropped; calling it again is harmless. Answers
// the number of classes registered (2).

namespace acquisition {
int registerAcquisitionModuleClasses();
}
