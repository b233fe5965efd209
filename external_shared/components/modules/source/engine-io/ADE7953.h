#pragma once
// Driver of the ADE7953 metering chip on the residual-current and
// temperature option modules: reset and unlock sequence, configuration,
// RMS readings, gain and offset settings, the high-pass filter and the
// chip's configuration checksum, with which its users notice that the chip
// lost its configuration (a reset) and configure it again. Used from the
// owning module's thread only.

#include "ADE7953_Spi.h"
#include "TrackObject.h"

#include <cstdint>
#include <map>

class ADE7953 : public TrackObject
{
public:
    enum Register : unsigned short {
        PGA_V = 0x007,
        PGA_IA = 0x008,
        PGA_IB = 0x009,
        UNLOCK = 0x0FE,
        CONFIG = 0x102,
        SETTING_120 = 0x120,
        IRMSA = 0x21A,
        IRMSB = 0x21B,
        VRMS = 0x21C,
        AIRMSOS = 0x286,
        VRMSOS = 0x288,
        BIRMSOS = 0x292,
        CRC = 0x37F,
    };
    // Gain -> PGA code.
    static const std::map<unsigned int, unsigned int> sPGA_STAGES;

    ADE7953();
    explicit ADE7953(const char* devicePath);
    ~ADE7953() override;
    ADE7953(const ADE7953&) = delete;
    ADE7953& operator=(const ADE7953&) = delete;

    bool initialize(const char* devicePath);
    // Software reset, unlock sequence, configuration (checksum on). False
    // when the configuration or the unlock sequence could not be written.
    bool initConfig();

    bool getIRmsA(unsigned int& value);
    bool getIRmsB(unsigned int& value);
    bool getVRms(unsigned int& value);

    // False for a gain outside sPGA_STAGES (nothing written).
    bool setPGAIRmsA(unsigned int gain);
    bool setPGAIRmsB(unsigned int gain);
    bool setPGAVRms(unsigned int gain);
    bool setOffsetIRmsA(unsigned int offset);
    bool setOffsetIRmsB(unsigned int offset);
    bool setOffsetVRms(unsigned int offset);
    bool setHP(bool on);

    // Takes the chip's present checksum as the reference; false when it
    // cannot be read. A checksum of all ones (the checksum is off: the chip
    // was reset after CONFIG was last written) is no reference: the next
    // comparison reports a change, so that the chip is configured again.
    bool updateCRC();
    // The reference the caller knows to be the configured one (after a
    // switching of the filter that must come back to it).
    void setReferenceCRC(std::uint32_t crc);
    // No reference until the next updateCRC: the next comparison reports a
    // change (the caller saw the chip lose its configuration).
    void dropReferenceCRC() { mReferenceValid = false; }
    bool hasReferenceCRC() const { return mReferenceValid; }
    // True when the checksum reads all ones: the chip was reset since CONFIG
    // was last written, which a write of CONFIG would hide. False also when
    // the read fails.
    bool checksumOff() const;
    enum class CrcState
    {
        Unchanged,
        Changed,    // the chip lost its configuration (a reset)
        Unreadable, // the checksum could not be read
    };
    CrcState compareCRC() const;
    // compareCRC with the current-A RMS reading read in the same message
    // right after the checksum (one exchange instead of two). For an
    // unchanged checksum read at once, readingTaken is set and readingOk and
    // value are what getIRmsA would give; otherwise the reading is for the
    // caller to take, as after compareCRC().
    CrcState compareCRC(unsigned int& value, bool& readingTaken, bool& readingOk) const;
    // True while the chip's checksum equals the reference.
    bool checkCRC() const { return compareCRC() == CrcState::Unchanged; }
    // The checksum read once against the reference, nothing written: all
    // ones (the checksum off, a reset) is a change too, and left off for
    // the next compareCRC to see. For readings just taken: whether the chip
    // still had its configuration.
    CrcState peekCRC() const;
    bool isOpen() const { return mSpi.isOpen(); }

    std::uint32_t getFullScaleCode() const { return mFullScaleCode; }
    float getFullScaleInput() const { return mFullScaleInput; }
    std::uint16_t getConfigShadow() const { return mConfig; }
    std::uint32_t getReferenceCRC() const { return mReferenceCRC; }

private:
    // The comparison of a checksum just read (all ones: enable it and read
    // again).
    CrcState compareReadCRC(unsigned int value) const;
    bool readRms(unsigned short address, unsigned int& value);
    bool setPGA(unsigned short address, unsigned int gain);

    std::uint32_t mFullScaleCode = 9032007;
    float mFullScaleInput = 0.5f;
    ADE7953_Spi mSpi;
    std::uint32_t mReferenceCRC = 0x5A5A5A5Au;
    bool mReferenceValid = true;
    std::uint16_t mConfig = 0x8004;
};
