#pragma once
// The sampling driver's device format: the 48-byte sample record, the
// request numbers with their argument sizes, and the blocks the requests
// carry. Byte images are little-endian with fixed-width fields; records and
// blocks are copied with memcpy, never cast from unaligned memory.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace oxadc {

constexpr std::size_t kRecordSize = 48;
constexpr int kChannels = 8;

// One sample record as the driver delivers it.
struct SampleRecord
{
    std::int32_t seconds = 0;       // UTC time of the sample
    std::int32_t nanoseconds = 0;
    std::uint32_t quality = 0;      // quality flag word
    std::uint32_t event = 0;        // event flag word (bit 0: period mark)
    std::int32_t values[kChannels] = {}; // raw ADC values U1, U2, U3, UN, I1, I2, I3, IN
};
static_assert(sizeof(SampleRecord) == kRecordSize, "sample record is 48 bytes");

// The host is little-endian (checked at build time), so the image is the
// plain field sequence.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "device images are little-endian");

inline void encodeRecord(const SampleRecord& r, unsigned char* out)
{
    std::memcpy(out, &r, kRecordSize);
}
inline SampleRecord decodeRecord(const unsigned char* in)
{
    SampleRecord r;
    std::memcpy(&r, in, kRecordSize);
    return r;
}

// Quality flags the driver itself sets.
constexpr std::uint32_t kQualityClockChanged = 0x00000008;
constexpr std::uint32_t kQualityAdcOor = 0x00000040;
constexpr std::uint32_t kQualityModuleReset = 0x00080000;
// The voltage-event flags (dip, swell, interruption) of the quality-flag
// word the program writes: the driver marks every sample it takes while
// they are set, so that the values computed from those samples are flagged.
constexpr std::uint32_t kQualityVoltageEvent = 0x00E00000;
// Event flags.
constexpr std::uint32_t kEventPeriodMark = 0x00000001;

// Request numbers (Linux ioctl encoding, type 'x').
enum Request : std::uint32_t
{
    kReqReset = 0x7801,            // no argument
    kReqRingStatus = 0x80107800,   // read, 16 bytes
    kReqEnableSerial = 0x78C0,     // no argument
    kReqPruConfig = 0x403078C1,    // write, 48 bytes
    kReqPrusToHost = 0x801C78C2,   // read, 28 bytes
    kReqPeripheral = 0x801078C3,   // read, 16 bytes
    kReqDigitalOut = 0x400478C4,   // write, 4 bytes
    kReqDigitalIn = 0x801078C5,    // read, 16 bytes
    kReqQualityFlags = 0x400478C6, // write, 4 bytes
    kReqSquareSums = 0x803078C7,   // read, 48 bytes
};

// Direction and argument size, decoded from the number as the kernel does.
enum class Direction
{
    None,
    Write, // the program hands the argument to the driver
    Read,  // the driver fills the argument
};

inline Direction requestDirection(std::uint32_t request)
{
    switch (request >> 30) {
    case 1: return Direction::Write;
    case 2: return Direction::Read;
    case 0: return Direction::None;
    default: return Direction::Read; // read and write: the driver answers
    }
}
inline std::size_t requestSize(std::uint32_t request)
{
    return (request >> 16) & 0x3FFF;
}
// The ten requests of the device; any other number is unknown to it.
inline bool isKnownRequest(std::uint32_t request)
{
    switch (request) {
    case kReqReset:
    case kReqRingStatus:
    case kReqEnableSerial:
    case kReqPruConfig:
    case kReqPrusToHost:
    case kReqPeripheral:
    case kReqDigitalOut:
    case kReqDigitalIn:
    case kReqQualityFlags:
    case kReqSquareSums:
        return true;
    default:
        return false;
    }
}

constexpr int kConfigWords = 12;

// Little-endian 32-bit words of a block image.
inline std::uint32_t getWord(const unsigned char* image, int index)
{
    std::uint32_t w;
    std::memcpy(&w, image + 4 * index, 4);
    return w;
}
inline void putWord(unsigned char* image, int index, std::uint32_t w)
{
    std::memcpy(image + 4 * index, &w, 4);
}

} // namespace oxadc
