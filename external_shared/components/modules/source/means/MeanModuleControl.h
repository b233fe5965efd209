#pragma once
// What every mean module keeps beside its MeanBase: the enable and
// reset-pending flags, the clock-change hold-off, the configured kind and
// whether the configuration gives a usable interval, and the reports that
// are made once per configuration.

#include "MeanKinds.h"

#include <QualityFlags.h>

#include <ctime>

struct MeanModuleControl
{
    bool enabled = true;
    bool resetPending = false;
    int clockHoldOff = 0;
    int meanType = 0;
    // False until a configuration with an interval length or a sample count
    // is taken: without either there is no interval to close.
    bool usable = false;
    // A record without a value at the source's index was reported since
    // the last configuration.
    bool indexReported = false;

    // A clock change in the running quality restarts the mean, at most once
    // per 100 records. True when it restarts now.
    bool clockChanged(Quality running)
    {
        if ((running & QualityFlags::ClockChanged) != 0 && clockHoldOff == 0) {
            resetPending = true;
            clockHoldOff = 99;
            return true;
        }
        if (clockHoldOff > 0) {
            --clockHoldOff;
        }
        return false;
    }

    // The reset after an invalid record: the mean starts anew, but keeps
    // the configured kind (MeanBase::reset goes back to linear), the sample
    // count and the enable flag.
    void resetMean(MeanBase& mean)
    {
        mean.reset();
        meankinds::apply(mean, meanType);
        resetPending = false;
        clockHoldOff = 0;
    }
};
