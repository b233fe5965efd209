// The trace texts of the RMS triggers and of a single PQ event, character
// for character.

#include "EventEngineTestSupport.h"
#include "SinglePqEvent.h"
#include "TriggerList.h"
#include "TriggerRmsDebug.h"
#include "TriggerRse.h"
#include "TriggerRvc.h"

#include <LoggerDebug.h>
#include <QualityFlags.h>

#include <gtest/gtest.h>

namespace {

using namespace TriggerStates;
using eventtest::ts;
using logger::SinglePqEvent;
using logger::TriggerRmsOutput;

// Builds trigger records, single events and a fake trigger module from known numbers and compares
// the texts made of them with expected ones. record() supplies the RMS output that the short event
// texts print directly and that eventOf() copies into a single PQ event before giving it voltages
// of its own. The module texts go through FakeRmsTriggerModule, whose members the tests set and
// the formatter reads by reference, so one call can change what the next one prints. Where a piece
// depends on values the test does not set, the expected text asks the same helper for it.
TEST(TriggerRmsDebugTest, SmallTexts)
{
    struct Case
    {
        QString text;
        const char* expected;
    };
    logger::TriggerRvc rvc;
    // Seconds are padded to five places and grow when longer; milliseconds take six places with
    // two decimals. 456789000 ns is 456.789 ms and prints as 456.79, while 999999999 ns rounds up
    // to 1000.00 without a carry into the seconds. For a dip or a frequency event the steady-state
    // text is three blanks, as wide as three one-character phase marks.
    const Case cases[] = {
        {TriggerRmsDebug::getUtcString(ts(0, 0)), "(    0,  0.00)"},
        {TriggerRmsDebug::getUtcString(ts(1234567, 5000000)), "(1234567,  5.00)"},
        {TriggerRmsDebug::getUtcString(ts(123, 456789000)), "(  123,456.79)"},
        {TriggerRmsDebug::getUtcString(ts(5, 999999999)), "(    5,1000.00)"},
        {TriggerRmsDebug::getBoolString(true), "X"},
        {TriggerRmsDebug::getBoolString(false), "-"},
        {TriggerRmsDebug::getTriggeredString(true, false, true), "1-3"},
        {TriggerRmsDebug::getTriggeredString(false, true, false), "-2-"},
        {TriggerRmsDebug::getSteadyStateString(rvc, TriggerType::Dip), "   "},
        {TriggerRmsDebug::getSteadyStateString(rvc, TriggerType::Frequency), "   "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, QString::fromLatin1(c.expected));
    }
    // A rapid voltage change joins the texts of its three phases in order. They are asked of the
    // trigger itself because the test sets no steady state.
    EXPECT_EQ(TriggerRmsDebug::getSteadyStateString(rvc, TriggerType::RapidVoltageChange),
              rvc.getSteadyStateString(0) + rvc.getSteadyStateString(1) + rvc.getSteadyStateString(2));
}

// The figures differ so that a text shows which field it took: in each phase the second value is
// printed as Min, the third as Max and the fourth as Depth, while the leading 230 appears in none
// of the short event texts. The 1234.5 shows that a value wider than three digits is not cut.
TriggerRmsOutput record(EnumTriggerType type, TriggerState state)
{
    TriggerRmsOutput out;
    out.triggerType = type;
    out.triggerState = state;
    out.phase1 = {230.0f, 200.0f, 250.5f, 30.0f};
    out.phase2 = {230.0f, 201.0f, 251.0f, 29.0f};
    out.phase3 = {230.0f, 202.0f, 1234.5f, 28.0f};
    out.dUmax = 12.5f;
    out.dUss = 3.0f;
    return out;
}

TEST(TriggerRmsDebugTest, EventTexts)
{
    struct Case
    {
        EnumTriggerType type;
        TriggerState state;
        const char* expected;
    };
    // Dots separate the phases as well as the decimals, so Max=(250.5.251.1234.5) reads 250.5, 251
    // and 1234.5. Depth is one number for all phases, padded to three places; 30 is the largest of
    // 30, 29 and 28. Known kinds are padded to seven characters before the semicolon, the unknown
    // kind 99 is not. Start combined with the modifier bit matches no single state letter and
    // gives a question mark.
    const Case cases[] = {
        {TriggerType::Frequency, End, "Freq   ;EE;"},
        {TriggerType::CurrentSwell, Running, "ISWEL  ;R;"},
        {TriggerType::Swell, Running, "Swell  ;Min=(200.201.202) Max=(250.5.251.1234.5)R;"},
        {TriggerType::Dip, Start, "Dip    ;Min=(200.201.202) Max=(250.5.251.1234.5) Depth=  30S;"},
        {TriggerType::Interruption, End, "Intr   ;Min=(200.201.202) Max=(250.5.251.1234.5) Depth=  30E;"},
        {TriggerType::RapidVoltageChange, End, "RVC    ;dUmax=(12.5) dUss=(  3)E;"},
        {TriggerType::SnapShot, Armed, "Shot   ;-;"},
        {TriggerType::Dip, Start | Modifier, "Dip    ;Min=(200.201.202) Max=(250.5.251.1234.5) Depth=  30?;"},
        {99, Running, "Unknw;R;"},
    };
    for (const Case& c : cases) {
        TriggerRmsOutput out = record(c.type, c.state);
        EXPECT_EQ(TriggerRmsDebug::getEventString(out), QString::fromLatin1(c.expected));
    }
}

// Takes the three states separately because the event text prints each under its own label: the
// trigger's state, the RMS recording's and the sample recording's.
SinglePqEvent eventOf(EnumTriggerType type, TriggerState state, TriggerState rms, TriggerState samples)
{
    logger::DisturbInfoGlobal global;
    SinglePqEvent event(11, 1, global);
    TriggerRmsOutput out = record(type, state);
    out.time = ts(1700000000, 123456789);
    out.systemType = 4;
    // The fraction tells cutting from rounding: the text has to show 230, where rounding would
    // give 231.
    out.referenceValue = 230.9f;
    out.rmsRecordingState = rms;
    out.sampleRecordingState = samples;
    event.copyInputValues(out.createItq());
    // Written after copyInputValues() and with other figures than record() uses, so the expected
    // texts prove that depth, residual and maximum come from the event's own voltages: 240, 241,
    // 242 here against 250.5, 251, 1234.5 in the copied record.
    for (unsigned k = 0; k < 3; ++k) {
        event.mEventVoltages.mChannels[k].maximum = 240.0f + static_cast<float>(k);
        event.mEventVoltages.mChannels[k].minimum = 100.0f + static_cast<float>(k);
        event.mEventVoltages.mChannels[k].depth = 50.0f + static_cast<float>(k);
    }
    return event;
}

// The logger library's texts of the event kinds (used in the single events'
// trace lines) name each kind as the triggers' own texts do, e.g. a frequency
// event is "Freq", not some other kind of the library's own numbering.
TEST(SinglePqEventTextTest, LibraryKindTextsFollowTheEventNumbering)
{
    // Both ends are included, so a kind numbered between these two is compared as well and needs
    // the same text in both places.
    for (EnumTriggerType t = TriggerType::None; t <= TriggerType::VoltageAnomaly; ++t) {
        EXPECT_EQ(LoggerDebug::getTriggerTypeString(t), TriggerRmsOutput::getTriggerTypeString(t)) << "kind " << t;
    }
    // The loop only compares the two sources with each other, and both could be wrong in the same
    // way. These lines pin actual words, and -1 and 24 show that numbers without a kind of their
    // own get a fallback text.
    EXPECT_EQ(LoggerDebug::getTriggerTypeString(TriggerType::CurrentEvent), QStringLiteral("Current"));
    EXPECT_EQ(LoggerDebug::getTriggerTypeString(-1), QStringLiteral("Unknw"));
    EXPECT_EQ(LoggerDebug::getTriggerTypeString(24), QStringLiteral("Unknw"));
}

TEST(SinglePqEventTextTest, TextByEventKind)
{
    // The helpers format the pieces, so this test fixes labels, order and choice of fields, not
    // the layout of a time or a triple. The arguments repeat what eventOf() sets and have to
    // change together with it.
    const QString utc = LoggerDebug::getUtcStr(ts(1700000000, 123456789));
    const QString sys = LoggerDebug::getSystemTypeString(4);
    const QString maxima = LoggerDebug::getTripleFloatString(240.0f, 241.0f, 242.0f);
    const QString minima = LoggerDebug::getTripleFloatString(100.0f, 101.0f, 102.0f);
    const QString depths = LoggerDebug::getTripleFloatString(50.0f, 51.0f, 52.0f);
    struct Case
    {
        EnumTriggerType type;
        TriggerState state, rms, samples;
        QString tail; // after the time text
    };
    // The kind decides the tail: dips and interruptions show depth and residual voltage, which is
    // the minimum, swells the maximum, rapid voltage changes their two differences, and current
    // changes nothing. Here dUss is printed as 3 without padding, unlike the padded form in the
    // short event text.
    const Case cases[] = {
        {TriggerType::Dip, Start, Running, Running,
         QStringLiteral("Sys=") + sys + QStringLiteral(" Nom=230 Depth=(") + depths + QStringLiteral(") Residual=(") +
             minima + QStringLiteral(")")},
        {TriggerType::Interruption, End, End, Armed,
         QStringLiteral("Sys=") + sys + QStringLiteral(" Nom=230 Depth=(") + depths + QStringLiteral(") Residual=(") +
             minima + QStringLiteral(")")},
        {TriggerType::Swell, Running, Running, End,
         QStringLiteral("Sys=") + sys + QStringLiteral(" Nom=230 Max=(") + maxima + QStringLiteral(")")},
        {TriggerType::RapidVoltageChange, End, End, End, QStringLiteral("dUmax=(12.5) dUss=(3)")},
        {TriggerType::CurrentPositiveChange, Running, Running, Armed, QString()},
        {TriggerType::CurrentNegativeChange, End, End, NoState, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto l = [](TriggerState s) { return TriggerRmsOutput::getTriggerStateString(s); };
        const QString expected = LoggerDebug::getTriggerTypeString(c.type) + QStringLiteral(", State: ") + l(c.state) +
                                 QStringLiteral(" , RState: ") + l(c.rms) + QStringLiteral(" , SState: ") + l(c.samples) +
                                 QStringLiteral(" ,  t=") + utc + QStringLiteral(", ") + c.tail;
        EXPECT_EQ(SinglePqEvent::getSinglePqEventString(eventOf(c.type, c.state, c.rms, c.samples)), expected);
    }

    // The dip in the start state with both recordings running, spelled out.
    EXPECT_TRUE(SinglePqEvent::getSinglePqEventString(eventOf(TriggerType::Dip, Start, Running, Running))
                    .startsWith(LoggerDebug::getTriggerTypeString(2) +
                                QStringLiteral(", State: S , RState: R , SState: R ,  t=")));
    // A current change ends with the ", " after the time text.
    EXPECT_TRUE(SinglePqEvent::getSinglePqEventString(eventOf(TriggerType::CurrentNegativeChange, End, End, Armed))
                    .endsWith(utc + QStringLiteral(", ")));
    // The nominal value is cut toward zero and right-justified to three.
    SinglePqEvent low = eventOf(TriggerType::Swell, Running, Running, Running);
    // Changed in the event's own copy after eventOf() has filled it, so the text has to be built
    // from the current value at the call.
    low.mTriggerOutput.referenceValue = 57.9f;
    EXPECT_TRUE(SinglePqEvent::getSinglePqEventString(low).contains(QStringLiteral(" Nom= 57 Max=(")));
}

// Hands out references to public members, so a test can set the state before a call and also see
// what the formatter wrote back, such as the event's start time.
class FakeRmsTriggerModule : public TriggerRmsDebugSource
{
public:
    EventTrigger& getDebugTrigger() override { return trigger; }
    logger::TriggerRse& getDebugRse() override { return rse; }
    logger::TriggerRvc& getDebugRvc() override { return rvc; }
    DebugInfo& getDebugInfo() override { return info; }

    EventTrigger trigger;
    logger::TriggerRse rse;
    logger::TriggerRvc rvc;
    DebugInfo info;
};

// The padded counters show their sources: TCnt is the trigger's counter, and RCnt is the RMS
// recording's maxRemaining and not its post-trigger count.
TEST(TriggerRmsDebugTest, ModuleStateText)
{
    FakeRmsTriggerModule module;
    module.trigger.setTriggerType(TriggerType::Dip);
    module.trigger.polyPhaseState = Start;
    module.trigger.mRmsDisturbState.state = Running;
    module.trigger.mSampleDisturbState.state = Start;
    module.trigger.counter = 7;
    module.trigger.mRmsDisturbState.maxRemaining = 42;
    // The expected text has a fixed "-" for RseRun, so a running trigger here would make the
    // comparison below meaningless.
    ASSERT_FALSE(module.rse.isRunning());
    EXPECT_EQ(TriggerRmsDebug::getStateString(module, ts(123, 456789000)),
              LoggerDebug::getTriggerTypeString(2) +
                  QStringLiteral(": (  123,456.79), Pstate=S, Rstate=R, Sstate=S, TCnt=  7, RCnt= 42, RseRun=-, "));
}

// The expected line checks column positions as well as values. The two times need a borrow: 12.4 s
// less 10.9 s is 1.5 s, printed as 1 second and 500.00 ms. The letters after prs are the
// poly-phase, RMS recording and sample recording states in that order.
TEST(TriggerRmsDebugTest, LongModuleText)
{
    FakeRmsTriggerModule module;
    EventTrigger& t = module.trigger;
    t.setTriggerType(TriggerType::Dip);
    t.triggerFlags = PqEventSource::U1 | PqEventSource::U3;
    t.polyPhaseState = Running;
    t.mRmsDisturbState.state = Running;
    t.mSampleDisturbState.state = Start;
    t.mRmsDisturbState.maxRemaining = 42;
    t.counter = 7;
    t.mPhaseTrigger[0].parameters.active = true;
    t.mPhaseTrigger[2].parameters.active = true;
    module.info.eventStartTime = ts(10, 900000000);
    module.info.currentTime = ts(12, 400000000);
    // Validity and quality are not set by this test, so their texts are read at run time and not
    // written out.
    const QString valid = TriggerRmsDebug::getBoolString(t.isDataValid());
    const QString quality = QualityFlags::toString(logger::TriggersQuality::getQualityFlags());

    // The first flag appears as run:X. The second is also true, yet oth stays blank because the
    // trigger is a dip; only the rapid voltage change further down shows it.
    EXPECT_EQ(TriggerRmsDebug::getDebugString(module, true, true),
              QStringLiteral("Dip    ;Src:") + TriggerRmsOutput::getTriggerSourceString(t.triggerFlags) +
                  QStringLiteral(" dt(    1,500.00) State(prs:RRS) trig:1-3 Cnt(r,t:   42,  7) run:X oth:  v:") +
                  valid + QStringLiteral(" stdy:   ,            q:") + quality);
    // With two of the sources set the text still has eight characters, which keeps the columns
    // after it in place.
    EXPECT_EQ(TriggerRmsOutput::getTriggerSourceString(t.triggerFlags).size(), 8);

    // At the start the event's start time becomes the current time.
    t.polyPhaseState = Start;
    // Kept in a variable because the call has a side effect: it moves the start time from 10.9 s
    // to 12.4 s, and the checks below look at both the text and the changed record.
    const QString atStart = TriggerRmsDebug::getDebugString(module, false, false);
    EXPECT_TRUE(atStart.contains(QStringLiteral(" dt(    0,  0.00) State(prs:SRS)"))) << atStart.toStdString();
    EXPECT_TRUE(atStart.contains(QStringLiteral(" run:- oth:  v:")));
    EXPECT_EQ(module.info.eventStartTime.tv_sec, 12);
    EXPECT_EQ(module.info.eventStartTime.tv_nsec, 400000000);

    // A rapid voltage change shows its other-channel flag and steady counts.
    t.setTriggerType(TriggerType::RapidVoltageChange);
    // The trigger is still in its start state here; only the kind and the flags differ from the
    // call before, so run shows "-" and oth shows X.
    const QString rvcText = TriggerRmsDebug::getDebugString(module, false, true);
    const logger::TriggerRvc& rvc = module.rvc;
    const QString counts = QString::number(rvc.getSteadyStateCount(0)).rightJustified(3) + QStringLiteral(".") +
                           QString::number(rvc.getSteadyStateCount(1)).rightJustified(3) + QStringLiteral(".") +
                           QString::number(rvc.getSteadyStateCount(2)).rightJustified(3);
    EXPECT_TRUE(rvcText.startsWith(QStringLiteral("RVC    ;Src:")));
    EXPECT_TRUE(rvcText.contains(QStringLiteral(" oth:X v:"))) << rvcText.toStdString();
    EXPECT_TRUE(rvcText.contains(QStringLiteral(" stdy:") + rvc.getSteadyStateString(0) + rvc.getSteadyStateString(1) +
                                 rvc.getSteadyStateString(2) + QStringLiteral(",") + counts + QStringLiteral(" q:")))
        << rvcText.toStdString();
}

// Each time and each array gets a non-zero value first, so a part that reset() left out would
// show. The checks take the seconds of one time and the nanoseconds of the other.
TEST(TriggerRmsDebugTest, ResetZeroesTheRecord)
{
    DebugInfo info;
    info.eventStartTime = ts(5, 6);
    info.currentTime = ts(7, 8);
    info.words[4] = 9;
    info.flags[3] = true;
    TriggerRmsDebug::reset(info);
    EXPECT_EQ(info.eventStartTime.tv_sec, 0);
    EXPECT_EQ(info.currentTime.tv_nsec, 0);
    EXPECT_EQ(info.words[4], 0);
    EXPECT_FALSE(info.flags[3]);
}

} // namespace
