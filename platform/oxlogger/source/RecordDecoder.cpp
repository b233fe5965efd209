/*
 * Decodes a binary logger record into its time, a quality word, one representative number and a
 * compact JSON object. decodeRecord() reads the time first, then chooses a layout by data type and
 * checks the size before it reads further fields. A wrong size or unknown type returns early with
 * the time set but no JSON written. normaliseRecord() works on the raw bytes instead and clears
 * four that the decoder does not read.
 */
#include "RecordDecoder.h"

#include "LoggerTypes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>

namespace {

// The host is little-endian like the stored format (checked in the build of
// the record layouts), so fields are read with memcpy.
template <typename T>
T at(const unsigned char* data, int offset)
{
    // Copying avoids alignment and aliasing trouble with a raw byte pointer. There is no bounds
    // check, so callers must have verified the size.
    T v;
    std::memcpy(&v, data + offset, sizeof(T));
    return v;
}

QJsonValue number(double v)
{
    // JSON has no NaN or infinity. Writing null keeps the other array elements at their positions.
    if (!std::isfinite(v)) {
        return QJsonValue(QJsonValue::Null);
    }
    return QJsonValue(v);
}

QJsonArray floats(const unsigned char* data, int offset, int n)
{
    QJsonArray a;
    for (int i = 0; i < n; ++i) {
        // Elements are 4 bytes apart: offset 12 with n = 6 reads bytes 12 to 35, so the record
        // needs at least 36.
        a.append(number(at<float>(data, offset + 4 * i)));
    }
    return a;
}

QJsonArray doubles(const unsigned char* data, int offset, int n)
{
    QJsonArray a;
    for (int i = 0; i < n; ++i) {
        a.append(number(at<double>(data, offset + 8 * i)));
    }
    return a;
}

QJsonArray time(const unsigned char* data, int offset)
{
    // A time is a pair of signed 32-bit numbers, seconds then nanoseconds, and takes 8 bytes.
    return QJsonArray {at<std::int32_t>(data, offset), at<std::int32_t>(data, offset + 4)};
}

} // namespace

DecodedRecord decodeRecord(int dataType, const unsigned char* data, int size)
{
    DecodedRecord r;
    // Every layout starts with an 8-byte time, so anything shorter yields a default record.
    if (size < 8) {
        return r;
    }
    r.seconds = at<std::int32_t>(data, 0);
    r.nanoseconds = at<std::int32_t>(data, 4);
    QJsonObject o;
    // Handles the 12-byte start shared by many layouts. Call it only after the size check, as it
    // reads up to byte 11.
    auto withQuality = [&]() {
        r.quality = at<std::uint32_t>(data, 8);
        o.insert(QStringLiteral("time"), time(data, 0));
        // Widening to 64 bits keeps a quality with the top bit set positive.
        o.insert(QStringLiteral("quality"), static_cast<qint64>(r.quality));
    };
    auto setValue = [&](double v) {
        // A NaN or infinity is still stored in value, so readers must test hasValue first.
        r.hasValue = std::isfinite(v);
        r.value = v;
    };

    switch (dataType) {
    case LoggerDataXtqFloat:
    case LoggerDataHalfPeriodRms:
        if (size != 16) {
            return r;
        }
        withQuality();
        setValue(at<float>(data, 12));
        o.insert(QStringLiteral("value"), number(at<float>(data, 12)));
        break;
    case LoggerDataXtqDouble:
        // The double sits at 16, not directly after the quality at 8; bytes 12 to 15 are skipped.
        if (size != 24) {
            return r;
        }
        withQuality();
        setValue(at<double>(data, 16));
        o.insert(QStringLiteral("value"), number(at<double>(data, 16)));
        break;
    case LoggerDataMean:
        if (size != 24) {
            return r;
        }
        withQuality();
        // The representative value is the mean, which is the middle of the three floats, not the
        // first.
        setValue(at<float>(data, 16));
        o.insert(QStringLiteral("min"), number(at<float>(data, 12)));
        o.insert(QStringLiteral("mean"), number(at<float>(data, 16)));
        o.insert(QStringLiteral("max"), number(at<float>(data, 20)));
        break;
    case LoggerDataXtqArray:
        // 12 bytes of time and quality plus 51 floats of 4 bytes make 216.
        if (size != 216) {
            return r;
        }
        withQuality();
        setValue(at<float>(data, 12));
        o.insert(QStringLiteral("values"), floats(data, 12, 51));
        break;
    case LoggerDataSignalVoltages:
        if (size != 36) {
            return r;
        }
        withQuality();
        setValue(at<float>(data, 12));
        o.insert(QStringLiteral("values"), floats(data, 12, 6));
        break;
    case LoggerDataSamples:
        // 12 + 11 * 4 = 56. The word at 8 holds flags here, so withQuality() is not used and
        // r.quality is left unset.
        if (size != 56) {
            return r;
        }
        o.insert(QStringLiteral("time"), time(data, 0));
        o.insert(QStringLiteral("flags"), at<std::int32_t>(data, 8));
        setValue(at<float>(data, 12));
        o.insert(QStringLiteral("values"), floats(data, 12, 11));
        break;
    case LoggerDataMeanMinMax12:
    case LoggerDataMeanMinMax24: {
        const int n = dataType == LoggerDataMeanMinMax12 ? 12 : 24;
        // Three blocks of n floats follow the first 12 bytes. For n = 12 they start at 12, 60 and
        // 108 and the size is 156; for n = 24 the size is 300.
        if (size != 12 + 12 * n) {
            return r;
        }
        withQuality();
        setValue(at<float>(data, 12));
        o.insert(QStringLiteral("means"), floats(data, 12, n));
        o.insert(QStringLiteral("minima"), floats(data, 12 + 4 * n, n));
        o.insert(QStringLiteral("maxima"), floats(data, 12 + 8 * n, n));
        break;
    }
    case LoggerDataSystemMeter:
        // Four doubles from offset 16 end at 48. The first one becomes the representative value.
        if (size != 48) {
            return r;
        }
        withQuality();
        setValue(at<double>(data, 16));
        o.insert(QStringLiteral("values"), doubles(data, 16, 4));
        break;
    case LoggerDataHistogram: {
        // The only layout of variable length: 40 fixed bytes, then whole floats. A size of 48
        // gives n = 2, 40 gives an empty percent array and 42 is rejected.
        if (size < 40 || (size - 40) % 4 != 0) {
            return r;
        }
        const int n = (size - 40) / 4;
        // The end time is stored first, so r.seconds and r.nanoseconds hold the end of the
        // histogram, not its start.
        o.insert(QStringLiteral("timeEnd"), time(data, 0));
        o.insert(QStringLiteral("timeStart"), time(data, 8));
        o.insert(QStringLiteral("lowerLimit"), number(at<float>(data, 20)));
        o.insert(QStringLiteral("upperLimit"), number(at<float>(data, 24)));
        o.insert(QStringLiteral("total"), at<std::int32_t>(data, 28));
        o.insert(QStringLiteral("missing"), at<std::int32_t>(data, 32));
        o.insert(QStringLiteral("maxDataElements"), at<std::int32_t>(data, 36));
        o.insert(QStringLiteral("percent"), floats(data, 40, n));
        setValue(at<std::int32_t>(data, 28));
        break;
    }
    case LoggerDataStatistic:
        if (size != 32) {
            return r;
        }
        // Two times come first, which moves the quality to offset 16, so withQuality() would read
        // the wrong word here.
        r.quality = at<std::uint32_t>(data, 16);
        o.insert(QStringLiteral("timeLast"), time(data, 0));
        o.insert(QStringLiteral("timeFirst"), time(data, 8));
        o.insert(QStringLiteral("qualityFlags"), static_cast<qint64>(r.quality));
        o.insert(QStringLiteral("countInside"), at<std::int32_t>(data, 20));
        o.insert(QStringLiteral("countMissing"), at<std::int32_t>(data, 24));
        o.insert(QStringLiteral("countOutside"), at<std::int32_t>(data, 28));
        setValue(at<std::int32_t>(data, 20));
        break;
    case LoggerDataPqEvent: {
        if (size != 232) {
            return r;
        }
        o.insert(QStringLiteral("utcStart"), time(data, 0));
        o.insert(QStringLiteral("duration"), time(data, 8));
        o.insert(QStringLiteral("triggerType"), at<std::int32_t>(data, 16));
        o.insert(QStringLiteral("eventSource"), static_cast<qint64>(at<std::uint32_t>(data, 20)));
        o.insert(QStringLiteral("systemType"), at<std::int32_t>(data, 24));
        o.insert(QStringLiteral("referenceValue"), number(at<float>(data, 28)));
        o.insert(QStringLiteral("value1"), number(at<float>(data, 32)));
        o.insert(QStringLiteral("value2"), number(at<float>(data, 36)));
        QJsonArray ranges;
        for (int i = 0; i < 7; ++i) {
            // Each range is two times, 16 bytes in all. For i = 2 they lie at 72 and 80; the last
            // range ends at byte 151.
            ranges.append(QJsonArray {time(data, 40 + 16 * i), time(data, 48 + 16 * i)});
        }
        o.insert(QStringLiteral("rmsTimeRanges"), ranges);
        o.insert(QStringLiteral("numCurrentModules"), static_cast<qint64>(at<std::uint32_t>(data, 160)));
        o.insert(QStringLiteral("currentModule"), static_cast<qint64>(at<std::uint32_t>(data, 164)));
        o.insert(QStringLiteral("sampleTimeRange"), QJsonArray {time(data, 216), time(data, 224)});
        // Equals value1 in the JSON; the reference value at 28 is only reported there.
        setValue(at<float>(data, 32));
        break;
    }
    case LoggerDataSignalEvent:
        if (size != 48) {
            return r;
        }
        o.insert(QStringLiteral("utcStart"), time(data, 0));
        o.insert(QStringLiteral("duration"), time(data, 8));
        o.insert(QStringLiteral("triggerType"), at<std::int32_t>(data, 16));
        o.insert(QStringLiteral("eventSource"), static_cast<qint64>(at<std::uint32_t>(data, 20)));
        o.insert(QStringLiteral("reportValue0"), at<std::int32_t>(data, 24));
        o.insert(QStringLiteral("referenceValue"), number(at<float>(data, 28)));
        o.insert(QStringLiteral("recordedTimeRange"), QJsonArray {time(data, 32), time(data, 40)});
        // Here the reference value itself is the representative number.
        setValue(at<float>(data, 28));
        break;
    default:
        return r;
    }
    // Only layouts whose size matched get here, so a written JSON text means the whole layout was
    // accepted.
    r.json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return r;
}

void normaliseRecord(int dataType, unsigned char* data, int size)
{
    // Changes the caller's buffer in place, and only if type and size both match. Bytes 12 to 15
    // lie between the quality and the first double, so clearing them leaves the decoded result the
    // same.
    if ((dataType == LoggerDataXtqDouble && size == 24) || (dataType == LoggerDataSystemMeter && size == 48)) {
        std::memset(data + 12, 0, 4);
    }
}
