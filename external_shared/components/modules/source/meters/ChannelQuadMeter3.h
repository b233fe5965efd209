#pragma once
// The four-quadrant meter (module type QuadMeter3): one source record of four
// quadrant powers integrated into four registers, each settable through its
// own input, all four reset by a selective reset naming the meter's channel
// index (or -1 for all meters). The registers live in the FRAM record and
// are emitted together after every change.

#include "ChannelBaseQuadMeter3.h"
#include "MeterRange.h"
#include "NonFiniteRun.h"

#include <MeterBase.h>

#include <array>

class ChannelQuadMeter3 : public ChannelBaseQuadMeter3
{
    Q_OBJECT

public:
    static constexpr int kQuadrants = 4;

    ChannelQuadMeter3();
    ~ChannelQuadMeter3() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void applyNewConfiguration() override;

    void calculateSource(const XtqInput<float, Quality>& input) override;
    void calculateSelective_reset(const XtqInput<unsigned int, Quality>& input) override;
    void calculateSetht1(const XtqInput<double, Quality>& input) override;
    void calculateSetht2(const XtqInput<double, Quality>& input) override;
    void calculateSetht3(const XtqInput<double, Quality>& input) override;
    void calculateSetht4(const XtqInput<double, Quality>& input) override;

    // True when a stored fraction was cleared.
    bool checkLimits();
    void setTimeAndQuality(const timespec& time, Quality quality);
    void sendMeterParameters(const timespec& time, Quality quality);
    void sendOutputValues(Quality quality);
    void writeNonVolatileParameters();

    int channelIndex() const { return mChannelIndex; }
    const MeterValues& values(int quadrant) const { return mValues.at(static_cast<std::size_t>(quadrant)); }

private:
    void setValue(int n, const XtqInput<double, Quality>& input);
    void loadAll();

    MeterFunction mFunction;
    std::array<MeterValues, kQuadrants> mValues {};
    MeterRange mRange;
    int mChannelIndex = 1;
    int mWriteCountdown = 0;
    bool mShortRecordReported = false;
    NonFiniteRun mNonFinite;
};
