#include "StatisticAggregator.h"

void StatisticAggregator::clearDataAbsolute(DataStatisticBase<long>& data)
{
    data = DataStatisticBase<long>();
}
