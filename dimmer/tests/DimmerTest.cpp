/*
 * Runs a Dimmer without a bus on files below a test root and checks what blinking and power save
 * leave in them. Requests go in through blinkData() and dimmerData(); results are read from the
 * backlight and LED files and from the timer getters. Blink steps need the event loop, which runs
 * inside qWaitFor() and processEvents(), so checks made before such a call see the state before
 * the next step.
 */
#include "Dimmer.h"
#include "OxTestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QByteArray readDimmerFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

// A Dimmer without bus (its objects are not registered) on one backlight of
// maximum 255 and the two LED files.
class DimmerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.writeFile("/sys/class/backlight/lcd/max_brightness", "255\n");
        root.writeFile("/sys/class/backlight/lcd/brightness", "");
        root.writeFile("/opt/ox/oxdev/status_leds/green/brightness", "");
        root.writeFile("/opt/ox/oxdev/status_leds/red/brightness", "");
        root.makeDir("/dev/input");
        dimmer = std::make_unique<Dimmer>(QCoreApplication::instance(), QDBusConnection(QStringLiteral("none")));
        // 204 is 80 % of 255. Waiting for it lets the start-up level be written before a test
        // acts.
        ASSERT_TRUE(QTest::qWaitFor([this] { return raw() == "204"; }, 10000));
    }
    QByteArray raw() const { return readDimmerFile(root.path("/sys/class/backlight/lcd/brightness")); }
    QByteArray green() const { return readDimmerFile(root.path("/opt/ox/oxdev/status_leds/green/brightness")); }
    QByteArray red() const { return readDimmerFile(root.path("/opt/ox/oxdev/status_leds/red/brightness")); }

    oxtest::TestRoot root;
    std::unique_ptr<Dimmer> dimmer;
};

TEST_F(DimmerTest, ZeroFrequencyAndDurationBlinkAtThreeHertzForThreeSeconds)
{
    DbusBlinkData* blink = dimmer->blinkData();
    blink->BlinkingOn(0, 0);
    EXPECT_TRUE(blink->isBlinking());
    // The frequency is in thousandths of a hertz and the interval is half a period in ms: 500000 /
    // 3000 gives 166, 10000 gives 50 and 1000 gives 500.
    EXPECT_EQ(dimmer->blinkInterval(), 500000 / 3000);
    EXPECT_TRUE(dimmer->blinkDurationRunning());
    EXPECT_EQ(blink->duration(), 3000);
    blink->BlinkingOff();
    EXPECT_FALSE(blink->isBlinking());
    EXPECT_FALSE(dimmer->blinkTimerRunning());
    EXPECT_EQ(green(), "1");
    EXPECT_EQ(red(), "0");
}

TEST_F(DimmerTest, ASecondRequestTakesEffectAtTheNextStep)
{
    DbusBlinkData* blink = dimmer->blinkData();
    blink->BlinkingOn(10000, 60000);
    EXPECT_EQ(dimmer->blinkInterval(), 50);
    blink->BlinkingOn(1000, -1);
    // No event has been processed yet, so the interval and the 60 s duration of the first request
    // still hold.
    EXPECT_EQ(dimmer->blinkInterval(), 50);
    EXPECT_TRUE(dimmer->blinkDurationRunning());
    ASSERT_TRUE(QTest::qWaitFor([this] { return green() == "1" && raw() == "255"; }, 10000));
    EXPECT_EQ(red(), "1");
    EXPECT_EQ(dimmer->blinkInterval(), 500);
    // A negative duration: no end any more.
    EXPECT_FALSE(dimmer->blinkDurationRunning());
    EXPECT_TRUE(blink->isBlinking());
    blink->BlinkingOff();
    // Read without a wait: the normal level is back before BlinkingOff() returns.
    EXPECT_EQ(raw(), "204");
}

TEST_F(DimmerTest, BlinkingOffBeforeTheNextStepVoidsTheLateRequest)
{
    DbusBlinkData* blink = dimmer->blinkData();
    blink->BlinkingOn(1000, -1);
    // Arrives while blinking, so it is kept for the next step, which BlinkingOff() then prevents.
    blink->BlinkingOn(2000, 100000);
    blink->BlinkingOff();
    EXPECT_FALSE(blink->isBlinking());
    // The next blinking runs its own duration from its start: nothing left
    // for its first step to take.
    EXPECT_FALSE(blink->takeRestartPending());
    blink->BlinkingOn(10000, 200);
    EXPECT_TRUE(dimmer->blinkDurationRunning());
    // Ends by its own 200 ms; had the 100000 ms of the voided request survived, this wait would
    // run out.
    ASSERT_TRUE(QTest::qWaitFor([blink] { return !blink->isBlinking(); }, 10000));
    EXPECT_EQ(green(), "1");
    EXPECT_EQ(red(), "0");
    EXPECT_EQ(raw(), "204");
}

TEST_F(DimmerTest, BlinkingInPowerSaveLeavesTheLastStepUntilTheModeChanges)
{
    DbusDimmerData* d = dimmer->dimmerData();
    d->setPowerSaveModeActive(true);
    // Power save shows 30 %: 76.5 of 255, rounded to 77.
    ASSERT_TRUE(QTest::qWaitFor([this] { return raw() == "77"; }, 10000));
    DbusBlinkData* blink = dimmer->blinkData();
    blink->BlinkingOn(10000, -1);
    // Blinking reaches the full level even in power save.
    ASSERT_TRUE(QTest::qWaitFor([this] { return raw() == "255"; }, 10000));
    blink->BlinkingOff();
    QCoreApplication::processEvents();
    EXPECT_EQ(green(), "1");
    EXPECT_EQ(red(), "0");
    // Leaving power save writes the normal level again, whatever the last blink step left.
    d->setPowerSaveModeActive(false);
    ASSERT_TRUE(QTest::qWaitFor([this] { return raw() == "204"; }, 10000));
}

} // namespace
