/*
 * Writes the values of each half-period record into ring buffers and has the trigger list evaluate
 * them. Both entry points lead through calculateRms1_2_Const into step, which fills the current
 * slot of each ring in use, runs the triggers, adds their quality flags to the slots and then
 * advances the rings. Rings of one size start together and move together, so a single index stands
 * for all of them. initialize must have created the rings before values can be stored.
 * Configuration supplies the nominal voltage, the reference values and the device path.
 */
#include "ChannelTriggerContainer.h"

#include "DriverPaths.h"
#include "ErrorManagement.h"
#include "SystemTypeUtils.h"
#include "logger/TriggerList.h"

#include <LoggerDebug.h>
#include <OxData.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>

namespace {

const char* const kTrackName = "channel.TriggerContainer";

// Shares its index with kH2Values: entry 3, H2_U12, takes voltage value 4.
const char* const kH2Names[ChannelTriggerContainer::NumH2] = {"H2_U1N", "H2_U2N", "H2_U3N",
                                                              "H2_U12", "H2_U23", "H2_U31"};
// The voltage-row values of the second-harmonic buffers (UNE skipped).
const int kH2Values[ChannelTriggerContainer::NumH2] = {0, 1, 2, 4, 5, 6};

bool isZero(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// Multiplied in 64 bits, which covers about 292 years either side of the epoch.
std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// An unchecked downcast: the write pointer must belong to a real Ringbuffer of the same type, as
// those created through the ring lists here are expected to.
template <typename T>
Ringbuffer<T>* bufferOf(RB_WritePointer<T>* w)
{
    return static_cast<Ringbuffer<T>*>(w->getInterface());
}

} // namespace

ChannelTriggerContainer::ChannelTriggerContainer(QObject* parent)
    : ChannelBaseTriggerContainer(kTrackName, parent),
      mUnsignedList(QString::fromLatin1(kTrackName)),
      mFloatList(QString::fromLatin1(kTrackName))
{
    setObjectName(QString::fromLatin1(kTrackName));
}

ChannelTriggerContainer::~ChannelTriggerContainer()
{
    if (mStepCount > 0) {
        // The longest step is kept in nanoseconds and shown in milliseconds: 2500000 becomes 2.5.
        TRACK_INFO("Trigger container: " << mStepCount << " half periods, longest step "
                                         << static_cast<double>(mLongestStepNs) / 1e6 << " ms");
    }
    if (mSkippedAtStop > 0) {
        TRACK_INFO("Trigger container: " << mSkippedAtStop << " half periods queued at the stop not evaluated");
    }
    // Done here while the two lists that issued the pointers still exist; as members they are
    // destroyed after this body.
    releaseWritePointers();
}

// ---- life cycle and configuration ----

bool ChannelTriggerContainer::initialize()
{
    const bool result = ChannelBaseTriggerContainer::initialize();
    // The parameters must be current before isMultiPQ decides how many rings are created.
    getNewConfiguration();
    if (mReceivingConfig.mParams.isMultiPQ) {
        TRACK_INFO("Multi-PQ, current modules=" << RmsLoggerNames::MaxCurrentModules);
        // Several modules may appear in later records, so the rings for the largest number are
        // made in advance; no rings are created during a step.
        createRmsWritePointers(RmsLoggerNames::MaxCurrentModules);
    } else {
        createRmsWritePointers(1);
    }
    createH2WritePointers();
    // The phase-to-phase buffers exist now: their enabling follows the
    // system type.
    configureChannel();
    // Picks up a configuration that arrived while the rings were being created; without one it
    // returns at once.
    getNewConfiguration();

    oxdata::OxData* store = mReceivingConfig.getStore();
    if (store == nullptr) {
        store = oxdata::OxData::getInstance(true);
    }
    const QByteArray key("basedigitalin.input485.modulExistence");
    if (store != nullptr && store->isAvailable(key)) {
        // Starts at 1, so a key that exists but leaves the variable untouched counts as present.
        int existence = 1;
        store->getValue(key, &existence, false);
        if (existence == 1) {
            // Decides whether later steps read the digital-input block and write and advance its
            // ring.
            mDigitalInputs485 = true;
            TRACK_INFO("Digital inputs 485 are available");
        }
    }
    TRACK_INFO("Anzahl Event Flags Trigger : " << logger::TriggerList::getInstance()->getCountEventFlags());
    return result;
}

void ChannelTriggerContainer::stop()
{
    ChannelBaseTriggerContainer::stop();
    mDriver.sendTerm();
}

void ChannelTriggerContainer::getNewConfiguration()
{
    // Called at the start of each step, so the usual case has to leave quickly.
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    // Must precede configureChannel, which works on the parameters taken over here.
    applyNewConfiguration();
    configureChannel();
}

// Derives the phase-to-neutral nominal voltage and everything that depends on it. Because it also
// restarts the sliding references, it runs only at start-up and on a new configuration.
void ChannelTriggerContainer::configureChannel()
{
    const CaConfigParamsTriggerContainer& p = mReceivingConfig.mParams;
    const EnumSystemType systemType = static_cast<EnumSystemType>(p.SystemType);
    switch (SystemTypeUtils::getNumPhases(systemType)) {
    case 1:
        mNominalVoltage = p.NomVoltagePhaseToNeutral;
        break;
    case 2:
        // Two phases share the nominal voltage equally: 240 V gives 120 V.
        mNominalVoltage = p.NomVoltage * 0.5f;
        break;
    case 3:
        // Divides by the square root of three: 400 V gives about 230.9 V.
        mNominalVoltage = p.NomVoltage * 0.57735026f;
        break;
    case 4:
        mNominalVoltage = p.NomVoltagePhaseToNeutral;
        break;
    default:
        TRACK_ERROR("Wrong Meas-Type");
        mNominalVoltage = p.NomVoltagePhaseToNeutral;
        break;
    }
    if (p.SystemFrequency == 0) {
        // Each cycle has two half periods, so 50 Hz gives 100 and 60 Hz gives 120. Any other code
        // keeps the previous number.
        mHalfPeriodsPerSecond = 100;
    } else if (p.SystemFrequency == 1) {
        mHalfPeriodsPerSecond = 120;
    } else {
        TRACK_ERROR("illegal System Frequency");
    }
    const bool lineToLine = SystemTypeUtils::isPhaseToPhaseSystem(systemType);
    // Rings from index 4 on hold the phase-to-phase voltages. They are still null on a call made
    // before the rings exist, which is why initialize calls this method again.
    for (int i = 4; i < NumVoltages; ++i) {
        if (mRmsWrite[i] != nullptr) {
            bufferOf(mRmsWrite[i])->setEnabled(lineToLine);
        }
    }
    mReferenceValues.systemType = systemType;
    mReferenceValues.systemFrequency = p.SystemFrequency;
    mReferenceValues.synchronisationChannel = p.SynchChannel;
    mReferenceValues.voltageReference = mNominalVoltage;
    mReferenceValues.currentReference = p.NomCurrent;
    for (RvcReference& r : mSlidingReference) {
        r.config(mHalfPeriodsPerSecond, mNominalVoltage);
    }
    // A block begun under the old configuration is thrown away: its length depends on the
    // frequency and its values must not enter the new reference.
    mSlidingHalves = 0;
    std::fill(std::begin(mSlidingSquares), std::end(mSlidingSquares), 0.0);
    // Passed on at once, so the triggers do not work with old references until the first block is
    // complete.
    mReferenceValues.phaseReference1 = mSlidingReference[0].getReference();
    mReferenceValues.phaseReference2 = mSlidingReference[1].getReference();
    mReferenceValues.phaseReference3 = mSlidingReference[2].getReference();
    configAdcReader();
}

void ChannelTriggerContainer::configAdcReader()
{
    const CaConfigParamsTriggerContainer& p = mReceivingConfig.mParams;
    // The start-up mode selects which of three parameters decides between simulator and real
    // device.
    switch (p.adcSimStartup) {
    case 0:
        mSimulation = p.adcSimEnablePersistent;
        break;
    case 1:
        mSimulation = p.adcSimEnableOn;
        break;
    case 2:
        mSimulation = p.adcSimEnableOff;
        break;
    default:
        // Any other value keeps the decision taken before.
        break;
    }
    const char* key = mSimulation != 0 ? ".adcSimDevice" : ".adcDevice";
    const QString configured = mSimulation != 0 ? p.adcSimDevice : p.adcDevice;
    // The reader opens the device read-write in a program that runs as
    // root: only a path that names a sampling device is opened.
    const acquisition::DriverPathCheck check =
        acquisition::checkDriverPath(configured, acquisition::DriverPathKind::SamplingDevice);
    if (!check.accepted) {
        const std::string text = std::string("Refused path of ") + key + ": '" + configured.toStdString() + "' " +
                                 check.reason.toStdString();
        ErrorManagement::Error(ErrorTypeError, ErrorCodeInvalidParameter, QStringLiteral(__FILE__), __LINE__, text);
        // After a refusal the reader is closed, so it does not go on delivering from the device
        // used before.
        mDevicePath.clear();
        mDriver.close();
        return;
    }
    mDevicePath = check.resolved;
    // Reopened only for a different path, so that other configuration changes do not interrupt a
    // running reader. The resolved path is used throughout, which makes the checked path the one
    // that is opened.
    if (mDriver.hasFilePathChanged(check.resolved)) {
        mDriver.reopen(check.resolved);
    }
}

// ---- buffers ----

void ChannelTriggerContainer::createRmsWritePointers(unsigned modules)
{
    const bool multiPQ = mReceivingConfig.mParams.isMultiPQ;
    // Clamped before the ring count is derived from it, which keeps the loop within the table.
    modules = RmsLoggerNames::clampModules(modules);
    const unsigned count = RmsLoggerNames::getNumberOfLoggers(modules);
    for (unsigned i = 0; i < count; ++i) {
        // Existing rings are kept, so a repeated call adds only those that are missing.
        if (mRmsWrite[i] == nullptr) {
            mRmsWrite[i] = mFloatList.createWritePointer(RmsLoggerNames::getRmsRingbufferName(i, multiPQ),
                                                         RmsRingSize, 0);
        }
    }
    // Stores the clamped number; writtenModules relies on it to stay within the rings created.
    mRmsModulesWithBuffers = modules;
}

void ChannelTriggerContainer::createH2WritePointers()
{
    for (int k = 0; k < NumH2; ++k) {
        if (mH2Write[k] == nullptr) {
            mH2Write[k] = mFloatList.createWritePointer(QString::fromLatin1(kH2Names[k]), AuxRingSize, 0);
        }
    }
    if (mFrequencyWrite == nullptr) {
        // Has the same size as the second-harmonic rings, so the auxiliary index applies to it as
        // well.
        mFrequencyWrite = mFloatList.createWritePointer(QStringLiteral("SysFreq"), AuxRingSize, 0);
    }
    if (mDigitalWrite == nullptr) {
        // Sized like the RMS rings, and it belongs to the list for unsigned values, which must
        // also take it back.
        mDigitalWrite = mUnsignedList.createWritePointer(QStringLiteral("DigitalInputs"), RmsRingSize, 0);
    }
}

void ChannelTriggerContainer::releaseWritePointers()
{
    for (auto*& w : mRmsWrite) {
        mFloatList.releaseWritePointer(w);
    }
    for (auto*& w : mH2Write) {
        mFloatList.releaseWritePointer(w);
    }
    mFloatList.releaseWritePointer(mFrequencyWrite);
    mUnsignedList.releaseWritePointer(mDigitalWrite);
}

// Puts all rings back to position 0 together. Resetting only some would break the rule that one
// index is valid for a whole group.
void ChannelTriggerContainer::resetRingbuffers()
{
    for (int i = 0; i < MaxRmsBuffers; ++i) {
        if (mRmsWrite[i] != nullptr) {
            mRmsWrite[i]->resetStates();
            mRmsWrite[i]->setPos(0);
        }
        mRmsPosition[i] = 0;
    }
    for (int k = 0; k < NumH2; ++k) {
        if (mH2Write[k] != nullptr) {
            mH2Write[k]->resetStates();
            mH2Write[k]->setPos(0);
        }
        mH2Position[k] = 0;
    }
    if (mFrequencyWrite != nullptr) {
        mFrequencyWrite->resetStates();
        mFrequencyWrite->setPos(0);
    }
    if (mDigitalWrite != nullptr) {
        mDigitalWrite->resetStates();
        mDigitalWrite->setPos(0);
    }
}

void ChannelTriggerContainer::resetStates()
{
    resetRingbuffers();
    mDriver.resetFrequency();
}

void ChannelTriggerContainer::resetTriggerStates(Quality reason)
{
    // The triggers are reset while the ring positions they refer to still stand; the rings follow.
    logger::TriggerList::getInstance()->resetTriggerStates(reason);
    resetStates();
}

void ChannelTriggerContainer::updateSlidingReferences(const tRms1_2_U& voltages)
{
    // The factors 0.9967 / 0.0033 give a time constant of about a minute
    // when applied to 10/12-cycle values (five a second); applied to every
    // half period they would let a dip of a few seconds drag its own
    // reference down. The value is the RMS of the half-period values of
    // its 10 (50 Hz) or 12 (60 Hz) cycles.
    for (int k = 0; k < 3; ++k) {
        const double u = static_cast<double>(voltages[k]);
        // Squares are summed because RMS values must not be averaged directly.
        mSlidingSquares[k] += u * u;
    }
    ++mSlidingHalves;
    // 100 / 5 = 20 half periods make 10 cycles at 50 Hz, and 120 / 5 = 24 make 12 cycles at 60 Hz.
    // The lower bound of 1 keeps a block from being empty.
    if (mSlidingHalves < std::max(1u, mHalfPeriodsPerSecond / 5)) {
        return;
    }
    float* const out[3] = {&mReferenceValues.phaseReference1, &mReferenceValues.phaseReference2,
                           &mReferenceValues.phaseReference3};
    for (int k = 0; k < 3; ++k) {
        // The root of the mean square: half of the values at 230 V and half at 220 V give about
        // 225.1 V.
        const float value = static_cast<float>(std::sqrt(mSlidingSquares[k] / mSlidingHalves));
        *out[k] = mSlidingReference[k].add(value);
        mSlidingSquares[k] = 0.0;
    }
    // Cleared after the loop, since all three phases divide by it.
    mSlidingHalves = 0;
}

// ---- the half-period step ----

// The step reads the record and keeps nothing of it; the delivery holds the
// record until the step returns, and a record is never changed while anyone
// else holds it. So the step reads it where it is: a copy made here for each
// half period was one heap allocation per record.
void ChannelTriggerContainer::calculateTrigger(const Rms1_2Xtq& input) { calculateRms1_2_Const(input); }

void ChannelTriggerContainer::calculateRms1_2(Rms1_2Xtq& record) { calculateRms1_2_Const(record); }

// Answers how many modules' rings a step may fill. With rings for one module and three rows the
// answer is 1, and the excess is logged once, not for each half period.
unsigned ChannelTriggerContainer::writtenModules(unsigned rows)
{
    // A record without current rows still counts as one module, whose rings step fills with zeros.
    const unsigned wanted = rows == 0 ? 1 : rows;
    if (wanted <= mRmsModulesWithBuffers) {
        // Forgetting the reported number lets a later excess be logged again.
        mReportedExcessModules = 0;
        return wanted;
    }
    if (mReportedExcessModules != rows) {
        mReportedExcessModules = rows;
        TRACK_ERROR(getName().constData() << ": " << rows << " current modules in the half-period record, buffers for "
                                          << mRmsModulesWithBuffers << "; the others are not written");
    }
    return mRmsModulesWithBuffers;
}

void ChannelTriggerContainer::checkNumCurrentModules(unsigned n, const timespec& time)
{
    // The first record passes even if its number equals the initial one, so that the count is sent
    // out and the rings start from 0.
    if (n == mNumCurrentModules && !mFirstRecord) {
        return;
    }
    TRACK_INFO("Anzahl Current Module geaendert: " << n);
    mNumCurrentModules = n;
    // Each module adds four rings to those of the voltages: two modules give NumVoltages + 8.
    mNumRmsBuffers = 4 * n + NumVoltages;
    auto out = std::make_shared<Itq>(1, time, QualityFlags::Ok);
    if (out->getNumberOfValues() == 1) {
        out->setValue(n, 0);
    }
    // Tells the outside the new number of modules, stamped with the record's own time.
    emit signalOut(out);
    // The triggers close their events at the positions they have read
    // before the rings start again.
    logger::TriggerList::getInstance()->resetTriggerStates(QualityFlags::ModuleReset);
    resetRingbuffers();
    mFirstRecord = false;
}

void ChannelTriggerContainer::readDriver()
{
    // Configured before the simulator serves its socket, the reader opens
    // it later; until then the peripheral block cannot be read.
    mDriver.openIfClosed();
    const bool peripheral = mDriver.readPeri2Host();
    // The digital-input block is written to its ring only with the RS-485
    // inputs; without them asking for it each half period (a round trip to
    // the simulator) buys nothing.
    unsigned int inputs = 0;
    // Without these inputs the value stays 0 and its ring is not written.
    if (mDigitalInputs485) {
        mDriver.readDigi2Host();
        mDriver.getDigitalInputs(&inputs, nullptr);
    }
    const float frequency = mDriver.pruFrequency();
    mDriver.addFrequency(frequency);
    // A frequency that could not be read is no measured 0 Hz: the frequency
    // trigger keeps its state on it. Its time is that of the half period
    // (set with the record's times below): the digital-input block's time
    // is the time of the inputs' last change, which may lie long before.
    mFrequencyRecord.mQuality = peripheral ? QualityFlags::Ok : QualityFlags::AdcDevReadError;
    mFrequencyRecord.mValue = frequency;
    mDigitalRecord.mValue = inputs;
}

bool ChannelTriggerContainer::checkRms_1_2(const Rms1_2Xtq& record)
{
    bool ok = true;
    // Checks all times instead of stopping at the first zero, so the log names each one affected.
    for (int i = 0; i < Rms1_2Xtq::NumTimes; ++i) {
        if (isZero(record.getTime(i))) {
            TRACK_ERROR("Utc[" << i << "] is Zero");
            ok = false;
        }
    }
    return ok;
}

// Only reports irregular times; the record is processed either way.
void ChannelTriggerContainer::checkCurrentUtc(const Rms1_2Xtq& record, int i)
{
    const timespec now = record.getTime(i);
    timespec& last = mLastTime[i];
    if (now.tv_sec == 0) {
        TRACK_ERROR("rmsUtc==0 : " << i);
    }
    // The first record has no predecessor to compare with.
    if (last.tv_sec > 0) {
        const std::int64_t delta = nanoseconds(now) - nanoseconds(last);
        if (delta < 0) {
            TRACK_ERROR("rms12 " << LoggerDebug::getUtcStr(now) << " has Rms[" << i << "] last < current"
                                 << ", delta=" << delta / 1000000000LL << ", Count: " << mHalfPeriodCount);
        } else if (delta >= 1000000000LL || delta > 100000000LL) {
            char ms[32];
            std::snprintf(ms, sizeof ms, "%.6g", static_cast<double>(delta) / 1e6);
            TRACK_ERROR("rms12 " << LoggerDebug::getUtcStr(now) << " has Rms[" << i << "] "
                                 << "Difference =" << ms << " ms"
                                 << ", Count: " << mHalfPeriodCount);
        }
    }
    // Taken over even after a step backwards, so a clock change is reported once and later records
    // are measured against the new time.
    last = now;
}

void ChannelTriggerContainer::calculateRms1_2_Const(const Rms1_2Xtq& record)
{
    // Stopping: what is still queued is not evaluated any more (a free-running
    // acquisition may have left thousands of records), so that the thread
    // is joined before what the steps use goes away.
    if (isStopThread()) {
        ++mSkippedAtStop;
        return;
    }
    // The steady clock is used because changes of the system time do not affect it.
    const auto begin = std::chrono::steady_clock::now();
    step(record);
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
    ++mStepCount;
    mLongestStepNs = std::max(mLongestStepNs, ns);
}

// Handles one half period in a fixed order: configuration, validity checks, writing the current
// slots, trigger evaluation, then advancing. Returning early leaves the rings without a new entry.
void ChannelTriggerContainer::step(const Rms1_2Xtq& record)
{
    getNewConfiguration();
    const Quality quality = record.getQuality();
    // On a timeout the record's values are not used at all: triggers and rings are reset and the
    // step ends before the driver is read.
    if ((quality & QualityFlags::PrusTimeout) != 0) {
        TRACK_ERROR(getName().constData() << ": Ungueltiger Messwert, Ereignistrigger werden zurueckgesetzt");
        resetTriggerStates(QualityFlags::PrusTimeout);
        return;
    }
    const unsigned rows = static_cast<unsigned>(record.getNumCurrentModules());
    // Must come before the first write, since a changed number of modules sets the rings back to
    // 0.
    checkNumCurrentModules(rows, record.getTime(0));
    readDriver();
    // A record without valid times is dropped here, but readDriver has already passed its
    // frequency to the driver.
    if (!checkRms_1_2(record)) {
        return;
    }
    mDigitalRecord.mTime = record.getTime(0);
    mDigitalRecord.mQuality = QualityFlags::Ok;
    mFrequencyRecord.mTime = record.getTime(0);
    // The frequency of a half period that holds a clock change (or a
    // configuration change) is judged as the voltages of that half period
    // are: the frequency trigger does not evaluate it.
    mFrequencyRecord.mQuality |= quality & (QualityFlags::ClockChanged | QualityFlags::ModuleConfigChanged);

    const tRms1_2_U voltages = record.getNumVoltageRecords() > 0 ? record.voltages().at(0) : tRms1_2_U();
    for (int i = 0; i < NumVoltages; ++i) {
        if (mRmsWrite[i] != nullptr) {
            // Fills the current slot without moving on, so the triggers can read it before the
            // ring advances.
            DataXtq<float>& e = *mRmsWrite[i]->current();
            e.mTime = record.getTime(i);
            e.mQuality = quality;
            e.mValue = voltages[i];
        }
    }
    for (int i = 0; i < 4; ++i) {
        checkCurrentUtc(record, i);
    }
    ++mHalfPeriodCount;

    const unsigned modules = writtenModules(rows);
    for (unsigned m = 0; m < modules; ++m) {
        for (int k = 0; k < 4; ++k) {
            // Current rings follow the voltages in groups of four: module 1, value 2 is at
            // NumVoltages + 6.
            RB_WritePointer<DataXtq<float>>* w = mRmsWrite[NumVoltages + 4 * m + k];
            if (w == nullptr) {
                continue;
            }
            DataXtq<float>& e = *w->current();
            e.mTime = record.getTime(k);
            // Zeros replace whatever an earlier round of the ring left in the slot, so old
            // currents are not evaluated again.
            if (rows == 0) {
                e.mQuality = QualityFlags::Ok;
                e.mValue = 0.0f;
            } else {
                e.mQuality = quality;
                e.mValue = record.currents().at(static_cast<int>(m))[k];
            }
        }
    }
    const unsigned buffers = NumVoltages + 4 * modules;
    for (unsigned i = 0; i < buffers; ++i) {
        if (mRmsWrite[i] != nullptr) {
            // Positions are noted before the advance, because the triggers need the index of the
            // slot just filled.
            mRmsPosition[i] = mRmsWrite[i]->getPos();
        }
    }
    if (record.getNumVoltageRecords() >= 2) {
        // The second voltage row carries the second-harmonic values.
        const tRms1_2_U& h2 = record.voltages().at(1);
        for (int k = 0; k < NumH2; ++k) {
            if (mH2Write[k] != nullptr) {
                DataXtq<float>& e = *mH2Write[k]->current();
                // Value and time use the same mapped index, which skips the unused entry in the
                // row.
                e.mTime = record.getTime(kH2Values[k]);
                e.mQuality = quality;
                e.mValue = h2[kH2Values[k]];
            }
        }
    }
    if (mDigitalInputs485 && mDigitalWrite != nullptr) {
        if (isZero(mDigitalRecord.mTime)) {
            TRACK_ERROR("Digital Utc is Zero");
        }
        *mDigitalWrite->current() = mDigitalRecord;
    }
    if (mFrequencyWrite != nullptr) {
        *mFrequencyWrite->current() = mFrequencyRecord;
    }
    for (int k = 0; k < NumH2; ++k) {
        if (mH2Write[k] != nullptr) {
            mH2Position[k] = mH2Write[k]->getPos();
        }
    }
    // Runs before the triggers, so a block completed by this half period already counts in their
    // references.
    updateSlidingReferences(voltages);

    Quality s = QualityFlags::Ok;
    // During the start-up delay the rings fill as usual, but no trigger is evaluated and no
    // trigger flag is added.
    if (mStartupDelay > 0) {
        --mStartupDelay;
    } else {
        logger::TriggerList* list = logger::TriggerList::getInstance();
        // Set before the evaluation, so that the triggers see the flags of this record and not
        // those of the previous one.
        list->setCurrentEventFlags(record.getEventFlags());
        // The first ring's position stands for all RMS rings, the first second-harmonic position
        // for the auxiliary ones.
        const unsigned rmsIndex = static_cast<unsigned>(mRmsPosition[0]);
        const unsigned auxIndex = static_cast<unsigned>(mH2Position[0]);
        // The sample position comes from the record itself; it is not tied to the rings written
        // here.
        const unsigned sampleIndex = static_cast<unsigned>(record.getRingPosition());
        mPruStatus = 0;
        s = list->triggerEvent(rmsIndex, auxIndex, sampleIndex, mReferenceValues, mPruStatus);
        list->triggerEventFlags(rmsIndex, sampleIndex, record.getTime(0), record.getEventBytes());
    }

    for (unsigned i = 0; i < buffers; ++i) {
        if (mRmsWrite[i] != nullptr) {
            // The triggers' flags have to be added before the advance, after which current() would
            // be the next slot.
            mRmsWrite[i]->current()->mQuality |= s;
            mRmsWrite[i]->advance();
        }
    }
    for (auto* w : mH2Write) {
        if (w != nullptr) {
            w->current()->mQuality |= s;
            w->advance();
        }
    }
    // Advances under the same condition as the write, so no unwritten slot is passed on.
    if (mDigitalInputs485 && mDigitalWrite != nullptr) {
        mDigitalWrite->advance();
    }
    if (mFrequencyWrite != nullptr) {
        mFrequencyWrite->advance();
    }
    // Passes on only the power-quality flags of the trigger result; in adjust mode none are
    // reported.
    mLastQualityWord = mReceivingConfig.mParams.AdjustMode ? QualityFlags::Ok : (s & QualityFlags::PowerQuality);
    // Sent after each completed step, even without flags, so that earlier ones are withdrawn.
    mDriver.sendQualityFlags(mLastQualityWord);
}
