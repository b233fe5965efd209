#pragma once
// Framing of the input simulator's Unix stream sockets (docs/input-simulator.md).
// Every frame is an 8-byte header, type and payload length as little-endian
// 32-bit words, followed by the payload. One connection stands for one open
// device file: an event device or /dev/uinput.

#include <cstddef>
#include <cstdint>

namespace oxinput::proto {

constexpr std::size_t kHeaderSize = 8;
// No frame payload in either direction is larger.
constexpr std::uint32_t kMaxPayload = 1u << 16;
// Fixed part of a request: request number, sequence, argument mode, value.
constexpr std::size_t kRequestHeaderSize = 16;
// Fixed part of a response: request number, sequence, result.
constexpr std::size_t kResponseHeaderSize = 12;

enum FrameType : std::uint32_t
{
    // client -> simulator
    kRequest = 0x01, // u32 request, u32 sequence, u32 mode, i32 value, argument bytes (mode buffer, write requests)
    kWrite = 0x02,   // bytes written to the device file (event records, the uinput device description)

    // simulator -> client
    kResponse = 0x81, // u32 request, u32 sequence, i32 result (>= 0, or -errno), argument bytes (read requests)
    kData = 0x82,     // bytes to be read from the device file (whole event records)
};

// How the request's argument travels: as the value itself (EVIOCGRAB,
// UI_SET_EVBIT) or as a buffer of the size the request number gives.
enum ArgumentMode : std::uint32_t
{
    kArgValue = 0,
    kArgBuffer = 1,
};

} // namespace oxinput::proto
