#pragma once
// The mean, minimum and maximum module classes (ChannelMeanMinMax,
// ChannelMeanArray51, ChannelMeanMinMaxArray12, ChannelMeanMinMaxArray24,
// ChannelMeanMinMaxArrayModuleSettings, ChannelMin, ChannelMax,
// ChannelMinMax) register themselves by class name when the library is
// loaded; the main program calls this function as well, so that the library
// is linked in. Answers the number of classes registered (8).

namespace meanmodules {
int registerMeanModuleClasses();
}
