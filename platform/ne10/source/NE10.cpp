/*
 * Implements the vector product, the vector sum and the FIR decimator as plain scalar loops. The
 * decimator keeps its history in a state array owned by the caller: the init call clears it, and
 * each filter call appends its block, computes the outputs and moves the newest inputs to the
 * front. Blocks of one signal must therefore be passed in order.
 */
#include "NE10.h"

#include <cstring>

extern "C" {

ne10_result_t ne10_init(void)
{
    return NE10_OK;
}

ne10_result_t ne10_mul_float(ne10_float32_t* dst, ne10_float32_t* src1, ne10_float32_t* src2, ne10_uint32_t count)
{
    for (ne10_uint32_t i = 0; i < count; ++i) {
        dst[i] = src1[i] * src2[i];
    }
    return NE10_OK;
}

ne10_result_t ne10_add_float(ne10_float32_t* dst, ne10_float32_t* src1, ne10_float32_t* src2, ne10_uint32_t count)
{
    for (ne10_uint32_t i = 0; i < count; ++i) {
        dst[i] = src1[i] + src2[i];
    }
    return NE10_OK;
}

ne10_result_t ne10_fir_decimate_init_float(ne10_fir_decimate_instance_f32_t* S,
                                           ne10_uint16_t numTaps,
                                           ne10_uint8_t M,
                                           ne10_float32_t* pCoeffs,
                                           ne10_float32_t* pState,
                                           ne10_uint32_t blockSize)
{
    // M is tested before the modulo, which would otherwise divide by zero.
    if (S == nullptr || pCoeffs == nullptr || pState == nullptr || M == 0 || numTaps == 0 || blockSize % M != 0) {
        return NE10_ERR;
    }
    S->M = M;
    S->numTaps = numTaps;
    // Only the pointers are kept, so both arrays must outlive the instance.
    S->pCoeffs = pCoeffs;
    S->pState = pState;
    // Zeros stand for the inputs before the first block. With 5 taps and a block of 10 this clears
    // 14 floats.
    std::memset(pState, 0, (static_cast<std::size_t>(numTaps) + blockSize - 1) * sizeof(ne10_float32_t));
    return NE10_OK;
}

void ne10_fir_decimate_float(const ne10_fir_decimate_instance_f32_t* S,
                             ne10_float32_t* pSrc,
                             ne10_float32_t* pDst,
                             ne10_uint32_t blockSize)
{
    const ne10_uint32_t history = static_cast<ne10_uint32_t>(S->numTaps) - 1;
    ne10_float32_t* state = S->pState;
    // The state holds the last numTaps - 1 inputs followed by this block.
    std::memcpy(state + history, pSrc, blockSize * sizeof(ne10_float32_t));
    const ne10_uint32_t outputs = blockSize / S->M;
    for (ne10_uint32_t k = 0; k < outputs; ++k) {
        // With 5 taps and M = 2, window 1 covers state[2] to state[6]; four history values come
        // first, so state[6] is input 2 of this block.
        const ne10_float32_t* window = state + static_cast<std::size_t>(k) * S->M;
        ne10_float32_t sum = 0.0f;
        for (ne10_uint32_t j = 0; j < S->numTaps; ++j) {
            sum += S->pCoeffs[j] * window[j];
        }
        pDst[k] = sum;
    }
    // Keep the newest numTaps - 1 inputs for the next block.
    std::memmove(state, state + blockSize, history * sizeof(ne10_float32_t));
}
}
