#pragma once
// The persistent records of the fourteen module types that keep state in
// the FRAM. Each channel of such a type owns one record; the payload members
// are public, the owner changes them in place and asks the record to write
// (writeParameters), and restores them at initialisation (readParameters).
//
// Value records of the payload are created with the record (time 0, status
// QualityFlags::ValueManipulated) and kept for its lifetime; they are
// restored in place, so records handed out before see the restored time,
// status and values. An owner must not replace them by records of another
// value count, nor change them while writeParameters packs them.
//
// Image layouts (little-endian, no gaps; a value record as its buffer image,
// 32-bit seconds, 32-bit nanoseconds, 32-bit status, then the values):
//   Errors                 error count u32                                  4
//   Fft                    9 Vtq of 90 values, 9 Vtq of 1 value          3492
//   LoggerQualityEvent     unique event id i32                              4
//   LoggerStatistic(Array) six words of the running statistic record       24
//   Max, Min               Vtq of 1 value                                  16
//   Meter, MeterPulseInput Dtq1 register 1, Dtq1 register 2,
//                          f64 fraction 1, f64 fraction 2                  56
//   MinMax                 Vtq1 minimum, Vtq1 maximum                      32
//   OperationCounter       count u32                                        4
//   QuadMeter3             meter values 1..4 f64, fractions 1..4 f64       64
//   Startup                seconds i32, nanoseconds i32                     8
//   SystemInfo             Itq1 operating hours, Itq1 reset count          32

#include "NonVolatileBase.h"
#include "Time32.h"
#include "TrackObject.h"

#include "DataStatisticBase.h"

#include <array>
#include <atomic>
#include <cstdint>

class NonVolatileErrors final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 4;
    NonVolatileErrors();
    NonVolatileErrors(const NonVolatileErrors& other);
    ~NonVolatileErrors() override;
    void readParameters() override;
    void writeParameters() override;

    quint32 mErrorCount = 0; // errors the error channel has received

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileFft final : public NonVolatileBase, public TrackObject
{
public:
    // Channel order of the maxima.
    enum Channel { U1N, U2N, U3N, U12, U23, U31, I1, I2, I3, ChannelCount };
    static constexpr quint32 kHarmonicCount = 90;
    static constexpr quint32 kImageSize = 9 * (12 + kHarmonicCount * 4) + 9 * (12 + 4);

    NonVolatileFft();
    NonVolatileFft(const NonVolatileFft& other);
    ~NonVolatileFft() override;
    void readParameters() override;
    void writeParameters() override;

    // The harmonic spectrum at each channel's maximum (90 values each).
    std::array<VtqPointer, ChannelCount> mHarmonicMax;
    // Maximum THD of U1N .. U31, then maximum TDD of I1 .. I3 (1 value each).
    std::array<VtqPointer, ChannelCount> mDistortionMax;

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileLoggerQualityEvent final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 4;
    NonVolatileLoggerQualityEvent();
    NonVolatileLoggerQualityEvent(const NonVolatileLoggerQualityEvent& other);
    ~NonVolatileLoggerQualityEvent() override;
    void readParameters() override;
    void writeParameters() override;

    qint32 mUniqueId = 0; // the last unique id given to a power-quality event

    static std::atomic<quint32> mChannelOffset;
};

// The six kept words of a statistic logger's running record: timeFirst
// seconds, timeLast seconds, countInside, countOutside, countMissing,
// qualityFlags (running words 2, 0, 5, 7, 6, 4). Nanoseconds are not kept.
class NonVolatileStatisticWords
{
public:
    static constexpr int kWordCount = 6;
    // Running-record word kept in record word i.
    static constexpr std::array<int, kWordCount> kRunningWord = {{2, 0, 5, 7, 6, 4}};

    std::array<std::uint32_t, kWordCount> mWords {};

    // Copies the kept words out of the running record.
    void storeRunningRecord(const DataStatisticBase<long>& running);
    // Puts the kept words back into the running record; its other words
    // (the nanoseconds) stay as they are.
    void restoreRunningRecord(DataStatisticBase<long>& running) const;
};

class NonVolatileLoggerStatistic final : public NonVolatileBase, public TrackObject, public NonVolatileStatisticWords
{
public:
    static constexpr quint32 kImageSize = 24;
    NonVolatileLoggerStatistic();
    NonVolatileLoggerStatistic(const NonVolatileLoggerStatistic& other);
    ~NonVolatileLoggerStatistic() override;
    void readParameters() override;
    void writeParameters() override;

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileLoggerStatisticArray final : public NonVolatileBase,
                                              public TrackObject,
                                              public NonVolatileStatisticWords
{
public:
    static constexpr quint32 kImageSize = 24;
    NonVolatileLoggerStatisticArray();
    NonVolatileLoggerStatisticArray(const NonVolatileLoggerStatisticArray& other);
    ~NonVolatileLoggerStatisticArray() override;
    void readParameters() override;
    void writeParameters() override;

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileMax final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 16;
    NonVolatileMax();
    NonVolatileMax(const NonVolatileMax& other);
    ~NonVolatileMax() override;
    void readParameters() override;
    void writeParameters() override;

    VtqPointer mMax; // the held maximum, 1 value

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileMin final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 16;
    NonVolatileMin();
    NonVolatileMin(const NonVolatileMin& other);
    ~NonVolatileMin() override;
    void readParameters() override;
    void writeParameters() override;

    VtqPointer mMin; // the held minimum, 1 value

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileMinMax final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 32;
    NonVolatileMinMax();
    NonVolatileMinMax(const NonVolatileMinMax& other);
    ~NonVolatileMinMax() override;
    void readParameters() override;
    void writeParameters() override;

    VtqPointer mMin; // the held minimum, 1 value
    VtqPointer mMax; // the held maximum, 1 value

    static std::atomic<quint32> mChannelOffset;
};

// The two meter registers of the energy meters, each a one-value double
// record with the fraction that belongs to it. Which register counts at a
// time is the meter channel's decision (the energy meters keep the high
// tariff in register 1).
class NonVolatileMeterRegisters
{
public:
    DtqPointer mRegister1;
    DtqPointer mRegister2;
    double mFraction1 = 0.0;
    double mFraction2 = 0.0;
};

class NonVolatileMeter final : public NonVolatileBase, public TrackObject, public NonVolatileMeterRegisters
{
public:
    static constexpr quint32 kImageSize = 56;
    NonVolatileMeter();
    NonVolatileMeter(const NonVolatileMeter& other);
    ~NonVolatileMeter() override;
    void readParameters() override;
    void writeParameters() override;

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileMeterPulseInput final : public NonVolatileBase, public TrackObject, public NonVolatileMeterRegisters
{
public:
    static constexpr quint32 kImageSize = 56;
    NonVolatileMeterPulseInput();
    NonVolatileMeterPulseInput(const NonVolatileMeterPulseInput& other);
    ~NonVolatileMeterPulseInput() override;
    void readParameters() override;
    void writeParameters() override;

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileOperationCounter final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 4;
    NonVolatileOperationCounter();
    NonVolatileOperationCounter(const NonVolatileOperationCounter& other);
    ~NonVolatileOperationCounter() override;
    void readParameters() override;
    void writeParameters() override;

    quint32 mCounter = 0; // operating seconds counted

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileQuadMeter3 final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 64;
    NonVolatileQuadMeter3();
    NonVolatileQuadMeter3(const NonVolatileQuadMeter3& other);
    ~NonVolatileQuadMeter3() override;
    void readParameters() override;
    void writeParameters() override;

    std::array<double, 4> mMeterValues {}; // quadrants 1 to 4
    std::array<double, 4> mFractions {};   // fraction i belongs to meter value i

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileStartup final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 8;
    NonVolatileStartup();
    NonVolatileStartup(const NonVolatileStartup& other);
    ~NonVolatileStartup() override;
    void readParameters() override;
    void writeParameters() override;

    // The last time written while the device was running; 32-bit seconds and
    // nanoseconds in the image whatever the host's timespec is.
    Timespec32 mLastRunningTime;

    static std::atomic<quint32> mChannelOffset;
};

class NonVolatileSystemInfo final : public NonVolatileBase, public TrackObject
{
public:
    static constexpr quint32 kImageSize = 32;
    NonVolatileSystemInfo();
    NonVolatileSystemInfo(const NonVolatileSystemInfo& other);
    ~NonVolatileSystemInfo() override;
    void readParameters() override;
    void writeParameters() override;

    ItqPointer mOperatingHours; // 1 value
    ItqPointer mResetCount;     // 1 value

    static std::atomic<quint32> mChannelOffset;
};
