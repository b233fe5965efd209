#pragma once
// The histogram and statistic logger classes (ChannelLoggerHistogramFrequency,
// ChannelLoggerHistogramMainsSign, ChannelLoggerStatistic,
// ChannelLoggerStatisticArray) register themselves by class name when the
// library is loaded. The main program calls this function as well, so that
// the library is linked in; calling it again is harmless. Answers the number
// of classes registered.

namespace statisticloggermodules {
int registerStatisticLoggerModuleClasses();
}
