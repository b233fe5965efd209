/*
 * Runs the ox-config program as a child process on files laid out under a test root and compares
 * its exit code and both output streams with tables of steps. The steps of a table run in order on
 * the same files, so a later step may read what an earlier one wrote, and moving a row can change
 * its result. In these tables exit code 1 goes with wrong usage, 2 with a key that is not found
 * and 3 with input or a file that is refused.
 */
#include "OxTestSupport.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ToolRun
{
    // Stays -1 if the program could not be started or did not end in time. The tables expect codes
    // from 0 to 3, so such a run cannot pass for an expected result.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ToolRun oxConfig(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(OX_CONFIG_TOOL), args);
    ToolRun run;
    // waitForFinished also returns false when the program never started. After a timeout the
    // second wait lets the killed child end before the QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash gives -2, because exitCode() means nothing unless the process ended normally.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

class OxConfigTool : public ::testing::Test
{
protected:
    // Gives an empty array when the file cannot be opened, so a missing file shows up as a failed
    // comparison with the expected content.
    QByteArray read(const QString& instrumentPath) const
    {
        QFile f(mRoot.path(instrumentPath));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The test framework builds a new fixture object for each test, so no test sees files that
    // another one left behind.
    oxtest::TestRoot mRoot;
};

struct Step
{
    QStringList args;
    int exitCode;
    const char* out; // expected in stdout ("" for any)
    const char* err; // expected in stderr ("" for any)
    const char* notOut = nullptr; // must not be in stdout
};

TEST_F(OxConfigTool, CommandsMessagesAndExitCodes)
{
    // The types matter to the steps below: interval holds a number, so setting it to abc is
    // refused, while name holds text, so 123 is accepted for it.
    mRoot.writeFile("/etc/ox/config/global.json", R"({"values": {
        "rms.rms.interval": 10, "rms.rms.name": "main", "net.lan.WLAN_PSK": "hidden-psk-1"}})");
    mRoot.writeFile("/tmp/good.json", R"({"values": {"imp.a.x": 1, "imp.a.y": [[1, 2]]}, "channels": ["imp.b"]})");
    mRoot.writeFile("/tmp/broken.json", "{\"values\": {\n\"imp.c.x\": 1,\n\"imp.c.y\": }}");

    const std::vector<Step> steps = {
        {{}, 1, "", "usage"},
        {{"bogus"}, 1, "", "unknown command 'bogus'"},
        {{"get"}, 1, "", "usage"},
        {{"get", "no.such.key"}, 2, "", "no key 'no.such.key'"},
        {{"get", "rms.rms.interval"}, 0, "10\n", ""},
        {{"get", "rms.rms.name"}, 0, "main\n", ""},
        {{"set", "rms.rms.interval", "20"}, 0, "", ""},
        {{"get", "rms.rms.interval"}, 0, "20\n", ""},
        {{"set", "rms.rms.interval", "abc"}, 3, "", "holds number"},
        {{"set", "rms.rms.name", "123"}, 0, "", ""},
        {{"get", "rms.rms.name"}, 0, "123\n", ""},
        {{"set", "new.key.rows", "[[1,2],[3,4]]"}, 0, "", ""},
        {{"get", "new.key.rows"}, 0, "[[1,2],[3,4]]\n", ""},
        {{"set", "new.key.words", "hello world"}, 0, "", ""},
        {{"get", "new.key.words"}, 0, "hello world\n", ""},
        {{"set", "new.key.nothing", "null"}, 3, "", "null is not a value"},
        {{"set", "bad..key", "1"}, 3, "", "not a valid key"},
        {{"set", "--file", "nope", "a.b", "1"}, 1, "", "usage"},
        {{"set", "--file", "adjust", "adj.a.gain", "1.5"}, 0, "", ""},
        {{"set", "rms.rms.interval"}, 1, "", "usage"},
        // A secret is shown only when asked for by name.
        {{"list"}, 0, "net.lan.WLAN_PSK = ********", "", "hidden-psk-1"},
        {{"get", "net.lan.WLAN_PSK"}, 0, "hidden-psk-1\n", ""},
        {{"list", "rms"}, 0, "rms.rms.interval = 20  (user)", "", "net.lan"},
        {{"list", "adj"}, 0, "adj.a.gain = 1.5  (adjust)", ""},
        // The last part may be typed in part, as far as it goes.
        {{"list", "rm"}, 0, "rms.rms.interval = 20  (user)", "", "net.lan"},
        {{"list", "rms.rms.int"}, 0, "rms.rms.interval = 20  (user)", "", "rms.rms.name"},
        {{"list", "net.lan.WLAN"}, 0, "net.lan.WLAN_PSK = ********", "", "hidden-psk-1"},
        {{"list", "rms.rms.interval"}, 0, "rms.rms.interval = 20  (user)", "", "rms.rms.name"},
        {{"list", "rms.rms.intervalx"}, 2, "", "no keys beginning with 'rms.rms.intervalx'"},
        {{"list", "rmx"}, 2, "", "no keys beginning with 'rmx'"},
        {{"import", mRoot.path("/tmp/good.json")}, 0, "imported 2 keys and 1 channels into user.json", ""},
        {{"get", "imp.a.y"}, 0, "[[1,2]]\n", ""},
        {{"import", mRoot.path("/tmp/broken.json")}, 3, "", "line 3"},
        {{"get", "imp.c.x"}, 2, "", ""},
        {{"import", mRoot.path("/tmp/none.json")}, 3, "", "no such file"},
        {{"import"}, 1, "", "usage"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args.join(' ').toStdString());
        const ToolRun run = oxConfig(step.args);
        EXPECT_EQ(run.exitCode, step.exitCode) << run.err.constData();
        EXPECT_TRUE(run.out.contains(step.out)) << run.out.constData();
        EXPECT_TRUE(run.err.contains(step.err)) << run.err.constData();
        // The forbidden text is looked for in stderr as well, since a message could give away a
        // secret just as a listing could.
        if (step.notOut) {
            EXPECT_FALSE(run.out.contains(step.notOut)) << run.out.constData();
            EXPECT_FALSE(run.err.contains(step.notOut)) << run.err.constData();
        }
    }
    // set wrote to user.json; the global file is untouched.
    EXPECT_TRUE(read("/etc/ox/config/global.json").contains("\"rms.rms.interval\": 10"));
}

TEST_F(OxConfigTool, ABrokenTargetFileIsNeitherOverwrittenNorMerged)
{
    // The outer closing brace is missing. The steps below must leave these bytes exactly as they
    // are, which the comparison after the loop checks.
    const QByteArray broken = "{\"values\": {\"u.v.w\": 1,}";
    mRoot.writeFile("/etc/ox/config/user.json", broken);
    mRoot.writeFile("/tmp/good.json", R"({"values": {"imp.a.x": 1}})");
    const std::vector<Step> steps = {
        {{"set", "u.v.w", "2"}, 3, "", "does not parse"},
        {{"import", mRoot.path("/tmp/good.json")}, 3, "", "nothing imported"},
        // The listing says which copy the programs use instead.
        {{"get", "u.v.w"}, 2, "", "no last good copy: the file counts as empty"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args.join(' ').toStdString());
        const ToolRun run = oxConfig(step.args);
        EXPECT_EQ(run.exitCode, step.exitCode) << run.err.constData();
        EXPECT_TRUE(run.err.contains(step.err)) << run.err.constData();
    }
    EXPECT_EQ(read("/etc/ox/config/user.json"), broken);

    // With a copy present the tool still does not take its values from there: listing u finds
    // nothing and ends with 2. It only reports on stderr which copy a starting program would use.
    mRoot.writeFile("/etc/ox/config/user.json.last-good", R"({"values": {"u.v.w": 1}})");
    const ToolRun run = oxConfig({"list", "u"});
    EXPECT_EQ(run.exitCode, 2) << run.err.constData();
    EXPECT_TRUE(run.err.contains("a program that starts now uses " +
                                 mRoot.path("/etc/ox/config/user.json.last-good").toUtf8()))
        << run.err.constData();
}

} // namespace
