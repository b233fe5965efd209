#pragma once
// The acquisition's settings of the sampling-driver reader, applied in the
// acquisition's order of configuration calls.

#include "ADC_Reader.h"

namespace adctest {

struct Settings
{
    int frequency = 0;
    int sync = 1;
    bool freeze = false;
    int adcType = 0;
    int oscFactor = 1;
    int decimation = 1;
    int oor = 29800;
    int filter = 3;
};

inline void configure(ADC_Reader& reader, const Settings& s)
{
    reader.configPruFreq(static_cast<EnumSysFreq>(s.frequency));
    reader.configPruFreqSynchronisation(static_cast<EnumYesNo>(s.sync));
    reader.configEnableFreqFreeze(s.freeze);
    reader.configAdcType(static_cast<EnumAdcType>(s.adcType));
    reader.configOscFactor(s.oscFactor);
    reader.configDecimationRate(s.decimation);
    reader.configOorLevel(s.oor);
    reader.configFrequencyFilter(s.filter);
}

} // namespace adctest
