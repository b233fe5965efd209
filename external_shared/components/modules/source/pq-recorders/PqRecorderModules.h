#pragma once
// The disturbance recorders (ChannelLoggerRms1_2, ChannelLoggerSamples,
// ChannelLoggerSignalVoltages), the quality-event recorder
// (ChannelLoggerQualityEvent) and the signal-event recorder
// (ChannelLoggerSignalEvent) register themselves by class name when the
// library is loaded. The main program calls this function as well, so that
// the library is linked in; calling it again is harmless. Answers the
// number of classes registered.

namespace pqrecorders {
int registerPqRecorderClasses();
}
