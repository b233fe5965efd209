#pragma once
// The logger module classes (ChannelLoggerVtq, ChannelLoggerMean,
// ChannelLoggerHarmonics, ChannelLoggersControl, ChannelLoggerMeanMinMax12,
// ChannelLoggerMeanMinMax24) register themselves by
// class name when the library is loaded. The main program calls this
// function as well, so that the library is linked in; calling it again is
// harmless. Answers the number of classes registered.

namespace loggermodules {
int registerLoggerModuleClasses();
}
