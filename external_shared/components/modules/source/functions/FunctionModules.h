#pragma once
// The function-block module classes (logic function, sum alarm, value
// concatenator and cutter, error counter, history, validity filter, limit
// switch, exponential filter, constants, security flag, display settings,
// CSV progress, double-to-float) register themselves by class name when
// the library is loaded. The main program calls this function as well, so
// that the library is linked in; calling it again is harmless. Answers the
// number of classes registered (14).

namespace functionmodules {
int registerFunctionModuleClasses();
}
