#pragma once
// The control channel of one simulated ADE7953: a second Unix stream socket
// beside the chip's, on which tests and the demo change what the chip
// measures, fail its reads and reset it while a program uses the chip. One
// command a line, one answer a line:
//
//   set REG VALUE                 -> ok
//   get REG                       -> the register's value, decimal
//   fail-reads REG COUNT [ERRNO]  -> ok  (the next COUNT reads fail; -1: until clear)
//   fail-transfers COUNT [ERRNO]  -> ok  (the next COUNT transfers of any kind fail)
//   reset                         -> ok  (power-on reset: the configuration is lost)
//   reset-before read|write REG [N] -> ok  (that reset just before the N-th (default 1)
//                                      read or write of the register from now)
//   clear                         -> ok  (every injected failure and planned reset cleared)
//   reads REG, writes REG         -> how many reads or writes of the register reached the chip
//
// REG is a register name of the chip (IRMSA, VRMS, CONFIG, AIRMSOS, ...) or
// its address (0x21A); numbers are decimal or 0x-hexadecimal; ERRNO is an
// error number (default 5, EIO). Anything else answers "error: <why>".
// Clients are served from one thread of the server.

#include "Ade7953Chip.h"
#include "UnixListener.h"

#include <map>
#include <string>
#include <thread>

namespace oxsim {

class Ade7953Control
{
public:
    explicit Ade7953Control(Ade7953Chip& chip);
    ~Ade7953Control();
    Ade7953Control(const Ade7953Control&) = delete;
    Ade7953Control& operator=(const Ade7953Control&) = delete;

    // Creates the socket at the path (a stale socket file is replaced) and
    // starts serving. False with errno set on failure.
    bool start(const std::string& path);
    void stop();

    // One command line, its answer without the line end.
    std::string execute(const std::string& line);

private:
    void run();

    Ade7953Chip& mChip;
    UnixListener mListener;
};

} // namespace oxsim
