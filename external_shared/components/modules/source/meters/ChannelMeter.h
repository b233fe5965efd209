#pragma once
// The energy meter (module type Meter): integrates a power into a high-tariff
// (HT) or low-tariff (LT) register, chosen by the tariff input, keeps both
// registers in its FRAM record and emits both after every step as
// {register + fraction, upper limit, lower limit}. Operators set a register
// through setht or setlt (an audit entry each).
//
// The FRAM record is written at the first store request after start and
// then at every sixth; what is not yet written at a stop is written by the
// core system's flush of the persistent records.

#include "ChannelBaseMeter.h"
#include "MeterRange.h"
#include "NonFiniteRun.h"

#include <MeterBase.h>

class ChannelMeter : public ChannelBaseMeter
{
    Q_OBJECT

public:
    ChannelMeter();
    ~ChannelMeter() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void applyNewConfiguration() override;

    void calculateSource(const XtqInput<float, Quality>& input) override;
    void calculateTariffinput(const XtqInput<bool, Quality>& input) override;
    void calculateSetlt(const XtqInput<double, Quality>& input) override;
    void calculateSetht(const XtqInput<double, Quality>& input) override;

    void checkLimits();
    void sendOutputValues(const timespec& time, Quality quality);
    void sendMeterParameters(bool lowTariff, const timespec& time, Quality quality);
    void writeNonVolatileParameters();

    // Diagnostics.
    const MeterValues& values() const { return mValues; }
    const MeterRange& range() const { return mRange; }
    bool lowTariffSelected() const { return mLowTariff; }
    int writeCountdown() const { return mWriteCountdown; }

private:
    void setValue(bool lowTariff, const XtqInput<double, Quality>& input);
    // The selected register loaded into the working state (load flag set).
    void loadWorking();

    MeterFunction mFunction;
    MeterValues mValues;
    MeterRange mRange;
    bool mEnableTariff = false;
    bool mLowTariff = false;
    int mWriteCountdown = 0;
    bool mLimitsCleared = false;
    timespec mLastSourceTime {};
    NonFiniteRun mNonFinite;
};
