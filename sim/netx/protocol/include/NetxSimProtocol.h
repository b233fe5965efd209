#pragma once
// The wire between the USB-to-SPI bridge stand-ins (platform/spibus) and the
// netX simulator program (ox-netx-simulator) on a Unix stream socket.
//
// Every message is an 8-byte header, two little-endian u32 (kind, payload
// length), followed by the payload. The bus side sends requests, one at a
// time, and waits for each reply:
//   kTransfer  payload: the bytes clocked out (tx); reply kTransfer with the
//              bytes clocked in (rx), of the same length
//   kGpio      payload: 2 bytes, the line (0 netX power-on reset, 1 RUN,
//              2 RDY) and its level (0 or 1); reply kGpio without payload
// A request of another kind or longer than kMaxPayload ends the connection.

#include <cstdint>

namespace netxsimproto {

constexpr uint32_t kTransfer = 1;
constexpr uint32_t kGpio = 2;
constexpr uint32_t kHeaderSize = 8;
// One DPM frame at most: the whole 64 KiB memory and its frame header.
constexpr uint32_t kMaxPayload = 0x10000 + 16;

inline void putHeader(uint8_t* header, uint32_t kind, uint32_t length)
{
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<uint8_t>(kind >> (8 * i));
        header[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
}

inline uint32_t getU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace netxsimproto
