/*
 * Simulates the chip as a map of register values behind transfer(), which decodes one SPI frame
 * and answers it as a register read or write. A frame is logged first, then meets queued transfer
 * errors, the shape check and a planned reset, and only then reaches the registers, so the order
 * of these steps decides what the counters see. Test calls change the same registers and
 * injections directly. Public methods that touch this state take mMutex; the helpers ending in
 * Locked expect it to be held already, since the mutex is not recursive.
 */
#include "Ade7953Chip.h"

#include <cerrno>

namespace oxsim {

namespace {

// Width 3 gives (1 << 24) - 1 = 0xFFFFFF. Width 4 is handled apart because shifting a 32-bit value
// by 32 is undefined.
std::uint32_t maskOf(unsigned int width)
{
    return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u);
}

// CRC-32 (IEEE, reflected) over the configuration registers, so that any
// change of the configuration changes the checksum.
std::uint32_t crc32(const std::vector<std::uint8_t>& bytes)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) {
            // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

} // namespace

Ade7953Chip::Ade7953Chip()
{
    // No lock is needed here, as no other thread can hold the object yet.
    resetLocked();
}

unsigned int Ade7953Chip::widthOf(std::uint16_t address)
{
    // Only bits 8 to 11 count: 0x21C gives 2, hence three bytes. A result of 0 makes transfer()
    // treat the frame as malformed.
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

bool Ade7953Chip::isLastOpRegister(std::uint16_t address)
{
    return address == LAST_OP || address == LAST_RWDATA_8 || address == LAST_ADD || address == LAST_RWDATA_16 ||
           address == LAST_RWDATA_24 || address == LAST_RWDATA_32;
}

// Applies to writes arriving through transfer() only; setRegister() can still change these, which
// is how tests supply measurements.
bool Ade7953Chip::isReadOnly(std::uint16_t address)
{
    return isLastOpRegister(address) || address == IRMSA || address == IRMSB || address == VRMS || address == CRC;
}

std::uint16_t Ade7953Chip::lastDataRegister(unsigned int width)
{
    switch (width) {
    case 1:
        return LAST_RWDATA_8;
    case 2:
        return LAST_RWDATA_16;
    case 3:
        return LAST_RWDATA_24;
    default:
        return LAST_RWDATA_32;
    }
}

void Ade7953Chip::resetLocked()
{
    // Saved before the map is cleared. On the first call, from the constructor, the map is empty
    // and the measurements start at 0. Counters, the frame log, injections and the SPI settings
    // are left as they are.
    const std::uint32_t irmsa = mRegs.count(IRMSA) ? mRegs[IRMSA] : 0;
    const std::uint32_t irmsb = mRegs.count(IRMSB) ? mRegs[IRMSB] : 0;
    const std::uint32_t vrms = mRegs.count(VRMS) ? mRegs[VRMS] : 0;
    mRegs.clear();
    mRegs[CONFIG] = kConfigDefault;
    // The measurements go on through a reset.
    mRegs[IRMSA] = irmsa;
    mRegs[IRMSB] = irmsb;
    mRegs[VRMS] = vrms;
    mUnlockArmed = false;
    mSettingWritten = false;
}

std::uint32_t Ade7953Chip::crcLocked() const
{
    const auto cfg = mRegs.find(CONFIG);
    const std::uint32_t config = cfg != mRegs.end() ? cfg->second : kConfigDefault;
    // The default 0x8004 has bit 8 clear, so after a reset the checksum reads 0xFFFFFFFF until
    // CONFIG is written with that bit set.
    if ((config & 0x100u) == 0) {
        return 0xFFFFFFFFu;
    }
    std::vector<std::uint8_t> bytes;
    // The order of this list is part of the checksum. Each register adds four bytes, lowest first,
    // whatever its width, and one never written counts as 0, so writing 0 to it leaves the
    // checksum unchanged.
    for (std::uint16_t a : {PGA_V, PGA_IA, PGA_IB, CONFIG, SETTING_120, AIRMSOS, VRMSOS, BIRMSOS}) {
        const auto it = mRegs.find(a);
        const std::uint32_t v = it != mRegs.end() ? it->second : 0;
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    return crc32(bytes);
}

std::uint32_t Ade7953Chip::readLocked(std::uint16_t address) const
{
    // Computed on each read and never taken from the map, so a value stored under CRC by
    // setRegister() is not seen here.
    if (address == CRC) {
        return crcLocked();
    }
    const auto it = mRegs.find(address);
    return it != mRegs.end() ? it->second : 0;
}

int Ade7953Chip::setMode(std::uint8_t mode)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A refused value leaves the earlier setting in place; the same holds for the word size and
    // the speed.
    if (mode > 3) {
        return EINVAL;
    }
    mMode = mode;
    return 0;
}

int Ade7953Chip::setBitsPerWord(std::uint8_t bits)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (bits != 8) {
        return EINVAL;
    }
    mBits = bits;
    return 0;
}

int Ade7953Chip::setMaxSpeed(std::uint32_t hz)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The chip's SPI clock tops out at 10 MHz.
    if (hz == 0 || hz > 10000000u) {
        return EINVAL;
    }
    mSpeed = hz;
    return 0;
}

int Ade7953Chip::transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t length)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Frame frame;
    frame.tx.assign(tx, tx + length);
    // Dropping the oldest 4096 of 8192 frames at once means the costly move of the rest happens
    // once in many transfers instead of on each one.
    if (mFrames.size() >= kFrameLog) {
        mFrames.erase(mFrames.begin(), mFrames.begin() + static_cast<long>(kFrameLog / 2));
    }
    // A queued error ends the transfer before the frame is decoded: rx is untouched, nothing is
    // counted, and a planned reset does not advance.
    if (!mTransferErrors.empty()) {
        frame.result = mTransferErrors.front();
        mTransferErrors.pop_front();
        mFrames.push_back(frame);
        return frame.result;
    }
    mFrames.push_back(frame);
    if (rx != nullptr) {
        for (std::size_t i = 0; i < length; ++i) {
            rx[i] = 0;
        }
    }
    // Malformed frames still answer 0 and leave rx zeroed; only the counter tells them apart.
    if (length < 3) {
        ++mMalformed;
        return 0;
    }
    // The address comes high byte first: 0x02 0x1C is 0x21C. A frame is two address bytes, a
    // command byte (0x80 read, 0x00 write) and the data, so this register needs 3 + 3 = 6 bytes.
    const std::uint16_t address = static_cast<std::uint16_t>((tx[0] << 8) | tx[1]);
    const unsigned int width = widthOf(address);
    if (width == 0 || length != width + 3 || (tx[2] != 0x80 && tx[2] != 0x00)) {
        ++mMalformed;
        return 0;
    }
    // The decrement stands last so that it runs only for a matching access. With occurrence 3 the
    // count goes 2, 1, 0 and the third match resets the chip before being carried out; at 0 the
    // plan is spent.
    if (mResetBefore.remaining > 0 && mResetBefore.address == address &&
        (mResetBefore.access == Access::Read) == (tx[2] == 0x80) && --mResetBefore.remaining == 0) {
        resetLocked();
    }
    if (tx[2] == 0x80) {
        auto failure = mReadFailures.find(address);
        if (failure != mReadFailures.end() && failure->second.count != 0) {
            // A negative count is never lowered, so it keeps failing. A failed read is not counted
            // and leaves the last-operation registers alone.
            if (failure->second.count > 0) {
                --failure->second.count;
            }
            mFrames.back().result = failure->second.error;
            return failure->second.error;
        }
        ++mReads[address];
        const std::uint32_t value = readLocked(address) & maskOf(width);
        if (rx != nullptr) {
            for (unsigned int i = 0; i < width; ++i) {
                // Highest byte first: 0x012345 puts 01, 23, 45 into rx[3] to rx[5].
                rx[3 + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
            }
        }
        // Reading a last-operation register must not overwrite the record, or a driver could not
        // fetch address, kind and data of one access in turn.
        if (!isLastOpRegister(address)) {
            mRegs[LAST_ADD] = address;
            mRegs[LAST_OP] = kOpRead;
            mRegs[lastDataRegister(width)] = value;
        }
        return 0;
    }

    ++mWrites[address];
    std::uint32_t value = 0;
    for (unsigned int i = 0; i < width; ++i) {
        value = (value << 8) | tx[3 + i];
    }
    const bool armed = mUnlockArmed;
    // The unlock lasts for one write, whatever its address. Reads do not end it.
    mUnlockArmed = false;
    if (address == CONFIG && (value & 0x80u) != 0) {
        // A software reset leaves nothing to verify; injected corruption
        // is kept for the writes after it.
        resetLocked();
        return 0;
    }
    auto corruption = mCorruptions.find(address);
    if (corruption != mCorruptions.end() && corruption->second != 0) {
        // The flipped value goes on to both the register and the last-data register, so a check
        // through either one sees the difference. An unlock value of 0xAD becomes 0xAC and does
        // not arm.
        value ^= 1u;
        if (corruption->second > 0) {
            --corruption->second;
        }
    }
    if (address == SETTING_120) {
        // Taken only right after the unlock write.
        if (armed) {
            mRegs[address] = value;
            mSettingWritten = true;
        }
    } else if (address == UNLOCK) {
        mUnlockArmed = value == 0xAD;
    } else if (!isReadOnly(address)) {
        mRegs[address] = value;
    }
    // Recorded even when the register itself refused the value, as with a read-only or still
    // locked one.
    mRegs[LAST_ADD] = address;
    mRegs[LAST_OP] = kOpWrite;
    mRegs[lastDataRegister(width)] = value;
    return 0;
}

void Ade7953Chip::setRegister(std::uint16_t address, std::uint32_t value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const unsigned int width = widthOf(address);
    // Bypasses the read-only rule, the unlock and the counters. An address without a width keeps
    // all 32 bits.
    mRegs[address] = value & maskOf(width == 0 ? 4 : width);
}

std::uint32_t Ade7953Chip::registerValue(std::uint16_t address) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return readLocked(address);
}

void Ade7953Chip::powerOnReset()
{
    std::lock_guard<std::mutex> lock(mMutex);
    resetLocked();
}

void Ade7953Chip::injectTransferErrors(const std::vector<int>& errors)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Appends to errors still waiting, whereas the other injections replace the earlier one for
    // their key.
    mTransferErrors.insert(mTransferErrors.end(), errors.begin(), errors.end());
}

void Ade7953Chip::injectWriteCorruption(std::uint16_t address, int count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCorruptions[address] = count;
}

void Ade7953Chip::injectReadFailures(std::uint16_t address, int count, int error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // An error of 0 would look like success to the caller, so EIO stands in for it.
    mReadFailures[address] = ReadFailure {count, error != 0 ? error : EIO};
}

void Ade7953Chip::injectResetBefore(Access access, std::uint16_t address, int occurrence)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Only one reset can be planned at a time; a new call replaces it, and an occurrence of 0 or
    // less cancels it.
    mResetBefore = ResetBefore {access, address, occurrence > 0 ? occurrence : 0};
}

void Ade7953Chip::clearInjections()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mResetBefore = ResetBefore {};
    mTransferErrors.clear();
    mCorruptions.clear();
    mReadFailures.clear();
}

std::uint8_t Ade7953Chip::mode() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMode;
}

std::uint8_t Ade7953Chip::bitsPerWord() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBits;
}

std::uint32_t Ade7953Chip::maxSpeed() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSpeed;
}

std::uint32_t Ade7953Chip::crc() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return crcLocked();
}

bool Ade7953Chip::settingUnlockedAndWritten() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSettingWritten;
}

std::vector<Ade7953Chip::Frame> Ade7953Chip::frames() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFrames;
}

int Ade7953Chip::writesTo(std::uint16_t address) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mWrites.find(address);
    return it != mWrites.end() ? it->second : 0;
}

int Ade7953Chip::readsOf(std::uint16_t address) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mReads.find(address);
    return it != mReads.end() ? it->second : 0;
}

int Ade7953Chip::malformedFrames() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMalformed;
}

// Also zeroes the read, write and malformed counters, so a test can count from here; registers and
// injections stay.
void Ade7953Chip::clearFrames()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFrames.clear();
    mWrites.clear();
    mReads.clear();
    mMalformed = 0;
}

} // namespace oxsim
