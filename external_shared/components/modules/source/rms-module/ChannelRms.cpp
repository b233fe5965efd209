/*
 * Turns notices of sample blocks into RMS, power, unbalance, frequency and quality results.
 * calculate_samples checks a notice, calculateSamples cuts its block into steps that end where a
 * window scheduler has an event, and the calculations fed by these steps lead to the send methods
 * when their windows close. The readers follow mRingPos, which is also where the next notice is
 * expected; a notice elsewhere, an overwritten block or a scheduler error restarts the windows and
 * marks the next published values incomplete. A new configuration is applied before a block is
 * calculated, not within it.
 */
#include "ChannelRms.h"

#include "CoreSystemInterface.h"
#include "DroppedDeliveries.h"
#include "ErrorManagement.h"
#include "GlobalParameters.h"
#include "MoCaFactory.h"
#include "RmsModule.h"
#include "SystemTypeUtils.h"

#include <QThread>

#include <algorithm>

#include <cstring>

namespace {

const char* const kTrackName = "channel.Rms";

// The sync point of the half-period windows of each sample channel (-1: the
// channel has no own half-period window).
constexpr int kSyncPointOfChannel[ChannelRms::kNumSampleChannels] = {0, 1, 2, -1, 0, 1, 2, -1, -1, 3, 4, 5};

// Neighbouring sync points are two bits apart, so sync point 3 has the first open bit shifted by
// 6. A negative sync point must not get here, since the shift would be undefined; callers test for
// it first.
std::uint32_t halfOpenMask(int syncPoint)
{
    return ChannelRms::kEventHalfOpen0 << (2 * syncPoint);
}

std::uint32_t halfCloseMask(int syncPoint)
{
    return ChannelRms::kEventHalfClose0 << (2 * syncPoint);
}

// The cast comes before the multiplication so that the product is formed in 64 bits even where
// tv_sec is a 32-bit type.
std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Equal times count as not later, which lets sendTick emit a tick that falls exactly on the time
// of a step's last sample.
bool notLater(const timespec& a, const timespec& b)
{
    return nanoseconds(a) <= nanoseconds(b);
}

// The copy through memcpy keeps the bit pattern without breaking the aliasing rules; 1.0f gives
// 0x3F800000, not the integer 1.
std::uint32_t floatBits(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

} // namespace

// Each row holds the channels of a calculation's two readers. The first twelve rows name one
// channel twice, and the RMS calculations use only the first entry. The last eight pair channels 0
// to 3 with 4 to 7 for the power calculations, twice over, because shiftReadPointer moves the
// first reader of the second set a quarter period back.
const int ChannelRms::sRbSelect[kNumRbSelect][2] = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9},
    {10, 10}, {11, 11}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
};
// The position in this table is also the sync point of the calculation: entry 3 reads channel 9,
// whose sync point in kSyncPointOfChannel is 3 as well. Reordering one table without the other
// would pair samples with foreign windows.
const int ChannelRms::sH2_RbSelect[kNumH2Calcs] = {0, 1, 2, 9, 10, 11};
// Rows are phases, the first three for voltages and the last three for currents; columns are the
// three calculations of a group. The columns are equal because the calculations differ by their
// reader shifts, not by their channels.
const int ChannelRms::sUnbRbSelect[6][3] = {
    {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6},
};

ChannelRms::ChannelRms(QObject* parent)
    : ChannelBaseRms(kTrackName, parent),
      mMeasIntervall(kTrackName),
      mMeasIntervallUnsync(kTrackName),
      mMeasIntervallRms1_2(kTrackName),
      mRbListFloat(QString::fromLatin1(kTrackName)),
      mRbListEqt(QString::fromLatin1(kTrackName))
{
    setObjectName(QString::fromLatin1(kTrackName));
    for (auto& c : mRmsCalc) {
        c.initTrack(kTrackName);
    }
    for (auto& c : mPowerCalc) {
        c.initTrack(kTrackName);
    }
    for (auto& c : mUnbCalc) {
        c.initTrack(kTrackName);
    }
    for (auto& c : mH2Calc) {
        c.initTrack(kTrackName);
    }
    mFreqCalc.initTrack(kTrackName);
    for (auto& c : mQualityCalc) {
        c.initTrack(kTrackName);
    }
    // Going by its use in calculateRms1_2_sync, this mask lists the flags that refuse a sync
    // point: one common bit is enough to skip it. A phase-to-phase point names both of its phases,
    // so an interruption of U1 stops U1N, U12 and U31 but leaves U23 in step.
    mSyncAcceptMask[SyncU1N] = QualityFlags::AdcDevReadError | QualityFlags::VoltageInterruptU1;
    mSyncAcceptMask[SyncU2N] = QualityFlags::AdcDevReadError | QualityFlags::VoltageInterruptU2;
    mSyncAcceptMask[SyncU3N] = QualityFlags::AdcDevReadError | QualityFlags::VoltageInterruptU3;
    mSyncAcceptMask[SyncU12] =
        QualityFlags::AdcDevReadError | QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU2;
    mSyncAcceptMask[SyncU23] =
        QualityFlags::AdcDevReadError | QualityFlags::VoltageInterruptU2 | QualityFlags::VoltageInterruptU3;
    mSyncAcceptMask[SyncU31] =
        QualityFlags::AdcDevReadError | QualityFlags::VoltageInterruptU1 | QualityFlags::VoltageInterruptU3;
    // These are starting values for the time until configureChannel sets the configured frequency
    // and factors.
    mPeriodValues.setSystemFrequency(SysFreq50Hz, 1, 1);
    mRms1_2 = std::make_shared<Rms1_2Xtq>(1, 1);
    createReadPointers();
}

ChannelRms::~ChannelRms()
{
    deleteReadPointers();
    QThread* own = thread();
    // The wait is left out when the destructor runs in the channel's own thread, which cannot wait
    // for its own end, and is limited to one second otherwise.
    if (own != nullptr && own != QThread::currentThread() && own->isRunning()) {
        own->wait(1000);
    }
}

// ---- life cycle and configuration ----

bool ChannelRms::initialize()
{
    if (!ChannelBaseRms::initialize()) {
        TRACK_ERROR(getName() << ": initialisation failed");
        return false;
    }
    // The configuration has to be in place before initCalculation, which reads from it whether
    // half-period and H2 windows are wanted and whether a current module is active.
    getNewConfiguration();
    initCalculation();
    mLoss.setWhat(std::string(getFullName().constData()) + ": blocks");
    return true;
}

void ChannelRms::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelRms::getNewConfiguration()
{
    applyConfigurationIfNew();
}

int ChannelRms::applyConfigurationIfNew()
{
    // Returns 0 without touching anything when there is nothing new. This runs at each block
    // notice, so the idle path has to stay this short.
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return 0;
    }
    // The parameters are taken over first because configureChannel, checkParameters and the global
    // values below all read them through params().
    applyNewConfiguration();
    configureChannel();
    checkParameters();
    GlobalParameters* globals = GlobalParameters::getInstance();
    globals->updateInteger(QStringLiteral("rms.SystemType"), params().SystemType);
    globals->updateInteger(QStringLiteral("rms.SystemFrequency"), params().SystemFrequency);
    globals->updateInteger(QStringLiteral("rms.oscFactor"), static_cast<std::int32_t>(params().oscFactor));
    globals->updateInteger(QStringLiteral("rms.decimationRate"), static_cast<std::int32_t>(params().decimationRate));
    // The voltage published is the member as configureChannel left it, after the system type was
    // considered, and not the raw parameter.
    globals->updateFloat(QStringLiteral("rms.nominal.volt"), mNomVoltagePhN);
    getChannelTriggerContainerInterface();
    return 1;
}

void ChannelRms::configureChannel()
{
    const CaConfigParamsRms& p = params();
    const int type = p.SystemType;

    // The module choice comes first: the shape of the half-period record, the ring names and the
    // set of readers created further down all depend on whether current calculation is active.
    mCurrentModulSelector.setCurrentModuleConfig(static_cast<EnumReferenceCurrentModule>(p.RmsCurrentModule));
    currentModuleChanged();
    // A second voltage row exists only with CalculateH2; finishRms1_2Record turns its values into
    // ratios to the first row. Without an active current module the record has no current part.
    mRms1_2 = std::make_shared<Rms1_2Xtq>(mCurrentModulSelector.isCurrentCalculationActive() ? 1 : 0,
                                          p.CalculateH2 ? 2 : 1);
    // Must run before the windows and reader shifts are set up, because their lengths are taken
    // from the sample counts that mPeriodValues derives here.
    mPeriodValues.setSystemFrequency(static_cast<EnumSysFreq>(p.SystemFrequency), static_cast<int>(p.oscFactor),
                                     static_cast<int>(p.decimationRate));

    mNomVoltagePhN = p.NomVoltagePhaseToNeutral;
    mNomVoltagePhPh = p.NomVoltage;
    SystemTypeUtils::getNominalVoltages(type, mNomVoltagePhN, mNomVoltagePhPh);

    const std::uint32_t e = mPeriodValues.mSamplesPerPeriod;
    // All six sync points share one scheduler but have their own open and close bits. With 240
    // samples per period it is given 120 and 240 as lengths.
    if (halfPeriodsEnabled()) {
        std::uint32_t open[kNumSyncPoints];
        std::uint32_t close[kNumSyncPoints];
        for (int i = 0; i < kNumSyncPoints; ++i) {
            open[i] = halfOpenMask(i);
            close[i] = halfCloseMask(i);
        }
        mMeasIntervallRms1_2.config(e / 2, e, kNumSyncPoints, open, close, MeasIntervall::SyncAbsoluteNearest);
    } else {
        mMeasIntervallRms1_2.config(0, 0, 0, nullptr, nullptr, MeasIntervall::SyncOff);
    }

    // Adjust mode sets the limits to 0, so that small readings are not held against a threshold
    // while the device is being adjusted.
    if (p.AdjustMode) {
        mZeroLimitUphN = mZeroLimitUphPh = mZeroLimitI = 0.0f;
        mZeroLimitUnbVoltage = mZeroLimitUnbCurrent = 0.0f;
        mZeroLimitPowerPhase = mZeroLimitPowerSystem = 0.0f;
    } else {
        // The limits are fractions of the nominal values: a factor of 0.01 at 230 V gives 2.3 V.
        // They are built on the nominal voltages, so they have to follow the getNominalVoltages
        // call.
        mZeroLimitUphN = p.ZeroPointSupressionVoltage * mNomVoltagePhN;
        mZeroLimitUphPh = p.ZeroPointSupressionVoltage * mNomVoltagePhPh;
        mZeroLimitI = p.ZeroPointSupressionCurrent * p.NomCurrent;
        mZeroLimitUnbVoltage = p.ZeroPointSupressionVoltageUnsymetry * mNomVoltagePhN;
        mZeroLimitUnbCurrent = p.ZeroPointSupressionCurrentUnsymetry * p.NomCurrent;
        // The power limit multiplies nominal voltage, nominal current and factor: 230 V, 5 A and
        // 0.01 give 11.5 per phase. The system limit scales that by the phases, 23 for type 2 and
        // 34.5 for types other than 1 and 2.
        mZeroLimitPowerPhase = mNomVoltagePhN * p.NomCurrent * p.ZeroPointSupressionPower;
        const float phases = type == 1 ? 1.0f : (type == 2 ? 2.0f : 3.0f);
        mZeroLimitPowerSystem = mZeroLimitPowerPhase * phases;
    }

    // Only the value 200 sets up these two schedulers; the other branch reports the parameter and
    // configures neither of them.
    if (p.ChannelInterval == 200) {
        const std::uint32_t w = mPeriodValues.mWindowSamples;
        const std::uint32_t mainOpen = kEventMainOpen;
        const std::uint32_t mainClose = kEventMainClose;
        const std::uint32_t unsyncOpen = kEventUnsyncOpen;
        const std::uint32_t unsyncClose = kEventUnsyncClose;
        mMeasIntervall.config(w, w, 1, &mainOpen, &mainClose, MeasIntervall::SyncAbsoluteOverlap);
        // Same length and mode as the main window, but with event bits of its own. utcSync moves
        // only the main scheduler, so this one runs on without being pulled to the clock.
        mMeasIntervallUnsync.config(w, w, 1, &unsyncOpen, &unsyncClose, MeasIntervall::SyncAbsoluteOverlap);
    } else {
        ErrorManagement::Error(ErrorTypeStop, ErrorCodeInvalidParameter, QStringLiteral(__FILE__), __LINE__,
                               "Invalid Rms10/12 Meas-Intervall");
    }

    // The half-period windows of UNE and IN follow the sync channel. A sync
    // channel outside 0 to 5 (reported by checkParameters) gives them no
    // events instead of shifting into other event bits. They are assigned
    // again only when the sync channel changed: assigning resets their
    // windows, and a window that then closes finds none open (a
    // state-machine error that restarts every calculation off the grid).
    const int d = p.SynchChannel;
    if (d != mNeutralSyncChannel) {
        const bool validSync = d >= 0 && d < kNumSyncPoints;
        const std::uint32_t neutralOpen = validSync ? halfOpenMask(d) : 0u;
        const std::uint32_t neutralClose = validSync ? halfCloseMask(d % 3) : 0u;
        mRmsCalc[RMS_UN].configRmsCalculationVariants(neutralOpen, neutralClose, BaseCalculation::Variant1);
        mRmsCalc[RMS_IN].configRmsCalculationVariants(neutralOpen, neutralClose, BaseCalculation::Variant1);
        mNeutralSyncChannel = d;
    }

    // H2 calculations work on half-period windows, hence half the samples. The lower bound of 1
    // keeps a count of 0 from reaching them when the period has fewer than two samples.
    for (auto& c : mH2Calc) {
        c.setSamplesPerPeriod(e / 2 > 0 ? e / 2 : 1);
    }

    // The new read pointers stand where the next notice is expected: a
    // notice elsewhere (blocks never noticed while the configuration
    // changed, the notice input re-wired off and on) restarts the
    // calculation there and flags what comes next, as at any other jump.
    reInitializeReadPointers();
    positionReadPointers(static_cast<int>(mRingPos));

    // Forcing the neutral voltage measurement takes effect only in a full three-phase system; in
    // others the parameter is ignored.
    configMeasType(p.VoltageChannel4, p.CurrentChannel4, p.MeasprincipleUne == 1, p.MeasprincipleIn == 1,
                   p.ForceUnMeasurement && SystemTypeUtils::isFullThreePhaseSystem(type), systemType());

    // Record and flags are cleared together. If flags were left set, a record with reset values
    // could count as complete and be sent.
    mRms1_2->resetStates();
    for (bool& f : mRms1_2Calculated) {
        f = false;
    }
    sendNominalValues();
    // Until the half-period windows follow the zero crossings the record is
    // marked as coming from a restarted module.
    mRms1_2->setQuality(mRms1_2Synchronized ? QualityFlags::Ok : QualityFlags::ModuleReset);
}

void ChannelRms::checkParameters()
{
    // The checks only write to the log. A value out of range stays in use, so code that indexes or
    // shifts by it needs its own guard, as the neutral windows in configureChannel have.
    const CaConfigParamsRms& p = params();
    if (p.SystemType < 1 || p.SystemType > 12) {
        TRACK_ERROR("illegal SystemType");
    }
    if (p.SystemFrequency > 1) {
        TRACK_ERROR("illegal System Frequency");
    }
    if (p.SynchChannel > 5) {
        TRACK_ERROR("illegal SynchChannel");
    }
}

void ChannelRms::initCalculation()
{
    // Variant0 carries the 10/12-period window and Variant1 the half-period window, so one
    // calculation sums both from the same samples.
    const bool half = params().CalculateRms1_2;
    const bool h2 = params().CalculateH2;
    const bool currents = mCurrentModulSelector.isCurrentCalculationActive();

    for (int ch : {RMS_U1N, RMS_U2N, RMS_U3N, RMS_UN, RMS_U12, RMS_U23, RMS_U31}) {
        mRmsCalc[ch].configRmsCalculationVariants(kEventMainOpen, kEventMainClose, BaseCalculation::Variant0);
        // Channels marked -1 in the table get no half-period window here. RMS_UN is one of them;
        // its window depends on the configured sync channel and is assigned in configureChannel.
        const int sp = kSyncPointOfChannel[ch];
        if (half && sp >= 0) {
            mRmsCalc[ch].configRmsCalculationVariants(halfOpenMask(sp), halfCloseMask(sp), BaseCalculation::Variant1);
        }
    }
    // Cleared before the test so that it tells the truth when no module is active:
    // currentModuleChanged reads it to decide whether windows still have to be assigned once a
    // module appears.
    mCurrentCalculationsAssigned = false;
    if (currents) {
        assignCurrentCalculations();
    }
    // Here k is calculation and sync point at once, which works because sH2_RbSelect lists the
    // channels in the order of their sync points.
    if (h2) {
        for (int k = 0; k < kNumH2Calcs; ++k) {
            mH2Calc[k].configRmsCalculationVariants(halfOpenMask(k), halfCloseMask(k), BaseCalculation::Variant0);
        }
    }
    for (int k = 0; k < 3; ++k) {
        mUnbCalc[k].configRmsCalculationVariants(kEventMainOpen, kEventMainClose, BaseCalculation::Variant0);
    }
    // Quality is gathered over windows driven by the same event bits as the values, one
    // calculation for each kind of window, so the flags sent cover the samples that the values
    // were made from.
    mQualityCalc[QualityUnsync].configRmsCalculationVariants(kEventUnsyncOpen, kEventUnsyncClose,
                                                             BaseCalculation::Variant0);
    mQualityCalc[QualityMain].configRmsCalculationVariants(kEventMainOpen, kEventMainClose, BaseCalculation::Variant0);
    for (int i = 0; i < kNumSyncPoints; ++i) {
        mQualityCalc[QualityHalf0 + i].configRmsCalculationVariants(halfOpenMask(i), halfCloseMask(i),
                                                                    BaseCalculation::Variant0);
    }
    mFreqCalc.configRmsCalculationVariants(kEventFreqOpen, kEventFreqClose, BaseCalculation::Variant0);
}

void ChannelRms::assignCurrentCalculations()
{
    // Used both at the start and when a module becomes active later, which is why it reads the
    // parameters itself. The voltage calculations are left alone, so their open windows go on
    // undisturbed.
    const bool half = params().CalculateRms1_2;
    for (int ch : {RMS_I1, RMS_I2, RMS_I3, RMS_IN, RMS_IPE}) {
        mRmsCalc[ch].configRmsCalculationVariants(kEventMainOpen, kEventMainClose, BaseCalculation::Variant0);
        const int sp = kSyncPointOfChannel[ch];
        if (half && sp >= 0) {
            mRmsCalc[ch].configRmsCalculationVariants(halfOpenMask(sp), halfCloseMask(sp), BaseCalculation::Variant1);
        }
    }
    for (auto& c : mPowerCalc) {
        c.configRmsCalculationVariants(kEventMainOpen, kEventMainClose, BaseCalculation::Variant0);
    }
    // Unbalance calculations 0 to 2 belong to the voltages and are assigned in initCalculation;
    // those from 3 on belong to the currents.
    for (int k = 3; k < kNumUnbCalcs; ++k) {
        mUnbCalc[k].configRmsCalculationVariants(kEventMainOpen, kEventMainClose, BaseCalculation::Variant0);
    }
    mCurrentCalculationsAssigned = true;
}

void ChannelRms::getChannelTriggerContainerInterface()
{
    if (mCoreSystem == nullptr) {
        return;
    }
    // The lookup only decides whether a message is logged; its result is not kept and the
    // configuration goes on either way.
    if (mCoreSystem->getChannelByName(params().triggerContainerChannel) == nullptr) {
        TRACK_INFO("ChannelTriggerContainer not available");
    }
}

std::array<float, 4> ChannelRms::getNominalValues() const
{
    // The order is part of the output record: frequency, phase-to-neutral voltage, phase-to-phase
    // voltage, current.
    return {RmsUtils::SysfreqToFloat(static_cast<EnumSysFreq>(params().SystemFrequency)), mNomVoltagePhN,
            mNomVoltagePhPh, params().NomCurrent};
}

QString ChannelRms::getRingbuffer(MeasType::rmsEnum channel)
{
    // The name depends on the system type as well as on the active module, since the channel is
    // first mapped to the one that is really sampled. When either changes, the readers have to be
    // created again.
    const MeasType::rmsEnum adc = MeasType::getAdcChannel(channel, systemType());
    return mCurrentModulSelector.getRingbufferName(static_cast<RingbufferNamesIndex>(adc));
}

// ---- read pointers ----

void ChannelRms::createReadPointers()
{
    // Without an active current module, entries that need currents are skipped and get no reader.
    // Code that walks these arrays therefore has to expect null pointers.
    const bool currents = mCurrentModulSelector.isCurrentCalculationActive();
    auto create = [this](int channel) {
        return mRbListFloat.createReadPointer(getRingbuffer(static_cast<MeasType::rmsEnum>(channel)), kRingSize,
                                              kRingReserve);
    };
    for (int i = 0; i < kNumRbSelect; ++i) {
        // The entries from kNumRmsCalcs on are powers, which need a current too and so are left
        // out together with the plain current channels.
        const bool currentEntry = (i >= RMS_I1 && i <= RMS_IPE) || i >= kNumRmsCalcs;
        if (!currents && currentEntry) {
            continue;
        }
        mRbPointer[i][0] = create(sRbSelect[i][0]);
        if (i < kNumRmsCalcs) {
            mRmsCalc[i].setPointers(mRbPointer[i][0]);
        } else {
            mRbPointer[i][1] = create(sRbSelect[i][1]);
            mPowerCalc[i - kNumRmsCalcs].setPointers(mRbPointer[i][0], mRbPointer[i][1]);
        }
    }
    if (params().CalculateH2) {
        for (int k = 0; k < kNumH2Calcs; ++k) {
            mH2Pointer[k] = create(sH2_RbSelect[k]);
            mH2Calc[k].setPointers(mH2Pointer[k]);
        }
    }
    // Each calculation gets three readers of its own, one per phase, although all calculations of
    // a group read the same rings. shiftReadPointer then gives each set other offsets, which
    // shared readers could not hold.
    for (int group = 0; group < 2; ++group) {
        if (group == 1 && !currents) {
            break;
        }
        for (int phase = 0; phase < 3; ++phase) {
            const int row = 3 * group + phase;
            for (int k = 0; k < 3; ++k) {
                mUnbPointer[3 * group + k][phase] = create(sUnbRbSelect[row][k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            RB_ReadPointer<float>* const* ph = mUnbPointer[3 * group + k];
            mUnbCalc[3 * group + k].setPointers(ph[0], ph[1], ph[2]);
        }
    }
    // The sample-quality ring has a reader for each purpose. Those for step time and clock sync
    // are moved about freely with setPos; sharing one with a calculation would throw that
    // calculation off its place.
    for (auto& pointer : mEqtPointer) {
        pointer = mRbListEqt.createReadPointer(cSampleQualityRingbufferName, kRingSize, kRingReserve);
    }
    mQualityCalc[QualityUnsync].setPointers(mEqtPointer[EqtQualityUnsync]);
    mQualityCalc[QualityMain].setPointers(mEqtPointer[EqtQualityMain]);
    mFreqCalc.setPointers(mEqtPointer[EqtFrequency]);
    for (int i = 0; i < kNumSyncPoints; ++i) {
        mQualityCalc[QualityHalf0 + i].setPointers(mEqtPointer[EqtQualityHalf0 + i]);
    }
}

void ChannelRms::deleteReadPointers()
{
    for (auto& pair : mRbPointer) {
        mRbListFloat.deleteReadPointer(pair[0]);
        mRbListFloat.deleteReadPointer(pair[1]);
    }
    for (auto& calc : mUnbPointer) {
        for (auto& pointer : calc) {
            mRbListFloat.deleteReadPointer(pointer);
        }
    }
    for (auto& pointer : mH2Pointer) {
        mRbListFloat.deleteReadPointer(pointer);
    }
    for (auto& pointer : mEqtPointer) {
        mRbListEqt.deleteReadPointer(pointer);
    }
    // The calculations hold plain pointers to the readers deleted above, so they are set to null
    // here. createReadPointers hands out new ones, but not to current calculations while no module
    // is active.
    for (auto& c : mRmsCalc) {
        c.setPointers(nullptr);
    }
    for (auto& c : mPowerCalc) {
        c.setPointers(nullptr, nullptr);
    }
    for (auto& c : mUnbCalc) {
        c.setPointers(nullptr, nullptr, nullptr);
    }
    for (auto& c : mH2Calc) {
        c.setPointers(nullptr);
    }
    mFreqCalc.setPointers(nullptr);
    for (auto& c : mQualityCalc) {
        c.setPointers(nullptr);
    }
}

void ChannelRms::shiftReadPointer()
{
    const EnumSystemType type = systemType();
    const auto rotation = static_cast<EnumRotationDirection>(params().RotationDirection);
    // A twelfth of a period is 30 degrees, the unit in which getAliasShift is given the period: 20
    // samples when a period has 240.
    const int twelfth = static_cast<int>(mPeriodValues.mSamplesPerPeriod / 12);
    // How far before a block the shifted readers reach, for the check that
    // the block is still in the rings.
    mLargestShift = 0;
    // Offsets are negative for earlier samples. An offset of -160 raises the largest shift to 160,
    // while 0 or a positive one leaves it as it is.
    auto shift = [this](RB_ReadPointer<float>* pointer, int offset) {
        pointer->shiftReference(offset);
        mLargestShift = std::max(mLargestShift, -offset);
    };
    // Readers that were not created are null and are passed over, which happens to current entries
    // without a module and to H2 entries without CalculateH2.
    auto alias = [&](RB_ReadPointer<float>* pointer, int channel) {
        if (pointer != nullptr) {
            shift(pointer,
                  MeasType::getAliasShift(static_cast<MeasType::rmsEnum>(channel), type, rotation, twelfth));
        }
    };
    for (int i = 0; i < kNumRbSelect; ++i) {
        alias(mRbPointer[i][0], sRbSelect[i][0]);
        alias(mRbPointer[i][1], sRbSelect[i][1]);
    }
    for (int k = 0; k < kNumH2Calcs; ++k) {
        alias(mH2Pointer[k], sH2_RbSelect[k]);
    }

    // Symmetrical components: calculation 0 unshifted (zero sequence), the
    // other two with the phases a third and two thirds of a period apart.
    const int t = static_cast<int>(mPeriodValues.mThirdPeriod);
    // With a third of a period of 80 samples, the first set reads phase one 160 samples back,
    // phase two 80 back and phase three unshifted; the second set is its mirror image.
    const int first[3] = {-2 * t, -t, 0};
    const int second[3] = {0, -t, -2 * t};
    // When the field turns the other way the two sets trade places, so that calculation 1 and
    // calculation 2 each keep the sequence they stand for.
    const int* shift1 = rotation == RotationDirection1 ? first : second;
    const int* shift2 = rotation == RotationDirection1 ? second : first;
    for (int group = 0; group < 2; ++group) {
        for (int phase = 0; phase < 3; ++phase) {
            if (RB_ReadPointer<float>* p = mUnbPointer[3 * group + 1][phase]) {
                shift(p, shift1[phase]);
            }
            if (RB_ReadPointer<float>* p = mUnbPointer[3 * group + 2][phase]) {
                shift(p, shift2[phase]);
            }
        }
    }

    // Reactive shares: the voltage a quarter period earlier.
    const int quarter = static_cast<int>(mPeriodValues.mQuarterPeriod);
    for (int i = kNumRmsCalcs + 4; i < kNumRbSelect; ++i) {
        if (mRbPointer[i][0] != nullptr) {
            shift(mRbPointer[i][0], -quarter);
        }
    }
}

void ChannelRms::reInitializeReadPointers()
{
    // The order matters: the shifts apply to existing readers, and new readers have none. The
    // callers must position the readers afterwards, before the next block is read.
    deleteReadPointers();
    createReadPointers();
    shiftReadPointer();
}

void ChannelRms::setRingbufferPos(const tRbSamplesInfo& info)
{
    const int position = static_cast<int>(info.ringPosition());
    // The restart flag forces this branch even when the position matches, because after an
    // overwritten block the expected position can be right while the windows hold samples that no
    // longer belong together.
    if (static_cast<int>(mRingPos) != position || mRestartAtNextBlock) {
        mRestartAtNextBlock = false;
        // At the first notice there is no earlier position to compare with, so the readers are
        // placed without a warning, a reset or a loss mark.
        if (mRingPosKnown) {
            TRACK_WARN("Wrong Ringbuffer Position expected:" << static_cast<int>(mRingPos) << " current:" << position);
            TRACK_INFO("Reset Rms-Calculation");
            resetRmsCalculation();
            // Blocks between the two were never calculated: what is
            // published next lacks them.
            mLossPending = true;
        }
        mRingPos = position;
        positionReadPointers(position);
        // The main window has lost its place in time, so utcSync may again use the clock-sync
        // event of a sample and need not wait for the next ten-minute tick.
        mClockSynchronized = false;
    }
    mRingPosKnown = true;
}

void ChannelRms::positionReadPointers(int position)
{
    // All readers get the same position; what sets them apart is the offset given to them by
    // shiftReference.
    for (RingbufferPointerInterface* p : mRbListFloat.getReadPointers()) {
        p->setPos(position);
    }
    for (RingbufferPointerInterface* p : mRbListEqt.getReadPointers()) {
        p->setPos(position);
    }
}

bool ChannelRms::blockInRings(const tRbSamplesInfo& info, const timespec& announced)
{
    RB_ReadPointer<strEQT>* pointer = mEqtPointer[EqtStepTime];
    // With no reader or an empty block there is nothing to compare, and the notice counts as
    // intact.
    if (pointer == nullptr || info.blockSamples() == 0) {
        return true;
    }
    // Its last sample alone does not say it: a notice taken almost a ring
    // late finds the first samples written over, or those before the block
    // that the shifted readers take. The samples from the largest shift
    // before the block on must still be the ones written before it.
    return lastSampleAnnounced(pointer, info, announced) &&
           samplewindow::inWritingOrder(pointer, blockReach(info),
                                        static_cast<int>(info.blockSamples()) + mLargestShift, mBlockFirstTime);
}

bool ChannelRms::blockStillInRings(const tRbSamplesInfo& info, const timespec& announced)
{
    RB_ReadPointer<strEQT>* pointer = mEqtPointer[EqtStepTime];
    if (pointer == nullptr || info.blockSamples() == 0) {
        return true;
    }
    // Run after the calculation with the same mBlockFirstTime that blockInRings passed to its
    // check, so blockInRings has to come first for the same notice.
    return lastSampleAnnounced(pointer, info, announced) &&
           samplewindow::stillWhole(pointer, blockReach(info), mBlockFirstTime);
}

bool ChannelRms::lastSampleAnnounced(RB_ReadPointer<strEQT>* pointer, const tRbSamplesInfo& info,
                                     const timespec& announced)
{
    // The block may run over the end of the ring: in a ring of 1000, position 990 with 20 samples
    // ends at 1009 % 1000 = 9. The time stored there must equal the announced one to the
    // nanosecond, since a newer sample would carry another time.
    pointer->setPos(static_cast<int>((info.ringPosition() + info.blockSamples() - 1) % kRingSize));
    const Timespec32 last = pointer->current()->mTime;
    return last.tv_sec == announced.tv_sec && last.tv_nsec == announced.tv_nsec;
}

int ChannelRms::blockReach(const tRbSamplesInfo& info) const
{
    // Widening to a signed type allows a result below 0 before the wrap: position 10 with a
    // largest shift of 40 gives -30, which is 30 samples before the end of the ring.
    return rbdetail::wrap(static_cast<long long>(info.ringPosition()) - mLargestShift, kRingSize);
}

void ChannelRms::noteOverwrittenBlock(const tRbSamplesInfo& info, const timespec& announced)
{
    // How far behind: the samples now at the block's end against its notice.
    std::string behind = "a ring or more";
    if (RB_ReadPointer<strEQT>* pointer = mEqtPointer[EqtStepTime]) {
        // The sample now found at the block's end is newer than the one announced, and the
        // difference of their times tells how far the module lags.
        pointer->setPos(static_cast<int>((info.ringPosition() + info.blockSamples() - 1) % kRingSize));
        const std::int64_t ns =
            samplewindow::nanoseconds(pointer->current()->mTime) - samplewindow::nanoseconds(announced);
        behind = std::to_string(ns / 1000000) + " ms";
    }
    mLoss.lost(samplewindow::nanoseconds(announced),
               "block at ring position " + std::to_string(info.ringPosition()) + " (" +
                   std::to_string(info.blockSamples()) + " samples up to sample " +
                   std::to_string(info.totalSamples()) + "), the module " + behind + " behind the acquisition");
    // Both flags are left for later steps: the first makes setRingbufferPos restart the windows at
    // the next notice, the second makes sendVtq mark the next published values.
    mRestartAtNextBlock = true;
    mLossPending = true;
}

void ChannelRms::resetRingbuffers()
{
    for (RingbufferPointerInterface* p : mRbListFloat.getReadPointers()) {
        p->resetStates();
    }
}

// ---- inputs ----

void ChannelRms::calculateCalculate_samples(const XtqInput<unsigned int, Quality>& input)
{
    // Without a record nothing happens at all, not even the look for a new configuration that
    // calculate_samples starts with.
    if (input.mXtq) {
        calculate_samples(input.mXtq);
    }
}

void ChannelRms::calculateRms1_2_sync(const XtqInput<unsigned int, Quality>& input)
{
    if (!halfPeriodsEnabled()) {
        return;
    }
    ContentTypeRms1_2_Sync<unsigned int> record;
    // A null record fails here as well as a short one, so the record can be used without a further
    // test below this point.
    if (!record.fromXtq(input.mXtq.get())) {
        TRACK_ERROR("Rms1_2_sync: record missing or shorter than " << ContentTypeRms1_2_Sync<unsigned int>::kWords
                                                                  << " values, ignored");
        return;
    }
    int offsets[kNumSyncPoints];
    getZeroCrossingOffset(offsets, record);
    const Quality quality = input.mXtq->getQualityFlags();
    for (int i = 0; i < kNumSyncPoints; ++i) {
        if ((mSyncAcceptMask[i] & quality) != 0) {
            continue;
        }
        // The crossing is turned into a distance from the current position. In a ring of 1000, a
        // record position of 990 with offset 30 seen from position 5 gives 1015, so the crossing
        // lies 15 samples ahead, at 20.
        const long long rel = static_cast<long long>(record.mRingPosition) + offsets[i] - static_cast<int>(mRingPos);
        const RingbufferIndex wrapped(static_cast<int>(rel % kRingSize), kRingSize);
        mMeasIntervallRms1_2.synchronizeRelative(i, static_cast<std::uint32_t>(static_cast<int>(wrapped)));
        // One accepted sync point is enough. From then on records are no longer started with
        // ModuleReset.
        mRms1_2Synchronized = true;
    }
}

void ChannelRms::calculateInterface_changed(const XtqInput<unsigned int, Quality>& /*input*/) {}

void ChannelRms::calculateCurrentModule(const XtqInput<unsigned int, Quality>& input)
{
    // With no record or a negative index the value stays 0 and module 0 is selected. An index
    // beyond the record is different: it is reported and the present module stays.
    unsigned int value = 0;
    if (input.mXtq && input.mValueIndex >= 0) {
        if (static_cast<quint32>(input.mValueIndex) >= input.mXtq->getNumberOfValues()) {
            TRACK_ERROR("CurrentModule: value index " << input.mValueIndex << " outside the record of "
                                                      << input.mXtq->getNumberOfValues() << " values, ignored");
            return;
        }
        value = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
    }
    mCurrentModulSelector.setSelectedCurrentModule(static_cast<EnumReferenceCurrentModule>(value));
    // Comes before the readers are rebuilt: it empties the open current windows, so samples of the
    // old module are not summed up with those read through the new readers.
    currentModuleChanged();
    // The record is replaced because its current part appears or vanishes with the module, and the
    // flags below are cleared with it, since the new record holds none of the values they stand
    // for.
    mRms1_2 = std::make_shared<Rms1_2Xtq>(mCurrentModulSelector.isCurrentCalculationActive() ? 1 : 0,
                                          params().CalculateH2 ? 2 : 1);
    mRms1_2->setQuality(mRms1_2Synchronized ? QualityFlags::Ok : QualityFlags::ModuleReset);
    for (bool& f : mRms1_2Calculated) {
        f = false;
    }
    // The new pointers start at the ring's start; the next notice comes
    // at the position the channel expects, which would leave them there
    // and every value would be read from samples up to a ring old.
    reInitializeReadPointers();
    positionReadPointers(static_cast<int>(mRingPos));
}

void ChannelRms::currentModuleChanged()
{
    const EnumReferenceCurrentModule active = mCurrentModulSelector.getActiveModule();
    // The first call only notes the module. Nothing was measured with another one, so no window
    // has to be emptied and no value flagged.
    if (!mActiveCurrentModuleKnown) {
        mActiveCurrentModuleKnown = true;
        mActiveCurrentModule = active;
        return;
    }
    if (active == mActiveCurrentModule) {
        return;
    }
    TRACK_INFO(getFullName().constData() << ": reference current module " << static_cast<int>(mActiveCurrentModule)
                                         << " -> " << static_cast<int>(active)
                                         << "; the current calculations start again");
    mActiveCurrentModule = active;
    // The open windows hold the old module's currents: from now on they sum
    // the new module's only, and the window across the change (part of a
    // window) goes out flagged, as do the half-period values of the windows
    // open now.
    for (int ch : {RMS_I1, RMS_I2, RMS_I3, RMS_IN, RMS_IPE}) {
        mRmsCalc[ch].clearOpenWindows();
    }
    for (auto& c : mPowerCalc) {
        c.clearOpenWindows();
    }
    for (int k = 3; k < kNumUnbCalcs; ++k) {
        mUnbCalc[k].clearOpenWindows();
    }
    if (mCurrentModulSelector.isCurrentCalculationActive() && !mCurrentCalculationsAssigned) {
        // Started without currents: the current calculations get their
        // windows now, or the currents and powers would stay 0.
        assignCurrentCalculations();
    }
    mCurrentsRestarted = true;
    // Half-period windows overlap, so several can be open at the change. Their number is taken
    // from I1 and tells for how many closing windows the current values still need a flag.
    mCurrentHalfWindowsToFlag = mRmsCalc[RMS_I1].getRmsStruct(BaseCalculation::Variant1).numParalellMeas;
}

void ChannelRms::checkCurrentWriter()
{
    // The selected module's rings read as zeros when nothing writes them
    // (a module that is not there): currents and powers of 0 are then no
    // measurement.
    RB_ReadPointer<float>* pointer = mRbPointer[RMS_I1][0];
    // A negative write position is taken as the sign that nothing has written to the ring; the
    // ring of I1 stands for the whole module.
    const bool without = mCurrentModulSelector.isCurrentCalculationActive() && pointer != nullptr &&
                         pointer->getInterface()->writePosition() < 0;
    const int module = static_cast<int>(mCurrentModulSelector.getActiveModule());
    // Reports only changes. Module 2 without a writer is logged once and not again at each block;
    // a switch to module 3, also without one, logs the end for 2 and a new error for 3.
    if (without == mCurrentsWithoutWriter && (!without || module == mModuleWithoutWriter)) {
        return;
    }
    if (mCurrentsWithoutWriter) {
        TRACK_INFO(getFullName().constData() << ": current module " << mModuleWithoutWriter
                                             << ": no longer read without a writer");
    }
    mCurrentsWithoutWriter = without;
    mModuleWithoutWriter = module;
    if (without) {
        TRACK_ERROR(getFullName().constData() << ": current module " << module
                                              << ": its rings have no writer; currents and powers are 0, flagged");
    }
}

// ---- block loop ----

int ChannelRms::calculate_samples(std::shared_ptr<Xtq<unsigned int, Quality> const> record)
{
    // New settings are taken over before the notice is looked at, so that its block is calculated
    // with one set of readers, windows and limits. The result is -1 for a refused notice, 0 for a
    // block already overwritten and otherwise the number of samples processed.
    getNewConfiguration();
    tRbSamplesInfo info;
    if (!info.fromItq(record)) {
        TRACK_ERROR("Calculate_samples: record missing or shorter than " << tRbSamplesInfo::kWords
                                                                        << " values, ignored");
        return -1;
    }
    // A notice the rings cannot hold would make the calculations read
    // samples that were never written.
    if (info.ringPosition() >= static_cast<std::uint32_t>(kRingSize)
        || info.blockSamples() > static_cast<std::uint32_t>(kRingReserve)) {
        TRACK_ERROR("Calculate_samples: ring position " << info.ringPosition() << " or block of "
                                                        << info.blockSamples() << " samples out of range, ignored");
        return -1;
    }
    // A notice that follows dropped deliveries (the module thread was too
    // far behind): what is published next lacks what they announced.
    if ((record->getQualityFlags() & droppeddeliveries::kFlag) != 0) {
        mLossPending = true;
    }
    // A balanced system has one measured phase, so its factors from index 0 are used for all
    // entries; otherwise each entry has its own.
    if (SystemTypeUtils::isBalanced(params().SystemType)) {
        for (int k = 0; k < kNumPhaseFactors; ++k) {
            mK1[k] = info.cosPhi(0);
            mK2[k] = info.sinPhi(0);
        }
    } else {
        for (int k = 0; k < kNumPhaseFactors; ++k) {
            mK1[k] = info.cosPhi(static_cast<unsigned int>(k));
            mK2[k] = info.sinPhi(static_cast<unsigned int>(k));
        }
    }
    // A notice the module takes too late finds its block written over: it
    // is skipped, not calculated from newer samples.
    const timespec announced = record->getTimestamp();
    if (!blockInRings(info, announced)) {
        noteOverwrittenBlock(info, announced);
        return 0;
    }
    // Tells the loss report that this block was found whole, before any calculation starts.
    mLoss.intact(samplewindow::nanoseconds(announced));
    checkCurrentWriter();
    mSamplesInfo = info;
    const int processed = calculateSamples(info);
    // Written over while it was calculated: what it gave may mix in newer
    // samples, and the next block starts afresh.
    if (!blockStillInRings(info, announced)) {
        noteOverwrittenBlock(info, announced);
    }
    // The read pointers' shifts reach back less than a period; the margin
    // of the holds covers them.
    mHold.set(static_cast<int>(mRingPos));
    return processed;
}

void ChannelRms::prefetchBlock(unsigned int n) const
{
    // The calculations take the block in steps of some 20 samples between
    // the windows' events, each step a few cache lines of each of the
    // twelve rings; the acquisition wrote them blocks before, so they are
    // rarely in the nearest cache any more and every step waited for them.
    // Asked for together at the block's start they arrive while the first
    // steps are calculated. (The shifted readers read earlier samples, which
    // the blocks before brought in.)
    constexpr std::size_t kLine = 64;
    auto fetch = [n](const void* from, std::size_t elementSize) {
        const char* p = static_cast<const char*>(from);
        // The extra line accounts for a start that is not aligned: 20 floats are 80 bytes and
        // fetch at 0, 64 and 128. Reaching past the data does no harm, as a prefetch is only a
        // hint and does not fault.
        const std::size_t bytes = static_cast<std::size_t>(n) * elementSize;
        for (std::size_t k = 0; k < bytes + kLine; k += kLine) {
            __builtin_prefetch(p + k);
        }
    };
    for (int i = 0; i < kNumRmsCalcs; ++i) {
        if (const RB_ReadPointer<float>* p = mRbPointer[i][0]) {
            fetch(p->current(), sizeof(float));
        }
    }
    if (const RB_ReadPointer<strEQT>* p = mEqtPointer[EqtQualityMain]) {
        fetch(p->current(), sizeof(strEQT));
    }
}

int ChannelRms::calculateSamples(const tRbSamplesInfo& info)
{
    // Has to come first, since it may reset the windows and move the readers, and the prefetch
    // below asks for the memory at the readers' positions.
    setRingbufferPos(info);
    mClockSyncDoneInBlock = false;
    prefetchBlock(info.blockSamples());

    // The schedulers never stay at one position; a run of empty steps would
    // mean they do, and is cut off instead of looping for ever.
    constexpr int kMaxEmptySteps = 32;
    // Steps of 0 samples are allowed, as they still deliver events. The count starts again with
    // each step that has samples, and the 33rd empty one in a row ends the block.
    int emptySteps = 0;
    unsigned int processed = 0;
    while (processed < info.blockSamples()) {
        // Starts as the rest of the block and is shortened by controlMeasInterval, so that no
        // window has to open or close in the middle of a step.
        unsigned int n = info.blockSamples() - processed;
        unsigned int events = 0;
        controlMeasInterval(n, events);
        if (n > 0) {
            emptySteps = 0;
            // Kept for sendTick, which compares the two step times to notice a jump in time.
            mPrevStepTime = mStepTime;
            RB_ReadPointer<strEQT>* stepPointer = mEqtPointer[EqtStepTime];
            if (stepPointer != nullptr) {
                // A step is stamped with the time of its last sample: with 20 samples from
                // position 100 the time at 119 is read. This time goes out with the results.
                stepPointer->setPos(static_cast<int>((info.ringPosition() + processed + n - 1) % kRingSize));
                const strEQT* sample = stepPointer->current();
                mStepTime.tv_sec = sample->mTime.tv_sec;
                mStepTime.tv_nsec = sample->mTime.tv_nsec;
            }
        } else if (++emptySteps > kMaxEmptySteps) {
            TRACK_ERROR("Rms: interval schedulers do not advance, rest of the block skipped");
            break;
        }
        // True when the main window closed in this step; only then are the interval values
        // finished and sent.
        const bool closed = rmsCalculation(n, static_cast<int>(events));
        if (closed) {
            freqCalculation(info);
            // The position moves on only after rmsCalculation and freqCalculation, which belong to
            // the step's start, and before the triggers. synchronizeRms1_2 also counts on the
            // unmoved position.
            mRingPos += static_cast<int>(n);
            handleBadMeasValues();
            callEventTriggers();
            rmsMask(mOut);
            sendVtq();
        } else {
            mRingPos += static_cast<int>(n);
            // Half-period windows close far more often than the main one, so their records are
            // checked and sent in steps without a main result too.
            handleBadMeasValues();
            callEventTriggers();
        }
        processed += n;
        sendTick(mTickTime, mTickInterval, 10, mTickCounter);
        send10sFreq();
        if (mUnsyncValid) {
            sendUnsyncTrigger();
        }
    }

    // Errors are collected during the loop and handled once after it, so the windows are not reset
    // while steps of the same block are still being counted.
    const bool anyError = mErrorMain || mErrorRms1_2 || mErrorUnsync;
    if (mErrorMain) {
        TRACK_ERROR("Error in 10/12-Period State Machine");
    }
    if (mErrorRms1_2) {
        TRACK_ERROR("Error in 1/2-Period State Machine");
    }
    if (mErrorUnsync) {
        TRACK_ERROR("Error in 10/12-Period no Sync State Machine");
    }
    if (anyError) {
        TRACK_ERROR("Reset Intervall and Calculation due to State-Machine Error");
        resetRmsCalculation();
        mErrorMain = mErrorRms1_2 = mErrorUnsync = false;
        // The windows start again from here, off the grid, with the
        // samples of the windows that were open lost.
        mLossPending = true;
    }
    return static_cast<int>(processed);
}

void ChannelRms::controlMeasInterval(unsigned int& n, unsigned int& events)
{
    // The order here is fixed. First n goes through all three schedulers to find the nearest
    // event, then the clock may shorten it further, and only the final n is used to advance them.
    events = 0;
    mMeasIntervall.getNumSamplesToNextEvent(n);
    mMeasIntervallUnsync.getNumSamplesToNextEvent(n);
    mMeasIntervallRms1_2.getNumSamplesToNextEvent(n);
    // After a synchronisation the main window may end earlier than was asked before, so its
    // scheduler is asked once more. The flag limits this to one synchronisation per block.
    if (!mClockSyncDoneInBlock && utcSync(n, events)) {
        mMeasIntervall.getNumSamplesToNextEvent(n);
        mClockSyncDoneInBlock = true;
    }
    const unsigned int ringPos = static_cast<unsigned int>(static_cast<int>(mRingPos));
    // The events of all schedulers are gathered in one word, which works because each has its own
    // bits. The start positions are stored for the trigger records; the half-period scheduler gets
    // null as its window start is not published.
    mMeasIntervall.updateEvent(events, n, ringPos, &mMainWindowStartPos);
    mMeasIntervallUnsync.updateEvent(events, n, ringPos, &mUnsyncWindowStartPos);
    mMeasIntervallRms1_2.updateEvent(events, n, ringPos, nullptr);
}

bool ChannelRms::utcSync(unsigned int& n, unsigned int& events)
{
    // Needed because the last record is read as n - 1 below.
    if (n == 0) {
        return false;
    }
    RB_ReadPointer<strEQT>* pointer = mEqtPointer[EqtClockSync];
    if (pointer == nullptr) {
        return false;
    }
    pointer->setPos(static_cast<int>(mRingPos));
    const strEQT* records = pointer->getContinuousRbData(n);
    if (records == nullptr) {
        return false;
    }
    // The second of the step's last sample decides, and one already handled ends the search, so
    // the samples are scanned only when a new second begins.
    const std::int64_t s = records[n - 1].mTime.tv_sec;
    if (s == mLastUtcSecond) {
        return false;
    }
    bool synchronized = false;
    if (s % 10 == 0) {
        for (unsigned int j = 0; j < n; ++j) {
            if (records[j].mTime.tv_sec % 10 == 0) {
                // Ends the step exactly on the first sample of the ten-second mark: found at index
                // 40 of 100, n becomes 41. The frequency window then changes over at this sample
                // and not at the end of a longer step.
                n = j + 1;
                break;
            }
        }
        // The first window after a reset has no predecessor, so it is only opened. Later marks
        // close the running window and open the next in one go.
        events |= mFirstFreqWindow != 0 ? kEventFreqOpen : (kEventFreqOpen | kEventFreqClose);
        mFirstFreqWindow = 0;
    }
    if (s % 600 == 0) {
        for (unsigned int j = 1; j <= n; ++j) {
            if ((records[j - 1].mQuality & QualityFlags::_10MinTick) != 0) {
                // The return value is the number of intervals counted since the last
                // synchronisation; it is kept for sendIntervalCount. The count is complete only if
                // it also began at such a tick, else it is marked incomplete.
                mIntervalCountMeasured = mMeasIntervall.synchronizeRelative(0, j);
                mIntervalCountMeasuredQuality =
                    mIntervalCountFromTick ? QualityFlags::Ok : QualityFlags::ModuleInterval_Incomplete;
                mIntervalCountFromTick = true;
                mIntervalCountReady = true;
                mClockSynchronized = true;
                synchronized = true;
            }
        }
    }
    // Fallback until the first ten-minute tick: a sample marked by the clock event puts the window
    // in place. The count then starts between two ticks, so mIntervalCountFromTick is false and
    // the next count goes out as incomplete.
    if (!mClockSynchronized) {
        for (unsigned int j = 1; j <= n; ++j) {
            if ((records[j - 1].mEvent & kSampleEventClockSync) != 0) {
                mMeasIntervall.synchronizeRelative(0, j);
                mIntervalCountFromTick = false;
                mClockSynchronized = true;
                synchronized = true;
            }
        }
    }
    mLastUtcSecond = s;
    return synchronized;
}

void ChannelRms::getZeroCrossingOffset(int* offsets, const ContentTypeRms1_2_Sync<unsigned int>& record)
{
    for (unsigned int i = 0; i < ContentTypeRms1_2_Sync<unsigned int>::kZeroCrossings; ++i) {
        // The cast brings back negative offsets that travel as unsigned words: 0xFFFFFFFB becomes
        // -5, a crossing five samples before the record's position.
        offsets[i] = static_cast<int>(record.mZeroCrossingOffset[i]);
    }
}

void ChannelRms::resetRmsCalculation()
{
    // Schedulers and calculations have to be reset together. A calculation that kept an open
    // window while its scheduler started anew would get events that do not match its state.
    mMeasIntervall.resetIntervall(0);
    mIntervalCountFromTick = false;
    mMeasIntervallUnsync.resetIntervall(0);
    mMeasIntervallRms1_2.resetIntervall(0);
    // The frequency calculation loses its open window too, so the next ten-second mark must only
    // open one.
    mFirstFreqWindow = 1;
    for (auto& c : mRmsCalc) {
        c.reset();
    }
    for (auto& c : mPowerCalc) {
        c.reset();
    }
    for (auto& c : mUnbCalc) {
        c.reset();
    }
    for (auto& c : mH2Calc) {
        c.reset();
    }
    mFreqCalc.reset();
    for (auto& c : mQualityCalc) {
        c.reset();
    }
}

void ChannelRms::resetStates()
{
    mZeroLimitUphN = mZeroLimitUphPh = mZeroLimitI = 0.0f;
    mZeroLimitPowerPhase = mZeroLimitPowerSystem = 0.0f;
    mStepTime = timespec {0, 0};
    mPrevStepTime = timespec {0, 0};
    mTickTime = timespec {0, 100000000};
    mErrorMain = mErrorRms1_2 = mErrorUnsync = false;
    mMainWindowStartPos = 0;
    mUnsyncWindowStartPos = 0;
    mRingPos = 0;
    // Makes the next notice count as the first, so its position is accepted without a warning or a
    // loss mark.
    mRingPosKnown = false;
    // The first main window to close after this is not published, as sendVtq counts it down and
    // returns.
    mSkipCounter = 1;
    mIntervalQuality = mUnsyncQuality = mFreqQuality = QualityFlags::Ok;
    mMeasIntervall.resetStates();
    mMeasIntervallUnsync.resetStates();
    mMeasIntervallRms1_2.resetStates();
    resetRmsCalculation();
    resetRingbuffers();
    getNewConfiguration();
    initCalculation();
    if (mRms1_2) {
        mRms1_2->resetStates();
    }
    for (RingbufferPointerInterface* p : mRbListEqt.getReadPointers()) {
        p->resetStates();
    }
}

// ---- outputs ----

void ChannelRms::sendVtq()
{
    // Skipped windows return before the loss mark is looked at, so a pending loss is kept for the
    // first window that is really sent.
    if (mSkipCounter >= 1) {
        --mSkipCounter;
        return;
    }
    if (mLossPending) {
        // The mark is set before the records are built, because they all take mIntervalQuality; it
        // then reaches each output of this interval.
        mIntervalQuality |= QualityFlags::ModuleInterval_Incomplete;
        mLossPending = false;
    }
    sendSignalOut();
    sendSignalOut_qdrx();
    sendSignalOut_uxn();
    // Word 0 is the start of the window in the ring and word 1 the interval count. The factors
    // follow from words 3 and 7 as float bit patterns, since the record holds integers; word 2 is
    // not written here.
    mTriggerRecord[0] = mMainWindowStartPos;
    mTriggerRecord[1] = mMeasIntervall.getCount();
    for (int k = 0; k < kNumPhaseFactors; ++k) {
        mTriggerRecord[3 + k] = floatBits(mK1[k]);
        mTriggerRecord[7 + k] = floatBits(mK2[k]);
    }
    sendSignal10_12PeriodTrigger();
    sendMeasurementInfo();
    sendIntervalCount();
}

void ChannelRms::sendSignalOut()
{
    VtqPointer record = takeRecord(mValueRecords, mOut.data(), kNumOutValues, mStepTime, mIntervalQuality);
    // Receivers share the emitted record, so it is protected before the signal goes out.
    record->enableWriteProtection();
    emit signalOut(record);
}

void ChannelRms::sendSignalOut_qdrx()
{
    const int quadrant = getQuadrant(mOut[16], mOut[21]);
    // Only the output of the present quadrant carries the real value, the others hold 1: in
    // quadrant 2 with 0.9 the four outputs are 1, 0.9, 1, 1. A quadrant outside 1 to 4 leaves all
    // at 1.
    float values[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    if (quadrant >= 1 && quadrant <= 4) {
        values[quadrant - 1] = mOut[32];
    }
    VtqPointer records[4];
    for (int k = 0; k < 4; ++k) {
        records[k] = takeRecord(mValueRecords, &values[k], 1, mStepTime, mIntervalQuality);
        records[k]->enableWriteProtection();
    }
    emit signalOut_qdr1(records[0]);
    emit signalOut_qdr2(records[1]);
    emit signalOut_qdr3(records[2]);
    emit signalOut_qdr4(records[3]);

    // Unlike the call above, this one also passes a power limit: word 0 uses the system limit, the
    // phase words the phase limit.
    unsigned int words[4] = {static_cast<unsigned int>(getQuadrant(mOut[16], mOut[21], mOut[26],
                                                                   mZeroLimitPowerSystem)),
                             0, 0, 0};
    const int type = params().SystemType;
    // Only types with separately measured phases fill the phase words: three for types 10 and 11,
    // two for type 2. In the other types these words stay 0.
    const int phases = (type == 10 || type == 11) ? 3 : (type == 2 ? 2 : 0);
    for (int i = 0; i < phases; ++i) {
        words[1 + i] = static_cast<unsigned int>(
            getQuadrant(mOut[17 + i], mOut[22 + i], mOut[27 + i], mZeroLimitPowerPhase));
    }
    ItqPointer quadrants = takeRecord(mWordRecords, words, 4, mStepTime, mIntervalQuality);
    quadrants->enableWriteProtection();
    emit signalCurrent_quadrant(quadrants);
}

void ChannelRms::sendSignalOut_uxn()
{
    VtqPointer record = takeRecord(mValueRecords, mOutUxn, 4, mStepTime, mIntervalQuality);
    record->enableWriteProtection();
    emit signalOut_uxn(record);
}

void ChannelRms::sendSignal10_12PeriodTrigger()
{
    ItqPointer record = takeRecord(mWordRecords, mTriggerRecord, kTriggerWords, mStepTime, mIntervalQuality);
    record->enableWriteProtection();
    emit signal10_12_period_trigger(record);
}

void ChannelRms::sendMeasurementInfo()
{
    // Takes bits 2 to 9 of the collected events as an 8-bit number; 0x14 becomes 5.
    const unsigned int info = (mEventOr >> 2) & 0xFFu;
    ItqPointer record = takeRecord(mWordRecords, &info, 1, mStepTime, mIntervalQuality);
    record->enableWriteProtection();
    emit signalMeasurement_info(record);
}

void ChannelRms::sendIntervalCount()
{
    if (!mIntervalCountReady && !params().alwaysSndInvCntr) {
        return;
    }
    // The value sent is the one put aside at the send before; the newly measured count replaces it
    // only afterwards. With alwaysSndInvCntr the record goes out at each interval, otherwise only
    // when a new count is ready.
    VtqPointer record = takeRecord(mValueRecords, &mIntervalCountNext, 1, mStepTime,
                                   mIntervalQuality | mIntervalCountNextQuality);
    record->enableWriteProtection();
    emit signalInterval_count(record);
    mIntervalCountNext = mIntervalCountMeasured;
    mIntervalCountNextQuality = mIntervalCountMeasuredQuality;
    mIntervalCountReady = false;
}

void ChannelRms::sendNominalValues()
{
    const std::array<float, 4> nominal = getNominalValues();
    // Marked Ok whatever the measurement does, because nominal values come from the configuration.
    VtqPointer record = takeRecord(mValueRecords, nominal.data(), 4, mStepTime, QualityFlags::Ok);
    record->enableWriteProtection();
    emit signalNominalValues(record);
}

void ChannelRms::sendUnsyncTrigger()
{
    ItqPointer record = takeRecord(mWordRecords, &mUnsyncWindowStartPos, 1, mStepTime, mUnsyncQuality);
    record->enableWriteProtection();
    emit signal10_12_period_trigger_unsync(record);
    // Valid flag and quality are cleared after sending, so the trigger goes out once per window
    // and flags of one window do not leak into the next.
    mUnsyncValid = false;
    mUnsyncQuality = QualityFlags::Ok;
}

void ChannelRms::sendSignalRms_1_2()
{
    const Rms1_2Xtq& from = *mRms1_2;
    // A record whose values a receiver still shares (a held input's copy)
    // is not one nobody holds.
    Rms1_2XtqPointer record = mRms1_2Records.take(
        [&from](const Rms1_2Xtq& r) {
            // A pooled record fits only if it has the same shape, since rows are copied one by one
            // below, and if its vectors are detached, as writing to shared ones would make Qt copy
            // them first.
            return r.getNumCurrentModules() == from.getNumCurrentModules() &&
                   r.getNumVoltageRecords() == from.getNumVoltageRecords() &&
                   (r.voltages().isEmpty() || r.voltages().isDetached()) &&
                   (r.currents().isEmpty() || r.currents().isDetached());
        },
        [&from] { return Rms1_2Xtq::create(from.getNumCurrentModules()); });
    // Everything of the half period as an assignment takes it, but the
    // values copied into the record's own vectors: shared with the
    // producer's, they would be copied again at its next write.
    QVector<tRms1_2_U> voltages;
    QVector<tRms1_2_I> currents;
    // The record's own vectors are set aside while setValues copies everything else, then filled
    // and swapped back, which lets go of the producer's vectors.
    voltages.swap(record->voltages());
    currents.swap(record->currents());
    record->setValues(mRms1_2.get());
    // When the size or sharing does not fit, the vectors taken from the producer stay in the
    // record: the values are still right, only the saved copy is lost.
    if (voltages.size() == from.voltages().size() && voltages.isDetached()) {
        std::copy(from.voltages().cbegin(), from.voltages().cend(), voltages.begin());
        voltages.swap(record->voltages());
    }
    if (currents.size() == from.currents().size() && currents.isDetached()) {
        std::copy(from.currents().cbegin(), from.currents().cend(), currents.begin());
        currents.swap(record->currents());
    }
    record->setEventFlags(0);
    record->setTimestamp(mStepTime);
    record->enableWriteProtection();
    emit signalRms_1_2(record);
}

void ChannelRms::callEventTriggers()
{
    // Nothing is sent until all expected half-period windows have closed; the flags stay set from
    // step to step until then.
    if (!mRms1_2 || !allRms1_2Calculated()) {
        return;
    }
    // One summary ends a run of incomplete records, matching the single warning with which
    // sendIncompleteRms1_2 began it.
    if (mIncompleteRms1_2 > 0) {
        TRACK_WARN("Rms1/2: half-period windows in step again after " << mIncompleteRms1_2
                                                                      << " incomplete records (" << mUnsentRms1_2
                                                                      << " of them not sent)");
        mIncompleteRms1_2 = 0;
        mUnsentRms1_2 = 0;
    }
    finishRms1_2Record();
}

void ChannelRms::finishRms1_2Record()
{
    // Bad values are handled first, so the ratios below are formed from the corrected voltages.
    handleBadMeasValuesRms1_2();
    if (params().CalculateH2 && mRms1_2->voltages().size() > 1) {
        const tRms1_2_U& row0 = mRms1_2->voltages()[0];
        tRms1_2_U& row1 = mRms1_2->voltages()[1];
        // Only the values of windows that closed for this record: the
        // others still hold the ratio sent with the record before.
        const struct {
            int index;
            int channel;
        } h2[] = {{0, RMS_U1N}, {1, RMS_U2N}, {2, RMS_U3N}, {4, RMS_U12}, {5, RMS_U23}, {6, RMS_U31}};
        for (const auto& h : h2) {
            if (mRms1_2Calculated[h.channel]) {
                // Turns the second row into a ratio in place: 2.3 over 230 gives 0.01. At or below
                // the limit the result is 0, which with a limit of 0 also keeps a zero voltage out
                // of the division.
                row1[h.index] = mZeroLimitUphN < row0[h.index] ? row1[h.index] / row0[h.index] : 0.0f;
            }
        }
    }
    sendSignalRms_1_2();
    // Cleared only after sending, since the ratio step above still needs to know which windows
    // closed for this record.
    for (bool& f : mRms1_2Calculated) {
        f = false;
    }
    // Prepares the quality of the next record: flags of the one just sent are dropped, except that
    // before the first synchronisation they stay and ModuleReset is added.
    if (mRms1_2Synchronized) {
        mRms1_2->setQuality(QualityFlags::Ok);
    } else {
        mRms1_2->setQuality(mRms1_2->getQuality() | QualityFlags::ModuleReset);
    }
}

void ChannelRms::sendIncompleteRms1_2()
{
    // Logged only for the first record of a run; callEventTriggers sets the counter back when a
    // complete record follows.
    if (mIncompleteRms1_2 == 0) {
        TRACK_WARN("Rms1/2: a half-period window closes again before the record holding its last value is "
                   "complete (windows moved against U1N's); the record goes out marked incomplete");
    }
    ++mIncompleteRms1_2;
    // A record with a value that was never measured (its time still 0) is
    // of no use to any receiver; its windows start again.
    bool measured = true;
    for (int i = 0; i < Rms1_2Xtq::NumTimes; ++i) {
        measured = measured && (mRms1_2->getTime(i).tv_sec != 0 || mRms1_2->getTime(i).tv_nsec != 0);
    }
    if (!measured) {
        // The record is dropped but counted, so the later summary can tell sent from unsent ones.
        // Clearing the flags lets the closing windows fill it afresh.
        ++mUnsentRms1_2;
        for (bool& f : mRms1_2Calculated) {
            f = false;
        }
        return;
    }
    mRms1_2->setQuality(mRms1_2->getQuality() | QualityFlags::ModuleInterval_Incomplete);
    finishRms1_2Record();
}

bool ChannelRms::allRms1_2Calculated() const
{
    // RMS_IPE is left out of the lists because it has no half-period window; waiting for it would
    // keep records from ever being complete.
    for (int ch : {RMS_U1N, RMS_U2N, RMS_U3N, RMS_UN, RMS_U12, RMS_U23, RMS_U31}) {
        if (!mRms1_2Calculated[ch]) {
            return false;
        }
    }
    if (mCurrentModulSelector.isCurrentCalculationActive()) {
        for (int ch : {RMS_I1, RMS_I2, RMS_I3, RMS_IN}) {
            if (!mRms1_2Calculated[ch]) {
                return false;
            }
        }
    }
    return true;
}

void ChannelRms::synchronizeRms1_2(unsigned int n, const bool* flags)
{
    // A window closing a second time since the record went out would
    // overwrite a value nobody received (U1N's own close included: that is
    // a record still waiting for a window that moved past U1N's close).
    // That record goes out first. Windows that closed after the last record
    // went out and before U1N closes belong to the next one and stay: the
    // earlier rule of starting afresh at every close of U1N dropped them,
    // and with them a whole record when a window moved past U1N's close.
    bool again = false;
    // This look at the old flags must come before they are merged with the new ones below,
    // otherwise each first closing would look like a second.
    for (int ch = 0; ch < kNumSampleChannels; ++ch) {
        again = again || (flags[ch] && mRms1_2Calculated[ch]);
    }
    if (again && mRms1_2) {
        sendIncompleteRms1_2();
    }
    if (flags[RMS_U1N] && mRms1_2) {
        // The position is that of the step's last sample: with mRingPos at 100 and 20 samples it
        // is 119. This holds only while mRingPos has not been advanced for the step.
        const RingbufferIndex last = mRingPos + static_cast<int>(n) - 1;
        mRms1_2->setRingPosition(static_cast<int>(last));
    }
    for (int ch = 0; ch < kNumSampleChannels; ++ch) {
        mRms1_2Calculated[ch] = mRms1_2Calculated[ch] || flags[ch];
    }
}

void ChannelRms::setRms1_2_Timestamps(const bool* flags)
{
    if (!mRms1_2) {
        return;
    }
    // The neutral voltage has no time of its own and takes that of U1N. The times set here also
    // show sendIncompleteRms1_2 which voltages were measured at all.
    if (flags[RMS_U1N]) {
        mRms1_2->setTime(tRms1_2_U::U1N, mStepTime);
        mRms1_2->setTime(tRms1_2_U::UNE, mStepTime);
    }
    const struct {
        int channel;
        int index;
    } others[] = {{RMS_U2N, tRms1_2_U::U2N}, {RMS_U3N, tRms1_2_U::U3N}, {RMS_U12, tRms1_2_U::U12},
                  {RMS_U23, tRms1_2_U::U23}, {RMS_U31, tRms1_2_U::U31}};
    for (const auto& o : others) {
        if (flags[o.channel]) {
            mRms1_2->setTime(o.index, mStepTime);
        }
    }
}

void ChannelRms::sendTick(timespec& tickTime, Interval interval, unsigned int ticksPerSecond, unsigned int& counter)
{
    const std::int64_t d = nanoseconds(mStepTime) - nanoseconds(mPrevStepTime);
    // If time runs backwards or jumps by more than a second, the ticks start again at the present
    // time instead of being made up one by one. The counter is set so that the next tick also
    // completes a second.
    if (d < 0 || d > 1000000000LL) {
        tickTime = mStepTime;
        counter = ticksPerSecond - 1;
    }
    // A loop and not a single test, because a long step can hold several ticks: 250 ms at a tick
    // interval of 100 ms gives two or three.
    while (notLater(tickTime, mStepTime)) {
        EtqPointer tick = takeTick(tickTime);
        tick->enableWriteProtection();
        emit signal100msTick(tick);
        interval.calcNextTimeNoTrunc(tickTime);
        // With ten ticks per second the tenth one brings the counter from 9 to 10, resets it and
        // emits the second tick.
        if (++counter >= ticksPerSecond) {
            counter = 0;
            EtqPointer second = takeTick(tickTime);
            second->enableWriteProtection();
            emit signalSecTick(second);
        }
    }
}

EtqPointer ChannelRms::takeTick(const timespec& time)
{
    // Any free tick record will do, as they have no values. A reused one still carries its old
    // time and quality, so both are set again below.
    EtqPointer tick = mTickRecords.take([](const Etq&) { return true; },
                                        [&] { return Etq::create(0, time, QualityFlags::Ok); });
    tick->setTimestamp(time);
    tick->setQuality(QualityFlags::Ok);
    return tick;
}

void ChannelRms::send10sFreq()
{
    if (!mFrequency10sValid) {
        return;
    }
    VtqPointer record = takeRecord(mValueRecords, &mFrequency10s, 1, mStepTime, mFreqQuality);
    record->enableWriteProtection();
    emit signalSystemFrequency(record);
    // Sent once per frequency window; the quality starts again from Ok for the next one.
    mFrequency10sValid = false;
    mFreqQuality = QualityFlags::Ok;
}

// ---- registration ----

OX_REGISTER_MOCA_CLASS(ChannelRms);

namespace rmsmodule {

int registerRmsModuleClasses()
{
    // The factory returns a negative id on failure, which gives 0 here, while success gives 1, the
    // number of classes registered.
    return mocafactory::registerMoCaClass<ChannelRms>("ChannelRms") >= 0 ? 1 : 0;
}

} // namespace rmsmodule
