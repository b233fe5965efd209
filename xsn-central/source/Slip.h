#pragma once
// SLIP framing (RFC 1055 character codes) of the sensors' firmware-update
// tool: an incremental decoder fed one byte at a time and a one-shot encoder.
// Packets end with END; no END is sent in front of a packet.

#include <cstddef>
#include <cstdint>

constexpr unsigned char SLIP_END = 0xC0;
constexpr unsigned char SLIP_ESC = 0xDB;
constexpr unsigned char SLIP_ESC_END = 0xDC;
constexpr unsigned char SLIP_ESC_ESC = 0xDD;

struct SlipDecoder
{
    std::int32_t state = 0; // 0 normal, 1 after ESC, 2 discarding until END
    unsigned char* buffer = nullptr;
    std::int32_t length = 0;
    std::int32_t capacity = 0;
};

SlipDecoder slipInit(std::int32_t capacity);
void slipReset(SlipDecoder* decoder);
void slipFree(SlipDecoder* decoder);

// 1 packet complete (buffer[0 .. length)), 0 byte taken or discarded,
// -1 buffer full (byte refused), -2 invalid escape, -3 no decoder.
std::int32_t slipDecode(SlipDecoder* decoder, unsigned char byte);

// Frames inLength bytes into out (outCapacity bytes); *outLength gets the
// framed length, END included. False when out is too small or an argument
// is missing.
bool slipEncode(unsigned char* out, std::size_t outCapacity, const unsigned char* in, std::size_t inLength,
                std::size_t* outLength);
