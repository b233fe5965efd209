/*
 * Turns a value into a delayed on/off state: limit picks the wanted state from the thresholds, and
 * setState applies it once the countdown loaded by reload has run out.
 */
#include "Limit.h"

Limit::~Limit() = default;

void Limit::config(float first, float second, unsigned int delayToTrue, unsigned int delayToFalse, bool enabled)
{
    mFirst = first;
    mSecond = second;
    mDelayToTrue = delayToTrue;
    mDelayToFalse = delayToFalse;
    mEnabled = enabled;
    reload();
}

void Limit::reload()
{
    mDelayCounter = mState ? mDelayToFalse : mDelayToTrue;
}

bool Limit::limit(float x)
{
    if (!mEnabled) {
        return false;
    }
    bool wanted = mState;
    if (mFirst < mSecond) {
        if (x < mFirst) {
            wanted = true;
        } else if (x > mSecond) {
            wanted = false;
        }
    } else {
        if (x > mFirst) {
            wanted = true;
        } else if (x < mSecond) {
            wanted = false;
        }
    }
    setState(wanted, true);
    return mState;
}

void Limit::setState(bool wanted, bool delayed)
{
    if (wanted == mState) {
        // A step that agrees with the state restarts the full delay.
        reload();
        return;
    }
    // With a delay of 2, two steps count down to 0 and the third switches.
    if (delayed && mDelayCounter > 0) {
        --mDelayCounter;
        return;
    }
    mState = wanted;
    reload();
}
