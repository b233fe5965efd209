/*
 * Converts between a raw byte stream and SLIP packets. A decoder comes from slipInit, takes one
 * byte per slipDecode call and gives its buffer back in slipFree. A completed packet stays in the
 * buffer, so slipReset has to run before the next packet's first byte, or that byte is appended to
 * the old one.
 */
#include "Slip.h"

#include <cstdlib>

SlipDecoder slipInit(std::int32_t capacity)
{
    SlipDecoder d;
    if (capacity < 0)
        capacity = 0;
    // At least one byte is requested, so a null result means failure even for capacity 0. Capacity
    // then becomes 0 and slipDecode refuses every byte.
    d.buffer = static_cast<unsigned char*>(std::calloc(capacity > 0 ? static_cast<std::size_t>(capacity) : 1, 1));
    d.capacity = d.buffer ? capacity : 0;
    return d;
}

void slipReset(SlipDecoder* decoder)
{
    if (!decoder)
        return;
    decoder->length = 0;
    decoder->state = 0;
}

void slipFree(SlipDecoder* decoder)
{
    if (!decoder || !decoder->buffer)
        return;
    std::free(decoder->buffer);
    decoder->buffer = nullptr;
    decoder->length = 0;
    decoder->capacity = 0;
}

std::int32_t slipDecode(SlipDecoder* decoder, unsigned char byte)
{
    if (!decoder)
        return -3;
    // Checked before the byte is looked at, so END is refused too once the buffer is full:
    // capacity 501 completes packets of up to 500 bytes.
    if (decoder->length >= decoder->capacity)
        return -1;
    switch (decoder->state) {
    case 0:
        if (byte == SLIP_END)
            return 1;
        if (byte == SLIP_ESC) {
            decoder->state = 1;
            return 0;
        }
        decoder->buffer[decoder->length++] = byte;
        return 0;
    case 1:
        if (byte == SLIP_ESC_END || byte == SLIP_ESC_ESC) {
            decoder->buffer[decoder->length++] = byte == SLIP_ESC_END ? SLIP_END : SLIP_ESC;
            decoder->state = 0;
            return 0;
        }
        // The rest of the packet is skipped up to its END, which returns 0 and not 1, so the
        // damaged packet is never reported as complete.
        decoder->state = 2;
        return -2;
    default:
        if (byte == SLIP_END) {
            decoder->state = 0;
            decoder->length = 0;
        }
        return 0;
    }
}

bool slipEncode(unsigned char* out, std::size_t outCapacity, const unsigned char* in, std::size_t inLength,
                std::size_t* outLength)
{
    if (!out || !in || !outLength)
        return false;
    *outLength = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < inLength; ++i) {
        if (i > 0 && n + 1 >= outCapacity)
            return false;
        const unsigned char b = in[i];
        if (b == SLIP_END || b == SLIP_ESC) {
            if (n + 2 > outCapacity)
                return false;
            // C0 01 DB becomes DB DC 01 DB DD, then the closing C0.
            out[n++] = SLIP_ESC;
            out[n++] = b == SLIP_END ? SLIP_ESC_END : SLIP_ESC_ESC;
        } else {
            if (n + 1 > outCapacity)
                return false;
            out[n++] = b;
        }
        *outLength = n;
    }
    if (n + 1 >= outCapacity)
        return false;
    out[n++] = SLIP_END;
    *outLength = n;
    return true;
}
