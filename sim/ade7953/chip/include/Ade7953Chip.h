#pragma once
// Register-level model of the ADE7953 metering chip as its SPI driver sees
// it: register widths from the address, the read and write frames, the
// last-operation registers (address, kind and data of the last access
// outside them), the software reset through CONFIG, the unlock sequence of
// register 0x120, and a checksum register over the configuration registers
// that reads 0xFFFFFFFF while the checksum is disabled (CONFIG bit 8).
//
// Tests set the RMS registers, inject failing transfers (EBUSY, EINTR or any
// error number), corrupt the data of writes so that their verification
// fails, and reset the chip as a power loss would, also at a planned frame. Thread-safe: the
// simulator serves it from its own thread while a test controls it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace oxsim {

class Ade7953Chip
{
public:
    // Registers the model knows by name.
    enum Register : std::uint16_t
    {
        PGA_V = 0x007,
        PGA_IA = 0x008,
        PGA_IB = 0x009,
        LAST_OP = 0x0FD,
        UNLOCK = 0x0FE,
        LAST_RWDATA_8 = 0x0FF,
        CONFIG = 0x102,
        SETTING_120 = 0x120,
        LAST_ADD = 0x1FE,
        LAST_RWDATA_16 = 0x1FF,
        IRMSA = 0x21A,
        IRMSB = 0x21B,
        VRMS = 0x21C,
        AIRMSOS = 0x286,
        VRMSOS = 0x288,
        BIRMSOS = 0x292,
        LAST_RWDATA_24 = 0x2FF,
        CRC = 0x37F,
        LAST_RWDATA_32 = 0x3FF,
    };
    static constexpr std::uint16_t kConfigDefault = 0x8004;
    static constexpr std::uint8_t kOpRead = 0x35;
    static constexpr std::uint8_t kOpWrite = 0xCA;

    Ade7953Chip();

    // Width in bytes by the address's second hex digit (0 for none).
    static unsigned int widthOf(std::uint16_t address);

    // The SPI side. Each answers 0 or an error number.
    int setMode(std::uint8_t mode);
    int setBitsPerWord(std::uint8_t bits);
    int setMaxSpeed(std::uint32_t hz);
    int transfer(const std::uint8_t* tx, std::uint8_t* rx, std::size_t length);

    // The test side.
    void setRegister(std::uint16_t address, std::uint32_t value);
    std::uint32_t registerValue(std::uint16_t address) const;
    // Power loss: every register back to its default, lock engaged.
    void powerOnReset();
    // The next transfers fail with these error numbers, one each, without
    // reaching the chip.
    void injectTransferErrors(const std::vector<int>& errors);
    // The next `count` writes to the address (-1: all of them) reach the
    // chip with their lowest data bit flipped, so their verification fails.
    void injectWriteCorruption(std::uint16_t address, int count);
    // The next `count` reads of the address (-1: all of them, until the
    // injections are cleared) fail with the error number.
    void injectReadFailures(std::uint16_t address, int count, int error = 5 /* EIO */);
    // A power-on reset just before the `occurrence`-th (1: the next) read
    // or write of the address reaches the chip: a power loss at an exact
    // point of a driver's sequence.
    enum class Access
    {
        Read,
        Write,
    };
    void injectResetBefore(Access access, std::uint16_t address, int occurrence = 1);
    void clearInjections();

    std::uint8_t mode() const;
    std::uint8_t bitsPerWord() const;
    std::uint32_t maxSpeed() const;
    // The checksum the CRC register reads now.
    std::uint32_t crc() const;
    bool settingUnlockedAndWritten() const;

    struct Frame
    {
        std::vector<std::uint8_t> tx;
        int result = 0;
    };
    // The most recent frames (at most kFrameLog of them, so that a
    // simulator serving for days keeps its memory).
    static constexpr std::size_t kFrameLog = 8192;
    std::vector<Frame> frames() const;
    // Transfers that reached the chip as writes (or reads) of the address.
    int writesTo(std::uint16_t address) const;
    int readsOf(std::uint16_t address) const;
    // Frames whose length did not match the register width, or with an
    // unknown command byte.
    int malformedFrames() const;
    void clearFrames();

private:
    static bool isLastOpRegister(std::uint16_t address);
    static bool isReadOnly(std::uint16_t address);
    static std::uint16_t lastDataRegister(unsigned int width);
    std::uint32_t readLocked(std::uint16_t address) const;
    std::uint32_t crcLocked() const;
    void resetLocked();

    mutable std::mutex mMutex;
    std::map<std::uint16_t, std::uint32_t> mRegs;
    bool mUnlockArmed = false;
    bool mSettingWritten = false;
    std::uint8_t mMode = 0xFF;
    std::uint8_t mBits = 0;
    std::uint32_t mSpeed = 0;
    std::deque<int> mTransferErrors;
    std::map<std::uint16_t, int> mCorruptions;
    struct ReadFailure
    {
        int count = 0;
        int error = 0;
    };
    std::map<std::uint16_t, ReadFailure> mReadFailures;
    struct ResetBefore
    {
        Access access = Access::Read;
        std::uint16_t address = 0;
        int remaining = 0; // 0: none planned
    };
    ResetBefore mResetBefore;
    std::vector<Frame> mFrames;
    std::map<std::uint16_t, int> mWrites;
    std::map<std::uint16_t, int> mReads;
    int mMalformed = 0;
};

} // namespace oxsim
