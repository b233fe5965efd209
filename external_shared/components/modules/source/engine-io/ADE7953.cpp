#include "ADE7953.h"

#include <chrono>
#include <thread>

const std::map<unsigned int, unsigned int> ADE7953::sPGA_STAGES = {
    {1, 0}, {2, 1}, {4, 2}, {8, 3}, {16, 4}, {22, 5},
};

namespace {

constexpr std::uint16_t kSoftwareReset = 0x80;
constexpr std::uint16_t kHighPass = 0x0004;
constexpr std::uint16_t kChecksumEnable = 0x0100;
constexpr std::uint16_t kDefaultBit15 = 0x8000;

} // namespace

ADE7953::ADE7953()
    : TrackObject("ADE7953")
{
}

ADE7953::ADE7953(const char* devicePath)
    : TrackObject(devicePath != nullptr ? devicePath : "ADE7953"),
      mSpi(devicePath)
{
}

ADE7953::~ADE7953() = default;

bool ADE7953::initialize(const char* devicePath)
{
    return mSpi.initialize(devicePath);
}

bool ADE7953::initConfig()
{
    // Software reset; the chip needs a while before it takes frames again.
    mSpi.writeReg(CONFIG, kSoftwareReset);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    bool unlocked = false;
    for (int attempt = 0; attempt < 3 && !unlocked; ++attempt) {
        unlocked = mSpi.saveWriteReg(UNLOCK, 0xAD, 0) && mSpi.saveWriteReg(SETTING_120, 0x30, 0);
    }
    if (!unlocked) {
        TRACK_ERROR("ADE7953 setting register 0x120 could not be written");
    }
    // The configuration is written in any case, so that the chip measures;
    // the result reports a missing setting as well.
    mConfig = static_cast<std::uint16_t>((mConfig & ~kDefaultBit15) | kChecksumEnable);
    const bool configured = mSpi.saveWriteReg(CONFIG, mConfig, 2);
    return configured && unlocked;
}

bool ADE7953::readRms(unsigned short address, unsigned int& value)
{
    if (!mSpi.readReg(address, value)) {
        value = 0;
        return false;
    }
    return true;
}

bool ADE7953::getIRmsA(unsigned int& value)
{
    return readRms(IRMSA, value);
}

bool ADE7953::getIRmsB(unsigned int& value)
{
    return readRms(IRMSB, value);
}

bool ADE7953::getVRms(unsigned int& value)
{
    return readRms(VRMS, value);
}

bool ADE7953::setPGA(unsigned short address, unsigned int gain)
{
    const auto it = sPGA_STAGES.find(gain);
    if (it == sPGA_STAGES.end()) {
        TRACK_ERROR("Gain " << gain << " is not a gain of the chip");
        return false;
    }
    return mSpi.saveWriteReg(address, it->second, 1);
}

bool ADE7953::setPGAIRmsA(unsigned int gain)
{
    return setPGA(PGA_IA, gain);
}

bool ADE7953::setPGAIRmsB(unsigned int gain)
{
    return setPGA(PGA_IB, gain);
}

bool ADE7953::setPGAVRms(unsigned int gain)
{
    return setPGA(PGA_V, gain);
}

bool ADE7953::setOffsetIRmsA(unsigned int offset)
{
    return mSpi.saveWriteReg(AIRMSOS, offset, 2);
}

bool ADE7953::setOffsetIRmsB(unsigned int offset)
{
    return mSpi.saveWriteReg(BIRMSOS, offset, 2);
}

bool ADE7953::setOffsetVRms(unsigned int offset)
{
    return mSpi.saveWriteReg(VRMSOS, offset, 5);
}

bool ADE7953::setHP(bool on)
{
    mConfig = static_cast<std::uint16_t>(on ? (mConfig | kHighPass) : (mConfig & ~kHighPass));
    return mSpi.writeReg(CONFIG, mConfig);
}

bool ADE7953::updateCRC()
{
    // The chip recomputes its checksum shortly after a configuration write.
    std::this_thread::sleep_for(std::chrono::microseconds(400));
    mReferenceCRC = 0;
    mReferenceValid = false;
    unsigned int value = 0;
    if (!mSpi.readReg(CRC, value)) {
        return false;
    }
    mReferenceCRC = value;
    // All ones: the chip lost its configuration after our last CONFIG
    // write. Taken as the reference, a check whose rewrite of CONFIG does
    // not reach the chip would read all ones again and find it unchanged.
    mReferenceValid = value != 0xFFFFFFFFu;
    return true;
}

void ADE7953::setReferenceCRC(std::uint32_t crc)
{
    mReferenceCRC = crc;
    mReferenceValid = true;
}

bool ADE7953::checksumOff() const
{
    unsigned int value = 0;
    return mSpi.readReg(CRC, value) && value == 0xFFFFFFFFu;
}

ADE7953::CrcState ADE7953::compareCRC(unsigned int& value, bool& readingTaken, bool& readingOk) const
{
    readingTaken = false;
    readingOk = false;
    const unsigned short addresses[2] = {CRC, IRMSA};
    unsigned int values[2] = {};
    const int read = mSpi.readRegs(addresses, values, 2);
    if (read < 1) {
        return CrcState::Unreadable;
    }
    if (values[0] == 0xFFFFFFFFu) {
        // The reading taken with a disabled checksum is not used.
        return compareReadCRC(values[0]);
    }
    if (!mReferenceValid || values[0] != mReferenceCRC) {
        return CrcState::Changed;
    }
    readingTaken = true;
    readingOk = read == 2;
    value = readingOk ? values[1] : 0;
    return CrcState::Unchanged;
}

ADE7953::CrcState ADE7953::compareCRC() const
{
    unsigned int value = 0;
    if (!mSpi.readReg(CRC, value)) {
        return CrcState::Unreadable;
    }
    return compareReadCRC(value);
}

ADE7953::CrcState ADE7953::peekCRC() const
{
    unsigned int value = 0;
    if (!mSpi.readReg(CRC, value)) {
        return CrcState::Unreadable;
    }
    return mReferenceValid && value == mReferenceCRC ? CrcState::Unchanged : CrcState::Changed;
}

ADE7953::CrcState ADE7953::compareReadCRC(unsigned int value) const
{
    if (value == 0xFFFFFFFFu) {
        // Checksum disabled: the chip was reset. Enable it again and look.
        mSpi.saveWriteReg(CONFIG, mConfig, 2);
        if (!mSpi.readReg(CRC, value)) {
            return CrcState::Unreadable;
        }
    }
    return mReferenceValid && value == mReferenceCRC ? CrcState::Unchanged : CrcState::Changed;
}
