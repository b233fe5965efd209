#pragma once
// First-order smoothing of a slowly changing reading (the temperature
// module's), with optional rejection of single spikes: an input that jumps
// out of the tolerance band around the previous raw input is replaced by the
// last accepted input, at most a given number of times in a row, so that a
// real step still gets through after that many readings.

#include <cstdint>

class Filter
{
public:
    Filter(float factor, bool reject, float relativeTolerance, float absoluteTolerance, unsigned int maxRejections);
    virtual ~Filter();

    // Filters x in place: x becomes the new output. The first value
    // initialises the filter and passes unchanged.
    void filter(float& x);
    // The filter continues from v as if v had been its last input and output.
    void setOut(float v);

    float getOut() const { return mOut; }
    unsigned int getRejectCount() const { return mRejectCount; }

private:
    float mAccepted = 0.0f;
    float mPrevious = 0.0f;
    float mOut = 0.0f;
    float mFactor;
    bool mReject;
    float mRelativeTolerance;
    float mAbsoluteTolerance;
    std::uint32_t mMaxRejections;
    std::uint32_t mRejectCount = 0;
    bool mFirst = true;
};
