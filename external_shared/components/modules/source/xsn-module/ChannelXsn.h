#pragma once
// The measurement values of one external current sensor from each
// synchronised cycle record: current, powers against the voltage channel the
// sensor is paired with, fundamental powers, THD, TDD and the sensor's two
// environment values.

#include "ChannelBaseXsn.h"
#include "SinTable.h"
#include "XsnUtils.h"
#include "ZeroPointSuppression.h"

#include <array>
#include <complex>

class ChannelXsn : public ChannelBaseXsn
{
    Q_OBJECT

public:
    static constexpr int kValues = 10;
    enum Value { Irms, P, Q, S, Thd, Tdd, P1, Q1, EnvH, EnvB };

    ChannelXsn();
    ~ChannelXsn() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void calculateTriggerI(const XtqInput<float, Quality>& input) override;
    void calculateVoltageChannel(const XtqInput<unsigned int, Quality>& input) override;

    void calculateSensorValues(const struct_xsn_samples& record);
    void calcualteMeasValues(const struct_xsn_samples& record);
    void calculateXsnValues(const float* current, const float* voltage, std::complex<float> u1, int n);
    void calculateThdTdd(float meanSquare, float h1Squared);
    void calculateSensorEnvironmentValues(std::uint8_t valueB, std::int16_t valueH);
    void zeroPointSuppression(float uh1);
    void configureChannel();
    void configSysFreq(int sysFreq);

    int sensorIndex() const { return mSensor; }
    bool voltageChannelValid() const { return mVoltageValid; }
    int voltageChannelIndex() const { return mVoltageIndex; }
    const std::array<float, kValues>& values() const { return mValues; }

private:
    void silent();

    int mSensor = 0;
    bool mVoltageValid = false;
    int mVoltageIndex = 0;
    int mSysFreq = 0;
    int mSteps = 360;
    SinTable mSinTable;
    float mI1 = 0.0f;
    Quality mQuality = 0;
    timespec mTime {0, 0};
    std::array<float, kValues> mValues {};
    ZeroPointSuppression mCurrentSuppression;
    ZeroPointSuppression mVoltageSuppression;
    float mNomCurrent = 0.0f;
    // Bad inputs are logged once until a usable one comes again.
    bool mCountLogged = false;
    bool mVoltageShortLogged = false;
};
