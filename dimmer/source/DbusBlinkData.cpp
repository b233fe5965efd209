/*
 * Keeps the parameters of the latest blink request and turns bus calls into signals for the object
 * that does the blinking. That object reports back through setBlinkingState, and this flag decides
 * whether BlinkingOn starts a blinking or marks a restart to be fetched with takeRestartPending.
 */
#include "DbusBlinkData.h"

namespace {
constexpr ushort kDefaultFrequency = 3000;
constexpr int kDefaultDuration = 3000;
} // namespace

DbusBlinkData::DbusBlinkData(QObject* parent) : QObject(parent), TrackObject("BlinkData") {}

DbusBlinkData::~DbusBlinkData() = default;

void DbusBlinkData::setBlinkingState(bool value)
{
    TRACK_INFO("setBlinkingState(" << (value ? 1 : 0) << ")");
    mIsBlinking = value;
}

bool DbusBlinkData::takeRestartPending()
{
    const bool pending = mRestartPending;
    mRestartPending = false;
    return pending;
}

void DbusBlinkData::BlinkingOff()
{
    TRACK_INFO("BlinkingOff");
    if (mIsBlinking)
        emit disableBlinking();
}

void DbusBlinkData::BlinkingOn(ushort frequency, int duration)
{
    TRACK_INFO("BlinkingOn(frequency=" << frequency << ",duration=" << duration << ")");
    // Both values are stored before the signal, since its receiver reads them back. Zero selects
    // the default, which also keeps the frequency usable as a divisor; a negative duration is kept
    // as it is.
    mFrequency = frequency == 0 ? kDefaultFrequency : frequency;
    mDuration = duration == 0 ? kDefaultDuration : duration;
    if (mIsBlinking)
        mRestartPending = true;
    else
        emit enableBlinking();
}
