#include "Filter.h"

#include <cmath>

Filter::Filter(float factor, bool reject, float relativeTolerance, float absoluteTolerance, unsigned int maxRejections)
    : mFactor(factor),
      mReject(reject),
      mRelativeTolerance(relativeTolerance),
      mAbsoluteTolerance(absoluteTolerance),
      mMaxRejections(maxRejections)
{
}

Filter::~Filter() = default;

void Filter::filter(float& x)
{
    if (mFirst) {
        mAccepted = mPrevious = mOut = x;
        mFirst = false;
        return;
    }
    if (mReject) {
        const float band = std::fabs(mPrevious * mRelativeTolerance) + mAbsoluteTolerance;
        if (std::fabs(x - mPrevious) < band) {
            mAccepted = x;
            mRejectCount = 0;
        } else if (mRejectCount < mMaxRejections) {
            // A spike: keep the last accepted input for this step.
            ++mRejectCount;
        } else {
            // Out of band too often in a row: a real change. The count stays
            // until an in-band input resets it.
            mAccepted = x;
        }
    } else {
        mAccepted = x;
    }
    // The band follows the raw input, so a step is in band with its successor.
    mPrevious = x;
    mOut = mFactor * mAccepted + (1.0f - mFactor) * mOut;
    x = mOut;
}

void Filter::setOut(float v)
{
    mOut = v;
    mPrevious = v;
    mFirst = false;
}
