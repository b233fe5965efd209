// The logger library's decoding of stored records: any bytes as the record
// blob of any record kind, through the decoder that gives every stored
// record its readable columns (time, quality, value, the fields as JSON).
//
// Input: the first byte is the record kind (LoggerDataType, unknown kinds
// included), the rest the record.
//
// Properties: no read outside the record; a record shorter than its time
// gives nothing; the time columns are the record's first eight bytes; a
// record whose size does not fit its kind keeps only its time; the fields
// are a JSON object whose time member agrees with the time columns; a value
// column is set only for a finite value; the padding the store clears does
// not change what is decoded.
#include "FuzzSupport.h"
#include "LoggerTypes.h"
#include "RecordDecoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Record size of each kind; 0 for a kind of variable size or none.
int fixedSize(int kind)
{
    switch (kind) {
    case LoggerDataXtqFloat:
    case LoggerDataHalfPeriodRms:
        return 16;
    case LoggerDataXtqDouble:
    case LoggerDataMean:
        return 24;
    case LoggerDataPqEvent:
        return 232;
    case LoggerDataSamples:
        return 56;
    case LoggerDataSignalVoltages:
        return 36;
    case LoggerDataSignalEvent:
    case LoggerDataSystemMeter:
        return 48;
    case LoggerDataXtqArray:
        return 216;
    case LoggerDataStatistic:
        return 32;
    case LoggerDataMeanMinMax12:
        return 156;
    case LoggerDataMeanMinMax24:
        return 300;
    default:
        return 0;
    }
}

bool decodable(int kind, int size)
{
    if (kind == LoggerDataHistogram)
        return size >= 40 && (size - 40) % 4 == 0;
    const int fixed = fixedSize(kind);
    return fixed != 0 && size == fixed;
}

const char* timeMember(int kind)
{
    switch (kind) {
    case LoggerDataHistogram:
        return "timeEnd";
    case LoggerDataStatistic:
        return "timeLast";
    case LoggerDataPqEvent:
    case LoggerDataSignalEvent:
        return "utcStart";
    default:
        return "time";
    }
}

bool same(const DecodedRecord& a, const DecodedRecord& b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds && a.quality == b.quality &&
           a.hasValue == b.hasValue && (!a.hasValue || a.value == b.value) && a.json == b.json;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int kind = data[0] % 32;
    // An allocation of exactly the record's size, so that ASan sees every
    // byte read beyond it.
    const int n = static_cast<int>(size - 1);
    std::vector<unsigned char> record(data + 1, data + size);
    const DecodedRecord r = decodeRecord(kind, record.data(), n);

    if (n < 8) {
        OX_FUZZ_CHECK(r.seconds == 0 && r.nanoseconds == 0 && !r.hasValue && r.json.isEmpty());
        return 0;
    }
    std::int32_t seconds, nanoseconds;
    std::memcpy(&seconds, record.data(), 4);
    std::memcpy(&nanoseconds, record.data() + 4, 4);
    OX_FUZZ_CHECK(r.seconds == seconds && r.nanoseconds == nanoseconds);
    if (!decodable(kind, n)) {
        OX_FUZZ_CHECK(!r.hasValue && r.quality == 0 && r.json.isEmpty());
        return 0;
    }
    OX_FUZZ_CHECK(!r.hasValue || std::isfinite(r.value));

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.json, &error);
    OX_FUZZ_CHECK(error.error == QJsonParseError::NoError && doc.isObject());
    const QJsonArray time = doc.object().value(QLatin1String(timeMember(kind))).toArray();
    OX_FUZZ_CHECK(time.size() == 2);
    OX_FUZZ_CHECK(time.at(0).toDouble() == seconds && time.at(1).toDouble() == nanoseconds);

    // What the store keeps: the record with its padding cleared.
    std::vector<unsigned char> stored = record;
    normaliseRecord(kind, stored.data(), n);
    OX_FUZZ_CHECK(same(decodeRecord(kind, stored.data(), n), r));
    return 0;
}
