#pragma once
// The Modbus harnesses' fixture (also the servers' callbacks replay): the servers' register and coil callbacks
// (Callbacks.cpp) over the real table libraries, the process image behind
// the stand-in of the access library (FuzzCoreIO.cpp) and the free images
// with their headers, each image between inaccessible pages so that a read
// or write outside it faults at once.
//
// Byte 0 of every input sets the fixture: bits 0-1 pick the table (0 and 2:
// this device's, 1: the sibling's, 3: the tests' writable free group), bit 2
// sets the free images' read-only byte, bit 3 leaves the image not
// connected, bit 4 makes every setter refuse.
#include "MbShmStruct.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbfuzz {

struct Request
{
    bool readOnly = false;
    bool connected = true;
    bool refuse = false;
};

// Sets the callbacks' globals for this input; the device's table is loaded
// on first use.
Request prepare(std::uint8_t switches);

// After a request (or a stream of them): the locks are free, a read-only or
// absent image was not written, no setter ran without the image. Aborts
// otherwise.
void checkAfter(const Request& r);

// How many times checkAfter found a free image written.
unsigned long freeImageWrites();

// The answer PDU rsp (n bytes) to the request PDU req (len bytes): an
// exception (the request's code with bit 7, codes 1-4 or 6, two bytes) or the
// response of the request's form, with the data an image gives only when it
// is connected. Aborts otherwise.
void checkAnswer(const Request& r, const std::uint8_t* req, int len, const std::uint8_t* rsp, int n);

[[noreturn]] void fault(const char* what);

}  // namespace mbfuzz
