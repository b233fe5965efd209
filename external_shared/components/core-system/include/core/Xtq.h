#pragma once
// Value records: a timestamp, a quality and an owned array of values, made by
// the producing channel, handed on as shared pointers and never changed after
// they have been emitted.
//
// Kinds in use (value type, status type, image width of one value):
//   Vtq float/Quality 4, Btq bool/Quality 4 (word 0 or 1), Itq unsigned int 4,
//   Stq unsigned short 2, Ctq std::complex<float>/ExtendedQuality 8,
//   Dtq double 8, Ltq unsigned long long 8, Etq EtqFake 0 (time and quality
//   only), VtqExt float/ExtendedQuality 4, RmsXtq DataXtq<float> 16,
//   SampleXtq DataSamplesBase<float, int> 56, DigitalXtq DataXtq<unsigned> 16.
//
// Image: seconds (int32), nanoseconds (int32), the quality flag word
// (uint32; of an ExtendedQuality only its flag word), then the values, index
// 0 first: 12 + n * width bytes. The file form is the same except that a Btq
// writes one byte per value and an Etq one placeholder byte per value, as the
// values lie in memory.
//
// The accessors check their index arguments and stop the program on a
// violation: a bad index is a programming error, never a reaction to input.

#include "DataXtq.h"
#include "OxAssert.h"
#include "QualityFlags.h"
#include "XtqBase.h"

#include <QFile>

#include <complex>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

// The value type of the event kind: an event carries time and quality only.
struct EtqFake
{
};

// How one value type is laid out in the image and in the file form. The
// general case copies the array as it lies in memory, which is the image's
// encoding for every type with fixed width and no padding.
template <typename T>
struct XtqValueCoding
{
    static_assert(std::is_trivially_copyable<T>::value, "record values are copied as bytes");
    static constexpr quint32 ImageWidth = sizeof(T);
    static constexpr quint32 FileWidth = sizeof(T);

    static void write(unsigned char* destination, const T* values, quint32 n)
    {
        if (n != 0) {
            std::memcpy(destination, values, static_cast<size_t>(n) * sizeof(T));
        }
    }
    static void read(T* values, const unsigned char* source, quint32 n)
    {
        if (n != 0) {
            std::memcpy(values, source, static_cast<size_t>(n) * sizeof(T));
        }
    }
    static void writeFile(unsigned char* destination, const T* values, quint32 n) { write(destination, values, n); }
    static void readFile(T* values, const unsigned char* source, quint32 n) { read(values, source, n); }
};

// bool: a 32-bit word 0 or 1 in the image, one byte 0 or 1 in the file form;
// reading takes any non-zero word or byte as true.
template <>
struct XtqValueCoding<bool>
{
    static constexpr quint32 ImageWidth = 4;
    static constexpr quint32 FileWidth = 1;

    static void write(unsigned char* destination, const bool* values, quint32 n)
    {
        for (quint32 i = 0; i < n; ++i) {
            const std::uint32_t word = values[i] ? 1u : 0u;
            std::memcpy(destination + static_cast<size_t>(i) * 4, &word, 4);
        }
    }
    static void read(bool* values, const unsigned char* source, quint32 n)
    {
        for (quint32 i = 0; i < n; ++i) {
            std::uint32_t word = 0;
            std::memcpy(&word, source + static_cast<size_t>(i) * 4, 4);
            values[i] = word != 0;
        }
    }
    static void writeFile(unsigned char* destination, const bool* values, quint32 n)
    {
        for (quint32 i = 0; i < n; ++i) {
            destination[i] = values[i] ? 1 : 0;
        }
    }
    static void readFile(bool* values, const unsigned char* source, quint32 n)
    {
        for (quint32 i = 0; i < n; ++i) {
            values[i] = source[i] != 0;
        }
    }
};

// Events: no value in the image, one placeholder byte per value in the file.
template <>
struct XtqValueCoding<EtqFake>
{
    static constexpr quint32 ImageWidth = 0;
    static constexpr quint32 FileWidth = 1;

    static void write(unsigned char*, const EtqFake*, quint32) {}
    static void read(EtqFake*, const unsigned char*, quint32) {}
    static void writeFile(unsigned char* destination, const EtqFake*, quint32 n)
    {
        if (n != 0) {
            std::memset(destination, 0, n);
        }
    }
    static void readFile(EtqFake*, const unsigned char*, quint32) {}
};

template <typename XtqValueType, typename StatusType>
class Xtq : public XtqBase
{
public:
    typedef XtqValueType ValueType;
    typedef StatusType Status;
    typedef std::shared_ptr<Xtq> Pointer;
    typedef XtqValueCoding<XtqValueType> Coding;

    // Size of the head of the image: timestamp and quality flag word.
    static constexpr quint32 HeadImageSize = XtqBase::TimestampImageSize + 4;
    static constexpr quint32 ValueImageWidth = Coding::ImageWidth;

    Xtq(quint32 numberOfValues, const timespec& timestamp, Quality quality = QualityFlags::Ok)
        : XtqBase(numberOfValues, timestamp), mStatus(quality)
    {
        allocate();
    }
    Xtq(quint32 numberOfValues, long seconds, long nanoseconds, Quality quality = QualityFlags::Ok)
        : XtqBase(numberOfValues, seconds, nanoseconds), mStatus(quality)
    {
        allocate();
    }
    // Timestamp = the current real-time clock.
    explicit Xtq(quint32 numberOfValues, Quality quality = QualityFlags::Ok)
        : XtqBase(numberOfValues), mStatus(quality)
    {
        allocate();
    }
    ~Xtq() override = default;

    Xtq(const Xtq&) = delete;
    Xtq& operator=(const Xtq&) = delete;

    static Pointer create(quint32 numberOfValues, const timespec& timestamp, Quality quality = QualityFlags::Ok)
    {
        return std::make_shared<Xtq>(numberOfValues, timestamp, quality);
    }
    static Pointer create(quint32 numberOfValues, long seconds, long nanoseconds, Quality quality = QualityFlags::Ok)
    {
        return std::make_shared<Xtq>(numberOfValues, seconds, nanoseconds, quality);
    }

    XtqValueType getValue(quint32 index) const
    {
        OX_REQUIRE(index < mNumberOfValues);
        return mValues[index];
    }

    void setValue(const XtqValueType& value, quint32 index)
    {
        OX_REQUIRE(index < mNumberOfValues);
        mValues[index] = value;
    }

    // Copies count values from source to the positions index .. index+count-1.
    void setValues(const XtqValueType* source, quint32 index, size_t count)
    {
        const quint32 num = checkRange(index, count);
        for (quint32 i = 0; i < num; ++i) {
            mValues[index + i] = source[i];
        }
    }

    // Copies the values at index .. index+count-1 to destination.
    void getValues(XtqValueType* destination, quint32 index, size_t count) const
    {
        const quint32 num = checkRange(index, count);
        for (quint32 i = 0; i < num; ++i) {
            destination[i] = mValues[index + i];
        }
    }

    // Takes over timestamp, status and all values of a record of the same size.
    void copy(const Pointer& other)
    {
        OX_REQUIRE(other != nullptr);
        const quint32 numValues = other->getNumberOfValues();
        OX_REQUIRE(numValues == mNumberOfValues);
        if (other.get() == this) {
            return;
        }
        mTimestamp = other->mTimestamp;
        mStatus = other->mStatus;
        for (quint32 i = 0; i < numValues; ++i) {
            mValues[i] = other->mValues[i];
        }
    }

    // Status 0 (all of an ExtendedQuality) and every value zero; timestamp and
    // number of values stay.
    void clear()
    {
        mStatus = StatusType();
        for (quint32 i = 0; i < mNumberOfValues; ++i) {
            mValues[i] = XtqValueType();
        }
    }

    const StatusType& getQuality() const { return mStatus; }
    void setQuality(const StatusType& status) { mStatus = status; }
    // The flag word, for either status type.
    Quality getQualityFlags() const { return QualityFlags::flagWord(mStatus); }

    // The value array (mNumberOfValues elements), for block processing.
    const XtqValueType* data() const { return mValues.get(); }
    XtqValueType* data() { return mValues.get(); }

    void* toBuffer(void* buffer) const override
    {
        OX_REQUIRE(buffer != nullptr);
        auto* p = static_cast<unsigned char*>(XtqBase::toBuffer(buffer));
        const Quality flags = QualityFlags::flagWord(mStatus);
        std::memcpy(p, &flags, 4);
        p += 4;
        Coding::write(p, mValues.get(), mNumberOfValues);
        return p + static_cast<size_t>(mNumberOfValues) * Coding::ImageWidth;
    }

    void* fromBuffer(void* buffer) override
    {
        OX_REQUIRE(buffer != nullptr);
        auto* p = static_cast<unsigned char*>(XtqBase::fromBuffer(buffer));
        Quality flags = 0;
        std::memcpy(&flags, p, 4);
        QualityFlags::setFlagWord(mStatus, flags);
        p += 4;
        Coding::read(mValues.get(), p, mNumberOfValues);
        return p + static_cast<size_t>(mNumberOfValues) * Coding::ImageWidth;
    }

    quint32 getBufferSize() const override { return HeadImageSize + mNumberOfValues * Coding::ImageWidth; }

    // Size of the file form.
    size_t getFileSize() const { return HeadImageSize + static_cast<size_t>(mNumberOfValues) * Coding::FileWidth; }

    // Without a file: nothing (the base's message comes only from fromFile).
    void toFile(QFile* file) const override
    {
        if (file == nullptr) {
            return;
        }
        std::vector<unsigned char> bytes(getFileSize());
        writeTimestamp(bytes.data());
        const Quality flags = QualityFlags::flagWord(mStatus);
        std::memcpy(bytes.data() + XtqBase::TimestampImageSize, &flags, 4);
        Coding::writeFile(bytes.data() + HeadImageSize, mValues.get(), mNumberOfValues);
        const qint64 size = static_cast<qint64>(bytes.size());
        if (file->write(reinterpret_cast<const char*>(bytes.data()), size) != size) {
            TRACK_ERROR("File write incomplete: " << file->fileName() << ": " << file->errorString());
        }
    }

    // A short read is reported and leaves the record unchanged.
    void fromFile(QFile* file) override
    {
        if (file == nullptr) {
            XtqBase::fromFile(file);
            return;
        }
        std::vector<unsigned char> bytes(getFileSize());
        const qint64 size = static_cast<qint64>(bytes.size());
        if (file->read(reinterpret_cast<char*>(bytes.data()), size) != size) {
            TRACK_ERROR("File read incomplete: " << file->fileName());
            return;
        }
        readTimestamp(bytes.data());
        Quality flags = 0;
        std::memcpy(&flags, bytes.data() + XtqBase::TimestampImageSize, 4);
        QualityFlags::setFlagWord(mStatus, flags);
        Coding::readFile(mValues.get(), bytes.data() + HeadImageSize, mNumberOfValues);
    }

private:
    // Values start at zero, so that no unset bytes ever reach an image.
    // Without memory the record holds no values.
    void allocate()
    {
        mValues.reset(new (std::nothrow) XtqValueType[mNumberOfValues]());
        if (!mValues) {
            mNumberOfValues = 0;
        }
    }

    // The range test of setValues / getValues. The first test is the range
    // condition itself, in 32-bit arithmetic (count 0 at index 0 fails it);
    // the two after it refuse what it lets through when the sum wraps.
    quint32 checkRange(quint32 index, size_t count) const
    {
        const quint32 num = static_cast<quint32>(count);
        OX_REQUIRE((index + num - 1) < mNumberOfValues);
        OX_REQUIRE(count <= mNumberOfValues);
        OX_REQUIRE(index <= mNumberOfValues - num);
        return num;
    }

    StatusType mStatus;
    std::unique_ptr<XtqValueType[]> mValues;
};

typedef float VtqValueType;
typedef unsigned int ItqValueType;

typedef Xtq<float, Quality> Vtq;
typedef Xtq<bool, Quality> Btq;
typedef Xtq<unsigned int, Quality> Itq;
typedef Xtq<unsigned short, Quality> Stq;
typedef Xtq<std::complex<float>, ExtendedQuality> Ctq;
typedef Xtq<double, Quality> Dtq;
typedef Xtq<unsigned long long, Quality> Ltq;
typedef Xtq<EtqFake, Quality> Etq;
typedef Xtq<float, ExtendedQuality> VtqExt;
typedef Xtq<DataXtq<float>, Quality> RmsXtq;
typedef Xtq<DataSamplesBase<float, int>, Quality> SampleXtq;
typedef Xtq<DataXtq<unsigned int>, Quality> DigitalXtq;

static_assert(sizeof(std::complex<float>) == 8, "a complex value is two singles, real part first");

// The kinds are compiled once, in the record library.
extern template class Xtq<float, Quality>;
extern template class Xtq<bool, Quality>;
extern template class Xtq<unsigned int, Quality>;
extern template class Xtq<unsigned short, Quality>;
extern template class Xtq<std::complex<float>, ExtendedQuality>;
extern template class Xtq<double, Quality>;
extern template class Xtq<unsigned long long, Quality>;
extern template class Xtq<EtqFake, Quality>;
extern template class Xtq<float, ExtendedQuality>;
extern template class Xtq<DataXtq<float>, Quality>;
extern template class Xtq<DataSamplesBase<float, int>, Quality>;
extern template class Xtq<DataXtq<unsigned int>, Quality>;
