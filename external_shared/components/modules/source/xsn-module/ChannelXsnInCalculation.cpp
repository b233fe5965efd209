/*
 * Computes neutral currents for the configured systems and sends one value for each of the 100
 * systems per cycle. calculateConfig maintains the map of systems to compute, and
 * calculateTriggerI walks that map for each record. For each system the status of its sensors
 * decides whether the value is computed, held or zeroed. The configuration check matters to the
 * whole path, since the sensor numbers it admits are later used as offsets and array indices
 * without another test.
 */
#include "ChannelXsnInCalculation.h"

#include "MoCaFactory.h"

#include <cmath>
#include <cstring>

ChannelXsnInCalculation::ChannelXsnInCalculation()
    : ChannelBaseXsnInCalculation(nullptr)
{
}

ChannelXsnInCalculation::~ChannelXsnInCalculation() = default;

// The five values are the system, a flag and the sensors at I1, I2 and I3; flag 0 removes the
// system. A refused record leaves the system's earlier entry in force.
void ChannelXsnInCalculation::calculateConfig(const XtqInput<unsigned int, Quality>& input)
{
    if (!input.mXtq) {
        return;
    }
    if (input.mXtq->getNumberOfValues() < 5) {
        if (!mShortLogged) {
            TRACK_ERROR("neutral-current configuration of " << input.mXtq->getNumberOfValues()
                                                            << " values, not 5, dropped");
            mShortLogged = true;
        }
        return;
    }
    mShortLogged = false;
    const unsigned int* v = input.mXtq->data();
    const std::uint32_t system = v[0];
    bool valid = system < kSystems;
    // Sensors are checked only when the flag asks for a calculation, since a removal does not use
    // them. kUnused needs its own test because it fails the range check.
    for (int k = 2; k < 5 && v[1] != 0; ++k) {
        valid = valid && (v[k] == kUnused || v[k] < struct_xsn_samples::kSensors);
    }
    if (!valid) {
        // Beyond the 100 systems or the 100 sensor blocks: nothing to compute.
        if (!mConfigLogged) {
            TRACK_ERROR("neutral-current configuration of system " << system << " with sensors " << v[2] << ", "
                                                                   << v[3] << ", " << v[4] << " refused");
            mConfigLogged = true;
        }
        return;
    }
    mConfigLogged = false;
    if (v[1] == 0) {
        // The cycle loop visits only systems in the map, so without this reset a removed system
        // would go on sending its last value.
        mValues[system] = 0.0f;
        mSystems.erase(system);
    } else {
        mSystems[system] = {v[2], v[3], v[4]};
    }
}

// Sends a result even without an input: the time then stays that of the last record, the quality
// is 0 and the configured systems read 0. A record that is too short zeroes them too, but passes
// on its own time and quality.
void ChannelXsnInCalculation::calculateTriggerI(const XtqInput<float, Quality>& input)
{
    const struct_xsn_samples* record = nullptr;
    if (input.mXtq) {
        mTime = input.mXtq->getTimestamp();
        mQuality = input.mXtq->getQualityFlags();
        if (input.mXtq->getNumberOfValues() >= struct_xsn_samples::kValues) {
            record = reinterpret_cast<const struct_xsn_samples*>(input.mXtq->data());
        }
    } else {
        mQuality = 0;
    }
    calculateAllInChannels(record);
    VtqPointer out = Vtq::create(kSystems, mTime, mQuality);
    std::copy(mValues.begin(), mValues.end(), out->data());
    emit signalOut(out);
}

void ChannelXsnInCalculation::calculateAllInChannels(const struct_xsn_samples* record)
{
    for (const auto& entry : mSystems) {
        float& value = mValues[entry.first];
        if (record == nullptr) {
            value = 0.0f;
            continue;
        }
        int n = 0;
        bool statusValid = true;
        // If not every sensor has new samples but all report a valid status, neither branch runs
        // and the previous value is held.
        if (getAggregatedSensorStatus(n, statusValid, *record, entry.second)) {
            value = calculateInChannel(*record, entry.second, n);
        } else if (!statusValid) {
            value = 0.0f;
        }
    }
}

// Answers whether all used sensors have new samples. statusValid is stricter about the frame flag
// but also accepts a sensor that reports no new samples. minCount becomes the smallest sample
// count: 8, 4 and 8 give 4.
bool ChannelXsnInCalculation::getAggregatedSensorStatus(int& minCount, bool& statusValid,
                                                        const struct_xsn_samples& record,
                                                        const tSystemChannels& sensors)
{
    bool allValues = true;
    statusValid = true;
    minCount = struct_xsn_samples::kMaxSamples;
    for (std::uint32_t s : sensors) {
        if (s == kUnused) {
            continue;
        }
        std::uint8_t flags = record.bytes[struct_xsn_samples::flagsOffset(static_cast<int>(s))];
        const int count = record.bytes[struct_xsn_samples::numValuesOffset(static_cast<int>(s))];
        if (count > struct_xsn_samples::kMaxSamples) {
            // More samples than the block holds: the sensor counts as silent,
            // whatever its flags say (its samples would be read past its block).
            if ((flags & struct_xsn_samples::kFlagFrame) != 0 && !mCountLogged[s]) {
                TRACK_ERROR("sensor " << s + 1 << " reports " << count << " samples, more than "
                                      << struct_xsn_samples::kMaxSamples << ": cycle ignored");
                mCountLogged[s] = true;
            }
            // Clearing the flags makes both results false, so the system's value becomes 0 for
            // this cycle. The excessive count cannot lower minCount.
            flags = 0;
        } else if ((flags & struct_xsn_samples::kFlagFrame) != 0) {
            mCountLogged[s] = false;
        }
        allValues = allValues && (flags & struct_xsn_samples::kFlagNewSamples) != 0;
        statusValid = statusValid && (flags & struct_xsn_samples::kFlagFrame) != 0 &&
                      (flags & (struct_xsn_samples::kFlagNewSamples | struct_xsn_samples::kFlagNoNewSamples)) != 0;
        if (count < minCount) {
            minCount = count;
        }
    }
    return allValues;
}

// Checks what calculateIn takes for granted: three real sensors, a positive n and counts that are
// whole multiples of n. A failed check yields 0.
float ChannelXsnInCalculation::calculateInChannel(const struct_xsn_samples& record, const tSystemChannels& sensors,
                                                  int n)
{
    for (std::uint32_t s : sensors) {
        if (s == kUnused) {
            TRACK_ERROR("Wrong konfiguration: only In calculated from I1 & I2 & I3 is currently supported");
            return 0.0f;
        }
    }
    // Has to precede the remainder below, which would divide by zero.
    if (n == 0) {
        TRACK_ERROR("Nuber of Sample must be a positive number");
        return 0.0f;
    }
    for (std::uint32_t s : sensors) {
        const int count = record.bytes[struct_xsn_samples::numValuesOffset(static_cast<int>(s))];
        // Counts 8, 4 and 8 pass with n = 4; a count of 6 leaves 2 and is refused.
        if (count % n != 0) {
            TRACK_ERROR("NUmber of Semples of Sensor has to be a fraction of each other");
            return 0.0f;
        }
    }
    return calculateIn(record, sensors, n);
}

// Brings sensors with different sample counts to the lowest rate by skipping samples, then takes
// the RMS of their sums. Sums of 3, -3, 3 and -3 give sqrt(36 / 4) = 3.
float ChannelXsnInCalculation::calculateIn(const struct_xsn_samples& record, const tSystemChannels& sensors,
                                           int n) const
{
    float sum = 0.0f;
    int step[3];
    std::size_t base[3];
    for (int k = 0; k < 3; ++k) {
        const int s = static_cast<int>(sensors[static_cast<std::size_t>(k)]);
        // Counts 8, 4 and 8 with n = 4 give steps 2, 1 and 2, so for i = 3 samples 6, 3 and 6 are
        // added.
        step[k] = record.bytes[struct_xsn_samples::numValuesOffset(s)] / n;
        base[k] = struct_xsn_samples::sensorOffset(s);
    }
    for (int i = 0; i < n; ++i) {
        float x = 0.0f;
        for (int k = 0; k < 3; ++k) {
            // Samples are 4-byte floats, so the sample number is scaled to a byte offset.
            x += xsn::readFloat(record.bytes, base[k] + 4 * static_cast<std::size_t>(i * step[k]));
        }
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<float>(n));
}

OX_REGISTER_MOCA_CLASS(ChannelXsnInCalculation);
