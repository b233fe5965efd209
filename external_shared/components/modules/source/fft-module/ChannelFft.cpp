/*
 * Turns each trigger record into one spectrum window: the record names a ring position and a time,
 * the samples there are checked against that time, the output records are bound and stamped, the
 * window is calculated and the outputs are marked as filled. Configuration decides beforehand how
 * long the window is, which sample rings feed the seven spectrum channels and how results are
 * scaled; it is taken over at the start of a trigger, before a window is read. Changing the
 * current module renews the read pointers as well. The sample rings go on being written meanwhile,
 * so a window that comes too late is counted as lost, and the next one calculated carries an
 * incomplete flag.
 */
#include "ChannelFft.h"

#include "CoreSystemInterface.h"
#include "ErrorManagement.h"
#include "FftModule.h"
#include "MoCaFactory.h"
#include "SinusCardinalis.h"
#include "SystemTypeUtils.h"
#include "EventTriggerLookup.h"

#include <QThread>

#include <cmath>
#include <cstring>

namespace {

// Serves as object name, as name of both read-pointer lists and as track name handed to the base
// class.
const char* const kTrackName = "channel.Fft";
constexpr float kRadToDeg = 57.29578f;

// Quantity (read-pointer order) -> measured quantity of the sample-ring table.
constexpr MeasType::rmsEnum kQuantityRing[ChannelFft::Q_NUM] = {
    MeasType::RMS_U1N, MeasType::RMS_U2N, MeasType::RMS_U3N, MeasType::RMS_I1,  MeasType::RMS_I2,
    MeasType::RMS_I3,  MeasType::RMS_IN,  MeasType::RMS_U12, MeasType::RMS_U23, MeasType::RMS_U31,
};

// Tests a range, so the current quantities must stay contiguous from Q_I1 to Q_IN; a voltage
// inserted between them would be treated as a current and left out when no current is calculated.
bool isCurrentQuantity(int q)
{
    return q >= ChannelFft::Q_I1 && q <= ChannelFft::Q_IN;
}

// Reinterprets the bits of a trigger word, it does not convert the number: the word 0x3f000000
// becomes 0.5. memcpy is the well-defined way to do this; a pointer cast would break the aliasing
// rules.
float floatOfWord(std::uint32_t word)
{
    float value = 0.0f;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

// The line is a parameter because __LINE__ written in here would name this function instead of the
// place that reports.
void report(ErrorType type, ErrorCodes code, int line, const std::string& text)
{
    ErrorManagement::Error(type, code, QStringLiteral(__FILE__), line, text);
}

} // namespace

// Leaves a working 50 Hz setup before any configuration arrives. The period values come first,
// since the transform, the sinc table, the subgroup and both channel configurations are derived
// from them.
ChannelFft::ChannelFft(QObject* parent)
    : ChannelBaseFft(kTrackName, parent),
      mRbListFloat(QString::fromLatin1(kTrackName)),
      mRbListEqt(QString::fromLatin1(kTrackName))
{
    setObjectName(QString::fromLatin1(kTrackName));
    for (auto& block : mBlocks) {
        block = std::make_unique<FftCalcGrpParam>();
    }
    mPeriodValues.setSystemFrequency(SysFreq50Hz, 1, 1);
    mFft.getFftMethod(static_cast<unsigned int>(kFftPoints), 1.0f);
    pq::SinusCardinalis::calculateSyncCompensation(mPeriodValues.mReducedWindowSamples / mPeriodValues.mPeriodsPerWindow,
                                                   kSincEntries - 1, mSinc);
    mSubgroup.setParameters(mPeriodValues.mPeriodsPerWindow, mPeriodValues.mReducedWindowShare);
    mVoltageConfig = makeConfig(0, mPeriodValues.mReducedWindowShare, 0.0f, false, false);
    mCurrentConfig = makeConfig(0, mPeriodValues.mReducedWindowShare, mMaxLoadCurrent * 1.4142135f, true, false);
    createReadPointers();
    // The neutral current has no output port: its records stay here.
    mHarmVtq[FFT_IN] = Vtq::create(kHarmonics, 0, 0, QualityFlags::Ok);
    mPhiVtq[FFT_IN] = Vtq::create(kHarmonics, 0, 0, QualityFlags::Ok);
    mIharmVtq[FFT_IN] = Vtq::create(kHarmonics, 0, 0, QualityFlags::Ok);
}

// Hands the read pointers back while the two lists that manage them still exist: members are
// destroyed after this body. The statistics are traced only if a distance above 0 was measured.
ChannelFft::~ChannelFft()
{
    deleteReadePointers();
    if (mLargestReadDistance > 0) {
        TRACK_INFO(getName().constData() << ": largest distance from the write position to a window start: "
                                         << mLargestReadDistance << " samples; windows written over: "
                                         << mLoss.total());
    }
}

// ---- life cycle and configuration ----

bool ChannelFft::initialize()
{
    // A failed base class does not end the initialisation: the configuration is still taken over
    // and the trigger looked up, but the result stays false.
    const bool base = ChannelBaseFft::initialize();
    getNewConfiguration();
    mLoss.setWhat(std::string(getFullName().constData()) + ": windows");
    if (!base) {
        report(ErrorTypeInfo, ErrorCodeInitFailed, __LINE__, "Could not initialize ChannelFft");
    }
    bool result = base;
    // One trigger name is kept; a larger count reads nothing beyond it.
    const unsigned int triggers = params().numberOfTriggers;
    for (unsigned int i = 0; i < triggers && i < 1; ++i) {
        // The call stands to the left of &&, so the trigger is looked up even when an earlier step
        // has already failed.
        result = createEventTrigger(static_cast<int>(i), QString(), params().eventTriggers[0][0]) && result;
    }
    return result;
}

// Does nothing unless a configuration is waiting, which makes it cheap enough to ask at each
// trigger. The new values are applied first because configureChannel reads them through params().
void ChannelFft::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    applyNewConfiguration();
    configureChannel();
}

bool ChannelFft::isPhaseToPhase() const
{
    return SystemTypeUtils::isPhaseToPhaseSystem(params().SystemType);
}

// Derives the channel's working values from the parameters. The order matters: window, transform
// and sinc table first, then the read pointers, then the channel table that points at them, and
// last the two channel configurations, which collect the results. A refused value is reported and
// the previous one stays in use, so the rest of the method continues with a consistent set.
void ChannelFft::configureChannel()
{
    const CaConfigParamsFft& p = params();
    const int type = p.SystemType;

    // Window length: the transform takes at most 1800 points, so a window
    // is either pair-summed from 3600 samples or taken whole up to 1800.
    PeriodValues candidate = mPeriodValues;
    // Worked out on a copy, so that an unsupported sampling ratio leaves the window in use
    // untouched.
    candidate.setSystemFrequency(static_cast<EnumSysFreq>(p.SystemFrequency), static_cast<int>(p.oscFactor),
                                 static_cast<int>(p.decimationRate));
    if (candidate.mWindowSamples == 3600 || candidate.mWindowSamples <= static_cast<std::uint32_t>(kFftPoints)) {
        mPeriodValues = candidate;
    } else {
        report(ErrorTypeError, ErrorCodeInvalidParameter, __LINE__,
               "Unsupported window of " + std::to_string(candidate.mWindowSamples) + " samples (sampling ratio "
                   + std::to_string(p.oscFactor) + "/" + std::to_string(p.decimationRate)
                   + "): the spectrum takes 3600 or at most 1800; keeping " + std::to_string(mPeriodValues.mWindowSamples));
    }
    // From here on the accepted values count, not the requested ones; after a refusal this is
    // still the old window.
    const PeriodValues& pv = mPeriodValues;
    mWindowSamples = static_cast<int>(pv.mWindowSamples);
    mDownsampled = pv.mWindowSamples == 3600;
    // A pair sum stands for the point midway between its two samples, hence the offset of half a
    // sample. It is also twice their mean, which the factor 0.5 for the transform below makes up
    // for: two samples of 1.0 sum to 2.0, and 2.0 * 0.5 is 1.0.
    mSampleOffset = mDownsampled ? 0.5f : 0.0f;
    mFft.getFftMethod(pv.mReducedWindowSamples, mDownsampled ? 0.5f : 1.0f);
    mSubgroup.setParameters(pv.mPeriodsPerWindow, pv.mReducedWindowShare);
    pq::SinusCardinalis::calculateSyncCompensation(pv.mReducedWindowSamples / pv.mPeriodsPerWindow, kSincEntries - 1,
                                                   mSinc);
    mCurrentModulSelector.setCurrentModuleConfig(static_cast<EnumReferenceCurrentModule>(p.CurrentModule));

    // 0 and 1 select one of two prepared operators; another value is reported and leaves mA as it
    // was.
    if (p.RotationDirection == 0) {
        mA = mAMinus;
    } else if (p.RotationDirection == 1) {
        mA = mAPlus;
    } else {
        report(ErrorTypeStop, ErrorCodeInvalidParameter, __LINE__, "Illegal Rotation Direction!");
    }

    mNomVoltagePhN = p.NomVoltagePhaseToNeutral;
    mNomVoltage = p.NomVoltage;
    SystemTypeUtils::getNominalVoltages(type, mNomVoltagePhN, mNomVoltage);
    // The reference has to match the voltages measured: with a phase count of 3 the switch below
    // assigns the line voltages U12, U23 and U31, otherwise the phase-to-neutral ones.
    const float uRef = SystemTypeUtils::getNumPhases(type) == 3 ? mNomVoltage : mNomVoltagePhN;
    // Adjust mode sets the thresholds to 0. Otherwise they are fractions of a nominal value: a
    // factor of 0.01 with a nominal current of 5 gives a threshold of 0.05.
    if (p.AdjustMode) {
        mVoltagePhaseThreshold = mVoltageHarmonicThreshold = 0.0f;
        mCurrentPhaseThreshold = mCurrentPhaseOutputThreshold = mCurrentHarmonicThreshold = 0.0f;
        mPowerThresholdPhase = mPowerThresholdTotal = 0.0f;
    } else {
        mVoltagePhaseThreshold = p.ZeroPointSupressionPhiU * uRef;
        mVoltageHarmonicThreshold = p.ZeroPointSupressionHarmU * uRef;
        mCurrentPhaseThreshold = p.ZeroPointSupressionPhiI * p.NomCurrent;
        mCurrentPhaseOutputThreshold = p.ZeroPointSupressionPhasesI * p.NomCurrent;
        mCurrentHarmonicThreshold = p.ZeroPointSupressionHarmI * p.NomCurrent;
        mPowerThresholdPhase = p.NomCurrent * p.ZeroPointSupressionPower * mNomVoltagePhN;
        // Counts the phases that carry power by system type. The phase count used further down
        // would not do here, because its value 4 means three phases and a neutral.
        const float phases = type == 1 ? 1.0f : (type == 2 ? 2.0f : 3.0f);
        mPowerThresholdTotal = mPowerThresholdPhase * phases;
    }

    // Must precede the assignments below: they copy pointers out of mQuantityPointer, and copies
    // taken before the renewal would refer to deleted ones.
    reInitializeReadPointers();

    // The spectrum channels by the number of phases: a null entry is not
    // computed.
    const int phases = SystemTypeUtils::getNumPhases(type);
    const bool currents = mCurrentModulSelector.isCurrentCalculationActive();
    // Fills the channel table from index 0 in spectrum-channel order, -1 giving a null entry. With
    // one phase, U1N lands in channel 0 and I1 in channel 3, while the other five stay null.
    auto assign = [this](std::initializer_list<int> quantities) {
        int k = 0;
        for (int q : quantities) {
            mChannelPointer[k++] = q >= 0 ? mQuantityPointer[q] : nullptr;
        }
    };
    switch (phases) {
    case 1:
        assign({Q_U1N, -1, -1, Q_I1, -1, -1, -1});
        break;
    case 2:
        assign({Q_U1N, Q_U2N, -1, Q_I1, Q_I2, -1, -1});
        break;
    case 3:
        assign({Q_U12, Q_U23, Q_U31, Q_I1, Q_I2, Q_I3, -1});
        break;
    case 4:
        assign({Q_U1N, Q_U2N, Q_U3N, Q_I1, Q_I2, Q_I3, Q_IN});
        break;
    // An unexpected phase count keeps the assignment that reInitializeReadPointers has just
    // restored.
    default:
        break;
    }
    // The switch chose by phase count alone; when the selected module calculates no currents, the
    // four current channels are taken out again.
    if (!currents) {
        for (int k = FFT_I1; k <= FFT_IN; ++k) {
            mChannelPointer[k] = nullptr;
        }
    }

    setUnusedVtqsZero(systemType());
    // Values calculated under the previous configuration must not remain in the buffers, as a
    // channel that is now unused would not overwrite them.
    std::fill(std::begin(mOut), std::end(mOut), 0.0f);
    std::fill(std::begin(mPhasor), std::end(mPhasor), 0.0f);

    // The walk follows the window in use (an unknown frequency keeps both).
    setNumPeriods(pv.mPeriodsPerWindow == 12 ? PeriodsPerWindow12 : PeriodsPerWindow10);

    // A maximum load current of 0 or below would make every current
    // harmonic infinite.
    if (std::isfinite(p.MaxLoadCurrent) && p.MaxLoadCurrent > 0.0f) {
        // Infinity is refused along with NaN: as a reference it would turn the current amplitude
        // factor into 0.
        mMaxLoadCurrent = p.MaxLoadCurrent;
    } else {
        report(ErrorTypeError, ErrorCodeInvalidParameter, __LINE__,
               "MaxLoadCurrent " + std::to_string(p.MaxLoadCurrent) + " refused (must be above 0), keeping "
                   + std::to_string(mMaxLoadCurrent));
    }
    // The mains-signalling frequency must lie within the spectrum: below
    // half the transform's rate, whose lines are the measured ones.
    const float lineWidth = static_cast<float>(pv.mFrequency) / static_cast<float>(pv.mPeriodsPerWindow);
    // At 50 Hz with 10 periods a line is 5 Hz wide; 1800 points then reach 900 * 5 = 4500 Hz. A
    // frequency of 4499 Hz is accepted, 4500 Hz is refused, and so is NaN. 0 is allowed.
    const float nyquist = static_cast<float>(pv.mReducedWindowSamples / 2) * lineWidth;
    const float frequency = p.MainsSignallingVoltageFrequency;
    if (std::isfinite(frequency) && frequency >= 0.0f && frequency < nyquist) {
        mMainsFrequency = frequency;
    } else {
        report(ErrorTypeError, ErrorCodeInvalidParameter, __LINE__,
               "MainsSignallingVoltageFrequency " + std::to_string(frequency) + " Hz refused (0 to below "
                   + std::to_string(nyquist) + " Hz), keeping " + std::to_string(mMainsFrequency) + " Hz");
    }

    // Built last because makeConfig also reads members set above: the period values, the
    // downsampling flag and the sinc table. Mains signalling can be enabled for voltages only.
    mVoltageConfig = makeConfig(0, pv.mReducedWindowShare, 0.0f, false, p.DetectMainsSignallingVoltage == 1);
    mCurrentConfig = makeConfig(0, pv.mReducedWindowShare, mMaxLoadCurrent * 1.4142135f, true, false);
    mMainsCorrection.evaluateCorrection(mMainsFrequency);
}

// Switches between two ready-made tables; another value leaves the current one selected.
void ChannelFft::setNumPeriods(enumPeriodsPerWindow periods)
{
    if (periods == PeriodsPerWindow10) {
        mStateTable = &mStateTable10;
    } else if (periods == PeriodsPerWindow12) {
        mStateTable = &mStateTable12;
    }
}

// Puts together the settings shared by the voltage channels or by the current channels. For
// currents the reference amplitude must not be 0, since it is a divisor; for voltages it is stored
// but not used in the factor, so the callers pass 0.
FftChannelConfig ChannelFft::makeConfig(int /*unused*/, unsigned int harmonicSumLimit, float referenceAmplitude,
                                        bool current, bool mainsSignalling)
{
    FftChannelConfig c;
    c.walk.absolute = current;
    c.walk.thresholdFactor = mPhaseSuppression;
    c.walk.fundamentalLine = mPeriodValues.mPeriodsPerWindow;
    c.walk.orderLimit = harmonicSumLimit;
    c.referenceAmplitude = referenceAmplitude;
    c.harmonicCount = mPeriodValues.mReducedWindowShare;
    c.mainsSignalling = mainsSignalling;
    c.mainsSignallingBin = 0;
    c.mainsSignallingHarmonic = 0;
    // The callers pass the peak of the maximum load current, so the root of two cancels and 100 /
    // maximum load current remains, a percentage scale. For 50 A: 141.42136 / 70.710675 = 2, so 25
    // A come out as 50. The voltage factor is the root of two alone.
    c.amplitudeFactor = current ? 141.42136f / referenceAmplitude : 1.4142135f;
    inversSyncSquare(c, FftCalcGrpParam::kWeights);
    return c;
}

// Sets the weight of each harmonic order. Summing neighbouring samples damps the higher orders,
// which the squared sinc entries make up for if the window is pair-summed and compensation is
// switched on; otherwise the weights are 1. Depends on mDownsampled and mSinc, so both must be up
// to date before the call.
void ChannelFft::inversSyncSquare(FftChannelConfig& config, int count)
{
    float* w = config.walk.weight;
    if (mDownsampled && params().compensateDownsampling) {
        // Order 0 is the mean, which pair-summing does not damp.
        w[0] = 1.0f;
        // The bounds cover the caller's count, the weight array and the sinc table, whichever ends
        // first.
        for (int h = 1; h < count && h < FftCalcGrpParam::kWeights && h < kSincEntries; ++h) {
            w[h] = mSinc[h] * mSinc[h];
        }
    } else {
        for (int h = 0; h < FftCalcGrpParam::kWeights; ++h) {
            w[h] = 1.0f;
        }
    }
}

// Looks up the trigger channel by name. An empty name or a channel that does not exist counts as
// success, with mEventTrigger left as it was; false means that the core system is absent or that
// the channel found is of another type.
bool ChannelFft::createEventTrigger(int /*index*/, const QString& moduleName, const QString& channelName)
{
    if (channelName.isEmpty()) {
        return true;
    }
    if (mCoreSystem == nullptr) {
        TRACK_FATAL("mCoreSystem is a Nullpointer");
        return false;
    }
    Channel* channel = mCoreSystem->getChannelByName(moduleName, channelName);
    if (channel == nullptr) {
        return true;
    }
    TriggerBase* trigger = fftmodule::triggerBaseOf(channel);
    if (trigger == nullptr) {
        report(ErrorTypeStop, ErrorCodeNotApplicable, __LINE__,
               "Channel " + channelName.toStdString() + " is not a TriggerBase!");
        return false;
    }
    mEventTrigger = trigger;
    return true;
}

// Repeats the whole configuration and then resets the read pointers. The pointers come last
// because configuring replaces them: resetting earlier would act on pointers about to be deleted.
void ChannelFft::resetStates()
{
    std::fill(std::begin(mOut), std::end(mOut), 0.0f);
    // Raised so that the call below goes through the configuration again although no new one was
    // sent.
    setGlobalConfigChangedFlag();
    getNewConfiguration();
    for (RingbufferPointerInterface* p : mRbListFloat.getReadPointers()) {
        p->resetStates();
    }
    for (RingbufferPointerInterface* p : mRbListEqt.getReadPointers()) {
        p->resetStates();
    }
}

// ---- read pointers ----

QString ChannelFft::getRingbuffer(MeasType::rmsEnum quantity)
{
    // Two steps: the system type decides which acquisition channel supplies the quantity, then the
    // selected current module decides which ring holds that channel. The name can therefore change
    // with either of them, and the pointers have to be renewed.
    const MeasType::rmsEnum adc = MeasType::getAdcChannel(quantity, systemType());
    return mCurrentModulSelector.getRingbufferName(static_cast<RingbufferNamesIndex>(adc));
}

// Creates one pointer for each quantity that has a ring; currents are passed over while no current
// is calculated. The quality pointer does not depend on this selection, since the window checks
// take the sample times from it.
void ChannelFft::createReadPointers()
{
    const bool currents = mCurrentModulSelector.isCurrentCalculationActive();
    for (int q = 0; q < Q_NUM; ++q) {
        if (isCurrentQuantity(q) && !currents) {
            continue;
        }
        const QString name = getRingbuffer(kQuantityRing[q]);
        if (name.isEmpty()) {
            continue;
        }
        mQuantityPointer[q] = mRbListFloat.createReadPointer(name, kRingSize, kRingReserve);
    }
    mQualityPointer = mRbListEqt.createReadPointer(QStringLiteral("SampleQuality"), kRingSize, kRingReserve);
}

// The channel table only borrows its pointers from the quantity table, so its entries are cleared,
// not deleted; deleting them too would release the same pointer twice.
void ChannelFft::deleteReadePointers()
{
    for (auto& p : mQuantityPointer) {
        mRbListFloat.deleteReadPointer(p);
    }
    for (auto& p : mChannelPointer) {
        p = nullptr;
    }
    mRbListEqt.deleteReadPointer(mQualityPointer);
}

void ChannelFft::reInitializeReadPointers()
{
    // The channel table points into the quantity pointers: keep which
    // quantity each spectrum channel reads across the renewal.
    int used[FFT_NUM_CHANNELS];
    for (int k = 0; k < FFT_NUM_CHANNELS; ++k) {
        used[k] = -1;
        for (int q = 0; q < Q_NUM; ++q) {
            // Without the null test, a channel that is switched off would match a quantity without
            // a pointer, and would come back to life if that quantity gets one in the renewal.
            if (mChannelPointer[k] != nullptr && mChannelPointer[k] == mQuantityPointer[q]) {
                used[k] = q;
            }
        }
    }
    deleteReadePointers();
    createReadPointers();
    // The shifts belong to the pointers just deleted, so the new ones need them again.
    shiftReadPointer();
    for (int k = 0; k < FFT_NUM_CHANNELS; ++k) {
        mChannelPointer[k] = used[k] >= 0 ? mQuantityPointer[used[k]] : nullptr;
    }
}

// Moves the pointers to the write position and then applies the shift with which one quantity's
// ring can stand in for another's. The shift depends on system type and rotation direction, which
// is why a change of either must pass through here.
void ChannelFft::shiftReadPointer()
{
    // Only this module's own pointers move.
    mRbListFloat.setReaderToWriter();
    mRbListEqt.setReaderToWriter();
    const auto rotation = static_cast<EnumRotationDirection>(params().RotationDirection);
    // A twelfth of a period is 30 degrees of the fundamental, so 120 degrees, for example, are 4
    // of these steps.
    const int twelfth = static_cast<int>(mPeriodValues.mTwelfthPeriod);
    for (int q = 0; q < Q_NUM; ++q) {
        if (mQuantityPointer[q] != nullptr) {
            mQuantityPointer[q]->shiftReference(MeasType::getAliasShift(kQuantityRing[q], systemType(), rotation, twelfth));
        }
    }
}

// ---- inputs ----

void ChannelFft::calculateCurrentModule(const XtqInput<unsigned int, Quality>& input)
{
    // Module 0 is the fallback: it is selected when there is no record, when the value index is
    // negative and when it lies beyond the record.
    unsigned int value = 0;
    if (input.mXtq && input.mValueIndex >= 0) {
        if (static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
            value = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
            // Re-arms the error message below, which is otherwise given once for a run of bad
            // indices and not for each of them.
            mCurrentModuleIndexReported = false;
        } else if (!mCurrentModuleIndexReported) {
            // Taken as a message without record.
            TRACK_ERROR("currentModule: value index " << input.mValueIndex << " outside the record of "
                                                      << input.mXtq->getNumberOfValues()
                                                      << " values, current module 0 selected");
            mCurrentModuleIndexReported = true;
        }
    }
    // Selected before the pointers are renewed, because the ring names and the decision whether
    // currents are read at all come from the selector.
    mCurrentModulSelector.setSelectedCurrentModule(static_cast<EnumReferenceCurrentModule>(value));
    const bool currents = mCurrentModulSelector.isCurrentCalculationActive();
    reInitializeReadPointers();
    // Current channels that a system type computes follow the selection.
    const int phases = SystemTypeUtils::getNumPhases(params().SystemType);
    // Both 3 and 4 phases have three phase currents; the fourth is the neutral and is handled
    // separately below.
    const int currentCount = phases == 1 ? 1 : (phases == 2 ? 2 : (phases >= 3 ? 3 : 0));
    for (int k = 0; k < 3; ++k) {
        // The renewal brings back only channels that were in use, so currents that were off before
        // have to be assigned explicitly here.
        mChannelPointer[FFT_I1 + k] = (currents && k < currentCount) ? mQuantityPointer[Q_I1 + k] : nullptr;
    }
    mChannelPointer[FFT_IN] = (currents && phases == 4) ? mQuantityPointer[Q_IN] : nullptr;
}

// Processes one window from start to finish. It returns early without a record, when the window is
// already overwritten and when it is lost during the calculation; in these cases markFilled is not
// reached.
void ChannelFft::calculateTrigger(
    const XtqInput<unsigned int, Quality>& input, XtqContainer& outHarm_u1n, XtqContainer& outHarm_u2n,
    XtqContainer& outHarm_u3n, XtqContainer& outHarm_u12, XtqContainer& outHarm_u23, XtqContainer& outHarm_u31,
    XtqContainer& outHarm_i1, XtqContainer& outHarm_i2, XtqContainer& outHarm_i3, XtqContainer& outInt_harm_grp_u1n,
    XtqContainer& outInt_harm_grp_u2n, XtqContainer& outInt_harm_grp_u3n, XtqContainer& outInt_harm_grp_u12,
    XtqContainer& outInt_harm_grp_u23, XtqContainer& outInt_harm_grp_u31, XtqContainer& outInt_harm_grp_i1,
    XtqContainer& outInt_harm_grp_i2, XtqContainer& outInt_harm_grp_i3, XtqContainer& outPhi_u1n,
    XtqContainer& outPhi_u2n, XtqContainer& outPhi_u3n, XtqContainer& outPhi_u12, XtqContainer& outPhi_u23,
    XtqContainer& outPhi_u31, XtqContainer& outPhi_i1, XtqContainer& outPhi_i2, XtqContainer& outPhi_i3,
    XtqContainer& outHarm_complex, XtqContainer& outOut, XtqContainer& outPhasorangle,
    XtqContainer& outH1_zero_crossing, XtqContainer& outRms1_2_sync, XtqContainer& outOut_qdr1,
    XtqContainer& outOut_qdr2, XtqContainer& outOut_qdr3, XtqContainer& outOut_qdr4,
    XtqContainer& outMains_signalling)
{
    Ports ports;
    const struct
    {
        int channel;
        XtqContainer* harmonics;
        XtqContainer* interharmonics;
        XtqContainer* phases;
    } spectra[] = {
        {OUT_U1N, &outHarm_u1n, &outInt_harm_grp_u1n, &outPhi_u1n},
        {OUT_U2N, &outHarm_u2n, &outInt_harm_grp_u2n, &outPhi_u2n},
        {OUT_U3N, &outHarm_u3n, &outInt_harm_grp_u3n, &outPhi_u3n},
        {OUT_U12, &outHarm_u12, &outInt_harm_grp_u12, &outPhi_u12},
        {OUT_U23, &outHarm_u23, &outInt_harm_grp_u23, &outPhi_u23},
        {OUT_U31, &outHarm_u31, &outInt_harm_grp_u31, &outPhi_u31},
        {OUT_I1, &outHarm_i1, &outInt_harm_grp_i1, &outPhi_i1},
        {OUT_I2, &outHarm_i2, &outInt_harm_grp_i2, &outPhi_i2},
        {OUT_I3, &outHarm_i3, &outInt_harm_grp_i3, &outPhi_i3},
    };
    // The table above keeps the three ports of a channel together, so that a spectrum cannot end
    // up with the phases of another; here they are sorted into arrays indexed by output channel.
    for (const auto& row : spectra) {
        ports.harmonics[row.channel] = row.harmonics;
        ports.interharmonics[row.channel] = row.interharmonics;
        ports.phases[row.channel] = row.phases;
    }
    ports.complex = &outHarm_complex;
    ports.zeroCrossing = &outH1_zero_crossing;
    ports.sync = &outRms1_2_sync;
    ports.quadrant[0] = &outOut_qdr1;
    ports.quadrant[1] = &outOut_qdr2;
    ports.quadrant[2] = &outOut_qdr3;
    ports.quadrant[3] = &outOut_qdr4;
    ports.mainsSignalling = &outMains_signalling;
    // Out and Phasorangle are emitted by the module itself.
    (void)outOut;
    (void)outPhasorangle;
    if (!input.mXtq) {
        // The RMS module always sends a record; without one there is no window.
        TRACK_ERROR("trigger without record, no window");
        return;
    }
    mWindowTime = input.mXtq->getTimestamp();
    mWindowQuality = input.mXtq->getQualityFlags();
    // A shorter record leaves the missing words as they were.
    const quint32 words = std::min<quint32>(input.mXtq->getNumberOfValues(), kTriggerWords);
    for (quint32 i = 0; i < words; ++i) {
        mTriggerWords[i] = input.mXtq->getValue(i);
    }
    for (int k = 0; k < 3; ++k) {
        // Words 7 to 9 carry sines as float bits. Outside -1 to 1 the arcsine is NaN, which would
        // spread into the phase angles, so such a value gives an angle of 0. A sine of 0.5 gives
        // 30 degrees.
        const float s = floatOfWord(mTriggerWords[7 + k]);
        mAdjustAngle[k] = std::isfinite(s) && std::fabs(s) <= 1.0f ? std::asin(s) * kRadToDeg : 0.0f;
    }

    // Comes before the window checks, which depend on the window length and the sampling rate.
    getNewConfiguration();
    // A trigger taken a ring too late finds its window written over: it is
    // skipped, not calculated from newer samples.
    mHold.set(static_cast<int>((mTriggerWords[0] + mWindowSamples) % kRingSize));
    if (!windowInRings()) {
        noteOverwrittenWindow();
        return;
    }
    if (mLossPending) {
        // Marks the first window after a loss. It has to happen before bindOutputs, which copies
        // the quality into the records.
        mWindowQuality |= QualityFlags::ModuleInterval_Incomplete;
    }
    bindOutputs(ports);
    fftCalculation();
    // windowInRings has cleared this flag, so if it is set here the samples were overwritten while
    // the calculation was reading them. The results are then a mixture of old and new samples and
    // are not marked as filled.
    if (mWindowLost) {
        noteOverwrittenWindow();
        return;
    }
    // Cleared only after a complete calculation: if the window meant to carry the incomplete flag
    // is lost itself, the next one takes it over.
    mLossPending = false;
    mLoss.intact(samplewindow::nanoseconds(mWindowTime));
    markFilled(ports);
    mWindowSeen = true;
    // Writes the stored parameters only after a change, not with each window.
    if (mNonVolatile.getChangedFlag()) {
        mNonVolatile.writeParameters();
        mNonVolatile.setChangedFlag(false);
    }
}

// Fetches the records to be written and stamps them with the window's time and quality. The six
// spectrum channels with ports are mapped onto the nine output channels, so which voltage ports
// are served depends on that mapping; a port that yields no record is passed over.
void ChannelFft::bindOutputs(const Ports& ports)
{
    for (int k = 0; k < 6; ++k) {
        const int out = getOutChannelFromFfTChannel(static_cast<FFT_Channel>(k));
        mHarmVtq[k] = ports.harmonics[out]->getVtq();
        mIharmVtq[k] = ports.interharmonics[out]->getVtq();
        mPhiVtq[k] = ports.phases[out]->getVtq();
    }
    mComplexCtq = ports.complex->getCtq();
    mZeroCrossingItq = ports.zeroCrossing->getItq();
    mSyncItq = ports.sync->getItq();
    mMainsSignallingVtq = ports.mainsSignalling->getVtq();

    for (int k = 0; k < 6; ++k) {
        for (const VtqPointer& r : {mHarmVtq[k], mPhiVtq[k], mIharmVtq[k]}) {
            if (r) {
                r->setTimestamp(mWindowTime);
                r->setQuality(mWindowQuality);
            }
        }
    }
    // Needs no null test, unlike the loop above: the constructor creates these three records.
    for (const VtqPointer& r : {mHarmVtq[FFT_IN], mPhiVtq[FFT_IN], mIharmVtq[FFT_IN]}) {
        r->setTimestamp(mWindowTime);
        r->setQuality(mWindowQuality);
    }
    if (mComplexCtq) {
        mComplexCtq->setTimestamp(mWindowTime);
        mComplexCtq->setQuality(ExtendedQuality(mWindowQuality));
    }
    if (mZeroCrossingItq) {
        mZeroCrossingItq->setTimestamp(mWindowTime);
        mZeroCrossingItq->setQuality(mWindowQuality);
    }
    // The synchronisation record keeps time stamp 0; its quality is the
    // window's, so that the RMS module's acceptance masks see a bad window
    // (the phases without voltage are added by the window calculation).
    if (mSyncItq) {
        mSyncItq->setQuality(mWindowQuality);
    }
    if (mMainsSignallingVtq) {
        mMainsSignallingVtq->setTimestamp(mWindowTime);
        mMainsSignallingVtq->setQuality(mWindowQuality);
    }
}

// Records how far the writer has moved on from a window's start. The closer this gets to the ring
// size, the nearer the window was to being overwritten; the largest value is kept for the trace in
// the destructor.
void ChannelFft::measureReadDistance(int windowStart)
{
    if (mQualityPointer == nullptr) {
        return;
    }
    const int written = mQualityPointer->getInterface()->writePosition();
    if (written < 0) {
        return;
    }
    // Wrapping handles a writer that has passed the ring's end: written to 100 with a window start
    // 200 before the end gives a distance of 300.
    const int distance = rbdetail::wrap(static_cast<long long>(written) - windowStart, kRingSize);
    mLargestReadDistance = std::max(mLargestReadDistance, distance);
}

// Decides whether the ring still holds the samples the trigger meant. An overwritten position
// carries a time one ring later, so the last sample's time must lie within half a ring of the
// window's time. Only then is the order of the whole window checked. Without a quality pointer
// there are no times to compare and the window is accepted.
bool ChannelFft::windowInRings()
{
    mWindowLost = false;
    if (mQualityPointer == nullptr) {
        return true;
    }
    const int start = static_cast<int>(mTriggerWords[0] % kRingSize);
    mQualityPointer->setPos(start);
    // The offset leads from the first sample to the last, whose time is compared with the
    // window's.
    mQualityPointer->setPosOffset(mWindowSamples - 1);
    const Timespec32 last = mQualityPointer->current()->mTime;
    const double rate = static_cast<double>(mPeriodValues.mSamplesPerPeriod) * mPeriodValues.mFrequency;
    // With 360 samples per period at 50 Hz the rate is 18000 per second, so a ring of 36000
    // samples would span 2 s and the limit would be 1 s. A rate of 0 gives a limit of 0, which no
    // lag can fall below, and the window is refused.
    const double halfRing = rate > 0.0 ? 0.5 * kRingSize / rate : 0.0;
    // Seconds and nanoseconds are subtracted separately: a full epoch time in a double would lose
    // the last digits of the nanoseconds.
    const double lag = (static_cast<double>(mWindowTime.tv_sec) - last.tv_sec)
                       + 1e-9 * (static_cast<double>(mWindowTime.tv_nsec) - last.tv_nsec);
    // The whole window, not its last sample only: a trigger taken almost a
    // ring late finds the window's first part written over while its end is
    // still there.
    return std::fabs(lag) < halfRing &&
           samplewindow::inWritingOrder(mQualityPointer, start, static_cast<int>(mWindowSamples), mWindowFirstTime);
}

// Checks again after windowInRings has passed the window. The writer moves forward through the
// ring and reaches the window's first sample before the others, so an unchanged time there shows
// that the rest has not been overwritten either. Moves the quality pointer back to the window's
// start.
bool ChannelFft::windowStillInRings()
{
    if (mQualityPointer == nullptr) {
        return true;
    }
    mQualityPointer->setPos(static_cast<int>(mTriggerWords[0] % kRingSize));
    const Timespec32 first = mQualityPointer->current()->mTime;
    return first.tv_sec == mWindowFirstTime.tv_sec && first.tv_nsec == mWindowFirstTime.tv_nsec;
}

// Counts the window as lost, with a text telling how late the module is, and leaves a mark for the
// next window.
void ChannelFft::noteOverwrittenWindow()
{
    // How far behind: the samples now at the window's start against the
    // window's time.
    std::string behind = "a ring or more";
    if (mQualityPointer != nullptr) {
        mQualityPointer->setPos(static_cast<int>(mTriggerWords[0] % kRingSize));
        const double rate = static_cast<double>(mPeriodValues.mSamplesPerPeriod) * mPeriodValues.mFrequency;
        // Time from the first sample of a window to its last, in nanoseconds: 3600 samples at
        // 18000 per second give 3599 / 18000 s, about 199.9 ms. It is needed because the sample
        // read is the window's first, while the window's time belongs to its end.
        const double span = rate > 0.0 ? (mWindowSamples - 1) / rate * 1e9 : 0.0;
        // For an untouched window this comes to about 0; if the start holds samples one ring
        // newer, it comes to the duration of the ring. The division below cuts it to whole
        // milliseconds.
        const std::int64_t ns = samplewindow::nanoseconds(mQualityPointer->current()->mTime)
                                + static_cast<std::int64_t>(span) - samplewindow::nanoseconds(mWindowTime);
        behind = std::to_string(ns / 1000000) + " ms";
    }
    mLoss.lost(samplewindow::nanoseconds(mWindowTime),
               "window at ring position " + std::to_string(mTriggerWords[0] % kRingSize) + ", the module " +
                   behind + " behind the acquisition");
    mLossPending = true;
}

// ---- registration ----

OX_REGISTER_MOCA_CLASS(ChannelFft);

namespace fftmodule {

// Returns the number of classes registered: 1, or 0 if the factory answers with a negative value.
int registerFftModuleClasses()
{
    return mocafactory::registerMoCaClass<ChannelFft>("ChannelFft") >= 0 ? 1 : 0;
}

} // namespace fftmodule
