#pragma once
// Turns each block of raw sample records into calibrated float samples and
// writes them, with the derived channels, into the twelve named sample ring
// buffers (cSampleRingbufferNames) and the event, quality and time of every
// sample into "SampleQuality". All thirteen buffers advance together: entry
// k of every buffer belongs to the same sample. It also accumulates the DC
// offset of every channel and hands a new offset set to its owner once per
// averaging span.
//
// Only the acquisition thread uses a writer; it takes no lock. Readers
// follow the buffers through their own read pointers and read only what the
// owner announced after a block was written (flushes included).

#include "AdcTypes.h"
#include "RingbufferList.h"
#include "SampleRingbufferNames.h"
#include "TrackObject.h"
#include "strEQT.h"

#include <cstdint>

class SampleBufferWriter : public TrackObject
{
public:
    static constexpr int kRingbufferSize = 21600;
    static constexpr int kWraparoundReserve = 3600;
    static constexpr int kAdcChannels = 8;

    SampleBufferWriter();
    explicit SampleBufferWriter(const char* trackName);
    ~SampleBufferWriter() override;
    SampleBufferWriter(const SampleBufferWriter&) = delete;
    SampleBufferWriter& operator=(const SampleBufferWriter&) = delete;

    // Creates (or takes, when they exist) the buffers and their write
    // pointers; without currents "I1" to "IPE" are not created. False when a
    // buffer cannot be created or already has another writer.
    bool initialize(bool withCurrents);
    // n: the averaging span of the DC offset in samples, taken at the next
    // restart of the averaging (0 is refused and reported).
    void config(EnumSystemType systemType, EnumSystemDirection direction, bool calculateNeutralVoltage,
                bool calculateNeutralCurrent, unsigned int averagingCount);
    void setAdcFactors(const float* factors);
    void getAdcFactors(float* factors) const;

    // Writes one block (at most the wrap-around reserve long) and returns the
    // position in the "U1N" buffer at which it begins.
    std::uint32_t adjustAndCopySamplesToRingbuffer(const struct_pru_sample* records, unsigned int count);
    // Where the next block begins (-1 before initialize()).
    int writePosition() const { return mWriters[RB_U1N] != nullptr ? mWriters[RB_U1N]->getPos() : -1; }
    // Once an averaging span is complete: the mean of every channel over it,
    // limited to +-limits, into offsets; the offsets subtracted from later
    // samples follow with the filter factor f (1: at once). True when a new
    // set is ready for the owner. With f = 0 the offsets never change.
    bool dcOffset(float* offsets, const float* limits, float filterFactor);
    void getInvertedChannels(bool* inverted) const;
    // Moves the sample write pointers to position 0 and drops a pending
    // overflow ("SampleQuality" stays).
    void resetStates();

    // The write pointer of a buffer, null for one not created.
    RB_WritePointer<float>* writer(RingbufferNamesIndex index) const { return mWriters[index]; }
    RB_WritePointer<strEQT>* qualityWriter() const { return mEQT_Writer; }

private:
    EnumSystemDirection mSystemDirection = SystemDirectionNormal;
    EnumSystemType mSystemType = static_cast<EnumSystemType>(10);
    bool mCalculateNeutralVoltage = false;
    bool mCalculateNeutralCurrent = false;
    unsigned int mAveragingCount = 360;
    const float mOneThird = 1.0f / 3.0f;
    RingbufferList<float> mFloatList;
    RingbufferList<strEQT> mEQTList;
    RB_WritePointer<float>* mWriters[RB_NUM_SAMPLE_BUFFERS] = {};
    RB_WritePointer<strEQT>* mEQT_Writer = nullptr;
    float mAdcFactors[kAdcChannels] = {0.02365f,      0.02365f,      0.02365f,      0.02365f,
                                       0.0003637754f, 0.0003637754f, 0.0003637754f, 0.0003637754f};
    float mDcSum[kAdcChannels] = {};
    float mDcOffset[kAdcChannels] = {};
    std::int32_t mAveragingCountdown = 360;
    bool mWithCurrents = true;

    // Samples summed into mDcSum since it was last cleared.
    std::uint32_t mSummedSamples = 0;
    // Pointers whose block ran into the reserve, flushed once per block.
    RB_WriteFlusher mFlusher;
    // The runs of the block in progress, per buffer.
    float* mRuns[RB_NUM_SAMPLE_BUFFERS] = {};

    void releaseWriters();
    void convert(const struct_pru_sample* records, unsigned int count, strEQT* qualityRun);
};
