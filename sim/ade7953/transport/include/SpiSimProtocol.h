#pragma once
// The frames between the SPI seam and the ADE7953 simulator over a Unix
// stream socket. All words little-endian.
//
// Request: op (u32), value (u32), length (u32), then length payload bytes.
//   SetMode / SetBits / SetSpeed: value = the setting, no payload.
//   Transfer: value = 1 when the received bytes are wanted, payload = the
//   transmitted bytes.
//   Message: value = the number of transfers; payload = for each transfer
//   its length (u32), 1 when its received bytes are wanted (u32), then its
//   transmitted bytes. The transfers run in order; the first that fails
//   ends the message.
// Answer: result (i32: 0 or an error number), length (u32), then length
//   bytes (a transfer's received bytes when wanted and the result is 0; for
//   a message, the number of transfers done before the one that failed, or
//   all of them (u32), then the received bytes of those done that wanted
//   them, in order).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace oxspi::proto {

enum Op : std::uint32_t
{
    SetMode = 1,
    SetBits = 2,
    SetSpeed = 3,
    Transfer = 4,
    Message = 5,
};

constexpr std::size_t kRequestHeader = 12;
constexpr std::size_t kAnswerHeader = 8;
// Frames are short (register width + 3); anything longer is refused.
constexpr std::uint32_t kMaxPayload = 4096;

inline void putU32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

inline std::uint32_t getU32(const unsigned char* p)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    }
    return v;
}

} // namespace oxspi::proto
