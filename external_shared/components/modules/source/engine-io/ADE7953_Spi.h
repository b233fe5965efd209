#pragma once
// SPI transport of the ADE7953 option chip: sets up the spidev device (or
// whatever answers behind the SPI seam), reads and writes the chip's 8, 16,
// 24 and 32-bit registers in its frame form and verifies writes through the
// chip's last-operation registers, with retries.
//
// Frames (most significant byte first): a read sends address high, address
// low, 0x80 and one 0xFF per data byte and takes the data from the received
// bytes after the third; a write sends address high, address low, 0x00 and
// the data bytes.

#include "TrackObject.h"

#include <cstdint>
#include <memory>

namespace oxspi {
class SpiTransport;
}

class ADE7953_Spi : public TrackObject
{
public:
    static constexpr std::uint16_t kLastOp = 0x0FD;
    static constexpr std::uint16_t kLastAdd = 0x1FE;
    static constexpr std::uint8_t kOpRead = 0x35;
    static constexpr std::uint8_t kOpWrite = 0xCA;

    ADE7953_Spi();
    explicit ADE7953_Spi(const char* name);
    ~ADE7953_Spi() override;
    ADE7953_Spi(const ADE7953_Spi&) = delete;
    ADE7953_Spi& operator=(const ADE7953_Spi&) = delete;

    // Opens the device path (an instrument path, resolved below OX_ROOT)
    // and sets mode, bits per word and speed. The mode follows the SPI
    // controller driver present.
    bool initialize(const char* path);
    bool isOpen() const { return static_cast<bool>(mDevice); }

    // Register width in bytes by the address (0 for an unknown range).
    unsigned int regSize(unsigned short address) const;
    // One transfer of length bytes (rx may be null); transfers that fail
    // busy or interrupted are tried up to three times.
    bool transfer(unsigned char* tx, unsigned char* rx, int length) const;
    bool readReg(unsigned short address, unsigned int& value) const;
    // The registers read in one message, in order, as readReg would read
    // them one after another (each transfer tried as transfer() does) until
    // the first that fails: how many were read into values.
    int readRegs(const unsigned short* addresses, unsigned int* values, int count) const;
    bool writeReg(unsigned short address, unsigned int value) const;
    // True when the chip's last operation was `operation` on the register
    // with the value.
    bool verify(unsigned short address, unsigned int value, unsigned int operation) const;
    // Write and verify, up to retries + 1 attempts; a failed write ends at
    // once, all attempts failing verification is reported as fatal.
    bool saveWriteReg(unsigned short address, unsigned int value, int retries) const;
    // Read and verify, up to retries + 1 attempts.
    bool saveReadReg(unsigned short address, unsigned int& value, int retries) const;

    std::uint8_t getSpiMode() const { return mUsedMode; }

private:
    std::uint8_t mModeStandard = 0;
    std::uint8_t mModeOwnController = 3;
    std::uint8_t mBitsPerWord = 8;
    std::uint32_t mMaxSpeedHz = 5000000;
    std::unique_ptr<oxspi::SpiTransport> mDevice;
    std::uint8_t mUsedMode = 0;
};
