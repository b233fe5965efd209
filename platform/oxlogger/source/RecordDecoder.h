#pragma once
// Readable columns of a stored record, by its record kind (LoggerDataType):
// time, quality, the first value and every field as JSON. A record of an
// unknown kind, or whose size does not match its kind, keeps only its time
// (the first eight bytes of every record) and no decoded fields.

#include <QByteArray>

#include <cstdint>

struct DecodedRecord
{
    std::int32_t seconds = 0;
    std::int32_t nanoseconds = 0;
    std::uint32_t quality = 0;
    bool hasValue = false;
    double value = 0.0;
    QByteArray json; // empty: none
};

// data holds size bytes (size >= 8).
DecodedRecord decodeRecord(int dataType, const unsigned char* data, int size);

// Sets the padding words that the stored format keeps at 0.
void normaliseRecord(int dataType, unsigned char* data, int size);
