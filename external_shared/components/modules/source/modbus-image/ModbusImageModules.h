#pragma once
// The Modbus strings channel class registers itself by class name when the
// library is loaded. The main program calls this function as well, so that
// the library is linked in and the registration cannot be dropped; calling
// it again is harmless. Answers the number of classes registered (1).

namespace modbusimage {
int registerModbusImageModuleClasses();
}
