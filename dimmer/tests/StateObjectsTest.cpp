/*
 * Pins down the observable behaviour of the dimmer and blink state objects: start values, limits,
 * and above all which writes emit a signal. Each test builds its own objects, attaches spies
 * before the writes it counts and compares running totals, so the order of writes within a test
 * matters. The spies record emissions directly in the calling thread, so no event loop is run.
 */
#include "DbusBlinkData.h"
#include "DbusDimmerData.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

TEST(DbusDimmerDataTest, StartsWithTheServiceDefaults)
{
    DbusDimmerData d;
    EXPECT_EQ(d.step(), 10);
    EXPECT_EQ(d.normBrightness(), 80);
    EXPECT_EQ(d.dimBrightness(), 20);
    EXPECT_EQ(d.usvBrightness(), 30);
    EXPECT_EQ(d.timeout(), 300);
    EXPECT_FALSE(d.enabled());
    EXPECT_FALSE(d.activity());
    EXPECT_FALSE(d.screensaverActive());
    EXPECT_FALSE(d.powerSaveModeActive());
}

TEST(DbusDimmerDataTest, BrightnessesAreClampedAndAnnouncedOnlyWhenChanged)
{
    struct Case
    {
        int written;
        int stored;
        bool announced;
    };
    // The rows run in order on one object, each starting from the value the row before left. 150
    // is stored as 100 and announced; writing 100 again is then silent. The first row counts as a
    // change because none of the three defaults (80, 20, 30) is 100.
    const std::vector<Case> cases = {{150, 100, true}, {100, 100, false}, {-5, 0, true}, {0, 0, false},
                                     {42, 42, true},  {42, 42, false}};
    using Setter = void (DbusDimmerData::*)(int);
    using Getter = int (DbusDimmerData::*)() const;
    using Signal = void (DbusDimmerData::*)(int);
    // Member pointers let the same rows run against all three properties; a new property with this
    // behaviour needs only another entry.
    const std::vector<std::tuple<const char*, Setter, Getter, Signal>> properties = {
        {"NormBrightness", &DbusDimmerData::setBrightness, &DbusDimmerData::normBrightness,
         &DbusDimmerData::brightnessChanged},
        {"DimBrightness", &DbusDimmerData::setDimBrightness, &DbusDimmerData::dimBrightness,
         &DbusDimmerData::dimBrightnessChanged},
        {"USVBrightness", &DbusDimmerData::setUSVBrightness, &DbusDimmerData::usvBrightness,
         &DbusDimmerData::usvBrightnessChanged},
    };
    for (const auto& [name, set, get, signal] : properties) {
        DbusDimmerData d;
        QSignalSpy spy(&d, signal);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << name << " written " << c.written);
            const int before = spy.size();
            (d.*set)(c.written);
            EXPECT_EQ((d.*get)(), c.stored);
            // Must be an ASSERT: if no signal came, spy.last() below would read from an empty
            // list.
            ASSERT_EQ(spy.size() - before, c.announced ? 1 : 0);
            if (c.announced) {
                EXPECT_EQ(spy.last().at(0).toInt(), c.stored);
            }
        }
    }
}

TEST(DbusDimmerDataTest, StepsMoveByTenAndStopAtTheLimits)
{
    DbusDimmerData d;
    QSignalSpy spy(&d, &DbusDimmerData::brightnessChanged);
    d.setBrightness(95);
    EXPECT_EQ(d.StepUp(), 100);
    EXPECT_EQ(d.StepUp(), 100);
    // One signal for 80 to 95 and one for 95 to 100; the second StepUp changes nothing and adds
    // none.
    EXPECT_EQ(spy.size(), 2);
    EXPECT_EQ(d.StepDown(), 90);
    // From 5 a full step would give -5, so this checks the stop at 0.
    d.setBrightness(5);
    EXPECT_EQ(d.StepDown(), 0);
    EXPECT_EQ(d.StepDown(), 0);
}

TEST(DbusDimmerDataTest, ANegativeTimeoutIsStoredAndTheNextWriteComparesWithZero)
{
    DbusDimmerData d;
    QSignalSpy spy(&d, &DbusDimmerData::timeoutChanged);
    d.setTimeout(-10);
    EXPECT_EQ(d.timeout(), -10);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.last().at(0).toInt(), -10);
    // The value goes from -10 to 0 without a signal, so the count stays at 1 until 600 is written.
    d.setTimeout(0);
    EXPECT_EQ(d.timeout(), 0);
    EXPECT_EQ(spy.size(), 1);
    d.setTimeout(600);
    EXPECT_EQ(spy.size(), 2);
}

TEST(DbusDimmerDataTest, ActivityIsAnnouncedOnEveryWrite)
{
    DbusDimmerData d;
    QSignalSpy spy(&d, &DbusDimmerData::activityChanged);
    // The value is already false at the start, so both signals come from writes that change
    // nothing.
    d.setActivity(false);
    d.setActivity(false);
    EXPECT_EQ(spy.size(), 2);
}

TEST(DbusDimmerDataTest, ScreensaverAndPowerSaveWritesDriveTheirTransitions)
{
    DbusDimmerData d;
    QSignalSpy on(&d, &DbusDimmerData::enableScreenSaver);
    QSignalSpy off(&d, &DbusDimmerData::disableScreenSaver);
    QSignalSpy changed(&d, &DbusDimmerData::screensaverActiveChanged);
    d.setScreensaverActive(true);
    d.setScreensaverActive(true);
    // The totals are in the order on, off, changed. The repeated true adds to none of them.
    EXPECT_EQ((std::vector<int>{on.size(), off.size(), changed.size()}), (std::vector<int>{1, 0, 1}));
    // This setter changes the value and announces it, but asks for no transition: only the third
    // total grows.
    d.setScreensaverActiveNOTransition(false);
    EXPECT_FALSE(d.screensaverActive());
    EXPECT_EQ((std::vector<int>{on.size(), off.size(), changed.size()}), (std::vector<int>{1, 0, 2}));
    d.setScreensaverActive(true);
    d.setScreensaverActive(false);
    // Switching on and off again adds one to on, one to off and two to changed.
    EXPECT_EQ((std::vector<int>{on.size(), off.size(), changed.size()}), (std::vector<int>{2, 1, 4}));

    QSignalSpy power(&d, &DbusDimmerData::enablePowerSaveMode);
    QSignalSpy toEnabled(&d, &DbusDimmerData::disablePowerSaveModeGOTOEnabled);
    QSignalSpy toDisabled(&d, &DbusDimmerData::disablePowerSaveModeGOTODisabled);
    // Already off, so this write requests nothing.
    d.setPowerSaveModeActive(false);
    d.setPowerSaveModeActive(true);
    d.setPowerSaveModeActive(true);
    // The dimmer is still disabled here, so leaving power save goes to the disabled state.
    d.setPowerSaveModeActive(false);
    // With the dimmer enabled, the next on and off pair ends in the enabled state instead. Totals:
    // two entries into power save, one exit each way.
    d.setEnabled(true);
    d.setPowerSaveModeActive(true);
    d.setPowerSaveModeActive(false);
    EXPECT_EQ((std::vector<int>{power.size(), toEnabled.size(), toDisabled.size()}), (std::vector<int>{2, 1, 1}));
}

TEST(DbusBlinkDataTest, ZeroStandsForTheDefaultsAndARequestDuringBlinkingWaitsForTheNextStep)
{
    DbusBlinkData b;
    EXPECT_EQ(b.apiVersion(), 1);
    QSignalSpy enable(&b, &DbusBlinkData::enableBlinking);
    QSignalSpy disable(&b, &DbusBlinkData::disableBlinking);
    // Nothing is blinking yet, so there is nothing to switch off and no signal is emitted.
    b.BlinkingOff();
    EXPECT_EQ(disable.size(), 0);
    b.BlinkingOn(0, 0);
    EXPECT_EQ(b.frequency(), 3000);
    EXPECT_EQ(b.duration(), 3000);
    EXPECT_EQ(enable.size(), 1);
    EXPECT_FALSE(b.isBlinking()); // only the blink steps change it
    // Takes the part of the blink steps, so that the next request meets blinking in progress.
    b.setBlinkingState(true);
    // The new values are stored at once, but instead of a second enable signal a pending restart
    // is noted. The duration -1 is kept as it is; only 0 was replaced by the default.
    b.BlinkingOn(1000, -1);
    EXPECT_EQ(enable.size(), 1);
    EXPECT_EQ(b.frequency(), 1000);
    EXPECT_EQ(b.duration(), -1);
    EXPECT_TRUE(b.takeRestartPending());
    // Taking the flag clears it, so one request leads to one restart.
    EXPECT_FALSE(b.takeRestartPending());
    b.BlinkingOff();
    EXPECT_EQ(disable.size(), 1);
}

} // namespace
