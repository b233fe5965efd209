/*
 * Derives primary limits from two secondary limits and one factor; each setter recomputes both, so
 * the setters may be called in either order.
 */
#include "ZeroPointSuppression.h"

void ZeroPointSuppression::setLimits(float voltageLimit, float currentLimit)
{
    mVoltageLimit = voltageLimit;
    mCurrentLimit = currentLimit;
    calulatePrimryCurrentLimits();
}

void ZeroPointSuppression::setScaleFactor(float factor)
{
    mScaleFactor = factor;
    calulatePrimryCurrentLimits();
}

void ZeroPointSuppression::calulatePrimryCurrentLimits()
{
    mPrimaryVoltageLimit = mVoltageLimit * mScaleFactor;
    mPrimaryCurrentLimit = mCurrentLimit * mScaleFactor;
}

bool ZeroPointSuppression::isSuppressionActive(float u, float i) const
{
    // A NaN in u or i compares false and leaves suppression off.
    return u <= mPrimaryVoltageLimit && i <= mPrimaryCurrentLimit;
}
