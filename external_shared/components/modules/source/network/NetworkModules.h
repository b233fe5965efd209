#pragma once
// The network module's class registers itself by class name when the
// library is loaded; the main program calls this function as well, so that
// the library is linked in. Answers the number of classes registered (1).

namespace networkmodule {
int registerNetworkModuleClasses();
}
