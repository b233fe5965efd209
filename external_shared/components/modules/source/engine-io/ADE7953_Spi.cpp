/*
 * Talks to the metering chip in frames of a three-byte header and one to four data bytes, the
 * number following from the register address. initialize must succeed first, since until then
 * transfers fail with EBADF. readReg and writeReg build single frames and send them through
 * transfer, while readRegs hands several frames to the device at once with the same retry rule.
 * The save methods add verify, which asks the chip what it last carried out.
 */
#include "ADE7953_Spi.h"

#include "OxRoot.h"
#include "SpiTransport.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace {

// The SPI controller drivers that may carry the option slot: the standard
// one (mode 0) and the instrument's own (mode 3).
const char* const kStandardDriver = "/sys/bus/platform/drivers/omap2_mcspi";
const char* const kOwnDriver = "/sys/bus/platform/drivers/omap2_mcspi_oxmag";

bool exists(const char* path)
{
    return QFileInfo::exists(QString::fromStdString(oxPath(path)));
}

// Width 2 gives 0xFFFF. Width 4 is handled apart because shifting a 32-bit value by 32 is
// undefined.
unsigned int maskOf(unsigned int width)
{
    return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
}

// Each address returned lies in the range for which regSize gives the same width, so readReg
// fetches exactly as many bytes as the checked operation carried.
unsigned short lastDataRegister(unsigned int width)
{
    switch (width) {
    case 1:
        return 0x0FF;
    case 2:
        return 0x1FF;
    case 3:
        return 0x2FF;
    default:
        return 0x3FF;
    }
}

} // namespace

ADE7953_Spi::ADE7953_Spi()
    : ADE7953_Spi("ADE7953_Spi")
{
}

ADE7953_Spi::ADE7953_Spi(const char* name)
    : TrackObject(name != nullptr ? name : "ADE7953_Spi")
{
}

ADE7953_Spi::~ADE7953_Spi() = default;

bool ADE7953_Spi::initialize(const char* path)
{
    // The old device is dropped first, so a failed call leaves the object closed even if it was
    // open before.
    mDevice.reset();
    const std::string devicePath = path != nullptr ? std::string(path) : std::string();
    int error = 0;
    std::unique_ptr<oxspi::SpiTransport> device =
        devicePath.empty() ? nullptr : oxspi::SpiTransport::open(oxPath(devicePath), &error);
    if (!device) {
        TRACK_ERROR("Can not open File: " << devicePath);
        return false;
    }
    std::uint8_t mode = 0;
    // The standard driver is looked for first and decides the mode if both are present.
    if (exists(kStandardDriver)) {
        mode = mModeStandard;
    } else if (exists(kOwnDriver)) {
        mode = mModeOwnController;
    } else {
        TRACK_ERROR("Can't identify spi driver");
        return false;
    }
    int e = device->setMode(mode);
    if (e != 0) {
        TRACK_ERROR("Can't set spi mode (" << e << "," << std::strerror(e) << ")");
        return false;
    }
    e = device->setBitsPerWord(mBitsPerWord);
    if (e != 0) {
        TRACK_ERROR("Can't set bits per word (" << e << "," << std::strerror(e) << ")");
        return false;
    }
    e = device->setMaxSpeed(mMaxSpeedHz);
    if (e != 0) {
        TRACK_ERROR("Can't set max speed hz (" << e << "," << std::strerror(e) << ")");
        return false;
    }
    mUsedMode = mode;
    // The device becomes a member only after every setting was accepted; on the earlier returns
    // the local pointer closes it, and isOpen stays false.
    mDevice = std::move(device);
    return true;
}

unsigned int ADE7953_Spi::regSize(unsigned short address) const
{
    // The second-lowest byte's low four bits select the width: 0x21A gives 2 and thus three bytes,
    // 0x37F gives 3 and thus four.
    switch ((address >> 8) & 0xF) {
    case 0:
    case 7:
    case 8:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    case 3:
        return 4;
    default:
        return 0;
    }
}

bool ADE7953_Spi::transfer(unsigned char* tx, unsigned char* rx, int length) const
{
    if (!mDevice || tx == nullptr || length <= 0) {
        TRACK_ERROR("Can't send spi message (" << EBADF << "," << std::strerror(EBADF) << ")");
        return false;
    }
    int e = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        e = mDevice->transfer(tx, rx, static_cast<std::size_t>(length));
        if (e == 0) {
            return true;
        }
        // Only a busy or interrupted transfer is worth repeating; another error ends the loop at
        // once and is logged below.
        if (e != EBUSY && e != EINTR) {
            break;
        }
    }
    TRACK_ERROR("Can't send spi message (" << e << "," << std::strerror(e) << ")");
    return false;
}

bool ADE7953_Spi::readReg(unsigned short address, unsigned int& value) const
{
    const unsigned int width = regSize(address);
    if (width == 0) {
        TRACK_ERROR("Register " << address << " has no known width");
        return false;
    }
    unsigned char tx[7];
    unsigned char rx[7] = {};
    tx[0] = static_cast<unsigned char>(address >> 8);
    tx[1] = static_cast<unsigned char>(address & 0xFF);
    tx[2] = 0x80;
    // The chip sends its data while these filler bytes are clocked out, so the frame must be as
    // long as header and data together.
    for (unsigned int i = 0; i < width; ++i) {
        tx[3 + i] = 0xFF;
    }
    if (!transfer(tx, rx, static_cast<int>(width + 3))) {
        return false;
    }
    unsigned int v = 0;
    for (unsigned int i = 0; i < width; ++i) {
        // The first byte received ends up highest: 0x12, 0x34, 0x56 become 0x123456. The caller's
        // value is written only after a successful transfer.
        v = (v << 8) | rx[3 + i];
    }
    value = v;
    return true;
}

int ADE7953_Spi::readRegs(const unsigned short* addresses, unsigned int* values, int count) const
{
    constexpr int kMost = 4;
    if (count <= 0 || count > kMost) {
        return 0;
    }
    unsigned char tx[kMost][7];
    unsigned char rx[kMost][7] = {};
    oxspi::SpiTransport::Transfer transfers[kMost];
    unsigned int widths[kMost] = {};
    int framed = 0;
    // An unknown register ends the framing, but the frames built before it are still sent, as
    // single reads in a row would have been.
    for (; framed < count; ++framed) {
        const unsigned short address = addresses[framed];
        const unsigned int width = regSize(address);
        if (width == 0) {
            TRACK_ERROR("Register " << address << " has no known width");
            break;
        }
        widths[framed] = width;
        tx[framed][0] = static_cast<unsigned char>(address >> 8);
        tx[framed][1] = static_cast<unsigned char>(address & 0xFF);
        tx[framed][2] = 0x80;
        for (unsigned int i = 0; i < width; ++i) {
            tx[framed][3 + i] = 0xFF;
        }
        transfers[framed].tx = tx[framed];
        transfers[framed].rx = rx[framed];
        transfers[framed].length = width + 3;
    }
    if (!mDevice) {
        // With nothing framed, the unknown width has already been logged and a second message
        // would mislead.
        if (framed > 0) {
            TRACK_ERROR("Can't send spi message (" << EBADF << "," << std::strerror(EBADF) << ")");
        }
        return 0;
    }
    // As transfer() one after another: a transfer that fails busy or
    // interrupted is tried up to three times, the ones after it then follow.
    int made = 0;
    int attempts = 0;
    while (made < framed) {
        std::size_t done = 0;
        const int e = mDevice->transferMessage(transfers + made, static_cast<std::size_t>(framed - made), &done);
        // Finished transfers are skipped on the next round, so a register already read is not read
        // again.
        made += static_cast<int>(done);
        if (e == 0) {
            break;
        }
        // The attempts belong to the transfer that failed. If the first of two succeeds and the
        // second is busy, done is 1 and the count restarts at 1, leaving the second register two
        // more tries.
        attempts = done > 0 ? 1 : attempts + 1;
        if ((e != EBUSY && e != EINTR) || attempts >= 3) {
            TRACK_ERROR("Can't send spi message (" << e << "," << std::strerror(e) << ")");
            break;
        }
    }
    // Only completed transfers are decoded; entries of values from the returned count onwards keep
    // what the caller had in them.
    for (int k = 0; k < made; ++k) {
        unsigned int v = 0;
        for (unsigned int i = 0; i < widths[k]; ++i) {
            v = (v << 8) | rx[k][3 + i];
        }
        values[k] = v;
    }
    return made;
}

bool ADE7953_Spi::writeReg(unsigned short address, unsigned int value) const
{
    const unsigned int width = regSize(address);
    if (width == 0) {
        TRACK_ERROR("Register " << address << " has no known width");
        return false;
    }
    unsigned char tx[7];
    tx[0] = static_cast<unsigned char>(address >> 8);
    tx[1] = static_cast<unsigned char>(address & 0xFF);
    tx[2] = 0x00;
    for (unsigned int i = 0; i < width; ++i) {
        // The highest byte goes first: 0x8104 for the two-byte register 0x102 is sent as 0x81,
        // then 0x04. Bits above the register's width are dropped.
        tx[3 + i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
    }
    return transfer(tx, nullptr, static_cast<int>(width + 3));
}

bool ADE7953_Spi::verify(unsigned short address, unsigned int value, unsigned int operation) const
{
    const unsigned int width = regSize(address);
    unsigned int lastAdd = 0;
    unsigned int lastOp = 0;
    unsigned int lastData = 0;
    // The three reads stop at the first failure, which counts as not verified. Call this directly
    // after the operation in question, as another register access in between would be compared
    // instead.
    if (width == 0 || !readReg(kLastAdd, lastAdd) || !readReg(kLastOp, lastOp) ||
        !readReg(lastDataRegister(width), lastData)) {
        return false;
    }
    // Only the register's width reaches the chip.
    if (lastAdd == address && lastOp == operation && lastData == (value & maskOf(width))) {
        return true;
    }
    TRACK_ERROR("SPI communication verify failed add: " << address << " op: " << operation << " data: " << value);
    return false;
}

bool ADE7953_Spi::saveWriteReg(unsigned short address, unsigned int value, int retries) const
{
    // With retries 0 there is still one attempt. Only a failed verification leads to another; a
    // transfer that failed has already had its own retries in transfer.
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (!writeReg(address, value)) {
            return false;
        }
        if (verify(address, value, kOpWrite)) {
            return true;
        }
    }
    TRACK_FATAL("SPI communication failed register " << address << " not written");
    return false;
}

bool ADE7953_Spi::saveReadReg(unsigned short address, unsigned int& value, int retries) const
{
    for (int attempt = 0; attempt <= retries; ++attempt) {
        unsigned int v = 0;
        // Unlike in saveWriteReg, a failed read also just uses up an attempt. The value is handed
        // over only once verified, so on false the caller's variable is unchanged.
        if (readReg(address, v) && verify(address, v, kOpRead)) {
            value = v;
            return true;
        }
    }
    return false;
}
