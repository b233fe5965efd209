/*
 * Passes requests to one owned transport and keeps a copy of two blocks of four words. The read
 * methods fetch a block and unpack it; the getters only look at the stored words, so a read has to
 * come first, and before it they yield zeros. A failed read leaves the former words in place,
 * which makes its return value the only sign that they are old.
 */
#include "PRU_Reader.h"

#include "AdcDeviceFormat.h"
#include "AdcTransport.h"

#include <cerrno>

PRU_Reader::PRU_Reader(const char* trackName)
    : TrackObject(trackName != nullptr ? trackName : "PRU_Reader")
{
}

PRU_Reader::~PRU_Reader() = default;

bool PRU_Reader::reopenAdcDriver(const QString& path)
{
    // The old device is released before the open, so a failed open leaves the reader without a
    // device.
    mDevice.reset();
    int error = 0;
    mDevice = oxadc::AdcTransport::open(path.toStdString(), &error);
    if (!mDevice) {
        TRACK_ERROR("Can not open File:" << path);
        return false;
    }
    return true;
}

void PRU_Reader::attachDevice(std::unique_ptr<oxadc::AdcTransport> device)
{
    mDevice = std::move(device);
}

// The error is both returned and stored in errno; success sets errno to 0 as well. Without a
// device the result is ENODEV.
int PRU_Reader::request(std::uint32_t number, void* argument)
{
    if (!mDevice) {
        errno = ENODEV;
        return ENODEV;
    }
    const int error = mDevice->request(number, argument);
    errno = error;
    return error;
}

bool PRU_Reader::readPeri2Host()
{
    unsigned char block[16] = {};
    const int error = request(oxadc::kReqPeripheral, block);
    if (error != 0) {
        TRACK_ERROR("readPeri2Host(errno:" << error << ")");
        return false;
    }
    // Four words of four bytes fill the 16-byte block. They are unpacked only after a request that
    // succeeded.
    for (int i = 0; i < 4; ++i) {
        mPeri2Host[i] = oxadc::getWord(block, i);
    }
    return true;
}

bool PRU_Reader::readDigi2Host()
{
    unsigned char block[16] = {};
    const int error = request(oxadc::kReqDigitalIn, block);
    if (error != 0) {
        TRACK_ERROR("readDigi2Host: ioctl(errno:" << error << ")");
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        mDigi2Host[i] = oxadc::getWord(block, i);
    }
    return true;
}

void PRU_Reader::getPruFreq(float& frequency) const
{
    // A word of 2000000 gives 50; zero, as before the first read, gives 0 instead of a division by
    // zero.
    frequency = mPeri2Host[0] == 0 ? 0.0f : static_cast<float>(1e8 / static_cast<double>(mPeri2Host[0]));
}

unsigned int PRU_Reader::getDigitalInputs() const
{
    return mDigi2Host[0];
}

void PRU_Reader::getDigitalInputs(unsigned int* inputs, timespec* time) const
{
    // Either pointer may be null to skip that part. Word 1 holds the seconds and word 2 the
    // nanoseconds.
    if (inputs != nullptr) {
        *inputs = mDigi2Host[0];
    }
    if (time != nullptr) {
        time->tv_sec = static_cast<time_t>(mDigi2Host[1]);
        time->tv_nsec = static_cast<long>(mDigi2Host[2]);
    }
}

unsigned int PRU_Reader::getPeriMess() const
{
    return mPeri2Host[0];
}

bool PRU_Reader::sendQualityFlags(unsigned int flags)
{
    // Tested here although request() does so too: a missing device then fails without an error
    // entry in the log.
    if (!mDevice) {
        return false;
    }
    unsigned char word[4];
    oxadc::putWord(word, 0, flags);
    const int error = request(oxadc::kReqQualityFlags, word);
    if (error != 0) {
        TRACK_ERROR("sendQualityFlags: ioctl(errno:" << error << ")");
        return false;
    }
    return true;
}

bool PRU_Reader::enablePru1SerialCom()
{
    if (!mDevice) {
        return false;
    }
    const int error = request(oxadc::kReqEnableSerial, nullptr);
    if (error != 0) {
        TRACK_ERROR("enablePru1SerialCom(errno:" << error << ")");
        return false;
    }
    TRACK_INFO("Enbale PRU1 serial RS485 communication");
    return true;
}

void PRU_Reader::sendTerm()
{
    if (mDevice) {
        mDevice->sendTerm();
    }
}
