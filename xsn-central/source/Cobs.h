#pragma once
// Consistent Overhead Byte Stuffing of the radio link: every frame travels
// encoded, without 0 bytes, followed by one 0 byte as its delimiter.

#include <cstddef>

// Encodes length bytes of input into output, which holds at least
// length + length / 254 + 1 bytes. Returns the encoded length.
std::size_t cobsEncode(const unsigned char* input, std::size_t length, unsigned char* output);

// Decodes length bytes of input into output, which holds at least length
// bytes. Returns the decoded length, 0 for a malformed input.
std::size_t cobsDecode(const unsigned char* input, std::size_t length, unsigned char* output);
