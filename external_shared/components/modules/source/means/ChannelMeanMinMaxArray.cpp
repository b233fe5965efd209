/*
 * Holds the defaulted constructors and destructors of three channel classes; the two array classes
 * get their processing from the MeanMinMaxArrayChannel template.
 */
#include "ChannelMeanMinMaxArray.h"

ChannelMeanMinMaxArray12::ChannelMeanMinMaxArray12() = default;
ChannelMeanMinMaxArray12::~ChannelMeanMinMaxArray12() = default;
ChannelMeanMinMaxArray24::ChannelMeanMinMaxArray24() = default;
ChannelMeanMinMaxArray24::~ChannelMeanMinMaxArray24() = default;
ChannelMeanMinMaxArrayModuleSettings::ChannelMeanMinMaxArrayModuleSettings() = default;
ChannelMeanMinMaxArrayModuleSettings::~ChannelMeanMinMaxArrayModuleSettings() = default;
