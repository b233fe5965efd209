// The radio link's COBS framing and the update tool's SLIP framing, as
// tables of cases.

#include "Cobs.h"
#include "Slip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {
Bytes repeat(unsigned char b, std::size_t n) { return Bytes(n, b); }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
} // namespace

// The decoding test below fills the same struct the other way round: input then holds the encoded
// bytes and encoded the decoded result.
struct CobsEncodeCase
{
    const char* name;
    Bytes input;
    Bytes encoded; // without the 0 delimiter
};

TEST(Cobs, EncodesAsTheLinkExpects)
{
    // Each code byte is the distance to the next zero, which is itself left out: 11 00 22 becomes
    // 02 11 02 22. Code 0xFF stands for 254 data bytes with no zero behind them, so the encoder
    // still writes a block after a full one, a bare 0x01 when nothing is left.
    const std::vector<CobsEncodeCase> cases = {
        {"empty frame", {}, {0x01}},
        {"inner zero", {0x11, 0x00, 0x22}, {0x02, 0x11, 0x02, 0x22}},
        {"single zero", {0x00}, {0x01, 0x01}},
        {"254 non-zero bytes", repeat(0x01, 254), cat({{0xFF}, repeat(0x01, 254), {0x01}})},
        {"255 non-zero bytes", repeat(0x02, 255), cat({{0xFF}, repeat(0x02, 254), {0x02, 0x02}})},
    };
    for (const auto& c : cases) {
        Bytes out(c.input.size() + c.input.size() / 254 + 2, 0xEE);
        const std::size_t n = cobsEncode(c.input.data(), c.input.size(), out.data());
        out.resize(n);
        EXPECT_EQ(out, c.encoded) << c.name;
        // The link splits its lines at zero bytes, so a zero inside an encoded frame would cut the
        // frame in two.
        for (unsigned char b : out)
            EXPECT_NE(b, 0) << c.name;
        // and back
        Bytes back(n, 0);
        // Decoding makes nothing longer, as a block gives up its code byte for at most one zero,
        // so n bytes of room are enough.
        const std::size_t m = cobsDecode(out.data(), n, back.data());
        back.resize(m);
        if (!c.input.empty()) {
            EXPECT_EQ(back, c.input) << c.name;
        }
    }
}

TEST(Cobs, DecodesAndRefusesMalformedInput)
{
    // Malformed input gives length 0, not the part decoded so far. In the last case 02 08 is a
    // good block, but code 09 promises eight more bytes and one is left, so the 0x08 is dropped
    // too.
    const std::vector<CobsEncodeCase> cases = {
        // name, encoded, expected decoded
        {"one byte", {0x02, 0x41}, {0x41}},
        {"a zero", {0x01, 0x01}, {0x00}},
        {"code longer than the rest", {0x05, 0x41, 0x42}, {}},
        {"a full block has no trailing zero", cat({{0xFF}, repeat(0x07, 254)}), repeat(0x07, 254)},
        {"two blocks", {0x02, 0x11, 0x02, 0x22}, {0x11, 0x00, 0x22}},
        {"malformed second block", {0x02, 0x08, 0x09, 0x41}, {}},
    };
    for (const auto& c : cases) {
        Bytes out(c.input.size(), 0);
        const std::size_t n = cobsDecode(c.input.data(), c.input.size(), out.data());
        out.resize(n);
        EXPECT_EQ(out, c.encoded) << c.name;
    }
}

struct SlipCase
{
    const char* name;
    Bytes bytes;
    std::vector<int> results;
    Bytes packet; // after the last result 1
};

TEST(Slip, DecoderFollowsTheByteStream)
{
    // After an invalid escape the decoder skips up to the next END and answers that one with 0;
    // only then does 0x07 start a new packet. An END that itself spoils an escape does not finish
    // the skipping, hence the 0 and not 1 for the END behind it.
    const std::vector<SlipCase> cases = {
        {"two bytes and END", {0x01, 0x02, SLIP_END}, {0, 0, 1}, {0x01, 0x02}},
        {"END alone", {SLIP_END}, {1}, {}},
        {"escapes", {SLIP_ESC, SLIP_ESC_END, SLIP_ESC, SLIP_ESC_ESC, SLIP_END}, {0, 0, 0, 0, 1}, {0xC0, 0xDB}},
        {"invalid escape resynchronises", {SLIP_ESC, 0x41, 0x42, SLIP_END, 0x07, SLIP_END}, {0, -2, 0, 0, 0, 1}, {0x07}},
        {"END after ESC is invalid", {SLIP_ESC, SLIP_END, SLIP_END}, {0, -2, 0}, {}},
    };
    for (const auto& c : cases) {
        SlipDecoder d = slipInit(501);
        std::vector<int> got;
        Bytes packet;
        for (unsigned char b : c.bytes) {
            const int r = slipDecode(&d, b);
            got.push_back(r);
            if (r == 1) {
                packet.assign(d.buffer, d.buffer + d.length);
                slipReset(&d);
            }
        }
        EXPECT_EQ(got, c.results) << c.name;
        EXPECT_EQ(packet, c.packet) << c.name;
        slipFree(&d);
        EXPECT_EQ(d.buffer, nullptr);
        slipFree(&d); // twice does nothing
    }
}

TEST(Slip, FullDecoderRefusesUntilReset)
{
    // A full buffer is refused before the byte is looked at, so a packet of exactly the capacity
    // cannot complete: four bytes fill this decoder and its END gets -1. The capacity must be at
    // least one more than the longest packet.
    SlipDecoder d = slipInit(4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(slipDecode(&d, 0x10), 0);
    EXPECT_EQ(slipDecode(&d, SLIP_END), -1); // END too: capacity comes first
    EXPECT_EQ(slipDecode(&d, 0x11), -1);
    EXPECT_EQ(d.length, 4);
    slipReset(&d);
    EXPECT_EQ(slipDecode(&d, 0x12), 0);
    EXPECT_EQ(slipDecode(&d, SLIP_END), 1);
    EXPECT_EQ(d.length, 1);
    EXPECT_EQ(slipDecode(nullptr, 0x01), -3);
    slipFree(&d);
}

struct SlipEncodeCase
{
    const char* name;
    Bytes input;
    // One byte of the buffer stays unused, so the framed length is at most capacity - 1. 250
    // escaped bytes need 500 and one for END, while 501 allows 500.
    std::size_t capacity;
    bool ok;
    Bytes framed;
};

TEST(Slip, EncoderFramesWithinItsBuffer)
{
    const std::vector<SlipEncodeCase> cases = {
        {"plain", {0x01, 0x02}, 16, true, {0x01, 0x02, SLIP_END}},
        {"escapes", {0xC0, 0xDB}, 16, true, {SLIP_ESC, SLIP_ESC_END, SLIP_ESC, SLIP_ESC_ESC, SLIP_END}},
        {"empty", {}, 2, true, {SLIP_END}},
        {"capacity 1 fails", {}, 1, false, {}},
        {"exactly fits: framed length is capacity - 1", {0x01, 0x02}, 4, true, {0x01, 0x02, SLIP_END}},
        {"one short", {0x01, 0x02}, 3, false, {}},
        {"249 bytes in the relay's buffer", repeat(0x05, 249), 501, true, cat({repeat(0x05, 249), {SLIP_END}})},
        {"250 escaped bytes do not fit 501", repeat(0xC0, 250), 501, false, {}},
    };
    for (const auto& c : cases) {
        Bytes out(c.capacity + 8, 0xEE); // guard bytes behind the capacity
        std::size_t n = 12345;
        const unsigned char none = 0;
        // data() of an empty vector may be null. The empty cases pass a real address with length
        // 0, so that they test the length alone.
        const unsigned char* in = c.input.empty() ? &none : c.input.data();
        const bool ok = slipEncode(out.data(), c.capacity, in, c.input.size(), &n);
        EXPECT_EQ(ok, c.ok) << c.name;
        for (std::size_t i = c.capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << c.name << ": wrote past the buffer at " << i;
        if (c.ok) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.framed) << c.name;
            EXPECT_LE(n, c.capacity - 1) << c.name;
        }
    }
    std::size_t n = 7;
    EXPECT_FALSE(slipEncode(nullptr, 10, Bytes{1}.data(), 1, &n));
    EXPECT_EQ(n, 7u);
}

TEST(Slip, RoundTripOfEveryByte)
{
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<unsigned char>(i));
    // The worst case is every byte escaped: 512 bytes, END and the byte that stays unused make
    // 514.
    Bytes framed(2 * all.size() + 2);
    std::size_t n = 0;
    ASSERT_TRUE(slipEncode(framed.data(), framed.size(), all.data(), all.size(), &n));
    SlipDecoder d = slipInit(501);
    int complete = 0;
    // The decoder is not reset at the result 1, so the packet is still in its buffer for the
    // comparison. Exactly one 1 shows that the data byte equal to END did not end the packet
    // early.
    for (std::size_t i = 0; i < n; ++i)
        complete += slipDecode(&d, framed[i]) == 1;
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(Bytes(d.buffer, d.buffer + d.length), all);
    slipFree(&d);
}
