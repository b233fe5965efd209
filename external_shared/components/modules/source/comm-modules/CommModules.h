#pragma once
// The PROFINET state and RS-485 control classes register themselves by class
// name when the library is loaded. The main program calls this function as
// well, so that the library is linked in and the registration cannot be
// dropped; calling it again is harmless. Answers the number of classes
// registered.

namespace commmodules {
int registerCommModuleClasses();
}
