/*
 * Converts one chip reading per tick into voltage, resistance and temperature and judges them
 * against limits. calculateTick drives it all: it takes over a new configuration, prepares and
 * checks the chip, converts and filters the reading, and then publishes. mStates holds the current
 * alarm states and mEmittedStates those last sent, so that alarm outputs normally carry changes
 * only. A countdown after a sensor fault delays the return of temperature and alarms. initialize
 * must come first, because it supplies the device that the ticks read.
 */
#include "ChannelTemp.h"

#include "DriverPaths.h"
#include "ErrorManagement.h"
#include "MoCaFactory.h"
#include "TempModule.h"

#include <algorithm>
#include <cmath>

namespace {

// One second at ten ticks per second. It must be at least 3, because the recovery in calculateTick
// starts the temperature filter when the countdown passes through 2.
constexpr unsigned int kFaultTicks = 10;

} // namespace

ChannelTemp::ChannelTemp()
    : ChannelBaseTemp(nullptr)
{
}

ChannelTemp::~ChannelTemp() = default;

bool ChannelTemp::initialize()
{
    // Comes first because the device path below is taken from these parameters.
    mReceivingConfig.configure();
    ChannelBaseTemp::initialize();
    // The device is opened and sent transfers by a program that runs as
    // root: only a character device or the simulator's socket below the
    // device directories.
    const QString configured = mReceivingConfig.mParams.spiDevice;
    const acquisition::DriverPathCheck check =
        acquisition::checkDriverPath(configured, acquisition::DriverPathKind::SpiDevice);
    if (!check.accepted) {
        TRACK_ERROR("channel " << getFullName().constData() << ": refused path of .spiDevice '"
                               << configured.toStdString() << "': " << check.reason.toStdString());
        // The chip is not opened after a refusal.
        return false;
    }
    return mChip.initialize(configured.toUtf8().constData());
}

void ChannelTemp::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
        configureChannel();
    } else if (!mConfigured) {
        configureChannel();
    }
}

unsigned int ChannelTemp::ticksOf(float seconds)
{
    // Ten ticks per second, truncated; a delay that is not a number or not
    // positive is none.
    if (!(seconds > 0.0f)) {
        return 0;
    }
    // The cap comes before the cast, because converting a float beyond the integer's range is
    // undefined. 0.25 s gives 2 ticks, 0.05 s gives 0.
    return static_cast<unsigned int>(std::min(seconds * 10.0f, 100000000.0f));
}

// Thresholds are set for all limits whatever the sensor; the switch at the end decides which of
// them are enabled. Filters are built anew on each call, so smoothing starts over after a
// configuration change.
void ChannelTemp::configureChannel()
{
    const CaConfigParamsTemp& p = mReceivingConfig.mParams;
    const CaConfigDiffTemp& changed = mReceivingConfig.mChanged;
    mConfigured = true;

    mLimits[Alarm1].config(p.alarm1_onlimit, p.alarm1_offlimit, ticksOf(p.alarm1_delay_on), ticksOf(p.alarm1_delay_off),
                           true);
    mLimits[Alarm2].config(p.alarm2_onlimit, p.alarm2_offlimit, ticksOf(p.alarm2_delay_on), ticksOf(p.alarm2_delay_off),
                           true);
    mLimits[AlarmPtc].config(p.alarm_ptc_onlimit, p.alarm_ptc_offlimit, ticksOf(p.alarm_ptc_delay_on),
                             ticksOf(p.alarm_ptc_delay_off), true);
    // Sensor faults get no delay ticks, unlike the alarms.
    mLimits[Breakage].config(p.breakageOnLevel, p.breakageOffLevel, 0, 0, true);
    mLimits[ShortCircuit].config(p.shortCircuitOnLevel, p.shortCircuitOffLevel, 0, 0, true);

    // Adjust mode overrides the configured sensor type with 0 and gives the filters the settings
    // they have at construction.
    if (p.AdjustMode) {
        mSensorType = 0;
        mResistanceFilter = Filter(1.0f, false, 0.0f, 0.0f, 0);
        mTemperatureFilter = Filter(1.0f, false, 0.0f, 0.0f, 0);
    } else {
        if (p.sensorType >= 0 && p.sensorType <= 2) {
            // A value outside 0 to 2 leaves the type in force: a configured 5 after a 1 keeps 1.
            mSensorType = p.sensorType;
        } else {
            ErrorManagement::Error(ErrorTypeError, ErrorCodeInvalidParameter, QStringLiteral(__FILE__), __LINE__,
                                   "channel " + getFullName().toStdString() + ": .sensorType " +
                                       std::to_string(p.sensorType) + " is no sensor type; type " +
                                       std::to_string(mSensorType) + " stays");
        }
        mResistanceFilter = Filter(1.0f, true, 10.0f, 0.1f, 10);
        mTemperatureFilter = Filter(0.1f, true, 0.0f, 5.0f, 10);
    }

    switch (mSensorType) {
    case 0:
        mLimits[Alarm1].enable(p.alarm1_enable);
        mLimits[Alarm2].enable(p.alarm2_enable);
        mLimits[AlarmPtc].enable(false);
        mLimits[Breakage].enable(true);
        mLimits[ShortCircuit].enable(true);
        break;
    case 1:
        mLimits[Alarm1].enable(false);
        mLimits[Alarm2].enable(false);
        mLimits[AlarmPtc].enable(p.alarm_ptc_enable);
        // With the breakage limit off, a high resistance is not reported as a broken sensor for
        // this type.
        mLimits[Breakage].enable(false);
        mLimits[ShortCircuit].enable(true);
        break;
    case 2:
        // Type 2 measures nothing. Its zero record is requested only when the type or the mode
        // changed, so other parameter changes do not send it again.
        if (changed.sensorType || changed.AdjustMode) {
            mResetRequest = true;
        }
        break;
    default:
        break;
    }
}

// Solves the divider for the resistance parallel to the 249 ohm resistor, with 1008.92 ohm in
// series at 2.666666 V. For t = 0.2 the denominator is about 412.4 and the result about 121.8 ohm.
float ChannelTemp::resistor(float t) const
{
    const float d = mParallelResistance * mDividerVoltage - (mParallelResistance + mSeriesResistance) * t;
    // An open input shows about 0.528 V, where the denominator reaches zero. From there on no
    // finite positive resistance fits, and the division would fail or turn negative.
    if (d <= 0.0f) {
        return mResistanceCeiling;
    }
    return std::min(mParallelResistance * mSeriesResistance * t / d, mResistanceCeiling);
}

float ChannelTemp::temp(float r) const
{
    if (mSensorType != 0) {
        return 0.0f;
    }
    // The two branches meet at 100 ohm, where both give 0 degrees. Above it, 138.5 ohm gives x =
    // 0.385 and about 99.98 degrees.
    if (r > 100.0f) {
        const float x = r * 0.01f - 1.0f;
        return ((0.878f * x + 9.6f) * x + 255.8723f) * x;
    }
    return (2.22764f + 0.0024984f * r) * r - 242.078f - 0.00000567f * r * r * r;
}

void ChannelTemp::configureChip()
{
    mChip.initConfig();
    mChip.setHP(false);
    // Follows the settings above, so that the checksum compared on later ticks belongs to the
    // finished configuration.
    mChip.updateCRC();
    mChipConfigured = true;
    // Restarts the settling time with every configuration, including one made again after a
    // checksum change.
    mSettlingCount = mReceivingConfig.mParams.settlingTime;
}

void ChannelTemp::calculateTick(const XtqInput<EtqFake, Quality>& input, XtqContainer& outOut,
                                XtqContainer& outAlarm1, XtqContainer& outAlarm2, XtqContainer& outAlarm_ptc,
                                XtqContainer& outBreakage, XtqContainer& outShort_circuit,
                                XtqContainer& outAlarm_short_brk)
{
    // Done before anything else, so that one tick uses a single set of parameters throughout.
    getNewConfiguration();
    const CaConfigParamsTemp& p = mReceivingConfig.mParams;
    timespec time {0, 0};
    if (input.mXtq) {
        time = input.mXtq->getTimestamp();
    }
    Quality q = QualityFlags::Ok;

    if (mSensorType != 2) {
        // A closed chip counts as a failed read, not as a reason to return: the tick still
        // publishes, with the error flag.
        bool readFailed = !mChip.isOpen();
        unsigned int reading = 0;
        bool readingTaken = false;
        bool readingOk = false;
        if (!readFailed) {
            // The configuring tick sends nothing. With a settling time of 3, tick 1 configures,
            // ticks 2 to 4 are discarded and tick 5 delivers the first value.
            if (!mChipConfigured) {
                configureChip();
                return;
            }
            // Past the settling time the reading comes in the checksum's
            // message: one exchange with the chip per tick.
            const ADE7953::CrcState crc =
                mSettlingCount == 0 ? mChip.compareCRC(reading, readingTaken, readingOk) : mChip.compareCRC();
            switch (crc) {
            // The chip no longer holds the expected settings, so its reading is not used.
            // Configuring again also repeats the settling ticks.
            case ADE7953::CrcState::Changed:
                ErrorManagement::Error(ErrorTypeError, ErrorCodeNotApplicable, QStringLiteral(__FILE__), __LINE__,
                                       "unexpected CRC change, reconfig ADE7953");
                configureChip();
                return;
            case ADE7953::CrcState::Unreadable:
                readFailed = true;
                break;
            case ADE7953::CrcState::Unchanged:
                break;
            }
            // Also applies when the checksum was unreadable: during settling such a tick is used
            // up silently instead of being published as an error.
            if (mSettlingCount != 0) {
                --mSettlingCount;
                return;
            }
        }
        // A reading that came with the checksum is judged by its own result; a separate read is
        // made only if none came.
        if (!readFailed && (readingTaken ? !readingOk : !mChip.getIRmsA(reading))) {
            readFailed = true;
        }
        const float t = static_cast<float>(reading) * p.adjustGain - p.adjustOffset;
        // The cable's share is taken off before filter and limits, so the thresholds apply to the
        // sensor alone.
        float r = resistor(t) - p.lineResistance;
        float temperature = 0.0f;
        if (readFailed) {
            // Nothing was measured: the values as computed, judged by none.
            q |= QualityFlags::AdcDevReadError;
            temperature = temp(r);
        } else {
            mResistanceFilter.filter(r);
            mStates[ShortCircuit] = mLimits[ShortCircuit].limit(r);
            mStates[Breakage] = mLimits[Breakage].limit(r);
            if (mStates[Breakage] || mStates[ShortCircuit]) {
                // Alarms are cleared without asking their limits, since there is no valid
                // temperature to judge.
                mStates[Alarm1] = false;
                mStates[Alarm2] = false;
                mStates[AlarmPtc] = false;
                mFaultCountdown = kFaultTicks;
                // Breakage takes precedence if both faults are present.
                mFaultQuality = mStates[Breakage] ? QualityFlags::Breakage : QualityFlags::ShortCircuit;
            } else {
                // Counts good readings after a fault. The first seven bring the countdown from 10
                // to 3 and still send temperature 0 with the fault flag. The eighth sends an
                // unfiltered temperature, the ninth filters again and evaluates the alarms, and
                // the tenth reaches 0 and releases the alarm outputs.
                if (mFaultCountdown != 0) {
                    --mFaultCountdown;
                    if (mFaultCountdown == 2) {
                        // The filter starts again from the first reading
                        // after the fault.
                        temperature = temp(r);
                        mTemperatureFilter.setOut(temperature);
                    }
                }
                if (mFaultCountdown <= 2) {
                    mFaultQuality = QualityFlags::Ok;
                }
                if (mFaultCountdown <= 1) {
                    temperature = temp(r);
                    mTemperatureFilter.filter(temperature);
                    mStates[Alarm1] = mLimits[Alarm1].limit(temperature);
                    mStates[Alarm2] = mLimits[Alarm2].limit(temperature);
                    // This alarm compares resistance, not temperature.
                    mStates[AlarmPtc] = mLimits[AlarmPtc].limit(r);
                }
            }
            // Computed from good readings only, so a failed one leaves the combined state as it
            // was.
            mStates[Combined] = mStates[Alarm1] || mStates[Alarm2] || mStates[AlarmPtc] || mStates[Breakage] ||
                                mStates[ShortCircuit];
        }
        VtqPointer out = outOut.getVtq();
        out->setValue(t, 0);
        out->setValue(r, 1);
        out->setValue(temperature, 2);
        out->setTimestamp(time);
        // While the sensor is broken or short-circuited, and until the
        // temperature is measured again after it, the 0 in its place is no
        // temperature: the fault's flag says so.
        out->setQuality(q | mFaultQuality);
        outOut.mSend = true;
    } else if (mResetRequest) {
        // Sends three zeros once after the change to type 2 and clears all states, so that alarms
        // still standing are withdrawn below.
        VtqPointer out = outOut.getVtq();
        for (quint32 i = 0; i < 3; ++i) {
            out->setValue(0.0f, i);
        }
        out->setTimestamp(time);
        out->setQuality(q);
        outOut.mSend = true;
        mStates.fill(false);
    }

    const bool fault = mStates[Breakage] || mStates[ShortCircuit];
    // While the countdown runs, changes are held back. The end of the fault and any new alarm
    // therefore appear together on the tenth good reading, whereas a fault itself is sent at once.
    if (mFaultCountdown == 0 || fault || mResetRequest) {
        // Still true on the first emission after a fault, which marks the returning alarm values
        // as reset as well.
        const bool faultEmitted = mEmittedStates[Breakage] || mEmittedStates[ShortCircuit];
        // The order must match the State enumeration, because one index addresses the outputs,
        // states and limits.
        XtqContainer* outputs[kStates] = {&outBreakage, &outShort_circuit, &outAlarm1,
                                          &outAlarm2,   &outAlarm_ptc,     &outAlarm_short_brk};
        for (int s = 0; s < kStates; ++s) {
            const bool value = mStates[static_cast<std::size_t>(s)];
            // Unchanged states are skipped, except on the first emission, which gives all six
            // outputs a value.
            if (value == mEmittedStates[static_cast<std::size_t>(s)] && !mFirstEmission) {
                continue;
            }
            // ModuleReset while the state is not evaluated: its limit is off
            // for the sensor type, or a sensor fault suppresses the alarm;
            // and on a false first value.
            bool reset = mFirstEmission && !value;
            // The combined state is exempt because its limit is never enabled; it would otherwise
            // be marked as reset every time.
            if (s != Combined && !mLimits[static_cast<std::size_t>(s)].isEnabled()) {
                reset = true;
            }
            if ((s == Alarm1 || s == Alarm2 || s == AlarmPtc) && (fault || faultEmitted)) {
                reset = true;
            }
            BtqPointer record = outputs[s]->getBtq();
            record->setValue(value, 0);
            record->setTimestamp(time);
            record->setQuality(q | (reset ? QualityFlags::ModuleReset : QualityFlags::Ok));
            outputs[s]->mSend = true;
        }
        // Updated after the loop, which needs the old values for its comparison.
        mEmittedStates = mStates;
        mFirstEmission = false;
    }
    mResetRequest = false;
}

OX_REGISTER_MOCA_CLASS(ChannelTemp);

namespace tempmodule {

int registerTempModuleClasses()
{
    // An answer of 0 or more from the factory counts as one registered class, a negative one as
    // none.
    return mocafactory::registerMoCaClass<ChannelTemp>("ChannelTemp") >= 0 ? 1 : 0;
}

} // namespace tempmodule
