#pragma once
// The mean, minimum and maximum module (module type MeanMinMax): interval
// means of one float value in the configured kind, with the smallest and
// the largest value of each interval and a trend, the forecast of the mean
// the running interval will reach. Intervals follow the clock grid of
// ".interval" seconds, a count of ".numSamples" values, or the records of
// the synchronisation input (".synchSource" 1); the ten-minute tick of the
// input realigns them with ".synchSource" 2.
//
// Outputs: "out" [mean, minimum, maximum] per closed interval and per
// restart, "out_trend" [trend] on the trend grid, at interval ends and
// restarts, "interval_count" [intervals between two ticks].
//
// Where this module is stricter than a plain reading of its keys:
// - the configuration is taken before the enable test, so a disabled module
//   is enabled by its next configuration;
// - ".interval" 0 with ".numSamples" 0 is reported once per configuration
//   (ERROR, error counter) and nothing is summed or emitted until a usable
//   configuration comes;
// - a record without a value at the source's index is dropped, reported
//   once per configuration;
// - the reset after an invalid (PrusTimeout) record keeps the configured
//   kind, sample count and enable flag.
//
// All steps run in the module's thread, one record at a time.

#include "ChannelBaseMeanMinMax.h"
#include "MeanBase.h"
#include "MeanModuleControl.h"

class ChannelMeanMinMax : public ChannelBaseMeanMinMax, public MeanBase
{
    Q_OBJECT

public:
    ChannelMeanMinMax();
    ~ChannelMeanMinMax() override;

    void calculateSource(const XtqInput<float, Quality>& input) override;
    void calculateSynchinput(const XtqInput<EtqFake, Quality>& input) override;
    void getNewConfiguration() override;

    void calcMeanEndValues(const Xtq<float, Quality>& input, const timespec& time) override;
    void setIntervalToEnd(const timespec& time) override;

    // The channel's trace logger (both bases are trace objects).
    const log4cxx::LoggerPtr& getLogger() const { return ChannelBaseMeanMinMax::getLogger(); }

    float getMin() const { return mMin; }
    float getMax() const { return mMax; }
    const MeanTrend& getTrend() const { return mTrend; }

private:
    void calcMinMax(float v);
    void resetMean(const timespec& t, float v);
    void setMeanOutput(const timespec& t);
    void setTrendOutput();
    void setIntervalOutput(const timespec& t);

    MeanTrend mTrend;
    MeanModuleControl mControl;
    bool mAlwaysSendCounter = false;
    EnumMeanSyncSource mSyncSource = MeanSyncClock;
    float mMin = 0.0f;
    float mMax = 0.0f;
    float mLastMin = 0.0f;
    float mLastMax = 0.0f;
};
