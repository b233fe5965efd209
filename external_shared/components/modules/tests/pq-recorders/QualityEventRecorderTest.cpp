// The quality-event recorder driven by trigger records of 34 values, with
// the RMS, sample and time rings written by the test (one half period of
// RMS values and 180 samples per step), its recorders found through a fake
// core system, and the event records and excerpts read back from the
// logger database.

#include "RecordersTestSupport.h"

#include <EventTime.h>
#include <TestRing.h>

#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include <AdcDeviceFormat.h>
#include <FakeAdcDevice.h>
#include <TriggerModulesTestSupport.h>

#include <cmath>

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using rectest::at;
using rectest::RecorderDb;

namespace {

constexpr int kSamplesPerHalf = 180;

struct Trig
{
    EnumTriggerType type = TriggerType::Dip;
    TriggerState state = TriggerStates::Armed;
    TriggerState rms = TriggerStates::Armed;
    TriggerState samples = TriggerStates::Armed;
    int numRms = 0;
    int numSamples = 0;
    EnumPqEventSource source = PqEventSource::U1;
    EnumTriggerType rse = TriggerType::Dip; // what a dip trigger without classification sends
    float min1 = 0.0f;
    float ref = 230.0f;
    timespec rvcStart {};
    timespec rvcDuration {};
    float dUss = 0.0f;
    float dUmax = 0.0f;
    Quality quality = QualityFlags::Ok;
};

class QualityEvents : public RecorderDb
{
protected:
    void SetUp() override
    {
        RecorderDb::SetUp();
        for (unsigned i = 0; i < 11 && mTestRmsRings; ++i) {
            const QString name = RmsLoggerNames::getRmsRingbufferName(i, false);
            rmsRings.push_back(std::make_unique<TestRing<DataXtq<float>>>(name, 150, 0));
        }
        for (int j = 0; j < logger::SampleReader::NumSampleBuffers; ++j) {
            sampleRings.push_back(std::make_unique<TestRing<float>>(logger::SampleReader::RbSampleNames[j]));
        }
        timeRing = std::make_unique<TestRing<strEQT>>(logger::SampleReader::SampleQualityName);
        ON_CALL(core, getChannelByName(::testing::Matcher<const QString&>(_)))
            .WillByDefault(Invoke([this](const QString& name) -> Channel* {
                ++lookups[name.toStdString()];
                auto it = channels.find(name.toStdString());
                return it == channels.end() ? nullptr : it->second;
            }));
    }
    void TearDown() override
    {
        qe.reset();
        rmsRecorders.clear();
        samples.reset();
        rmsRings.clear();
        sampleRings.clear();
        timeRing.reset();
        RecorderDb::TearDown();
    }

    void makeRecorders(unsigned rmsCount = 11)
    {
        for (unsigned i = 0; i < rmsCount; ++i) {
            const std::string name = RmsLoggerNames::getRmsRingbufferName(i, false).toStdString();
            rmsRecorders.push_back(makeRecorder<ChannelLoggerRms1_2>("rms1_2", name));
            channels[name] = rmsRecorders.back().get();
        }
        samples = makeRecorder<ChannelLoggerSamples>("samples", "samples");
        channels["samples"] = samples.get();
    }

    void makeEventRecorder(bool multiPQ = false, bool initialize = true)
    {
        const std::string full = "pqeventloggermodule.pqeventlogger";
        const QString sampleName = QStringLiteral("samples");
        ASSERT_TRUE(store->setValues(QByteArray::fromStdString(full + ".sampleLoggers"), 1, 1, &sampleName));
        set(full + ".periodSamples", 1.0 / 18000.0);
        set(full + ".maxFileSize", 1000000u);
        set(full + ".isMultiPQ", multiPQ);
        qe = std::make_unique<ChannelLoggerQualityEvent>();
        qe->setName("pqeventlogger");
        qe->setFullName(QByteArray::fromStdString(full));
        qe->initInterface(&core);
        QObject::connect(qe.get(), &ChannelBaseLoggerQualityEvent::signalSamplelogger,
                         [this](SampleXtqPointer p) {
                             if (samples) {
                                 samples->slotMeasuredvalue(p);
                             }
                         });
        QObject::connect(qe.get(), &ChannelBaseLoggerQualityEvent::signalEvent,
                         [this](ItqPointer p) { outputs.push_back(p); });
        if (initialize) {
            ASSERT_TRUE(qe->initialize());
        }
    }

    // One half period of signal: an RMS value per channel, 180 samples.
    void advance(int halves = 1, float u1 = 230.0f)
    {
        for (int h = 0; h < halves; ++h) {
            ++step;
            const timespec t = at(step);
            for (std::size_t i = 0; i < rmsRings.size(); ++i) {
                DataXtq<float> e;
                e.mTime = t;
                e.mValue = i == 0 ? u1 : 230.0f;
                rmsRings[i]->write({e});
            }
            std::vector<float> v(kSamplesPerHalf, u1);
            std::vector<strEQT> q(kSamplesPerHalf);
            for (int k = 0; k < kSamplesPerHalf; ++k) {
                const long long ns = static_cast<long long>(t.tv_nsec) - 10000000LL + (k + 1) * 10000000LL / kSamplesPerHalf;
                timespec s = t;
                s.tv_nsec = static_cast<long>(ns < 0 ? ns + 1000000000LL : ns);
                if (ns < 0) {
                    s.tv_sec -= 1;
                }
                q[static_cast<std::size_t>(k)].mTime = s;
            }
            for (auto& r : sampleRings) {
                r->write(v);
            }
            timeRing->write(q);
        }
    }

    ItqPointer record(const Trig& t)
    {
        logger::TriggerRmsOutput o;
        o.time = at(step);
        o.systemType = 10;
        o.triggerType = t.type;
        o.triggerSource = t.source;
        o.triggerState = t.state;
        o.rmsRecordingState = t.rms;
        o.sampleRecordingState = t.samples;
        o.rmsIndex = static_cast<std::uint32_t>(rmsRings[0]->writer()->getPos());
        o.sampleIndex = static_cast<std::uint32_t>(timeRing->writer()->getPos());
        o.numRmsValues = t.numRms;
        o.numSampleValues = t.numSamples;
        o.maxSampleItems = 1800;
        o.referenceValue = t.ref;
        o.phase1 = {t.ref, t.min1, t.ref, t.ref - t.min1};
        o.phase2 = {t.ref, t.ref, t.ref, 0.0f};
        o.phase3 = {t.ref, t.ref, t.ref, 0.0f};
        o.rseTriggerType = t.rse;
        o.rvcStartUtc = t.rvcStart;
        o.rvcDuration = t.rvcDuration;
        o.dUss = t.dUss;
        o.dUmax = t.dUmax;
        o.quality = t.quality;
        return o.createItq();
    }
    void send(const Trig& t, int input = 1) { deliver(record(t), input); }
    // A trigger record on input 1 to 6 (beyond: 4).
    void deliver(const ItqPointer& r, int input)
    {
        switch (input) {
        case 1:
            qe->slotTrigger1(r);
            break;
        case 2:
            qe->slotTrigger2(r);
            break;
        case 3:
            qe->slotTrigger3(r);
            break;
        case 5:
            qe->slotTrigger5(r);
            break;
        case 6:
            qe->slotTrigger6(r);
            break;
        default:
            qe->slotTrigger4(r);
        }
    }

    // A whole dip on input 1: start, running steps, end, recordings to their end.
    void dip(int halvesInside, float minimum, int input = 1, int pre = 100, int post = 100)
    {
        Trig t;
        t.min1 = minimum;
        t.state = TriggerStates::Start;
        t.rms = TriggerStates::Start;
        t.samples = TriggerStates::Start;
        t.numRms = pre;
        t.numSamples = pre * kSamplesPerHalf;
        advance(1, minimum);
        send(t, input);
        for (int k = 1; k < halvesInside; ++k) {
            advance(1, minimum);
            t.state = TriggerStates::Running;
            t.rms = TriggerStates::Running;
            t.samples = TriggerStates::Running;
            t.numRms = 1;
            t.numSamples = kSamplesPerHalf;
            send(t, input);
        }
        advance(1);
        t.state = TriggerStates::End;
        send(t, input);
        for (int k = 0; k < post; ++k) {
            advance(1);
            t.state = TriggerStates::Armed;
            const bool last = k == post - 1;
            t.rms = last ? TriggerStates::End : TriggerStates::Running;
            t.samples = last ? TriggerStates::End : TriggerStates::Running;
            send(t, input);
        }
        advance(1);
        t.rms = TriggerStates::Armed;
        t.samples = TriggerStates::Armed;
        send(t, input);
    }

    std::vector<DataPqEvent> events()
    {
        std::vector<DataPqEvent> out;
        for (const QByteArray& b : blobs("pqeventlogger")) {
            EXPECT_EQ(b.size(), 232);
            DataPqEvent d;
            if (b.size() == 232) {
                d.fromBytes(reinterpret_cast<const unsigned char*>(b.constData()));
                out.push_back(d);
            }
        }
        return out;
    }

    NiceMock<MockCoreSystem> core;
    std::map<std::string, Channel*> channels;
    std::map<std::string, int> lookups;
    std::vector<std::unique_ptr<TestRing<DataXtq<float>>>> rmsRings;
    std::vector<std::unique_ptr<TestRing<float>>> sampleRings;
    std::unique_ptr<TestRing<strEQT>> timeRing;
    std::vector<std::unique_ptr<ChannelLoggerRms1_2>> rmsRecorders;
    std::unique_ptr<ChannelLoggerSamples> samples;
    std::unique_ptr<ChannelLoggerQualityEvent> qe;
    std::vector<ItqPointer> outputs;
    long long step = 1000;
    // The RMS rings written by the test (off where the trigger container writes them).
    bool mTestRmsRings = true;
};

} // namespace

TEST_F(QualityEvents, InitializeFindsTheRecordersByNameOnce)
{
    makeRecorders();
    makeEventRecorder();
    for (unsigned i = 0; i < 11; ++i) {
        EXPECT_EQ(lookups[RmsLoggerNames::getRmsRingbufferName(i, false).toStdString()], 1) << i;
    }
    EXPECT_EQ(lookups["samples"], 1);
    EXPECT_EQ(lookups["interruptPersistance"], 1) << "the event persistence, which no module offers";
    EXPECT_EQ(qe->mEventCache.mEventPersistance, nullptr);
    EXPECT_EQ(qe->mRmsLoggers.size(), 11u);
    EXPECT_TRUE(qe->initialize());
    EXPECT_EQ(lookups["samples"], 1) << "the second initialize looks nothing up";
}

// A missing recorder is reported (FATAL, counted) and the recorder runs on
// without it, as the signal-event recorder does: a false answer would end
// the program's start.
TEST_F(QualityEvents, MultiPqLooksUpFortySevenAndAMissingSampleRecorderIsReported)
{
    makeEventRecorder(true, false);
    oxtest::LogCapture log;
    const int fatals = TrackObject::sFatalCounter;
    EXPECT_TRUE(qe->initialize());
    EXPECT_EQ(qe->mRmsLoggers.size(), 47u);
    EXPECT_EQ(lookups.size(), 49u) << "47 RMS recorders, the sample recorder, the event persistence";
    EXPECT_EQ(lookups["m10_in_rmslogger"], 1);
    EXPECT_EQ(log.count(" ist nicht vorhanden"), 47);
    EXPECT_EQ(log.count("Could not initialize ChannelLoggerQualityEvent"), 1);
    EXPECT_EQ(TrackObject::sFatalCounter - fatals, 1);
    EXPECT_TRUE(qe->mIsInitialized);
}

TEST_F(QualityEvents, TheNumberOfCurrentModulesSetsTheRmsLoggersInUse)
{
    makeRecorders();
    makeEventRecorder();
    struct Case
    {
        unsigned n;
        unsigned loggers;
        int lines;
    };
    const std::vector<Case> cases = {{0, 11, 0}, {1, 11, 1}, {1, 11, 0}, {3, 19, 1}, {11, 19, 0}, {10, 47, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        oxtest::LogCapture log;
        auto r = std::make_shared<Itq>(1u, at(step), QualityFlags::Ok);
        r->setValue(c.n, 0);
        qe->slotNumModules(r);
        EXPECT_EQ(qe->mRmsReader.mNumLoggers, c.loggers);
        for (const logger::SinglePqEvent& e : qe->mEvents) {
            ASSERT_EQ(e.mRmsInfos.mNumLoggers, c.loggers);
        }
        EXPECT_EQ(log.count("Anzahl Current Module geaendert: " + std::to_string(c.n) +
                            ", Stoerschreiber: " + std::to_string(c.loggers)),
                  c.lines);
    }
    qe->slotNumModules(std::make_shared<Itq>(0u, at(step), QualityFlags::Ok));
    EXPECT_EQ(qe->mNumCurrentModules, 10u) << "a record without a value is ignored";
}

TEST_F(QualityEvents, TheEventRecordByTriggerType)
{
    makeRecorders();
    makeEventRecorder();
    struct Case
    {
        const char* what;
        EnumTriggerType type;
        EnumTriggerType classified;
        EnumPqEventSource source;
        unsigned numModules;
        std::int32_t writtenType;
        std::uint32_t writtenSource;
        std::uint32_t module;
        float v1;
        float v2;
        float reference;
    };
    const std::vector<Case> cases = {
        {"a classified dip", TriggerType::Dip, TriggerType::FalseDip, PqEventSource::U1, 0, 12, 1, 0, 115.0f, 115.0f,
         230.0f},
        {"a current event", TriggerType::CurrentEvent, 0, 0x3081, 0, 23, 0x81, 1, 0.0f, 0.0f, 0.0f},
        {"a swell", TriggerType::Swell, 0, PqEventSource::U1, 0, 1, 1, 0, 230.0f, 0.0f, 230.0f},
        {"a frequency event", TriggerType::Frequency, 0, PqEventSource::U1, 0, 15, 1, 0, 230.0f, 115.0f, 0.0f},
        {"nineteen loggers", TriggerType::Dip, TriggerType::TrueDip, PqEventSource::U1, 3, 11, 1, 0, 115.0f, 115.0f,
         230.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.numModules != 0) {
            qe->changeNumCurrentModules(c.numModules);
        }
        logger::SinglePqEvent& e = qe->mEvents[0];
        e.resetStates();
        Trig t;
        t.type = c.type;
        t.min1 = 115.0f;
        t.state = TriggerStates::End;
        t.source = c.source;
        t.rse = c.classified;
        e.copyInputValues(record(t));
        e.mClassifiedType = c.classified;
        e.mEventVoltages.calcMinMax(c.type, e.mTriggerOutput.phase1, e.mTriggerOutput.phase2, e.mTriggerOutput.phase3);
        e.mStartTime = at(100);
        e.mEndTime = at(110);
        for (unsigned u = 0; u < e.mRmsInfos.mTimeRanges.size(); ++u) {
            e.mRmsInfos.mTimeRanges[u].start = at(u + 1);
            e.mRmsInfos.mTimeRanges[u].end = at(200);
        }
        const DataPqEvent d = qe->getDataItem(e);
        EXPECT_EQ(d.triggerType, c.writtenType);
        EXPECT_EQ(d.eventSource, c.writtenSource);
        EXPECT_EQ(d.currentModule, c.module);
        EXPECT_FLOAT_EQ(d.value1, c.v1);
        EXPECT_FLOAT_EQ(d.value2, c.v2);
        EXPECT_FLOAT_EQ(d.referenceValue, c.reference);
        EXPECT_EQ(d.duration.tv_sec, 0);
        EXPECT_EQ(d.duration.tv_nsec, 100000000);
        EXPECT_EQ(d.fixedOne, 1);
        EXPECT_EQ(d.numCurrentModules, qe->mNumCurrentModules);
        for (int u = 0; u < 7; ++u) {
            EXPECT_EQ(d.rmsTimeRanges[u].start.tv_nsec, at(u + 1).tv_nsec) << u;
        }
    }
    // A rapid voltage change carries its own start and duration.
    logger::SinglePqEvent& e = qe->mEvents[1];
    Trig t;
    t.type = TriggerType::RapidVoltageChange;
    t.state = TriggerStates::End;
    t.rvcStart = at(500);
    t.rvcDuration = at(0);
    t.rvcDuration.tv_sec = 2;
    t.dUss = 4.5f;
    t.dUmax = 9.25f;
    e.copyInputValues(record(t));
    const DataPqEvent d = qe->getDataItem(e);
    EXPECT_EQ(d.utcStart.tv_sec, at(500).tv_sec);
    EXPECT_EQ(d.duration.tv_sec, 2);
    EXPECT_FLOAT_EQ(d.value1, 9.25f);
    EXPECT_FLOAT_EQ(d.value2, 4.5f);
}

TEST_F(QualityEvents, AnRmsExcerptBeyondTheRecordersIsReportedAndDropped)
{
    makeRecorders();
    makeEventRecorder();
    oxtest::LogCapture log;
    qe->logRmsValues(rectest::rmsExcerpt({1, 2}), 11, 0);
    EXPECT_EQ(log.count("logRmsValues, Index: 11, Loggers: 11"), 1);
    qe->logRmsValues(rectest::rmsExcerpt({1, 2}), 4, 0);
    EXPECT_EQ(rmsRecorders[4]->getChannelIndex(), 4u);
    EXPECT_EQ(rmsRecorders[4]->getCache().getItemCount(), 2);
    EXPECT_EQ(qe->getLastLoggedRmsUtc(4).tv_sec, at(2).tv_sec);
    EXPECT_EQ(qe->getLastLoggedRmsUtc(11).tv_sec, 0);
}

// The pairs of (RMS recording, sample recording) states with which an ended
// event counts as complete.
TEST_F(QualityEvents, TheFinishedPairsOfRecordingStates)
{
    makeRecorders();
    makeEventRecorder();
    const TriggerState N = 0;
    const TriggerState A = TriggerStates::Armed;
    const TriggerState R = TriggerStates::Running;
    const TriggerState E = TriggerStates::End;
    const TriggerState S = TriggerStates::Start;
    struct Case
    {
        TriggerState rs;
        TriggerState ss;
        bool finished;
    };
    // Terminated: at the end, armed, or not in use (0); not at the start
    // or running.
    const std::vector<Case> cases = {{N, N, true},  {N, E, true},  {E, N, true},  {E, A, true},  {E, E, true},
                                     {A, E, true},  {A, A, true},  {N, A, true},  {A, N, true},  {R, E, false},
                                     {E, R, false}, {S, S, false}, {R, N, false}, {S, E, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rs << "," << c.ss);
        logger::SinglePqEvent& e = qe->mEvents[0];
        e.mRmsInfos.mInfos.state = c.rs;
        e.mSampleInfos.mInfos.state = c.ss;
        e.setTriggerState(TriggerStates::End);
        e.mEndPending = false;
        EXPECT_EQ(qe->isLoggersTerminated(e), c.finished);
        EXPECT_TRUE(e.mEndPending) << "pending until logged";
        e.setTriggerState(TriggerStates::Armed);
        e.mEndPending = false;
        EXPECT_FALSE(qe->isLoggersTerminated(e)) << "nothing pending, nothing to log";
    }
}

TEST_F(QualityEvents, ADipIsWrittenWithItsExcerptsByTheFirstArmedRecordWithBothRecordingsFinished)
{
    makeRecorders();
    makeEventRecorder();
    advance(110);
    const long long start = step + 1;
    dip(10, 115.0f, 1, 100, 100);
    qe->stop();
    for (auto& r : rmsRecorders) {
        r->stop();
    }
    samples->stop();
    const std::vector<DataPqEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const DataPqEvent& d = ev[0];
    EXPECT_EQ(d.triggerType, 2);
    EXPECT_EQ(d.eventSource, 1u);
    EXPECT_EQ(d.utcStart.tv_sec, at(start).tv_sec);
    EXPECT_EQ(d.utcStart.tv_nsec, at(start).tv_nsec);
    EXPECT_EQ(d.duration.tv_nsec, 100000000);
    EXPECT_FLOAT_EQ(d.value1, 115.0f);
    EXPECT_FLOAT_EQ(d.value2, 115.0f);
    EXPECT_EQ(d.textTag[0], 0x5A);
    // The RMS range starts with the first of the 100 pre-trigger values.
    EXPECT_EQ(d.rmsTimeRanges[0].start.tv_sec, at(start - 99).tv_sec);
    EXPECT_EQ(d.rmsTimeRanges[0].start.tv_nsec, at(start - 99).tv_nsec);
    const std::vector<long long> rows = rmsTimes("u1n_rmslogger");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), start - 100 + 1);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LT(rows[i - 1], rows[i]) << i;
    }
    EXPECT_GE(rows.back(), start + 10 + 99);
    const std::vector<QByteArray> s = blobs("samples");
    EXPECT_GE(s.size(), 1800u + 10u * kSamplesPerHalf);
    // The output: start, end and the logging.
    ASSERT_GE(outputs.size(), 3u);
    EXPECT_EQ(outputs.front()->getValue(3), TriggerStates::Start);
    EXPECT_EQ(outputs.back()->getValue(3), TriggerStates::Armed);
}

TEST_F(QualityEvents, AStartWhileThePreviousEventIsPendingLogsItFirstButNotWithReload)
{
    makeRecorders();
    makeEventRecorder();
    advance(30);
    struct Case
    {
        const char* what;
        TriggerState startWord;
        EnumTriggerType type;
        std::size_t written;
    };
    const std::vector<Case> cases = {
        {"a start logs the pending event", TriggerStates::Start, TriggerType::Dip, 1},
        {"a start with reload keeps it pending", TriggerStates::Start | TriggerStates::Modifier, TriggerType::Dip, 0},
        {"a pending snapshot ends at the new start", TriggerStates::Start, TriggerType::SnapShot, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trig t;
        t.type = c.type;
        t.min1 = 200.0f;
        t.state = TriggerStates::Start;
        t.rms = TriggerStates::Start;
        t.samples = TriggerStates::Start;
        t.numRms = 20;
        t.numSamples = 1800;
        advance(1);
        const long long first = step;
        const std::size_t before = events().size();
        send(t);
        advance(1);
        t.state = TriggerStates::End;
        t.rms = TriggerStates::Running;
        t.samples = TriggerStates::Running;
        send(t);
        EXPECT_TRUE(qe->mEvents[0].mEndPending);
        advance(3);
        const long long second = step;
        t.state = c.startWord;
        send(t);
        EXPECT_EQ(events().size() - before, c.written);
        if (c.type == TriggerType::SnapShot) {
            const DataPqEvent last = events().back();
            EXPECT_EQ(last.utcStart.tv_nsec, at(first).tv_nsec);
            EXPECT_EQ(last.duration.tv_nsec, (second - first) * 10000000);
        }
        // Back to armed with both recordings ended.
        advance(1);
        t.state = TriggerStates::End;
        t.rms = TriggerStates::End;
        t.samples = TriggerStates::End;
        send(t);
        advance(1);
        t.state = TriggerStates::Armed;
        t.rms = TriggerStates::Armed;
        t.samples = TriggerStates::Armed;
        send(t);
        EXPECT_FALSE(qe->mEvents[0].mEndPending) << "the second event was written with its recordings' end";
    }
}

TEST_F(QualityEvents, ARapidVoltageChangeRunsFromItsOwnStartToStartPlusDuration)
{
    makeRecorders();
    makeEventRecorder();
    advance(30);
    Trig t;
    t.type = TriggerType::RapidVoltageChange;
    t.state = TriggerStates::Start;
    t.rms = TriggerStates::NoState;
    t.samples = TriggerStates::NoState;
    t.rvcStart = at(150);
    t.rvcDuration.tv_sec = 0;
    t.rvcDuration.tv_nsec = 950000000;
    advance(1);
    send(t);
    EXPECT_EQ(qe->mEvents[0].mStartTime.tv_nsec, at(150).tv_nsec);
    EXPECT_EQ(qe->mEvents[0].mStartTime.tv_sec, at(150).tv_sec);
    advance(1);
    t.state = TriggerStates::End;
    send(t);
    const timespec end = qe->mEvents[0].mEndTime;
    EXPECT_EQ(end.tv_sec, at(150).tv_sec + 1);
    EXPECT_EQ(end.tv_nsec, 450000000);
    EXPECT_EQ(events().size(), 1u) << "no recordings: logged at its end";
}

TEST_F(QualityEvents, AStartBesideARunningEventGetsTheMinimumPretrigger)
{
    makeRecorders();
    makeEventRecorder();
    advance(30);
    Trig t;
    t.state = TriggerStates::Start;
    t.rms = TriggerStates::Start;
    t.samples = TriggerStates::Start;
    t.numRms = 2;
    t.numSamples = 100;
    advance(1);
    send(t, 1);
    EXPECT_EQ(qe->mEvents[0].mRmsInfos.mPretriggerCount, 2) << "alone: the record's counts";
    EXPECT_EQ(qe->mEvents[0].mRmsInfos.mInfos.valueCount, 2);
    send(t, 2);
    // The RMS values of the second start are read from 10 back; its
    // samples overlap what the first start read and are not read twice.
    EXPECT_EQ(qe->mEvents[1].mRmsInfos.mInfos.valueCount, logger::SinglePqEvent::MinRmsPretrigger);
}

TEST_F(QualityEvents, EventsWhileTheLoggerIsStoppedAreCountedAndReportedOnce)
{
    makeRecorders();
    makeEventRecorder();
    advance(30);
    oxtest::LogCapture log;
    LoggerTestHook::set(LoggerTestHook::LoggerNotStarted);
    for (int k = 0; k < 3; ++k) {
        dip(3, 150.0f, 1, 20, 5);
    }
    EXPECT_EQ(log.count("pqeventlogger ist nicht gestartet, Ereignis wird nicht geloggt"), 1) << log.dump();
    EXPECT_EQ(log.count("mSampleLoggers is not started"), 1) << log.dump();
    LoggerTestHook::clear();
    dip(3, 150.0f, 1, 20, 5);
    EXPECT_EQ(log.count("pqeventlogger wurde gerade gestartet, Ereignis wurde 3 mal nicht geloggt"), 1);
    EXPECT_EQ(log.count("mSampleLoggers is started again; "), 1) << log.dump();
    EXPECT_EQ(events().size(), 1u);

    // After a reset an event logged before its slot's next record is dropped.
    Trig t;
    t.state = TriggerStates::Start;
    t.rms = TriggerStates::Start;
    t.samples = TriggerStates::Start;
    t.numRms = 20;
    t.numSamples = 1800;
    advance(1);
    send(t);
    advance(1);
    t.state = TriggerStates::End;
    t.rms = TriggerStates::Running;
    t.samples = TriggerStates::Running;
    send(t);
    qe->slotReset(std::make_shared<Etq>(0u, timespec {}, QualityFlags::Ok));
    qe->mEvents[0].mEndPending = true;
    advance(1);
    t.state = TriggerStates::Start;
    send(t);
    EXPECT_EQ(log.count("Event waehrend Reset"), 1);
    EXPECT_TRUE(events().empty()) << "the reset deleted the stored event, the dropped one is not written";
    EXPECT_EQ(qe->mEventCache.getCacheSize(), 0);
}

TEST_F(QualityEvents, AShortTriggerRecordIsDroppedWithOneErrorPerInput)
{
    makeRecorders();
    makeEventRecorder();
    oxtest::LogCapture log;
    for (int k = 0; k < 3; ++k) {
        qe->slotTrigger1(std::make_shared<Itq>(20u, at(step), QualityFlags::Ok));
    }
    qe->slotTrigger2(std::make_shared<Itq>(33u, at(step), QualityFlags::Ok));
    EXPECT_EQ(log.count("Werten wird verworfen"), 2);
    EXPECT_TRUE(outputs.empty());
}

// The recorder comes late: its trigger records reach it after the
// acquisition has written more than a ring of samples on (a starved
// thread). The ring positions of the records then hold samples of a later
// lap: none of them may go into the event's excerpt as if they were its
// own; the event is logged, its excerpt's loss is counted and reported, and
// its range is its own, not what the slot's previous event left.
TEST_F(QualityEvents, AnExcerptOverwrittenBeforeTheRecorderReadsItIsReportedNotFilledWithLaterSamples)
{
    makeRecorders();
    makeEventRecorder();
    advance(110);
    // The records of a dip of three half periods, made as the trigger sends
    // them; (first, last) step.
    auto dipRecords = [this](std::vector<ItqPointer>& out) {
        Trig t;
        t.min1 = 180.0f;
        t.state = TriggerStates::Start;
        t.rms = TriggerStates::Start;
        t.samples = TriggerStates::Start;
        t.numRms = 10;
        t.numSamples = 10 * kSamplesPerHalf;
        const long long first = step + 1;
        advance(1, 180.0f);
        out.push_back(record(t));
        t.numRms = 1;
        t.numSamples = kSamplesPerHalf;
        for (int k = 0; k < 3; ++k) {
            advance(1, k < 2 ? 180.0f : 230.0f);
            t.state = k < 2 ? TriggerStates::Running : TriggerStates::End;
            t.rms = TriggerStates::Running;
            t.samples = k < 2 ? TriggerStates::Running : TriggerStates::End;
            out.push_back(record(t));
        }
        advance(1);
        t.state = TriggerStates::Armed;
        t.rms = TriggerStates::End;
        t.samples = TriggerStates::Armed;
        out.push_back(record(t));
        return std::make_pair(first, step);
    };
    // The first dip in time.
    std::vector<ItqPointer> inTime;
    dipRecords(inTime);
    for (const ItqPointer& r : inTime) {
        qe->slotTrigger1(r);
    }
    advance(20);
    std::vector<ItqPointer> late;
    const auto [start, last] = dipRecords(late);
    // 21,600 samples are 120 half periods: the records' samples are gone.
    advance(125);
    oxtest::LogCapture log;
    for (const ItqPointer& r : late) {
        qe->slotTrigger1(r);
    }
    qe->stop();
    for (auto& r : rmsRecorders) {
        r->stop();
    }
    samples->stop();

    const std::vector<DataPqEvent> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].utcStart.tv_nsec, at(start).tv_nsec);
    // No sample row of a later lap: every row logged lies within the events.
    std::size_t rows = 0;
    for (const QByteArray& b : blobs("samples")) {
        std::int32_t w[2];
        std::memcpy(w, b.constData(), 8);
        timespec row {};
        row.tv_sec = w[0];
        row.tv_nsec = w[1];
        EXPECT_FALSE(logger::isLater(row, at(last))) << row.tv_sec << "." << row.tv_nsec;
        ++rows;
    }
    EXPECT_GT(rows, 0u) << "the first dip's excerpt";
    // The late excerpt's range is its own: from its pre-trigger time on,
    // never later than its last record, never ending before it begins.
    const timespec from {ev[1].sampleTimeRange.start.tv_sec, ev[1].sampleTimeRange.start.tv_nsec};
    const timespec to {ev[1].sampleTimeRange.end.tv_sec, ev[1].sampleTimeRange.end.tv_nsec};
    // (the pre-trigger time t - 1800 x the configured period: a float, 1 ns off)
    EXPECT_FALSE(logger::isEarlier(from, logger::subtractTime(at(start - 10), logger::makeTime(0, 1000))))
        << from.tv_sec << "." << from.tv_nsec;
    EXPECT_FALSE(logger::isEarlier(to, from)) << to.tv_sec << "." << to.tv_nsec;
    EXPECT_FALSE(logger::isLater(to, at(last))) << to.tv_sec << "." << to.tv_nsec;
    EXPECT_GT(qe->mSampleReader.getOverwrittenCount(), 0);
    EXPECT_EQ(qe->mIncompleteExcerpts, 1u);
    EXPECT_EQ(log.count("samples of its excerpt were overwritten before they were read"), 1);
}

namespace {

Trig trig(TriggerState state, TriggerState recordings, EnumTriggerType type = TriggerType::Dip)
{
    Trig t;
    t.type = type;
    t.min1 = 150.0f;
    t.state = state;
    t.rms = recordings;
    t.samples = recordings;
    const bool start = TriggerStates::low(state) == TriggerStates::Start;
    t.numRms = start ? 10 : 1;
    t.numSamples = start ? 1800 : kSamplesPerHalf;
    return t;
}

} // namespace

// Free-running, the acquisition waits for the event recorder as it waits
// for the other readers of the sample rings: while a recording runs, its
// readers hold the rings from the newest step's sample position on (less
// the catch-up of the other slots' steps), the hold moves with every step,
// a writer that got that far ahead goes on only when the recorder has read
// on, and the hold is let go when no recording of its kind runs any more.
TEST_F(QualityEvents, RunningRecordingsHoldTheRingsAtTheirNewestStepAndLetGoWhenTheyEnd)
{
    constexpr int kRing = 21600;
    constexpr int kMaxLag = 14400;
    makeRecorders();
    makeEventRecorder();
    advance(110);
    const SampleRingHolds::Hold& samplesHold = qe->mSampleReader.hold();
    const SampleRingHolds::Hold& rmsHold = qe->mRmsReader.hold();
    const auto expected = [this] {
        return rbdetail::wrap(static_cast<long long>(timeRing->writer()->getPos()) - logger::SampleReader::MaxCatchUp,
                              kRing);
    };
    EXPECT_FALSE(samplesHold.active());
    EXPECT_FALSE(rmsHold.active());

    // The trigger announced the start in its step: held from before it
    // until the recorder has the start record, then by its readers.
    advance(1, 150.0f);
    RecordingStartHolds& starts = RecordingStartHolds::instance();
    starts.announce(timeRing->writer()->getPos());
    EXPECT_TRUE(starts.hold().active());
    send(trig(TriggerStates::Start, TriggerStates::Start));
    EXPECT_FALSE(starts.hold().active());
    EXPECT_EQ(starts.pending(), 0u);
    ASSERT_TRUE(samplesHold.active());
    ASSERT_TRUE(rmsHold.active());
    EXPECT_EQ(samplesHold.position(), expected());
    EXPECT_EQ(rmsHold.position(), expected());

    // A writer as far ahead as the lag allows waits until the next step.
    SampleRingHolds& holds = SampleRingHolds::instance();
    const int ahead = rbdetail::wrap(static_cast<long long>(samplesHold.position()) + kMaxLag, kRing);
    EXPECT_FALSE(holds.hasRoom(ahead, kSamplesPerHalf, kRing, kMaxLag));
    std::atomic<bool> written {false};
    std::thread writer([&] {
        EXPECT_TRUE(holds.waitForRoom(ahead, kSamplesPerHalf, kRing, kMaxLag, std::chrono::seconds(60)));
        written = true;
    });
    for (int k = 0; k < 3; ++k) {
        advance(1, 150.0f);
        if (k == 0) {
            EXPECT_FALSE(written) << "held until the recorder's next step";
        }
        send(trig(TriggerStates::Running, TriggerStates::Running));
        EXPECT_EQ(samplesHold.position(), expected()) << k;
        EXPECT_EQ(rmsHold.position(), expected()) << k;
    }
    writer.join();
    EXPECT_TRUE(written);

    // The event's end: its recordings go on after it, the holds with them.
    advance(1);
    send(trig(TriggerStates::End, TriggerStates::Running));
    EXPECT_TRUE(samplesHold.active());
    EXPECT_TRUE(rmsHold.active());
    // The sample recording ends first: its hold goes, the RMS values' stays.
    advance(1);
    Trig t = trig(TriggerStates::Armed, TriggerStates::Running);
    t.samples = TriggerStates::End;
    send(t);
    EXPECT_FALSE(samplesHold.active());
    EXPECT_TRUE(rmsHold.active());
    EXPECT_EQ(rmsHold.position(), expected());
    advance(1);
    t.rms = TriggerStates::End;
    t.samples = TriggerStates::Armed;
    send(t);
    EXPECT_FALSE(samplesHold.active());
    EXPECT_FALSE(rmsHold.active());
    EXPECT_TRUE(holds.hasRoom(ahead, kSamplesPerHalf, kRing, kMaxLag));
    EXPECT_EQ(qe->mSampleReader.getOverwrittenCount(), 0);
    EXPECT_EQ(qe->mRmsReader.getOverwrittenCount(), 0);

    // A recorder reset or stop in the middle of a recording lets go too.
    advance(1, 150.0f);
    send(trig(TriggerStates::Start, TriggerStates::Start));
    EXPECT_TRUE(samplesHold.active());
    qe->deleteActualLogger(true);
    EXPECT_FALSE(samplesHold.active());
    EXPECT_FALSE(rmsHold.active());
    advance(1, 150.0f);
    send(trig(TriggerStates::Start, TriggerStates::Start));
    EXPECT_TRUE(rmsHold.active());
    qe->stop();
    EXPECT_FALSE(samplesHold.active());
    EXPECT_FALSE(rmsHold.active());
    // A stopped recorder takes no starts: none holds the stream.
    starts.announce(timeRing->writer()->getPos());
    EXPECT_FALSE(starts.hold().active());
}

// Whatever follows an event's end on its slot (repeated end records, as a
// cancelled change sent them, or running records), the event is written
// once; so is an event whose recordings end in its own end step (.pretrigRms
// 0: nothing to record after it).
TEST_F(QualityEvents, AnEventIsWrittenOnceWhateverFollowsItsEnd)
{
    makeRecorders();
    makeEventRecorder();
    advance(30);
    using namespace TriggerStates;
    struct Case
    {
        const char* what;
        EnumTriggerType type;
        TriggerState start, running, end; // the recordings' states in those steps
    };
    const Case cases[] = {
        {"a change without recordings", TriggerType::RapidVoltageChange, NoState, NoState, NoState},
        {"a dip whose recordings end with it", TriggerType::Dip, Start, Running, End},
        {"a dip without recordings", TriggerType::Dip, NoState, NoState, NoState},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = events().size();
        advance(1);
        const long long start = step;
        Trig t = trig(Start, c.start, c.type);
        t.rvcStart = at(start);
        t.rvcDuration.tv_nsec = 300000000;
        send(t);
        for (int k = 0; k < 5; ++k) {
            advance(1);
            send(trig(Running, c.running, c.type));
        }
        advance(1);
        Trig end = trig(End, c.end, c.type);
        end.rvcStart = at(start);
        end.rvcDuration.tv_nsec = 300000000;
        send(end);
        ASSERT_EQ(events().size(), before + 1) << "written at its end";
        for (int k = 0; k < 5; ++k) {
            advance(1);
            send(end);
            send(trig(Running, c.running, c.type));
        }
        EXPECT_EQ(events().size(), before + 1);
        EXPECT_EQ(events().back().utcStart.tv_nsec, at(start).tv_nsec);
        EXPECT_FALSE(qe->mEvents[0].isLogging());
        EXPECT_FALSE(qe->mEvents[0].mEndPending);
        EXPECT_EQ(qe->mEventCache.getCacheSize(), 0);
    }
}

// A reset of the recorder in the middle of an event: what its trigger sends
// of it afterwards completes nothing (no event from time 0), and the next
// event of the slot is written as it is.
TEST_F(QualityEvents, AfterARecorderResetASlotWaitsForItsNextStart)
{
    makeRecorders();
    makeEventRecorder();
    advance(30);
    using namespace TriggerStates;
    advance(1);
    send(trig(Start, Start));
    advance(1);
    send(trig(Running, Running));
    qe->slotReset(std::make_shared<Etq>(0u, timespec {}, QualityFlags::Ok));
    for (int k = 0; k < 3; ++k) {
        advance(1);
        send(trig(Running, Running));
    }
    advance(1);
    send(trig(End, Running));
    advance(1);
    send(trig(Armed, End));
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(qe->mEvents[0].isLogging());
    advance(5);
    const long long start = step + 1;
    dip(3, 150.0f, 1, 20, 5);
    const std::vector<DataPqEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].utcStart.tv_sec, at(start).tv_sec);
    EXPECT_EQ(ev[0].utcStart.tv_nsec, at(start).tv_nsec);
    EXPECT_EQ(ev[0].duration.tv_sec, 0);
    EXPECT_EQ(qe->mEventCache.getCacheSize(), 0);
}

// A start on a slot whose event never ended (its trigger was reset without
// a closing record): the old event is discarded with one line, the new one
// is written from its own start.
TEST_F(QualityEvents, AStartOnASlotWhoseEventNeverEndedDiscardsIt)
{
    makeRecorders();
    makeEventRecorder();
    advance(30);
    using namespace TriggerStates;
    advance(1);
    send(trig(Start, Start));
    advance(1);
    send(trig(Running, Running));
    oxtest::LogCapture log;
    advance(10);
    const long long start = step;
    send(trig(Start, Start));
    EXPECT_EQ(log.count("had no end and is discarded (1 so far)"), 1) << log.dump();
    advance(1);
    send(trig(End, End));
    const std::vector<DataPqEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].utcStart.tv_nsec, at(start).tv_nsec);
}

// A record held back for an earlier event of another slot is written as
// soon as that slot returns to armed without an end (its trigger discarded
// the event), or once the slot has been silent for the bound of the
// monotonic clock: a trigger that went away in the middle of an event holds
// nothing back for ever, even when no trigger sends anything any more (the
// recorder's timer checks). Signal time says nothing of silence: records of
// another slot 11 s of signal later (a clock step, a free-running stream)
// let nothing go.
TEST_F(QualityEvents, HeldRecordsWaitOnlyForASlotThatIsStillRunning)
{
    makeRecorders();
    makeEventRecorder();
    std::atomic<long long> clockNs {1000000000LL};
    qe->mEventCache.setClock([&clockNs] { return clockNs.load(); });
    advance(30);
    using namespace TriggerStates;
    enum How { BackToArmed, Silent, SignalTimeOnly };
    for (const How how : {BackToArmed, Silent, SignalTimeOnly}) {
        SCOPED_TRACE(how == BackToArmed ? "the blocking slot returns to armed"
                                        : (how == Silent ? "the blocking slot falls silent" : "signal time passes"));
        const std::size_t before = events().size();
        advance(1);
        send(trig(Start, Start), 1);
        advance(1);
        send(trig(Start, Start, TriggerType::Swell), 2);
        advance(1);
        send(trig(End, End, TriggerType::Swell), 2);
        EXPECT_EQ(qe->mEventCache.getCacheSize(), 1) << "held for the dip that started before it";
        EXPECT_EQ(events().size(), before);
        if (how == BackToArmed) {
            advance(1);
            send(trig(Armed, Armed), 1);
        } else if (how == Silent) {
            clockNs += logger::EventCache::MaxSilentNs + 1;
            // No record at all: the timer lets it go.
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(3 * ChannelLoggerQualityEvent::HeldRecordCheckMs + 2000);
            while (qe->mEventCache.getCacheSize() > 0 && std::chrono::steady_clock::now() < deadline) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            }
        } else {
            step += logger::EventCache::MaxSilentNs / 10000000 + 10;
            advance(1);
            send(trig(Armed, Armed), 3);
            clockNs += 1000000000LL;
            qe->checkHeldRecordsOnTimer();
            EXPECT_EQ(qe->mEventCache.getCacheSize(), 1) << "still held: the dip's slot has not been silent";
            advance(1);
            send(trig(Armed, Armed), 1);
        }
        EXPECT_EQ(qe->mEventCache.getCacheSize(), 0);
        ASSERT_EQ(events().size(), before + 1);
        EXPECT_EQ(events().back().triggerType, TriggerType::Swell);
        // The first slot's next start is a new event (the silent one's is discarded).
        advance(1);
        send(trig(Start, Start), 1);
        advance(1);
        send(trig(End, End), 1);
        EXPECT_EQ(events().size(), before + 2);
    }
}

// The event record carries the flags of its records that say its data were
// cut or could not be judged (the first four reserved bytes), and only
// those; an event of good data carries 0 there, as before.
TEST_F(QualityEvents, TheEventRecordCarriesTheFlagsOfItsData)
{
    makeRecorders();
    makeEventRecorder();
    advance(30);
    using namespace TriggerStates;
    struct Case
    {
        Quality endQuality;
        std::uint32_t written;
    };
    const Case cases[] = {
        {QualityFlags::VoltageDip, 0},
        {QualityFlags::VoltageDip | QualityFlags::ClockChanged, QualityFlags::ClockChanged},
        {QualityFlags::ModuleConfigChanged, QualityFlags::ModuleConfigChanged},
        {QualityFlags::PrusTimeout | QualityFlags::AdcOor, QualityFlags::PrusTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endQuality);
        advance(1);
        send(trig(Start, Start));
        advance(1);
        Trig end = trig(End, End);
        end.quality = c.endQuality;
        send(end);
        EXPECT_EQ(events().back().getQuality(), c.written);
    }
    EXPECT_EQ(events().size(), 4u);
}

namespace {

// The trigger container and the RMS triggers of the deployed order (dip,
// swell, interruption, rapid voltage change, on inputs 1 to 4) feed the
// recorder; the test writes the sample rings, the container the RMS rings.
class TriggeredQualityEvents : public QualityEvents
{
protected:
    TriggeredQualityEvents() { mTestRmsRings = false; }

    // The voltage-event triggers on inputs 1 to 4; with `more` a snapshot on
    // input 5 and a frequency trigger (on the driver's 50 Hz, the rig's
    // fake device) on 6, as deployed.
    void makeTriggers(triggertest::Rig& rig, bool more = false)
    {
        rig.initializeContainer();
        rig.addVoltageTriggers();
        if (more) {
            mAdc = std::make_shared<oxtest::FakeAdcState>();
            rig.container->driver().attachDevice(std::make_unique<oxtest::FakeAdcDevice>(mAdc));
            setFrequency(50.0f);
            rig.addTrigger("snapshot", {{".triggerType", 10}, {".maxRmsItems", 18000}, {".maxSampleItems", 3600}});
            rig.addTrigger("frequency",
                           {{".triggerType", 15}, {".threshold", 99.0}, {".threshold2", 101.0}, {".hysteresis", 0.1}});
        }
        int input = 0;
        for (const std::unique_ptr<ChannelTriggerRms>& trigger : rig.triggers) {
            ++input;
            QObject::connect(trigger.get(), &ChannelBaseTriggerRms::signalSynclog,
                             [this, input](ItqPointer r) { deliver(r, input); });
        }
    }
    void setFrequency(float f)
    {
        const auto count = static_cast<std::uint32_t>(std::lround(1e8 / f));
        mAdc->answerWords(oxadc::kReqPeripheral, {count, 0, 0, 0});
    }
    std::shared_ptr<oxtest::FakeAdcState> mAdc;
    // Half periods of signal: the samples here, the RMS values through the container.
    void feed(triggertest::Rig& rig, const triggertest::Half& h, int count = 1)
    {
        for (int k = 0; k < count; ++k) {
            advance(1, h.u[0]);
            triggertest::Half copy = h;
            copy.ringPosition = static_cast<std::int32_t>(timeRing->writer()->getPos());
            rig.step = step - 1;
            rig.feed(copy);
        }
    }
};

} // namespace

// A change whose RMS recording (100 half periods after its end) another
// voltage event or a reset of the triggers cuts off is written once, at the
// cut, with the change's values and its recording up to the cut, flagged;
// the next change on its slot is an event of its own and writes nothing of
// the first again. The events come in the order of their starts.
TEST_F(TriggeredQualityEvents, AChangeWhoseRecordingIsCutIsWrittenOnceAtTheCut)
{
    using triggertest::Half;
    struct Case
    {
        const char* what;
        Half cut;
        Quality quality;
        long long lastRms;     // the RMS record's last half period, from the cut's
        std::size_t rowsAfter; // rows of the events that started after the change
    };
    Half prusTimeout = Half::phases(218, 218, 218);
    prusTimeout.quality = QualityFlags::PrusTimeout;
    const Case cases[] = {
        // (A recording's end step adds no value, as at any end: the record
        // holds the values before the cut.)
        {"a dip", Half::phases(100, 218, 218), QualityFlags::ModuleInterval_Incomplete, -1, 2},
        {"a swell", Half::phases(260, 218, 218), QualityFlags::ModuleInterval_Incomplete, -1, 2},
        // (The reset comes before the step is evaluated: the closing record
        // is that of the step before.)
        {"a PRU time-out", prusTimeout, QualityFlags::PrusTimeout, -2, 1},
    };
    makeRecorders();
    makeEventRecorder();
    triggertest::Rig rig;
    makeTriggers(rig);
    feed(rig, Half::phases(230, 230, 230), static_cast<int>(ChannelTriggerContainer::StartupDelay) + 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = events().size();
        feed(rig, Half::phases(230, 230, 230), 300);
        const long long change = step + 1;
        const std::size_t records = rig.records["rvc"].size();
        bool ended = false;
        for (int k = 0; k < 400 && !ended; ++k) {
            feed(rig, Half::phases(218, 218, 218));
            const std::vector<ItqPointer>& r = rig.records["rvc"];
            ended = r.size() > records && triggertest::Rig::state(r.back()) == TriggerStates::End;
        }
        ASSERT_TRUE(ended);
        feed(rig, Half::phases(218, 218, 218), 20);
        ASSERT_EQ(events().size(), before) << "its recording goes on";
        oxtest::LogCapture log;
        const long long cut = step + 1;
        feed(rig, c.cut);
        std::vector<DataPqEvent> ev = events();
        ASSERT_EQ(ev.size(), before + 1) << "written at the cut";
        const DataPqEvent rvc = ev.back();
        EXPECT_EQ(rvc.triggerType, TriggerType::RapidVoltageChange);
        EXPECT_EQ(rvc.utcStart.tv_sec, at(change).tv_sec);
        EXPECT_EQ(rvc.utcStart.tv_nsec, at(change).tv_nsec);
        EXPECT_LT(rvc.duration.tv_sec, 1);
        EXPECT_NEAR(rvc.value1, 12.0f, 0.5f) << "the largest deviation";
        EXPECT_NEAR(rvc.value2, 12.0f, 0.5f) << "the step between the steady states";
        EXPECT_EQ(rvc.getQuality(), c.quality);
        // The RMS record from 100 half periods before the change up to the cut.
        EXPECT_EQ(rvc.rmsTimeRanges[0].start.tv_sec, at(change - 100).tv_sec);
        EXPECT_EQ(rvc.rmsTimeRanges[0].start.tv_nsec, at(change - 100).tv_nsec);
        EXPECT_EQ(rvc.rmsTimeRanges[0].end.tv_sec, at(cut + c.lastRms).tv_sec);
        EXPECT_EQ(rvc.rmsTimeRanges[0].end.tv_nsec, at(cut + c.lastRms).tv_nsec);
        EXPECT_EQ(log.count("closed, quality"), 1) << log.dump();
        // The rest of the disturbance, then a change back to 230 V.
        feed(rig, c.cut, 9);
        feed(rig, Half::phases(218, 218, 218), 300);
        feed(rig, Half::phases(230, 230, 230), 400);
        ev = events();
        ASSERT_EQ(ev.size(), before + 1 + c.rowsAfter);
        std::size_t written = 0;
        for (const DataPqEvent& e : ev) {
            if (e.utcStart.tv_sec == at(change).tv_sec && e.utcStart.tv_nsec == at(change).tv_nsec) {
                ++written;
            }
        }
        EXPECT_EQ(written, 1u) << "the next change's start writes it not again";
        EXPECT_EQ(ev.back().triggerType, TriggerType::RapidVoltageChange);
        EXPECT_EQ(ev.back().getQuality(), 0u);
        for (std::size_t k = before + 1; k < ev.size(); ++k) {
            EXPECT_FALSE(ev[k].utcStart.tv_sec < ev[k - 1].utcStart.tv_sec) << k;
        }
        EXPECT_EQ(qe->mEventCache.getCacheSize(), 0);
        EXPECT_EQ(qe->mDiscardedEvents, 0u);
    }
}

// A rapid voltage change whose phases leave their steady state in
// successive half periods: the trigger sends a start for each; the change
// is one event from its first phase's start, nothing is discarded.
TEST_F(TriggeredQualityEvents, APhaseThatJoinsAChangeStartsNoEventOfItsOwn)
{
    using triggertest::Half;
    makeRecorders();
    makeEventRecorder();
    triggertest::Rig rig;
    makeTriggers(rig);
    feed(rig, Half::phases(230, 230, 230), static_cast<int>(ChannelTriggerContainer::StartupDelay) + 300);
    oxtest::LogCapture log;
    const long long change = step + 1;
    feed(rig, Half::phases(218, 230, 230));
    feed(rig, Half::phases(218, 218, 218), 400);
    const std::vector<TriggerState> states = rig.states("rvc");
    ASSERT_EQ(std::count(states.begin(), states.end(), TriggerStates::Start), 2) << "a start per step with a new phase";
    const std::vector<DataPqEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].triggerType, TriggerType::RapidVoltageChange);
    EXPECT_EQ(ev[0].eventSource, PqEventSource::U1 | PqEventSource::U2 | PqEventSource::U3);
    EXPECT_EQ(ev[0].utcStart.tv_sec, at(change).tv_sec);
    EXPECT_EQ(ev[0].utcStart.tv_nsec, at(change).tv_nsec);
    EXPECT_EQ(ev[0].getQuality(), 0u);
    EXPECT_EQ(qe->mDiscardedEvents, 0u);
    EXPECT_EQ(log.count("had no end and is discarded"), 0) << log.dump();
}

// A running snapshot holds back no record of another kind: its recordings
// take 18,000 half periods (three minutes), and every event in them waited
// for it, beyond the cache's 256 records lost. A dip during it is written
// when it is over.
TEST_F(TriggeredQualityEvents, ADipDuringASnapshotIsWrittenWhenItIsOver)
{
    using triggertest::Half;
    makeRecorders();
    makeEventRecorder();
    triggertest::Rig rig;
    makeTriggers(rig, true);
    feed(rig, Half::phases(230, 230, 230), static_cast<int>(ChannelTriggerContainer::StartupDelay) + 200);
    rig.triggers[4]->snapShot();
    feed(rig, Half::phases(230, 230, 230), 50);
    ASSERT_TRUE(qe->mEvents[4].isLogging()) << "the snapshot records";
    const long long dip = step + 1;
    feed(rig, Half::phases(115, 230, 230), 20);
    feed(rig, Half::phases(230, 230, 230), 150);
    const std::vector<DataPqEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(TriggerType::isDipType(ev[0].triggerType));
    EXPECT_EQ(ev[0].utcStart.tv_nsec, at(dip).tv_nsec);
    EXPECT_EQ(qe->mEventCache.getCacheSize(), 0);
    EXPECT_TRUE(qe->mEvents[4].isLogging()) << "the snapshot still records";
}

// The program's stop inside an event: each trigger closes what it has open
// (its stop comes before the recorder's), then the recorder writes every
// event still open, running or waiting for its recordings, flagged
// incomplete, with its excerpts as far as they were read. Without the
// triggers' closing records (a stop they did not get to) the recorder
// closes them itself, flagged the same; only the trigger knows a change's
// largest deviation.
TEST_F(TriggeredQualityEvents, TheStopWritesEveryOpenEventFlaggedIncomplete)
{
    using triggertest::Half;
    struct Case
    {
        const char* what;
        EnumTriggerType type;
        Half event;
        int halves;      // of the event
        int after;       // normal half periods after it, before the stop
        long long durationNs; // -1: up to the stop, -2: not checked
    };
    enum Extra { None, Snapshot, Frequency };
    struct Row
    {
        Case c;
        Extra extra;
    };
    const Row rows[] = {
        {{"a dip ended 0.5 s before the stop", TriggerType::Dip, Half::phases(115, 230, 230), 30, 50, 300000000},
         None},
        {{"a dip in progress", TriggerType::Dip, Half::phases(115, 230, 230), 100, 0, -1}, None},
        {{"a snapshot waiting for its recordings", TriggerType::SnapShot, Half::phases(230, 230, 230), 0, 50, -2},
         Snapshot},
        {{"a frequency event in progress", TriggerType::Frequency, Half::phases(230, 230, 230), 50, 0, -1}, Frequency},
        {{"a rapid voltage change in progress", TriggerType::RapidVoltageChange, Half::phases(230, 230, 222), 30, 0,
          -1},
         None},
    };
    for (const bool triggersStop : {true, false}) {
        for (const Row& row : rows) {
            const Case& c = row.c;
            if (!triggersStop && row.extra != None) {
                continue; // (the recorder closes them as it closes a dip)
            }
            SCOPED_TRACE(std::string(c.what) + (triggersStop ? ", the triggers stop first" : ", the recorder alone"));
            qe.reset();
            rmsRecorders.clear();
            samples.reset();
            channels.clear();
            makeRecorders();
            makeEventRecorder();
            triggertest::Rig rig;
            makeTriggers(rig, true);
            // (The change's detection has its whole window steady 150 half
            // periods after its start.)
            feed(rig, Half::phases(230, 230, 230), static_cast<int>(ChannelTriggerContainer::StartupDelay) + 160);
            const std::size_t before = events().size();
            const long long start = step + 1;
            if (row.extra == Snapshot) {
                rig.triggers[4]->snapShot();
            } else if (row.extra == Frequency) {
                setFrequency(49.3f);
            }
            feed(rig, c.event, c.halves);
            setFrequency(50.0f);
            feed(rig, Half::phases(230, 230, c.event.u[2]), c.after);
            const long long last = step;
            ASSERT_EQ(events().size(), before) << "nothing of it written before the stop";
            oxtest::LogCapture log;
            if (triggersStop) {
                for (const std::unique_ptr<ChannelTriggerRms>& t : rig.triggers) {
                    t->stop();
                }
            }
            qe->stop();
            const std::vector<DataPqEvent> ev = events();
            ASSERT_EQ(ev.size(), before + 1);
            const DataPqEvent& e = ev.back();
            EXPECT_EQ(TriggerType::isDipType(e.triggerType) ? TriggerType::Dip : e.triggerType, c.type);
            EXPECT_EQ(e.getQuality() & QualityFlags::ModuleInterval_Incomplete,
                      QualityFlags::ModuleInterval_Incomplete);
            EXPECT_EQ(e.utcStart.tv_sec, at(start).tv_sec);
            EXPECT_EQ(e.utcStart.tv_nsec, at(start).tv_nsec);
            const long long duration = e.duration.tv_sec * 1000000000LL + e.duration.tv_nsec;
            if (c.durationNs >= 0) {
                EXPECT_EQ(duration, c.durationNs);
            } else if (c.durationNs == -1) {
                // Up to its last value before the stop; alone, the recorder
                // knows its last record (every 11th half period of an event).
                const long long upTo = (last - start) * 10000000LL;
                EXPECT_LE(duration, upTo);
                EXPECT_GE(duration, upTo - (triggersStop ? 10000000LL : 110000000LL));
            }
            // Its RMS record: from before it to the last value read.
            const DataPqEventTimeRange& r = e.rmsTimeRanges[0];
            EXPECT_TRUE(logger::isEarlier(timespec {r.start.tv_sec, r.start.tv_nsec}, at(start)));
            EXPECT_FALSE(logger::isLater(timespec {r.end.tv_sec, r.end.tv_nsec}, at(last)));
            EXPECT_TRUE(logger::isLater(timespec {r.end.tv_sec, r.end.tv_nsec}, at(last - (triggersStop ? 2 : 12))));
            if (c.type == TriggerType::RapidVoltageChange && triggersStop) {
                EXPECT_NEAR(e.value1, 8.0f, 0.5f) << "its largest deviation so far";
            }
            EXPECT_EQ(log.count("written flagged incomplete"), triggersStop ? 0 : 1) << log.dump();
            EXPECT_EQ(qe->mEventCache.getCacheSize(), 0);
        }
    }
}

// The program stops the recorder from its main thread while the recorder's
// own thread still has trigger records queued: the stop runs in that
// thread behind them, so every event they complete is written once, and
// nothing touches the cache beside a step.
TEST_F(QualityEvents, TheStopRunsInTheRecordersThreadBehindWhatIsQueuedToIt)
{
    makeRecorders();
    makeEventRecorder();
    advance(110);
    using namespace TriggerStates;
    // Five dips of three half periods, their records made as the trigger
    // sends them (before the recorder takes any).
    std::vector<ItqPointer> records;
    std::vector<long long> starts;
    for (int d = 0; d < 5; ++d) {
        advance(2);
        starts.push_back(step + 1);
        advance(1, 150.0f);
        records.push_back(record(trig(Start, Start)));
        for (int k = 0; k < 2; ++k) {
            advance(1, 150.0f);
            records.push_back(record(trig(Running, Running)));
        }
        advance(1);
        records.push_back(record(trig(End, End)));
    }
    QThread thread;
    thread.start();
    QThread* const here = QThread::currentThread();
    qe->moveToThread(&thread);
    // A busy recorder: it takes its records a moment later.
    QMetaObject::invokeMethod(qe.get(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); },
                              Qt::QueuedConnection);
    for (const ItqPointer& r : records) {
        QMetaObject::invokeMethod(qe.get(), [this, r] { qe->slotTrigger1(r); }, Qt::QueuedConnection);
    }
    oxtest::LogCapture log;
    qe->stop();
    // Records after the stop are taken no more.
    advance(1, 150.0f);
    const ItqPointer late = record(trig(Start, Start));
    QMetaObject::invokeMethod(qe.get(), [this, late] { qe->slotTrigger1(late); }, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(qe.get(), [this, here] { qe->moveToThread(here); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    const std::vector<DataPqEvent> ev = events();
    ASSERT_EQ(ev.size(), starts.size());
    for (std::size_t k = 0; k < ev.size(); ++k) {
        EXPECT_EQ(ev[k].utcStart.tv_nsec, at(starts[k]).tv_nsec) << k;
        EXPECT_EQ(ev[k].getQuality(), 0u) << k;
    }
    EXPECT_FALSE(qe->mEvents[0].isLogging());
    EXPECT_EQ(log.count("did not take its stop in time"), 0) << log.dump();
}
