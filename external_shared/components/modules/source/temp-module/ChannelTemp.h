#pragma once
// The temperature module (module type Temp): one resistance sensor input of
// an option board, read through its ADE7953 chip on every tick of the Tick
// input (ten per second). The chip's current-A RMS reading gives the
// voltage t across the input's divider, the divider equation the sensor's
// resistance R and, for a platinum sensor (Pt100), the temperature T. Both
// are smoothed and de-spiked; R is watched for breakage and short circuit,
// T for two temperature alarms and R for the resistance alarm of a PTC
// thermistor, each with hysteresis and delays. Out = [t, R, T] and six alarm
// states (breakage, short circuit, alarm 1, alarm 2, PTC alarm, any of them).
//
// A tick whose reading failed (also when the device could not be opened)
// carries AdcDevReadError: its values as computed, and filters, limits,
// countdown and alarm states untouched, so that a lost reading is never
// judged as a short circuit. Sensor types other than 0, 1 and 2 are
// refused; the previous one stays.
//
// Everything runs in the module's thread when a tick arrives.

#include "ADE7953.h"
#include "ChannelBaseTemp.h"
#include "Filter.h"
#include "Limit.h"
#include "QualityFlags.h"

#include <array>
#include <cstdint>

class ChannelTemp : public ChannelBaseTemp
{
    Q_OBJECT

public:
    enum State
    {
        Breakage,
        ShortCircuit,
        Alarm1,
        Alarm2,
        AlarmPtc,
        Combined,
        kStates
    };

    ChannelTemp();
    ~ChannelTemp() override;
    ChannelTemp(const ChannelTemp&) = delete;
    ChannelTemp& operator=(const ChannelTemp&) = delete;

    // Reads the configuration and opens the device; the chip is configured
    // on the first tick.
    bool initialize() override;
    void getNewConfiguration() override;
    void calculateTick(const XtqInput<EtqFake, Quality>& input, XtqContainer& outOut, XtqContainer& outAlarm1,
                       XtqContainer& outAlarm2, XtqContainer& outAlarm_ptc, XtqContainer& outBreakage,
                       XtqContainer& outShort_circuit, XtqContainer& outAlarm_short_brk) override;

    // The divider equation: the resistance that shunts the divider's lower
    // resistance at the voltage t across it (9999.9 at most).
    float resistor(float t) const;
    // The Pt100 characteristic (0 for the other sensor types).
    float temp(float r) const;

    ADE7953& chip() { return mChip; }
    int effectiveSensorType() const { return mSensorType; }
    bool state(State s) const { return mStates[static_cast<std::size_t>(s)]; }
    unsigned int faultCountdown() const { return mFaultCountdown; }

private:
    void configureChannel();
    void configureChip();
    static unsigned int ticksOf(float seconds);

    ADE7953 mChip {"ADE7953.temp"};
    const float mDividerVoltage = 2.666666f;
    const float mSeriesResistance = 1008.92f;
    const float mParallelResistance = 249.0f;
    const float mResistanceCeiling = 9999.9f;
    std::int32_t mSensorType = 0;
    bool mChipConfigured = false;
    std::uint32_t mSettlingCount = 0;
    std::uint32_t mFaultCountdown = 0;
    // Breakage or ShortCircuit from a fault until the temperature is
    // measured again after it (the output's 0 until then is none).
    Quality mFaultQuality = QualityFlags::Ok;
    std::array<bool, kStates> mStates {};
    std::array<bool, kStates> mEmittedStates {};
    bool mResetRequest = false;
    bool mFirstEmission = true;
    Filter mResistanceFilter {1.0f, false, 0.0f, 0.0f, 0};
    Filter mTemperatureFilter {1.0f, false, 0.0f, 0.0f, 0};
    // Breakage, short circuit, alarm 1, alarm 2, PTC alarm and one that
    // nothing switches on (the combined alarm has no limit of its own).
    std::array<Limit, kStates> mLimits;
    bool mConfigured = false;
};
