/*
 * Checks the vector routines and the decimator against results computed directly in the tests.
 * Both parameterised suites put a guard element behind the output to catch writes past its end.
 * The decimator is fed block by block and compared with one convolution over the whole input, so
 * an error in the carried history shows up at the block borders.
 */
#include "NE10.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A sine with a slight linear drift, the same on every run; element 0 equals the offset.
std::vector<float> ramp(std::size_t n, float scale, float offset)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = offset + scale * std::sin(0.37f * static_cast<float>(i)) + 0.001f * static_cast<float>(i);
    }
    return v;
}

class VectorOps : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(VectorOps, MatchPlainLoopsAndLeaveTheRestUntouched)
{
    ASSERT_EQ(ne10_init(), NE10_OK);
    const std::size_t n = GetParam();
    std::vector<float> a = ramp(n, 3.0f, 1.0f);
    std::vector<float> b = ramp(n, -2.0f, 0.5f);
    // One guard element behind the destination catches writes past count.
    std::vector<float> product(n + 1, 42.0f);
    std::vector<float> sum(n + 1, 42.0f);
    EXPECT_EQ(ne10_mul_float(product.data(), a.data(), b.data(), static_cast<ne10_uint32_t>(n)), NE10_OK);
    EXPECT_EQ(ne10_add_float(sum.data(), a.data(), b.data(), static_cast<ne10_uint32_t>(n)), NE10_OK);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(product[i], a[i] * b[i]) << i;
        EXPECT_FLOAT_EQ(sum[i], a[i] + b[i]) << i;
    }
    // For size 0 the loop above checks nothing, and these guards are the whole test.
    EXPECT_EQ(product[n], 42.0f);
    EXPECT_EQ(sum[n], 42.0f);

    // The destination may be one of the sources (accumulating sums).
    std::vector<float> acc = a;
    // Works on a copy, so that a still holds the original operands for the comparison.
    ne10_add_float(acc.data(), acc.data(), b.data(), static_cast<ne10_uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(acc[i], a[i] + b[i]);
    }
}

// Besides empty input, the sizes cover counts that are not multiples of four, where a vectorised
// loop would need a remainder step.
INSTANTIATE_TEST_SUITE_P(Sizes, VectorOps, ::testing::Values(0u, 1u, 3u, 4u, 7u, 90u, 1801u),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "Size" + std::to_string(info.param);
                         });

// One filter shape: number of taps, decimation factor, inputs per call and number of calls.
struct FirCase
{
    ne10_uint16_t taps;
    ne10_uint8_t factor;
    ne10_uint32_t block;
    int blocks;
};

// Gives for example Taps5Factor2Block10. The number of blocks is left out, so two cases differing
// only in that would get the same test name, which GoogleTest refuses.
std::string nameOf(const FirCase& c)
{
    return "Taps" + std::to_string(c.taps) + "Factor" + std::to_string(c.factor) + "Block" + std::to_string(c.block);
}

// GoogleTest finds this by argument-dependent lookup and prints the readable name instead of the
// raw bytes of the struct.
void PrintTo(const FirCase& c, std::ostream* os)
{
    *os << nameOf(c);
}

class FirDecimate : public ::testing::TestWithParam<FirCase>
{
};

// The decimator over several blocks equals one direct convolution over the
// whole input: y[k] = sum_j b[j] * x[k*M - j], with b the coefficients in
// time order (the instance holds them reversed).
TEST_P(FirDecimate, EqualsDirectConvolutionAcrossBlocks)
{
    const FirCase c = GetParam();
    std::vector<float> coeffs(c.taps);
    for (std::size_t j = 0; j < c.taps; ++j) {
        // Starts 0.1, 0.13, 0.16: not symmetric, so with several taps a filter applying the
        // coefficients in the wrong order gives other results.
        coeffs[j] = 0.1f + 0.05f * static_cast<float>(j % 5) - 0.02f * static_cast<float>(j);
    }
    // Filled with 99 so that an init call that failed to clear the history would spoil the first
    // outputs.
    std::vector<float> state(c.taps + c.block - 1, 99.0f);
    ne10_fir_decimate_instance_f32_t fir{};
    ASSERT_EQ(ne10_fir_decimate_init_float(&fir, c.taps, c.factor, coeffs.data(), state.data(), c.block), NE10_OK);

    const std::size_t total = static_cast<std::size_t>(c.block) * c.blocks;
    std::vector<float> x = ramp(total, 5.0f, -0.25f);
    std::vector<float> y(total / c.factor + 1, -7.0f);
    for (int b = 0; b < c.blocks; ++b) {
        // The output advances by block / factor per call: blocks of 10 with factor 2 write 5
        // values each, 20 over four blocks.
        ne10_fir_decimate_float(&fir, x.data() + static_cast<std::size_t>(b) * c.block,
                                y.data() + static_cast<std::size_t>(b) * (c.block / c.factor), c.block);
    }
    const std::size_t outputs = total / c.factor;
    for (std::size_t k = 0; k < outputs; ++k) {
        double expected = 0.0;
        for (std::size_t j = 0; j < c.taps; ++j) {
            // Signed, because the index goes below zero for samples before the first input; those
            // are skipped, which matches the zeroed state.
            const long idx = static_cast<long>(k * c.factor) - static_cast<long>(j);
            if (idx >= 0) {
                // j = 0 is the newest sample and takes the last coefficient, since the array is
                // stored in reverse time order.
                expected += static_cast<double>(coeffs[c.taps - 1 - j]) * x[static_cast<std::size_t>(idx)];
            }
        }
        EXPECT_NEAR(y[k], expected, 1e-4) << "output " << k;
    }
    EXPECT_EQ(y[outputs], -7.0f);
}

// The shapes include a single tap without history, and 31 taps on blocks of 9, where the 30
// history values reach back over several blocks and the move to the front overlaps itself.
INSTANTIATE_TEST_SUITE_P(Shapes, FirDecimate,
                         ::testing::Values(FirCase{1, 1, 4, 3}, FirCase{5, 2, 10, 4}, FirCase{16, 4, 12, 5},
                                           FirCase{31, 3, 9, 6}, FirCase{7, 5, 5, 1}),
                         [](const auto& info) { return nameOf(info.param); });

TEST(FirDecimateInit, RefusesBlocksThatAreNoMultipleOfTheFactorAndNullPointers)
{
    float coeffs[3] = {1, 2, 3};
    float state[16] = {};
    ne10_fir_decimate_instance_f32_t fir{};
    // 10 % 4 leaves 2, so the block is refused; the null-pointer cases below use 8 with factor 2,
    // so that only the pointer can be the cause.
    EXPECT_EQ(ne10_fir_decimate_init_float(&fir, 3, 4, coeffs, state, 10), NE10_ERR);
    EXPECT_EQ(ne10_fir_decimate_init_float(&fir, 3, 0, coeffs, state, 8), NE10_ERR);
    EXPECT_EQ(ne10_fir_decimate_init_float(&fir, 3, 2, nullptr, state, 8), NE10_ERR);
    EXPECT_EQ(ne10_fir_decimate_init_float(nullptr, 3, 2, coeffs, state, 8), NE10_ERR);
    // Needs 3 + 8 - 1 = 10 floats of state, which fit in the 16 provided.
    EXPECT_EQ(ne10_fir_decimate_init_float(&fir, 3, 2, coeffs, state, 8), NE10_OK);
}

} // namespace
