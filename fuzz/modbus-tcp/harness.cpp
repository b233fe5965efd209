// The Modbus/TCP server's requests: the bytes of one client connection,
// framed by libmodbus as the client process frames them (MBAP header and
// PDU), answered by the stack through the servers' own register and coil
// callbacks over the table libraries' groups (fixture: ModbusImage.h; byte 0
// of an input sets it, the rest is the stream).
//
// Only a request whose MBAP header names Modbus (protocol 0) and counts
// its bytes is answered. Each answer must be one of its request: the
// request's transaction id,
// protocol 0, the length that the PDU has, the request's unit, and a PDU
// that is an exception or the response of the request's form; the answers
// on the wire are exactly those; a read outside an image faults on its
// guard page; the locks are free and a read-only image untouched after the
// stream.
#include "ModbusImage.h"

#include "mbdispatch.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

mbfuzz::Request gRequest;
std::vector<std::uint8_t> gAnswers;

void served(const UCHAR* req, int reqLen, const UCHAR* rsp, int rspLen)
{
    if (reqLen < 8 || rspLen < 9)
        mbfuzz::fault("an answer to a request without a function code");
    if (req[2] != 0 || req[3] != 0 || (req[4] << 8 | req[5]) != reqLen - 6)
        mbfuzz::fault("an answer to a request whose header is not Modbus's or miscounts its bytes");
    if (rsp[0] != req[0] || rsp[1] != req[1] || rsp[6] != req[6])
        mbfuzz::fault("an answer with another transaction id or unit");
    if (rsp[2] != 0 || rsp[3] != 0 || (rsp[4] << 8 | rsp[5]) != rspLen - 6)
        mbfuzz::fault("an answer's header of another protocol or length");
    mbfuzz::checkAnswer(gRequest, req + 7, reqLen - 7, rsp + 7, rspLen - 7);
    gAnswers.insert(gAnswers.end(), rsp, rsp + rspLen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The client's bytes wait in the socket's buffer; the answers must fit
    // in the other direction's.
    if (size < 1 || size > 4096)
        return 0;
    gRequest = mbfuzz::prepare(data[0]);
    gAnswers.clear();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        mbfuzz::fault("no socket pair");
    const int room = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::size_t sent = 0;
    while (sent < size - 1) {
        const ssize_t w = write(fds[0], data + 1 + sent, size - 1 - sent);
        if (w <= 0)
            mbfuzz::fault("the stream not written");
        sent += static_cast<std::size_t>(w);
    }
    shutdown(fds[0], SHUT_WR);
    if (iMBTCPServeStream(fds[1], served) != 0)
        mbfuzz::fault("the stream not served");
    close(fds[1]);
    std::vector<std::uint8_t> wire;
    std::uint8_t b[4096];
    for (;;) {
        const ssize_t n = read(fds[0], b, sizeof b);
        if (n <= 0)
            break;
        wire.insert(wire.end(), b, b + n);
    }
    close(fds[0]);
    if (wire != gAnswers)
        mbfuzz::fault("the bytes on the wire are not the answers");
    mbfuzz::checkAfter(gRequest);
    return 0;
}
