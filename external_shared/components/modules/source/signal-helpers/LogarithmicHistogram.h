#pragma once
// Classifier of instantaneous flicker values into 256 logarithmic classes
// (class k starts at 10^(11 k / 512 - 2.5), from 0.00316 to 951.7), their
// accumulation over an observation period, the percentile levels of the
// accumulated classes and the short-term flicker severity Pst of
// IEC 61000-4-15 from them. The class bounds are kept rounded to six
// significant digits.

#include <array>
#include <cstdint>
#include <limits>

class LogarithmicHistogram
{
public:
    static constexpr int kClasses = 256;
    static constexpr int kPercentiles = 15;
    // Exceedance percentages of the Pst evaluation, in the order
    // calculatePst expects them.
    static const float sPercentiles[kPercentiles];
    static const std::array<float, kClasses> sLogTable;

    LogarithmicHistogram();
    virtual ~LogarithmicHistogram();

    void resetHistogram();
    void resetAgregatedHistogram();
    // Classifies n values into the current histogram (cleared first).
    void updateHistogram(const float* values, unsigned int n);
    // Adds the current histogram to the aggregated one.
    void accumulate();
    // The largest of the first n values (at least one is read), at most 1000.
    static float get_max_pinst(unsigned int n, const float* values);

    // The 15 percentile levels (sPercentiles) of a histogram of numClasses
    // counts that holds `total` values: level i is the one that
    // total x sPercentiles[i] / 100 of the values exceed. Walking down from
    // the top class, the level is placed inside the class where the counts
    // reach that share, taking the density across the class to change
    // linearly from the class above to this one (uniform when both hold the
    // same count), and capped at the class position xMax (the position of
    // the largest value, when the caller knows it). A total of 0 or less is
    // taken from the counts; an empty histogram gives levels of 0, a share
    // never reached the level of class position 0.
    static void calculateProbabilityValues(const std::uint32_t* counts, unsigned int numClasses, float total,
                                           float* out, float xMax = std::numeric_limits<float>::infinity());
    // Class position of a value (x = k at the start of class k) and back.
    static float classPosition(float value);
    static float valueOfPosition(float position);
    // Pst of the 15 percentile levels.
    static float calculatePst(const float* p);

    // Class of one value (0 at or below the first bound).
    static int classOf(float value);

    const std::uint32_t* getHistogram() const { return mHistogram; }
    const std::uint32_t* getAgregatedHistogram() const { return mAggregated; }

private:
    std::uint32_t mHistogram[kClasses];
    std::uint32_t mAggregated[kClasses];
    std::uint32_t mWord0 = 0;
    std::uint32_t mWord1 = 3;
};
