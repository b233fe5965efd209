// Changes made by another process reach the store of this one.
#include "OxData.h"

#include "OxTestSupport.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using oxdata::OxData;

int runOxConfig(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(OX_CONFIG_TOOL), args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return process.exitCode();
}

// Waits (up to a generous bound) until the spy has seen at least count
// signals; the bound only keeps a broken build from hanging.
bool waitForSignals(QSignalSpy& spy, int count)
{
    for (int i = 0; i < 30 && spy.count() < count; ++i) {
        spy.wait(1000);
    }
    return spy.count() >= count;
}

TEST(CrossProcess, ChangesByOtherProcessesReachConfigChanged)
{
    oxtest::TestRoot root;
    root.writeFile("/etc/ox/config/user.json", R"({"values": {"display.display.brightness": 3}})");
    OxData* store = OxData::getInstance(true);
    ASSERT_NE(store, nullptr);
    QSignalSpy spy(store, &OxData::configChanged);
    int stamp = 0;
    EXPECT_TRUE(store->hasNewConfiguration("display", stamp));

    // Several changes in a row: the watch survives each atomic replacement.
    for (int level = 4; level <= 6; ++level) {
        SCOPED_TRACE(level);
        const int before = spy.count();
        ASSERT_EQ(runOxConfig({"set", "display.display.brightness", QString::number(level)}), 0);
        ASSERT_TRUE(waitForSignals(spy, before + 1));
        int value = 0;
        EXPECT_TRUE(store->getValue("display.display.brightness", &value, true));
        EXPECT_EQ(value, level);
        EXPECT_TRUE(store->hasNewConfiguration("display", stamp));
    }

    // A new file (adjust.json did not exist) is noticed through the directory.
    const int before = spy.count();
    ASSERT_EQ(runOxConfig({"set", "--file", "adjust", "rms.adcReader.gain", "1.5"}), 0);
    ASSERT_TRUE(waitForSignals(spy, before + 1));
    float gain = 0;
    EXPECT_TRUE(store->getValue("rms.adcReader.gain", &gain, true));
    EXPECT_FLOAT_EQ(gain, 1.5f);

    // A file broken by hand never takes effect; the next good change does.
    oxtest::LogCapture log;
    root.writeFile("/etc/ox/config/user.json", "{\"values\": {\"display.display.brightness\": 9,,}}");
    for (int i = 0; i < 100 && !log.contains("not taken up"); ++i) {
        QTest::qWait(100);
    }
    EXPECT_TRUE(log.contains("user.json")) << log.dump();
    int value = 0;
    EXPECT_TRUE(store->getValue("display.display.brightness", &value, true));
    EXPECT_EQ(value, 6);
    root.writeFile("/etc/ox/config/user.json", R"({"values": {"display.display.brightness": 8}})");
    ASSERT_TRUE(waitForSignals(spy, spy.count() + 1));
    EXPECT_TRUE(store->getValue("display.display.brightness", &value, true));
    EXPECT_EQ(value, 8);
}

} // namespace
