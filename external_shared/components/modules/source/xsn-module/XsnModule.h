#pragma once
// The external-sensor module classes register themselves by class name when
// the library is loaded. The main program calls this function as well, so
// that the library is linked in; calling it again is harmless. Answers the
// number of classes registered.

namespace xsnmodule {
int registerXsnModuleClasses();
}
