/*
 * Keeps the extreme of one float input in held records and sends a copy when one is replaced or
 * reset. A measured value first passes the index and NaN check, then the comparison inherited from
 * MinMaxBase; a value that is taken gets its time and quality stamped, goes out and is written to
 * the non-volatile record. A reset skips the comparison and overwrites the held record from the
 * channel's own measured-value input. The three channel classes follow the same sequence and
 * differ in which held records they own.
 */
#include "ChannelMinMax.h"

#include <TimeArithmetic.h>

#include <cmath>

namespace minmaxmodule {

// A missing record or a negative index is accepted without a look at any value, so calcMin,
// calcMax and calcMinMax are called with such inputs too.
bool MinMaxSupport::acceptable(const XtqInput<float, Quality>& input, const QByteArray& name,
                               const log4cxx::LoggerPtr& logger)
{
    const VtqPointer& r = input.mXtq;
    if (!r || input.mValueIndex < 0) {
        return true;
    }
    // The negative case must be gone before this cast: -1 would turn into 4294967295.
    const quint32 index = static_cast<quint32>(input.mValueIndex);
    if (index >= r->getNumberOfValues()) {
        if (!mIndexReported) {
            mIndexReported = true;
            TRACK_LOG_ERROR(logger, name.constData() << ": the record on measuredvalue holds " << r->getNumberOfValues()
                                                    << " values, none at index " << index
                                                    << "; such records are dropped");
        }
        return false;
    }
    return !std::isnan(r->getValue(index));
}

// Without a record the result is 0 at time zero. A record that has no value at the index gives 0
// too, but with the record's own time.
void MinMaxSupport::resetHeld(const XtqInput<float, Quality>& input, const VtqPointer& held)
{
    const VtqPointer& r = input.mXtq;
    float v = 0.0f;
    timespec t {};
    if (r) {
        t = r->getTimestamp();
        if (input.mValueIndex >= 0 && static_cast<quint32>(input.mValueIndex) < r->getNumberOfValues()) {
            v = r->getValue(static_cast<quint32>(input.mValueIndex));
        }
        if (std::isnan(v)) {
            // Nothing to hold: the next value is taken whatever it is.
            v = 0.0f;
            t = timespec {};
        }
    }
    held->setValue(v, 0);
    held->setTimestamp(t);
    // The flags are those of the held record, not of the input. ValueManipulated therefore stays
    // set until publishTaken replaces the whole quality with a received one.
    held->setQuality(held->getQualityFlags() | QualityFlags::ValueManipulated);
}

// Changes time and quality but not the value, so the new extreme must already be in the held
// record when this is called.
void MinMaxSupport::publishTaken(const XtqInput<float, Quality>& input, const VtqPointer& held, XtqContainer& out)
{
    if (input.mXtq) {
        held->setTimestamp(input.mXtq->getTimestamp());
        held->setQuality(input.mXtq->getQualityFlags());
    } else {
        // There is no received time to take here, so the held time stays as it was.
        held->setQuality(QualityFlags::Ok);
    }
    publish(held, out);
}

void MinMaxSupport::publish(const VtqPointer& held, XtqContainer& out)
{
    // The receiver gets a record of its own, because the held one is later changed in place.
    VtqPointer copy = Vtq::create(1, held->getTimestamp(), held->getQualityFlags());
    copy->setValue(held->getValue(0), 0);
    out.setVtq(copy);
    out.mSend = true;
}

void MinMaxSupport::freshHeld(VtqPointer& held)
{
    held = Vtq::create(1, 0L, 0L, QualityFlags::ModuleReset);
}

} // namespace minmaxmodule

// ---- ChannelMin ----

ChannelMin::ChannelMin()
{
    // The held record must exist from the start: resetHeld and publish dereference it without a
    // null check.
    freshHeld(mNonVolatile.mMin);
}

ChannelMin::~ChannelMin() = default;

void ChannelMin::applyNewConfiguration()
{
    ChannelBaseMin::applyNewConfiguration();
    // A new configuration may bring another index, so a mismatch is worth reporting again.
    mIndexReported = false;
}

void ChannelMin::calculateMeasuredvalue(const XtqInput<float, Quality>& input, XtqContainer& outMin)
{
    getNewConfiguration();
    if (!acceptable(input, getName(), getLogger())) {
        return;
    }
    if (calcMin(input, mNonVolatile.mMin)) {
        publishTaken(input, mNonVolatile.mMin, outMin);
        mNonVolatile.writeParameters();
    }
}

void ChannelMin::calculateReset(const XtqInput<EtqFake, Quality>& /*input*/, XtqContainer& outMin)
{
    getNewConfiguration();
    // Reads the last measured input, not the reset record, so the new extreme carries the
    // measurement's time rather than the time of the reset command.
    resetHeld(mMeasuredvalue, mNonVolatile.mMin);
    publish(mNonVolatile.mMin, outMin);
    mNonVolatile.confirmNewState();
    mNonVolatile.writeParameters();
    logReset(getFullName());
}

// ---- ChannelMax ----

ChannelMax::ChannelMax()
{
    freshHeld(mNonVolatile.mMax);
}

ChannelMax::~ChannelMax() = default;

void ChannelMax::applyNewConfiguration()
{
    ChannelBaseMax::applyNewConfiguration();
    mIndexReported = false;
}

void ChannelMax::calculateMeasuredvalue(const XtqInput<float, Quality>& input, XtqContainer& outMax)
{
    getNewConfiguration();
    if (!acceptable(input, getName(), getLogger())) {
        return;
    }
    if (calcMax(input, mNonVolatile.mMax)) {
        publishTaken(input, mNonVolatile.mMax, outMax);
        mNonVolatile.writeParameters();
    }
}

void ChannelMax::calculateReset(const XtqInput<EtqFake, Quality>& /*input*/, XtqContainer& outMax)
{
    getNewConfiguration();
    resetHeld(mMeasuredvalue, mNonVolatile.mMax);
    publish(mNonVolatile.mMax, outMax);
    mNonVolatile.confirmNewState();
    mNonVolatile.writeParameters();
    logReset(getFullName());
}

// ---- ChannelMinMax ----

ChannelMinMax::ChannelMinMax()
{
    freshHeld(mNonVolatile.mMin);
    freshHeld(mNonVolatile.mMax);
}

ChannelMinMax::~ChannelMinMax() = default;

void ChannelMinMax::applyNewConfiguration()
{
    ChannelBaseMinMax::applyNewConfiguration();
    mIndexReported = false;
}

void ChannelMinMax::calculateMeasuredvalue(const XtqInput<float, Quality>& input, XtqContainer& outMin,
                                           XtqContainer& outMax)
{
    getNewConfiguration();
    if (!acceptable(input, getName(), getLogger())) {
        return;
    }
    // Bit 0 reports a new minimum and bit 8 a new maximum. With 0x101 both outputs are sent,
    // followed by a single write of the parameters.
    const unsigned int taken = calcMinMax(input, mNonVolatile.mMin, mNonVolatile.mMax);
    if ((taken & 0x1u) != 0) {
        publishTaken(input, mNonVolatile.mMin, outMin);
    }
    if ((taken & 0x100u) != 0) {
        publishTaken(input, mNonVolatile.mMax, outMax);
    }
    if (taken != 0) {
        mNonVolatile.writeParameters();
    }
}

void ChannelMinMax::calculateReset(const XtqInput<EtqFake, Quality>& /*input*/, XtqContainer& outMin,
                                   XtqContainer& outMax)
{
    getNewConfiguration();
    // Both records start from the same value, so minimum and maximum are equal after a reset.
    resetHeld(mMeasuredvalue, mNonVolatile.mMin);
    resetHeld(mMeasuredvalue, mNonVolatile.mMax);
    publish(mNonVolatile.mMin, outMin);
    publish(mNonVolatile.mMax, outMax);
    mNonVolatile.confirmNewState();
    mNonVolatile.writeParameters();
    logReset(getFullName());
}
