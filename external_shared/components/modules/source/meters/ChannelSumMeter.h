#pragma once
// The sum meter (module type SumMeter): the sum (or, with ".subtract", the
// difference input 1 - input 2) of the latest values of two double inputs,
// emitted at every record on either input once both have delivered one. The
// output carries the time of the record that arrived last and the OR of
// both inputs' qualities.

#include "ChannelBaseSumMeter.h"

class ChannelSumMeter : public ChannelBaseSumMeter
{
    Q_OBJECT

public:
    ChannelSumMeter();
    ~ChannelSumMeter() override;

    void getNewConfiguration() override;
    void applyNewConfiguration() override;
    void calculateInput1(const XtqInput<double, Quality>& input) override;
    void calculateInput2(const XtqInput<double, Quality>& input) override;
    // The name is spelled so.
    void calculteAndSendOutput();
    void configureChannel() {}

private:
    void take(int n, const XtqInput<double, Quality>& input);

    double mValue[2] {0.0, 0.0};
    bool mReceived[2] {false, false};
    Quality mQuality[2] {QualityFlags::Ok, QualityFlags::Ok};
    timespec mTime {};
    bool mSubtract = false;
};

// The energy-values placeholder (module type EnergyValues): no inputs, no
// configuration, one float output on which it never emits.
#include "ChannelBaseEnergyValues.h"

class ChannelEnergyValues : public ChannelBaseEnergyValues
{
    Q_OBJECT

public:
    ChannelEnergyValues();
    ~ChannelEnergyValues() override;
};
