/*
 * Keeps two meter registers, high and low tariff, and adds each source value to the one the
 * current tariff selects. A source value passes the checks, settles the tariff, is worked into
 * mValues, goes back to its register and is then sent and stored. Setting a register by input
 * joins the same path at sendMeterParameters. The stored registers hold the state between inputs,
 * while mValues is a working copy loaded again before each step, so initialize must have read the
 * registers first.
 */
#include "ChannelMeter.h"

#include "ModuleClock.h"

#include <TimeUtils.h>
#include <TrackObject.h>

#include <QMutexLocker>

#include <cmath>

namespace {
// A missing or empty record counts as 0, so a total can be formed before any value exists.
double valueOf(const DtqPointer& record)
{
    return record && record->getNumberOfValues() > 0 ? record->getValue(0) : 0.0;
}
double selectedValue(const XtqInput<double, Quality>& input)
{
    // The sign is tested before the cast, because an index of -1 would become 4294967295 as
    // quint32.
    if (!input.mXtq || input.mValueIndex < 0 ||
        static_cast<quint32>(input.mValueIndex) >= input.mXtq->getNumberOfValues()) {
        return 0.0;
    }
    return input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
}
} // namespace

ChannelMeter::ChannelMeter() : ChannelBaseMeter()
{
    mFunction.reset(mValues);
}

ChannelMeter::~ChannelMeter() = default;

void ChannelMeter::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelMeter::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    bool maxChanged = false;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        // The range is taken over before checkLimits runs below, which tests the registers against
        // the new limits.
        mRange = MeterRange::fromKeys(mReceivingConfig.mParams.minValue, mReceivingConfig.mParams.maxValue);
        mEnableTariff = mReceivingConfig.mParams.enableTariff;
        maxChanged = mReceivingConfig.mChanged.maxValue;
    }
    if (maxChanged) {
        checkLimits();
    }
    if (!mEnableTariff) {
        // Without tariffs everything counts in the high register, and the flag is set because no
        // tariff input has to be waited for.
        mLowTariff = false;
        mValues.mFlag = true;
    }
}

bool ChannelMeter::initialize()
{
    const bool ok = ChannelBaseMeter::initialize();
    createTariffBtq(mTariffinput);
    mNonVolatile.readParameters();
    mNonVolatile.mRegister1->setQuality(QualityFlags::Ok);
    mNonVolatile.mRegister2->setQuality(QualityFlags::Ok);
    // Cleared just before the configuration is taken, so that it afterwards tells whether
    // checkLimits cleared a register during this start. The two checks further down would no
    // longer see that, since the register is then already within its limits.
    mLimitsCleared = false;
    getNewConfiguration();
    mFunction.getMeterParameters(mLowTariff, mValues.mFlag, *mNonVolatile.mRegister1, *mNonVolatile.mRegister2,
                                 mNonVolatile.mFraction1, mNonVolatile.mFraction2, mValues);
    const bool highCleared = mFunction.checkNonvolatileLimits(mRange.checkLower(), mRange.checkUpper(),
                                                              *mNonVolatile.mRegister1, mNonVolatile.mFraction1);
    const bool lowCleared = mFunction.checkNonvolatileLimits(mRange.checkLower(), mRange.checkUpper(),
                                                             *mNonVolatile.mRegister2, mNonVolatile.mFraction2);
    // Registers cleared by the configuration's limit check are written now too.
    if (highCleared || lowCleared || mLimitsCleared) {
        mNonVolatile.confirmNewState();
        writeNonVolatileParameters();
    }
    // The flag marks the first totals after a start; a MeterLoggerChannel restarts its interval on
    // it instead of writing a record.
    sendOutputValues(ModuleClock::realtime(), QualityFlags::ModuleReset);
    return ok;
}

// Needs mLowTariff to be settled first, as it is passed along with both registers. Loading before
// each step also picks up a register that checkLimits has cleared in the meantime.
void ChannelMeter::loadWorking()
{
    mFunction.getMeterParameters(mLowTariff, mValues.mFlag, *mNonVolatile.mRegister1, *mNonVolatile.mRegister2,
                                 mNonVolatile.mFraction1, mNonVolatile.mFraction2, mValues);
}

void ChannelMeter::calculateSource(const XtqInput<float, Quality>& input)
{
    float value = 0.0f;
    timespec time {};
    Quality quality = QualityFlags::Ok;
    if (input.mXtq) {
        time = input.mXtq->getTimestamp();
        quality = input.mXtq->getQualityFlags();
        if (input.mValueIndex >= 0 && static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
            value = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
        }
    }
    if (time == mLastSourceTime) {
        TRACK_ERROR("utc difference = 0 " << getName() << " utc=" << static_cast<long long>(time.tv_sec) << ","
                                          << time.tv_nsec);
    }
    if ((quality & QualityFlags::ClockChanged) != 0) {
        TRACK_INFO("Clock changed " << getName());
    }
    // Remembered before the checks below, so a rejected input also counts when the next time is
    // compared.
    mLastSourceTime = time;
    if (!MeterFunction::isQualityValid(quality)) {
        return;
    }
    if (time.tv_sec == 0 && time.tv_nsec == 0) {
        TRACK_ERROR("Xtq Time is 0");
        return;
    }
    // fmod of an infinite total is NaN: one such value would lose the
    // register for good.
    if (mNonFinite.skip(std::isfinite(value), getLogger(), getFullName(), "source value")) {
        return;
    }
    // The configuration comes before the tariff and the step, since both depend on mEnableTariff
    // and mRange.
    getNewConfiguration();
    bool tariff = false;
    if (getTariffInfos(mEnableTariff, mTariffinput, tariff)) {
        mValues.mFlag = true;
    } else {
        TRACK_INFO("Tarif ungueltig (nullptr und aktiv");
        // The flag stays as it was: if an earlier input set it, counting goes on with tariff
        // false, otherwise the branch below stops the step.
        tariff = false;
    }
    MeterFunction::getTariffInformation(tariff, &mLowTariff, mEnableTariff);
    mFunction.setSourceValue(time, quality, value, mValues);
    if (!mValues.mFlag) {
        // The register was never loaded from the record: a step now would
        // overwrite the stored register with an unloaded one.
        mFunction.setLastValue(mValues);
        // The totals sent here are the unchanged stored ones, with the time and quality of this
        // input, and nothing is written.
        sendOutputValues(time, quality);
        return;
    }
    loadWorking();
    // The counter is compared before and after the step, so the warning appears only for the input
    // that dropped something, not for earlier drops.
    const std::uint32_t dropped = mValues.mDroppedSteps;
    mFunction.calculateNextMeter(&mValues, mRange.checkLower(), mRange.checkUpper());
    if (mValues.mDroppedSteps != dropped) {
        TRACK_WARN(getFullName() << ": " << MeterFunction::droppedStepText(mValues));
    }
    sendMeterParameters(mLowTariff, mValues.mTime, mValues.mQuality);
}

// The register is updated before sending, because sendOutputValues reads the totals from the
// registers and not from mValues. The time used is mValues.mTime, so callers must have put the
// time there beforehand.
void ChannelMeter::sendMeterParameters(bool lowTariff, const timespec& time, Quality quality)
{
    Q_UNUSED(time);
    mFunction.setNonvolatileValues(lowTariff, mValues, *mNonVolatile.mRegister1, *mNonVolatile.mRegister2,
                                   mNonVolatile.mFraction1, mNonVolatile.mFraction2, false);
    (lowTariff ? mNonVolatile.mRegister2 : mNonVolatile.mRegister1)->setTimestamp(mValues.mTime);
    sendOutputValues(mValues.mTime, quality);
    writeNonVolatileParameters();
}

// Both totals go out on every call, even if only one register changed. Each is the register value
// plus its fraction: 1200 and 0.25 are sent as 1200.25.
void ChannelMeter::sendOutputValues(const timespec& time, Quality quality)
{
    emit signalHt(MeterFunction::getOutputDtq(time, quality, mRange.lower, mRange.upper,
                                              valueOf(mNonVolatile.mRegister1) + mNonVolatile.mFraction1, true));
    emit signalLt(MeterFunction::getOutputDtq(time, quality, mRange.lower, mRange.upper,
                                              valueOf(mNonVolatile.mRegister2) + mNonVolatile.mFraction2, true));
}

void ChannelMeter::writeNonVolatileParameters()
{
    // Spares the memory: after a write the next five calls only count down from 5 to 0, and the
    // sixth writes again.
    if (mWriteCountdown > 0) {
        --mWriteCountdown;
        return;
    }
    mNonVolatile.writeParameters();
    mWriteCountdown = 5;
}

void ChannelMeter::calculateTariffinput(const XtqInput<bool, Quality>& input)
{
    getNewConfiguration();
    if (!input.mXtq) {
        TRACK_INFO("Tariff = nullptr");
        // Without a record the last tariff stays in force, whereas a record without values counts
        // as false.
        return;
    }
    const bool value = input.mXtq->getNumberOfValues() > 0 && input.mXtq->getValue(0);
    MeterFunction::getTariffInformation(value, &mLowTariff, mEnableTariff);
}

void ChannelMeter::calculateSetlt(const XtqInput<double, Quality>& input)
{
    setValue(true, input);
}

void ChannelMeter::calculateSetht(const XtqInput<double, Quality>& input)
{
    setValue(false, input);
}

// Shared by both set inputs. The range check comes before the value is taken into mValues, and the
// outputs carry ValueManipulated whatever quality the input had.
void ChannelMeter::setValue(bool lowTariff, const XtqInput<double, Quality>& input)
{
    mValues.mQuality = input.mXtq ? input.mXtq->getQualityFlags() : QualityFlags::Ok;
    getNewConfiguration();
    double v = selectedValue(input);
    mFunction.checkOverRange(v, mValues.mQuality, mValues, mRange.checkLower(), mRange.checkUpper());
    const timespec time = input.mXtq ? input.mXtq->getTimestamp() : timespec {};
    mFunction.setInputValue(time, mValues.mQuality, v, 0.0, mValues);
    mFunction.logSetMeterValue(getFullName(), lowTariff, v);
    // Switched before sending, so the current tariff matches the register that mValues now belongs
    // to.
    mLowTariff = lowTariff;
    // A value set on purpose may be written even after a failed FRAM read.
    mNonVolatile.confirmNewState();
    sendMeterParameters(lowTariff, time, QualityFlags::ValueManipulated);
    // A value found out of range is applied to the other register as well, so both are set from
    // the same mValues.
    if (mValues.mOverRange) {
        sendMeterParameters(!lowTariff, time, QualityFlags::ValueManipulated);
    }
}

void ChannelMeter::checkLimits()
{
    // Both results are fetched before they are combined; calling the checks inside the ||
    // expression would skip the second register once the first was cleared.
    const bool high = mFunction.checkNonvolatileLimits(mRange.checkLower(), mRange.checkUpper(),
                                                       *mNonVolatile.mRegister1, mNonVolatile.mFraction1);
    const bool low = mFunction.checkNonvolatileLimits(mRange.checkLower(), mRange.checkUpper(),
                                                      *mNonVolatile.mRegister2, mNonVolatile.mFraction2);
    // Only accumulates, so a later check without a finding cannot hide an earlier one; initialize
    // resets it and does the writing.
    mLimitsCleared = mLimitsCleared || high || low;
    if (high) {
        TRACK_INFO("Meter Hi Nonvolatile Limits exceeded " << getName());
    }
    if (low) {
        TRACK_INFO("Meter Lo Nonvolatile Limits exceeded " << getName());
    }
}
