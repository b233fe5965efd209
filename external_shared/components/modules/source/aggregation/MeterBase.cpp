/*
 * Integrates successive samples into a meter reading and moves that reading to and from persistent
 * records. All working state lives in the caller's MeterValues; MeterFunction has no fields of its
 * own. In a normal cycle getMeterParameters loads the reading, setSourceValue brings in a sample,
 * calculateNextMeter accepts or drops the step, and setNonvolatileValues stores the result. The
 * reading is the sum of mMeter and mFraction, so both must be loaded and saved together.
 */
#include "MeterBase.h"

#include "MinMaxBase.h"
#include "TimeUtils.h"
#include "TimeArithmetic.h"

#include <cmath>
#include <cstdio>

bool MeterBase::getTariffInfos(bool flag, const XtqInput<bool, Quality>& input, bool& tariff) const
{
    tariff = false;
    // A record that is present but empty still counts as success, with tariff false. Without a
    // record, flag decides: set, the call fails; clear, it succeeds with tariff false.
    if (input.mXtq) {
        if (input.mXtq->getNumberOfValues() > 0) {
            tariff = input.mXtq->getValue(0);
        }
        return true;
    }
    return !flag;
}

void MeterBase::createTariffBtq(XtqInput<bool, Quality>& input) const
{
    auto record = Btq::create(1, 0, 0, QualityFlags::Ok);
    record->setValue(false, 0);
    input.mXtq = record;
    input.mValueIndex = 0;
}

void MeterFunction::reset(MeterValues& values) const
{
    // Only the last increment survives. mStarted falls back to false, so the next
    // calculateNextMeter just stores its sample as the starting point and integrates nothing.
    const float lastIncrement = values.mLastIncrement;
    values = MeterValues();
    values.mLastIncrement = lastIncrement;
}

bool MeterFunction::isQualityValid(Quality quality)
{
    // One masked bit is enough to reject the quality; bits outside the mask do not matter.
    return (quality & (0x63u | QualityFlags::AdcDevReadError)) == 0;
}

void MeterFunction::checkOverRange(double& value, Quality& quality, MeterValues& values, double minimum,
                                   double maximum) const
{
    // NaN needs its own test because both comparisons are false for it. The limits themselves are
    // still in range.
    if (value > maximum || value < minimum || std::isnan(value)) {
        value = 0.0;
        quality |= QualityFlags::Overrange;
        values.mOverRange = true;
    }
}

void MeterFunction::setSourceValue(const timespec& time, Quality quality, float value, MeterValues& values) const
{
    // The old sample must be shifted before it is overwritten. Two calls without a
    // calculateNextMeter between them lose the step between the first pair of samples.
    values.mPreviousValue = values.mValue;
    values.mPreviousTime = values.mTime;
    values.mValue = value;
    values.mTime = time;
    values.mQuality = quality;
}

void MeterFunction::setLastValue(MeterValues& values) const
{
    // Collapses the step to zero length, so a calculateNextMeter right after it integrates
    // nothing.
    values.mPreviousValue = values.mValue;
    values.mPreviousTime = values.mTime;
}

bool MeterFunction::getTariffInformation(bool a, bool* out, bool valid)
{
    const bool result = valid ? a : false;
    if (out != nullptr) {
        *out = result;
    }
    return result;
}

double MeterFunction::GetDisplayLimitValue(EnumDisplayMinMaxValues range)
{
    const int k = static_cast<int>(range);
    if (k < 1 || k > 13) {
        return 0.0;
    }
    // Nine nines scaled by a power of ten: range 1 gives 999999.999, range 4 gives 999999999.
    // Values outside 1 to 13 give 0.
    return 999999999.0 * std::pow(10.0, k - 4);
}

void MeterFunction::setInputValue(const timespec& time, Quality quality, double meter, double fraction,
                                  MeterValues& values) const
{
    // Takes over a finished reading rather than a sample: mValue and the previous pair stay as
    // they were.
    values.mMeter = meter;
    values.mFraction = fraction;
    values.mQuality = quality;
    values.mTime = time;
}

QString MeterFunction::formatDouble(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return QString::fromLatin1(text);
}

// Writes the audit entry only and changes no meter. Item "meter_abc" with the low tariff and
// 1234567 gives "Set LT value to 1.23457e+06 of abc".
void MeterFunction::logSetMeterValue(const QByteArray& item, bool lowTariff, double value) const
{
    QByteArray name = item;
    if (name.startsWith("meter_")) {
        name = name.mid(6);
    }
    const QByteArray text = QByteArray("Set ") + (lowTariff ? "LT" : "HT") + " value to " + formatDouble(value).toLatin1()
                          + " of " + name;
    writeAuditEntry(text);
}

void MeterFunction::getNonvolatileValues(const Dtq& record, double fraction, MeterValues& values) const
{
    // An empty record loads as a meter of 0, while the fraction is still taken over.
    values.mMeter = record.getNumberOfValues() > 0 ? record.getValue(0) : 0.0;
    values.mFraction = fraction;
}

void MeterFunction::getNonvolatileValues(double meter, double fraction, MeterValues& values) const
{
    values.mMeter = meter;
    values.mFraction = fraction;
}

bool MeterFunction::getMeterParameters(double meter, double fraction, MeterValues& values) const
{
    getNonvolatileValues(meter, fraction, values);
    return true;
}

bool MeterFunction::getMeterParameters(const Dtq& record, double fraction, MeterValues& values) const
{
    getNonvolatileValues(record, fraction, values);
    return true;
}

bool MeterFunction::getMeterParameters(bool lowTariff, bool available, const Dtq& high, const Dtq& low,
                                       double highFraction, double lowFraction, MeterValues& values) const
{
    if (!available) {
        // The loaded reading stays, but the previous sample is moved up to the current one and
        // false tells the caller that nothing was loaded.
        setLastValue(values);
        return false;
    }
    if (lowTariff) {
        getNonvolatileValues(low, lowFraction, values);
    } else {
        getNonvolatileValues(high, highFraction, values);
    }
    return true;
}

void MeterFunction::setNonvolatileValues(const MeterValues& values, Dtq& record, double& fraction) const
{
    if (record.getNumberOfValues() > 0) {
        record.setValue(values.mMeter, 0);
    }
    // The record carries the time of saving, not the sample time in mTime.
    record.setTimestamp(TimeUtils::getTime());
    fraction = values.mFraction;
}

void MeterFunction::setNonvolatileValues(const MeterValues& values, double& meter, double& fraction) const
{
    meter = values.mMeter;
    fraction = values.mFraction;
}

void MeterFunction::setNonvolatileValues(bool lowTariff, const MeterValues& values, Dtq& high, Dtq& low,
                                         double& highFraction, double& lowFraction, bool) const
{
    // Only the record and fraction of the selected tariff are written; the other tariff keeps its
    // stored reading.
    if (lowTariff) {
        setNonvolatileValues(values, low, lowFraction);
    } else {
        setNonvolatileValues(values, high, highFraction);
    }
}

namespace {
bool outside(double v, double minimum, double maximum)
{
    return std::isnan(v) || v < minimum || v > maximum;
}
} // namespace

bool MeterFunction::checkNonvolatileLimits(double minimum, double maximum, Dtq& record, double& fraction) const
{
    const double value = record.getNumberOfValues() > 0 ? record.getValue(0) : 0.0;
    // Meter and fraction are discarded together: with limits 0 and 1000, a stored 500 with a NaN
    // fraction leaves both at 0. True reports the discard.
    if (outside(value, minimum, maximum) || outside(fraction, minimum, maximum)) {
        if (record.getNumberOfValues() > 0) {
            record.setValue(0.0, 0);
        }
        fraction = 0.0;
        return true;
    }
    return false;
}

bool MeterFunction::checkNonvolatileLimits(double minimum, double maximum, double meter, double& fraction) const
{
    if (outside(meter, minimum, maximum) || outside(fraction, minimum, maximum)) {
        // The meter is passed by value, so only the fraction is cleared here; on true the caller
        // has to deal with the meter.
        fraction = 0.0;
        return true;
    }
    return false;
}

MeterFunction::DropReason MeterFunction::checkUtcChanged(const MeterValues& values) const
{
    // A clock step is no energy: a step across a clock change, and one
    // whose time difference cannot be the records' own spacing (the clock
    // jumped without a flag, or values are missing for longer than a few
    // records), is never integrated. Within the bound the trapezoid covers
    // a record or two that were not valid.
    if ((values.mQuality & QualityFlags::ClockChanged) != 0) {
        return DropClockChanged;
    }
    const double dt = oxtime::secondsBetween(values.mTime, values.mPreviousTime);
    if (!(dt > 0.0)) {
        return DropTimeBackwards;
    }
    // With a spacing of 10 s, a step of 40 s still passes and one of 41 s is a gap. A spacing of 0
    // means none is learnt yet, so any positive time difference is accepted.
    if (values.mSpacing > 0.0 && dt > MaxSpacingFactor * values.mSpacing) {
        return DropGap;
    }
    return NoDrop;
}

QString MeterFunction::droppedStepText(const MeterValues& values)
{
    // The reason is worked out again from the quality and the dropped time, so the text must be
    // fetched before the next sample overwrites them.
    const char* why = (values.mQuality & QualityFlags::ClockChanged) != 0 ? "the clock changed"
                      : values.mLastDroppedSeconds > 0.0 ? "not the values' spacing"
                                                         : "not after the previous value";
    return QStringLiteral("the step of %1 s to %2.%3 is not integrated (%4); %5 steps not integrated so far")
        .arg(values.mLastDroppedSeconds, 0, 'f', 3)
        .arg(static_cast<qlonglong>(values.mTime.tv_sec))
        .arg(static_cast<qlonglong>(values.mTime.tv_nsec), 9, 10, QLatin1Char('0'))
        .arg(QString::fromLatin1(why))
        .arg(values.mDroppedSteps);
}

bool MeterFunction::calculateNextMeter(MeterValues* values, double minimum, double maximum) const
{
    values->mOverRange = false;
    bool integrated = false;
    if (values->mStarted) {
        const DropReason reason = checkUtcChanged(*values);
        if (reason == NoDrop) {
            calculateSingleStep(values, minimum, maximum);
            values->mSpacing = oxtime::secondsBetween(values->mTime, values->mPreviousTime);
            integrated = true;
        } else {
            ++values->mDroppedSteps;
            values->mLastDroppedSeconds = oxtime::secondsBetween(values->mTime, values->mPreviousTime);
            // If the source goes from 1 s to 10 s, the first 10 s step is dropped, and the second
            // is integrated and sets the new spacing.
            if (reason == DropGap) {
                // Learnt again from the next step: the source may have
                // changed its interval.
                values->mSpacing = 0.0;
            }
        }
    }
    // Done for dropped steps too, so that the next step starts at this sample and does not reach
    // back across the dropped time.
    values->mPreviousValue = values->mValue;
    values->mPreviousTime = values->mTime;
    values->mStarted = true;
    return integrated;
}

bool MeterFunction::calculateSingleStep(MeterValues* values, double minimum, double maximum) const
{
    const double dt = oxtime::secondsBetween(values->mTime, values->mPreviousTime);
    // Mean of the two samples times hours: 1/7200 is one half times 1/3600. Samples 1000 and 3000
    // over 1.8 s give 4000 / 7200 * 1.8 = 1.
    const double increment =
        (static_cast<double>(values->mPreviousValue) + static_cast<double>(values->mValue)) * (1.0 / 7200.0) * dt;
    values->mLastIncrement = static_cast<float>(increment);
    // A negative increment shows up in mLastIncrement but never lowers the reading.
    if (increment > 0.0) {
        values->mFraction += increment;
    }
    // Small increments gather in the fraction because adding them singly to a large meter would
    // lose their low digits. At a meter of 50000 the fraction is carried over once it exceeds 5;
    // at 0 any nonzero fraction is carried at once.
    if (std::fabs(values->mFraction) > std::fabs(values->mMeter) * 1e-4) {
        values->mMeter += values->mFraction;
        values->mFraction = 0.0;
    }
    const double total = values->mMeter + values->mFraction;
    if (total > maximum || total < minimum) {
        const double range = maximum - minimum;
        // With limits 0 and 1000, a total of 1000.5 wraps to 0.5, while exactly 1000 stays. The
        // fraction is already part of the total, so it is cleared below.
        double wrapped = range > 0.0 ? std::fmod(total, range) : 0.0;
        if (wrapped < minimum && range > 0.0) {
            wrapped = std::fmod(wrapped, range);
        }
        values->mMeter = wrapped;
        values->mFraction = 0.0;
        values->mOverRange = true;
        values->mQuality = QualityFlags::Overrange;
    } else if (values->mOverRange) {
        values->mQuality = QualityFlags::Overrange;
    }
    return true;
}

DtqPointer MeterFunction::getOutputDtq(const timespec& time, Quality quality, double a, double b, double c, bool three)
{
    auto record = Dtq::create(three ? 3 : 1, time, quality);
    // The order is reversed: c comes first, then b and a. In a one-value record a and b are left
    // out.
    record->setValue(c, 0);
    if (three) {
        record->setValue(b, 1);
        record->setValue(a, 2);
    }
    return record;
}

QString MeterFunction::getDebugString(const Dtq& high, const Dtq& low, const QString& prefix, const MeterValues& values)
{
    // An empty tariff record is shown as 0.
    const double hv = high.getNumberOfValues() > 0 ? high.getValue(0) : 0.0;
    const double lv = low.getNumberOfValues() > 0 ? low.getValue(0) : 0.0;
    return prefix + QStringLiteral("value ") + formatDouble(values.mMeter) + QStringLiteral(", ")
         + formatDouble(values.mFraction) + QStringLiteral(", Hi Tariff ")
         + QString::number(static_cast<qlonglong>(high.getTimestamp().tv_sec)) + QStringLiteral(", ") + formatDouble(hv)
         + QStringLiteral(", Lo Tariff ") + QString::number(static_cast<qlonglong>(low.getTimestamp().tv_sec))
         + QStringLiteral(", ") + formatDouble(lv);
}
