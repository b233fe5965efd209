#pragma once
// Real-input FFT of one measuring window (FFTW3, single precision).
//
// getFftMethod() prepares a transform length once; the plan of every length
// is made once per process and shared by all calculators, so fft_complete()
// never plans. fft_complete() fills every line k = 0 .. length - 1 of re/im
// with the spectrum sum x[n] * exp(-2 pi i k n / length); lines above
// length / 2 are the conjugate mirror of those below. rms_Scale() then makes
// |X_k| the RMS value of the sine component at line k (times the output scale
// given to getFftMethod); the DC line gets the same factor, so it holds
// sqrt(2) times the mean.
//
// With this sign convention a component A * sin(2 pi k n / length + phi)
// gives re = A/sqrt(2) * sin(phi), im = -A/sqrt(2) * cos(phi) after scaling,
// so atan2(re, -im) is phi.
//
// One calculator is used by one thread at a time; several calculators may
// run in parallel.

#include <vector>

class FftCalculator
{
public:
    // Largest transform length (lines of a spectrum block).
    static constexpr unsigned int kMaxLength = 1800;

    FftCalculator();
    ~FftCalculator();
    FftCalculator(const FftCalculator&) = delete;
    FftCalculator& operator=(const FftCalculator&) = delete;

    // Prepares transforms of `length` samples (2 .. kMaxLength) whose scaled
    // output is multiplied by `scale`. False, and nothing prepared, for any
    // other length or a non-finite scale.
    bool getFftMethod(unsigned int length, float scale);

    // The spectrum of length() input samples into re[0 .. length()-1] and
    // im[0 .. length()-1]. Without a prepared length both stay untouched.
    void fft_complete(const float* input, float* re, float* im);

    // Scales the length() lines of re/im: factor scale * sqrt(2) / length.
    void rms_Scale(float* re, float* im) const;

    unsigned int length() const { return mLength; }
    float scale() const { return mScale; }

private:
    unsigned int mLength = 0;
    float mScale = 1.0f;
    void* mPlan = nullptr;      // shared fftwf_plan of mLength
    float* mIn = nullptr;       // fftwf_malloc'd, kMaxLength floats
    void* mOut = nullptr;       // fftwf_complex[kMaxLength / 2 + 1]
};
