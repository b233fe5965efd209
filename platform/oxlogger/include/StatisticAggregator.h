#pragma once
// Operations of the logger library on statistic records.

#include "DataStatisticBase.h"

class StatisticAggregator
{
public:
    // Clears every word of the record: both times, the quality and the three
    // counters are 0 afterwards.
    static void clearDataAbsolute(DataStatisticBase<long>& data);
};
