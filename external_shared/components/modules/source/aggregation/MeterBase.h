#pragma once
// Energy meters: the tariff input of a meter module (MeterBase) and the
// arithmetic of one meter (MeterFunction on a MeterValues record):
// trapezoidal integration of a power into value-hours with a separately kept
// fraction, wrap-around at the meter's range, over-range marking, the
// exchange with the persistent records and the audit entry of a meter value
// set by an operator.

#include "QualityFlags.h"
#include "Xtq.h"
#include "XtqInput.h"
#include "XtqTypes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <ctime>
#include <memory>

// The display ranges of a meter.
enum EnumDisplayMinMaxValues : std::int32_t
{
    DisplayMinMax1 = 1,
    DisplayMinMax13 = 13,
};

struct MeterValues
{
    float mValue = 0.0f;
    timespec mTime {};
    Quality mQuality = QualityFlags::Ok;
    float mPreviousValue = 0.0f;
    timespec mPreviousTime {};
    double mMeter = 0.0;
    double mFraction = 0.0;
    bool mStarted = false;
    bool mFlag = false;
    bool mOverRange = false;
    float mLastIncrement = 0.0f;
    // The records' own spacing in seconds: the time difference of the last
    // step integrated (0 until one was).
    double mSpacing = 0.0;
    // Steps not integrated (a clock change, a time difference that is not
    // the records' spacing), and the time difference of the last of them.
    std::uint32_t mDroppedSteps = 0;
    double mLastDroppedSeconds = 0.0;
};

class MeterBase
{
public:
    MeterBase() = default;
    virtual ~MeterBase() = default;

    // tariff = the first value of the input's record; without a record the
    // result is !flag.
    bool getTariffInfos(bool flag, const XtqInput<bool, Quality>& input, bool& tariff) const;
    // Gives the input a fresh one-value record (false, time zero).
    void createTariffBtq(XtqInput<bool, Quality>& input) const;

private:
    std::int32_t mReserved[4] = {0, 0, 0, 0};
};

class MeterFunction
{
public:
    MeterFunction() = default;
    virtual ~MeterFunction() = default;

    void reset(MeterValues& values) const;
    static bool isQualityValid(Quality quality);
    double getMeterValue(const MeterValues& values) const { return values.mMeter + values.mFraction; }
    void checkOverRange(double& value, Quality& quality, MeterValues& values, double minimum, double maximum) const;
    void setSourceValue(const timespec& time, Quality quality, float value, MeterValues& values) const;
    void setLastValue(MeterValues& values) const;
    static bool getTariffInformation(bool a, bool* out, bool valid);
    static double GetDisplayLimitValue(EnumDisplayMinMaxValues range);
    void setInputValue(const timespec& time, Quality quality, double meter, double fraction, MeterValues& values) const;
    void logSetMeterValue(const QByteArray& item, bool lowTariff, double value) const;

    void getNonvolatileValues(const Dtq& record, double fraction, MeterValues& values) const;
    void getNonvolatileValues(double meter, double fraction, MeterValues& values) const;
    bool getMeterParameters(double meter, double fraction, MeterValues& values) const;
    bool getMeterParameters(const Dtq& record, double fraction, MeterValues& values) const;
    bool getMeterParameters(bool lowTariff, bool available, const Dtq& high, const Dtq& low, double highFraction,
                            double lowFraction, MeterValues& values) const;
    void setNonvolatileValues(const MeterValues& values, Dtq& record, double& fraction) const;
    void setNonvolatileValues(const MeterValues& values, double& meter, double& fraction) const;
    void setNonvolatileValues(bool lowTariff, const MeterValues& values, Dtq& high, Dtq& low, double& highFraction,
                              double& lowFraction, bool unused) const;
    bool checkNonvolatileLimits(double minimum, double maximum, Dtq& record, double& fraction) const;
    bool checkNonvolatileLimits(double minimum, double maximum, double meter, double& fraction) const;

    // Why the step from the previous to the current value is not integrated,
    // or NoDrop: a value that carries ClockChanged, a time difference of 0 or
    // less, or one beyond MaxSpacingFactor times the records' spacing.
    enum DropReason
    {
        NoDrop,
        DropClockChanged,
        DropTimeBackwards,
        DropGap,
    };
    static constexpr double MaxSpacingFactor = 4.0;
    DropReason checkUtcChanged(const MeterValues& values) const;
    // The log text of the step calculateNextMeter last refused.
    static QString droppedStepText(const MeterValues& values);
    // One meter step: the integration over the step from the previous value,
    // unless checkUtcChanged refuses it (then it is counted in the values);
    // the current value becomes the previous one. True when it integrated.
    bool calculateNextMeter(MeterValues* values, double minimum, double maximum) const;
    bool calculateSingleStep(MeterValues* values, double minimum, double maximum) const;
    static DtqPointer getOutputDtq(const timespec& time, Quality quality, double a, double b, double c, bool three);
    static QString getDebugString(const Dtq& high, const Dtq& low, const QString& prefix, const MeterValues& values);

    // Shortest of fixed or exponent form with 6 significant digits.
    static QString formatDouble(double value);
};
