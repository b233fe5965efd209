#pragma once
// The meter module classes (ChannelMeter, ChannelQuadMeter3,
// ChannelMeterPulseInput, ChannelOperationCounter, ChannelSumMeter,
// ChannelEnergyValues) register themselves by class name when the library
// is loaded. The main program calls this function as well, so that the
// library is linked in; calling it again is harmless. Answers the number of
// classes registered (6).

namespace metermodules {
int registerMeterModuleClasses();
}
