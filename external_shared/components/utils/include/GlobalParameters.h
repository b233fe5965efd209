#pragma once
// A program-wide table of a few named numbers that one module computes and
// others need (the nominal voltage, the system type, ...). A consumer
// registers a name once and keeps the returned slot pointer, through which it
// reads the current value without a call and without a lock; a producer
// stores values by name. The storage has a fixed size, so slot addresses
// never change. Each slot is one aligned 32-bit word: a reader sees either
// the old or the new value.

#include "TrackObject.h"

#include <QMap>
#include <QString>

#include <cstdint>
#include <mutex>

class GlobalParameters : public TrackObject
{
public:
    static constexpr int kMaxIntegers = 100;
    static constexpr int kMaxFloats = 10;

    static GlobalParameters* getInstance();

    // The name's slot, created with value 0 on first use (or holding the
    // value an earlier update stored). Null, with an error logged, when the
    // table of that kind is full.
    std::int32_t* registerInteger(const QString& name);
    float* registerFloat(const QString& name);

    // Stores the value in the name's slot, creating the slot when the name
    // is new. Nothing is stored, and an error is logged, when the table is
    // full.
    void updateInteger(const QString& name, std::int32_t value);
    void updateFloat(const QString& name, float value);

    int getIntArraySize() const;
    int getFloatArraySize() const;

    GlobalParameters(const GlobalParameters&) = delete;
    GlobalParameters& operator=(const GlobalParameters&) = delete;
    ~GlobalParameters() override;

protected:
    // Tests make their own tables; the program uses getInstance().
    GlobalParameters();

private:
    // The slot number of the name, new slots set to initial; -1 when full.
    template <typename T>
    int slotOf(const QString& name, QMap<QString, int>& index, std::int32_t& count, T* values, int capacity,
               T initial, const char* kind);

    mutable std::mutex mMutex;
    std::int32_t mIntCount = 0;
    std::int32_t mFloatCount = 0;
    std::int32_t mIntValues[kMaxIntegers] = {};
    float mFloatValues[kMaxFloats] = {};
    QMap<QString, int> mIntIndex;
    QMap<QString, int> mFloatIndex;
};
