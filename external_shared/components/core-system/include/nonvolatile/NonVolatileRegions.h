#pragma once
// Layout of the FRAM image: a 16-byte layout checksum at the start and at the
// end, and between them one region per record type, in the alphabetical
// order of the type names, without gaps from offset 16. Each region holds a
// fixed number of records of one size; the n-th record of a type constructed
// in the process lies at the region's start + n * record size.
//
// This table is the one place of the layout: the record classes check their
// image sizes against it, the places are computed from it, and the required
// layout checksum is derived from it (so any change here changes the
// checksum, and an FRAM prepared for another layout is recognised).

#include <QtGlobal>

#include <array>
#include <cstddef>

namespace nonvolatile {

// Positions in the FRAM image.
constexpr quint32 kImageSize = 32768;
constexpr quint32 kChecksumSize = 16;
constexpr quint32 kHeadChecksumOffset = 0;
constexpr quint32 kTailChecksumOffset = kImageSize - kChecksumSize; // 32,752 (0x7FF0)
constexpr quint32 kRecordAreaStart = kHeadChecksumOffset + kChecksumSize; // 16

// The record types, in region order.
enum class RecordType : int {
    Errors,
    Fft,
    LoggerQualityEvent,
    LoggerStatistic,
    LoggerStatisticArray,
    Max,
    Meter,
    MeterPulseInput,
    Min,
    MinMax,
    OperationCounter,
    QuadMeter3,
    Startup,
    SystemInfo,
};
constexpr int kRecordTypeCount = 14;

struct Region
{
    const char* typeName;  // "MinMax"
    const char* className; // "NonVolatileMinMax"
    quint32 recordSize;    // bytes of one record's image
    quint32 capacity;      // records that fit before the next region
    // The record image's entries in image order: a value record as kind and
    // value count ("Vtq1"), a plain member as its type ("u32", "i32", "f64"),
    // "*n" for n entries of the same form.
    const char* payload;
    quint32 start; // computed from the regions before it

    constexpr quint32 end() const { return start + recordSize * capacity; }
};

namespace detail {

constexpr std::array<Region, kRecordTypeCount> kRegionSizes = {{
    {"Errors", "NonVolatileErrors", 4, 1, "u32", 0},
    {"Fft", "NonVolatileFft", 3492, 1, "Vtq90*9,Vtq1*9", 0},
    {"LoggerQualityEvent", "NonVolatileLoggerQualityEvent", 4, 1, "i32", 0},
    {"LoggerStatistic", "NonVolatileLoggerStatistic", 24, 12, "u32*6", 0},
    {"LoggerStatisticArray", "NonVolatileLoggerStatisticArray", 24, 9, "u32*6", 0},
    {"Max", "NonVolatileMax", 16, 46, "Vtq1", 0},
    {"Meter", "NonVolatileMeter", 56, 16, "Dtq1*2,f64*2", 0},
    {"MeterPulseInput", "NonVolatileMeterPulseInput", 56, 12, "Dtq1*2,f64*2", 0},
    {"Min", "NonVolatileMin", 16, 8, "Vtq1", 0},
    {"MinMax", "NonVolatileMinMax", 32, 25, "Vtq1*2", 0},
    {"OperationCounter", "NonVolatileOperationCounter", 4, 4, "u32", 0},
    {"QuadMeter3", "NonVolatileQuadMeter3", 64, 100, "f64*8", 0},
    {"Startup", "NonVolatileStartup", 8, 1, "i32*2", 0},
    {"SystemInfo", "NonVolatileSystemInfo", 32, 1, "Itq1*2", 0},
}};

constexpr std::array<Region, kRecordTypeCount> placeRegions()
{
    std::array<Region, kRecordTypeCount> regions = kRegionSizes;
    quint32 start = kRecordAreaStart;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        regions[i].start = start;
        start = regions[i].end();
    }
    return regions;
}

} // namespace detail

constexpr std::array<Region, kRecordTypeCount> kRegions = detail::placeRegions();

constexpr const Region& region(RecordType type)
{
    return kRegions[static_cast<std::size_t>(type)];
}

static_assert(kRegions[kRecordTypeCount - 1].end() <= kTailChecksumOffset,
              "the record regions must end before the tail checksum");

// The record directory, behind the last region: a 16-byte header (the text
// "OXNVDIR1", the number of places, a CRC-32 of those 12 bytes) and one
// 12-byte entry per place of every region, in region order: the owner of the
// image written there (a hash of the record class and the owning channel's
// full name), a CRC-32 over that owner and the image, and the CRC-32 of the
// image before it. The entry is written before the image: a stop between
// the two leaves the image before, which matches the second check value.
// It tells a place that another channel now owns (the deployed channels
// changed) and a torn write from a record of its owner. The region layout, and so the
// layout checksum, is the one of FRAM images made before the directory: an
// image without the header is read as such an image, unchecked.
constexpr quint32 placeCount()
{
    quint32 n = 0;
    for (const Region& r : kRegions) {
        n += r.capacity;
    }
    return n;
}
constexpr quint32 align16(quint32 offset)
{
    return (offset + 15u) / 16u * 16u;
}
constexpr quint32 kRecordAreaEnd = kRegions[kRecordTypeCount - 1].end();
constexpr quint32 kDirectoryOffset = align16(kRecordAreaEnd);
constexpr quint32 kDirectoryHeaderSize = 16;
constexpr quint32 kDirectoryEntrySize = 12;
constexpr quint32 kDirectoryEnd = kDirectoryOffset + kDirectoryHeaderSize + placeCount() * kDirectoryEntrySize;

// The second copies, behind the directory: every record image is kept
// twice, so that a write cut short or a damaged bit loses no more than that
// write. A 16-byte header (the text "OXNVCPY1", the number of places, a
// CRC-32 of those 12 bytes; it is also the directory's second header), one
// 8-byte entry per place (the check value of the copy, as the directory's
// entry forms it, and the check value the directory's entry had when the
// copy was written), then the copy of the whole record area, laid out as the
// record area itself. A record writes its copy first and then its place;
// the image at the place stays the newest one written whole, so programs
// that read the regions, and earlier versions, find what they always found.
constexpr quint32 kCopyOffset = align16(kDirectoryEnd);
constexpr quint32 kCopyHeaderSize = 16;
constexpr quint32 kCopyEntrySize = 8;
constexpr quint32 kCopyImagesOffset = align16(kCopyOffset + kCopyHeaderSize + placeCount() * kCopyEntrySize);
constexpr quint32 kCopyEnd = kCopyImagesOffset + (kRecordAreaEnd - kRecordAreaStart);
static_assert(kCopyEnd <= kTailChecksumOffset, "the second copies must end before the tail checksum");

// Where the copy of the image at offset of the record area lies.
constexpr quint32 copyOffset(quint32 offset)
{
    return kCopyImagesOffset + (offset - kRecordAreaStart);
}

// The place number (over all regions) of the record at offset of a region.
inline quint32 placeNumber(const Region& r, quint32 offset)
{
    quint32 n = 0;
    for (const Region& other : kRegions) {
        if (&other == &r) {
            break;
        }
        n += other.capacity;
    }
    return n + (offset - r.start) / r.recordSize;
}

// The region of a type name ("MinMax") or class name ("NonVolatileMinMax");
// null when none matches.
const Region* findRegion(const char* name);

} // namespace nonvolatile
