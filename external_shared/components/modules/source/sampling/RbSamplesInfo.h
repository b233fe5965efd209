#pragma once
// The block notice of the acquisition: one record per block of samples that
// has been calibrated and written completely into the sample rings. It
// travels as the 15 values of the acquisition's Samples_available record
// (an Itq); float values are carried as their bit patterns.
//
// Readers of the sample rings read only the entries before
// position + count (modulo the ring size) of the last notice they received.

#include "Xtq.h"
#include "XtqTypes.h"

#include <cstdint>
#include <cstring>

struct tRbSamplesInfo
{
    static constexpr unsigned int kWords = 15;

    // Word indexes.
    enum Word : unsigned int
    {
        // Ring position of the block's first sample (0 .. ring size - 1).
        RingPosition = 0,
        // Samples processed since start (wraps at 2^32).
        TotalSamples = 1,
        // Samples in this block.
        BlockSamples = 2,
        // Float: cosines of the present phase correction of I1, I2, I3, IN.
        CosPhiI1 = 3,
        // Float: sines of the same corrections.
        SinPhiI1 = 7,
        // Float: hardware frequency in Hz, as read after the previous block.
        PruFrequency = 11,
        // Time of the last 10-second frequency measurement (previous block).
        Frequency10sSeconds = 12,
        Frequency10sNanoseconds = 13,
        // Float: the last 10-second frequency in Hz (previous block).
        Frequency10s = 14,
    };

    std::uint32_t words[kWords] = {};

    static std::uint32_t floatBits(float value)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    static float bitsFloat(std::uint32_t bits)
    {
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    std::uint32_t ringPosition() const { return words[RingPosition]; }
    std::uint32_t totalSamples() const { return words[TotalSamples]; }
    std::uint32_t blockSamples() const { return words[BlockSamples]; }
    // Channel k = 0 .. 3 (I1, I2, I3, IN).
    float cosPhi(unsigned int k) const { return k < 4 ? bitsFloat(words[CosPhiI1 + k]) : 0.0f; }
    float sinPhi(unsigned int k) const { return k < 4 ? bitsFloat(words[SinPhiI1 + k]) : 0.0f; }
    float pruFrequency() const { return bitsFloat(words[PruFrequency]); }
    float frequency10s() const { return bitsFloat(words[Frequency10s]); }

    void setFloat(unsigned int word, float value)
    {
        if (word < kWords) {
            words[word] = floatBits(value);
        }
    }

    // A new record of the 15 words with the given time and quality.
    ItqPointer toItq(const timespec& time, Quality quality) const
    {
        ItqPointer record = Itq::create(kWords, time, quality);
        record->setValues(words, 0, kWords);
        return record;
    }

    // Takes the words of a received record; false (and the notice left
    // unchanged) when the record is missing or shorter than a notice.
    bool fromItq(const ItqConstPointer& record)
    {
        if (!record || record->getNumberOfValues() < kWords) {
            return false;
        }
        record->getValues(words, 0, kWords);
        return true;
    }
};
