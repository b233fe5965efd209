// The external process runner with real programs of the system (sh, sleep,
// python3): argument lists reach the program unchanged, failures are logged
// through the caller's logger.

#include "sysprog.h"

#include "OxTestSupport.h"
#include "TrackObject.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Each test gets its own log capture and root. The logger's name is also the filter in errorLines,
// so the two strings must stay equal.
class Sysprog : public ::testing::Test
{
protected:
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("SysprogTest");
    oxtest::LogCapture log;
    oxtest::TestRoot root;

    // Returns the messages in the order they were logged, leaving out other levels and other
    // loggers, so that the tests can compare whole lists.
    std::vector<std::string> errorLines() const
    {
        std::vector<std::string> out;
        for (const oxtest::LogLine& l : log.lines()) {
            if (l.logger == "SysprogTest" && l.level->toInt() == log4cxx::Level::ERROR_INT) {
                out.push_back(l.message);
            }
        }
        return out;
    }
};

TEST_F(Sysprog, OutcomesSetExitCodeNormalEndAndLogs)
{
    // One run with what execute must return, write to its two output parameters and log. An exit
    // code of -2 stands for a program ended by a signal, -1 for one that did not start or ran past
    // its limit.
    struct Case
    {
        QString program;
        QStringList arguments;
        int limitMs;
        bool result;
        int exitCode;
        bool normalEnd;
        std::vector<std::string> lines; // exact lines, or prefixes where marked
    };
    const QString sh = QStringLiteral("/bin/sh");
    // The doubled backslashes leave "\n" for the shell's printf to turn into line feeds, so the
    // program writes two lines to its error output before it exits with 3.
    const QString failing = QStringLiteral("printf 'first line\\nsecond line\\n' >&2; exit 3");
    // Error output is logged line by line ahead of the closing message. A run past its limit, here
    // a sleep of 30 s cut off after 100 ms, is reported with the same "Cannot start process" text
    // as a missing program.
    const std::vector<Case> cases = {
        {QStringLiteral("/bin/true"), {}, 20000, true, 0, true, {}},
        // A program that reads its input ends at once on /dev/null.
        {QStringLiteral("/bin/cat"), {}, 20000, true, 0, true, {}},
        {sh, {QStringLiteral("-c"), QStringLiteral("test \"$(readlink /proc/self/fd/0)\" = /dev/null")}, 20000, true, 0,
         true, {}},
        {sh, {QStringLiteral("-c"), failing}, 20000, false, 3, true,
         {"first line", "second line", "Process '/bin/sh -c " + failing.toStdString() + "' failed with exit code 3"}},
        {sh, {QStringLiteral("-c"), QStringLiteral("kill -KILL $$")}, 20000, false, -2, false,
         {"Process '/bin/sh -c kill -KILL $$' terminated unexpectedly"}},
        {QStringLiteral("/nonexistent/program"), {QStringLiteral("a")}, 20000, false, -1, false,
         {"Cannot start process '/nonexistent/program a': "}},
        {QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, 100, false, -1, false,
         {"Cannot start process '/bin/sleep 30': "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.toStdString() + " " + c.arguments.join(' ').toStdString());
        // The capture lives as long as the test, so lines of the previous case would otherwise be
        // counted for this one.
        log.clear();
        // The counter is static and keeps what earlier cases and tests added; only the difference
        // belongs to this run.
        const int errors = TrackObject::sErrorCounter.load();
        // Both start with values that the case does not expect, so an execute that leaves them
        // unwritten fails the comparison.
        int exitCode = 99;
        bool normalEnd = !c.normalEnd;
        EXPECT_EQ(sysprog::execute(logger, exitCode, normalEnd, c.program, c.arguments, c.limitMs), c.result);
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(normalEnd, c.normalEnd);
        const std::vector<std::string> lines = errorLines();
        // Must end the test on a mismatch, because the loop indexes the expected lines with the
        // count of the logged ones.
        ASSERT_EQ(lines.size(), c.lines.size()) << log.dump();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A trailing space marks an expected line as a prefix; what follows it is the system's
            // own text and may differ between systems. An expected line must not be empty, since
            // back() needs a character.
            if (c.lines[i].back() == ' ') {
                EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
                EXPECT_GT(lines[i].size(), c.lines[i].size()) << "the system's error text follows";
            } else {
                EXPECT_EQ(lines[i], c.lines[i]);
            }
        }
        // Each logged error line counts once: the shell script that exits with 3 adds three.
        EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, static_cast<int>(c.lines.size()));
    }
}

TEST_F(Sysprog, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    const QString marker = root.path("/tmp/marker");
    // Without this directory a touch run by a shell could not create the marker, and its absence
    // would prove nothing.
    QDir().mkpath(root.path("/tmp"));
    // Python itself compares what it received and exits with 0 only on an exact match. Under "-c"
    // its argv[0] is "-c", so the comparison starts at argv[1]. The null QString at the end must
    // arrive as an empty argument instead of being dropped.
    const QStringList arguments = {QStringLiteral("-c"),
                                   QStringLiteral("import sys; sys.exit(0 if sys.argv[1:] == "
                                                  "['a b', '$(touch %1)', ';', '*', ''] else 1)")
                                       .arg(marker),
                                   QStringLiteral("a b"), QStringLiteral("$(touch %1)").arg(marker),
                                   QStringLiteral(";"), QStringLiteral("*"), QString()};
    EXPECT_TRUE(sysprog::execute(logger, QStringLiteral("/usr/bin/python3"), arguments, 20000)) << log.dump();
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(Sysprog, InputHandedToTheProgramIsReadToItsEnd)
{
    // More than a pipe holds, so that it is written while the program runs.
    QByteArray input;
    // Counting numbers make the lines differ, so a lost, repeated or swapped piece shows in the
    // comparison.
    for (int i = 0; input.size() < 1024 * 1024; ++i) {
        input += QByteArray::number(i) + '\n';
    }
    QProcess process;
    EXPECT_TRUE(sysprog::execute(logger, process, QStringLiteral("/bin/cat"), {}, 20000, input)) << log.dump();
    EXPECT_EQ(process.readAllStandardOutput(), input);

    // The same process object reads /dev/null again without input, and a
    // pipe again with input.
    EXPECT_TRUE(sysprog::execute(logger, process, QStringLiteral("/bin/cat"), {}, 20000)) << log.dump();
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray());
    EXPECT_TRUE(sysprog::execute(logger, process, QStringLiteral("/bin/cat"), {}, 20000, "again")) << log.dump();
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray("again"));

    // A program that ends without reading its input: the rest is dropped
    // (the broken pipe harms neither side).
    EXPECT_TRUE(sysprog::execute(logger, QStringLiteral("/bin/true"), {}, 20000, input)) << log.dump();
}

TEST_F(Sysprog, ACallersProcessIsNotLeftRunningAfterTheTimeLimit)
{
    QProcess process;
    EXPECT_FALSE(sysprog::execute(logger, process, QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, 100));
    // The sleep would last 30 s, so a process that is no longer running right after the call was
    // ended by execute.
    EXPECT_EQ(process.state(), QProcess::NotRunning);
}

TEST_F(Sysprog, ErrorOutputWithoutFinalLineFeedKeepsItsLastLine)
{
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf 'one\\n\\ntwo' >&2")});
    // The error output is complete only once the program has ended; read earlier, it might miss
    // "two".
    ASSERT_TRUE(process.waitForFinished(20000));
    sysprog::showExecuteErrorOutput(logger, process);
    // Inner empty lines stay; only an empty piece after the last line feed
    // is dropped.
    EXPECT_EQ(errorLines(), (std::vector<std::string> {"one", "", "two"}));
}

TEST_F(Sysprog, EnvironmentAndHiddenArgumentsOfARun)
{
    // The program sees the environment handed over, not the caller's.
    sysprog::Options options;
    options.hasEnvironment = true;
    options.environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/bin"));
    options.environment.insert(QStringLiteral("OX_ONLY_HERE"), QStringLiteral("yes"));
    // Set in the test's own process, where a child would inherit it if the environment handed over
    // did not replace the caller's; it is removed again so that later tests do not see it.
    qputenv("OX_CALLER_ONLY", "caller");
    QProcess process;
    int exitCode = 0;
    bool normalEnd = false;
    EXPECT_TRUE(sysprog::execute(logger, exitCode, normalEnd, process, QStringLiteral("/bin/sh"),
                                 {QStringLiteral("-c"), QStringLiteral("echo \"$PATH|$OX_ONLY_HERE|$OX_CALLER_ONLY\"")},
                                 20000, options))
        << log.dump();
    qunsetenv("OX_CALLER_ONLY");
    // Nothing follows the last bar because the shell expands an unset variable to an empty text.
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray("/usr/sbin:/bin|yes|\n"));

    // Hidden arguments stay out of every failure text; the input reaches
    // the program all the same.
    sysprog::Options hidden;
    hidden.hideArguments = true;
    hidden.input = "secret-input\n";
    QProcess failing;
    // The script exits with 4 only if the line it read matches, and with 1 otherwise, so the exit
    // code proves that the input arrived. The extra argument becomes the shell's $0.
    EXPECT_FALSE(sysprog::execute(logger, exitCode, normalEnd, failing, QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), QStringLiteral("read x; test \"$x\" = secret-input && exit 4"),
                                   QStringLiteral("secret-argument")},
                                  20000, hidden));
    EXPECT_EQ(exitCode, 4);
    EXPECT_EQ(errorLines(), (std::vector<std::string> {"Process '/bin/sh' failed with exit code 4"}));
    // With the last parameter false the arguments stay in the text, joined to the program by a
    // space.
    EXPECT_EQ(sysprog::commandText(QStringLiteral("/sbin/ifup"), {QStringLiteral("eth0")}, false),
              QStringLiteral("/sbin/ifup eth0"));
}

} // namespace
