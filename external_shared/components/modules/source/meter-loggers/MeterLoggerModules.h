#pragma once
// The meter logger classes (ChannelLoggerMeter, ChannelLoggerSystemMeter)
// register themselves by class name when the library is loaded. The main
// program calls this function as well, so that the library is linked in.
// Answers the number of classes registered (2).

namespace meterloggers {
int registerMeterLoggerClasses();
}
