/*
 * Each mains-signalling record passes through one chain in triggerSignal: checks and configuration
 * first, then storage in the ring, the limit check of the selected voltage, the event state, and
 * from that the recording state. calculateMains feeds it the system type and nominal voltage from
 * the process-wide parameters. The ring is written before the states are computed, because the
 * recording arithmetic and the report both use the position just written. polyPhaseState carries
 * the event and mDisturbState the recording that may outlast it; a report goes out when either is
 * due. A reset clears both and makes the next complete record take the configuration again.
 */
#include "ChannelTriggerSignal.h"

#include "ErrorManagement.h"
#include "GlobalParameters.h"
#include "SystemTypeUtils.h"
#include "TriggerStateMachine.h"
#include "logger/TriggerList.h"

#include <QMutexLocker>

namespace {

const char* const kTrackName = "channel.TriggerSignal";
const char* const kRingName = "SignalsU";

using namespace TriggerStates;


// The position and source bit of each ".InputValue": the phase voltage, or
// the line voltage of a system that has it but not the phase voltage.
struct InputChoice
{
    int lineBit;
    int phaseBit;
    int lineIndex;
    int phaseIndex;
    EnumPqEventSource lineSource;
    EnumPqEventSource phaseSource;
};

// The indices address the six values of an incoming record: 0 to 2 are the phase voltages and 3 to
// 5 the line voltages. The row number is the value of ".InputValue".
const InputChoice kInputs[3] = {
    {SystemTypeUtils::ValidU12, SystemTypeUtils::ValidU1N, 3, 0, PqEventSource::U12, PqEventSource::U1},
    {SystemTypeUtils::ValidU23, SystemTypeUtils::ValidU2N, 4, 1, PqEventSource::U23, PqEventSource::U2},
    {SystemTypeUtils::ValidU31, SystemTypeUtils::ValidU3N, 5, 2, PqEventSource::U31, PqEventSource::U3},
};

} // namespace

ChannelTriggerSignal::ChannelTriggerSignal(QObject* parent) : ChannelTriggerSignal(kTrackName, parent) {}

// The slots are looked up once and only dereferenced afterwards. Registration in the trigger list
// comes last, so the list gets the object after its members are set up.
ChannelTriggerSignal::ChannelTriggerSignal(const char* name, QObject* parent)
    : ChannelBaseTriggerSignal(name, parent), mRings(QString::fromLatin1(name))
{
    setObjectName(QString::fromLatin1(name));
    configuration.triggerType = TriggerType::SignalVoltage;
    configuration.systemType = SystemTypes::Default;
    configuration.numPhases = SystemTypeUtils::getNumPhases(SystemTypes::Default);
    validity = SystemTypeUtils::getValidity(SystemTypes::Default);
    mSignal.state = Initial;
    mOutput.triggerType = TriggerType::SignalVoltage;
    GlobalParameters* globals = GlobalParameters::getInstance();
    mSystemTypeSlot = globals->registerInteger(QStringLiteral("rms.SystemType"));
    mNominalSlot = globals->registerFloat(QStringLiteral("rms.nominal.volt"));
    resetStates();
    logger::TriggerList::getInstance()->addSignalTrigger(this);
}

// The ring pointers are given back before the trigger leaves the list; closePointers takes the
// lock, the removal runs without it.
ChannelTriggerSignal::~ChannelTriggerSignal()
{
    closePointers();
    logger::TriggerList::getInstance()->removeSignalTrigger(this);
}

// ---- life cycle and configuration ----

bool ChannelTriggerSignal::initialize()
{
    ChannelBaseTriggerSignal::initialize();
    QMutexLocker lock(&mMutex);
    (void)createWritePointers();
    // Success does not depend on the ring: without a write pointer the trigger still evaluates and
    // reports.
    return true;
}

// May be called repeatedly, as a pointer that exists is kept. After a refusal the writer is not
// requested again, while a missing read pointer is. The result speaks for the read pointer alone.
bool ChannelTriggerSignal::createWritePointers()
{
    if (mWritePointer == nullptr && !mRingRefused) {
        mWritePointer = mRings.createWritePointer(QString::fromLatin1(kRingName), RingSize, 0);
        if (mWritePointer == nullptr) {
            // One writer per ring: a second one would overwrite the records
            // the recorder is about to read.
            mRingRefused = true;
            TRACK_ERROR(getFullName().constData() << ": the ring " << kRingName
                                                   << " already has a writer; this trigger runs without it");
        }
    }
    if (mReadPointer == nullptr) {
        mReadPointer = mRings.createReadPointer(QString::fromLatin1(kRingName), RingSize, 0);
    }
    return mReadPointer != nullptr;
}

void ChannelTriggerSignal::closePointers()
{
    QMutexLocker lock(&mMutex);
    mRings.releaseWritePointer(mWritePointer);
    mRings.deleteReadPointer(mReadPointer);
}

void ChannelTriggerSignal::getNewConfiguration()
{
    QMutexLocker lock(&mMutex);
    // mReconfigure starts as true and is set by every reset, so the stored parameters are then
    // applied even when no new ones have arrived.
    if (!mReceivingConfig.newConfigurationAvailable() && !mReconfigure) {
        return;
    }
    mReconfigure = false;
    applyNewConfiguration();
    takeConfiguration();
}

// Copies the parameters under the configuration's own lock and works on the copies. The block
// closes before calcInputIndex, which takes that lock again.
void ChannelTriggerSignal::takeConfiguration()
{
    quint32 pretrigger = 0;
    quint32 maxItems = 0;
    float threshold = 0.0f;
    float hysteresis = 0.0f;
    qint32 existence = 0;
    qint32 enabled = 0;
    bool disturb = false;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        const CaConfigParamsTriggerSignal& p = mReceivingConfig.mParams;
        pretrigger = p.pretrigSignal;
        maxItems = p.maxSignalItems;
        threshold = p.threshold;
        hysteresis = p.hysteresis;
        existence = p.modulExistence;
        enabled = p.enabled;
        disturb = p.enabledDisturb;
    }
    // A larger pre-trigger would reach round the ring to the record just written. A setting of 60,
    // for instance, is logged and 39 is used.
    if (pretrigger > static_cast<quint32>(MaxPretrigger)) {
        TRACK_ERROR(getFullName().constData() << ": .pretrigSignal " << pretrigger << " exceeds the " << MaxPretrigger
                                               << " records a start can read from the ring of " << RingSize
                                               << "; " << MaxPretrigger << " are used");
        pretrigger = MaxPretrigger;
    }
    mDisturbState.pretriggerCount = static_cast<int>(pretrigger);
    // This switch stops the evaluation: triggerSignal then returns before it writes the ring or
    // republishes the value. ".enabled", taken below, only holds back the reports, while states,
    // ring and Out go on.
    configuration.enabled = existence == 1;
    setThreasholdHysteresis(threshold, 0.0f, hysteresis);
    // The type returns to Default here. triggerSignal compares it with the stored system type at
    // its next record and, if they differ, selects the input again.
    configuration.systemType = SystemTypes::Default;
    configuration.numPhases = SystemTypeUtils::getNumPhases(SystemTypes::Default);
    mInputIndex = calcInputIndex();
    mDisturbState.enabled = disturb;
    // Capped so that the conversion to int cannot turn negative: 4294967295 becomes 2147483647.
    const int items = static_cast<int>(std::min<quint32>(maxItems, 0x7fffffffu));
    mDisturbState.posttriggerCount = items;
    mDisturbState.maxCount = items;
    mOutput.maxSignalItems = items;
    mOutputEnabled = enabled == 1;
}

// The phase voltage wins when the system has both. With input 1, a system with only U23 gives
// index 4 and source U23; one with U2N gives index 1 and source U2. If neither bit is set, or the
// input is out of range, the index is 0 and the source bit keeps its earlier value.
int ChannelTriggerSignal::calcInputIndex()
{
    qint32 input = 0;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        input = mReceivingConfig.mParams.InputValue;
    }
    if (input < 0 || input > 2) {
        TRACK_ERROR("Invalid Trigger Source");
        return 0;
    }
    validity = SystemTypeUtils::getValidity(configuration.systemType);
    const InputChoice& c = kInputs[input];
    if ((validity & c.lineBit) != 0 && (validity & c.phaseBit) == 0) {
        mOutput.triggerSource = c.lineSource;
        return c.lineIndex;
    }
    if ((validity & c.phaseBit) != 0) {
        mOutput.triggerSource = c.phaseSource;
        return c.phaseIndex;
    }
    return 0;
}

// Also runs while the lock is already held, from calculateReset, which the recursive mutex allows.
// The ring pointers and the last write position are left as they are.
void ChannelTriggerSignal::resetStates()
{
    QMutexLocker lock(&mMutex);
    TriggerBase::resetStates();
    DisturbStateMachine::resetDisturbState(mDisturbState);
    mReconfigure = true;
}

void ChannelTriggerSignal::calculateReset(const XtqInput<EtqFake, Quality>& /*input*/)
{
    QMutexLocker lock(&mMutex);
    resetStates();
}

// ---- evaluation ----

void ChannelTriggerSignal::calculateMains(const XtqInput<float, Quality>& input)
{
    QMutexLocker lock(&mMutex);
    const std::int32_t systemType = mSystemTypeSlot != nullptr ? *mSystemTypeSlot : SystemTypes::Default;
    const float nominal = mNominalSlot != nullptr ? *mNominalSlot : 0.0f;
    triggerSignal(input.mXtq, systemType, nominal);
}

// Judges parameters.quality, so triggerSignal has to store the new record's flags first.
// VoltageEvent is not among these flags: such a value is still evaluated.
bool ChannelTriggerSignal::isDataValid()
{
    constexpr Quality invalid = QualityFlags::ClockChanged | QualityFlags::AdcDevReadError |
                                QualityFlags::ModuleConfigChanged;
    return (parameters.quality & invalid) == 0;
}

// Reads all six values without a check of its own; triggerSignal has already dropped shorter
// records.
void ChannelTriggerSignal::getTriggerParameters(const Xtq<float, Quality>& value)
{
    mSignal.value = value.getValue(static_cast<quint32>(mInputIndex));
    mSignal.valueTime = value.getTimestamp();
    mSignal.quality = value.getQuality();
    mCurrentRecord.mTime = value.getTimestamp();
    mCurrentRecord.mQuality = value.getQuality();
    for (int k = 0; k < NumValues; ++k) {
        mCurrentRecord.mValue[k] = value.getValue(static_cast<quint32>(k));
    }
}

void ChannelTriggerSignal::writeRingBufferData(const SignalRecord& record)
{
    if (mWritePointer == nullptr) {
        if (!mRingRefused) {
            TRACK_ERROR("Write Pointer = nullptr");
        }
        return;
    }
    *mWritePointer->current() = record;
    // The position is taken before advancing, so it names the record just written. Reports and the
    // recording state count from it.
    mLastWriteIndex = mWritePointer->getPos();
    mWritePointer->advance();
}

// Depends on the counter, so it is asked after updateTriggerCounter has seen the new states.
bool ChannelTriggerSignal::isOutputReady(bool /*force*/)
{
    if (!mOutputEnabled) {
        return false;
    }
    return DisturbStateMachine::isOutputReady(polyPhaseState, counter) ||
           DisturbStateMachine::isOutputReady(mDisturbState.state, counter);
}

// Uses the states as they stand at the call; triggerSignal therefore finishes every state change
// before it builds the report.
ItqPointer ChannelTriggerSignal::getOutputData()
{
    int count = 0;
    DisturbStateMachine::getNumValues(polyPhaseState, static_cast<unsigned>(mLastWriteIndex), count, mDisturbState,
                                      RingSize, false);
    mOutput.time = mSignal.valueTime;
    mOutput.quality = mSignal.quality;
    mOutput.triggerType = TriggerType::SignalVoltage;
    mOutput.triggerState = polyPhaseState;
    mOutput.recordingState = mDisturbState.state;
    mOutput.signalIndex = static_cast<std::uint32_t>(mLastWriteIndex);
    mOutput.numSignalValues = count;
    mOutput.referenceValue = configuration.referenceValue;
    return mOutput.createItq();
}

void ChannelTriggerSignal::triggerSignal(std::shared_ptr<Xtq<float, Quality> const> value, EnumSystemType systemType,
                                         float nominal)
{
    QMutexLocker lock(&mMutex);
    if (value == nullptr) {
        return;
    }
    if (value->getNumberOfValues() < static_cast<quint32>(NumValues)) {
        if (!mShortRecordRun) {
            TRACK_ERROR(getFullName().constData() << ": mains-signalling record of " << value->getNumberOfValues()
                                                   << " values instead of " << NumValues
                                                   << " dropped (reported once per run of such records)");
            mShortRecordRun = true;
        }
        return;
    }
    mShortRecordRun = false;

    // Compared before getNewConfiguration, so a change of the stored system type moves the input
    // index without new parameters.
    if (systemType != configuration.systemType) {
        configuration.systemType = systemType;
        configuration.numPhases = SystemTypeUtils::getNumPhases(systemType);
        mInputIndex = calcInputIndex();
        TRACK_INFO("Systemtype changed : " << systemType);
    }
    getNewConfiguration();
    if (!configuration.enabled) {
        return;
    }

    configuration.referenceValue = getReferenceValue(nominal);
    parameters.valueTime = value->getTimestamp();
    parameters.quality = value->getQuality();
    mSignal.valid = true;
    // The limit check starts from the event state of the previous value, including any change made
    // to it after that check.
    mSignal.state = polyPhaseState;
    getTriggerParameters(*value);

    writeRingBufferData(mCurrentRecord);

    const bool valid = isDataValid();
    // A collapse or swell of the voltage is no signalling telegram: its
    // edges put every frequency into the window. While the value carries a
    // voltage event, and for the window after it (the one with the event's
    // other edge), no signal event starts; one running goes on, its values
    // flagged.
    const bool voltageEvent = (parameters.quality & QualityFlags::VoltageEvent) != 0;
    // Decided before the hold is renewed or counted down. With a hold of 1, a flagged value
    // followed by two clean ones gives: suppressed, suppressed, free.
    const bool suppressStart = voltageEvent || mVoltageEventHold > 0;
    mVoltageEventHold = voltageEvent ? VoltageEventHold : (mVoltageEventHold > 0 ? mVoltageEventHold - 1 : 0);
    if (!valid) {
        polyPhaseState = Armed;
    } else {
        TriggerState next = checkPhaseLimit(configuration.referenceValue, mSignal, 0);
        // Only a start is turned back to Armed; the other results of the limit check pass, which
        // lets a running event continue.
        if (low(next) == Start && suppressStart) {
            next = Armed;
        }
        // The event is over but its recording still runs. Without a new start the event state
        // simply stays Armed. With one, maxRemaining 5 and a last step of 1 give Running, while
        // maxRemaining 1 gives Start, since the recording is used up.
        if (low(polyPhaseState) == Armed && low(mDisturbState.state) == Running) {
            // A new start inside a running recording continues it, unless
            // the recording runs out with this value.
            if (low(next) == Start) {
                const int lastStep = DisturbStateMachine::calcRingBufferDifference(
                    mDisturbState.currentIndex, mDisturbState.previousIndex, RingSize);
                polyPhaseState = mDisturbState.maxRemaining == lastStep ? Start : Running;
            }
        } else {
            polyPhaseState = next;
        }
    }
    mSignal.state = polyPhaseState;
    mDisturbState.state = DisturbStateMachine::calcDisturbState(polyPhaseState, mDisturbState, mLastWriteIndex,
                                                                RingSize);
    TriggerStateMachine::updateTriggerCounter(polyPhaseState, mDisturbState.state, counter);
    if (isOutputReady(false)) {
        // An invalid value ends the recording too. The state is set before getOutputData so that
        // this report already carries Armed.
        if (!valid) {
            mDisturbState.state = Armed;
        }
        // A directly connected slot runs with the trigger's lock held; from the same thread it may
        // call back into the trigger, as the mutex is recursive.
        emit signalSynclog(getOutputData());
    }

    // The selected voltage is republished for each evaluated record, whatever its validity or the
    // trigger's state, with the record's own time and quality.
    auto out = std::make_shared<Vtq>(1u, value->getTimestamp(), value->getQuality());
    out->setValue(value->getValue(static_cast<quint32>(mInputIndex)), 0);
    emit signalOut(out);
}

timespec ChannelTriggerSignal::getPretriggerUtc(unsigned index, unsigned count)
{
    QMutexLocker lock(&mMutex);
    if (mReadPointer == nullptr) {
        return timespec {};
    }
    // The remainder keeps the step back below one turn, so for an index inside the ring one
    // correction is enough. Index 2 and count 5 give -3, hence position 37; a count of 40 gives
    // the index itself.
    int position = static_cast<int>(index) - static_cast<int>(count % RingSize);
    if (position < 0) {
        position += RingSize;
    }
    mReadPointer->setPos(position);
    return mReadPointer->current()->mTime;
}
