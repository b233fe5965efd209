#pragma once
// The pulse-input meter (module type MeterPulseInput): every pulse event adds
// the energy of one pulse (1 / ".impulseConstant" times the unit factor of
// ".unitPraefix") to the register of the selected tariff, stores the record
// at once and emits only the output of that register, as {register +
// fraction, upper limit, lower limit}.

#include "ChannelBaseMeterPulseInput.h"
#include "MeterRange.h"

#include <MeterBase.h>

class ChannelMeterPulseInput : public ChannelBaseMeterPulseInput
{
    Q_OBJECT

public:
    ChannelMeterPulseInput();
    ~ChannelMeterPulseInput() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void applyNewConfiguration() override;

    void calculateSource(const XtqInput<EtqFake, Quality>& input, XtqContainer& outHt, XtqContainer& outLt) override;
    void calculateTariffinput(const XtqInput<bool, Quality>& input) override;
    void calculateSetlt(const XtqInput<double, Quality>& input, XtqContainer& outHt, XtqContainer& outLt) override;
    void calculateSetht(const XtqInput<double, Quality>& input, XtqContainer& outHt, XtqContainer& outLt) override;
    void calculateUnit(const XtqInput<float, Quality>& input) override;

    void checkLimits();
    bool getTariffInformation(bool value, bool* tariff, bool enabled) const;
    void getMeterParameters(bool lowTariff, bool load);
    bool calculateNextMeter(MeterValues* values, double lower, double upper);
    bool calculateSingleStep(MeterValues* values, double lower, double upper);
    void setMeterParameters(bool lowTariff, Quality quality, XtqContainer& outHt, XtqContainer& outLt);
    void sendOutputValues(Quality quality);

    static float unitFactor(int praefix);
    const MeterValues& values() const { return mValues; }

private:
    void setValue(bool lowTariff, const XtqInput<double, Quality>& input, XtqContainer& outHt, XtqContainer& outLt);
    MeterRange range() const;

    MeterFunction mFunction;
    MeterValues mValues;
    float mUnitFactor = 1.0f;
    float mImpulseConstant = 0.0f;
    bool mEnableTariff = false;
    int mMinValue = 0;
    int mMaxValue = 0;
    bool mLowTariff = false;
};
