/*
 * Replaces zeros by code bytes that give the distance to the next code, and back. The bytes 11 00
 * 22 become 02 11 02 22.
 */
#include "Cobs.h"

std::size_t cobsEncode(const unsigned char* input, std::size_t length, unsigned char* output)
{
    std::size_t write = 1;
    std::size_t codeAt = 0;
    unsigned char code = 1;
    for (std::size_t i = 0; i < length; ++i) {
        if (input[i] == 0) {
            output[codeAt] = code;
            codeAt = write++;
            code = 1;
            continue;
        }
        output[write++] = input[i];
        // A run of 254 bytes without a zero is closed with 0xFF, which stands for no zero.
        if (++code == 0xFF) {
            output[codeAt] = 0xFF;
            codeAt = write++;
            code = 1;
        }
    }
    output[codeAt] = code;
    return write;
}

std::size_t cobsDecode(const unsigned char* input, std::size_t length, unsigned char* output)
{
    std::size_t read = 0;
    std::size_t write = 0;
    while (read < length) {
        const unsigned code = input[read];
        if (code != 1 && read + code > length)
            return 0;
        ++read;
        for (unsigned i = 1; i < code; ++i)
            output[write++] = input[read++];
        // A zero follows each run except a full one and the last.
        if (code != 0xFF && read != length)
            output[write++] = 0;
    }
    return write;
}
