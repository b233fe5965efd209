/*
 * Holds the dimmer settings and reports their changes as signals. The brightness setters clamp to
 * 0..100, drop a value equal to the stored one, store the new one and only then emit, so a
 * directly connected receiver already reads the new value. The screensaver and power save switches
 * emit a second signal after the change notice, and that one moves the state machine.
 */
#include "DbusDimmerData.h"

#include <QDebug>

#include <algorithm>

namespace {
int clampPercent(int value)
{
    return std::clamp(value, 0, 100);
}
const char* boolText(bool value)
{
    return value ? "true" : "false";
}
} // namespace

DbusDimmerData::DbusDimmerData(QObject* parent) : QObject(parent), TrackObject("DimmerData") {}

DbusDimmerData::~DbusDimmerData() = default;

void DbusDimmerData::setBrightness(int value)
{
    TRACK_INFO("setBrightness(" << value << ")");
    value = clampPercent(value);
    if (value == mNormBrightness)
        return;
    mNormBrightness = value;
    emit brightnessChanged(value);
}

void DbusDimmerData::setDimBrightness(int value)
{
    TRACK_INFO("setDimBrightness(" << value << ")");
    value = clampPercent(value);
    if (value == mDimBrightness)
        return;
    mDimBrightness = value;
    emit dimBrightnessChanged(value);
}

void DbusDimmerData::setUSVBrightness(int value)
{
    TRACK_INFO("setUSVBrightness(" << value << ")");
    value = clampPercent(value);
    if (value == mUsvBrightness)
        return;
    mUsvBrightness = value;
    emit usvBrightnessChanged(value);
}

void DbusDimmerData::setTimeout(int value)
{
    TRACK_INFO("setTimeout(" << value << ")");
    // A negative timeout is kept as given (it arms no timer); the next write
    // compares against 0, so writing 0 afterwards leaves 0 without a change.
    if (mTimeout < 0)
        mTimeout = 0;
    if (value == mTimeout)
        return;
    mTimeout = value;
    emit timeoutChanged(value);
}

void DbusDimmerData::setEnabled(bool value)
{
    TRACK_INFO("setEnabled(" << (value ? 1 : 0) << ")");
    if (value == mEnabled)
        return;
    mEnabled = value;
    emit enabledChanged(value);
}

void DbusDimmerData::setActivity(bool value)
{
    // There is no comparison with the old value here: writing true twice signals twice, so each
    // write counts as fresh activity.
    qDebug() << "Activity";
    mActivity = value;
    emit activityChanged(value);
}

void DbusDimmerData::setScreensaverActive(bool value)
{
    if (value == mScreensaverActive)
        return;
    qDebug() << "set Screensaver Active" << boolText(value);
    mScreensaverActive = value;
    emit screensaverActiveChanged(value);
    if (value)
        emit enableScreenSaver();
    else
        emit disableScreenSaver();
}

// For the state machine's own entry and exit handlers: it updates the property and announces the
// change but requests no transition, because the machine is already making it.
void DbusDimmerData::setScreensaverActiveNOTransition(bool value)
{
    qDebug() << "set Screensaver Active Transition" << boolText(value);
    mScreensaverActive = value;
    emit screensaverActiveChanged(value);
}

void DbusDimmerData::setPowerSaveModeActive(bool value)
{
    if (value == mPowerSaveModeActive)
        return;
    qDebug() << "set PowersaveMode " << boolText(value);
    mPowerSaveModeActive = value;
    emit powerSaveModeActiveChanged(value);
    if (value)
        emit enablePowerSaveMode();
    else if (mEnabled)
        emit disablePowerSaveModeGOTOEnabled();
    else
        emit disablePowerSaveModeGOTODisabled();
}

int DbusDimmerData::StepDown()
{
    // The setter clamps the result: from 5 a step down asks for -5 and stores 0. The return value
    // is the level actually stored.
    setBrightness(mNormBrightness - mStep);
    return mNormBrightness;
}

int DbusDimmerData::StepUp()
{
    // Likewise capped at the top: from 95 a step up asks for 105 and stores 100, and a further
    // step changes and signals nothing.
    setBrightness(mNormBrightness + mStep);
    return mNormBrightness;
}
