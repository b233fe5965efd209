#pragma once
// Set-up of a vector-library FIR decimator: rounds the block size up to a
// multiple of the decimation factor, allocates the filter state and fills
// the decimator instance, with which the owner then filters its blocks
// (ne10_fir_decimate_float).

#include "NE10.h"
#include "TrackObject.h"

#include <cstdint>
#include <string>

class FirDecimation : public TrackObject
{
public:
    FirDecimation();
    explicit FirDecimation(const std::string& trackName);
    ~FirDecimation() override;
    FirDecimation(const FirDecimation&) = delete;
    FirDecimation& operator=(const FirDecimation&) = delete;

    // The coefficients stay the caller's and must outlive the decimator
    // (time-reversed order, see NE10.h). False, logged and counted, when a
    // step fails; the decimator is then not initialised.
    virtual bool initialize(std::uint16_t taps, std::uint8_t factor, const float* coefficients,
                            std::uint32_t blockSize);

    bool isInitialized() const { return mInitialized; }
    // The block size in use (a multiple of the factor).
    std::uint32_t getBlockSize() const { return mBlockSize; }
    const ne10_fir_decimate_instance_f32_t* getInstance() const { return &mInstance; }
    // Filters one block of getBlockSize() inputs (or a smaller multiple of
    // the factor) into blockSize / factor outputs; false when not
    // initialised or the block does not fit.
    bool decimate(float* input, float* output, std::uint32_t blockSize);

private:
    bool mInitialized = false;
    ne10_fir_decimate_instance_f32_t mInstance {};
    const float* mCoefficients = nullptr;
    float* mState = nullptr;
    std::uint32_t mBlockSize = 0;
};
