#pragma once
// Portable single-precision versions of the few Ne10 vector routines the
// measurement code calls, with Ne10's names, types and signatures. Results
// equal those of the plain element-wise loops; the arrays may alias exactly
// (dst == src1) as in Ne10, but must not overlap partially.

#include <cstdint>

extern "C" {

typedef float ne10_float32_t;
typedef std::uint8_t ne10_uint8_t;
typedef std::uint16_t ne10_uint16_t;
typedef std::uint32_t ne10_uint32_t;
typedef int ne10_result_t;

#define NE10_OK 0
#define NE10_ERR -1

// FIR decimator: every call filters blockSize inputs and writes
// blockSize / M outputs. Coefficients are stored in time-reversed order
// (pCoeffs[0] multiplies the oldest sample of the window), the state array
// holds numTaps + blockSize - 1 floats and carries the history across calls.
typedef struct
{
    ne10_uint8_t M;
    ne10_uint16_t numTaps;
    ne10_float32_t* pCoeffs;
    ne10_float32_t* pState;
} ne10_fir_decimate_instance_f32_t;

// Always NE10_OK: the portable routines need no set-up.
ne10_result_t ne10_init(void);

// dst[i] = src1[i] * src2[i], i < count.
ne10_result_t ne10_mul_float(ne10_float32_t* dst, ne10_float32_t* src1, ne10_float32_t* src2, ne10_uint32_t count);
// dst[i] = src1[i] + src2[i], i < count.
ne10_result_t ne10_add_float(ne10_float32_t* dst, ne10_float32_t* src1, ne10_float32_t* src2, ne10_uint32_t count);

// Fills the instance and clears the state. NE10_ERR when the block size is
// not a multiple of M, M or numTaps is 0, or a pointer is null.
ne10_result_t ne10_fir_decimate_init_float(ne10_fir_decimate_instance_f32_t* S,
                                           ne10_uint16_t numTaps,
                                           ne10_uint8_t M,
                                           ne10_float32_t* pCoeffs,
                                           ne10_float32_t* pState,
                                           ne10_uint32_t blockSize);

// Output k of a block is sum over j < numTaps of pCoeffs[j] * x[k*M + j - (numTaps - 1)],
// x counted from the block's first input, earlier inputs taken from the state.
// blockSize must be the block size of the init call or a smaller multiple of M.
void ne10_fir_decimate_float(const ne10_fir_decimate_instance_f32_t* S,
                             ne10_float32_t* pSrc,
                             ne10_float32_t* pDst,
                             ne10_uint32_t blockSize);
}
