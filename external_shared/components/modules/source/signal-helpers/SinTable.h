#pragma once
// A sine table of one period in n steps with an extra quarter period behind
// it, so that entry k + n/4 is the cosine of step k.

#include <vector>

class SinTable
{
public:
    SinTable();
    virtual ~SinTable();

    // n steps per period (n > 0); n + n/4 entries, entry k = sin(2 pi k / n).
    void configNumSteps(int n);

    int getNumSteps() const { return mSteps; }
    int getQuarter() const { return mQuarter; }
    int size() const { return static_cast<int>(mTable.size()); }
    // Step k of one period, 0 <= k < n. A step outside the period is a
    // caller's fault: it answers 0 instead of reading past the table.
    float getSin(int k) const { return inPeriod(k) ? mTable[static_cast<std::size_t>(k)] : 0.0f; }
    float getCos(int k) const { return inPeriod(k) ? mTable[static_cast<std::size_t>(k + mQuarter)] : 0.0f; }
    bool inPeriod(int k) const { return k >= 0 && k < mSteps; }
    const float* data() const { return mTable.data(); }

private:
    int mSteps = 0;
    int mQuarter = 0;
    std::vector<float> mTable;
};
