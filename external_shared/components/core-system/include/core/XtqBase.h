#pragma once
// Common base of every value record: the number of values (fixed at
// construction) and the timestamp the values belong to.
//
// A record leaves memory in one byte form, its buffer image (toBuffer /
// fromBuffer): little-endian, fixed widths, no padding. The base's image is
// the timestamp as two 32-bit words, seconds first; every record kind writes
// the base's image first and adds its own fields. The file form (toFile /
// fromFile) writes the same fields to the current position of an open file.

#include "TrackObject.h"

#include <QtGlobal>

#include <cstdint>
#include <ctime>
#include <memory>

class QFile;

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The record images copy value arrays as they lie in memory: a little-endian host is required"
#endif

class XtqBase : public TrackObject
{
public:
    // Size of the base's image: seconds and nanoseconds, 32 bits each.
    static constexpr quint32 TimestampImageSize = 8;

    XtqBase(quint32 numberOfValues, const timespec& timestamp);
    XtqBase(quint32 numberOfValues, long seconds, long nanoseconds);
    // Timestamp = the current real-time clock.
    explicit XtqBase(quint32 numberOfValues);
    ~XtqBase() override;

    // Writes the image at buffer and returns the position just after it.
    virtual void* toBuffer(void* buffer) const;
    // Fills the record from the image at buffer and returns the position just
    // after it. The number of values is not part of the image: the record
    // must have been built with the number that was stored.
    virtual void* fromBuffer(void* buffer);
    // Without a file both log "File is Nullpointer" and count one error.
    virtual void toFile(QFile* file) const;
    virtual void fromFile(QFile* file);
    // Number of bytes toBuffer writes for this record.
    virtual quint32 getBufferSize() const;

    quint32 getNumberOfValues() const { return mNumberOfValues; }

    const timespec& getTimestamp() const { return mTimestamp; }
    void setTimestamp(const timespec& timestamp) { mTimestamp = timestamp; }
    void setTimestamp(long seconds, long nanoseconds)
    {
        mTimestamp.tv_sec = static_cast<time_t>(seconds);
        mTimestamp.tv_nsec = nanoseconds;
    }
    // seconds * 1,000,000,000 + nanoseconds, in signed 64-bit arithmetic.
    std::int64_t getTimestampNanoseconds() const
    {
        return static_cast<std::int64_t>(mTimestamp.tv_sec) * 1000000000LL + static_cast<std::int64_t>(mTimestamp.tv_nsec);
    }

    // Records are not changed after they have been emitted; nothing enforces
    // it, so the protection is a no-op kept for the callers that mark their
    // output records.
    void enableWriteProtection() {}
    bool getWriteProtected() const { return false; }

    // No count of live records is kept.
    static int getXtqCount() { return 0; }
    static int getXtqCountMax() { return 0; }

    // A bare record with no values.
    static std::shared_ptr<XtqBase> create();
    static std::shared_ptr<XtqBase> create(const timespec& timestamp);
    static std::shared_ptr<XtqBase> create(long seconds, long nanoseconds);

protected:
    XtqBase(const XtqBase&) = default;
    XtqBase& operator=(const XtqBase&) = default;

    // Writes / reads the 8-byte timestamp image (no null test).
    void writeTimestamp(unsigned char* destination) const;
    void readTimestamp(const unsigned char* source);

    quint32 mNumberOfValues;
    timespec mTimestamp;
};
