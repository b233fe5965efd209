/*
 * Owns the state memory of a decimating FIR filter and guards the library call that uses it.
 * initialize() may be called again: it drops the old state first and sets mInitialized only after
 * every step has succeeded. decimate() refuses to run until then.
 */
#include "FirDecimation.h"

#include <new>

FirDecimation::FirDecimation()
    : TrackObject("FirDecimation")
{
}

FirDecimation::FirDecimation(const std::string& trackName)
    : TrackObject(trackName)
{
}

FirDecimation::~FirDecimation()
{
    delete[] mState;
}

bool FirDecimation::initialize(std::uint16_t taps, std::uint8_t factor, const float* coefficients,
                               std::uint32_t blockSize)
{
    mInitialized = false;
    delete[] mState;
    mState = nullptr;
    mCoefficients = coefficients;

    bool ok = true;
    if (ne10_init() != NE10_OK) {
        TRACK_ERROR("Could not initialze NE10-Library");
        ok = false;
    }
    // A factor or tap count of 0 has no filter (and the rounding below would
    // divide by 0).
    const bool shapeValid = factor != 0 && taps != 0 && coefficients != nullptr;
    if (ok && shapeValid) {
        // Factor 4 and block size 10 give 10 + 4 - 2 = 12; with 32 taps the state then holds 32 +
        // 12 - 1 = 43 floats.
        if (blockSize % factor != 0) {
            blockSize += factor - blockSize % factor;
        }
        mState = new (std::nothrow) float[static_cast<std::size_t>(taps) + blockSize - 1];
        if (mState == nullptr) {
            TRACK_ERROR("Could not create mState Array");
            ok = false;
        }
    }
    if (ok && (!shapeValid ||
               ne10_fir_decimate_init_float(&mInstance, taps, factor, const_cast<float*>(coefficients), mState,
                                            blockSize) != NE10_OK)) {
        TRACK_ERROR("Could not initialze Fir-Decimation-Filter");
        ok = false;
    }
    if (!ok) {
        TRACK_ERROR("Could not initialze FirDecimation");
        // The instance is cleared along with the state, so it keeps no pointer to freed memory.
        delete[] mState;
        mState = nullptr;
        mInstance = ne10_fir_decimate_instance_f32_t {};
        mBlockSize = 0;
        return false;
    }
    mBlockSize = blockSize;
    mInitialized = true;
    return true;
}

bool FirDecimation::decimate(float* input, float* output, std::uint32_t blockSize)
{
    // mInitialized is tested first because M is 0 in a cleared instance and the remainder would
    // divide by it.
    if (!mInitialized || blockSize > mBlockSize || blockSize % mInstance.M != 0) {
        return false;
    }
    ne10_fir_decimate_float(&mInstance, input, output, blockSize);
    return true;
}
