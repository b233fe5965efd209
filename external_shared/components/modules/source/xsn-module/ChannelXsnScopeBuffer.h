#pragma once
// A waveform snapshot of the selected external-sensor system per cycle: one
// period of U1N, U2N, U3N, UN and of the system's four currents, rotated to
// begin at the zero crossing of U1's fundamental.

#include "ChannelBaseXsnScopeBuffer.h"
#include "XsnUtils.h"

#include <array>
#include <cstdint>

class ChannelXsnScopeBuffer : public ChannelBaseXsnScopeBuffer
{
    Q_OBJECT

public:
    static constexpr std::uint32_t kUnused = 0xFFFFFFFFu;
    static constexpr std::uint32_t kCalculated = 1000;

    ChannelXsnScopeBuffer();
    ~ChannelXsnScopeBuffer() override;

    void calculateXsn_system_channels(const XtqInput<unsigned int, Quality>& input) override;
    void calculateXsn_samples(const XtqInput<float, Quality>& input) override;

    int getNumberOfSamples(const struct_xsn_samples& record);
    // destination[i] = source[(i + offset) mod n]
    static void copyShiftZeroCross(float* destination, const float* source, int n, int offset);
    static void calculateIN(ScopeBuffer& scope);

    const std::array<std::uint32_t, 4>& sensors() const { return mSensors; }

private:
    // The sensor's block carries samples (flag bit 1) that fit into it.
    bool hasSamples(const struct_xsn_samples& record, std::uint32_t sensor);

    std::array<std::uint32_t, 4> mSensors {kUnused, kUnused, kUnused, kUnused};
    bool mShortLogged = false;
    std::array<bool, struct_xsn_samples::kSensors> mCountLogged {};
};
