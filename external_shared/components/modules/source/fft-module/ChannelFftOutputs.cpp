// What a window emits: the records the module sends itself (Out, the phasor
// angles, the maxima), the containers the base sends afterwards, the THD/TDD
// maxima with the spectrum at each maximum, their reset, and the zero
// records of the outputs a system type does not use.

#include "ChannelFft.h"

#include "SystemTypeUtils.h"
#include "TimeUtils.h"

#include <cmath>

namespace {

// The held maxima records are overwritten in place by later maxima and by a reset, so receivers
// get this separate copy, which keeps the state at the moment of sending. Write protection comes
// last because the values have to be copied in first.
VtqPointer copyOf(const VtqPointer& record)
{
    VtqPointer copy = Vtq::create(record->getNumberOfValues(), record->getTimestamp(), record->getQualityFlags());
    copy->copy(record);
    copy->enableWriteProtection();
    return copy;
}

} // namespace

// Despite its name it multiplies nothing: the values go into the record as they are. Of count and
// record length the smaller one wins, so neither the source array nor the record is overrun. With
// count 50 and a record of 90, entries 0 to 49 are copied and 50 to 89 become zero.
void ChannelFft::scaleOutput(const float* values, const VtqPointer& record, unsigned int count)
{
    if (!record) {
        TRACK_ERROR("Output Vtq ist nullptr");
        return;
    }
    const quint32 n = std::min<quint32>(count, record->getNumberOfValues());
    // The output scale of a block is 1.0 once its fundamental was processed.
    record->setValues(values, 0, n);
    // Without this the tail of a record longer than the source would show whatever it held before.
    for (quint32 i = n; i < record->getNumberOfValues(); ++i) {
        record->setValue(0.0f, i);
    }
}

// Last step of a window: it reads mOut and, through the maxima, mHarmVtq, so both must be complete
// before the call. Setting mSend only marks a container for the base; Out, the phasor angles and
// new maxima are emitted from within this call.
void ChannelFft::markFilled(const Ports& ports)
{
    // Quadrant outputs: |lambda total| in the quadrant of the totals, 1.0 in the others.
    const int quadrant = getQuadrant();
    // Example: quadrant 2 with a total lambda of -0.8 gives 1.0, 0.8, 1.0, 1.0 on the four
    // outputs. A result of getQuadrant outside 1 to 4 would put 1.0 on all four.
    for (int q = 1; q <= 4; ++q) {
        XtqContainer* container = ports.quadrant[q - 1];
        VtqPointer r = container->getVtq();
        // An output without a record is passed over and its mSend is left as it is.
        if (!r) {
            continue;
        }
        r->setTimestamp(mWindowTime);
        r->setQuality(mWindowQuality);
        r->setValue(q == quadrant ? std::fabs(mOut[OutLambdaTotal]) : 1.0f, 0);
        container->mSend = true;
    }

    // The spectra of the channels the system type measures.
    const int phases = SystemTypeUtils::getNumPhases(params().SystemType);
    // Number of voltage/current pairs to send. Four phases count as three, because the loop below
    // pairs each voltage with a current and the neutral current has no partner. Any other phase
    // count gives 0, and no spectra are marked.
    const int perGroup = phases == 1 ? 1 : (phases == 2 ? 2 : (phases == 3 || phases == 4 ? 3 : 0));
    for (int k = 0; k < perGroup; ++k) {
        // For k = 1 these are the channels 1 and 4. In a phase-to-phase system they go to the
        // ports 8 (U23) and 4 (I2), otherwise to 1 (U2N) and 4.
        for (int channel : {FFT_U1 + k, FFT_I1 + k}) {
            const int out = getOutChannelFromFfTChannel(static_cast<FFT_Channel>(channel));
            ports.harmonics[out]->mSend = true;
            ports.interharmonics[out]->mSend = true;
            ports.phases[out]->mSend = true;
        }
    }
    ports.complex->mSend = true;

    emitOutAndPhasors();

    ports.zeroCrossing->mSend = true;
    ports.sync->mSend = true;
    ports.mainsSignalling->mSend = true;

    calculateMaxValues();
}

// mOut and mPhasor belong to the module and are filled anew by the next window, so receivers get
// pool records instead. Each is write-protected before its signal, as nothing may change it once
// receivers hold it.
void ChannelFft::emitOutAndPhasors()
{
    VtqPointer out = takeRecord(mWindowRecords, mOut, kOutValues, mWindowTime, mWindowQuality);
    out->enableWriteProtection();
    emit signalOut(out);
    VtqPointer phasors = takeRecord(mWindowRecords, mPhasor, kPhasorAngles, mWindowTime, mWindowQuality);
    phasors->enableWriteProtection();
    emit signalPhasorangle(phasors);
}

// Only the voltages move: in a phase-to-phase system FFT_U2 (1) becomes 7 + 1 = 8, OUT_U23. The
// currents keep their number because FFT_Channel and OutChannel agree on 3 to 5.
int ChannelFft::getOutChannelFromFfTChannel(FFT_Channel channel) const
{
    if (isPhaseToPhase() && channel >= FFT_U1 && channel <= FFT_U3) {
        return OUT_U12 + channel;
    }
    return channel;
}

// The FRAM records have their own numbering, separate from the output channels, so the two
// mappings must not be swapped. Valid for FFT_U1 to FFT_I3; FFT_IN would give I1 + 3, past the
// three current records.
int ChannelFft::maximumIndex(FFT_Channel channel) const
{
    if (channel <= FFT_U3) {
        return isPhaseToPhase() ? NonVolatileFft::U12 + channel : NonVolatileFft::U1N + channel;
    }
    return NonVolatileFft::I1 + (channel - FFT_I1);
}

void ChannelFft::calculateMaxValues()
{
    // A window of unread, clipped or replaced samples, or one that a voltage
    // event touched, says nothing of the distortion in operation: its THD
    // would stay the maximum until the next reset (an interruption's 109 %).
    constexpr Quality kNotForMaxima = QualityFlags::MeasurementError | QualityFlags::BadSampleQuality |
                                      QualityFlags::ValueManipulated | QualityFlags::VoltageEvent |
                                      QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU2 |
                                      QualityFlags::VoltageInterruptU3;
    // One matching bit drops the window for all six channels, even if the event concerned a single
    // phase.
    if ((mWindowQuality & kNotForMaxima) != 0) {
        return;
    }
    // One record of the window's Out values, from which each comparison
    // takes its value.
    const VtqPointer values = takeRecord(mWindowRecords, mOut, kOutValues, mWindowTime, mWindowQuality);
    // Voltages are compared by THD, currents by TDD. The three values of a group lie side by side
    // in Out, so in a phase-to-phase system the third voltage is read at 58 + 2 = 60.
    const int thd = isPhaseToPhase() ? OutThdU12 : OutThdU1N;
    for (int k = 0; k < 3; ++k) {
        fftChannelMax(values, thd + k, static_cast<FFT_Channel>(FFT_U1 + k));
    }
    for (int k = 0; k < 3; ++k) {
        fftChannelMax(values, OutTddI1 + k, static_cast<FFT_Channel>(FFT_I1 + k));
    }
}

// The distortion value decides alone: the harmonics are not compared one by one but taken over
// whole from the window that set the new maximum, so that value and spectrum belong together.
void ChannelFft::fftChannelMax(const VtqPointer& outRecord, int outIndex, FFT_Channel channel)
{
    XtqInput<float, Quality> input;
    input.mXtq = outRecord;
    input.mValueIndex = outIndex;
    const int m = maximumIndex(channel);
    const VtqPointer& maximum = mNonVolatile.mDistortionMax[static_cast<std::size_t>(m)];
    if (!calcMax(input, maximum)) {
        return;
    }
    const VtqPointer& harmonics = mNonVolatile.mHarmonicMax[static_cast<std::size_t>(m)];
    // The spectrum is copied only if the window has one of the same length; otherwise the held
    // spectrum stays as it was.
    if (mHarmVtq[channel] && mHarmVtq[channel]->getNumberOfValues() == harmonics->getNumberOfValues()) {
        harmonics->copy(mHarmVtq[channel]);
    }
    // Only marks the FRAM contents as changed. Unlike the reset, this path does not call
    // writeParameters itself.
    mNonVolatile.setChangedFlag(true);
    sendMaxValues(maximum, harmonics, getOutChannelFromFfTChannel(channel));
}

void ChannelFft::sendMaxValues(const VtqPointer& maximum, const VtqPointer& harmonicMaximum, int outChannel)
{
    // The maxima outputs of each output channel, by the base's names.
    using Signal = void (ChannelBaseFft::*)(VtqPointer);
    // Pairs each output channel with its two signals. The signals are members of the base, hence
    // the pointer type; a new maxima output needs a row here.
    static const struct
    {
        int channel;
        Signal distortion;
        Signal harmonics;
    } kMaxima[] = {
        {OUT_U1N, &ChannelBaseFft::signalThd_u1n_max, &ChannelBaseFft::signalHarm_u1n_max},
        {OUT_U2N, &ChannelBaseFft::signalThd_u2n_max, &ChannelBaseFft::signalHarm_u2n_max},
        {OUT_U3N, &ChannelBaseFft::signalThd_u3n_max, &ChannelBaseFft::signalHarm_u3n_max},
        {OUT_I1, &ChannelBaseFft::signalTdd_i1_max, &ChannelBaseFft::signalHarm_i1_max},
        {OUT_I2, &ChannelBaseFft::signalTdd_i2_max, &ChannelBaseFft::signalHarm_i2_max},
        {OUT_I3, &ChannelBaseFft::signalTdd_i3_max, &ChannelBaseFft::signalHarm_i3_max},
        {OUT_U12, &ChannelBaseFft::signalThd_u12_max, &ChannelBaseFft::signalHarm_u12_max},
        {OUT_U23, &ChannelBaseFft::signalThd_u23_max, &ChannelBaseFft::signalHarm_u23_max},
        {OUT_U31, &ChannelBaseFft::signalThd_u31_max, &ChannelBaseFft::signalHarm_u31_max},
    };
    // Calling a signal through its member pointer emits it, since Qt's emit is an empty macro.
    for (const auto& row : kMaxima) {
        if (row.channel == outChannel) {
            (this->*row.distortion)(copyOf(maximum));
            (this->*row.harmonics)(copyOf(harmonicMaximum));
            return;
        }
    }
    // Reached for a channel without a row, such as 6.
    TRACK_ERROR("sendMaxValues" << ": wrong channel");
}

// Restarts the maxima from the last window instead of from nothing: its spectra and THD/TDD values
// become the new maxima, with its time and quality. Records without a source, and all records
// before the first window, become zero. Both loops finish before the first signal, so the outputs
// show one consistent state.
void ChannelFft::calculateMaxreset(const XtqInput<EtqFake, Quality>& /*input*/)
{
    const bool p2p = isPhaseToPhase();
    // The spectrum channel whose values a maximum record takes, or -1 for
    // the voltages the system type does not compute.
    auto source = [p2p](int m) {
        // The groups are tested from the highest index down, which relies on the order U1N, U12,
        // I1 in NonVolatileFft. In a phase-to-phase system U23 gives channel 1 and U2N gives -1;
        // in the others it is the reverse.
        if (m >= NonVolatileFft::I1) {
            return m - NonVolatileFft::I1 + FFT_I1;
        }
        if (m >= NonVolatileFft::U12) {
            return p2p ? m - NonVolatileFft::U12 : -1;
        }
        return p2p ? -1 : m;
    };
    // Takes a spectrum channel, not a record index, and must not be called with -1. Channel 4
    // gives 64 + 1 = 65, the TDD of I2.
    auto thdIndex = [p2p](int channel) {
        if (channel >= FFT_I1) {
            return OutTddI1 + (channel - FFT_I1);
        }
        return (p2p ? OutThdU12 : OutThdU1N) + channel;
    };

    for (int m = 0; m < NonVolatileFft::ChannelCount; ++m) {
        const VtqPointer& held = mNonVolatile.mHarmonicMax[static_cast<std::size_t>(m)];
        const int k = source(m);
        VtqPointer fresh = Vtq::create(held->getNumberOfValues(), mWindowTime, mWindowQuality);
        // The test of k has to come before mHarmVtq[k], as -1 would index in front of the array.
        if (mWindowSeen && k >= 0 && mHarmVtq[k] && mHarmVtq[k]->getNumberOfValues() == fresh->getNumberOfValues()) {
            fresh->copy(mHarmVtq[k]);
        } else {
            for (quint32 i = 0; i < fresh->getNumberOfValues(); ++i) {
                fresh->setValue(0.0f, i);
            }
        }
        held->copy(fresh);
    }
    for (int m = 0; m < NonVolatileFft::ChannelCount; ++m) {
        const VtqPointer& held = mNonVolatile.mDistortionMax[static_cast<std::size_t>(m)];
        const int k = source(m);
        const float value = (mWindowSeen && k >= 0) ? mOut[thdIndex(k)] : 0.0f;
        held->setTimestamp(mWindowTime);
        held->setQuality(mWindowQuality);
        held->setValue(value, 0);
    }
    emit signalHarm_u1n_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::U1N]));
    emit signalHarm_u2n_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::U2N]));
    emit signalHarm_u3n_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::U3N]));
    emit signalHarm_u12_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::U12]));
    emit signalHarm_u23_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::U23]));
    emit signalHarm_u31_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::U31]));
    emit signalHarm_i1_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::I1]));
    emit signalHarm_i2_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::I2]));
    emit signalHarm_i3_max(copyOf(mNonVolatile.mHarmonicMax[NonVolatileFft::I3]));
    emit signalThd_u1n_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::U1N]));
    emit signalThd_u2n_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::U2N]));
    emit signalThd_u3n_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::U3N]));
    emit signalThd_u12_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::U12]));
    emit signalThd_u23_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::U23]));
    emit signalThd_u31_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::U31]));
    emit signalTdd_i1_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::I1]));
    emit signalTdd_i2_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::I2]));
    emit signalTdd_i3_max(copyOf(mNonVolatile.mDistortionMax[NonVolatileFft::I3]));

    // The reset is a new state that must survive a power loss: without the
    // write the old maxima would return after a crash although the audit
    // log says they were reset. It is a new state also after a failed read.
    // Written before the audit entry, so that an entry is never ahead of
    // the FRAM.
    mNonVolatile.setChangedFlag(true);
    mNonVolatile.confirmNewState();
    mNonVolatile.writeParameters();
    mNonVolatile.setChangedFlag(false);
    logReset(getName());
}

void ChannelFft::logReset(const QByteArray& channelName)
{
    writeAuditEntry("Reset values of " + channelName);
}

// Works from the system type passed in, not from the configuration in use. The phase count decides
// which phases are zeroed; the second test is independent of it and covers the voltage set,
// phase-to-neutral or phase-to-phase, that the system type does not measure.
void ChannelFft::setUnusedVtqsZero(EnumSystemType systemType)
{
    const timespec now = TimeUtils::getTime();
    // Builds a new record for every signal, so no two outputs share one. All records of a call
    // carry the same time, read once above, because they belong to no window.
    auto zero = [&now]() {
        VtqPointer r = Vtq::create(kHarmonics, now, QualityFlags::Ok);
        for (quint32 i = 0; i < static_cast<quint32>(kHarmonics); ++i) {
            r->setValue(0.0f, i);
        }
        r->enableWriteProtection();
        return r;
    };
    const int phases = SystemTypeUtils::getNumPhases(systemType);
    if (phases == 1) {
        emit signalHarm_u2n(zero());
        emit signalPhi_u2n(zero());
        emit signalInt_harm_grp_u2n(zero());
        emit signalHarm_u3n(zero());
        emit signalPhi_u3n(zero());
        emit signalInt_harm_grp_u3n(zero());
        emit signalHarm_i2(zero());
        emit signalPhi_i2(zero());
        emit signalHarm_i3(zero());
        emit signalPhi_i3(zero());
    } else if (phases == 2) {
        emit signalHarm_u3n(zero());
        emit signalPhi_u3n(zero());
        emit signalInt_harm_grp_u3n(zero());
        emit signalHarm_i3(zero());
        emit signalPhi_i3(zero());
    }
    if (!SystemTypeUtils::isPhaseToPhaseSystem(systemType)) {
        emit signalHarm_u12(zero());
        emit signalPhi_u12(zero());
        emit signalInt_harm_grp_u12(zero());
        emit signalHarm_u23(zero());
        emit signalPhi_u23(zero());
        emit signalInt_harm_grp_u23(zero());
        emit signalHarm_u31(zero());
        emit signalPhi_u31(zero());
        emit signalInt_harm_grp_u31(zero());
    } else {
        emit signalHarm_u1n(zero());
        emit signalPhi_u1n(zero());
        emit signalHarm_u2n(zero());
        emit signalPhi_u2n(zero());
        emit signalHarm_u3n(zero());
        emit signalPhi_u3n(zero());
    }
}
