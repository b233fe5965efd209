/*
 * Holds the systems to compute and their latest values between two inputs, a configuration record
 * and a cycle record. The configuration decides which systems are in the map; the cycle input then
 * refreshes their values and sends the whole array.
 */
#pragma once
// The neutral currents of the systems without a neutral sensor: per system,
// the RMS value of the sample-by-sample sum of its three phase currents.

#include "ChannelBaseXsnInCalculation.h"
#include "XsnUtils.h"

#include <array>
#include <cstdint>
#include <map>

class ChannelXsnInCalculation : public ChannelBaseXsnInCalculation
{
    Q_OBJECT

public:
    static constexpr int kSystems = 100;
    static constexpr std::uint32_t kUnused = 0xFFFFFFFFu;
    using tSystemChannels = std::array<std::uint32_t, 3>;

    ChannelXsnInCalculation();
    ~ChannelXsnInCalculation() override;

    void calculateTriggerI(const XtqInput<float, Quality>& input) override;
    void calculateConfig(const XtqInput<unsigned int, Quality>& input) override;

    const std::map<std::uint32_t, tSystemChannels>& systems() const { return mSystems; }
    const std::array<float, kSystems>& values() const { return mValues; }

private:
    void calculateAllInChannels(const struct_xsn_samples* record);
    bool getAggregatedSensorStatus(int& minCount, bool& statusValid, const struct_xsn_samples& record,
                                   const tSystemChannels& sensors);
    float calculateInChannel(const struct_xsn_samples& record, const tSystemChannels& sensors, int n);
    float calculateIn(const struct_xsn_samples& record, const tSystemChannels& sensors, int n) const;

    // Indexed by system; entries of systems outside the map stay 0.
    std::array<float, kSystems> mValues {};
    // Only checked entries get in: keys below kSystems, sensors valid or kUnused.
    std::map<std::uint32_t, tSystemChannels> mSystems;
    timespec mTime {0, 0};
    Quality mQuality = 0;
    bool mConfigLogged = false;
    bool mShortLogged = false;
    // One flag per sensor, so systems that share a sensor log its excessive count once.
    std::array<bool, struct_xsn_samples::kSensors> mCountLogged {};
};
