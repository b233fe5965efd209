// PDUs through the stack's dispatch into the servers' own register and coil
// callbacks, on both table libraries and the tests' library with a writable
// free group, over images with an inaccessible page on either side: the
// fixture of the Modbus fuzz harnesses (fuzz/common/modbus/ModbusImage.h),
// with the process image behind a stand-in of the access library
// (FuzzCoreIO.cpp) and the free images with their headers. Byte 0 of an
// input: bits 0-1 pick the library (0: this device, 1: the sibling, 2 and
// 3: the writable free group), bit 2 sets the free images' read-only byte,
// bit 3 leaves the image not connected, bit 4 makes every setter refuse;
// the rest is one request PDU.
//
// Besides the guard pages and the sanitizers, each request is checked from
// outside the callbacks: the locks are released, an answer is an exception
// or the response of the request's form and fits a PDU, a read-only free
// image is left as it was, a request for data without the image and a
// write whose setter refused answer an exception, and the stand-in refuses
// setters on keys outside the write tables or of another type than the
// key's.
//
// A fixed-seed replay (the tables' fuzz target's seeds and mutations).
#include "FuzzCoreIO.h"
#include "ModbusImage.h"
#include "../tables/FuzzReplay.h"

#include "mbdispatch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int target(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The fixture's byte 0 picks this device's table for 2; the replay
    // gives both upper values to the writable free group.
    const std::uint8_t switches = (data[0] & 3) == 2 ? static_cast<std::uint8_t>(data[0] | 1) : data[0];
    const mbfuzz::Request r = mbfuzz::prepare(switches);
    UCHAR rsp[MB_PDU_MAX + 8];
    // Without the image, once as soon as the owner has gone (not yet seen by
    // the client) and once after: the answers must be the same.
    UCHAR unseen[MB_PDU_MAX + 8];
    int unseenLength = -1;
    if (!fuzzcoreio::gConnected) {
        fuzzcoreio::gLossSeen = false;
        unseenLength = iMBDispatchPDU(data + 1, static_cast<int>(size - 1), unseen);
        fuzzcoreio::gLossSeen = true;
        if (fuzzcoreio::gLockDepth != 0)
            fuzzcoreio::fault("the image lock left held");
    }
    const int n = iMBDispatchPDU(data + 1, static_cast<int>(size - 1), rsp);
    if (unseenLength != -1
        && (unseenLength != n || std::memcmp(unseen, rsp, static_cast<std::size_t>(n)) != 0))
        fuzzcoreio::fault("an answer without the image that depends on whether the owner's end was seen");
    mbfuzz::checkAnswer(r, data + 1, static_cast<int>(size - 1), rsp, n);
    mbfuzz::checkAfter(r);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    mbfuzz::prepare(0);
    if (fuzzcoreio::gWriteKeys.size() != 88)
        fuzzcoreio::fault("this device's table has " + std::to_string(fuzzcoreio::gWriteKeys.size()) + " write keys");
    const unsigned long rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const unsigned long runs = fuzzreplay::replay(rounds, 32, target);
    std::printf("%lu requests, %lu setter calls, %lu free-image writes, no fault\n", runs,
                fuzzcoreio::gSetterCalls, mbfuzz::freeImageWrites());
    // A replay that reached neither kind of write would test little.
    return fuzzcoreio::gSetterCalls > 0 && mbfuzz::freeImageWrites() > 0 ? 0 : 1;
}
