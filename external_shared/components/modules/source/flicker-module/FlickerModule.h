#pragma once
// The flicker module class registers itself by class name ("ChannelFlicker")
// when the library is loaded. The main program calls this function as well,
// so that the library is linked in; calling it again is harmless. Answers the
// number of classes registered (1).

namespace flickermodule {
int registerFlickerModuleClasses();
}
