/*
 * Gives out named integer and float values from arrays of fixed capacity. The register functions
 * return the address of a value and the update functions set it by name; both create an unknown
 * name through slotOf. Slots are handed out in order of first use and are not given back, so an
 * address belongs to its name for good.
 */
#include "GlobalParameters.h"

GlobalParameters::GlobalParameters() : TrackObject("GlobalParameters") {}

GlobalParameters::~GlobalParameters() = default;

GlobalParameters* GlobalParameters::getInstance()
{
    static GlobalParameters instance;
    return &instance;
}

// The caller must hold mMutex. count is also the next free index: with three names known, the
// fourth gets slot 3. initial is written only for a new name, so registering a known one keeps its
// value. When the array is full, known names are still found and new ones get -1.
template <typename T>
int GlobalParameters::slotOf(const QString& name, QMap<QString, int>& index, std::int32_t& count, T* values,
                             int capacity, T initial, const char* kind)
{
    const auto it = index.constFind(name);
    if (it != index.constEnd()) {
        return it.value();
    }
    if (count >= capacity) {
        TRACK_ERROR("No free " << kind << " parameter slot for '" << name << "': all " << capacity << " are in use");
        return -1;
    }
    const int slot = count++;
    values[slot] = initial;
    index.insert(name, slot);
    return slot;
}

std::int32_t* GlobalParameters::registerInteger(const QString& name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const int slot = slotOf<std::int32_t>(name, mIntIndex, mIntCount, mIntValues, kMaxIntegers, 0, "integer");
    return slot < 0 ? nullptr : &mIntValues[slot];
}

float* GlobalParameters::registerFloat(const QString& name)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const int slot = slotOf<float>(name, mFloatIndex, mFloatCount, mFloatValues, kMaxFloats, 0.0f, "float");
    return slot < 0 ? nullptr : &mFloatValues[slot];
}

void GlobalParameters::updateInteger(const QString& name, std::int32_t value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const int slot = slotOf<std::int32_t>(name, mIntIndex, mIntCount, mIntValues, kMaxIntegers, value, "integer");
    if (slot >= 0) {
        mIntValues[slot] = value;
    }
}

void GlobalParameters::updateFloat(const QString& name, float value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const int slot = slotOf<float>(name, mFloatIndex, mFloatCount, mFloatValues, kMaxFloats, value, "float");
    if (slot >= 0) {
        mFloatValues[slot] = value;
    }
}

int GlobalParameters::getIntArraySize() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mIntCount;
}

int GlobalParameters::getFloatArraySize() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFloatCount;
}
