// The signal-event recorder driven by 10-value trigger reports over a
// "SignalsU" ring written by the test, with the signal-voltage recorder
// found through a fake core system, on a real logger database read back
// with sqlite3: when an event is logged, what its 48-byte row holds, which
// voltage records reach the recorder, reset, the stopped logger, a second
// initialize and a missing recorder.

#include "ChannelLoggerSignalEvent.h"
#include "RecordersTestSupport.h"
#include "TestRing.h"

#include <MoCaFactory.h>
#include <PqRecorderModules.h>

namespace {

using namespace rectest;
using namespace TriggerStates;
using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;

// One ring record is a time and six float values, and the ring, window() and the recorder's input
// all share this layout.
typedef DataXtq<float[6]> SignalRecord;

// Windows are 200 ms apart, so five make a second: window 99 is kSecond + 19 s and 800000000 ns,
// window 100 is kSecond + 20 s and 0 ns.
timespec windowAt(long long n)
{
    timespec t {};
    t.tv_sec = kSecond + static_cast<std::int32_t>(n / 5);
    t.tv_nsec = static_cast<long>((n % 5) * 200000000);
    return t;
}

// Inverse of windowAt for times at or after kSecond. The division drops what lies below 200 ms, so
// a time inside a window gives that window's number.
long long windowOf(Timespec32 t)
{
    return static_cast<long long>(t.tv_sec - kSecond) * 5 + t.tv_nsec / 200000000;
}

// The 48-byte event row as twelve 32-bit words.
struct SignalRow
{
    // As the tests read them: 0 and 1 are the start time, 2 and 3 the duration (seconds,
    // nanoseconds), 7 the bits of a float, 8 and 9 the first recorded time, 10 and 11 the last.
    std::int32_t w[12];
    float reference() const
    {
        // Word 7 is copied, not converted, because an integer conversion would change the value.
        float f;
        std::memcpy(&f, &w[7], 4);
        return f;
    }
};

// One report: trigger state, recording state, number of values.
struct Rep
{
    TriggerState trigger;
    TriggerState recording;
    // Number of records the report covers. They end one before the report's own window: a count of
    // 10 reported at window n stands for n - 10 to n - 1.
    int count;
};

// Fixture that plays the trigger's part. window() writes a record and advances n, and report()
// then tells the recorder about window n, so a window must be written before its report. The
// results show in outputs (the emitted signals) and in the stored rows.
class SignalEvents : public RecorderDb
{
protected:
    void SetUp() override
    {
        // The base goes first: the recorders made later need its store and its started database.
        RecorderDb::SetUp();
        ring = std::make_unique<TestRing<SignalRecord>>(QStringLiteral("SignalsU"), 40, 0);
        // Recorders are looked up by name in channels, and an unregistered name gives nullptr,
        // which is how a test makes one missing. Each call is counted, found or not.
        ON_CALL(core, getChannelByName(::testing::Matcher<const QString&>(_)))
            .WillByDefault(Invoke([this](const QString& name) -> Channel* {
                ++lookups[name.toStdString()];
                auto it = channels.find(name.toStdString());
                return it == channels.end() ? nullptr : it->second;
            }));
    }
    void TearDown() override
    {
        // The event recorder goes first because it holds a plain pointer to the voltage recorder.
        // Both must be gone before the base closes the database.
        se.reset();
        voltages.reset();
        ring.reset();
        RecorderDb::TearDown();
    }

    // Call it before makeEventRecorder(), whose initialize() does the lookup. The map does not own
    // the recorder, so a test that resets voltages also clears channels.
    void makeVoltageRecorder()
    {
        voltages = makeRecorder<ChannelLoggerSignalVoltages>("disturb", "signalvoltagelogger");
        channels["signalvoltagelogger"] = voltages.get();
    }
    // Sets up the event recorder by hand rather than with makeRecorder(), since it needs the fake
    // core system and a list of recorder names.
    void makeEventRecorder(bool initialize = true)
    {
        const std::string full = "pqeventloggermodule.signaleventlogger";
        const QString recorderName = QStringLiteral("signalvoltagelogger");
        // The configuration has to be in the store before initialize() runs.
        ASSERT_TRUE(store->setValues(QByteArray::fromStdString(full + ".signalLoggers"), 1, 1, &recorderName));
        set(full + ".EnabledStartStop", false);
        set(full + ".Enabled", true);
        set(full + ".numberOfSignalLoggers", 1u);
        se = std::make_unique<ChannelLoggerSignalEvent>();
        se->setName("signaleventlogger");
        se->setFullName(QByteArray::fromStdString(full));
        se->initInterface(&core);
        // A connection to a lambda without a context object is called directly, so outputs is
        // already filled when slotTrigger() returns.
        QObject::connect(se.get(), &ChannelBaseLoggerSignalEvent::signalEvent,
                         [this](ItqPointer p) { outputs.push_back(p); });
        if (initialize) {
            EXPECT_TRUE(se->initialize());
        }
    }

    // One window into the ring: U1N v, the others v + position / 100.
    void window(float v = 0.05f)
    {
        // Advanced before use, so after the call n is the window just written.
        ++n;
        SignalRecord r;
        r.mTime = windowAt(n);
        for (int k = 0; k < 6; ++k) {
            r.mValue[k] = v + 0.01f * static_cast<float>(k);
        }
        ring->write({r});
    }
    void windows(int count, float v = 0.05f)
    {
        for (int k = 0; k < count; ++k) {
            window(v);
        }
    }
    // The report of the window just written.
    void report(const Rep& r)
    {
        logger::TriggerSignalOutput o;
        o.time = windowAt(n);
        o.systemType = 10;
        o.triggerType = TriggerType::SignalVoltage;
        o.triggerSource = PqEventSource::U1;
        o.triggerState = r.trigger;
        o.recordingState = r.recording;
        // Slot of the newest record, one behind the write position in the 40-slot ring. Adding 39
        // instead of subtracting 1 handles the wrap: position 5 gives 4, position 0 gives 39. The
        // 40 must match the ring size in SetUp().
        o.signalIndex = static_cast<std::uint32_t>((ring->writer()->getPos() + 39) % 40);
        o.numSignalValues = r.count;
        o.maxSignalItems = 30;
        o.referenceValue = 230.0f;
        reportWindows.push_back(n);
        se->slotTrigger(o.createItq());
    }
    // Windows and reports as the trigger sends them: start, running at the
    // 10th value and every 11th while the recording runs, the recording's
    // end post values after the start (0: recording disabled, the counts
    // 0), the trigger's end after inside values.
    void event(int inside, int post, int pre = 5)
    {
        // For inside 25 and post 30 the reports come at start + 10, + 21, + 25 and + 30 with
        // counts 10, 11, 4 and 5. With the 5 of the start report they cover start - 5 to start +
        // 29 without a gap.
        const bool recording = post > 0;
        TriggerState rec = recording ? Start : NoState;
        window(4.6f);
        report({Start, rec, recording ? pre : 0});
        const long long start = n;
        long long last = n;
        // Windows since the previous report, or 0 while no recording runs. It moves last on, so it
        // may be called just once per report.
        auto count = [&]() {
            const int c = rec == Start || rec == Running || rec == End ? static_cast<int>(n - last) : 0;
            last = n;
            return c;
        };
        // Moved on from Start only after the start report has been sent with it.
        if (recording) {
            rec = Running;
        }
        for (int k = 1; k < inside; ++k) {
            window(4.6f);
            if (recording && k == post) {
                // The recording ends while the trigger runs.
                report({Running, End, count()});
                // Set after count(), which would give 0 for Armed and lose the last records of the
                // recording.
                rec = Armed;
            } else if (k % 11 == 10 && rec != Armed) {
                report({Running, rec, count()});
            }
        }
        // The window in which the trigger ends, back at the low default value, is start + inside.
        // The duration in the row is therefore inside windows.
        window();
        // Inside and post are equal, so both ends go out in one report, as with 30 and 30.
        if (recording && rec != Armed && n - start == post) {
            rec = End;
        }
        report({End, rec, count()});
        // Nothing is left to report unless the recording outlasts the trigger.
        if (!recording || rec == End || rec == Armed) {
            return;
        }
        while (n - start < post) {
            window();
        }
        report({Armed, End, count()});
    }

    std::vector<SignalRow> events()
    {
        std::vector<SignalRow> out;
        for (const QByteArray& b : blobs("signaleventlogger")) {
            EXPECT_EQ(b.size(), 48);
            // A row of another size fails the test but is not copied, so the read stays within the
            // blob.
            SignalRow r {};
            if (b.size() == 48) {
                std::memcpy(r.w, b.constData(), 48);
                out.push_back(r);
            }
        }
        return out;
    }
    // The windows of the signal-voltage rows.
    std::vector<long long> voltageWindows()
    {
        std::vector<long long> out;
        for (const QByteArray& b : blobs("signalvoltagelogger")) {
            EXPECT_EQ(b.size(), 36);
            Timespec32 t;
            // Only the leading time of the 36-byte row is decoded, as the tests compare which
            // records arrived and not their values.
            std::memcpy(&t, b.constData(), 8);
            out.push_back(windowOf(t));
        }
        return out;
    }
    // Both ends are included; from greater than to gives an empty list.
    static std::vector<long long> range(long long from, long long to)
    {
        std::vector<long long> v;
        for (long long k = from; k <= to; ++k) {
            v.push_back(k);
        }
        return v;
    }

    NiceMock<MockCoreSystem> core;
    std::map<std::string, Channel*> channels;
    // Lookups per name, to show that a second initialize does not search again.
    std::map<std::string, int> lookups;
    std::unique_ptr<TestRing<SignalRecord>> ring;
    std::unique_ptr<ChannelLoggerSignalVoltages> voltages;
    std::unique_ptr<ChannelLoggerSignalEvent> se;
    std::vector<ItqPointer> outputs;
    std::vector<long long> reportWindows;
    // The last window written. The first call of window() makes it 100, which falls on a full
    // second.
    long long n = 99;
};

} // namespace

TEST_F(SignalEvents, TheClassIsCreatedByItsName)
{
    // Registration must precede the lookup by name, which otherwise gives UnknownType.
    EXPECT_EQ(pqrecorders::registerPqRecorderClasses(), 5);
    const int id = QMetaType::type("ChannelLoggerSignalEvent");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelLoggerSignalEvent");
}

// Where an event is logged, by how its trigger and recording end.
TEST_F(SignalEvents, AnEventIsLoggedWhenItsTriggerAndItsRecordingHaveEnded)
{
    struct Case
    {
        const char* name;
        int inside, post;
        // The later of inside and post, since both ends must have been reported.
        long long loggedAfterStart; // window of the logging report
    };
    const std::vector<Case> cases = {
        {"recording disabled: at the trigger's end", 25, 0, 25},
        {"shorter than the recording: at the recording's end", 25, 30, 30},
        {"trigger and recording end on one report", 30, 30, 30},
        {"longer than the recording: at the trigger's end", 40, 30, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeVoltageRecorder();
        makeEventRecorder();
        // Fills the ring with quiet windows, so the 5 pre-trigger records exist before the start.
        windows(20);
        const long long start = n + 1;
        event(c.inside, c.post);
        windows(3);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0]->getValue(0), 7u);
        // The output carries the time of the report that caused the logging, while the row carries
        // the start of the event.
        EXPECT_TRUE(outputs[0]->getTimestamp().tv_sec == windowAt(start + c.loggedAfterStart).tv_sec &&
                    outputs[0]->getTimestamp().tv_nsec == windowAt(start + c.loggedAfterStart).tv_nsec);
        const std::vector<SignalRow> rows = events();
        ASSERT_EQ(rows.size(), 1u);
        const SignalRow& r = rows[0];
        EXPECT_EQ(windowOf(Timespec32(r.w[0], r.w[1])), start);
        // Computed in 64 bits: 40 windows are 8000000000 ns, more than 32 bits hold.
        const long long durationNs = static_cast<long long>(r.w[2]) * 1000000000LL + r.w[3];
        EXPECT_EQ(durationNs, c.inside * 200000000LL);
        EXPECT_EQ(r.w[4], 7);
        EXPECT_EQ(r.w[5], 1);
        EXPECT_EQ(r.w[6], 10);
        EXPECT_FLOAT_EQ(r.reference(), 230.0f);
        if (c.post > 0) {
            const long long end = start + c.post;
            EXPECT_EQ(windowOf(Timespec32(r.w[8], r.w[9])), start - 5);
            EXPECT_EQ(windowOf(Timespec32(r.w[10], r.w[11])), end - 1);
            // Every record from 5 before the start to the one before the
            // last report, once, in time order.
            EXPECT_EQ(voltageWindows(), range(start - 5, end - 1));
        } else {
            EXPECT_TRUE(voltageWindows().empty());
        }
        se.reset();
        voltages.reset();
        channels.clear();
        outputs.clear();
        // The next case expects exactly one row, so the stored ones go, after the recorders using
        // them are destroyed. The window number runs on, which keeps times rising across cases.
        ASSERT_TRUE(db.deleteAllLoggers());
    }
}

// A start while the previous recording runs logs the previous event first,
// without an output; the pre-trigger records read twice reach the recorder
// once.
TEST_F(SignalEvents, ANewStartDuringTheRecordingLogsThePreviousEventFirst)
{
    makeVoltageRecorder();
    makeEventRecorder();
    windows(20);
    const long long first = n + 1;
    window(4.6f);
    report({Start, Start, 5});
    windows(2, 4.6f);
    window();
    // The trigger has ended but the recording still runs, so the event stays open and no output is
    // expected yet.
    report({End, Running, 3});
    windows(4);
    ASSERT_TRUE(outputs.empty());
    const long long second = n + 1;
    // The trigger's start inside a recording that runs out now.
    window(4.6f);
    report({Start, Start, 5});
    // The start report alone stores the first event's row.
    ASSERT_EQ(events().size(), 1u);
    EXPECT_TRUE(outputs.empty());
    window();
    report({End, Running, 1});
    windows(29);
    report({Armed, End, 29});
    ASSERT_EQ(outputs.size(), 1u);
    const std::vector<SignalRow> rows = events();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(windowOf(Timespec32(rows[0].w[0], rows[0].w[1])), first);
    EXPECT_EQ(windowOf(Timespec32(rows[0].w[10], rows[0].w[11])), second - 1);
    EXPECT_EQ(windowOf(Timespec32(rows[1].w[0], rows[1].w[1])), second);
    // Windows second - 5 to second - 1 lie in the recorded ranges of both events, yet the voltage
    // rows hold them once.
    EXPECT_EQ(windowOf(Timespec32(rows[1].w[8], rows[1].w[9])), second - 5);
    EXPECT_EQ(voltageWindows(), range(first - 5, second + 29));
}

TEST_F(SignalEvents, ReportsThatLogNothing)
{
    makeVoltageRecorder();
    makeEventRecorder();
    windows(20);
    {
        SCOPED_TRACE("a report armed/armed ends the recording without logging");
        window(4.6f);
        report({Start, Start, 5});
        windows(10, 4.6f);
        report({Armed, Armed, 10});
        windows(30);
        window(4.6f);
        report({Start, Start, 5});
        // Neither start was followed by a trigger's end, so the second start does not log the
        // first event either.
        EXPECT_TRUE(events().empty());
        EXPECT_TRUE(outputs.empty());
    }
    {
        SCOPED_TRACE("a pre-trigger count of 0 reads nothing at the start");
        const std::size_t before = voltageWindows().size();
        // A full ring of unreported records precedes the start, so a read not bound by the count
        // would change the number of rows.
        windows(40);
        window(4.6f);
        report({Start, Start, 0});
        EXPECT_EQ(voltageWindows().size(), before);
        windows(3, 4.6f);
        window();
        report({End, End, 4});
        // The start left open above adds no row of its own.
        ASSERT_EQ(events().size(), 1u);
        const SignalRow r = events()[0];
        // The recorded range starts with the first record after the start
        // report, not with a time of an earlier event.
        EXPECT_EQ(windowOf(Timespec32(r.w[8], r.w[9])), n - 4);
        EXPECT_EQ(windowOf(Timespec32(r.w[10], r.w[11])), n - 1);
    }
}

TEST_F(SignalEvents, AResetDropsCachedRecords)
{
    makeVoltageRecorder();
    makeEventRecorder();
    windows(20);
    LoggerTestHook::set(LoggerTestHook::DatabaseNotInitialized);
    event(3, 0);
    ASSERT_EQ(outputs.size(), 1u);
    // With the database reported as not initialized, the event is announced but its record waits
    // in the cache.
    EXPECT_EQ(se->getCache().getItemCount(), 1);
    se->slotReset(std::make_shared<Etq>(0u, timespec {}, QualityFlags::Ok));
    EXPECT_EQ(se->getCache().getItemCount(), 0);
    LoggerTestHook::clear();
    // The hook is cleared before the flush, so an empty table proves the record was dropped and
    // not merely held back.
    EXPECT_TRUE(se->flush());
    EXPECT_TRUE(events().empty());
    windows(3);
    event(3, 0);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(SignalEvents, EventsWhileTheLoggerIsNotStartedAreAnnouncedButNotLogged)
{
    makeVoltageRecorder();
    makeEventRecorder();
    windows(20);
    oxtest::LogCapture log;
    LoggerTestHook::set(LoggerTestHook::LoggerNotStarted);
    for (int k = 0; k < 3; ++k) {
        event(5, 10);
        windows(5);
    }
    EXPECT_EQ(outputs.size(), 3u);
    // Three events are refused but the message appears once; the number is carried into the
    // message of the next start.
    EXPECT_EQ(log.count("signaleventlogger ist nicht gestartet, Ereignis wird nicht geloggt"), 1);
    LoggerTestHook::clear();
    event(5, 10);
    EXPECT_EQ(log.count("signaleventlogger wurde gerade gestartet, Ereignis wurde 3 mal nicht geloggt"), 1);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(outputs.size(), 4u);
}

TEST_F(SignalEvents, InitializeFindsTheRecorderOnceAndAMissingOneIsNotFatalToTheProgram)
{
    {
        SCOPED_TRACE("a second initialize returns at once");
        makeVoltageRecorder();
        makeEventRecorder();
        EXPECT_EQ(se->recorder(), voltages.get());
        EXPECT_TRUE(se->initialize());
        // Still 1 after two initializes.
        EXPECT_EQ(lookups["signalvoltagelogger"], 1);
        se.reset();
        voltages.reset();
        channels.clear();
    }
    {
        SCOPED_TRACE("without the recorder: one FATAL line, events still logged");
        oxtest::LogCapture log;
        // The counter is shared by the whole program, so only its difference is compared.
        const int fatals = TrackObject::sFatalCounter.load();
        // The map is empty now, so the lookup gives nullptr; initialize() is still expected to
        // return true.
        makeEventRecorder();
        EXPECT_EQ(log.count("Could not initialize ChannelLoggerSignalEvent", log4cxx::Level::getFatal()), 1);
        EXPECT_EQ(TrackObject::sFatalCounter.load() - fatals, 1);
        windows(20);
        event(5, 10);
        EXPECT_EQ(outputs.size(), 1u);
        EXPECT_EQ(events().size(), 1u);
    }
}

TEST_F(SignalEvents, AShortReportIsDroppedWithOneErrorPerRun)
{
    makeVoltageRecorder();
    makeEventRecorder();
    oxtest::LogCapture log;
    windows(20);
    // Nine values are one too few. The report of three belongs to the same run and adds no error.
    se->slotTrigger(std::make_shared<Itq>(9u, windowAt(n), QualityFlags::Ok));
    se->slotTrigger(std::make_shared<Itq>(3u, windowAt(n), QualityFlags::Ok));
    // Its valid reports end the run, so the short one after it is logged again, which makes two
    // errors. The only output is this event's.
    event(3, 0);
    se->slotTrigger(std::make_shared<Itq>(1u, windowAt(n), QualityFlags::Ok));
    EXPECT_EQ(log.count("dropped (reported once per run of such reports)"), 2);
    EXPECT_EQ(outputs.size(), 1u);
}
