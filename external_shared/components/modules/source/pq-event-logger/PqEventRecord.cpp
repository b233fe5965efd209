/*
 * Turns the state a slot has gathered for its event into the fixed layout that is stored. The
 * record is cleared, then gets the fields common to all kinds, then the excerpt ranges, and last
 * the characteristic values, whose meaning depends on the kind. The kind is therefore settled
 * before the switch, and a rapid voltage change replaces the common times there by its own.
 */
#include "PqEventRecord.h"

#include "PqEventLoggerBase.h"
#include "SinglePqEvent.h"
#include "TriggerTypes.h"

namespace logger {

namespace {

DataPqEventTimeRange toRecordRange(const TimeRange& range)
{
    DataPqEventTimeRange r;
    r.start = Timespec32(range.start);
    r.end = Timespec32(range.end);
    return r;
}

// A dip is stored as classified. Only a classification result is taken: a
// word of any other value (a record that never passed the classifier) keeps
// the plain dip rather than turning the event into another kind.
EnumTriggerType classifiedDipType(EnumTriggerType classified)
{
    switch (classified) {
    case TriggerType::TrueDip:
    case TriggerType::FalseDip:
    case TriggerType::UnknownDip:
        return classified;
    default:
        return TriggerType::Dip;
    }
}

} // namespace

void fillPqEventRecord(DataPqEvent& record, const SinglePqEvent& event, unsigned numCurrentModules)
{
    // Clearing comes first, so that a reused record carries nothing over in fields not set below,
    // such as the ranges beyond those the event has.
    PqEventLoggerBase::clearRecord(record);
    const TriggerRmsOutput& output = event.mTriggerOutput;

    record.utcStart = Timespec32(event.getStartTime());
    record.duration = Timespec32(event.getDuration());
    record.triggerType = event.getTriggerType();
    record.eventSource = event.mEventSource;
    record.systemType = output.systemType;

    // Only the module number bits go: a source word of 0x00001001 is stored as 0x00000001. The
    // module itself is kept in currentModule below.
    if (record.triggerType == TriggerType::CurrentEvent) {
        record.eventSource &= ~CurrentModuleSourceBits;
    }
    record.numCurrentModules = numCurrentModules;
    record.currentModule = event.getCurrentModule();

    // This must precede the choice of values: the voltages are asked with the classified kind, and
    // the switch lists the three classified dips beside the plain one.
    if (record.triggerType == TriggerType::Dip) {
        record.triggerType = classifiedDipType(event.mClassifiedType);
    }

    const std::vector<TimeRange>& rmsRanges = event.mRmsInfos.mTimeRanges;
    // Bounded by the record's array and by the event's own ranges: an event with more loggers
    // stores only the first ones, one with fewer leaves the rest cleared.
    for (int i = 0; i < DataPqEvent::NumRmsTimeRanges && static_cast<std::size_t>(i) < rmsRanges.size(); ++i) {
        record.rmsTimeRanges[i] = toRecordRange(rmsRanges[static_cast<std::size_t>(i)]);
    }
    if (!event.mSampleInfos.mTimeRanges.empty()) {
        record.sampleTimeRange = toRecordRange(event.mSampleInfos.mTimeRanges.front());
    }

    const EventVoltages& voltages = event.mEventVoltages;
    const EnumTriggerType type = record.triggerType;
    switch (type) {
    case TriggerType::Swell:
    case TriggerType::Imbalance:
        record.referenceValue = output.referenceValue;
        record.value1 = voltages.getMaximumVoltage(type);
        record.value2 = 0.0f;
        break;
    case TriggerType::Dip:
    case TriggerType::Interruption:
    case TriggerType::TrueDip:
    case TriggerType::FalseDip:
    case TriggerType::UnknownDip:
        record.referenceValue = output.referenceValue;
        record.value1 = voltages.getMinimumVoltage(type);
        record.value2 = voltages.getDepth(type);
        break;
    // A rapid voltage change has its own start and duration in the trigger output; they replace
    // the times set from the event above.
    case TriggerType::RapidVoltageChange:
        record.referenceValue = output.referenceValue;
        record.value1 = output.dUmax;
        record.value2 = output.dUss;
        record.utcStart = Timespec32(output.rvcStartUtc);
        record.duration = Timespec32(output.rvcDuration);
        break;
    case TriggerType::CurrentSwell:
    case TriggerType::CurrentPositiveChange:
    case TriggerType::CurrentNegativeChange:
        record.referenceValue = output.referenceValue;
        record.value1 = voltages.getMaximumCurrent();
        record.value2 = voltages.getMinimumCurrent();
        break;
    case TriggerType::SnapShot:
        record.referenceValue = output.referenceValue;
        record.value1 = voltages.getMaximumVoltage(type);
        record.value2 = voltages.getMinimumVoltage(type);
        break;
    case TriggerType::Frequency:
        record.referenceValue = 0.0f;
        record.value1 = output.phase1.maximum;
        record.value2 = output.phase1.minimum;
        break;
    default:
        record.referenceValue = 0.0f;
        record.value1 = 0.0f;
        record.value2 = 0.0f;
        break;
    }
}

DataPqEvent buildPqEventRecord(const SinglePqEvent& event, unsigned numCurrentModules)
{
    DataPqEvent record;
    fillPqEventRecord(record, event, numCurrentModules);
    return record;
}

} // namespace logger
