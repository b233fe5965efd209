/*
 * Turns a sensor cycle record into one scope buffer of eight curves: four voltages in channels 0
 * to 3 and the selected system's four currents in channels 4 to 7. A separate channel record
 * chooses the sensors; its indices are kept in mSensors and used for the cycles that follow. All
 * the copied curves are rotated by one common offset, taken from the phase of the first voltage's
 * fundamental, so their relation in time is kept. Nothing is emitted unless the first selected
 * sensor has samples.
 */
#include "ChannelXsnScopeBuffer.h"

#include "MoCaFactory.h"
#include "ScopeBuffer.h"

#include <cmath>
#include <cstring>

ChannelXsnScopeBuffer::ChannelXsnScopeBuffer()
    : ChannelBaseXsnScopeBuffer(nullptr)
{
}

ChannelXsnScopeBuffer::~ChannelXsnScopeBuffer() = default;

void ChannelXsnScopeBuffer::calculateXsn_system_channels(const XtqInput<unsigned int, Quality>& input)
{
    if (!input.mXtq) {
        return;
    }
    // A record that is too short leaves the previous selection in mSensors. The error is logged
    // once, and again only after a usable record has cleared the flag.
    if (input.mXtq->getNumberOfValues() < 4) {
        if (!mShortLogged) {
            TRACK_ERROR("scope channels record of " << input.mXtq->getNumberOfValues() << " values, not 4, dropped");
            mShortLogged = true;
        }
        return;
    }
    mShortLogged = false;
    for (int k = 0; k < 4; ++k) {
        mSensors[static_cast<std::size_t>(k)] = input.mXtq->getValue(static_cast<quint32>(k));
    }
}

bool ChannelXsnScopeBuffer::hasSamples(const struct_xsn_samples& record, std::uint32_t sensor)
{
    const int s = static_cast<int>(sensor);
    if ((record.bytes[struct_xsn_samples::flagsOffset(s)] & struct_xsn_samples::kFlagNewSamples) == 0) {
        return false;
    }
    // The count comes out of the record, so it is checked before it can serve as a copy length
    // into arrays of kMaxSamples values.
    const int count = record.bytes[struct_xsn_samples::numValuesOffset(s)];
    if (count > struct_xsn_samples::kMaxSamples) {
        // More samples than the block holds: the sensor counts as silent.
        if (!mCountLogged[sensor]) {
            TRACK_ERROR("sensor " << sensor + 1 << " reports " << count << " samples, more than "
                                  << struct_xsn_samples::kMaxSamples << ": cycle ignored");
            mCountLogged[sensor] = true;
        }
        return false;
    }
    mCountLogged[sensor] = false;
    return true;
}

// Takes the count of the first selected sensor, in the order I1 to the neutral, that has samples.
// The two marker values are passed over silently, since they name no sensor block.
int ChannelXsnScopeBuffer::getNumberOfSamples(const struct_xsn_samples& record)
{
    for (std::uint32_t s : mSensors) {
        if (s == kCalculated || s == kUnused) {
            continue;
        }
        if (s >= static_cast<std::uint32_t>(struct_xsn_samples::kSensors)) {
            TRACK_ERROR("Wrong Channel Index");
            continue;
        }
        if (hasSamples(record, s)) {
            return record.bytes[struct_xsn_samples::numValuesOffset(static_cast<int>(s))];
        }
    }
    return 0;
}

// Rotates within one period: with n = 120 and offset 90, destination[0] is source[90] and
// destination[30] is source[0]. The two arrays must not overlap, and the offset must not be
// negative, because % would then give a negative index.
void ChannelXsnScopeBuffer::copyShiftZeroCross(float* destination, const float* source, int n, int offset)
{
    for (int i = 0; i < n; ++i) {
        destination[i] = source[(i + offset) % n];
    }
}

// The neutral current is the negated sum of the phase currents. Channels 4 to 6 must already be
// filled; as they are rotated by then, the result needs no rotation of its own.
void ChannelXsnScopeBuffer::calculateIN(ScopeBuffer& scope)
{
    const int n = static_cast<int>(scope.getNumberOfSamples());
    const float* i1 = scope.getValuePointer(4);
    const float* i2 = scope.getValuePointer(5);
    const float* i3 = scope.getValuePointer(6);
    float* in = scope.getValuePointer(7);
    for (int k = 0; k < n; ++k) {
        in[k] = -(i1[k] + i2[k] + i3[k]);
    }
}

void ChannelXsnScopeBuffer::calculateXsn_samples(const XtqInput<float, Quality>& input)
{
    if (!input.mXtq || input.mXtq->getNumberOfValues() < struct_xsn_samples::kValues) {
        return;
    }
    // The cast is allowed only after the length check above, since fields are read from the whole
    // of the record.
    const auto& record = *reinterpret_cast<const struct_xsn_samples*>(input.mXtq->data());
    const int n = getNumberOfSamples(record);
    const std::uint32_t i1 = mSensors[0];
    // Past this test n is the first sensor's own count, because getNumberOfSamples looks at that
    // sensor first. It is therefore at most kMaxSamples, though it may still be 0; the buffer then
    // goes out with its times and no samples.
    if (i1 >= static_cast<std::uint32_t>(struct_xsn_samples::kSensors) || !hasSamples(record, i1)) {
        return;
    }
    const xsn::Time start = xsn::readTime(record.bytes, struct_xsn_samples::kSyncTimeOffset);
    const xsn::Time end = xsn::readTime(record.bytes, struct_xsn_samples::kPeriodEndTimeOffset);
    ScopeBuffer scope(start.sec, start.nsec, input.mXtq->getQualityFlags());
    scope.setEndTimestamp(end.sec, end.nsec);
    scope.setNumberOfSamples(static_cast<quint32>(n));
    if (n > 0) {
        const float re = xsn::readFloat(record.bytes, struct_xsn_samples::voltageH1Offset(0));
        const float im = xsn::readFloat(record.bytes, struct_xsn_samples::voltageH1Offset(0) + 4);
        // A fundamental that is not a number has no phase: the curves stay
        // as sampled (its rounding would give no count of samples at all).
        const float atan = std::atan2(im, re);
        const float phi = std::isnan(atan) ? 0.0f : atan;
        // Converts the phase to samples, 0.15915495 being 1 / (2 pi). With n = 120 and a phase of
        // pi / 2, u is 30 and the offset 90, where the fundamental rises through zero. A phase of
        // -pi / 2 gives u = -30, and the modulo brings 150 back to 30.
        const long u = std::lround(static_cast<float>(n) * 0.15915495f * phi);
        const int offset = static_cast<int>(((static_cast<long>(n) - u) % n + n) % n);
        for (int c = 0; c < 4; ++c) {
            copyShiftZeroCross(scope.getValuePointer(static_cast<unsigned int>(c)),
                               XsnUtils::getMatchungVoltageSamples(record, c, n, getLogger()), n, offset);
        }
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t s = mSensors[static_cast<std::size_t>(k)];
            const unsigned int channel = static_cast<unsigned int>(4 + k);
            // The marker for a calculated current counts only in the fourth place, reached after
            // the three phase curves are written. In an earlier place it falls into the next
            // branch and gives an empty curve.
            if (s == kCalculated && k == 3) {
                calculateIN(scope);
            } else if (s >= static_cast<std::uint32_t>(struct_xsn_samples::kSensors)) {
                // No sensor (or none of the 100): an empty curve.
                scope.clearBuffer(channel);
            } else {
                // The samples lie as bytes in the record; copying them into a float array avoids
                // reading them through a float pointer.
                float current[struct_xsn_samples::kMaxSamples];
                std::memcpy(current, record.bytes + struct_xsn_samples::sensorOffset(static_cast<int>(s)),
                            static_cast<std::size_t>(n) * sizeof(float));
                copyShiftZeroCross(scope.getValuePointer(channel), current, n, offset);
            }
        }
    }
    ScopePointer out = ScopeBuffer::create();
    out->setValues(&scope);
    emit signalScopebuffer(out);
}

OX_REGISTER_MOCA_CLASS(ChannelXsnScopeBuffer);
