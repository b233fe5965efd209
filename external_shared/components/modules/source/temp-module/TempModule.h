#pragma once
// The temperature module class registers itself by class name
// ("ChannelTemp") when the library is loaded. The main program calls this
// function as well, so that the library is linked in; calling it again is
// harmless. Answers the number of classes registered (1).

namespace tempmodule {
int registerTempModuleClasses();
}
