#pragma once
// The seam between the option chip's SPI driver and whatever answers its
// frames. SpiTransport::open() looks at the path: a Unix socket is the
// ADE7953 simulator (framed protocol, SpiSimProtocol.h); anything else is
// opened as a Linux spidev character device. Above the seam both offer the
// same four operations, each answering 0 or an error number (also left in
// errno):
//
// - setMode, setBitsPerWord, setMaxSpeed: the spidev set-up requests
//   (SPI_IOC_WR_MODE, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_WR_MAX_SPEED_HZ);
// - transfer: one full-duplex transfer of length bytes (SPI_IOC_MESSAGE with
//   one transfer, the device's settings applying); rx may be null;
// - transferMessage: several transfers in order, each as transfer() makes
//   it (the chip select let go between them); the first that fails ends
//   them. The simulator takes them as one message, one exchange instead of
//   one per transfer; the device makes them one by one, so that a failure
//   is known by its transfer.
//
// The simulator's answer is waited for at most 2 s: a simulator that stops
// answering fails the transfer with ETIMEDOUT instead of holding the
// caller. After a timeout or a broken stream the next operation connects
// anew, so that a restarted simulator is reached again.
//
// A transport is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace oxspi {

class SpiTransport
{
public:
    enum class Kind
    {
        CharDevice,
        SimulatorSocket,
    };

    // Opens the path for reading and writing. Null on failure, with the
    // error number in *error (and errno).
    static std::unique_ptr<SpiTransport> open(const std::string& path, int* error = nullptr);

    virtual ~SpiTransport();
    SpiTransport(const SpiTransport&) = delete;
    SpiTransport& operator=(const SpiTransport&) = delete;

    virtual Kind kind() const = 0;
    const std::string& path() const { return mPath; }

    virtual int setMode(std::uint8_t mode) = 0;
    virtual int setBitsPerWord(std::uint8_t bits) = 0;
    virtual int setMaxSpeed(std::uint32_t hz) = 0;
    virtual int transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t length) = 0;

    struct Transfer
    {
        const std::uint8_t* tx = nullptr;
        std::uint8_t* rx = nullptr;
        std::size_t length = 0;
    };
    // 0 when all were made, otherwise the error number of the transfer that
    // failed; *done counts the transfers made before it (all of them on
    // success).
    virtual int transferMessage(const Transfer* transfers, std::size_t count, std::size_t* done);

protected:
    explicit SpiTransport(std::string path);

private:
    std::string mPath;
};

} // namespace oxspi
