#pragma once
// The array mean module (module type MeanArray51): each of the 51 values
// of the source record (values 0 to 50, whatever the connection's index)
// is averaged on its own over the same interval in the configured kind;
// every closed interval gives one record of 51 means on "out", and the
// interval counter goes to "interval_count" as for the single-value mean.
// No minimum, maximum or trend, no synchronisation input.
//
// As ChannelMeanMinMax: the configuration is taken before the enable test,
// an interval without length and sample count is reported once per
// configuration and nothing is summed, and the reset after an invalid
// record keeps the configured kind, count and enable flag.

#include "ChannelBaseMeanArray51.h"
#include "MeanBase.h"
#include "MeanModuleControl.h"

class ChannelMeanArray51 : public ChannelBaseMeanArray51, public MeanBase
{
    Q_OBJECT

public:
    static constexpr quint32 kSize = 51;

    ChannelMeanArray51();
    ~ChannelMeanArray51() override;

    // Creates the held record (51 values, now, Ok); the base's
    // initialisation step is not run.
    bool initialize() override;
    void calculateSource(const XtqInput<float, Quality>& input) override;
    void getNewConfiguration() override;

    const log4cxx::LoggerPtr& getLogger() const { return ChannelBaseMeanArray51::getLogger(); }

private:
    void resetMean(const timespec& t, float v);
    void setMeanOutput(const timespec& t);
    void setIntervalOutput(const timespec& t);

    MeanModuleControl mControl;
    bool mAlwaysSendCounter = false;
    EnumMeanSyncSource mSyncSource = MeanSyncClock;
    VtqPointer mHeld;
};
