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
        t[static_cast<std::size_t>(k)] = static_cast<float>(std::pow(10.0, 11.0 * k / 512.0 - 2.5));
    }
    return t;
}

constexpr float kClassOffset = 116.36363f; // class of the value 1
constexpr float kLog10PerClass = 0.021484375f;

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
        mAggregated[k] += mHistogram[k];
    }
}

float LogarithmicHistogram::get_max_pinst(unsigned int n, const float* values) const
{
    float m = values[0];
    for (unsigned int i = 1; i < n; ++i) {
        m = std::max(m, values[i]);
    }
    return std::min(m, 1000.0f);
}

void LogarithmicHistogram::calculateProbabilityValues(const std::uint32_t* counts, unsigned int numClasses,
                                                      float total, float* out) const
{
    numClasses = std::min<unsigned int>(numClasses, kClasses);
    double sum = 0.0;
    for (unsigned int k = 0; k < numClasses; ++k) {
        sum += counts[k];
    }
    if (!(total > 0.0f)) {
        total = static_cast<float>(sum);
    }
    for (int p = 0; p < kPercentiles; ++p) {
        out[p] = 0.0f;
        if (sum <= 0.0) {
            continue;
        }
        // Walk down from the highest class until the counts above reach
        // the share; the level lies in that class.
        const double wanted = static_cast<double>(total) * sPercentiles[p] / 100.0;
        double above = 0.0;
        int k = static_cast<int>(numClasses) - 1;
        for (; k > 0; --k) {
            if (above + counts[k] >= wanted) {
                break;
            }
            above += counts[k];
        }
        double fraction = counts[k] > 0 ? (wanted - above) / counts[k] : 0.0;
        fraction = std::clamp(fraction, 0.0, 1.0);
        // Class k spans [k, k + 1) on the class scale; its upper part is
        // exceeded first.
        const double level = k + 1.0 - fraction;
        out[p] = static_cast<float>(std::pow(10.0, (level - kClassOffset) * kLog10PerClass));
    }
}

float LogarithmicHistogram::calculatePst(const float* p)
{
    const float s = 0.0314f * p[0] + 0.0175f * (p[1] + p[2] + p[3]) + 0.0219f * (p[4] + p[5] + p[6]) +
                    0.056f * (p[7] + p[8] + p[9] + p[10] + p[11]) + 0.026666667f * (p[12] + p[13] + p[14]);
    return sqrtf(s);
}
