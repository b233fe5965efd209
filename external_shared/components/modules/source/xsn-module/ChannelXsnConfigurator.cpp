/*
 * Keeps two tables fed by the system announcements, the sensors of each system and the voltage
 * channel of each sensor, and sends out what follows from them. Every accepted announcement goes
 * through calculateSystemConfig, which updates both tables before it emits anything. The scope
 * selection is a second input that only picks which stored system is sent to the scope. Both
 * inputs share sendScopeChannels, so the scope follows a new selection as well as a changed
 * configuration of the selected system.
 */
#include "ChannelXsnConfigurator.h"

#include "MoCaFactory.h"

namespace {

// The voltage channel numbers (0 none, 1..7 U1N..U31) each load type gives
// the sensors at I1, I2, I3 and In.
using Assignment = std::array<std::uint32_t, 4>;
constexpr std::array<Assignment, 17> kLoadTypes = {{
    {0, 0, 0, 0}, // 0
    {1, 0, 0, 0}, // 1
    {1, 0, 0, 0}, // 2
    {0, 2, 0, 0}, // 3
    {0, 0, 3, 0}, // 4
    {1, 2, 0, 4}, // 5
    {1, 0, 0, 0}, // 6
    {0, 2, 0, 0}, // 7
    {5, 0, 0, 0}, // 8
    {7, 0, 0, 0}, // 9
    {0, 6, 0, 0}, // 10
    {1, 2, 3, 0}, // 11
    {1, 0, 0, 0}, // 12
    {0, 2, 0, 0}, // 13
    {0, 0, 3, 0}, // 14
    {1, 2, 3, 0}, // 15
    {1, 2, 3, 4}, // 16
}};

} // namespace

ChannelXsnConfigurator::ChannelXsnConfigurator()
    : ChannelBaseXsnConfigurator(nullptr)
{
    // Zero would name the first sensor, so the empty state has to be written explicitly.
    mSystems.fill({kUnused, kUnused, kUnused, kUnused});
}

ChannelXsnConfigurator::~ChannelXsnConfigurator() = default;

// A record holds the load type followed by the sensors at I1, I2, I3 and In. A missing input runs
// on with the defaults, which empties the system's sensor group and sends a neutral-current record
// with flag 0; a short record is dropped and changes no table.
void ChannelXsnConfigurator::calculateSystemConfig(const XtqInput<unsigned int, Quality>& input, unsigned int n)
{
    if (n >= kSystems) {
        return;
    }
    SystemConfig config;
    if (input.mXtq) {
        if (input.mXtq->getNumberOfValues() < 5) {
            if (!mShortLogged[n]) {
                TRACK_ERROR("system configuration " << n + 1 << " of " << input.mXtq->getNumberOfValues()
                                                    << " values, not 5, dropped");
                mShortLogged[n] = true;
            }
            return;
        }
        mShortLogged[n] = false;
        mTime = input.mXtq->getTimestamp();
        mQuality = input.mXtq->getQualityFlags();
        config.systemType = input.mXtq->getValue(0);
        config.sensorI1 = input.mXtq->getValue(1);
        config.sensorI2 = input.mXtq->getValue(2);
        config.sensorI3 = input.mXtq->getValue(3);
        config.sensorIn = input.mXtq->getValue(4);
    } else {
        mTime = {0, 0};
        mQuality = 0;
    }
    setSystemChannels(config, n);
    setVoltageChannels(config);

    // The complete sensor table goes out each time, not just the sensors of this system, so a
    // receiver can index it by its own sensor number.
    ItqPointer channels = Itq::create(kSensors, mTime, mQuality);
    for (int i = 0; i < kSensors; ++i) {
        channels->data()[i] = mVoltageChannels[static_cast<std::size_t>(i)];
    }
    emit signalVoltage_channel_xsn(channels);
    // Other systems do not affect what the scope shows, so their changes send nothing to it.
    if (n == mSelectedScopeSystem) {
        sendScopeChannels(mTime, mQuality);
    }
    sendInCalculationConfig(config, n);
}

void ChannelXsnConfigurator::setSystemChannels(const SystemConfig& config, unsigned int n)
{
    mSystems[n] = {config.sensorI1, config.sensorI2, config.sensorI3, config.sensorIn};
}

// Type 5 with sensors 10, 11, unused and 12 gives sensor 10 channel 1, sensor 11 channel 2 and
// sensor 12 channel 4. A type above 16 has no row and leaves the table as it is.
void ChannelXsnConfigurator::setVoltageChannels(const SystemConfig& config)
{
    if (config.systemType >= kLoadTypes.size()) {
        return;
    }
    const Assignment& a = kLoadTypes[config.systemType];
    setVoltageChannel(config.sensorI1, a[0]);
    setVoltageChannel(config.sensorI2, a[1]);
    setVoltageChannel(config.sensorI3, a[2]);
    setVoltageChannel(config.sensorIn, a[3]);
}

void ChannelXsnConfigurator::setVoltageChannel(std::uint32_t sensor, std::uint32_t channel)
{
    // 1000 (calculated neutral) and 0xFFFFFFFF (unused) name no sensor; an
    // index beyond the table names none either.
    if (sensor == kCalculated || sensor == kUnused || sensor >= kSensors) {
        return;
    }
    // A 0 is written too, and clears a channel the sensor had before.
    mVoltageChannels[sensor] = channel;
}

void ChannelXsnConfigurator::sendInCalculationConfig(const SystemConfig& config, unsigned int n)
{
    ItqPointer out = Itq::create(5, mTime, mQuality);
    unsigned int* v = out->data();
    v[0] = n;
    // Only load type 15 with the calculated marker at In asks for a computed neutral current. For
    // n = 3 and sensors 6, 7, 8 the record is 3, 1, 6, 7, 8; otherwise flag 0 tells the
    // calculation to drop the system.
    if (config.systemType == 15 && config.sensorIn == kCalculated) {
        v[1] = 1;
        v[2] = config.sensorI1;
        v[3] = config.sensorI2;
        v[4] = config.sensorI3;
    } else {
        v[1] = 0;
        v[2] = v[3] = v[4] = kUnused;
    }
    emit signalIn_calculation_config(out);
}

void ChannelXsnConfigurator::calculateSelect_scopebuffer_system(const XtqInput<unsigned int, Quality>& input)
{
    timespec time {0, 0};
    Quality quality = 0;
    if (input.mXtq && input.mValueIndex >= 0) {
        if (static_cast<quint32>(input.mValueIndex) >= input.mXtq->getNumberOfValues()) {
            // The last slot, behind those of the systems, belongs to this input.
            if (!mShortLogged[kSystems]) {
                TRACK_ERROR("scope system record of " << input.mXtq->getNumberOfValues() << " values has no value "
                                                      << input.mValueIndex << ", dropped");
                mShortLogged[kSystems] = true;
            }
            return;
        }
        mShortLogged[kSystems] = false;
        mSelectedScopeSystem = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
    } else {
        // Without an input or with a negative value index the scope falls back to the first
        // system.
        mSelectedScopeSystem = 0;
    }
    if (input.mXtq) {
        time = input.mXtq->getTimestamp();
        quality = input.mXtq->getQualityFlags();
    }
    sendScopeChannels(time, quality);
}

void ChannelXsnConfigurator::sendScopeChannels(const timespec& time, Quality quality)
{
    ItqPointer out = Itq::create(4, time, quality);
    // A system beyond the table has no sensors.
    const Sensors none {kUnused, kUnused, kUnused, kUnused};
    // The selection is stored unchecked, so the bound has to be tested here before the table is
    // indexed.
    const Sensors& s = mSelectedScopeSystem < kSystems ? mSystems[mSelectedScopeSystem] : none;
    for (int i = 0; i < 4; ++i) {
        out->data()[i] = s[static_cast<std::size_t>(i)];
    }
    emit signalScope_buffer_xsn_channels(out);
}

OX_REGISTER_MOCA_CLASS(ChannelXsnConfigurator);
