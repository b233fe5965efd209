/*
 * Adds a fixed energy per pulse to one of two registers, each kept as a large value plus a small
 * fraction so that small pulses are not lost to rounding. A pulse takes in new configuration,
 * settles the tariff, loads the selected register from the non-volatile record into mValues, steps
 * it and writes it back together with the output. mValues is a working copy that the next load
 * replaces; the record holds both registers. Set commands skip the load and the step but store
 * through the same setMeterParameters. At start the record must be read before the configuration
 * is taken in, because a changed maximum can clear registers in it.
 */
#include "ChannelMeterPulseInput.h"

#include "ModuleClock.h"

#include <QMutexLocker>

#include <cmath>

namespace {
// A missing or empty record reads as 0, so a caller cannot tell it from a register that stands at
// 0.
double valueOf(const DtqPointer& record)
{
    return record && record->getNumberOfValues() > 0 ? record->getValue(0) : 0.0;
}
void setValueOf(const DtqPointer& record, double v)
{
    if (record && record->getNumberOfValues() > 0) {
        record->setValue(v, 0);
    }
}
} // namespace

ChannelMeterPulseInput::ChannelMeterPulseInput() : ChannelBaseMeterPulseInput()
{
    mFunction.reset(mValues);
}

ChannelMeterPulseInput::~ChannelMeterPulseInput() = default;

// The codes are not plain exponents: 3, 4 and 5 give a thousand, a million and a billion, while -3
// gives a thousandth. Every other code, 0 included, leaves the energy unscaled.
float ChannelMeterPulseInput::unitFactor(int praefix)
{
    switch (praefix) {
    case 3:
        return 1000.0f;
    case 4:
        return 1000000.0f;
    case 5:
        return 1000000000.0f;
    case -3:
        return 0.001f;
    default:
        return 1.0f;
    }
}

MeterRange ChannelMeterPulseInput::range() const
{
    return MeterRange::fromKeys(mMinValue, mMaxValue);
}

void ChannelMeterPulseInput::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelMeterPulseInput::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    bool maxChanged = false;
    int praefix = 0;
    {
        // Parameters and change flag are copied under one lock, so they belong to the same
        // configuration; the lock is released before checkLimits runs.
        QMutexLocker lock(&mReceivingConfig.mMutex);
        const auto& p = mReceivingConfig.mParams;
        mEnableTariff = p.enableTariff;
        mMinValue = p.minValue;
        mMaxValue = p.maxValue;
        mImpulseConstant = p.impulseConstant;
        praefix = p.unitPraefix;
        maxChanged = mReceivingConfig.mChanged.maxValue;
    }
    // checkLimits reads the limits through range(), so it has to follow the assignment of
    // mMinValue and mMaxValue.
    if (maxChanged) {
        checkLimits();
    }
    // Without a tariff the HT register is used and no tariff value has to be awaited, so the load
    // flag is set at once.
    if (!mEnableTariff) {
        mLowTariff = false;
        mValues.mFlag = true;
    }
    mUnitFactor = unitFactor(praefix);
}

// A register above a lowered maximum restarts at 0 and loses its fraction; it is not wrapped. With
// an upper check limit of 1000, a register at 1200 becomes 0, while one at exactly 1000 stays.
void ChannelMeterPulseInput::checkLimits()
{
    const MeterRange r = range();
    const double upper = r.checkUpper();
    if (valueOf(mNonVolatile.mRegister1) > upper) {
        setValueOf(mNonVolatile.mRegister1, 0.0);
        mNonVolatile.mFraction1 = 0.0;
    }
    if (valueOf(mNonVolatile.mRegister2) > upper) {
        setValueOf(mNonVolatile.mRegister2, 0.0);
        mNonVolatile.mFraction2 = 0.0;
    }
}

bool ChannelMeterPulseInput::initialize()
{
    const bool ok = ChannelBaseMeterPulseInput::initialize();
    createTariffBtq(mTariffinput);
    mNonVolatile.readParameters();
    getNewConfiguration();
    mNonVolatile.mRegister1->setQuality(QualityFlags::Ok);
    mNonVolatile.mRegister2->setQuality(QualityFlags::Ok);
    const MeterRange r = range();
    bool changed = false;
    const auto clearOutside = [&](const DtqPointer& reg, double& fraction) {
        const double v = valueOf(reg);
        // NaN needs its own test, because both comparisons are false for it.
        if (std::isnan(v) || v < r.checkLower() || v > r.checkUpper()) {
            setValueOf(reg, 0.0);
            fraction = 0.0;
            changed = true;
        }
    };
    // Clearing comes before folding, so the fraction of a rejected register is dropped with it and
    // not added to the fresh 0.
    clearOutside(mNonVolatile.mRegister1, mNonVolatile.mFraction1);
    clearOutside(mNonVolatile.mRegister2, mNonVolatile.mFraction2);
    // sendOutputValues emits the registers without their fractions, so a stored fraction is moved
    // into its register first: 500 with 0.02 becomes 500.02 with 0.
    const auto fold = [&](const DtqPointer& reg, double& fraction) {
        if (fraction > 0.0) {
            setValueOf(reg, valueOf(reg) + fraction);
            fraction = 0.0;
            changed = true;
        }
    };
    fold(mNonVolatile.mRegister1, mNonVolatile.mFraction1);
    fold(mNonVolatile.mRegister2, mNonVolatile.mFraction2);
    if (changed) {
        mNonVolatile.confirmNewState();
        mNonVolatile.writeParameters();
    }
    sendOutputValues(QualityFlags::ModuleReset);
    return ok;
}

void ChannelMeterPulseInput::sendOutputValues(Quality quality)
{
    const MeterRange r = range();
    const timespec now = ModuleClock::realtime();
    emit signalHt(MeterFunction::getOutputDtq(now, quality, r.lower, r.upper, valueOf(mNonVolatile.mRegister1), true));
    emit signalLt(MeterFunction::getOutputDtq(now, quality, r.lower, r.upper, valueOf(mNonVolatile.mRegister2), true));
}

bool ChannelMeterPulseInput::getTariffInformation(bool value, bool* tariff, bool enabled) const
{
    return MeterFunction::getTariffInformation(value, tariff, enabled);
}

// Without load the working values stay as they are and are just handed to mFunction as the last
// ones. With load, meter and fraction are taken as a pair, since their sum is the reading.
void ChannelMeterPulseInput::getMeterParameters(bool lowTariff, bool load)
{
    if (!load) {
        mFunction.setLastValue(mValues);
        return;
    }
    if (lowTariff) {
        mValues.mMeter = valueOf(mNonVolatile.mRegister2);
        mValues.mFraction = mNonVolatile.mFraction2;
    } else {
        mValues.mMeter = valueOf(mNonVolatile.mRegister1);
        mValues.mFraction = mNonVolatile.mFraction1;
    }
}

void ChannelMeterPulseInput::calculateSource(const XtqInput<EtqFake, Quality>& input, XtqContainer& outHt,
                                             XtqContainer& outLt)
{
    if (!input.mXtq) {
        return;
    }
    mValues.mQuality = input.mXtq->getQualityFlags();
    getNewConfiguration();
    bool tariff = false;
    // Nothing in this method clears mFlag again, so after one usable tariff the later pulses load
    // and count even when this call returns false.
    if (getTariffInfos(mEnableTariff, mTariffinput, tariff)) {
        mValues.mFlag = true;
    }
    getTariffInformation(tariff, &mLowTariff, mEnableTariff);
    mValues.mTime = input.mXtq->getTimestamp();
    if (!mValues.mFlag) {
        // The register was never loaded from the record: the pulse would
        // overwrite the stored register, so it stores nothing.
        mFunction.setLastValue(mValues);
        return;
    }
    // Loading anew for every pulse picks up a tariff switch or a cleared register; stepping the
    // old working copy would carry the reading of one register into the other.
    getMeterParameters(mLowTariff, mValues.mFlag);
    // The constant counts pulses per unit of energy: 1000 gives 0.001 per pulse, which a unit
    // factor of 1000 turns into 1. A constant of 0 or less gives a pulse without energy instead of
    // a division by zero.
    mValues.mValue = mImpulseConstant > 0.0f ? 1.0f / mImpulseConstant : 0.0f;
    const MeterRange r = range();
    calculateNextMeter(&mValues, r.lower, r.upper);
    setMeterParameters(mLowTariff, mValues.mQuality, outHt, outLt);
}

bool ChannelMeterPulseInput::calculateNextMeter(MeterValues* values, double lower, double upper)
{
    // The flag must describe this step alone; a true left from an earlier wrap would mark the
    // quality as Overrange again.
    values->mOverRange = false;
    calculateSingleStep(values, lower, upper);
    mFunction.setLastValue(*values);
    values->mStarted = true;
    return true;
}

bool ChannelMeterPulseInput::calculateSingleStep(MeterValues* values, double lower, double upper)
{
    const float energy = values->mValue * mUnitFactor;
    values->mFraction += static_cast<double>(energy);
    // Small amounts collect in the fraction until they exceed a ten-thousandth of the meter. At
    // 10000 the threshold is 1, so pulses of 0.3 collect to 0.9 and the fourth moves 1.2 into the
    // meter. At 0 the first pulse moves at once.
    if (std::fabs(values->mFraction) > values->mMeter * 0.0001) {
        values->mMeter += values->mFraction;
        values->mFraction = 0.0;
    }
    const double span = upper - lower;
    if (span > 0.0) {
        const double total = values->mMeter + values->mFraction;
        double t = total;
        bool below = t < lower;
        if (t > upper) {
            // The smallest number of whole spans that brings the total back to the upper limit or
            // below is taken off. With limits 0 and 1000, 1000.5 becomes 0.5 and 2500 becomes 500,
            // while exactly 1000 is left alone.
            const double n = std::ceil((t - upper) / span);
            values->mMeter = t - n * span;
            values->mFraction = 0.0;
            values->mOverRange = true;
            t = values->mMeter;
            below = t < lower;
        }
        if (below) {
            // The same from below: with limits 0 and 1000, a total of -200 is raised by one span
            // to 800.
            const double n = std::ceil((lower - t) / span);
            values->mMeter = t + n * span;
            values->mFraction = 0.0;
            values->mOverRange = true;
        }
    }
    // calculateSource passes mQuality on after the step, so a wrap shows in the output of the same
    // pulse.
    if (values->mOverRange) {
        values->mQuality = QualityFlags::Overrange;
    }
    return true;
}

void ChannelMeterPulseInput::setMeterParameters(bool lowTariff, Quality quality, XtqContainer& outHt,
                                                XtqContainer& outLt)
{
    XtqContainer& out = lowTariff ? outLt : outHt;
    DtqPointer record = out.getDtq();
    if (!record) {
        return;
    }
    const MeterRange r = range();
    // The output carries the full reading, while the record keeps meter and fraction apart so that
    // the next pulse can go on collecting small amounts.
    record->setValue(mValues.mMeter + mValues.mFraction, 0);
    if (record->getNumberOfValues() >= 3) {
        record->setValue(r.upper, 1);
        record->setValue(r.lower, 2);
    }
    record->setTimestamp(mValues.mTime);
    record->setQuality(quality);
    const DtqPointer& reg = lowTariff ? mNonVolatile.mRegister2 : mNonVolatile.mRegister1;
    setValueOf(reg, mValues.mMeter);
    reg->setTimestamp(mValues.mTime);
    (lowTariff ? mNonVolatile.mFraction2 : mNonVolatile.mFraction1) = mValues.mFraction;
    out.mSend = true;
    mNonVolatile.writeParameters();
}

void ChannelMeterPulseInput::calculateTariffinput(const XtqInput<bool, Quality>& input)
{
    getNewConfiguration();
    if (!input.mXtq) {
        return;
    }
    const bool value = input.mXtq->getNumberOfValues() > 0 && input.mXtq->getValue(0);
    getTariffInformation(value, &mLowTariff, mEnableTariff);
}

void ChannelMeterPulseInput::calculateSetlt(const XtqInput<double, Quality>& input, XtqContainer& outHt,
                                            XtqContainer& outLt)
{
    setValue(true, input, outHt, outLt);
}

void ChannelMeterPulseInput::calculateSetht(const XtqInput<double, Quality>& input, XtqContainer& outHt,
                                            XtqContainer& outLt)
{
    setValue(false, input, outHt, outLt);
}

void ChannelMeterPulseInput::setValue(bool lowTariff, const XtqInput<double, Quality>& input, XtqContainer& outHt,
                                      XtqContainer& outLt)
{
    mValues.mQuality = input.mXtq ? input.mXtq->getQualityFlags() : QualityFlags::Ok;
    getNewConfiguration();
    double v = 0.0;
    if (input.mXtq && input.mValueIndex >= 0 &&
        static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
        v = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
    }
    // A set value is the whole reading; a fraction left from earlier pulses would be added to it
    // in the output.
    mValues.mFraction = 0.0;
    const MeterRange r = range();
    if (std::isnan(v) || v < r.checkLower() || v > r.checkUpper()) {
        v = 0.0;
        mValues.mOverRange = true;
    }
    mLowTariff = lowTariff;
    mValues.mMeter = v;
    mNonVolatile.confirmNewState();
    setMeterParameters(lowTariff, QualityFlags::ValueManipulated, outHt, outLt);
    if (mValues.mOverRange) {
        setMeterParameters(!lowTariff, QualityFlags::ValueManipulated, outHt, outLt);
    }
}

// The unit factor comes from the configuration alone, so a value on this input has no effect.
void ChannelMeterPulseInput::calculateUnit(const XtqInput<float, Quality>& input)
{
    Q_UNUSED(input);
}
