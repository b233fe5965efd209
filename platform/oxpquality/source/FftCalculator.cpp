/*
 * Turns a window of real samples into a full complex spectrum with FFTW and scales it to RMS
 * values. Plans are looked up or made under one mutex and kept in a process-wide cache; each
 * calculator runs the shared plan on its own two buffers. getFftMethod must succeed before the
 * other methods do any work. rms_Scale multiplies in place, so it belongs after fft_complete, once
 * per spectrum.
 */
#include "FftCalculator.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The FFTW planner is not thread-safe; execution with the new-array
// interface is. Plans are made once per length, on arrays allocated by
// fftwf_malloc, and every calculator's own arrays (also fftwf_malloc'd, so
// equally aligned) are passed at execution.
std::mutex& plannerMutex()
{
    static std::mutex m;
    return m;
}

// Plans live until the process ends; at exit they and FFTW's planner memory
// are released.
struct PlanCache
{
    std::map<unsigned int, fftwf_plan> plans;
    ~PlanCache()
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        for (auto& entry : plans) {
            fftwf_destroy_plan(entry.second);
        }
        plans.clear();
        fftwf_cleanup();
    }
};

fftwf_plan planFor(unsigned int length)
{
    std::lock_guard<std::mutex> lock(plannerMutex());
    // The lock above has already constructed the mutex, so this cache is destroyed before it at
    // exit and its destructor can still lock.
    static PlanCache cache;
    auto& plans = cache.plans;
    auto it = plans.find(length);
    if (it != plans.end()) {
        return it->second;
    }
    float* in = static_cast<float*>(fftwf_malloc(sizeof(float) * FftCalculator::kMaxLength));
    fftwf_complex* out =
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (FftCalculator::kMaxLength / 2 + 1)));
    fftwf_plan plan = nullptr;
    if (in != nullptr && out != nullptr) {
        // FFTW_ESTIMATE plans without timing trial runs. The two arrays serve planning alone,
        // since execution gets others, so they can be freed below while the plan stays in use.
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(length), in, out, FFTW_ESTIMATE);
    }
    fftwf_free(in);
    fftwf_free(out);
    if (plan != nullptr) {
        plans.emplace(length, plan);
    }
    return plan;
}

} // namespace

FftCalculator::FftCalculator()
{
    mIn = static_cast<float*>(fftwf_malloc(sizeof(float) * kMaxLength));
    mOut = fftwf_malloc(sizeof(fftwf_complex) * (kMaxLength / 2 + 1));
}

FftCalculator::~FftCalculator()
{
    fftwf_free(mIn);
    fftwf_free(mOut);
}

bool FftCalculator::getFftMethod(unsigned int length, float scale)
{
    if (length < 2 || length > kMaxLength || !std::isfinite(scale) || mIn == nullptr || mOut == nullptr) {
        return false;
    }
    fftwf_plan plan = planFor(length);
    if (plan == nullptr) {
        return false;
    }
    // Set only after every check has passed, so a refused call leaves an earlier preparation in
    // force.
    mPlan = plan;
    mLength = length;
    mScale = scale;
    return true;
}

void FftCalculator::fft_complete(const float* input, float* re, float* im)
{
    if (mPlan == nullptr || input == nullptr || re == nullptr || im == nullptr) {
        return;
    }
    std::memcpy(mIn, input, sizeof(float) * mLength);
    fftwf_complex* out = static_cast<fftwf_complex*>(mOut);
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(mPlan), mIn, out);
    const unsigned int half = mLength / 2;
    for (unsigned int k = 0; k <= half; ++k) {
        re[k] = out[k][0];
        im[k] = out[k][1];
    }
    for (unsigned int k = half + 1; k < mLength; ++k) {
        re[k] = out[mLength - k][0];
        im[k] = -out[mLength - k][1];
    }
}

void FftCalculator::rms_Scale(float* re, float* im) const
{
    if (mLength == 0 || re == nullptr || im == nullptr) {
        return;
    }
    // A sine of amplitude A has |X_k| = A * length / 2, which this factor turns into A / sqrt(2).
    const float factor = static_cast<float>(mScale * M_SQRT2 / mLength);
    for (unsigned int k = 0; k < mLength; ++k) {
        re[k] *= factor;
        im[k] *= factor;
    }
}
