// The calculation of one window: the spectrum of every channel and what the
// module derives from the fundamentals (phasors, powers, unbalance, zero
// crossings, phase references, the complex harmonic vectors).

#include "ChannelFft.h"

#include "ErrorManagement.h"
#include "RmsCalculation.h"
#include "SystemTypeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kRadToDeg = 57.29578f;

float floatOfWord(std::uint32_t word)
{
    float value = 0.0f;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

float angleOf(const std::complex<float>& z)
{
    return std::atan2(z.imag(), z.real()) * kRadToDeg;
}

std::int64_t nanoseconds(const Timespec32& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The parameter blocks start every window from this.
const FftCalcGrpParam& emptyBlock()
{
    static const FftCalcGrpParam empty;
    return empty;
}

} // namespace

void ChannelFft::fftCalculation()
{
    for (auto& block : mBlocks) {
        *block = emptyBlock();
    }
    FftCalcGrpParam* const b[FFT_NUM_CHANNELS] = {mBlocks[0].get(), mBlocks[1].get(), mBlocks[2].get(),
                                                 mBlocks[3].get(), mBlocks[4].get(), mBlocks[5].get(),
                                                 mBlocks[6].get()};
    const CaConfigParamsFft& p = params();
    const bool p2p = isPhaseToPhase();
    measureReadDistance(static_cast<int>(mTriggerWords[0] % kRingSize));

    const FFT_Channel r = getRefVoltageChannel();
    configfreqBinDelta(mVoltageConfig);
    for (int k = FFT_U1; k <= FFT_U3; ++k) {
        mFundamentalShare[k] = 0.0f;
        mHalfPeriodLowest[k] = mHalfPeriodHighest[k] = 0.0f;
        fftChannel(mVoltageConfig, static_cast<FFT_Channel>(k), *b[k]);
    }
    // A window that holds the edge of a dip or an interruption ends before
    // the event is detected (the detection takes up to a period, the marks
    // of the samples come later still): nothing marks its samples, yet the
    // edge puts every frequency into its spectrum (at a dip to half the
    // voltage some 2.5 V at 175 Hz, a mains-signalling telegram's level).
    // Its values are those of a voltage event, and flagged so.
    if (holdsVoltageEventEdge()) {
        mWindowQuality |= QualityFlags::VoltageDip;
        for (int k = 0; k < FFT_NUM_CHANNELS; ++k) {
            for (const VtqPointer& r : {mHarmVtq[k], mPhiVtq[k], mIharmVtq[k]}) {
                if (r) {
                    r->setQuality(r->getQualityFlags() | QualityFlags::VoltageDip);
                }
            }
        }
        if (mMainsSignallingVtq) {
            mMainsSignallingVtq->setQuality(mMainsSignallingVtq->getQualityFlags() | QualityFlags::VoltageDip);
        }
        if (mComplexCtq) {
            mComplexCtq->setQuality(ExtendedQuality(mWindowQuality));
        }
        if (mZeroCrossingItq) {
            mZeroCrossingItq->setQuality(mZeroCrossingItq->getQualityFlags() | QualityFlags::VoltageDip);
        }
    }
    if (mCurrentModulSelector.isCurrentCalculationActive()) {
        for (int k = FFT_I1; k <= FFT_I3; ++k) {
            fftChannel(mCurrentConfig, static_cast<FFT_Channel>(k), *b[k]);
        }
    }
    if (p.calculate_neutral) {
        fftChannel(mCurrentConfig, FFT_IN, *b[FFT_IN]);
    }
    // The acquisition reached the window while it was read: its samples
    // may mix in newer ones.
    if (!windowStillInRings()) {
        mWindowLost = true;
        return;
    }
    for (int k = 0; k < 6; ++k) {
        mAlpha[k] = b[k]->phases[1];
    }

    // Distortion ratios.
    for (int k = 0; k < 3; ++k) {
        const float thd = b[k]->harmonicDistortion;
        const float thds = b[k]->subgroupDistortion;
        mOut[OutThdU1N + k] = p2p ? 0.0f : thd;
        mOut[OutThdU12 + k] = p2p ? thd : 0.0f;
        mOut[OutThdsU1N + k] = p2p ? 0.0f : thds;
        mOut[OutThdsU12 + k] = p2p ? thds : 0.0f;
        const FftCalcGrpParam& i = *b[FFT_I1 + k];
        mOut[OutThdI1 + k] = i.harmonicDistortion;
        mOut[OutTddI1 + k] = i.harmonicContent;
        mOut[OutThdsI1 + k] = i.subgroupDistortion;
        mOut[OutTddsI1 + k] = i.subgroupContent;
    }

    // Fundamental phasors of the voltages; in phase-to-phase systems the
    // star phasors are rebuilt around the reference phase.
    const std::complex<float> f[3] = {b[0]->fundamentalPhasor, b[1]->fundamentalPhasor, b[2]->fundamentalPhasor};
    if (!p2p) {
        for (int k = 0; k < 3; ++k) {
            mVoltageAngle[k] = mAlpha[k];
            mVoltagePhasor[k] = f[k];
        }
        mLineAngle[0] = angleOf(f[1] - f[0]);
        mLineAngle[1] = angleOf(f[2] - f[1]);
        mLineAngle[2] = angleOf(f[0] - f[2]);
    } else {
        std::complex<float> v[3];
        center(&v[r], mBlocks[0].get(), r);
        v[(r + 1) % 3] = v[r] - f[r];
        v[(r + 2) % 3] = f[(r + 2) % 3] + v[r];
        for (int k = 0; k < 3; ++k) {
            mVoltagePhasor[k] = v[k];
            mVoltageAngle[k] = angleOf(v[k]);
            mLineAngle[k] = mAlpha[k];
        }
    }
    for (int k = 0; k < 3; ++k) {
        mCurrentPhasor[k] = b[FFT_I1 + k]->fundamentalPhasor;
    }

    // Fundamental powers per phase.
    for (int k = 0; k < 3; ++k) {
        if (!voltageComputed(k) || !currentComputed(k)) {
            continue;
        }
        const std::complex<float>& v = mVoltagePhasor[k];
        const std::complex<float>& i = mCurrentPhasor[k];
        const float p0 = v.real() * i.real() + v.imag() * i.imag();
        const float q0 = v.imag() * i.real() - v.real() * i.imag();
        const float c = floatOfWord(mTriggerWords[3 + k]);
        const float s = floatOfWord(mTriggerWords[7 + k]);
        const float pk = mPowerScale * (c * p0 + s * q0);
        const float qk = mPowerScale * (c * q0 - s * p0);
        const float sk = std::sqrt(pk * pk + qk * qk);
        mOut[OutP1 + k] = pk;
        mOut[OutQ1 + k] = qk;
        mOut[OutS1 + k] = sk;
        if (sk > mPowerThresholdPhase) {
            mOut[OutLambda1 + k] = pk / sk;
            mOut[OutTanPhi1 + k] = pk != 0.0f ? qk / pk : 0.0f;
        } else {
            mOut[OutLambda1 + k] = 1.0f;
            mOut[OutTanPhi1 + k] = 0.0f;
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (currentComputed(k)) {
            mOut[OutI1 + k] = b[FFT_I1 + k]->fundamentalRms;
        }
    }

    unsymetrieCalculation(mVoltagePhasor, mCurrentPhasor);

    // Zero crossings of the fundamentals: the sample where each rises
    // through zero, relative to the window start and as ring positions.
    const std::uint32_t start = mTriggerWords[0];
    const float perDegree = mPeriodValues.mPeriodScale;
    const float angles[kZeroCrossings] = {mVoltageAngle[0], mVoltageAngle[1], mVoltageAngle[2],
                                          mLineAngle[0],    mLineAngle[1],    mLineAngle[2]};
    for (int i = 0; i < kZeroCrossings; ++i) {
        const int offset = static_cast<int>(std::floor(mSampleOffset - angles[i] * perDegree + 0.5f));
        if (mZeroCrossingItq) {
            const int position = rbdetail::wrap(static_cast<long long>(start % kRingSize) + offset, kRingSize);
            mZeroCrossingItq->setValue(static_cast<unsigned int>(position), static_cast<quint32>(i));
        }
        if (mSyncItq) {
            mSyncItq->setValue(static_cast<unsigned int>(offset), static_cast<quint32>(2 + i));
        }
    }
    if (mSyncItq) {
        mSyncItq->setValue(start, 0);
        mSyncItq->setValue(mTriggerWords[2], 1);
        mSyncItq->setValue(0u, 8);
        // A phase without voltage (an interruption, a wire not connected)
        // has no zero crossing: its zeroed phasor would move the phase's
        // half-period windows to an arbitrary point.
        //
        // Nor has a phase whose voltage fills only part of the window (a
        // window that holds an interruption's start or end): the phase of
        // its fundamental is then that of the voltage's edge, the same for
        // every phase, and a sliver of voltage would put all half-period
        // windows on one grid up to a quarter period off; with voltage in a
        // third of the window the edge still moves the crossing by some
        // samples. With the voltage present in at least about 70 % of the
        // window (the fundamental's share of the window's power 0.7 or
        // more) the crossing is that of the voltage within a sample. A low
        // voltage present all through the window, harmonics of a few ten
        // percent or a frequency some tenths of a hertz off a sampling that
        // does not follow it keep the share well above.
        constexpr float kMinFundamentalShare = 0.7f;
        static const Quality kMissing[3] = {QualityFlags::VoltageInterruptU1, QualityFlags::VoltageInterruptU2,
                                            QualityFlags::VoltageInterruptU3};
        bool partial[3];
        for (int k = 0; k < 3; ++k) {
            partial[k] = !(mFundamentalShare[k] >= kMinFundamentalShare);
        }
        Quality missing = QualityFlags::Ok;
        for (int k = 0; k < 3; ++k) {
            const float level = std::abs(mVoltagePhasor[k]);
            // Phase-to-phase: the measured channels are the line voltages
            // U12, U23, U31; phase k takes part in lines k and k - 1.
            const bool incomplete = p2p ? (partial[k] || partial[(k + 2) % 3]) : partial[k];
            if (!(level > mVoltagePhaseThreshold) || incomplete) {
                missing |= kMissing[k];
            }
        }
        mSyncItq->setQuality(mSyncItq->getQualityFlags() | missing);
    }

    fftIndirect();

    // Phases of the current harmonics against their phase voltage.
    for (int k = 0; k < 3; ++k) {
        FftCalcGrpParam& i = *b[FFT_I1 + k];
        const std::complex<float>& v = mVoltagePhasor[k];
        if (std::abs(v) < mVoltagePhaseThreshold) {
            shiftPhiChannel(mCurrentConfig, i.groupValues, i.phases, 0.0f, 0.0f, false);
        } else if (i.fundamentalRms > mCurrentPhaseOutputThreshold) {
            shiftPhiChannel(mCurrentConfig, i.groupValues, i.phases, angleOf(v), mAdjustAngle[k], true);
        }
    }
    // Phases of the voltage harmonics against their own fundamental.
    for (int k = 0; k < 3; ++k) {
        shiftPhiChannel(mVoltageConfig, b[k]->groupValues, b[k]->phases, b[k]->phases[1], 0.0f, true);
    }

    calculatePhasors(mBlocks[0].get());
    zeroPointSupressionPhasor(mBlocks[0].get());
    mOut[OutVoltageAngle12] = toPlusMinus180(mPhasor[1] - mPhasor[0]);
    mOut[OutVoltageAngle12 + 1] = toPlusMinus180(mPhasor[2] - mPhasor[1]);
    mOut[OutVoltageAngle12 + 2] = toPlusMinus180(mPhasor[0] - mPhasor[2]);
    for (int k = 0; k < 3; ++k) {
        mOut[OutPhaseAngle1 + k] = mPhasor[6 + k];
    }

    // The reference rotation to U1, taken before any calibration.
    const std::complex<float> c1 = b[0]->complexValues[1];
    const float c1Abs = std::abs(c1);
    const std::complex<float> u = c1Abs > 0.0f ? std::conj(c1) / c1Abs : std::complex<float>(1.0f, 0.0f);

    const unsigned int hc = std::min<unsigned int>(mVoltageConfig.harmonicCount, kHarmonics);
    for (int k = 0; k < FFT_NUM_CHANNELS; ++k) {
        FftCalcGrpParam& blk = *b[k];
        if (!mHarmVtq[k]) {
            TRACK_ERROR("mHarmVtq[" << k << "] == nullptr");
        }
        if (!mIharmVtq[k]) {
            TRACK_ERROR("mIharmVtq[" << k << "] == nullptr");
        }
        scaleOutput(blk.groupValues, mHarmVtq[k], hc);
        if (mPhiVtq[k]) {
            mPhiVtq[k]->setValues(blk.phases, 0, hc);
            for (unsigned int h = hc; h < static_cast<unsigned int>(kHarmonics); ++h) {
                mPhiVtq[k]->setValue(0.0f, h);
            }
        }
        scaleOutput(blk.interharmonicValues, mIharmVtq[k], hc);
        adjustComplexArray(k, blk.complexValues);
        if (p.referenceU1) {
            rotateComplexArray(1, blk.complexValues, u, true);
            rotateComplexArray(2, blk.complexValues, std::complex<float>(0.0f, -1.0f), true);
        }
        if (k >= FFT_I1 && p.inverseCurrent) {
            rotateComplexArray(1, blk.complexValues, std::complex<float>(-1.0f, 0.0f), false);
        }
    }
    if (p.rotateL2L3) {
        rotateComplexArray(1, b[1]->complexValues, mAPlus, true);
        rotateComplexArray(1, b[4]->complexValues, mAPlus, true);
        rotateComplexArray(1, b[2]->complexValues, mAMinus, true);
        rotateComplexArray(1, b[5]->complexValues, mAMinus, true);
    }
    if (mComplexCtq) {
        for (int k = 0; k < FFT_NUM_CHANNELS; ++k) {
            mComplexCtq->setValues(b[k]->complexValues, static_cast<quint32>(kComplexPerChannel * k),
                                   kComplexPerChannel);
        }
    }

    if (!mMainsSignallingVtq) {
        TRACK_ERROR("mFftMainsSignalling.content == nullptr");
    } else {
        for (int k = 0; k < 3; ++k) {
            const float ms = b[k]->mainsSignallingVoltage;
            mMainsSignallingVtq->setValue(p2p ? 0.0f : ms, static_cast<quint32>(k));
            mMainsSignallingVtq->setValue(p2p ? ms : 0.0f, static_cast<quint32>(3 + k));
        }
    }
}

void ChannelFft::fftChannel(const FftChannelConfig& config, FFT_Channel channel, FftCalcGrpParam& block)
{
    RB_ReadPointer<float>* pointer = mChannelPointer[channel];
    if (pointer == nullptr) {
        return;
    }
    const unsigned int n = static_cast<unsigned int>(mWindowSamples);
    pointer->setPos(static_cast<int>(mTriggerWords[0] % kRingSize));
    const float* samples = pointer->getContinuousRbData(n);
    if (samples == nullptr) {
        return;
    }
    if (channel <= FFT_U3) {
        halfPeriodRange(samples, n, mHalfPeriodLowest[channel], mHalfPeriodHighest[channel]);
    }
    if (mDownsampled) {
        downsampling(samples, n);
    } else {
        std::copy(samples, samples + n, mInput);
    }
    mFft.fft_complete(mInput, block.re, block.im);
    mFft.rms_Scale(block.re, block.im);
    if (channel <= FFT_U3) {
        mFundamentalShare[channel] = fundamentalShare(config, block);
    }

    if (!config.isCurrent()) {
        mSubgroup.calculateSquares(block.re, block.im);
        const unsigned int order = std::min<unsigned int>(config.mainsSignallingHarmonic, kSincEntries - 1);
        float ms = mSubgroup.calculateMainSignallingVoltage() * mSinc[order];
        mMainsCorrection.applyCorrection(ms);
        block.mainsSignallingVoltage = ms;
    }

    block.prepareWalk(config.walk, config.amplitudeFactor * config.amplitudeFactor);
    mStateTable->machine().execute(block, mStateTable->stepsFor(static_cast<int>(config.harmonicCount)));
    calculateFundamental(config, block);

    const unsigned int hc = std::min<unsigned int>(config.harmonicCount, kHarmonics);
    auto clearSpectrum = [&block, hc]() {
        std::fill(block.groupValues, block.groupValues + hc, 0.0f);
        std::fill(block.phases, block.phases + hc, 0.0f);
        std::fill(block.interharmonicValues, block.interharmonicValues + hc, 0.0f);
    };
    if (!config.isCurrent()) {
        if (block.fundamentalRms < mVoltageHarmonicThreshold) {
            block.fundamentalRms = 0.0f;
            block.fundamentalPhasor = {};
            block.harmonicDistortion = 0.0f;
            block.subgroupDistortion = 0.0f;
            clearSpectrum();
        }
    } else if (block.fundamentalRms < mCurrentHarmonicThreshold) {
        block.fundamentalRms = 0.0f;
        block.fundamentalPhasor = {};
        block.harmonicContent = 0.0f;
        block.subgroupContent = 0.0f;
        clearSpectrum();
    } else if (block.fundamentalRms < mCurrentPhaseOutputThreshold) {
        std::fill(block.phases, block.phases + hc, 0.0f);
    }
}

void ChannelFft::halfPeriodRange(const float* samples, unsigned int n, float& lowest, float& highest) const
{
    // Any stretch of a half period holds half a sine's period of energy,
    // whatever its phase: no zero crossing is needed to cut the window.
    const unsigned int halves = 2u * std::max<unsigned int>(1u, mPeriodValues.mPeriodsPerWindow);
    const unsigned int length = n / halves;
    if (length == 0) {
        lowest = highest = 0.0f;
        return;
    }
    for (unsigned int h = 0; h < halves; ++h) {
        double squares = 0.0;
        for (unsigned int i = h * length; i < (h + 1) * length; ++i) {
            squares += static_cast<double>(samples[i]) * samples[i];
        }
        const float rms = static_cast<float>(std::sqrt(squares / length));
        lowest = h == 0 ? rms : std::min(lowest, rms);
        highest = h == 0 ? rms : std::max(highest, rms);
    }
}

bool ChannelFft::holdsVoltageEventEdge() const
{
    // 90 % of the nominal voltage, the dip threshold of the instrument's
    // events. A window wholly inside a dip has its samples marked by the
    // detection; a voltage far from its nominal all through is no edge.
    constexpr float kDipThreshold = 0.9f;
    const float threshold = kDipThreshold * (isPhaseToPhase() ? mNomVoltage : mNomVoltagePhN);
    if (!(threshold > 0.0f)) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (mHalfPeriodLowest[k] < threshold && mHalfPeriodHighest[k] >= threshold) {
            return true;
        }
    }
    return false;
}

void ChannelFft::downsampling(const float* samples, unsigned int n)
{
    const unsigned int half = std::min<unsigned int>(n / 2, kFftPoints);
    for (unsigned int i = 0; i < half; ++i) {
        mInput[i] = samples[2 * i] + samples[2 * i + 1];
    }
}

void ChannelFft::calculateFundamental(const FftChannelConfig& config, FftCalcGrpParam& block) const
{
    const float g = config.isCurrent() ? config.referenceAmplitude * config.amplitudeFactor * 0.01f
                                       : config.amplitudeFactor;
    const int f = static_cast<int>(config.walk.fundamentalLine);
    if (f < 0 || f >= FftCalcGrpParam::kLines) {
        return;
    }
    block.fundamentalPhasor = std::complex<float>(-block.im[f] * g, block.re[f] * g);
    block.fundamentalRms = std::abs(block.fundamentalPhasor) * 0.70710677f;
}

float ChannelFft::fundamentalShare(const FftChannelConfig& config, const FftCalcGrpParam& block) const
{
    const unsigned int f = config.walk.fundamentalLine;
    const unsigned int lines = std::min<unsigned int>(mPeriodValues.mReducedWindowSamples / 2,
                                                      static_cast<unsigned int>(FftCalcGrpParam::kLines) - 1);
    if (f == 0 || f > lines) {
        return 0.0f;
    }
    double total = 0.0;
    for (unsigned int k = 1; k <= lines; ++k) {
        total += static_cast<double>(block.re[k]) * block.re[k] + static_cast<double>(block.im[k]) * block.im[k];
    }
    if (!(total > 0.0)) {
        return 0.0f;
    }
    const double fundamental =
        static_cast<double>(block.re[f]) * block.re[f] + static_cast<double>(block.im[f]) * block.im[f];
    return static_cast<float>(fundamental / total);
}

void ChannelFft::configfreqBinDelta(FftChannelConfig& config)
{
    if (!config.mainsSignalling || mQualityPointer == nullptr) {
        return;
    }
    const int n = mWindowSamples;
    mQualityPointer->setPos(static_cast<int>(mTriggerWords[0] % kRingSize));
    const std::int64_t t0 = nanoseconds(mQualityPointer->current()->mTime);
    mQualityPointer->setPosOffset(n - 1);
    const std::int64_t t1 = nanoseconds(mQualityPointer->current()->mTime);
    // A window whose last time lies before its first gives a span far out
    // of range, which falls back to the nominal line below.
    const auto span = static_cast<std::uint64_t>(t1 - t0);
    const double window = n > 1 ? static_cast<double>(n) / (n - 1) : 1.0;
    double d = static_cast<double>(span) * mMainsFrequency * window * 1e-9;
    const double lineWidth = static_cast<double>(mPeriodValues.mFrequency) / mPeriodValues.mPeriodsPerWindow;
    if (!(d < 1798.0)) {
        d = mMainsFrequency / lineWidth;
    }
    mSubgroup.setMainsSignallingIndex(static_cast<float>(d));
    const double f = config.walk.fundamentalLine > 0 ? config.walk.fundamentalLine : 1;
    config.mainsSignallingHarmonic =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(d / f + 0.5), kSincEntries - 1);
    config.mainsSignallingBin = d >= 1.0 ? static_cast<std::uint32_t>(d) - 1 : 0;
}

ChannelFft::FFT_Channel ChannelFft::getRefVoltageChannel()
{
    const int sync = params().SynchChannel;
    switch (sync) {
    case 0:
    case 3:
        return FFT_U1;
    case 1:
    case 4:
        return FFT_U2;
    case 2:
    case 5:
        return FFT_U3;
    default:
        TRACK_ERROR("getRefVoltageChannel" << ": Wrong Sync Channel:" << sync);
        return FFT_U1;
    }
}

void ChannelFft::center(std::complex<float>* out, const FftCalcGrpParam* /*blocks*/, FFT_Channel channel)
{
    const std::complex<float> f0 = mBlocks[0]->fundamentalPhasor;
    const std::complex<float> f1 = mBlocks[1]->fundamentalPhasor;
    const std::complex<float> f2 = mBlocks[2]->fundamentalPhasor;
    switch (channel) {
    case 0:
    case 3:
        *out = (f0 - f2) * mOneThird;
        break;
    case 1:
    case 4:
        *out = (f1 - f0) * mOneThird;
        break;
    case 2:
    case 5:
        *out = (f2 - f1) * mOneThird;
        break;
    default:
        ErrorManagement::Error(ErrorTypeStop, ErrorCodeInvalidParameter, QStringLiteral(__FILE__), __LINE__,
                               "Wrong channel");
        *out = {};
        break;
    }
}

void ChannelFft::unsymetrieCalculation(const std::complex<float>* u, const std::complex<float>* i)
{
    const std::complex<float> a = mA;
    const std::complex<float> a2 = a * a;
    const float s = mSymScale;
    const float u1 = s * std::abs(u[0] + a * u[1] + a2 * u[2]);
    const float u2 = s * std::abs(u[0] + a2 * u[1] + a * u[2]);
    const float u0 = s * std::abs(u[0] + u[1] + u[2]);
    const float i1 = s * std::abs(i[0] + a * i[1] + a2 * i[2]);
    const float i2 = s * std::abs(i[0] + a2 * i[1] + a * i[2]);
    const float i0 = s * std::abs(i[0] + i[1] + i[2]);
    mOut[OutUPos] = u1;
    mOut[OutUNeg] = u2;
    mOut[OutUZero] = u0;
    mOut[OutIPos] = i1;
    mOut[OutINeg] = i2;
    mOut[OutIZero] = i0;
    mOut[OutUnbU] = RmsUtils::calcUnbRatio(u2, u1);
    mOut[OutUnbI] = RmsUtils::calcUnbRatio(i2, i1);
    mOut[OutZeroRatioU] = RmsUtils::calcUnbRatio(u0, u1);
    mOut[OutZeroRatioI] = RmsUtils::calcUnbRatio(i0, i1);
}

void ChannelFft::fftIndirect()
{
    float pTotal = 0.0f;
    float qTotal = 0.0f;
    float sTotal = 0.0f;
    for (int k = 0; k < 3; ++k) {
        pTotal += mOut[OutP1 + k];
        qTotal += mOut[OutQ1 + k];
        sTotal += mOut[OutS1 + k];
    }
    mOut[OutPTotal] = pTotal;
    mOut[OutQTotal] = qTotal;
    mOut[OutSTotal] = sTotal;
    quadrantAssignment(mOut[OutPPosTotal], mOut[OutPNegTotal], mOut[OutPTotal]);
    quadrantAssignment(mOut[OutQPosTotal], mOut[OutQNegTotal], mOut[OutQTotal]);
    for (int k = 0; k < 3; ++k) {
        quadrantAssignment(mOut[OutPPos1 + k], mOut[OutPNeg1 + k], mOut[OutP1 + k]);
        quadrantAssignment(mOut[OutQPos1 + k], mOut[OutQNeg1 + k], mOut[OutQ1 + k]);
    }
    if (sTotal > mPowerThresholdTotal) {
        mOut[OutLambdaTotal] = pTotal / sTotal;
        mOut[OutTanPhiTotal] = pTotal != 0.0f ? qTotal / pTotal : 0.0f;
    } else {
        mOut[OutLambdaTotal] = 1.0f;
        mOut[OutTanPhiTotal] = 0.0f;
    }
}

void ChannelFft::quadrantAssignment(float& positive, float& negative, float& value)
{
    positive = value >= 0.0f ? value : 0.0f;
    negative = value < 0.0f ? -value : 0.0f;
}

int ChannelFft::getQuadrant() const
{
    const float p = mOut[OutPTotal];
    const float q = mOut[OutQTotal];
    if (p >= 0.0f) {
        return q >= 0.0f ? 1 : 4;
    }
    return q >= 0.0f ? 2 : 3;
}

void ChannelFft::shiftPhiChannel(const FftChannelConfig& config, float* harmonics, float* phases, float step,
                                 float offset, bool keep)
{
    const float threshold = 0.001f * harmonics[1];
    phases[1] += offset;
    const unsigned int hc = std::min<unsigned int>(config.harmonicCount, kHarmonics);
    for (unsigned int h = 1; h < hc; ++h) {
        if (keep && harmonics[h] > threshold) {
            phases[h] = toPlusMinus180(phases[h] - static_cast<float>(h) * step);
        } else {
            phases[h] = 0.0f;
        }
    }
}

void ChannelFft::calculatePhasors(const FftCalcGrpParam* /*blocks*/)
{
    const FFT_Channel r = getRefVoltageChannel();
    bool allPresent = true;
    for (int k = 0; k < 3; ++k) {
        allPresent = allPresent && mBlocks[k]->fundamentalRms >= mVoltagePhaseThreshold;
    }
    const float reference = allPresent ? mVoltageAngle[r] : 0.0f;
    for (int k = 0; k < 3; ++k) {
        mPhasor[k] = toPlusMinus180(mVoltageAngle[k] - reference);
        mPhasor[3 + k] = mVoltageAngle[k] - mSampleOffset;
        mPhasor[6 + k] = toPlusMinus180(mAlpha[k] - mAlpha[3 + k] - mAdjustAngle[k]);
    }
}

void ChannelFft::zeroPointSupressionPhasor(const FftCalcGrpParam* /*blocks*/)
{
    const float tu = mVoltagePhaseThreshold;
    const float ti = mCurrentPhaseThreshold;
    const auto rms = [this](int k) { return mBlocks[k]->fundamentalRms; };
    if (rms(0) < tu || rms(1) < tu || rms(2) < tu) {
        const bool split = params().SystemType == 2;
        mPhasor[0] = 0.0f;
        mPhasor[1] = split ? -180.0f : -120.0f;
        mPhasor[2] = split ? 0.0f : 120.0f;
    }
    if (rms(0) < tu || rms(3) < ti) {
        mPhasor[6] = 0.0f;
    }
    if (rms(4) < ti || rms(1) < tu) {
        mPhasor[7] = 0.0f;
    }
    if (rms(5) < ti || rms(2) < tu) {
        mPhasor[8] = 0.0f;
    }
}

float ChannelFft::toPlusMinus180(float x)
{
    return std::remainder(x, 360.0f);
}

void ChannelFft::adjustComplexArray(int channel, std::complex<float>* values)
{
    const int row = (channel <= FFT_U3 && !isPhaseToPhase()) ? channel : channel + 3;
    if (row < 0 || row >= kAdjustRows) {
        return;
    }
    const CaConfigParamsFft& p = params();
    for (int h = 0; h < kComplexPerChannel; ++h) {
        values[h] *= std::complex<float>(p.adjustReal[row][h], p.adjustImag[row][h]);
    }
}

void ChannelFft::rotateComplexArray(int first, std::complex<float>* values, std::complex<float> factor,
                                    bool progressive)
{
    if (first > kComplexPerChannel - 1) {
        return;
    }
    std::complex<float> z = factor;
    for (int h = std::max(first, 0); h < kComplexPerChannel; ++h) {
        values[h] *= z;
        if (progressive) {
            z *= factor;
        }
    }
}
