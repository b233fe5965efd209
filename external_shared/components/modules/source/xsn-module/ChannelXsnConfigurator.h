/*
 * Declares one input per system and funnels them all into a single handler that receives the
 * system's number counted from 0. The handler works on state kept between announcements, so each
 * one only has to carry its own system. The setters change the tables and the send methods read
 * them, hence the setters have to run first. Sensors and systems are indices from 0 throughout,
 * whereas voltage channels count from 1 with 0 for none.
 */
#pragma once
// Collects the sensor grouping the system modules announce and derives from
// it the voltage channel of every sensor, the four sensors the scope module
// shows and the system whose neutral current is calculated.

#include "ChannelBaseXsnConfigurator.h"

#include <array>
#include <cstdint>

// Each announcement replaces one system's sensor group but touches only the channels of the
// sensors it names, so the result for a sensor named by two systems depends on which announced
// last.
class ChannelXsnConfigurator : public ChannelBaseXsnConfigurator
{
    Q_OBJECT

public:
    // Has to agree with the number of OX_XSN_SYSTEM_INPUT lines below; a larger system number is
    // ignored by the handler.
    static constexpr int kSystems = 100;
    // Length of the channel record that is sent, and the bound for sensor numbers taken from
    // announcements.
    static constexpr int kSensors = 100;
    // Lies above every valid index, so a plain range check refuses it as well.
    static constexpr std::uint32_t kUnused = 0xFFFFFFFFu;
    // Stands at In in place of a sensor; it has to stay outside 0 to 99 to be told apart from a
    // real index.
    static constexpr std::uint32_t kCalculated = 1000;

    // The system configuration announced by a system module.
    struct SystemConfig
    {
        // Row in the load type table, 0 to 16. The default row 0 assigns no voltage channel.
        std::uint32_t systemType = 0;
        std::uint32_t sensorI1 = kUnused;
        std::uint32_t sensorI2 = kUnused;
        std::uint32_t sensorI3 = kUnused;
        std::uint32_t sensorIn = kUnused;
    };
    using Sensors = std::array<std::uint32_t, 4>; // I1, I2, I3, In

    ChannelXsnConfigurator();
    ~ChannelXsnConfigurator() override;

    // Input SystemConfig<k> carries system k - 1.
#define OX_XSN_SYSTEM_INPUT(k)                                                                                   \
    void calculateSystemConfig##k(const XtqInput<unsigned int, Quality>& input) override                         \
    {                                                                                                            \
        calculateSystemConfig(input, (k) - 1);                                                                   \
    }
    // Each expansion overrides a separate virtual method of the base, so a number without a
    // counterpart there does not compile.
    OX_XSN_SYSTEM_INPUT(1)
    OX_XSN_SYSTEM_INPUT(2)
    OX_XSN_SYSTEM_INPUT(3)
    OX_XSN_SYSTEM_INPUT(4)
    OX_XSN_SYSTEM_INPUT(5)
    OX_XSN_SYSTEM_INPUT(6)
    OX_XSN_SYSTEM_INPUT(7)
    OX_XSN_SYSTEM_INPUT(8)
    OX_XSN_SYSTEM_INPUT(9)
    OX_XSN_SYSTEM_INPUT(10)
    OX_XSN_SYSTEM_INPUT(11)
    OX_XSN_SYSTEM_INPUT(12)
    OX_XSN_SYSTEM_INPUT(13)
    OX_XSN_SYSTEM_INPUT(14)
    OX_XSN_SYSTEM_INPUT(15)
    OX_XSN_SYSTEM_INPUT(16)
    OX_XSN_SYSTEM_INPUT(17)
    OX_XSN_SYSTEM_INPUT(18)
    OX_XSN_SYSTEM_INPUT(19)
    OX_XSN_SYSTEM_INPUT(20)
    OX_XSN_SYSTEM_INPUT(21)
    OX_XSN_SYSTEM_INPUT(22)
    OX_XSN_SYSTEM_INPUT(23)
    OX_XSN_SYSTEM_INPUT(24)
    OX_XSN_SYSTEM_INPUT(25)
    OX_XSN_SYSTEM_INPUT(26)
    OX_XSN_SYSTEM_INPUT(27)
    OX_XSN_SYSTEM_INPUT(28)
    OX_XSN_SYSTEM_INPUT(29)
    OX_XSN_SYSTEM_INPUT(30)
    OX_XSN_SYSTEM_INPUT(31)
    OX_XSN_SYSTEM_INPUT(32)
    OX_XSN_SYSTEM_INPUT(33)
    OX_XSN_SYSTEM_INPUT(34)
    OX_XSN_SYSTEM_INPUT(35)
    OX_XSN_SYSTEM_INPUT(36)
    OX_XSN_SYSTEM_INPUT(37)
    OX_XSN_SYSTEM_INPUT(38)
    OX_XSN_SYSTEM_INPUT(39)
    OX_XSN_SYSTEM_INPUT(40)
    OX_XSN_SYSTEM_INPUT(41)
    OX_XSN_SYSTEM_INPUT(42)
    OX_XSN_SYSTEM_INPUT(43)
    OX_XSN_SYSTEM_INPUT(44)
    OX_XSN_SYSTEM_INPUT(45)
    OX_XSN_SYSTEM_INPUT(46)
    OX_XSN_SYSTEM_INPUT(47)
    OX_XSN_SYSTEM_INPUT(48)
    OX_XSN_SYSTEM_INPUT(49)
    OX_XSN_SYSTEM_INPUT(50)
    OX_XSN_SYSTEM_INPUT(51)
    OX_XSN_SYSTEM_INPUT(52)
    OX_XSN_SYSTEM_INPUT(53)
    OX_XSN_SYSTEM_INPUT(54)
    OX_XSN_SYSTEM_INPUT(55)
    OX_XSN_SYSTEM_INPUT(56)
    OX_XSN_SYSTEM_INPUT(57)
    OX_XSN_SYSTEM_INPUT(58)
    OX_XSN_SYSTEM_INPUT(59)
    OX_XSN_SYSTEM_INPUT(60)
    OX_XSN_SYSTEM_INPUT(61)
    OX_XSN_SYSTEM_INPUT(62)
    OX_XSN_SYSTEM_INPUT(63)
    OX_XSN_SYSTEM_INPUT(64)
    OX_XSN_SYSTEM_INPUT(65)
    OX_XSN_SYSTEM_INPUT(66)
    OX_XSN_SYSTEM_INPUT(67)
    OX_XSN_SYSTEM_INPUT(68)
    OX_XSN_SYSTEM_INPUT(69)
    OX_XSN_SYSTEM_INPUT(70)
    OX_XSN_SYSTEM_INPUT(71)
    OX_XSN_SYSTEM_INPUT(72)
    OX_XSN_SYSTEM_INPUT(73)
    OX_XSN_SYSTEM_INPUT(74)
    OX_XSN_SYSTEM_INPUT(75)
    OX_XSN_SYSTEM_INPUT(76)
    OX_XSN_SYSTEM_INPUT(77)
    OX_XSN_SYSTEM_INPUT(78)
    OX_XSN_SYSTEM_INPUT(79)
    OX_XSN_SYSTEM_INPUT(80)
    OX_XSN_SYSTEM_INPUT(81)
    OX_XSN_SYSTEM_INPUT(82)
    OX_XSN_SYSTEM_INPUT(83)
    OX_XSN_SYSTEM_INPUT(84)
    OX_XSN_SYSTEM_INPUT(85)
    OX_XSN_SYSTEM_INPUT(86)
    OX_XSN_SYSTEM_INPUT(87)
    OX_XSN_SYSTEM_INPUT(88)
    OX_XSN_SYSTEM_INPUT(89)
    OX_XSN_SYSTEM_INPUT(90)
    OX_XSN_SYSTEM_INPUT(91)
    OX_XSN_SYSTEM_INPUT(92)
    OX_XSN_SYSTEM_INPUT(93)
    OX_XSN_SYSTEM_INPUT(94)
    OX_XSN_SYSTEM_INPUT(95)
    OX_XSN_SYSTEM_INPUT(96)
    OX_XSN_SYSTEM_INPUT(97)
    OX_XSN_SYSTEM_INPUT(98)
    OX_XSN_SYSTEM_INPUT(99)
    OX_XSN_SYSTEM_INPUT(100)
#undef OX_XSN_SYSTEM_INPUT

    void calculateSelect_scopebuffer_system(const XtqInput<unsigned int, Quality>& input) override;

    // Common path of all system inputs; n is the system index, and a value of kSystems or more
    // returns before anything is stored.
    void calculateSystemConfig(const XtqInput<unsigned int, Quality>& input, unsigned int n);
    void setSystemChannels(const SystemConfig& config, unsigned int n);
    void setVoltageChannels(const SystemConfig& config);
    // Ignores sensor numbers outside the table, so callers may pass the markers unchanged.
    void setVoltageChannel(std::uint32_t sensor, std::uint32_t channel);
    void sendInCalculationConfig(const SystemConfig& config, unsigned int n);

    const std::array<std::uint32_t, kSensors>& voltageChannels() const { return mVoltageChannels; }
    std::uint32_t selectedScopeSystem() const { return mSelectedScopeSystem; }

private:
    // Takes time and quality as arguments because it answers two inputs, each with its own stamp.
    void sendScopeChannels(const timespec& time, Quality quality);

    // Stamp of the last accepted system announcement, shared by the records sent for it; a missing
    // input resets it to zero.
    timespec mTime {0, 0};
    Quality mQuality = 0;
    // Indexed by sensor; the zero start means that no sensor has a voltage channel yet.
    std::array<std::uint32_t, kSensors> mVoltageChannels {};
    // Indexed by system; the constructor fills it with kUnused.
    std::array<Sensors, kSystems> mSystems;
    // Index from 0, held as received, so it may lie beyond mSystems.
    std::uint32_t mSelectedScopeSystem = 0;
    // Short records are logged once per input until a usable one comes.
    std::array<bool, kSystems + 1> mShortLogged {};
};
