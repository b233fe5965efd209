#pragma once
// The seam between the programs that use Linux input devices (the display
// service, the display browser) and the devices. InputFile::open() looks at
// the path: a Unix socket is the input simulator (framed protocol,
// docs/input-simulator.md), anything else is opened as the character device
// itself (evdev device or /dev/uinput: read, write, ioctl). Above the seam
// both behave the same:
//
// - requestValue() / requestBuffer() make one ioctl request, with the
//   argument passed as a value (EVIOCGRAB, UI_SET_EVBIT, UI_DEV_CREATE) or
//   as a buffer of the size the request number carries, read or written as
//   its direction bits say; the result is the request's return value
//   (>= 0) or -1 with errno;
// - readEvent() reads one whole input_event record (blocking): 1, 0 at the
//   end of the device (unplugged, simulator gone), -1 with errno;
// - hasBuffered() tells whether a record is at hand without waiting, so a
//   reader that polls pollFd() first takes those;
// - write() writes bytes (records, the uinput device description) as
//   write(2) does.
//
// A file is used by one thread at a time.

#include <linux/input.h>

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace oxinput {

// The record of the host's input subsystem (24 bytes on a 64-bit host).
using InputEvent = struct input_event;

class InputFile
{
public:
    enum class Kind
    {
        CharDevice,
        SimulatorSocket,
    };

    // Opens the path with the open(2) flags (O_RDONLY, O_WRONLY | O_NONBLOCK,
    // ...; only the access mode matters for a simulator socket). Null on
    // failure, with the error number in *error and errno.
    static std::unique_ptr<InputFile> open(const std::string& path, int flags, int* error = nullptr);
    // One end of a connected stream socket that speaks the simulator's
    // protocol (tests hand in a socketpair end). Takes the descriptor.
    static std::unique_ptr<InputFile> fromSocket(int fd);

    virtual ~InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    virtual Kind kind() const = 0;
    // The descriptor to poll for readable records.
    virtual int pollFd() const = 0;
    virtual bool hasBuffered() const = 0;

    virtual int requestValue(unsigned long request, int value) = 0;
    virtual int requestBuffer(unsigned long request, void* argument) = 0;
    virtual int readEvent(InputEvent* event) = 0;
    virtual ssize_t write(const void* data, std::size_t size) = 0;

protected:
    InputFile() = default;
};

// Whether the input subsystem would call this path an event device: a
// character device or, standing in for one, a socket.
bool isDeviceFile(const std::string& path);

} // namespace oxinput
