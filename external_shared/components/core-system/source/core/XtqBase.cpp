/*
 * Base of the timestamped records: it keeps a value count and a timestamp, and moves the timestamp
 * to and from a fixed byte image. The buffer and file functions share writeTimestamp and
 * readTimestamp, so both use one layout. The buffer functions return the position after the image,
 * where further data can follow.
 */
#include "XtqBase.h"

#include "OxAssert.h"
#include "TimeUtils.h"
#include "Time32.h"

#include <QFile>

#include <cstring>

XtqBase::XtqBase(quint32 numberOfValues, const timespec& timestamp)
    : mNumberOfValues(numberOfValues), mTimestamp(timestamp)
{
}

// The timestamp is zeroed first, so it has defined contents before setTimestamp fills it.
XtqBase::XtqBase(quint32 numberOfValues, long seconds, long nanoseconds) : mNumberOfValues(numberOfValues), mTimestamp{}
{
    setTimestamp(seconds, nanoseconds);
}

XtqBase::XtqBase(quint32 numberOfValues) : mNumberOfValues(numberOfValues), mTimestamp(TimeUtils::getTime()) {}

XtqBase::~XtqBase() = default;

void XtqBase::writeTimestamp(unsigned char* destination) const
{
    // Going through 32-bit fields keeps the image independent of the platform's timespec width. 5
    // s and 7 ns put 5 in bytes 0 to 3 and 7 in bytes 4 to 7, in host byte order.
    const Timespec32 t(mTimestamp);
    std::memcpy(destination, &t.tv_sec, 4);
    std::memcpy(destination + 4, &t.tv_nsec, 4);
}

void XtqBase::readTimestamp(const unsigned char* source)
{
    Timespec32 t;
    // Copying bytewise means the source needs no particular alignment.
    std::memcpy(&t.tv_sec, source, 4);
    std::memcpy(&t.tv_nsec, source + 4, 4);
    mTimestamp = t;
}

void* XtqBase::toBuffer(void* buffer) const
{
    OX_REQUIRE(buffer != nullptr);
    auto* p = static_cast<unsigned char*>(buffer);
    writeTimestamp(p);
    return p + TimestampImageSize;
}

void* XtqBase::fromBuffer(void* buffer)
{
    OX_REQUIRE(buffer != nullptr);
    auto* p = static_cast<unsigned char*>(buffer);
    readTimestamp(p);
    return p + TimestampImageSize;
}

quint32 XtqBase::getBufferSize() const
{
    return TimestampImageSize;
}

void XtqBase::toFile(QFile* file) const
{
    if (file == nullptr) {
        TRACK_ERROR("File is Nullpointer");
        return;
    }
    unsigned char bytes[TimestampImageSize];
    writeTimestamp(bytes);
    // A failed or short write is only logged; the caller gets no result.
    if (file->write(reinterpret_cast<const char*>(bytes), sizeof bytes) != static_cast<qint64>(sizeof bytes)) {
        TRACK_ERROR("File write incomplete: " << file->fileName() << ": " << file->errorString());
    }
}

void XtqBase::fromFile(QFile* file)
{
    if (file == nullptr) {
        TRACK_ERROR("File is Nullpointer");
        return;
    }
    unsigned char bytes[TimestampImageSize];
    if (file->read(reinterpret_cast<char*>(bytes), sizeof bytes) != static_cast<qint64>(sizeof bytes)) {
        // A short read leaves the record as it was rather than half filled.
        TRACK_ERROR("File read incomplete: " << file->fileName());
        return;
    }
    readTimestamp(bytes);
}

std::shared_ptr<XtqBase> XtqBase::create()
{
    return std::make_shared<XtqBase>(0);
}

std::shared_ptr<XtqBase> XtqBase::create(const timespec& timestamp)
{
    return std::make_shared<XtqBase>(0, timestamp);
}

std::shared_ptr<XtqBase> XtqBase::create(long seconds, long nanoseconds)
{
    return std::make_shared<XtqBase>(0, seconds, nanoseconds);
}
