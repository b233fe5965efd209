#pragma once
// Operations of the logger library on statistic records.

#include "DataStatisticBase.h"

#include <cstdint>
#include <ctime>

class StatisticAggregator
{
public:
    // The most values of an array that addArray compares (orders 0 to 50).
    static constexpr int MaxArrayValues = 51;

    // Clears every word of the record: both times, the quality and the three
    // counters are 0 afterwards.
    static void clearDataAbsolute(DataStatisticBase<long>& data);

    // How many intervals lie between from and to: (to - from) / interval in
    // seconds (negative when to is before from); 0 for an interval of 0.
    static double getIntervals(timespec from, timespec to, timespec interval);

    // Counts one array of values (one per order) with time t and quality q
    // into the record:
    //   - a cleared record (timeFirst 0) starts at t: both times t, the
    //     three counters 0;
    //   - n = getIntervals(timeLast, t, inputInterval) + 0.5, truncated;
    //     when n > 1, n - 1 arrays were missing;
    //   - timeLast = t, qualityFlags |= q;
    //   - the array lies outside when any order p from 2 on exceeds
    //     limits[p], else inside (orders 0 and 1 have no limit). At most
    //     MaxArrayValues values are compared; limits holds that many.
    static void addArray(DataStatisticBase<long>& data, timespec inputInterval, float const* limits,
                         float const* values, int count, timespec t, std::uint32_t quality);
};
