#pragma once
// Framing of the sampling simulator's Unix stream socket (see
// docs/sampling-simulator.md). Every frame is an 8-byte header, type and
// payload length as little-endian 32-bit words, followed by the payload.

#include <cstddef>
#include <cstdint>

namespace oxadc::proto {

constexpr std::size_t kHeaderSize = 8;
// No frame payload in either direction is larger.
constexpr std::uint32_t kMaxPayload = 1u << 20;
// Payload of a registers frame: the peripheral block, then the square sums.
constexpr std::size_t kRegistersPeripheralSize = 16;
constexpr std::size_t kRegistersSize = kRegistersPeripheralSize + 48;

enum FrameType : std::uint32_t
{
    // client -> simulator
    kSubscribe = 0x01,   // empty: start delivering the sample stream to this client
    kRequest = 0x02,     // u32 request, u32 sequence, argument (write requests only)
    kStatus = 0x03,      // empty: ask for the device state as JSON text
    kWatchRegisters = 0x04, // empty: send this client the registers frames (not the sample stream)

    // simulator -> client
    kData = 0x81,        // whole 48-byte sample records
    kResponse = 0x82,    // u32 request, u32 sequence, i32 result (0 or errno), argument (read requests)
    kReadError = 0x83,   // i32 errno: the next sample read fails with it
    kStreamReset = 0x84, // empty: everything before it is discarded; the stream restarts
    kRegisters = 0x85,   // peripheral block (16 bytes), square sums (48 bytes): their present values
    kStatusReply = 0x86, // UTF-8 JSON text
    kPacing = 0x87,      // u32 flags (kPacingFreeRunning): how the stream is paced; sent after kSubscribe
};

// kPacing flags. Free-running: the stream waits for its readers (the fast
// pace), so a reader may hold it back; without the flag it runs in real
// time like the device, whose driver does not wait.
constexpr std::uint32_t kPacingFreeRunning = 0x1;

} // namespace oxadc::proto
