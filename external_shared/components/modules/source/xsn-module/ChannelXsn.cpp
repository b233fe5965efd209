/*
 * Turns each cycle record into ten measurement values for the one sensor that the channel name
 * selects. calculateTriggerI checks the record, then either silences the values or hands the
 * record down through calculateSensorValues and calcualteMeasValues to the sums; the values are
 * sent in both cases. The voltage pairing arrives separately through calculateVoltageChannel and
 * serves the cycle records that follow. The value array outlives the cycle, which lets a record
 * without new samples repeat the last result. initialize has to set the sensor index before
 * records arrive, because it selects the bytes that are read.
 */
#include "ChannelXsn.h"

#include "EnumParser.h"
#include "ErrorManagement.h"
#include "MoCaFactory.h"
#include "QualityFlags.h"

#include <cmath>
#include <cstring>

namespace {
constexpr float kSqrt2 = 1.4142135f;
}

ChannelXsn::ChannelXsn()
    : ChannelBaseXsn(nullptr)
{
    mCurrentSuppression.setScaleFactor(1.0f);
    mCurrentSuppression.setLimits(0.0f, 0.0f);
    mVoltageSuppression.setScaleFactor(1.0f);
    mVoltageSuppression.setLimits(0.0f, 0.0f);
    // Code 0 is also the initial mSysFreq, so a first record with code 0 triggers no
    // reconfiguration; the sine table has to be set up here.
    configSysFreq(0);
}

ChannelXsn::~ChannelXsn() = default;

bool ChannelXsn::initialize()
{
    if (!ChannelBaseXsn::initialize()) {
        return false;
    }
    // Names count from 1 and sensor blocks from 0. Widening before the subtraction turns a 0 into
    // -1, which the range check then refuses, even if the base answers an unsigned 32-bit number.
    const long long index = static_cast<long long>(getChannelIndexFromName()) - 1;
    if (index < 0 || index >= struct_xsn_samples::kSensors) {
        TRACK_ERROR("Channel Index must be from 0...99 current index:" << index << " reset will not work properly");
        return false;
    }
    mSensor = static_cast<int>(index);
    return true;
}

void ChannelXsn::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelXsn::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
        configureChannel();
    }
}

void ChannelXsn::configureChannel()
{
    const CaConfigParamsXsn& p = mReceivingConfig.mParams;
    mNomCurrent = p.NomCurrent;
    mCurrentSuppression.setScaleFactor(p.ZeroPointRealtivToNominal ? p.NomCurrent : p.scale_factor);
    mCurrentSuppression.setLimits(p.ZeroPointSupressionRms, p.ZeroPointSupressionH1);
    mVoltageSuppression.setLimits(0.0f, p.ZeroPointSupressionUH1);
}

// Code 0 selects 360 steps per period and code 1 selects 300; another code is stored but keeps the
// previous step count. The table and mSteps change together because calculateXsnValues derives its
// table positions from mSteps.
void ChannelXsn::configSysFreq(int sysFreq)
{
    mSysFreq = sysFreq;
    if (sysFreq == 0) {
        mSteps = 360;
    } else if (sysFreq == 1) {
        mSteps = 300;
    }
    mSinTable.configNumSteps(mSteps);
}

void ChannelXsn::calculateVoltageChannel(const XtqInput<unsigned int, Quality>& input)
{
    if (!input.mXtq || input.mValueIndex < 0) {
        mVoltageValid = false;
        return;
    }
    // The record holds one channel number per sensor, starting at the value index: with value
    // index 0 and sensor 4, value 4 is read. A 3 found there becomes voltage index 2.
    const quint32 at = static_cast<quint32>(input.mValueIndex) + static_cast<quint32>(mSensor);
    if (at >= input.mXtq->getNumberOfValues()) {
        if (!mVoltageShortLogged) {
            TRACK_ERROR("voltage channel record of " << input.mXtq->getNumberOfValues() << " values has no value "
                                                     << at << ", dropped");
            mVoltageShortLogged = true;
        }
        return;
    }
    mVoltageShortLogged = false;
    const unsigned int value = input.mXtq->getValue(at);
    if (value == 0) {
        mVoltageValid = false;
    } else if (value <= 7) {
        mVoltageIndex = static_cast<int>(value) - 1;
        mVoltageValid = true;
    } else {
        TRACK_ERROR("Meas-Channel: "
                    << EnumParser::parseEnumString(QStringLiteral("EnumMeasChannel"), static_cast<int>(value))
                           .toStdString()
                    << "not supported");
    }
}

// Adds its flag to the quality taken from the input, so it has to run after that assignment and
// before the output is created.
void ChannelXsn::silent()
{
    mQuality |= QualityFlags::ValueManipulated;
    mValues.fill(0.0f);
}

void ChannelXsn::calculateTriggerI(const XtqInput<float, Quality>& input)
{
    if (!input.mXtq) {
        return;
    }
    mTime = input.mXtq->getTimestamp();
    mQuality = input.mXtq->getQualityFlags();
    if (input.mXtq->getNumberOfValues() < struct_xsn_samples::kValues) {
        // Not a cycle record: nothing of it can be read.
        silent();
    } else {
        // The float vector is only the carrier of a byte-addressed record. The size check above
        // has to come first, since the offsets reach anywhere in the full record.
        const auto& record = *reinterpret_cast<const struct_xsn_samples*>(input.mXtq->data());
        const std::uint8_t flags = record.bytes[struct_xsn_samples::flagsOffset(mSensor)];
        const int count = record.bytes[struct_xsn_samples::numValuesOffset(mSensor)];
        // This limit also protects calcualteMeasValues, which copies as many samples as this byte
        // says into an array of kMaxSamples.
        if ((flags & struct_xsn_samples::kFlagFrame) != 0 && count > struct_xsn_samples::kMaxSamples) {
            // More samples than the block holds: silent for this cycle.
            if (!mCountLogged) {
                TRACK_ERROR("sensor " << mSensor + 1 << " reports " << count << " samples, more than "
                                      << struct_xsn_samples::kMaxSamples << ": cycle ignored");
                mCountLogged = true;
            }
            silent();
        } else if ((flags & struct_xsn_samples::kFlagFrame) != 0) {
            mCountLogged = false;
            calculateSensorValues(record);
        } else {
            silent();
        }
    }
    VtqPointer out = Vtq::create(kValues, mTime, mQuality);
    std::copy(mValues.begin(), mValues.end(), out->data());
    emit signalOut(out);
}

void ChannelXsn::calculateSensorValues(const struct_xsn_samples& record)
{
    const int freq = record.bytes[struct_xsn_samples::kSysFreqOffset];
    // The sine table has to fit the record's frequency before the sums below use it.
    if (freq != mSysFreq) {
        configSysFreq(freq);
    }
    getNewConfiguration();
    const std::uint8_t flags = record.bytes[struct_xsn_samples::flagsOffset(mSensor)];
    if ((flags & struct_xsn_samples::kFlagNewSamples) != 0) {
        calcualteMeasValues(record);
    } else if ((flags & struct_xsn_samples::kFlagNoNewSamples) != 0) {
        // hold: the previous values again
    } else {
        mQuality |= QualityFlags::ValueManipulated;
        // With neither sample flag set, the measurements and EnvB drop to zero while the last EnvH
        // reading survives.
        const float h = mValues[EnvH];
        mValues.fill(0.0f);
        mValues[EnvH] = h;
    }
}

void ChannelXsn::calcualteMeasValues(const struct_xsn_samples& record)
{
    const int n = record.bytes[struct_xsn_samples::numValuesOffset(mSensor)];
    const float* voltage = nullptr;
    // Stays zero without a valid voltage channel, which makes the fundamental powers zero as well.
    std::complex<float> u1(0.0f, 0.0f);
    if (mVoltageValid) {
        voltage = XsnUtils::getMatchungVoltageSamples(record, mVoltageIndex, n, getLogger());
        const std::size_t at = struct_xsn_samples::voltageH1Offset(mVoltageIndex);
        u1 = {xsn::readFloat(record.bytes, at), xsn::readFloat(record.bytes, at + 4)};
    }
    float current[struct_xsn_samples::kMaxSamples];
    std::memcpy(current, record.bytes + struct_xsn_samples::sensorOffset(mSensor),
                static_cast<std::size_t>(n) * sizeof(float));
    calculateXsnValues(current, voltage, u1, n);
    calculateSensorEnvironmentValues(xsn::environmentB(record, mSensor), xsn::environmentH(record, mSensor));
    zeroPointSuppression(std::abs(u1));
}

// One pass over the samples gathers the sums for RMS, active power and the sine and cosine parts
// of the fundamental. Without voltage samples P, S and Q become 0, while P1 and Q1 depend on u1
// alone.
void ChannelXsn::calculateXsnValues(const float* i, const float* u, std::complex<float> u1, int n)
{
    if (n <= 0) {
        mValues.fill(0.0f);
        TRACK_ERROR("XSN-Calculation with 0 Samples");
        return;
    }
    // Table steps between two samples: 360 steps and 120 samples give 3, so sample 119 uses step
    // 357.
    const int a = mSteps / n;
    float sii = 0.0f;
    float sis = 0.0f;
    float sic = 0.0f;
    float suu = 0.0f;
    float siu = 0.0f;
    for (int k = 0; k < n; ++k) {
        // Steps beyond one period (a count that does not divide it) wrap.
        const int step = (k * a) % mSteps;
        sii += i[k] * i[k];
        sis += i[k] * mSinTable.getSin(step);
        sic += i[k] * mSinTable.getCos(step);
        if (u != nullptr) {
            suu += u[k] * u[k];
            siu += i[k] * u[k];
        }
    }
    const float nf = static_cast<float>(n);
    const float irms = std::sqrt(sii / nf);
    const float urms = std::sqrt(suu / nf);
    const float p = siu / nf;
    // Rounding can lift |P| slightly above the product; taking the larger keeps S from falling
    // below |P|.
    const float s = std::max(irms * urms, std::fabs(p));
    // The factor gives RMS, not peak: a sine of amplitude 10 sums to 5n, and 5n * 1.414 / n is
    // 7.07.
    const float is = kSqrt2 / nf * sis;
    const float ic = kSqrt2 / nf * sic;
    const float h1 = is * is + ic * ic;
    mI1 = std::sqrt(h1);
    // With u1 = (230, 0), a current of is = 10 and ic = 0 gives P1 = 2300 and Q1 = 0; is = 0 and
    // ic = -10 gives P1 = 0 and Q1 = 2300.
    const float p1 = u1.real() * is + u1.imag() * ic;
    const float q1 = u1.imag() * is - u1.real() * ic;
    mValues[Irms] = irms;
    mValues[P] = p;
    mValues[S] = s;
    mValues[P1] = p1;
    mValues[Q1] = q1;
    calculateThdTdd(sii / nf, h1);
    const float q = std::sqrt(std::max(0.0f, s * s - p * p));
    // The root has no sign of its own, so Q takes that of the fundamental reactive power.
    mValues[Q] = std::signbit(q1) ? -q : q;
}

// Takes squares, not RMS values: their difference is the squared distortion current. ms = 101 and
// h = 100 leave d = 1, so Thd is 10 percent, and with a nominal current of 50 Tdd is 2 percent.
// The 0.001 limits keep rounding noise and tiny divisors out.
void ChannelXsn::calculateThdTdd(float ms, float h)
{
    const float d = ms - h;
    if (d < 0.001f) {
        mValues[Thd] = 0.0f;
        mValues[Tdd] = 0.0f;
        return;
    }
    mValues[Thd] = h >= 0.001f ? 100.0f * std::sqrt(d / h) : 0.0f;
    // Without a nominal current there is no demand to relate to.
    mValues[Tdd] = mNomCurrent > 0.0f ? 100.0f * std::sqrt(d) / mNomCurrent : 0.0f;
}

void ChannelXsn::calculateSensorEnvironmentValues(std::uint8_t valueB, std::int16_t valueH)
{
    // A zero reading does not overwrite the value held from before.
    if (valueH != 0) {
        mValues[EnvH] = static_cast<float>(valueH) * 0.01f;
    }
    if (valueB != 0) {
        mValues[EnvB] = static_cast<float>(valueB);
    }
}

void ChannelXsn::zeroPointSuppression(float uh1)
{
    if (mCurrentSuppression.isSuppressionActive(mValues[Irms], mI1)) {
        // Relies on the order of the Value enum: everything ahead of EnvH is a current or power
        // value, so both environment values stay.
        std::fill(mValues.begin(), mValues.begin() + EnvH, 0.0f);
        return;
    }
    // Too little voltage clears only the powers; Irms, Thd and Tdd need no voltage and stay.
    if (uh1 <= mVoltageSuppression.getPrimaryCurrentLimit()) {
        mValues[P] = mValues[Q] = mValues[S] = mValues[P1] = mValues[Q1] = 0.0f;
    }
}

OX_REGISTER_MOCA_CLASS(ChannelXsn);
