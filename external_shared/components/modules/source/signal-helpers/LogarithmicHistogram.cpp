/*
 * Sorts values into logarithmic classes and reads percentile levels back from the counts.
 * updateHistogram fills the current histogram and accumulate adds it to the aggregated one, whose
 * counts can go through calculateProbabilityValues and then calculatePst. Those last two steps are
 * static and keep no state. Levels are found as positions on the class axis and become values only
 * at the end.
 */
#include "LogarithmicHistogram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

std::array<float, LogarithmicHistogram::kClasses> makeTable()
{
    std::array<float, LogarithmicHistogram::kClasses> t {};
    for (int k = 0; k < LogarithmicHistogram::kClasses; ++k) {
        // Six significant digits, as the bounds of the flickermeter's table.
        const double bound = std::pow(10.0, 11.0 * k / 512.0 - 2.5);
        // For k = 0 the bound is 10^-2.5, its log10 floors to -3 and the scale is 10^8, so
        // 316227.77 rounds to 316228 and the entry is 0.00316228.
        const double scale = std::pow(10.0, 5 - static_cast<int>(std::floor(std::log10(bound))));
        t[static_cast<std::size_t>(k)] = static_cast<float>(std::round(bound * scale) / scale);
    }
    return t;
}

// The three constants restate the bound formula: 2.5 x 512 / 11, 11 / 512 and 512 / (11 ln 10).
// They must change together with makeTable.
constexpr float kClassOffset = 116.36363f; // class of the value 1
constexpr float kLog10PerClass = 0.021484375f;
constexpr float kClassesPerLn = 20.214436f;
// sPercentiles as fractions of the values.
constexpr float kFractions[LogarithmicHistogram::kPercentiles] = {0.001f, 0.007f, 0.01f, 0.015f, 0.022f,
                                                                  0.03f,  0.04f,  0.06f, 0.08f,  0.10f,
                                                                  0.13f,  0.17f,  0.30f, 0.50f,  0.80f};

} // namespace

const float LogarithmicHistogram::sPercentiles[kPercentiles] = {0.1f, 0.7f, 1.0f, 1.5f, 2.2f, 3.0f, 4.0f, 6.0f,
                                                               8.0f, 10.0f, 13.0f, 17.0f, 30.0f, 50.0f, 80.0f};

const std::array<float, LogarithmicHistogram::kClasses> LogarithmicHistogram::sLogTable = makeTable();

LogarithmicHistogram::LogarithmicHistogram()
{
    resetHistogram();
    resetAgregatedHistogram();
}

LogarithmicHistogram::~LogarithmicHistogram() = default;

void LogarithmicHistogram::resetHistogram()
{
    std::memset(mHistogram, 0, sizeof(mHistogram));
}

void LogarithmicHistogram::resetAgregatedHistogram()
{
    std::memset(mAggregated, 0, sizeof(mAggregated));
}

int LogarithmicHistogram::classOf(float value)
{
    if (!(value > 0.00316228f)) { // also NaN
        return 0;
    }
    // The last bound at or below the value.
    const auto it = std::upper_bound(sLogTable.begin(), sLogTable.end(), value);
    // The value 1 lies between bound 116 (about 0.982) and bound 117 (about 1.032), so it gets
    // class 116.
    const long k = static_cast<long>(it - sLogTable.begin()) - 1;
    return static_cast<int>(std::clamp<long>(k, 0, kClasses - 1));
}

void LogarithmicHistogram::updateHistogram(const float* values, unsigned int n)
{
    resetHistogram();
    for (unsigned int i = 0; i < n; ++i) {
        ++mHistogram[classOf(values[i])];
    }
}

void LogarithmicHistogram::accumulate()
{
    for (int k = 0; k < kClasses; ++k) {
        // The current histogram is left as it is, so a second call without a new updateHistogram
        // counts the same values twice.
        mAggregated[k] += mHistogram[k];
    }
}

float LogarithmicHistogram::get_max_pinst(unsigned int n, const float* values)
{
    float m = values[0];
    for (unsigned int i = 1; i < n; ++i) {
        m = std::max(m, values[i]);
    }
    return std::min(m, 1000.0f);
}

float LogarithmicHistogram::classPosition(float value)
{
    return kClassOffset + kClassesPerLn * std::log(value);
}

float LogarithmicHistogram::valueOfPosition(float position)
{
    return std::pow(10.0f, (position - kClassOffset) * kLog10PerClass);
}

void LogarithmicHistogram::calculateProbabilityValues(const std::uint32_t* counts, unsigned int numClasses,
                                                      float total, float* out, float xMax)
{
    numClasses = std::min<unsigned int>(numClasses, kClasses);
    double sum = 0.0;
    for (unsigned int k = 0; k < numClasses; ++k) {
        sum += counts[k];
    }
    if (!(total > 0.0f)) {
        total = static_cast<float>(sum);
    }
    if (sum <= 0.0 || !(total > 0.0f)) {
        std::fill(out, out + kPercentiles, 0.0f);
        // Returns true zeros; converting position 0 would give about 0.00316 instead.
        return;
    }
    float targets[kPercentiles];
    float x[kPercentiles];
    for (int i = 0; i < kPercentiles; ++i) {
        targets[i] = total * kFractions[i];
        x[i] = 0.0f;
    }
    // Walk down from the top class with C = the values in class k and
    // above, n the count of class k and above the count of class k + 1.
    int next = 0;
    double countAbove = 0.0; // C_{k+1}
    double nAbove = 0.0;     // n_{k+1}
    for (int k = static_cast<int>(numClasses) - 1; k >= 0 && next < kPercentiles; --k) {
        const double n = counts[k];
        const double c = countAbove + n;
        // The fractions ascend, so one walk serves them all, and several targets may fall into the
        // same class.
        while (next < kPercentiles && c >= static_cast<double>(targets[next])) {
            const double t = targets[next];
            double position = 0.0;
            if (n == nAbove) {
                position = n > 0.0 ? (k + 1.0) - (t - countAbove) / n : k + 1.0;
            } else {
                // The density is n at the class centre and the mean of n and nAbove at the upper
                // edge. With n = 3, nAbove = 1, countAbove = 1 and t = 2.25, b is -4 and d is 9,
                // so the position is k + 0.5.
                const double b = (nAbove - 3.0 * n) / 2.0;
                // For a target inside this class the exact term is not negative, so the maximum
                // only absorbs rounding before the root.
                const double d = std::max(0.0, b * b + 2.0 * (n - nAbove) * (t - c));
                position = k - (b + std::sqrt(d)) / (n - nAbove);
            }
            x[next] = std::min(static_cast<float>(position), xMax);
            ++next;
        }
        countAbove = c;
        nAbove = n;
    }
    for (int i = 0; i < kPercentiles; ++i) {
        out[i] = valueOfPosition(x[i]);
    }
}

float LogarithmicHistogram::calculatePst(const float* p)
{
    // Each group's mean is folded into its weights. If all 15 levels are 1, the sum is 0.5096 and
    // the result about 0.714.
    const float s = 0.0314f * p[0] + 0.0175f * (p[1] + p[2] + p[3]) + 0.0219f * (p[4] + p[5] + p[6]) +
                    0.056f * (p[7] + p[8] + p[9] + p[10] + p[11]) + 0.026666667f * (p[12] + p[13] + p[14]);
    return sqrtf(s);
}
