/*
 * Counts float arrays as they arrive: each one is classed as inside or outside its limits, and the
 * time since the previous one tells how many are missing. All state lies in the caller's record,
 * and addArray gets the gap from getIntervals. A first time of 0 marks a cleared record, so after
 * clearDataAbsolute the next array starts the counters again.
 */
#include "StatisticAggregator.h"

#include <algorithm>

void StatisticAggregator::clearDataAbsolute(DataStatisticBase<long>& data)
{
    data = DataStatisticBase<long>();
}

double StatisticAggregator::getIntervals(timespec from, timespec to, timespec interval)
{
    const double length = static_cast<double>(interval.tv_sec) + static_cast<double>(interval.tv_nsec) * 1e-9;
    if (length == 0.0) {
        return 0.0;
    }
    const double span = static_cast<double>(to.tv_sec - from.tv_sec) +
                        static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
    return span / length;
}

void StatisticAggregator::addArray(DataStatisticBase<long>& data, timespec inputInterval, float const* limits,
                                   float const* values, int count, timespec t, std::uint32_t quality)
{
    if (data.timeFirst.tv_sec == 0 && data.timeFirst.tv_nsec == 0) {
        data.timeFirst = LoggerTimespec(t);
        data.timeLast = LoggerTimespec(t);
        data.countInside = 0;
        data.countMissing = 0;
        data.countOutside = 0;
    }
    timespec last {};
    last.tv_sec = data.timeLast.tv_sec;
    last.tv_nsec = data.timeLast.tv_nsec;
    // Adding 0.5 rounds to the nearest step: 9 s at a 3 s interval gives 3.5, cut to 3, so two
    // arrays are missing. A first array or an interval of 0 gives 0 and adds nothing.
    const int n = static_cast<int>(getIntervals(last, t, inputInterval) + 0.5);
    if (n > 1) {
        data.countMissing += n - 1;
    }
    data.timeLast = LoggerTimespec(t);
    data.qualityFlags |= quality;
    bool outside = false;
    const int compared = std::min(count, MaxArrayValues);
    if (limits != nullptr && values != nullptr) {
        // Orders 0 and 1 are skipped, and a value equal to its limit still counts as inside.
        for (int p = 2; p < compared; ++p) {
            if (values[p] > limits[p]) {
                outside = true;
                break;
            }
        }
    }
    if (outside) {
        ++data.countOutside;
    } else {
        ++data.countInside;
    }
}
