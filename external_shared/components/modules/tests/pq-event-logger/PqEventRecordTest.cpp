// The event record built from a finished single event: times, kind (a dip
// as classified), sources, current module, time ranges and the
// characteristic values of each kind.

#include "PqEventRecord.h"
#include "PqEventTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using logger::SinglePqEvent;
using pqtest::ts;

namespace {

// A finished event of the given kind in a four-wire system: the phase
// voltages 0..2 and the currents 7..9 carry distinct extremes.
SinglePqEvent finishedEvent(EnumTriggerType type, EnumTriggerType classified = TriggerType::Dip)
{
    logger::DisturbInfoGlobal global {};
    SinglePqEvent ev(11, 1, global);
    ev.setTriggerType(type);
    ev.setTriggerState(TriggerStates::Armed);
    ev.setStartTime(ts(1000, 250000000));
    ev.setEndTime(ts(1002, 100000000));
    ev.mClassifiedType = classified;
    ev.mTriggerOutput.systemType = 10;
    ev.mEventVoltages.mSystemType = 10;
    ev.mTriggerOutput.referenceValue = 230.0f;
    ev.mTriggerOutput.phase1.minimum = 49.8f;
    ev.mTriggerOutput.phase1.maximum = 50.3f;
    ev.mTriggerOutput.dUss = 4.5f;
    ev.mTriggerOutput.dUmax = 9.25f;
    ev.mTriggerOutput.rvcStartUtc = ts(1001, 5);
    ev.mTriggerOutput.rvcDuration = ts(0, 700000000);
    const float minima[3] = {180.0f, 170.0f, 190.0f};
    const float maxima[3] = {240.0f, 250.0f, 235.0f};
    const float depths[3] = {50.0f, 60.0f, 40.0f};
    for (int k = 0; k < 3; ++k) {
        logger::PhaseData& u = ev.mEventVoltages.mChannels[k];
        u.minimum = minima[k];
        u.maximum = maxima[k];
        u.depth = depths[k];
        logger::PhaseData& i = ev.mEventVoltages.mChannels[7 + k];
        i.minimum = 1.0f + k;
        i.maximum = 10.0f + k;
    }
    for (unsigned r = 0; r < ev.mRmsInfos.mTimeRanges.size(); ++r) {
        ev.mRmsInfos.mTimeRanges[r].start = ts(900 + r, r);
        ev.mRmsInfos.mTimeRanges[r].end = ts(1100 + r, r);
    }
    ev.mSampleInfos.mTimeRanges[0].start = ts(990, 1);
    ev.mSampleInfos.mTimeRanges[0].end = ts(1010, 2);
    return ev;
}

struct ValueCase
{
    EnumTriggerType type;
    EnumTriggerType classified;
    EnumTriggerType storedType;
    float reference;
    float value1;
    float value2;
};

std::string nameOf(const ValueCase& c)
{
    return "Type" + std::to_string(c.type) + "Classified" + std::to_string(c.classified);
}

void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

class PqEventRecordValues : public ::testing::TestWithParam<ValueCase>
{
};

} // namespace

TEST_P(PqEventRecordValues, KindDecidesTheCharacteristicValues)
{
    const ValueCase& c = GetParam();
    const DataPqEvent r = logger::buildPqEventRecord(finishedEvent(c.type, c.classified), 1);
    EXPECT_EQ(r.triggerType, c.storedType);
    EXPECT_FLOAT_EQ(r.referenceValue, c.reference);
    EXPECT_FLOAT_EQ(r.value1, c.value1);
    EXPECT_FLOAT_EQ(r.value2, c.value2);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PqEventRecordValues,
    ::testing::Values(
        // swell: the largest phase maximum, no second value
        ValueCase {TriggerType::Swell, 0, TriggerType::Swell, 230.0f, 250.0f, 0.0f},
        ValueCase {TriggerType::Imbalance, 0, TriggerType::Imbalance, 230.0f, 250.0f, 0.0f},
        // a dip is stored as classified; minimum voltage and depth
        ValueCase {TriggerType::Dip, TriggerType::FalseDip, TriggerType::FalseDip, 230.0f, 170.0f, 60.0f},
        ValueCase {TriggerType::Dip, TriggerType::TrueDip, TriggerType::TrueDip, 230.0f, 170.0f, 60.0f},
        ValueCase {TriggerType::Dip, TriggerType::Dip, TriggerType::Dip, 230.0f, 170.0f, 60.0f},
        // a classification word that is no classification keeps the dip
        ValueCase {TriggerType::Dip, 0, TriggerType::Dip, 230.0f, 170.0f, 60.0f},
        ValueCase {TriggerType::Interruption, 0, TriggerType::Interruption, 230.0f, 170.0f, 60.0f},
        ValueCase {TriggerType::RapidVoltageChange, 0, TriggerType::RapidVoltageChange, 230.0f, 9.25f, 4.5f},
        // current kinds: the currents of the first current module
        ValueCase {TriggerType::CurrentSwell, 0, TriggerType::CurrentSwell, 230.0f, 12.0f, 1.0f},
        ValueCase {TriggerType::CurrentNegativeChange, 0, TriggerType::CurrentNegativeChange, 230.0f, 12.0f, 1.0f},
        ValueCase {TriggerType::SnapShot, 0, TriggerType::SnapShot, 230.0f, 250.0f, 170.0f},
        // frequency: no reference, the phase-1 extremes of the trigger
        ValueCase {TriggerType::Frequency, 0, TriggerType::Frequency, 0.0f, 50.3f, 49.8f},
        ValueCase {TriggerType::Transient, 0, TriggerType::Transient, 0.0f, 0.0f, 0.0f},
        ValueCase {TriggerType::CurrentEvent, 0, TriggerType::CurrentEvent, 0.0f, 0.0f, 0.0f}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return nameOf(info.param); });

TEST(PqEventRecord, TimesRangesAndFixedFields)
{
    SinglePqEvent ev = finishedEvent(TriggerType::Swell);
    ev.changeNumLoggers(47); // ten current modules
    ev.mEventSource = PqEventSource::U2 | PqEventSource::U3;
    DataPqEvent r;
    std::memset(static_cast<void*>(&r), 0xA5, sizeof r); // whatever lay there before
    logger::fillPqEventRecord(r, ev, 10);

    EXPECT_EQ(r.utcStart.tv_sec, 1000);
    EXPECT_EQ(r.utcStart.tv_nsec, 250000000);
    EXPECT_EQ(r.duration.tv_sec, 1);
    EXPECT_EQ(r.duration.tv_nsec, 850000000);
    EXPECT_EQ(r.eventSource, PqEventSource::U2 | PqEventSource::U3);
    EXPECT_EQ(r.systemType, 10);
    EXPECT_EQ(r.numCurrentModules, 10u);
    EXPECT_EQ(r.currentModule, 0u);
    // Exactly the seven voltage ranges, whatever the number of loggers.
    for (int i = 0; i < DataPqEvent::NumRmsTimeRanges; ++i) {
        EXPECT_EQ(r.rmsTimeRanges[i].start.tv_sec, 900 + i) << i;
        EXPECT_EQ(r.rmsTimeRanges[i].start.tv_nsec, i) << i;
        EXPECT_EQ(r.rmsTimeRanges[i].end.tv_sec, 1100 + i) << i;
    }
    EXPECT_EQ(r.sampleTimeRange.start.tv_sec, 990);
    EXPECT_EQ(r.sampleTimeRange.end.tv_nsec, 2);
    EXPECT_EQ(r.textTag[0], 0x5A);
    EXPECT_EQ(r.textTag[1], 0x5A);
    EXPECT_EQ(r.textTag[2], 0x5A);
    EXPECT_EQ(r.textTag[3], 0x00);
}

TEST(PqEventRecord, RapidVoltageChangeTakesTheChangesTimes)
{
    const DataPqEvent r = logger::buildPqEventRecord(finishedEvent(TriggerType::RapidVoltageChange), 1);
    EXPECT_EQ(r.utcStart.tv_sec, 1001);
    EXPECT_EQ(r.utcStart.tv_nsec, 5);
    EXPECT_EQ(r.duration.tv_sec, 0);
    EXPECT_EQ(r.duration.tv_nsec, 700000000);
}

TEST(PqEventRecord, CurrentEventKeepsOnlyTheMeasuredSources)
{
    struct Case
    {
        EnumTriggerType type;
        std::uint32_t source;
        std::uint32_t storedSource;
        unsigned module;
    };
    const Case cases[] = {
        // module 3 (bit 0x4000) with I1 and F: the module bits go, the others stay
        {TriggerType::CurrentEvent, 0x4000u | PqEventSource::I1 | PqEventSource::F,
         PqEventSource::I1 | PqEventSource::F, 3},
        // every bit from 0x1000 to 0x800000 goes; bits above stay
        {TriggerType::CurrentEvent, 0xFFFFFFFFu, 0xFF000FFFu, 1},
        // another kind keeps its bits (here a digital input)
        {TriggerType::Swell, 0x2000u | PqEventSource::U1, 0x2000u | PqEventSource::U1, 2},
    };
    for (const Case& c : cases) {
        SinglePqEvent ev = finishedEvent(c.type);
        ev.mEventSource = c.source;
        const DataPqEvent r = logger::buildPqEventRecord(ev, 3);
        EXPECT_EQ(r.eventSource, c.storedSource) << std::hex << c.source;
        EXPECT_EQ(r.currentModule, c.module) << std::hex << c.source;
    }
}
