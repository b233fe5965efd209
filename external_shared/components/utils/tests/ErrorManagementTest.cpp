/*
 * Tests how error reports are counted, logged, kept as the last error and passed to a receiver,
 * and how the file-code table behind them is read and searched. ErrorManagementTest loads a small
 * table and captures the log for each case, while FileCodesTest writes tables of its own.
 * Counters, last error and table belong to the process, so the cases compare with values taken
 * just before. To test unregistering, a Gate holds one thread inside a receiver while another
 * thread tries to detach it.
 */
#include "ErrorManagement.h"
#include "FileCodes.h"
#include "OxTestSupport.h"
#include "TimeUtils.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using log4cxx::Level;

// The codes 12 and 3 are the fileCode values expected below; a file that is not listed here gives
// -1.
const char* const kTable = R"(<?xml version="1.0"?>
<filenames>
  <file name="CoreSystem.cpp" code="12"/>
  <file name="main.cpp" code="3"/>
</filenames>
)";

class ErrorManagementTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.writeFile("/etc/ox/ProjectFileNames.xml", kTable);
        // A fatal failure in SetUp keeps the test body from running without the table.
        ASSERT_TRUE(FileCodes::readFileNames(root.path("/etc/ox/ProjectFileNames.xml")));
        logger()->setLevel(Level::getAll());
    }
    void TearDown() override
    {
        // Detaches a receiver that the test left registered; a later report would otherwise call
        // an object that is gone.
        ErrorManagement::close();
        // A null level makes the logger inherit its parent's level again, so no test's setting
        // reaches the next one.
        logger()->setLevel(nullptr);
    }
    static log4cxx::LoggerPtr logger() { return log4cxx::Logger::getLogger("ErrorMgmt"); }

    oxtest::TestRoot root;
    oxtest::LogCapture capture;
};

struct Recorder : ErrorReceiverInterface
{
    // countsSeen and reports grow together, so countsSeen[i] is the count at the moment reports[i]
    // was handed over.
    void sendError(ErrorInfo info) override
    {
        // Asking error management from inside the hand-over must not block.
        countsSeen.push_back(ErrorManagement::count());
        reports.push_back(info);
    }
    std::vector<ErrorInfo> reports;
    std::vector<int> countsSeen;
};

} // namespace

TEST(ErrorManagementFresh, LastErrorBeforeAnyReportIsAllZero)
{
    // The last error is process-wide: the case runs in a process of its own
    // (ISOLATED in its ctest registration).
    ASSERT_EQ(ErrorManagement::count(), 0) << "needs a process without earlier reports (run it alone)";
    const ErrorInfo e = ErrorManagement::lastError();
    EXPECT_EQ(e.type, 0);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.fileCode, 0);
    EXPECT_EQ(e.line, 0);
    EXPECT_EQ(e.time.tv_sec, 0);
    EXPECT_EQ(e.time.tv_nsec, 0);
    EXPECT_TRUE(e.text.isEmpty());
}

TEST_F(ErrorManagementTest, LogTextLevelAndCountersFollowTheSeverity)
{
    struct Case
    {
        int type;
        bool levelOn;
        log4cxx::LevelPtr level; // null: nothing logged
        int errorDelta;
        int fatalDelta;
    };
    // Severity 1 moves the error counter, 2 and 3 the fatal counter, 0 and 7 neither. Switching
    // the level off takes away the log line but not the counting. Type 7 is not logged at all, and
    // still it is counted and becomes the last error.
    const Case cases[] = {
        {0, true, Level::getInfo(), 0, 0},
        {1, true, Level::getError(), 1, 0},
        {1, false, nullptr, 1, 0},
        {2, true, Level::getFatal(), 0, 1},
        {3, true, Level::getFatal(), 0, 1},
        {3, false, nullptr, 0, 1},
        {7, true, nullptr, 0, 0},
    };
    // The message holds the file name that belongs to code 12, without the directories passed to
    // Error.
    const std::string text = "Errorcode: 6, File:CoreSystem.cpp, Line:272, Unable to initialize the data base.";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.levelOn ? " level on" : " level off"));
        capture.clear();
        logger()->setLevel(c.levelOn ? Level::getAll() : Level::getOff());
        // Taken anew for each case, because the counters run on through the whole table.
        const int errors = TrackObject::sErrorCounter;
        const int fatals = TrackObject::sFatalCounter;
        const int count = ErrorManagement::count();
        const timespec before = TimeUtils::getTime();

        ErrorManagement::Error(static_cast<ErrorType>(c.type), ErrorCodeInitFailed,
                               "/src/external_shared/components/core-system/source/CoreSystem.cpp", 272,
                               "Unable to initialize the data base.");

        EXPECT_EQ(TrackObject::sErrorCounter, errors + c.errorDelta);
        EXPECT_EQ(TrackObject::sFatalCounter, fatals + c.fatalDelta);
        EXPECT_EQ(ErrorManagement::count(), count + 1);
        const ErrorInfo e = ErrorManagement::lastError();
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.code, 6);
        EXPECT_EQ(e.fileCode, 12);
        EXPECT_EQ(e.line, 272);
        // Only seconds are compared: the nanosecond part alone may be smaller once a second has
        // rolled over.
        EXPECT_GE(e.time.tv_sec, before.tv_sec);
        EXPECT_EQ(e.text, "Unable to initialize the data base.");
        const auto lines = capture.lines();
        if (c.level) {
            // Fatal on purpose, since lines[0] is read next.
            ASSERT_EQ(lines.size(), 1u) << capture.dump();
            EXPECT_EQ(lines[0].logger, "ErrorMgmt");
            EXPECT_TRUE(lines[0].level->equals(c.level)) << capture.dump();
            EXPECT_EQ(lines[0].message, text);
        } else {
            EXPECT_TRUE(lines.empty()) << capture.dump();
        }
    }
}

TEST_F(ErrorManagementTest, UnknownFilesAndReportsBeforeTheTableCarryMinusOne)
{
    // The table does not list Other.cpp, so the report is stored with -1 instead of being dropped.
    ErrorManagement::Error(ErrorTypeError, ErrorCodeOpenFailed, "src/Other.cpp", 5, "x");
    EXPECT_EQ(ErrorManagement::lastError().fileCode, -1);

    // Puts the lookup back to the time before a table was read. The map keeps its entries, so
    // without this CoreSystem.cpp would still give 12.
    FileCodes::mInitialized = false;
    capture.clear();
    // The escapes are the UTF-8 bytes of "Grüße". The literal is split before the "e", which would
    // otherwise be read as one more hex digit of the last escape.
    ErrorManagement::Error(ErrorTypeInfo, ErrorCodeFileMissing, "/a/b/CoreSystem.cpp", 9, "Gr\xc3\xbc\xc3\x9f" "e");
    // Set back before the checks, because lookups in later tests depend on the flag.
    FileCodes::mInitialized = true;
    EXPECT_EQ(ErrorManagement::lastError().fileCode, -1);
    EXPECT_EQ(ErrorManagement::lastError().text, QString::fromUtf8("Grüße"));
    EXPECT_EQ(capture.count("Errorcode: 1, File:unknown File, Line:9, Grüße", Level::getInfo()), 1) << capture.dump();
}

TEST_F(ErrorManagementTest, ReceiverGetsEveryReportButInformationAndAStopReportDoesNotEndTheProgram)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // From here on a stop report given to sendError ends the event loop, as a later test shows;
    // one made through Error must not.
    ErrorManagement::setSystemInitialized();

    Recorder recorder;
    ErrorManagement::SetReceiver(recorder);
    const int before = ErrorManagement::count();
    // The reports are made inside the running event loop, because a request to quit has no effect
    // before exec. The exit with 42 comes from a second timer, so a loop ended by a report would
    // return something else.
    QTimer::singleShot(0, [] {
        ErrorManagement::Error(ErrorTypeInfo, ErrorCodeInitFailed, "main.cpp", 1, "first");
        ErrorManagement::Error(ErrorTypeStop, ErrorCodeCoreStartFailed, "main.cpp", 2, "Unable to start the core-system.");
        ErrorManagement::Error(static_cast<ErrorType>(7), static_cast<ErrorCodes>(4711), "main.cpp", 3, "odd");
        QTimer::singleShot(0, [] { QCoreApplication::exit(42); });
    });
    EXPECT_EQ(app.exec(), 42) << "a report stopped the event loop";

    // The information report is counted and logged, but it is no error:
    // the receiver (the error channel) never sees it.
    ASSERT_EQ(recorder.reports.size(), 2u);
    const int types[] = {3, 7};
    const int codes[] = {5, 4711};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(recorder.reports[i].type, types[i]);
        EXPECT_EQ(recorder.reports[i].code, codes[i]);
        EXPECT_EQ(recorder.reports[i].fileCode, 3);
        EXPECT_EQ(recorder.reports[i].line, i + 2);
        // The information report was counted first, so the stop report sees before + 2 and the odd
        // one before + 3, each already including itself.
        EXPECT_EQ(recorder.countsSeen[i], before + i + 2);
    }
    EXPECT_EQ(recorder.reports[0].text, "Unable to start the core-system.");
    // This message belongs to a stop that ends the event loop, which did not happen here.
    EXPECT_EQ(capture.count("Program stopped by ErrorManagement"), 0);

    // A replaced receiver gets the later reports; after close() nobody does.
    Recorder second;
    ErrorManagement::SetReceiver(second);
    ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 4, "to second");
    ErrorManagement::close();
    ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 5, "to none");
    // Still two: neither the report to the replacing receiver nor the one after close() came here.
    EXPECT_EQ(recorder.reports.size(), 2u);
    ASSERT_EQ(second.reports.size(), 1u);
    EXPECT_EQ(second.reports[0].text, "to second");
}

// The missing receiver is recorded once per process; ctest runs every test in
// a process of its own.
TEST_F(ErrorManagementTest, SendErrorForwardsOrRecordsTheMissingReceiverOnceAndStopsOnSeverityThree)
{
    ErrorManagement* em = ErrorManagement::getInstance();
    const int count = ErrorManagement::count();
    const int errors = TrackObject::sErrorCounter;

    ErrorInfo report;
    report.type = ErrorTypeError;
    report.code = ErrorCodeReadFailed;
    report.text = "lost";
    // No receiver is registered at this point. The report is not kept; the last error becomes a
    // record about the missing receiver instead, with a code, line and text of its own.
    em->sendError(report);
    ErrorInfo last = ErrorManagement::lastError();
    EXPECT_EQ(last.type, 1);
    EXPECT_EQ(last.code, 6);
    // The line that makes the report, in error management's own source.
    QFile source(QStringLiteral(OX_ERROR_MANAGEMENT_SOURCE));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly | QIODevice::Text));
    const QList<QByteArray> sourceLines = source.readAll().split('\n');
    ASSERT_GT(last.line, 0);
    ASSERT_LE(last.line, sourceLines.size());
    // Line numbers start at 1 and the list at 0, hence the - 1. Comparing the source text avoids a
    // fixed number that each edit of that file would make wrong.
    EXPECT_TRUE(sourceLines[last.line - 1].contains("info.line = __LINE__")) << sourceLines[last.line - 1].toStdString();
    EXPECT_EQ(last.fileCode, -1); // error management's own file is not in the test table
    EXPECT_EQ(last.text, "mReceiver not initialized");
    // The record replaces the last error but is neither counted nor logged.
    EXPECT_EQ(ErrorManagement::count(), count);
    EXPECT_EQ(TrackObject::sErrorCounter, errors);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();

    report.text = "ignored";
    em->sendError(report);
    EXPECT_EQ(ErrorManagement::lastError().text, "mReceiver not initialized");

    Recorder recorder;
    ErrorManagement::SetReceiver(recorder);
    report.text = "forwarded";
    em->sendError(report);
    ASSERT_EQ(recorder.reports.size(), 1u);
    // The receiver gets the report itself, not the record about a missing receiver.
    EXPECT_EQ(recorder.reports[0].text, "forwarded");

    // Severity 3 after start-up: the event loop ends with 0.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ErrorManagement::setSystemInitialized();
    const int fatals = TrackObject::sFatalCounter;
    // The stop should end the loop before the second timer runs. The exit with 42 is there so that
    // the test fails instead of hanging if it does not.
    QTimer::singleShot(0, [em] {
        ErrorInfo stop;
        stop.type = ErrorTypeStop;
        em->sendError(stop);
        QTimer::singleShot(0, [] { QCoreApplication::exit(42); });
    });
    EXPECT_EQ(app.exec(), 0);
    // One forwarded report from before and the stop report: stopping does not keep the report from
    // the receiver.
    EXPECT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(TrackObject::sFatalCounter, fatals + 1);
    EXPECT_EQ(capture.count("Program stopped by ErrorManagement", Level::getFatal()), 1) << capture.dump();
}

TEST_F(ErrorManagementTest, ConcurrentReportsAreAllCounted)
{
    // With the log off, the threads compete for the counter and the last error and not for the log
    // output.
    logger()->setLevel(Level::getOff());
    const int before = ErrorManagement::count();
    constexpr int kThreads = 4;
    constexpr int kReports = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kReports; ++i) {
                ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", t, "busy");
            }
        });
    }
    // Joined before the count is read, so that all reports have been made.
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads with 250 reports each must add exactly 1000; an update lost between threads
    // would leave the count lower.
    EXPECT_EQ(ErrorManagement::count(), before + kThreads * kReports);
    EXPECT_EQ(ErrorManagement::lastError().text, "busy");
}

namespace {

// Holds a reporting thread inside the receiver until it is opened.
class Gate
{
public:
    // Announces the calling thread, then blocks it. The wait gives up mMutex while it sleeps, so
    // open() can take it. If open() came first, the predicate is already true and the call passes
    // straight through.
    void enter()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mEntered = true;
        // Both flags share one condition variable, so all waiters are woken and each checks its
        // own flag.
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen; });
    }
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // mEntered stays set, so an entry made before this wait is not missed.
        mChanged.wait(lock, [this] { return mEntered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mOpen = false;
};

// Waits at the gate, then still uses its own members: destroyed too early,
// it is used after free.
struct GatedReceiver : ErrorReceiverInterface
{
    explicit GatedReceiver(Gate& g) : gate(g) {}
    void sendError(ErrorInfo info) override
    {
        gate.enter();
        texts.push_back(info.text);
        // Set last, so a true value means that the call no longer needs the receiver's members.
        finished = true;
    }
    Gate& gate;
    std::vector<QString> texts;
    // Atomic because the reporting thread writes it and the test's thread reads it.
    std::atomic<bool> finished {false};
};

// The scheduler state of a thread of this process ('R', 'S', ...).
char threadState(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name before the state stands in parentheses and may contain blanks or
    // parentheses itself, so the search goes from the end. In "12 (a) b) S 1" the state is two
    // places after the last parenthesis: S.
    const auto paren = line.rfind(')');
    // A thread without a readable entry gives '?', which is not 'S', so a caller waiting for sleep
    // goes on polling.
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

} // namespace

// A receiver may be destroyed once close(), its own unregisterReceiver (or
// the replacing SetReceiver) has returned, also while another thread is reporting into it.
TEST_F(ErrorManagementTest, UnregisteringWaitsForACallRunningInAnotherThread)
{
    logger()->setLevel(Level::getOff());
    enum Mode { Close, Replace, Unregister };
    for (Mode mode : {Close, Replace, Unregister}) {
        const bool replace = mode == Replace;
        SCOPED_TRACE(mode == Replace ? "replaced by SetReceiver" : mode == Close ? "close" : "unregisterReceiver");
        Gate gate;
        // On the heap, so that it can be deleted as soon as unregistering has returned, the
        // earliest moment the rule allows.
        auto* receiver = new GatedReceiver(gate);
        Recorder next;
        ErrorManagement::SetReceiver(*receiver);
        std::thread reporter([] { ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 7, "late"); });
        // Without this wait the receiver might be detached before the report reaches it, and
        // nothing would be tested.
        gate.waitEntered();

        // Opens the gate once this thread sleeps in the unregistering (or
        // has come back from it, which is the fault).
        const long self = ::syscall(SYS_gettid);
        std::atomic<bool> unregistered {false};
        std::thread opener([&] {
            // 'S' means that the test's thread sleeps, waiting for the running call, and only then
            // may that call finish. The flag ends the loop if unregistering came back without
            // sleeping; otherwise this thread would never stop.
            while (!unregistered && threadState(self) != 'S') {
                std::this_thread::yield();
            }
            gate.open();
        });
        if (mode == Replace) {
            ErrorManagement::SetReceiver(next);
        } else if (mode == Close) {
            ErrorManagement::close();
        } else {
            ErrorManagement::unregisterReceiver(*receiver);
        }
        unregistered = true;
        EXPECT_TRUE(receiver->finished) << "unregistering returned while the receiver was still called";
        // Deleted before the reporter is joined: joining first would hide a call that still uses
        // the receiver.
        delete receiver;
        opener.join();
        reporter.join();

        ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 8, "after");
        // Only replacing leaves a receiver registered. It gets "after" alone, since "late" had
        // already gone to the old one.
        EXPECT_EQ(next.reports.size(), replace ? 1u : 0u);
        // next is destroyed at the end of this pass, so it is detached first.
        ErrorManagement::close();
    }
}

// A receiver that unregisters itself while it is called does not wait for
// its own call.
TEST_F(ErrorManagementTest, AReceiverMayUnregisterItselfFromItsOwnCall)
{
    struct SelfClosing : ErrorReceiverInterface
    {
        void sendError(ErrorInfo info) override
        {
            ++calls;
            // Reports made here reach this receiver once more, nested.
            if (info.text == "first") {
                // The inner call has the text "nested" and so skips this branch, which ends the
                // recursion after one level.
                ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 2, "nested");
                ErrorManagement::close();
            }
        }
        int calls = 0;
    } receiver;
    ErrorManagement::SetReceiver(receiver);
    ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 1, "first");
    ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 3, "to none");
    // The two calls are "first" and "nested"; the report made after close() finds no receiver.
    EXPECT_EQ(receiver.calls, 2);
}

// A receiver that unregisters itself leaves one registered after it alone.
TEST_F(ErrorManagementTest, UnregisteringAGivenReceiverForgetsOnlyThatOne)
{
    Recorder first;
    Recorder second;
    ErrorManagement::SetReceiver(first);
    ErrorManagement::SetReceiver(second);
    // second has already replaced first, so this call must change nothing; the next report shows
    // that second is still registered.
    ErrorManagement::unregisterReceiver(first);
    ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 1, "to second");
    ErrorManagement::unregisterReceiver(second);
    ErrorManagement::Error(ErrorTypeError, ErrorCodeReadFailed, "main.cpp", 2, "to none");
    EXPECT_TRUE(first.reports.empty());
    ASSERT_EQ(second.reports.size(), 1u);
    EXPECT_EQ(second.reports[0].text, QStringLiteral("to second"));
}

TEST_F(ErrorManagementTest, MemoryReportAtInfo)
{
    // The logged number is compared with this one, so the test needs the value to stay the same
    // between the two calls.
    const int size = ErrorManagement::getInstance()->GetMemorySize();
    EXPECT_GT(size, 0);
    ErrorManagement::TrackMemorySize();
    EXPECT_EQ(capture.count("Memory Size: " + std::to_string(size), Level::getInfo()), 1) << capture.dump();
    capture.clear();
    // The size is logged at info, so at level warn no line may appear.
    logger()->setLevel(Level::getWarn());
    ErrorManagement::TrackMemorySize();
    EXPECT_TRUE(capture.lines().empty());
}

// ---- file-code table ----

namespace {

class FileCodesTest : public ::testing::Test
{
protected:
    // All tables go to the same path, so each has to be read before the next one is written.
    QString write(const QByteArray& content)
    {
        root.writeFile("/etc/ox/ProjectFileNames.xml", content);
        return root.path("/etc/ox/ProjectFileNames.xml");
    }
    oxtest::TestRoot root;
    oxtest::LogCapture capture;
};

} // namespace

TEST_F(FileCodesTest, LastDuplicateWinsWithOneWarningAndOddEntriesAreTolerated)
{
    // The table lives as long as the process; names of their own keep
    // repeated runs apart.
    static int run = 0;
    // The first run uses names such as Dup0.cpp, the second Dup1.cpp, so they do not meet in the
    // table that outlives the test.
    const QString tag = QString::number(run++);
    auto named = [&tag](const char* base) { return QString(base).arg(tag); };
    const QString path = write(QString(R"(<filenames>
        <file name="Dup%1.cpp" code="303"/>
        <other name="Ignored%1.cpp" code="8"/>
        <file name="Dup%1.cpp" code="304"/>
        <file name="Bad%1.cpp" code="x1"/>
        <file code="77"/>
        <file name="Twelve%1.cpp" code="1200"/>
      </filenames>)").arg(tag).toUtf8());
    const int errors = TrackObject::sErrorCounter;
    ASSERT_TRUE(FileCodes::readFileNames(path));
    // Duplicates and an unreadable code give warnings at most and leave the error counter alone.
    EXPECT_EQ(TrackObject::sErrorCounter, errors);

    struct Case
    {
        QString path;
        int code;
    };
    // The Twelve case shows that directories are cut off before the lookup. Bad is known, though
    // its code "x1" cannot be read, and so gives 0, whereas Ignored stands in an element other
    // than "file" and stays unknown.
    const Case cases[] = {
        {named("Dup%1.cpp"), 304},
        {named("/work/src/deep/Twelve%1.cpp"), 1200},
        {named("Bad%1.cpp"), 0},
        {"", 77},
        {named("Ignored%1.cpp"), -1},
        {named("Missing%1.cpp"), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileCodes::getFileCode(c.path), c.code) << c.path.toStdString();
    }
    EXPECT_EQ(capture.count(named("Multiple file name 'Dup%1.cpp'").toStdString(), Level::getWarn()), 1)
        << capture.dump();
    // run has already been raised, so 1 means the first run. From the second run on, the entry
    // without a name is known from before and warns as well.
    EXPECT_EQ(capture.count("Multiple file name"), run == 1 ? 1 : 2) << capture.dump(); // later runs: the empty name

    // With several names for one code the smallest is given: the first run's.
    EXPECT_EQ(FileCodes::getFileName(304), "Dup0.cpp");
    EXPECT_EQ(FileCodes::getFileName(1200), "Twelve0.cpp");
    // 303 was the earlier entry for Dup and lost to 304, so no name carries it.
    EXPECT_EQ(FileCodes::getFileName(303), "unknown File");
    EXPECT_EQ(FileCodes::getFileName(-1), "unknown File");
    EXPECT_EQ(FileCodes::getFileName(123456), "unknown File");

    // A second table adds to the first; names already known keep their code.
    const QString second = write(
        named(R"(<filenames><file name="Dup%1.cpp" code="9"/><file name="New%1.cpp" code="9"/></filenames>)").toUtf8());
    ASSERT_TRUE(FileCodes::readFileNames(second));
    EXPECT_EQ(FileCodes::getFileCode(named("Dup%1.cpp")), 304);
    EXPECT_EQ(FileCodes::getFileCode(named("New%1.cpp")), 9);
}

TEST_F(FileCodesTest, UnreadableTablesFailWithAnErrorAndKeepTheTable)
{
    ASSERT_TRUE(FileCodes::readFileNames(write(R"(<filenames><file name="Keep.cpp" code="21"/></filenames>)")));
    struct Case
    {
        const char* what;
        const char* content; // null: no file
        std::string expected;
    };
    // The wrong root has a "filenames" element one level down, which must not be taken for a
    // table.
    const Case cases[] = {
        {"missing file", nullptr, "' not exists"},
        {"wrong root", R"(<files><filenames><file name="Keep.cpp" code="5"/></filenames></files>)", "filenames"},
        {"syntax error", "<filenames><file name=\"Keep.cpp\" code=\"5\"></filenames>", ":1:"},
        {"no element", "", "ProjectFileNames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        QString path = root.path("/etc/ox/absent.xml");
        if (c.content) {
            path = write(c.content);
        }
        const int errors = TrackObject::sErrorCounter;
        EXPECT_FALSE(FileCodes::readFileNames(path));
        // A failure must raise the counter by one and leave a single line, not one from the parser
        // step and another from the caller.
        EXPECT_EQ(TrackObject::sErrorCounter, errors + 1);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << capture.dump();
        EXPECT_EQ(lines[0].logger, "FileCodes");
        EXPECT_TRUE(lines[0].level->equals(Level::getError()));
        EXPECT_NE(lines[0].message.find(c.expected), std::string::npos) << lines[0].message;
        // The text for a missing file is made by readFile itself and can be compared whole; for
        // the others a part is enough.
        if (!c.content) {
            EXPECT_EQ(lines[0].message, "File '" + path.toStdString() + "' not exists");
        }
        EXPECT_EQ(FileCodes::getFileCode("Keep.cpp"), 21);
    }
}

TEST_F(FileCodesTest, EmptyTableIsReadAndLookupsWaitForATable)
{
    // Earlier tests in the process may have read a table, so the flag is cleared to make lookups
    // answer as if none had been.
    FileCodes::mInitialized = false;
    EXPECT_EQ(FileCodes::getFileCode("Anything.cpp"), -1);
    // A table without entries still counts as read. The -1 that follows therefore comes from the
    // search in the map and not from the flag.
    EXPECT_TRUE(FileCodes::readFileNames(write("<filenames/>")));
    EXPECT_TRUE(FileCodes::mInitialized);
    EXPECT_EQ(FileCodes::getFileCode("Anything.cpp"), -1);

    // Copying the shared instance takes its lock for the codes, and the track name comes along
    // through the base class.
    const FileCodes copy(*FileCodes::getInstance());
    EXPECT_EQ(copy.getTrackName(), "FileCodes");
}
