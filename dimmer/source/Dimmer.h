#pragma once
// The display service's central object: the two bus objects and their
// state, the backlight devices, one key-input handler per input device in a
// thread of its own, the status LEDs, and the state machine that decides
// which brightness the backlight shows (normal, dimmed by the screensaver,
// power save), with blinking on top of it. All backlight writes wait while
// the boot splash screen is shown.

#include "Backlight.h"
#include "DbusBlinkData.h"
#include "DbusDimmerData.h"
#include "TrackObject.h"

#include <QDBusConnection>
#include <QFileSystemWatcher>
#include <QHistoryState>
#include <QList>
#include <QObject>
#include <QState>
#include <QStateMachine>
#include <QTimer>

#include <memory>
#include <vector>

class QCoreApplication;
class QThread;
class Eventhandler;

// Turns a bool into two parameterless signals that can drive transitions.
class SignalSplitter : public QObject, public TrackObject
{
    Q_OBJECT
public:
    explicit SignalSplitter(QObject* parent = nullptr);
    ~SignalSplitter() override;
signals:
    void onTrue();
    void onFalse();
public slots:
    void split(bool value);
};

class Dimmer : public QObject, public TrackObject
{
    Q_OBJECT

public:
    Dimmer(QCoreApplication* application, QDBusConnection bus, QObject* parent = nullptr);
    ~Dimmer() override;

    bool busReady() const { return mBusReady; }
    void setBacklight(int percent);
    static bool writeFile(const QString& path, const QString& text);

    DbusDimmerData* dimmerData() { return &mDimmerData; }
    DbusBlinkData* blinkData() { return &mBlinkData; }
    // The blink timer's half period (ms) and whether the timers run.
    int blinkInterval() const { return mBlinkTimer.interval(); }
    bool blinkTimerRunning() const { return mBlinkTimer.isActive(); }
    bool blinkDurationRunning() const { return mBlinkDurationTimer.isActive(); }
    bool suspended() const { return mSuspended; }

signals:
    void restoreState();

public slots:
    void dimBacklight();
    void restoreBacklight();
    void enterTimerActive();
    void enterScreensaverActive();
    void enterPowerSaveActive();
    void enableScreensaverActive();
    void disableScreensaverActive();
    void enterBlinkMode();
    void disableBlinkMode();
    void blinkBacklight();
    void splashFifoChanged();
    void readConfig();

private:
    void createStateMachine();
    // Starts the screensaver timer for that many seconds; a negative
    // timeout arms nothing.
    void armScreensaverTimer(int seconds);

    std::vector<std::unique_ptr<Backlight>> mBacklights;
    QList<Eventhandler*> mHandlers;
    QList<QThread*> mThreads;
    DbusDimmerData mDimmerData;
    DbusBlinkData mBlinkData;
    bool mBusReady = false;
    QFileSystemWatcher mSplashWatcher;
    QString mSplashFifo;
    bool mSuspended = false;
    int mLastBrightness = 0;
    QTimer mScreensaverTimer;
    QTimer mBlinkDurationTimer;
    QTimer mBlinkTimer;
    QStateMachine mMachine;
    QState* mMain = nullptr;
    QState* mDisabled = nullptr;
    QState* mEnabled = nullptr;
    QState* mTimerActive = nullptr;
    QState* mScreensaverActive = nullptr;
    QState* mPowerSave = nullptr;
    QState* mRestore = nullptr;
    QHistoryState* mHistory = nullptr;
    SignalSplitter* mSplitter = nullptr;
    bool mBlinkPhase = true;
    bool mLedsPresent = true;
    QString mGreenLed;
    QString mRedLed;
    const QString mLedOn = QStringLiteral("1");
    const QString mLedOff = QStringLiteral("0");
    int mLevels[15] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 300, 600, 900, 1200};
};
