// The logger control on the real logger library: the control state it makes
// of every state word, its start-up, its commands with their workers, and
// the operator events (read with sqlite3) and audit entries they leave.

#include "LoggersTestSupport.h"

#include "ChannelLoggersControl.h"
#include "LoggerDatabase.h"

#include <QualityFlags.h>
#include <XtqTypes.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using loggerstest::LoggersTest;
using loggerstest::waitFor;

namespace {

// Drives one logger control against a real library database in a private root and checks what it
// publishes, logs and stores. A test builds the control with make() or ready(), feeds it state
// words or commands by direct calls, and then compares the recorded states with the expected
// lists. Commands that use a worker finish through the event loop, so those tests wait with
// waitFor() before they read the audit log or the event table. The library keeps its state in a
// process-wide instance, which is reset before the base set-up and after the base tear-down.
class ControlTest : public LoggersTest
{
protected:
    void SetUp() override
    {
        LoggerDatabase::instance().resetState();
        LoggersTest::SetUp();
    }
    void TearDown() override
    {
        // The control goes first, while the database is still open and the vectors its signal
        // lambdas write to still exist; the base tear-down then stops the loggers and closes the
        // database.
        control.reset();
        LoggersTest::TearDown();
        LoggerDatabase::instance().resetState();
    }

    // Builds a control without initialising it. Both settings are stored before the object exists,
    // and the signals are connected before any initialize(), so the states published during the
    // start-up are recorded too.
    ChannelLoggersControl& make(bool scheduler = false, bool startAlways = false)
    {
        set("logControl.log_control.schedulerConnected", scheduler);
        set("logControl.log_control.startAlways", startAlways);
        control = std::make_unique<ChannelLoggersControl>();
        control->setName("log_control");
        control->setFullName("logControl.log_control");
        control->initInterface(nullptr);
        // A connection without a receiver object runs the lambda directly inside the emitting
        // call. What initialize() or a slot publishes itself is therefore in the vectors when the
        // call returns, without an event loop.
        QObject::connect(control.get(), &ChannelLoggersControl::signalLogger, [this](ItqPointer r) {
            published.push_back(r->getValue(0));
            publishedAt.push_back(r->getTimestamp());
        });
        QObject::connect(control.get(), &ChannelLoggersControl::signalStartevaldata,
                         [this](EtqPointer) { ++evaluations; });
        return *control;
    }
    // Initialised, with the word of the registration taken; nothing
    // published counts from here.
    ChannelLoggersControl& ready(bool scheduler = false)
    {
        ChannelLoggersControl& c = make(scheduler);
        EXPECT_TRUE(c.initialize());
        // Delivers the queued word of the registration now. Left in the queue, it would turn up
        // later as an extra entry in the lists a test compares exactly.
        QCoreApplication::processEvents();
        published.clear();
        publishedAt.clear();
        return c;
    }
    bool workersDone() { return control->runningWorkers() == 0; }

    QJsonArray operatorEvents()
    {
        // The blob is fetched as hex because the rows come back as JSON text; ordering by id lets
        // tests address the events by the order in which they were written.
        return query("SELECT action, object, user_name AS user, time_s AS s, address, hex(data) AS data "
                     "FROM operator_events ORDER BY id");
    }
    // The slot number decides the object of the operator events: the tests expect 39 plus the
    // number, so "1" gives 40 and "3" gives 42, text that is no number counts as 0 and gives 39,
    // and a missing file gives 38.
    void writeSlot(const QByteArray& text) { root.writeFile("/etc/ox-persistent/activeslot", text); }

    std::unique_ptr<ChannelLoggersControl> control;
    std::vector<unsigned int> published;
    // Filled together with published, so equal indexes belong to the same record; a test that
    // clears one and reads the other by index has to clear both.
    std::vector<timespec> publishedAt;
    int evaluations = 0;
};

using States = std::vector<unsigned int>;

} // namespace

// ---- the state words ----

TEST_F(ControlTest, EveryStateWordGivesItsControlState)
{
    struct Case
    {
        const char* what;
        bool scheduler;
        std::vector<LoggerState> words;
        States published;
        int evaluations;
    };
    // A word combines several fields, and the published list need not be as long as the list of
    // words. In the first row word 0 publishes nothing, 0x28 publishes 3, and 0x30 publishes 4 and
    // asks for an evaluation; without a scheduler the same words end in 1 and ask for none.
    const Case cases[] = {
        {"started, stopped, scheduler", true, {0, 0x28, 0x30}, {3, 4}, 1},
        {"started, stopped, no scheduler", false, {0, 0x28, 0x30}, {3, 1}, 0},
        {"started twice", false, {0x29, 0x29}, {3, 3}, 0},
        {"starting clears the evaluation", true, {0x29, 0x421, 0x31}, {3, 2, 1}, 0},
        {"init state, then the run code unchanged", false, {0, 0x21}, {1}, 0},
        {"database failed, then usable again: the error ends", false, {0x22, 0x21}, {7, 1}, 0},
        {"card full while the loggers run, then space again", true, {0x29, 0x2A, 0x29}, {3, 7, 3}, 0},
        {"card full while stopped, then space again", false, {0x31, 0x32, 0x31}, {1, 7, 1}, 0},
        {"database not available", false, {0x2C}, {7}, 0},
        {"card ejected: its run code is not remembered", false, {0x49, 0x29}, {7, 3}, 0},
        {"card corrupt: its run code is not remembered", false, {0x69, 0x29}, {7, 3}, 0},
        {"reset running, done, both", false, {0x1021, 0x2021, 0x3021}, {5, 6, 6}, 0},
        {"card newly mounted", false, {0x04, 0x21}, {7, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelLoggersControl& control = ready(c.scheduler);
        // ready() empties the published lists but not this counter, which belongs to the fixture
        // and would otherwise carry the evaluations of earlier rows along.
        evaluations = 0;
        for (LoggerState word : c.words) {
            control.loggerStateChanged(word);
        }
        EXPECT_EQ(published, c.published);
        EXPECT_EQ(evaluations, c.evaluations);
        EXPECT_EQ(control.getControlState(), c.published.empty() ? LoggerStopped : c.published.back());
        // The local reference hides the member of the same name, hence this->. The old control is
        // destroyed here, before the next pass builds its successor, and the reference must not be
        // used after this line.
        this->control.reset();
    }
}

TEST_F(ControlTest, TheCardAndDatabaseWarningsNameTheCodes)
{
    ChannelLoggersControl& control = ready();
    oxtest::LogCapture log;
    // 0x4A is 0x40 for the card, 0x08 for the run code and 0x02 for the database. Card and
    // database are both bad, so a warning for each part is expected beside the line with the whole
    // word.
    control.loggerStateChanged(0x4A);
    EXPECT_EQ(log.count("SD-Card: state = 0x0000 0000 0100 0000 (0x0040) eject", log4cxx::Level::getWarn()), 1)
        << log.dump();
    EXPECT_EQ(log.count("All      state = 0x0000 0000 0100 1010 (0x004a) ", log4cxx::Level::getInfo()), 1);
    EXPECT_EQ(log.count("Database: state = 0x2", log4cxx::Level::getWarn()), 1);
    EXPECT_EQ(log.count("SD-Card or database not OK"), 1);
}

TEST_F(ControlTest, TheDebugTextOfAWordShowsItsBitsItsHexAndACardWord)
{
    // The text shows the low 16 bits, so 0x12345 appears as 0x2345. A card name is added when the
    // word is exactly a card code: 0x20 gives "mounted", while 0x28 and 0x1460 contain card bits
    // as well as others and get no name.
    const std::pair<LoggerState, const char*> cases[] = {
        {0x28, "0000 0000 0010 1000 (0x0028) "},
        {0x20, "0000 0000 0010 0000 (0x0020) mounted"},
        {0x40, "0000 0000 0100 0000 (0x0040) eject"},
        {0x60, "0000 0000 0110 0000 (0x0060) corrupt"},
        {0x1460, "0001 0100 0110 0000 (0x1460) "},
        {0x12345, "0010 0011 0100 0101 (0x2345) "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChannelLoggersControl::LoggerStateAsDebugString(c.first), QString::fromLatin1(c.second));
    }
    EXPECT_STREQ(getLoggerStateString(LoggerResetted), "LoggerResetted");
    EXPECT_STREQ(getLoggerStateString(8), "unknown");
}

TEST_F(ControlTest, AMissingStateFileIsReportedAndCountsAsNoCard)
{
    ChannelLoggersControl& control = make();
    const QString file = root.path(QString::fromLatin1(loggerstate::StateFilePath));
    ASSERT_TRUE(QFile::exists(file)) << "the library writes the file";
    ASSERT_TRUE(QFile::remove(file));
    oxtest::LogCapture log;
    // The error counter is static and runs on through the whole test process, so tests compare it
    // with its value before the step.
    const int before = errors();
    EXPECT_EQ(control.getGlobalLoggerState(), 4u);
    EXPECT_EQ(log.count("cannot open file: " + file.toStdString(), log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(errors(), before + 1);
    // Starting the loggers makes the library write its state file again, so the control's reading
    // must now agree with the word the library itself reports.
    ASSERT_TRUE(db.startStopLoggers(true));
    EXPECT_EQ(control.getGlobalLoggerState(), db.getLoggerState());
}

// ---- start-up ----

TEST_F(ControlTest, InitialisationPublishesStoppedAndTheWordOfTheLibrary)
{
    ChannelLoggersControl& control = make();
    oxtest::LogCapture log;
    ASSERT_TRUE(control.initialize());
    // Both entries are made inside initialize(): first the stopped state, then the state for the
    // library's current word. The third comes through the event loop, and it is the one ready()
    // takes away.
    EXPECT_EQ(published, (States {1, 1}));
    EXPECT_TRUE(log.contains("log_control: Initialize"));
    EXPECT_FALSE(log.contains("cannot open file"));
    // The registration's own delivery, queued.
    ASSERT_TRUE(waitFor([&] { return published.size() == 3; }));
    EXPECT_FALSE(db.shouldStartLoggers());
    EXPECT_FALSE(db.areLoggersStarted());
}

TEST_F(ControlTest, StartAlwaysStartsTheLoggersOnceTheChannelsThreadRuns)
{
    ChannelLoggersControl& control = make(false, true);
    ASSERT_TRUE(control.initialize());
    // The starting state (2) is published within initialize(), and the wish to start is already
    // passed to the library, although no worker exists until the event loop runs.
    EXPECT_EQ(published, (States {1, 1, 2}));
    EXPECT_TRUE(db.shouldStartLoggers());
    EXPECT_EQ(control.runningWorkers(), 0) << "the start waits for the channel's thread";
    EXPECT_FALSE(db.areLoggersStarted());
    // Both conditions are needed. The library's own word can bring the started state while the
    // worker's result still waits in the queue, and the audit entry comes from handling that
    // result.
    ASSERT_TRUE(waitFor([&] { return control.getControlState() == LoggerStarted && workersDone(); }));
    EXPECT_TRUE(db.areLoggersStarted());
    EXPECT_EQ(auditTexts(QStringLiteral("system")), QStringList {QStringLiteral("Logger successfully started")});
}

TEST_F(ControlTest, StartAlwaysWithoutCardEndsInError)
{
    // The card has to be gone before the control is built, so that its start-up meets a missing
    // card rather than one that disappears later.
    db.close();
    ASSERT_TRUE(QDir(root.path("/mnt/sdcard")).removeRecursively());
    ChannelLoggersControl& control = make(false, true);
    oxtest::LogCapture log;
    ASSERT_TRUE(control.initialize());
    EXPECT_EQ(published, (States {1, 7, 7}));
    EXPECT_EQ(log.count("Initialize, SD-Card not ready: state = 0x0", log4cxx::Level::getWarn()), 1) << log.dump();
    EXPECT_TRUE(db.shouldStartLoggers());
    // A start that had been queued, as in the test before, would create its worker here; the count
    // of 0 shows that none was queued.
    QCoreApplication::processEvents();
    EXPECT_EQ(control.runningWorkers(), 0);
}

// ---- commands ----

TEST_F(ControlTest, AStartInATransitionStateIsIgnored)
{
    ChannelLoggersControl& control = ready();
    // 0x421 brings the control into state 2. The command is then dropped entirely: nothing is
    // published, no worker runs, and the library is not even asked to start later, unlike a start
    // that fails for want of a card.
    control.loggerStateChanged(0x421);
    published.clear();
    oxtest::LogCapture log;
    control.slotStart(Etq::create(0, 100, 0));
    EXPECT_EQ(log.count("Ignore the logger's control command while it is in the transition state (2)",
                        log4cxx::Level::getWarn()),
              1)
        << log.dump();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(control.runningWorkers(), 0);
    EXPECT_FALSE(db.shouldStartLoggers());
}

TEST_F(ControlTest, AStartInTheErrorStateIsAcceptedAndRecorded)
{
    // The error state with card and database usable: a start that failed
    // (a word that shows them usable again ends an error the word caused).
    ChannelLoggersControl& control = ready();
    LoggerTestHook::set(LoggerTestHook::StartFails);
    control.slotStart(Etq::create(0, 90, 0));
    ASSERT_TRUE(waitFor([&] { return workersDone() && control.getControlState() == LoggerError; }));
    // The hook must be off before the second start, which is expected to succeed. Waiting until no
    // worker runs makes sure the first start has already met it.
    LoggerTestHook::clear();
    ASSERT_EQ(control.getControlState(), LoggerError);
    // The failed start leaves an audit entry and an operator event of its own, so the second start
    // is judged by what is added after these counts.
    const int auditBefore = auditTexts(QStringLiteral("system")).size();
    const int eventsBefore = operatorEvents().size();
    published.clear();
    control.slotStart(Etq::create(0, 100, 0));
    // Must be fatal: front() on an empty vector is undefined.
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.front(), 2u);
    ASSERT_TRUE(waitFor([&] { return workersDone() && !published.empty() && published.back() == 3u; }));
    EXPECT_TRUE(db.areLoggersStarted());
    EXPECT_EQ(auditTexts(QStringLiteral("system")).mid(auditBefore),
              QStringList {QStringLiteral("Logger successfully started")});
    const QJsonArray events = operatorEvents();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    // Action 4 is a start; the stop and reset tests expect 5 and 3. Object 38 follows from the
    // missing slot file. The event names the user "device", while the audit entry of the same
    // start is filed under "system".
    EXPECT_EQ(events[eventsBefore].toObject().value("action").toInt(), 4);
    EXPECT_EQ(events[eventsBefore].toObject().value("object").toInt(), 38);
    EXPECT_EQ(events[eventsBefore].toObject().value("user").toString(), QStringLiteral("device"));
    EXPECT_EQ(events[eventsBefore].toObject().value("address").toString(), QStringLiteral("0.0.0.0"));
}

TEST_F(ControlTest, AStartWithoutCardOrDatabaseKeepsTheStateAndAsksTheLibraryToStartLater)
{
    struct Case
    {
        LoggerState word;
        const char* text;
        bool error;
    };
    // A missing card is logged as a warning and leaves the error counter alone; a failed database
    // is logged as an error and raises it by one. The state stays at error in both cases.
    for (const Case& c : {Case {0x04, "SD-Card not ready: state = 0x0", false},
                          Case {0x22, "Database not ready: state = 0x2", true}}) {
        SCOPED_TRACE(c.text);
        ChannelLoggersControl& control = ready();
        control.loggerStateChanged(c.word);
        published.clear();
        // Cleared first, so that the true checked below can come only from slotStart().
        db.setShouldStartLoggers(false);
        oxtest::LogCapture log;
        const int before = errors();
        control.slotStart(Etq::create(0, 100, 0));
        EXPECT_EQ(log.count(c.text, c.error ? log4cxx::Level::getError() : log4cxx::Level::getWarn()), 1)
            << log.dump();
        EXPECT_EQ(errors(), before + (c.error ? 1 : 0));
        EXPECT_EQ(control.getControlState(), LoggerError);
        EXPECT_TRUE(published.empty());
        EXPECT_TRUE(db.shouldStartLoggers());
        EXPECT_EQ(control.runningWorkers(), 0);
        this->control.reset();
    }
}

TEST_F(ControlTest, AStopIsRecordedAndPublishedOnlyWithoutScheduler)
{
    ASSERT_TRUE(db.startStopLoggers(true));
    // The loggers run in the first pass only. The second stop finds them already stopped and is
    // still recorded, which is why two events and two audit entries are expected at the end.
    for (bool scheduler : {true, false}) {
        SCOPED_TRACE(scheduler ? "scheduler" : "no scheduler");
        ChannelLoggersControl& control = ready(scheduler);
        db.setShouldStartLoggers(true);
        // The stop is finished when the slot returns, so the checks follow without waiting. The
        // record's time, 1234 s, becomes the time of the operator event.
        control.slotStop(Etq::create(0, 1234, 5));
        EXPECT_EQ(published, scheduler ? States {} : States {1});
        EXPECT_EQ(control.getControlState(), LoggerStopped);
        EXPECT_FALSE(db.shouldStartLoggers());
        EXPECT_FALSE(db.areLoggersStarted());
        this->control.reset();
    }
    const QJsonArray events = operatorEvents();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].toObject().value("action").toInt(), 5);
    EXPECT_EQ(events[0].toObject().value("s").toInt(), 1234);
    EXPECT_EQ(auditTexts(QStringLiteral("system")),
              (QStringList {QStringLiteral("Logger successfully stopped"), QStringLiteral("Logger successfully stopped")}));
}

TEST_F(ControlTest, AStopWithoutRecordUsesTimeZero)
{
    ChannelLoggersControl& control = ready();
    oxtest::LogCapture log;
    // A null record is allowed here: the stop is carried out and recorded with time 0 instead of a
    // time taken from the record.
    control.slotStop(EtqPointer());
    EXPECT_EQ(log.count("Operator-Event: Stop Loggers, utc = 0"), 1) << log.dump();
    const QJsonArray events = operatorEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toObject().value("s").toInt(), 0);
}

TEST_F(ControlTest, AResetIsRefusedInATransitionStateAndWithoutCard)
{
    ChannelLoggersControl& control = ready(true);
    // Started and then stopped with a scheduler leads to the evaluation state (4), which counts as
    // a transition state and blocks the reset.
    control.loggerStateChanged(0x29);
    control.loggerStateChanged(0x31);
    ASSERT_EQ(control.getControlState(), LoggerEvalData);
    oxtest::LogCapture log;
    control.slotReset(Etq::create(0, 100, 0));
    EXPECT_EQ(log.count("transition state (4)", log4cxx::Level::getWarn()), 1) << log.dump();
    EXPECT_EQ(control.runningWorkers(), 0);

    // This word moves the control from the evaluation state to the error state. The next reset
    // therefore passes the transition check and fails at the card, this time as an error and not
    // as the warning a start gives.
    control.loggerStateChanged(0x04);
    const int before = errors();
    control.slotReset(Etq::create(0, 101, 0));
    EXPECT_EQ(log.count("SD-Card not ready: state = 0x0", log4cxx::Level::getError()), 1);
    EXPECT_EQ(errors(), before + 1);
    EXPECT_EQ(control.runningWorkers(), 0);
    EXPECT_TRUE(auditTexts().isEmpty());
}

TEST_F(ControlTest, AResetDeletesTheLoggedDataAndShowsItsProgress)
{
    ASSERT_TRUE(db.startStopLoggers(true));
    ChannelLoggersControl& control = ready();
    ASSERT_TRUE(waitFor([&] { return control.getControlState() == LoggerStarted; }));
    // The line end after the number is tolerated: the configuration is read as 3 and the object
    // becomes 42.
    writeSlot("3\n");
    published.clear();
    control.slotReset(Etq::create(0, 100, 0));
    ASSERT_TRUE(waitFor([&] { return workersDone() && auditTexts().size() == 1; }));
    // Waited for separately, because the audit entry may be there before the third state has been
    // published.
    ASSERT_TRUE(waitFor([&] { return published.size() >= 3; }));
    EXPECT_EQ(published, (States {5, 6, 6})) << "the library's codes, then the result republished";
    EXPECT_EQ(auditTexts(QStringLiteral("system")),
              QStringList {QStringLiteral("Logger successfully resetted on configuration 3")});
    const QJsonArray events = operatorEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toObject().value("action").toInt(), 3);
    EXPECT_EQ(events[0].toObject().value("object").toInt(), 42);
}

TEST_F(ControlTest, TheEndOfAnEvaluationPublishesStoppedWithItsTime)
{
    ChannelLoggersControl& control = ready(true);
    control.loggerStateChanged(0x29);
    control.loggerStateChanged(0x31);
    ASSERT_EQ(control.getControlState(), LoggerEvalData);
    published.clear();
    publishedAt.clear();
    BtqPointer done = Btq::create(1, 777, 9);
    // The end of the evaluation is reported with the value false. The stopped state takes over the
    // time of this record, 777 s and 9 ns.
    done->setValue(false, 0);
    oxtest::LogCapture log;
    control.slotEvaldatafinished(done);
    EXPECT_EQ(published, States {1});
    EXPECT_EQ(publishedAt.at(0).tv_sec, 777);
    EXPECT_EQ(publishedAt.at(0).tv_nsec, 9);
    EXPECT_TRUE(log.contains("Evaluating data completed"));
    // No evaluation is pending any more: a stop does not ask for one.
    control.loggerStateChanged(0x21);
    control.loggerStateChanged(0x31);
    EXPECT_EQ(control.getControlState(), LoggerStopped);
}

TEST_F(ControlTest, TheActiveSlotNamesTheObjectAndTheConfiguration)
{
    struct Case
    {
        const char* slotFile; // null: none
        int object;
        const char* text;
    };
    for (const Case& c : {Case {"2", 41, "Logger successfully started on configuration 2"},
                          Case {nullptr, 38, "Logger successfully started"},
                          Case {"abc", 39, "Logger successfully started on configuration 0"}}) {
        SCOPED_TRACE(c.text);
        // A file from the pass before would hide the case without one.
        QFile::remove(root.path("/etc/ox-persistent/activeslot"));
        if (c.slotFile != nullptr) {
            writeSlot(c.slotFile);
        }
        ChannelLoggersControl& control = ready();
        // Despite its name, getLoggerState() returns the object number used in the operator
        // events, not one of the control states 1 to 7.
        EXPECT_EQ(control.getLoggerState(), c.object);
        // Handles a successful result directly, without a worker, so the audit entry and the event
        // can be read at once.
        control.handleStartLoggersResults(true);
        EXPECT_EQ(auditTexts(QStringLiteral("system")).last(), QString::fromLatin1(c.text));
        EXPECT_EQ(operatorEvents().last().toObject().value("object").toInt(), c.object);
        this->control.reset();
    }
    // The first line belongs to the first case. value(0) gives an empty string when there is no
    // line, so the checks below fail instead of reading out of range.
    const QJsonObject entry = QJsonDocument::fromJson(root.seclogLines().value(0).toUtf8()).object();
    EXPECT_EQ(entry.value("level").toInt(), 5);
    EXPECT_EQ(entry.value("host").toString(), QStringLiteral("localhost"));
    EXPECT_EQ(entry.value("user").toString(), QStringLiteral("system"));
}

TEST_F(ControlTest, TheUserOfAnOperatorEventIsCutTo20Bytes)
{
    ChannelLoggersControl& control = make();
    // The name has 25 letters, a to y; the first 20, a to t, are kept in the column and in the
    // stored image. The control is not initialised here, so writing an event does not depend on
    // initialize().
    control.logOperatorEvent(4, 38, timespec {1000, 5}, "abcdefghijklmnopqrstuvwxy");
    const QJsonArray events = operatorEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toObject().value("user").toString(), QStringLiteral("abcdefghijklmnopqrst"));
    const QByteArray image = QByteArray::fromHex(events[0].toObject().value("data").toString().toLatin1());
    // Fixes the layout of the image: the user fills bytes 12 to 31 completely, with no terminating
    // zero inside the field, and the four bytes on either side stay zero. Changing the record's
    // size or order breaks this.
    ASSERT_EQ(image.size(), 44);
    EXPECT_EQ(image.mid(8, 4), QByteArray(4, '\0'));
    EXPECT_EQ(image.mid(12, 20), QByteArray("abcdefghijklmnopqrst"));
    EXPECT_EQ(image.mid(32, 4), QByteArray(4, '\0'));

    // Without a card nothing is written.
    db.close();
    ASSERT_TRUE(QDir(root.path("/mnt/sdcard")).removeRecursively());
    oxtest::LogCapture log;
    control.logOperatorEvent(4, 38, timespec {1001, 0}, "device");
    EXPECT_EQ(log.count("SD-Card not mounted, cannot write Operator Event", log4cxx::Level::getWarn()), 1);
}

TEST_F(ControlTest, AFailedStartIsPublishedAsErrorAndRecordedWithoutSuccess)
{
    writeSlot("1");
    ChannelLoggersControl& control = ready();
    LoggerTestHook::set(LoggerTestHook::StartFails);
    control.slotStart(Etq::create(0, 100, 0));
    ASSERT_TRUE(waitFor([&] { return workersDone() && !auditTexts().isEmpty(); }));
    // Starting (2) is published when the command is accepted, and the error (7) follows when the
    // start fails.
    EXPECT_EQ(published, (States {2, 7}));
    EXPECT_EQ(control.getControlState(), LoggerError);
    // The failed start is still recorded, as the same action 4, but the audit text lacks the word
    // "successfully".
    EXPECT_EQ(auditTexts(QStringLiteral("system")), QStringList {QStringLiteral("Logger started on configuration 1")});
    const QJsonArray events = operatorEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].toObject().value("action").toInt(), 4);
    EXPECT_EQ(events[0].toObject().value("object").toInt(), 40);
}

TEST_F(ControlTest, TheStopWaitsForTheWorkersAndALaterResultRecordsNothing)
{
    ChannelLoggersControl& control = ready();
    control.slotStart(Etq::create(0, 100, 0));
    // stop() blocks until the worker's library call has returned. The event loop has not run in
    // between, so the worker's result has not been handled by a queued call yet.
    control.stop();
    // The library call is over: the loggers run.
    EXPECT_TRUE(db.areLoggersStarted());
    control.stop();
    // Now the event loop runs and late results are delivered; the control takes them without
    // writing an audit entry or an event.
    ASSERT_TRUE(waitFor([&] { return workersDone(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(auditTexts().isEmpty());
    EXPECT_EQ(operatorEvents().size(), 0);
    // Nothing starts after the stop.
    control.loggerStateChanged(0x31);
    control.slotStart(Etq::create(0, 101, 0));
    EXPECT_EQ(control.runningWorkers(), 0);
}

TEST_F(ControlTest, TheDestructorReleasesWorkersThatTheChannelsThreadNoLongerSaw)
{
    ChannelLoggersControl& control = ready();
    control.slotReset(Etq::create(0, 100, 0));
    control.slotStart(Etq::create(0, 101, 0));
    // A lower bound, because the test leaves open whether the start gets a worker of its own while
    // the reset is under way.
    EXPECT_GE(control.runningWorkers(), 1);
    // Destroyed without its thread taking the results: the workers are
    // waited for and deleted (the sanitizer's leak check has the last word).
    this->control.reset();
    EXPECT_TRUE(auditTexts().isEmpty());
}
