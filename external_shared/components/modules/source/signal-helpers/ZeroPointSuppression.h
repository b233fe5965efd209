#pragma once
// Limits below which a voltage and a current count as zero, given on the
// secondary side and scaled to primary values by the transformer factor.

class ZeroPointSuppression
{
public:
    void setLimits(float voltageLimit, float currentLimit);
    void setScaleFactor(float factor);
    void calulatePrimryCurrentLimits();
    // True when both values are at most their primary limits.
    bool isSuppressionActive(float u, float i) const;

    float getPrimaryVoltageLimit() const { return mPrimaryVoltageLimit; }
    float getPrimaryCurrentLimit() const { return mPrimaryCurrentLimit; }

private:
    float mScaleFactor = 1.0f;
    float mVoltageLimit = 0.0f;
    float mCurrentLimit = 0.0f;
    float mPrimaryVoltageLimit = 0.0f;
    float mPrimaryCurrentLimit = 0.0f;
};
