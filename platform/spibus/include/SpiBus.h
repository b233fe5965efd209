#pragma once
// The seam between the two USB-to-SPI bridge stand-ins and what sits on the
// SPI bus behind them. No real bridge is driven: the environment (or a test)
// says which chips are attached and which library call fails with which
// status, and every transfer and GPIO write goes to the installed peer (the
// netX simulator).
//
// Environment, read on the first use and again after reset():
//   OX_NETX_SIMULATOR  the socket of the netX simulator program
//                      (ox-netx-simulator), the peer of every transfer and
//                      GPIO write; unset or unreachable: no peer, and no
//                      bridge chip attached unless OX_USBSPI_CHIPS names one
//   OX_USBSPI_CHIPS    comma-separated list of "ft4222h" and "cp2130" (with
//                      the simulator and without this list: an FT4222H)
//   OX_USBSPI_FAIL     comma-separated "<call>=<status>" (status decimal or 0x..)

#include <cstdint>
#include <functional>
#include <string>

namespace spibus {

enum class Chip { FT4222H, CP2130 };

// The peer on the bus: a full-duplex transfer (tx and rx of the same length)
// and the GPIO lines (line numbers: 0 netX power-on reset, 1 RUN, 2 RDY).
struct Peer
{
    std::function<void(const uint8_t* tx, uint8_t* rx, uint32_t length)> transfer;
    std::function<void(int line, bool level)> gpio;
};
enum Line { LineNetxPor = 0, LineRun = 1, LineRdy = 2 };

// Back to the environment's plan (and its simulator connection, if any).
void reset();
void setAttached(Chip chip, bool attached);
bool attached(Chip chip);
// Makes the named library call return the status (0 removes the fault),
// on every call or on the next `times` calls only.
void setFailure(const std::string& call, int32_t status, int times = -1);
// The status the named call is to return now (0 when it works).
int32_t failure(const std::string& call);
void setPeer(Peer peer);
// Hand a transfer or GPIO write to the peer (without one: reads zeros).
void transfer(const uint8_t* tx, uint8_t* rx, uint32_t length);
void gpio(int line, bool level);

} // namespace spibus
