#pragma once
// One measuring system of up to four external sensors: when the records of
// every input its load type uses have arrived with the same timestamp, the
// system's currents, powers, power factors, fundamental values and quadrants.

#include "ChannelBaseXsnSystem.h"

#include <array>
#include <cstdint>

class ChannelXsnSystem : public ChannelBaseXsnSystem
{
    Q_OBJECT

public:
    static constexpr int kOutValues = 49;
    static constexpr int kInputs = 5; // I1, I2, I3, In, calculated In
    static constexpr std::uint32_t kUnused = 0xFFFFFFFFu;

    ChannelXsnSystem();
    ~ChannelXsnSystem() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void calculateI1(const XtqInput<float, Quality>& input) override;
    void calculateI2(const XtqInput<float, Quality>& input) override;
    void calculateI3(const XtqInput<float, Quality>& input) override;
    void calculateIn(const XtqInput<float, Quality>& input) override;
    void calculateCalcualted_in(const XtqInput<float, Quality>& input) override;

    void configureChannel();
    void enableUsedInputs();
    void sendConfig();
    // The sensor index a source name such as "xsn.xsn3.out" names (2).
    std::uint32_t getConfiguredChannelIndex(int index, const QString& name);
    static float calculatePf(float a, float b) { return b > 1e-6f ? a / b : 1.0f; }
    bool isBalancedSystem() const;
    int ownIndex() const { return mOwnIndex; }
    bool enabled(int input) const { return mEnabled[static_cast<std::size_t>(input)]; }

private:
    void phaseInput(const XtqInput<float, Quality>& input, int k, const char* operation);
    bool evaluateInput(const timespec& t, int k);
    bool allInputsReceived() const;
    bool anyEnabledReceived() const;
    void reset();
    void calculateSendOutput();
    void calculateXsnSystem();
    void calculateH1();
    void scaleBalancedSystem();
    void filterBalancedSystemValues();
    void calculateQuadrants();
    int loadType() const { return mReceivingConfig.mParams.load_type; }

    int mOwnIndex = 0;
    std::array<bool, kInputs> mEnabled {};
    std::array<bool, kInputs> mReceived {};
    timespec mCycleTime {0, 0};
    Quality mQuality = 0;
    std::array<float, kOutValues> mOut {};
    std::array<float, 4> mQuadrants {};
    std::array<float, 4> mP1 {}; // fundamental active power of L1, L2, L3, N
    float mQ1n = 0.0f;
    float mP1Total = 0.0f;
    std::array<bool, kInputs> mShortLogged {};
};
