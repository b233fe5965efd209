/*
 * Carries float records for voltages and current modules that share one quality, a few status
 * bytes and a set of times. The getters join a single value with its time and that quality. Copies
 * made through the copy constructor, setValues, setXtq and getXtq end in the assignment operator,
 * so a new field has to be added there. The stream operators cover the single value records, not
 * the whole object, and the shared pointer type is registered with Qt while the program loads.
 */
#include "Rms1_2Xtq.h"

#include <algorithm>
#include <cstring>

void tRms1_2_U::resetStates()
{
    std::fill(std::begin(mValues), std::end(mValues), 0.0f);
}

void tRms1_2_I::resetStates()
{
    std::fill(std::begin(mValues), std::end(mValues), 0.0f);
}

namespace {

// No element count is written, so both ends must agree on the length of mValues.
template <typename Record>
QDataStream& writeValues(QDataStream& stream, const Record& record)
{
    for (float v : record.mValues) {
        stream << v;
    }
    return stream;
}

template <typename Record>
QDataStream& readValues(QDataStream& stream, Record& record)
{
    for (float& v : record.mValues) {
        stream >> v;
    }
    return stream;
}

} // namespace

QDataStream& operator<<(QDataStream& stream, const tRms1_2_U& record)
{
    return writeValues(stream, record);
}

QDataStream& operator>>(QDataStream& stream, tRms1_2_U& record)
{
    return readValues(stream, record);
}

QDataStream& operator<<(QDataStream& stream, const tRms1_2_I& record)
{
    return writeValues(stream, record);
}

QDataStream& operator>>(QDataStream& stream, tRms1_2_I& record)
{
    return readValues(stream, record);
}

// A negative count is raised to 0: numCurrentModules of -1 gives no current modules.
Rms1_2Xtq::Rms1_2Xtq(int numCurrentModules, int numVoltageRecords)
    : XtqBase(1), mVoltages(std::max(numVoltageRecords, 0)), mCurrents(std::max(numCurrentModules, 0))
{
}

Rms1_2Xtq::Rms1_2Xtq(const Rms1_2Xtq& other) : XtqBase(1)
{
    *this = other;
}

Rms1_2Xtq::~Rms1_2Xtq() = default;

Rms1_2Xtq& Rms1_2Xtq::operator=(const Rms1_2Xtq& other)
{
    if (&other == this) {
        return *this;
    }
    mQuality = other.mQuality;
    std::memcpy(mEventBytes, other.mEventBytes, sizeof mEventBytes);
    mTriggerByte = other.mTriggerByte;
    mRingPosition = other.mRingPosition;
    mVoltages = other.mVoltages;
    mCurrents = other.mCurrents;
    std::copy(std::begin(other.mTimes), std::end(other.mTimes), std::begin(mTimes));
    return *this;
}

Rms1_2XtqPointer Rms1_2Xtq::create(int numCurrentModules)
{
    // With one voltage record, getRms1_2_U accepts only record 0.
    return std::make_shared<Rms1_2Xtq>(numCurrentModules, 1);
}

void Rms1_2Xtq::setValues(const Rms1_2Xtq* other)
{
    if (other == nullptr) {
        TRACK_ERROR("setValues without a source record.");
        return;
    }
    *this = *other;
}

// An empty pointer arrives in setValues as null, which is logged and leaves this object unchanged.
void Rms1_2Xtq::setXtq(const Rms1_2XtqPointer& other)
{
    setValues(other.get());
}

Rms1_2XtqPointer Rms1_2Xtq::getXtq() const
{
    return std::make_shared<Rms1_2Xtq>(*this);
}

DataXtq<float> Rms1_2Xtq::getRms1_2_U(unsigned int record, tRms1_2_U::EnumRms1_2_Idx_U index) const
{
    // Time and quality are filled in first, so an unknown record still returns them, with the
    // value 0.
    DataXtq<float> result {getTime(index), mQuality, 0.0f};
    if (record >= static_cast<unsigned int>(mVoltages.size())) {
        TRACK_ERROR("unknown voltage record " << record << " of " << mVoltages.size());
        return result;
    }
    result.mValue = mVoltages.at(static_cast<int>(record))[index];
    return result;
}

DataXtq<float> Rms1_2Xtq::getRms1_2_I(unsigned int module, tRms1_2_I::EnumRms1_2_Idx_I index) const
{
    DataXtq<float> result {getTime(index), mQuality, 0.0f};
    if (module >= static_cast<unsigned int>(mCurrents.size())) {
        TRACK_ERROR("unknown current module " << module << " of " << mCurrents.size());
        return result;
    }
    result.mValue = mCurrents.at(static_cast<int>(module))[index];
    return result;
}

// Clears the values only; quality, event bytes and times stay as they were.
void Rms1_2Xtq::resetStates()
{
    for (tRms1_2_U& u : mVoltages) {
        u.resetStates();
    }
    for (tRms1_2_I& i : mCurrents) {
        i.resetStates();
    }
}

std::uint8_t Rms1_2Xtq::getEventByte(int index) const
{
    // An index out of range reads as 0, and setEventByte ignores it.
    return index >= 0 && index < NumEventBytes ? mEventBytes[index] : 0;
}

void Rms1_2Xtq::setEventByte(int index, std::uint8_t value)
{
    if (index >= 0 && index < NumEventBytes) {
        mEventBytes[index] = value;
    }
}

void registerRms1_2XtqMetaType()
{
    qRegisterMetaType<Rms1_2XtqPointer>("Rms1_2XtqPointer");
}

namespace {
// The comma expression runs the registration during static initialisation.
const bool gRms1_2XtqMetaTypeRegistered = (registerRms1_2XtqMetaType(), true);
} // namespace
