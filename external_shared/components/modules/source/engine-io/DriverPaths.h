#pragma once
// Checks of the device and driver paths that the modules take from their
// configuration. The program runs as root and opens the sampling device and
// the option chips' SPI devices read-write and the multiplexer files
// write-only, so a configured path is used only when it names what it
// should:
//
// - an absolute path without "." or ".." components, below "/dev/" or
//   "/opt/ox/oxdev/" (both through oxPath), outside the world-writable
//   "/dev/shm/" and "/dev/mqueue/";
// - when it exists, its real location (symbolic links followed) lies below
//   those directories too (a driver file may also lie below "/sys/"), and it
//   is a character device or a socket (sampling device, SPI device: the
//   spidev device or the ADE7953 simulator's socket), a character device
//   or regular file (driver file), a character device, regular file or FIFO
//   (attribute file of an I/O driver: mode, out, value, debounce, converter
//   files), or a character device or FIFO (change device, which delivers one
//   byte per input change);
// - a sampling device that does not exist yet is accepted (the simulator's
//   socket appears once the service runs; the reader keeps trying); an SPI
//   device, which is opened once, a driver file (opening it would create
//   it), an attribute file and a change device must exist.

#include <QString>

namespace acquisition {

enum class DriverPathKind
{
    SamplingDevice,
    DriverFile,
    SpiDevice,
    AttributeFile,
    ChangeDevice,
};

struct DriverPathCheck
{
    bool accepted = false;
    // The path to open (below OX_ROOT when it is set).
    QString resolved;
    // Why it was refused.
    QString reason;
};

DriverPathCheck checkDriverPath(const QString& configured, DriverPathKind kind);

} // namespace acquisition
