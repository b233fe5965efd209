#pragma once
// Builds the stored record of one finished power-quality event from its
// single event: times, kind (a dip as classified), sources, measuring
// circuit, the current module, the seven voltage time ranges, the sample
// time range and the characteristic values of its kind.

#include "DataPqEvent.h"

namespace logger {

class SinglePqEvent;

// Default construction, clear, then the fields of the event. The event's
// voltages must have been evaluated (EventVoltages::calcMinMax) first.
DataPqEvent buildPqEventRecord(const SinglePqEvent& event, unsigned numCurrentModules);
void fillPqEventRecord(DataPqEvent& record, const SinglePqEvent& event, unsigned numCurrentModules);

// The bits that carry a current module's number (the positions of DIN1 to
// DIN12); a current event's record keeps only the others.
constexpr std::uint32_t CurrentModuleSourceBits = 0x00FFF000u;

} // namespace logger
