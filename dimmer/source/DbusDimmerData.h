/*
 * Declares the settings object that the bus side writes and the dimming state machine listens to.
 * Property writes go through the same setters as internal calls, so clamping and change detection
 * apply to both. The "Changed" signals report a stored value, while the enable and disable signals
 * request a transition.
 */
#pragma once
// The state behind the bus object "/ox/dimmer" (interface "ox.Dimmer1"):
// the brightness settings in percent, the screensaver timeout in seconds and
// the switches. Its signals drive the dimming state machine of the Dimmer.

#include "TrackObject.h"

#include <QObject>

class DbusDimmerData : public QObject, public TrackObject
{
    Q_OBJECT
    Q_PROPERTY(int NormBrightness READ normBrightness WRITE setBrightness)
    Q_PROPERTY(int DimBrightness READ dimBrightness WRITE setDimBrightness)
    Q_PROPERTY(int USVBrightness READ usvBrightness WRITE setUSVBrightness)
    Q_PROPERTY(int Timeout READ timeout WRITE setTimeout)
    Q_PROPERTY(bool Enabled READ enabled WRITE setEnabled)
    Q_PROPERTY(bool Activity READ activity WRITE setActivity)
    Q_PROPERTY(bool ScreensaverActive READ screensaverActive WRITE setScreensaverActive)
    Q_PROPERTY(bool EnablePowerSaveMode READ powerSaveModeActive WRITE setPowerSaveModeActive)

public:
    explicit DbusDimmerData(QObject* parent = nullptr);
    ~DbusDimmerData() override;

    int step() const { return mStep; }
    int normBrightness() const { return mNormBrightness; }
    int dimBrightness() const { return mDimBrightness; }
    int usvBrightness() const { return mUsvBrightness; }
    int timeout() const { return mTimeout; }
    bool enabled() const { return mEnabled; }
    bool activity() const { return mActivity; }
    bool screensaverActive() const { return mScreensaverActive; }
    bool powerSaveModeActive() const { return mPowerSaveModeActive; }

signals:
    void brightnessChanged(int value);
    void dimBrightnessChanged(int value);
    void usvBrightnessChanged(int value);
    void timeoutChanged(int value);
    void enabledChanged(bool value);
    void activityChanged(bool value);
    void screensaverActiveChanged(bool value);
    void powerSaveModeActiveChanged(bool value);
    void enableScreenSaver();
    void disableScreenSaver();
    void enablePowerSaveMode();
    // Two signals rather than one with an argument, because a state transition is tied to a
    // signal; the setter picks one by the enabled switch.
    void disablePowerSaveModeGOTOEnabled();
    void disablePowerSaveModeGOTODisabled();
    // Sent when the machine has entered the dimmed state, unlike enableScreenSaver, which asks for
    // that state. It is repeated when the state is re-entered.
    void screenSaverIsActiveNow();
    // The same for power save, so a new power save brightness sends it again.
    void powerSaveModeIsActiveNow();

public slots:
    void setBrightness(int value);
    void setDimBrightness(int value);
    void setUSVBrightness(int value);
    void setTimeout(int value);
    void setEnabled(bool value);
    void setActivity(bool value);
    void setScreensaverActive(bool value);
    void setScreensaverActiveNOTransition(bool value);
    void setPowerSaveModeActive(bool value);
    int StepDown();
    int StepUp();

private:
    // Percentage points that StepUp and StepDown add or subtract.
    const int mStep = 10;
    int mNormBrightness = 80;
    int mDimBrightness = 20;
    int mUsvBrightness = 30;
    int mTimeout = 300;
    // Off until the configuration or a bus client switches it on; until then the machine starts in
    // its disabled state.
    bool mEnabled = false;
    bool mActivity = false;
    bool mScreensaverActive = false;
    bool mPowerSaveModeActive = false;
};
