/*
 * Integrates four quadrant powers into four registers that are stepped, stored and emitted
 * together as one record. A source record is checked first, then handed to mFunction, which steps
 * the working values in mValues after their registers have been loaded from the non-volatile
 * record. sendMeterParameters copies all four working values back and emits them, so whoever calls
 * it must have loaded them before. Set commands and the selective reset take this same way out.
 * Emission happens on every call, while writing the record is thinned out by a countdown.
 */
#include "ChannelQuadMeter3.h"

#include "ModuleClock.h"

#include <TrackObject.h>

#include <QMutexLocker>

#include <cmath>

ChannelQuadMeter3::ChannelQuadMeter3() : ChannelBaseQuadMeter3()
{
    for (MeterValues& v : mValues) {
        mFunction.reset(v);
    }
}

ChannelQuadMeter3::~ChannelQuadMeter3() = default;

void ChannelQuadMeter3::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelQuadMeter3::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
    bool maxChanged = false;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        mRange = MeterRange::fromKeys(mReceivingConfig.mParams.minValue, mReceivingConfig.mParams.maxValue);
        maxChanged = mReceivingConfig.mChanged.maxValue;
    }
    // checkLimits works with mRange, so it has to wait until the new range is in place; by then
    // the lock is released.
    if (maxChanged) {
        checkLimits();
    }
}

bool ChannelQuadMeter3::checkLimits()
{
    bool cleared = false;
    for (int i = 0; i < kQuadrants; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // The check stands left of the || so that it runs for every quadrant. With cleared on the
        // left, the first cleared register would short-circuit the remaining checks.
        cleared = mFunction.checkNonvolatileLimits(mRange.checkLower(), mRange.checkUpper(),
                                                   mNonVolatile.mMeterValues[k], mNonVolatile.mFractions[k]) ||
                  cleared;
    }
    return cleared;
}

bool ChannelQuadMeter3::initialize()
{
    const bool ok = ChannelBaseQuadMeter3::initialize();
    mChannelIndex = static_cast<int>(getChannelIndexFromName());
    // The record is read before the configuration is taken in, because a changed maximum makes
    // getNewConfiguration check the registers.
    mNonVolatile.readParameters();
    getNewConfiguration();
    loadAll();
    if (checkLimits()) {
        mNonVolatile.confirmNewState();
        writeNonVolatileParameters();
    }
    sendOutputValues(QualityFlags::ModuleReset);
    return ok;
}

void ChannelQuadMeter3::loadAll()
{
    for (int i = 0; i < kQuadrants; ++i) {
        const auto k = static_cast<std::size_t>(i);
        mFunction.getMeterParameters(mNonVolatile.mMeterValues[k], mNonVolatile.mFractions[k], mValues[k]);
    }
}

void ChannelQuadMeter3::calculateSource(const XtqInput<float, Quality>& input)
{
    if (!input.mXtq || input.mXtq->getNumberOfValues() < static_cast<quint32>(kQuadrants)) {
        // Not a record of the four quadrant powers: rejected, counted, and
        // described once.
        if (!mShortRecordReported) {
            mShortRecordReported = true;
            TRACK_ERROR(getFullName() << ": the source record holds "
                                      << (input.mXtq ? input.mXtq->getNumberOfValues() : 0u)
                                      << " values, four quadrant powers are needed; such records are ignored");
        } else {
            TrackObject::sErrorCounter.fetch_add(1);
        }
        return;
    }
    const timespec time = input.mXtq->getTimestamp();
    const Quality quality = input.mXtq->getQualityFlags();
    // The checks up to the non-finite test return before any working value changes, so a rejected
    // record leaves the registers and their last step as they were.
    if (!MeterFunction::isQualityValid(quality)) {
        TRACK_ERROR("Invalid Input Value, Quality = " << static_cast<unsigned int>(quality));
        return;
    }
    if (time.tv_sec == 0 && time.tv_nsec == 0) {
        TRACK_ERROR("Xtq Time is 0");
        return;
    }
    // One non-finite power drops the step for all four quadrants, which keeps their times in
    // common.
    bool finite = true;
    for (int i = 0; i < kQuadrants; ++i) {
        finite = finite && std::isfinite(input.mXtq->getValue(static_cast<quint32>(i)));
    }
    // fmod of an infinite total is NaN: one such value would lose the
    // registers for good.
    if (mNonFinite.skip(finite, getLogger(), getFullName(), "quadrant power")) {
        return;
    }
    getNewConfiguration();
    for (int i = 0; i < kQuadrants; ++i) {
        mFunction.setSourceValue(time, quality, input.mXtq->getValue(static_cast<quint32>(i)),
                                 mValues[static_cast<std::size_t>(i)]);
    }
    // The step must build on the registers as last stored, set or cleared, so they are loaded anew
    // before each calculation.
    loadAll();
    // The count is taken before the step so that the comparison below can tell whether this step
    // was dropped.
    const std::uint32_t dropped = mValues[0].mDroppedSteps;
    for (MeterValues& v : mValues) {
        mFunction.calculateNextMeter(&v, mRange.checkLower(), mRange.checkUpper());
    }
    // The four quadrants share their times: one line for the step.
    if (mValues[0].mDroppedSteps != dropped) {
        TRACK_WARN(getFullName() << ": " << MeterFunction::droppedStepText(mValues[0]));
    }
    sendMeterParameters(time, mValues[0].mQuality);
}

void ChannelQuadMeter3::setTimeAndQuality(const timespec& time, Quality quality)
{
    for (MeterValues& v : mValues) {
        v.mTime = time;
        v.mQuality = quality;
    }
}

void ChannelQuadMeter3::sendMeterParameters(const timespec& time, Quality quality)
{
    DtqPointer out = Dtq::create(kQuadrants, time, quality);
    for (int i = 0; i < kQuadrants; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // The record fields are updated on every call, even when writeNonVolatileParameters only
        // counts down, so the next loadAll sees the current registers.
        mFunction.setNonvolatileValues(mValues[k], mNonVolatile.mMeterValues[k], mNonVolatile.mFractions[k]);
        out->setValue(mFunction.getMeterValue(mValues[k]), static_cast<quint32>(i));
    }
    emit signalHightariff(out);
    writeNonVolatileParameters();
}

// Reads the record and not the working values, and uses the current time because no input record
// supplies one. Register and fraction are added here, so the fraction needs no folding beforehand.
void ChannelQuadMeter3::sendOutputValues(Quality quality)
{
    DtqPointer out = Dtq::create(kQuadrants, ModuleClock::realtime(), quality);
    for (int i = 0; i < kQuadrants; ++i) {
        const auto k = static_cast<std::size_t>(i);
        out->setValue(mNonVolatile.mMeterValues[k] + mNonVolatile.mFractions[k], static_cast<quint32>(i));
    }
    emit signalHightariff(out);
}

// After a write the next five requests only count down and the sixth writes again. With the
// countdown at 0, a request writes at once.
void ChannelQuadMeter3::writeNonVolatileParameters()
{
    if (mWriteCountdown > 0) {
        --mWriteCountdown;
        return;
    }
    mNonVolatile.writeParameters();
    mWriteCountdown = 5;
}

void ChannelQuadMeter3::calculateSetht1(const XtqInput<double, Quality>& input)
{
    setValue(1, input);
}
void ChannelQuadMeter3::calculateSetht2(const XtqInput<double, Quality>& input)
{
    setValue(2, input);
}
void ChannelQuadMeter3::calculateSetht3(const XtqInput<double, Quality>& input)
{
    setValue(3, input);
}
void ChannelQuadMeter3::calculateSetht4(const XtqInput<double, Quality>& input)
{
    setValue(4, input);
}

void ChannelQuadMeter3::setValue(int n, const XtqInput<double, Quality>& input)
{
    const timespec time = input.mXtq ? input.mXtq->getTimestamp() : timespec {};
    Quality quality = input.mXtq ? input.mXtq->getQualityFlags() : QualityFlags::Ok;
    getNewConfiguration();
    setTimeAndQuality(time, quality);
    // All four registers are loaded although one is set, because sendMeterParameters writes all
    // four back; stale working values would overwrite the other three.
    loadAll();
    // n runs from 1 to 4, as in the names of the set inputs, and the array from 0 to 3.
    MeterValues& target = mValues[static_cast<std::size_t>(n - 1)];
    // An input without a usable value sets the register to 0.
    double v = 0.0;
    if (input.mXtq && input.mValueIndex >= 0 &&
        static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
        v = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
    }
    // checkOverRange works on a copy of the quality, so setInputValue still gets the quality that
    // came with the input.
    Quality checked = quality;
    mFunction.checkOverRange(v, checked, target, mRange.checkLower(), mRange.checkUpper());
    mFunction.setInputValue(time, quality, v, 0.0, target);
    mNonVolatile.confirmNewState();
    sendMeterParameters(time, QualityFlags::ValueManipulated);
    if (target.mOverRange) {
        TRACK_INFO("mValues" << n << ".overrange " << MeterFunction::formatDouble(v).toStdString());
        sendMeterParameters(time, QualityFlags::ValueManipulated);
    }
}

void ChannelQuadMeter3::calculateSelective_reset(const XtqInput<unsigned int, Quality>& input)
{
    getNewConfiguration();
    int k = 0;
    timespec time {};
    Quality quality = QualityFlags::Ok;
    if (input.mXtq) {
        time = input.mXtq->getTimestamp();
        quality = input.mXtq->getQualityFlags();
        if (input.mValueIndex >= 0 && static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
            // The input is unsigned, so 4294967295 is the value that becomes -1 here and addresses
            // every channel. Any other value must equal this channel's own index.
            k = static_cast<int>(input.mXtq->getValue(static_cast<quint32>(input.mValueIndex)));
        }
    }
    // An input without a usable value leaves k at 0 and so resets just a channel whose index is 0.
    if (k != -1 && k != mChannelIndex) {
        return;
    }
    XtqInput<double, Quality> zero;
    zero.mValueIndex = 0;
    zero.mXtq = Dtq::create(1, time, quality);
    zero.mXtq->setValue(0.0, 0);
    // The reset runs through the normal set path once per quadrant, so four records go out. The
    // first one shows quadrant 1 at 0 and the other three still at their old readings; the last
    // one shows all four reset. Each call also counts as a store request.
    calculateSetht1(zero);
    calculateSetht2(zero);
    calculateSetht3(zero);
    calculateSetht4(zero);
    logReset(static_cast<ResetSourceType>(3), getSelectiveResetEtq(k), mChannelIndex, getFullName());
}
