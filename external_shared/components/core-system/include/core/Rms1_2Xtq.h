#pragma once
// The half-period RMS record: the RMS values of every half period of the
// mains voltages and of the currents of every current module, with the event
// information that goes with them to the event triggers. Its image and file
// form are the base's: the 8-byte timestamp only.

#include "DataXtq.h"
#include "QualityFlags.h"
#include "XtqBase.h"
#include "XtqTypes.h"

#include <QDataStream>
#include <QVector>

#include <cstdint>
#include <ctime>

// The voltages of one half period: U1N, U2N, U3N, UNE, U12, U23, U31 (the
// order of the RMS ring buffers).
struct tRms1_2_U
{
    enum EnumRms1_2_Idx_U { U1N = 0, U2N, U3N, UNE, U12, U23, U31, NumValues };

    float mValues[NumValues] {};

    // An index outside the range gives the value at index 0.
    float& operator[](EnumRms1_2_Idx_U index) { return mValues[valid(index)]; }
    const float& operator[](EnumRms1_2_Idx_U index) const { return mValues[valid(index)]; }
    float& operator[](int index) { return mValues[valid(index)]; }
    const float& operator[](int index) const { return mValues[valid(index)]; }

    void resetStates();

private:
    static int valid(int index) { return index >= 0 && index < NumValues ? index : 0; }
};

// The currents of one current module: I1, I2, I3, IN.
struct tRms1_2_I
{
    enum EnumRms1_2_Idx_I { I1 = 0, I2, I3, IN, NumValues };

    float mValues[NumValues] {};

    // An index outside the range gives the value at index 0.
    float& operator[](EnumRms1_2_Idx_I index) { return mValues[valid(index)]; }
    const float& operator[](EnumRms1_2_Idx_I index) const { return mValues[valid(index)]; }
    float& operator[](int index) { return mValues[valid(index)]; }
    const float& operator[](int index) const { return mValues[valid(index)]; }

    void resetStates();

private:
    static int valid(int index) { return index >= 0 && index < NumValues ? index : 0; }
};

// The values in index order, as the stream's floats.
QDataStream& operator<<(QDataStream& stream, const tRms1_2_U& record);
QDataStream& operator>>(QDataStream& stream, tRms1_2_U& record);
QDataStream& operator<<(QDataStream& stream, const tRms1_2_I& record);
QDataStream& operator>>(QDataStream& stream, tRms1_2_I& record);

class Rms1_2Xtq : public XtqBase
{
public:
    static constexpr int NumEventBytes = 8;
    // One time per voltage index; the current of index k shares the time of
    // voltage index k.
    static constexpr int NumTimes = tRms1_2_U::NumValues;

    // Timestamp = now; the given numbers of current-module and voltage
    // records (0 or less: none), all zero; every other field 0; quality Ok.
    explicit Rms1_2Xtq(int numCurrentModules = 1, int numVoltageRecords = 1);
    // Timestamp = now, everything else as by assignment.
    Rms1_2Xtq(const Rms1_2Xtq& other);
    ~Rms1_2Xtq() override;

    // Takes over quality, event bytes, trigger byte, ring position, both
    // record vectors (their sizes follow the source) and the seven times.
    // The timestamp and the 64-bit event flags of this record stay.
    Rms1_2Xtq& operator=(const Rms1_2Xtq& other);

    // A new record with that many current records and one voltage record.
    static Rms1_2XtqPointer create(int numCurrentModules);

    // Assignment from the given record; an empty source is logged and ignored.
    void setValues(const Rms1_2Xtq* other);
    void setXtq(const Rms1_2XtqPointer& other);
    // A new record made as a copy of this one.
    Rms1_2XtqPointer getXtq() const;

    int getNumCurrentModules() const { return mCurrents.size(); }
    int getNumVoltageRecords() const { return mVoltages.size(); }

    // {time of the index, quality, value}. A record index outside the
    // vector is logged and gives a value of 0.
    DataXtq<float> getRms1_2_U(unsigned int record, tRms1_2_U::EnumRms1_2_Idx_U index) const;
    DataXtq<float> getRms1_2_I(unsigned int module, tRms1_2_I::EnumRms1_2_Idx_I index) const;

    // Every value of every voltage and current record to 0.
    void resetStates();

    QVector<tRms1_2_U>& voltages() { return mVoltages; }
    const QVector<tRms1_2_U>& voltages() const { return mVoltages; }
    QVector<tRms1_2_I>& currents() { return mCurrents; }
    const QVector<tRms1_2_I>& currents() const { return mCurrents; }

    std::uint64_t getEventFlags() const { return mEventFlags; }
    void setEventFlags(std::uint64_t flags) { mEventFlags = flags; }
    // Event bytes 0 to 7; another index gives 0 and is not stored.
    std::uint8_t getEventByte(int index) const;
    void setEventByte(int index, std::uint8_t value);
    const std::uint8_t* getEventBytes() const { return mEventBytes; }
    std::uint8_t getTriggerByte() const { return mTriggerByte; }
    void setTriggerByte(std::uint8_t value) { mTriggerByte = value; }
    std::int32_t getRingPosition() const { return mRingPosition; }
    void setRingPosition(std::int32_t position) { mRingPosition = position; }
    // Times of index 0 to 6; another index stands for index 0.
    const timespec& getTime(int index) const { return mTimes[validTime(index)]; }
    void setTime(int index, const timespec& time) { mTimes[validTime(index)] = time; }
    Quality getQuality() const { return mQuality; }
    void setQuality(Quality quality) { mQuality = quality; }

private:
    static int validTime(int index) { return index >= 0 && index < NumTimes ? index : 0; }

    std::uint64_t mEventFlags = 0;
    std::uint8_t mEventBytes[NumEventBytes] {};
    std::uint8_t mTriggerByte = 0;
    std::int32_t mRingPosition = 0;
    QVector<tRms1_2_U> mVoltages;
    QVector<tRms1_2_I> mCurrents;
    timespec mTimes[NumTimes] {};
    Quality mQuality = QualityFlags::Ok;
};
