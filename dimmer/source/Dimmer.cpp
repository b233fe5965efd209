/*
 * Runs the display: it ties settings, key activity and timers to a state machine whose entry
 * handlers write the backlight. Setting changes and key events arrive as signals, trigger a
 * transition, and the state entered reads the current values again and applies them. Blinking runs
 * beside the machine on two timers and ends with restoreState, which makes the machine re-enter
 * its state and so put the brightness back. Every level passes through setBacklight, which holds
 * it back while the splash screen is up. The handlers must exist before createStateMachine, which
 * adds transitions for each of them, and their threads start after it.
 */
#include "Dimmer.h"

#include "Eventhandler.h"
#include "FileUtil.h"
#include "OxData.h"
#include "OxRoot.h"
#include "blink1adaptor.h"
#include "dimmer1adaptor.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalTransition>
#include <QTextStream>
#include <QThread>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kBlinkHigh = 100;
constexpr int kBlinkLow = 30;
// Turns a frequency in mHz into half a period in ms: 500000 / 3000 = 166 ms for 3 Hz.
constexpr int kHalfPeriodDividend = 500000;

// The first expiry of the screensaver timer can be brought forward for
// tests of the start-up timer (milliseconds); unset, it is the timeout. Taken
// only in an instrument root of the demo or the tests (OX_ROOT set): the
// instrument itself always starts with the configured timeout.
int startTimerOverrideMs()
{
    if (oxRoot().isEmpty())
        return -1;
    const char* text = std::getenv("OX_DIMMER_START_TIMER_MS");
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    // The whole text must be a number that fits the timer: "250" gives 250, while "250ms" stops at
    // the "m" and counts as unset. Zero is valid, so -1 stands for "no override".
    if (*end != '\0' || ms < 0 || ms > INT_MAX)
        return -1;
    return static_cast<int>(ms);
}

} // namespace

SignalSplitter::SignalSplitter(QObject* parent) : QObject(parent), TrackObject("splitter") {}

SignalSplitter::~SignalSplitter() = default;

void SignalSplitter::split(bool value)
{
    if (value)
        emit onTrue();
    else
        emit onFalse();
}

Dimmer::Dimmer(QCoreApplication* application, QDBusConnection bus, QObject* parent)
    : QObject(parent),
      TrackObject("dimmer"),
      mDimmerData(this),
      mBlinkData(this),
      mSplashFifo(oxPath(QStringLiteral("/mnt/.psplash/psplash_fifo"))),
      mGreenLed(oxPath(QStringLiteral("/opt/ox/oxdev/status_leds/green/brightness"))),
      mRedLed(oxPath(QStringLiteral("/opt/ox/oxdev/status_leds/red/brightness")))
{
    for (const QString& name : listBacklightDevices())
        mBacklights.push_back(std::make_unique<Backlight>(name));

    // A handler gets no parent, because Qt cannot move an object with a parent to another thread;
    // the destructor deletes it instead.
    for (const QString& name : listInputDevices()) {
        auto* thread = new QThread(this);
        thread->setObjectName(QStringLiteral("eh_") + name);
        connect(application, &QCoreApplication::aboutToQuit, thread, &QThread::quit);
        auto* handler = new Eventhandler(name);
        handler->moveToThread(thread);
        mHandlers.append(handler);
        mThreads.append(thread);
    }

    if (bus.registerService(QStringLiteral("ox.Screen1"))) {
        // The adaptors are attached to the data objects before these are registered, because
        // ExportAdaptors exports the adaptors found on them. The data objects own them as parents.
        // Without the service name none of this happens, busReady() stays false and the rest of
        // the set-up goes on.
        new DBusDimmer1Adaptor(&mDimmerData);
        new DBusBlink1Adaptor(&mBlinkData);
        mBusReady = true;
        if (!bus.registerObject(QStringLiteral("/ox/dimmer"), &mDimmerData, QDBusConnection::ExportAdaptors)) {
            TRACK_ERROR("Cannot register d-bus object /ox/dimmer");
            mBusReady = false;
        } else {
            TRACK_INFO("D-bus successfully registered /ox/dimmer");
        }
        if (!bus.registerObject(QStringLiteral("/ox/blink"), &mBlinkData, QDBusConnection::ExportAdaptors)) {
            TRACK_ERROR("Cannot register d-bus object /ox/blink");
            mBusReady = false;
        } else {
            TRACK_INFO("D-bus successfully registered /ox/blink");
        }
    }

    mLedsPresent = FileUtil::exists(mGreenLed) || FileUtil::exists(mRedLed);

    TRACK_INFO("Timer timeout " << mDimmerData.timeout() << " seconds");
    armScreensaverTimer(mDimmerData.timeout());
    // Starting a running timer restarts it, so an override replaces the interval just armed.
    // Entering timer-active later arms the configured timeout again.
    const int startOverride = startTimerOverrideMs();
    if (startOverride >= 0)
        mScreensaverTimer.start(startOverride);

    createStateMachine();
    // The machine enters its first state from the event loop, not within this call, so the
    // suspension set below already holds when that state writes its brightness.
    mMachine.start();

    for (QThread* thread : mThreads) {
        TRACK_INFO("Starting event handler...");
        thread->start(QThread::InheritPriority);
    }

    if (QFile::exists(mSplashFifo)) {
        TRACK_INFO("Enable suspend mode because of active PSPlash screen");
        connect(&mSplashWatcher, &QFileSystemWatcher::fileChanged, this, &Dimmer::splashFifoChanged);
        mSplashWatcher.addPath(mSplashFifo);
        mSuspended = true;
    }
}

// The handler threads must have ended before their handlers are deleted from this thread,
// otherwise a handler could still be processing an event. Timers and machine stop next, so nothing
// calls back into parts that are already gone.
Dimmer::~Dimmer()
{
    for (QThread* thread : mThreads) {
        TRACK_INFO("Waiting for threads...");
        if (thread->isRunning()) {
            thread->quit();
            thread->wait();
        }
    }
    mScreensaverTimer.stop();
    mBlinkTimer.stop();
    mBlinkDurationTimer.stop();
    mMachine.stop();
    mBacklights.clear();
    // Each handler stops and joins its reader before it goes.
    qDeleteAll(mHandlers);
    mHandlers.clear();
    qDeleteAll(mThreads);
    mThreads.clear();
    delete mSplitter;
    mSplitter = nullptr;
}

void Dimmer::armScreensaverTimer(int seconds)
{
    if (seconds < 0) {
        // Qt refuses negative intervals: nothing dims until a valid timeout.
        TRACK_WARN("Timeout " << seconds << " seconds is negative: the screensaver timer is not started");
        mScreensaverTimer.stop();
        return;
    }
    // Computed in 64 bits, since in an int the product overflows above 2147483 seconds. Longer
    // timeouts are capped at INT_MAX ms, about 24.8 days; 300 seconds give 300000 ms. A timeout of
    // 0 expires as soon as the event loop runs.
    const std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
    mScreensaverTimer.start(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

void Dimmer::setBacklight(int percent)
{
    if (mSuspended) {
        // Only the latest level is kept; splashFifoChanged writes it once the splash screen is
        // gone.
        mLastBrightness = percent;
        return;
    }
    for (auto& backlight : mBacklights)
        backlight->setBrightness(percent);
}

bool Dimmer::writeFile(const QString& path, const QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream stream(&file);
    stream << text;
    stream.flush();
    return true;
}

void Dimmer::dimBacklight()
{
    setBacklight(mDimmerData.dimBrightness());
}

void Dimmer::restoreBacklight()
{
    setBacklight(mDimmerData.normBrightness());
}

// Also runs when timer-active is re-entered from itself, which is how a key press or a changed
// timeout restarts the countdown.
void Dimmer::enterTimerActive()
{
    restoreBacklight();
    armScreensaverTimer(mDimmerData.timeout());
}

void Dimmer::enterScreensaverActive()
{
    dimBacklight();
    // Re-entered on a new dim brightness: the exit cleared the flag, but the
    // display is still dimmed.
    if (!mDimmerData.screensaverActive())
        mDimmerData.setScreensaverActiveNOTransition(true);
    emit mDimmerData.screenSaverIsActiveNow();
}

void Dimmer::enterPowerSaveActive()
{
    setBacklight(mDimmerData.usvBrightness());
    emit mDimmerData.powerSaveModeIsActiveNow();
}

void Dimmer::enableScreensaverActive()
{
    // Only an expiry in timer-active dims; the start timer running out with
    // the screensaver off must neither mark the display dimmed nor make the
    // handlers swallow the next key.
    if (!mTimerActive->active()) {
        TRACK_INFO("Screensaver timer expired outside timer-active: nothing dims");
        return;
    }
    // The handlers live in other threads, so the call is queued and each sets its flag in its own
    // thread, without a lock. The slot is found by name at run time; renaming it would break this
    // without a compile error.
    for (Eventhandler* handler : mHandlers)
        QMetaObject::invokeMethod(handler, "screensaverActive", Qt::QueuedConnection);
    // Emits enableScreenSaver, which takes the machine from timer-active to the dimmed state.
    mDimmerData.setScreensaverActive(true);
}

// Runs on each exit from the dimmed state. The plain setter would also emit disableScreenSaver and
// so request another transition while one is under way.
void Dimmer::disableScreensaverActive()
{
    mDimmerData.setScreensaverActiveNOTransition(false);
}

// Builds two top-level branches, mMain (disabled, or enabled with timer-active and dimmed below
// it) and mPowerSave, plus mRestore as a stop on the way back after blinking. The states belong to
// the machine through their parents.
void Dimmer::createStateMachine()
{
    mScreensaverTimer.setSingleShot(true);
    mBlinkDurationTimer.setSingleShot(true);

    const bool enabled = mDimmerData.enabled();
    TRACK_INFO("Dimmer is " << (enabled ? "enabled" : "disabled"));

    mMain = new QState(&mMachine);
    mDisabled = new QState(mMain);
    mEnabled = new QState(mMain);
    mTimerActive = new QState(mEnabled);
    mScreensaverActive = new QState(mEnabled);
    mPowerSave = new QState(&mMachine);
    mRestore = new QState(&mMachine);
    // Shallow history remembers only whether mMain was disabled or enabled. Returning to enabled
    // enters its initial state, timer-active, so a display that was dimmed before comes back at
    // normal brightness with a fresh countdown.
    mHistory = new QHistoryState(QHistoryState::ShallowHistory, mMain);
    mHistory->setDefaultState(mDisabled);
    mSplitter = new SignalSplitter(this);

    mMachine.setInitialState(mMain);
    mMain->setInitialState(enabled ? mEnabled : mDisabled);
    mEnabled->setInitialState(mTimerActive);

    connect(mDisabled, &QState::entered, this, &Dimmer::restoreBacklight);
    connect(mTimerActive, &QState::entered, this, &Dimmer::enterTimerActive);
    // Exit handlers run before entry handlers, so when timer-active re-enters itself the timer is
    // stopped first and then started anew. In the other states it stays stopped.
    connect(mTimerActive, &QState::exited, &mScreensaverTimer, &QTimer::stop);
    connect(mScreensaverActive, &QState::entered, this, &Dimmer::enterScreensaverActive);
    connect(mScreensaverActive, &QState::exited, this, &Dimmer::disableScreensaverActive);
    connect(mPowerSave, &QState::entered, this, &Dimmer::enterPowerSaveActive);

    connect(&mDimmerData, &DbusDimmerData::enabledChanged, mSplitter, &SignalSplitter::split);
    connect(&mScreensaverTimer, &QTimer::timeout, this, &Dimmer::enableScreensaverActive);

    DbusDimmerData* d = &mDimmerData;
    mDisabled->addTransition(mSplitter, &SignalSplitter::onTrue, mEnabled);
    mDisabled->addTransition(d, &DbusDimmerData::enablePowerSaveMode, mPowerSave);
    // A transition from a state to itself leaves and enters it again, and the entry handler then
    // writes the new level. The dimmed state has none for brightnessChanged, so a new normal
    // brightness shows only after waking.
    mDisabled->addTransition(d, &DbusDimmerData::brightnessChanged, mDisabled);
    mEnabled->addTransition(mSplitter, &SignalSplitter::onFalse, mDisabled);
    mEnabled->addTransition(d, &DbusDimmerData::enablePowerSaveMode, mPowerSave);
    mEnabled->addTransition(d, &DbusDimmerData::activityChanged, mTimerActive);
    mEnabled->addTransition(d, &DbusDimmerData::disableScreenSaver, mTimerActive);
    for (Eventhandler* handler : mHandlers) {
        mEnabled->addTransition(handler, &Eventhandler::activity, mTimerActive);
        // The machine prefers the inner state's own transition to its parent's, so in timer-active
        // a key re-enters that state alone. The transition on mEnabled serves the dimmed state,
        // where a key wakes the display.
        mTimerActive->addTransition(handler, &Eventhandler::activity, mTimerActive);
    }
    mTimerActive->addTransition(d, &DbusDimmerData::enableScreenSaver, mScreensaverActive);
    mTimerActive->addTransition(d, &DbusDimmerData::brightnessChanged, mTimerActive);
    mTimerActive->addTransition(d, &DbusDimmerData::timeoutChanged, mTimerActive);
    mScreensaverActive->addTransition(d, &DbusDimmerData::dimBrightnessChanged, mScreensaverActive);
    // Leaving mMain records the history, and entering mRestore at once triggers its own transition
    // to mHistory. The detour exists so that the entry handlers run again and overwrite the last
    // blink level.
    mMain->addTransition(this, &Dimmer::restoreState, mRestore);
    mRestore->addTransition(mRestore, &QState::entered, mHistory);

    connect(&mBlinkData, &DbusBlinkData::enableBlinking, this, &Dimmer::enterBlinkMode);
    connect(&mBlinkData, &DbusBlinkData::disableBlinking, this, &Dimmer::disableBlinkMode);
    connect(&mBlinkDurationTimer, &QTimer::timeout, this, &Dimmer::disableBlinkMode);
    connect(&mBlinkDurationTimer, &QTimer::timeout, &mBlinkTimer, &QTimer::stop);
    connect(&mBlinkTimer, &QTimer::timeout, this, &Dimmer::blinkBacklight);

    // Power save has no transition for keys, the screensaver or the enabled switch: it ends only
    // through these two signals.
    mPowerSave->addTransition(d, &DbusDimmerData::disablePowerSaveModeGOTOEnabled, mEnabled);
    mPowerSave->addTransition(d, &DbusDimmerData::disablePowerSaveModeGOTODisabled, mDisabled);
    mPowerSave->addTransition(d, &DbusDimmerData::usvBrightnessChanged, mPowerSave);
}

void Dimmer::enterBlinkMode()
{
    // Set first, so that a BlinkingOn from now on marks a restart instead of starting a second
    // blinking. With a negative duration no end timer runs and blinking lasts until BlinkingOff.
    mBlinkData.setBlinkingState(true);
    if (mBlinkData.duration() > 0)
        mBlinkDurationTimer.start(mBlinkData.duration());
    mBlinkTimer.start(kHalfPeriodDividend / mBlinkData.frequency());
}

// One half period per call. mBlinkPhase says what comes next: true for the bright step with the
// LEDs on, false for the dark one.
void Dimmer::blinkBacklight()
{
    if (mBlinkPhase) {
        setBacklight(kBlinkHigh);
        if (mLedsPresent) {
            writeFile(mGreenLed, mLedOn);
            writeFile(mRedLed, mLedOn);
        }
        mBlinkPhase = false;
    } else {
        setBacklight(kBlinkLow);
        if (mLedsPresent) {
            writeFile(mGreenLed, mLedOff);
            writeFile(mRedLed, mLedOff);
        }
        mBlinkPhase = true;
    }
    // A request made during blinking takes effect here, after the current step, so the old half
    // period is completed before the new frequency applies.
    if (mBlinkData.takeRestartPending()) {
        const int duration = mBlinkData.duration();
        if (duration < 1)
            mBlinkDurationTimer.stop();
        else
            mBlinkDurationTimer.start(duration); // counts the new duration from now
        mBlinkTimer.start(kHalfPeriodDividend / mBlinkData.frequency());
    }
}

// Reached from BlinkingOff as well as from the duration timer, so it stops both timers itself.
// Resetting the phase makes the next blinking begin with the bright step, and the LEDs are left
// green on, red off.
void Dimmer::disableBlinkMode()
{
    mBlinkTimer.stop();
    mBlinkDurationTimer.stop();
    mBlinkPhase = true;
    if (mLedsPresent) {
        writeFile(mGreenLed, mLedOn);
        writeFile(mRedLed, mLedOff);
    }
    // A request that came after the last step belongs to the blinking that
    // just ended, not to the next one.
    mBlinkData.clearRestartPending();
    mBlinkData.setBlinkingState(false);
    emit restoreState();
}

void Dimmer::splashFifoChanged()
{
    // The watcher also reports changes to a file that still exists; only its disappearance ends
    // the suspension.
    if (QFile::exists(mSplashFifo))
        return;
    TRACK_INFO("Turn off suspend mode and restore last brithness level");
    mSplashWatcher.removePath(mSplashFifo);
    disconnect(&mSplashWatcher, &QFileSystemWatcher::fileChanged, this, &Dimmer::splashFifoChanged);
    // Must come before setBacklight, which would otherwise just store the level again.
    mSuspended = false;
    setBacklight(mLastBrightness);
}

// Fetches each setting separately: one that cannot be read is logged and one with an index out of
// range is ignored, and both leave the present value in place. The values go through the ordinary
// setters, so a change reaches the state machine just like a bus write.
void Dimmer::readConfig()
{
    oxdata::OxData* store = oxdata::OxData::getInstance(true);
    int value = 0;
    if (store->getValue(QByteArrayLiteral("display.display.screenSaver"), &value, true)) {
        mDimmerData.setEnabled(value == 1);
        TRACK_INFO((value == 1 ? "ScreenSaver is enabled" : "ScreenSaver is disabled"));
    } else {
        TRACK_ERROR("Can't get 'display.display.screenSaver' config parameter");
    }
    if (store->getValue(QByteArrayLiteral("display.display.brightness"), &value, true)) {
        if (value >= 0 && value <= 10)
            mDimmerData.setBrightness(mLevels[value]);
    } else {
        TRACK_ERROR("Can't get 'display.display.brightness' config parameter");
    }
    if (store->getValue(QByteArrayLiteral("display.display.brightnessSaver"), &value, true)) {
        if (value >= 0 && value <= 10)
            mDimmerData.setDimBrightness(mLevels[value]);
    } else {
        TRACK_ERROR("Can't get 'display.display.brightnessSaver' config parameter");
    }
    if (store->getValue(QByteArrayLiteral("display.display.timeout"), &value, true)) {
        if (value >= 0 && value <= 3)
            mDimmerData.setTimeout(mLevels[11 + value]);
    } else {
        TRACK_ERROR("Can't get 'display.display.timeout' config parameter");
    }
}
