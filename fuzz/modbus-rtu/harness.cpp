// The Modbus/RTU server's requests: the bytes of its line as reads deliver
// them, with the silences between them, through the server's framing (a
// request of a known form ends with its CRC, anything else at a silence),
// answered by the stack through the servers' own register and coil
// callbacks over the table libraries' groups (fixture: ModbusImage.h).
//
// Byte 0 sets the fixture, byte 1 is the slave's address (1-247). Then
// reads: a byte n (bits 0-6: its length, bit 7: a silence follows) and the
// read's bytes. The input's end is a silence.
//
// Answers only to frames with a valid CRC for this slave (none to another
// slave's, to broadcasts or to garbled frames); each answer carries the
// address, a valid CRC and a PDU that is an exception or the response of the
// request's form; a read outside an image faults on its guard page; the
// locks are free and a read-only image untouched after each frame.
#include "ModbusImage.h"

#include "mbdispatch.h"

#include <cstdint>
#include <cstring>

namespace {

unsigned crc16(const std::uint8_t* p, std::size_t n)
{
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool validFrame(const std::uint8_t* f, std::size_t n)
{
    return n >= 4 && crc16(f, n - 2) == static_cast<unsigned>(f[n - 2] | f[n - 1] << 8);
}

void frameEnded(const mbfuzz::Request& r, xMBRTUFrame& frame, std::uint8_t address)
{
    std::uint8_t rsp[MB_RTU_ADU_MAX + 8];
    std::memset(rsp, 0xEE, sizeof rsp);
    const int n = iMBRTUAnswer(&frame, address, rsp);
    const std::uint8_t* f = frame.aucFrame;
    const std::size_t have = frame.usHave;
    const bool ours = !frame.bOverrun && validFrame(f, have) && f[0] == address;
    if (n < 0 || n > MB_RTU_ADU_MAX || rsp[MB_RTU_ADU_MAX] != 0xEE)
        mbfuzz::fault("an answer longer than an ADU");
    if (!ours && n != 0)
        mbfuzz::fault("an answer to a frame that is not this slave's or garbled");
    if (n > 0) {
        if (rsp[0] != address || !validFrame(rsp, static_cast<std::size_t>(n)))
            mbfuzz::fault("an answer with another address or a wrong CRC");
        mbfuzz::checkAnswer(r, f + 1, static_cast<int>(have) - 3, rsp + 1, n - 3);
    }
    mbfuzz::checkAfter(r);
    vMBRTUFrameReset(&frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const mbfuzz::Request r = mbfuzz::prepare(data[0]);
    const std::uint8_t address = static_cast<std::uint8_t>(1 + data[1] % 247);
    xMBRTUFrame frame;
    vMBRTUFrameReset(&frame);
    std::size_t at = 2;
    while (at < size) {
        const unsigned want = data[at] & 0x7F;
        const bool silence = (data[at] & 0x80) != 0;
        ++at;
        const std::size_t n = want < size - at ? want : size - at;
        const bool complete = xMBRTUFrameAdd(&frame, data + at, static_cast<USHORT>(n));
        at += n;
        if (complete) {
            if (frame.bOverrun || !validFrame(frame.aucFrame, frame.usHave))
                mbfuzz::fault("a frame complete without its CRC");
            frameEnded(r, frame, address);
        } else if (silence) {
            frameEnded(r, frame, address);
        }
    }
    if (frame.usHave > 0 || frame.bOverrun)
        frameEnded(r, frame, address);
    return 0;
}
