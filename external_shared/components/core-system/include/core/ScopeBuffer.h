#pragma once
// A scope block: a window of waveform samples of eight channels, 720 samples
// each, with the start time (the record's timestamp), the end time (time of
// the last sample), the number of valid samples per channel and one quality.
//
// Image, 23,064 bytes whatever the number of valid samples: start seconds,
// start nanoseconds, quality word, end seconds, end nanoseconds, number of
// samples (32 bits each), then the 8 x 720 samples as singles, channel 0
// first (channel k at offset 24 + k * 2,880). The file form is the base's
// (the start time only).

#include "QualityFlags.h"
#include "XtqBase.h"
#include "XtqTypes.h"

#include <ctime>

class ScopeBuffer : public XtqBase
{
public:
    static constexpr quint32 mNumberOfChannels = 8;
    static constexpr quint32 mMaxNumberOfSamples = 720;
    static constexpr quint32 HeadImageSize = 24;
    static constexpr quint32 ImageSize = HeadImageSize + mNumberOfChannels * mMaxNumberOfSamples * 4;

    // Start time = now, quality 0. Every sample starts at 0, the end time
    // at 0 and the number of samples at 0.
    ScopeBuffer();
    ScopeBuffer(long seconds, long nanoseconds, Quality quality);
    ScopeBuffer(const timespec& start, Quality quality);
    ScopeBuffer(const ScopeBuffer&) = default;
    ~ScopeBuffer() override;

    static ScopePointer create();
    static ScopePointer create(const timespec& start, Quality quality);
    static ScopePointer create(long seconds, long nanoseconds, Quality quality);

    // All samples of all channels to 0.
    void reset();
    // The samples of one channel to 0; a channel above 7 is logged and ignored.
    void clearBuffer(unsigned int channel);
    // First sample of a channel; null (and logged) for a channel above 7.
    VtqValueType* getValuePointer(unsigned int channel);
    const VtqValueType* getValuePointer(unsigned int channel) const;

    Quality getQuality() const { return mQuality; }
    void setQuality(Quality quality) { mQuality = quality; }

    timespec getStartTimestamp() const { return getTimestamp(); }
    std::int64_t getStartTimestampNanoseconds() const { return getTimestampNanoseconds(); }
    void setStartTimestamp(const timespec& start) { setTimestamp(start); }
    void setStartTimestamp(long seconds, long nanoseconds) { setTimestamp(seconds, nanoseconds); }

    const timespec& getEndTimestamp() const { return mEndTime; }
    void setEndTimestamp(const timespec& end) { mEndTime = end; }
    void setEndTimestamp(long seconds, long nanoseconds);

    quint32 getNumberOfSamples() const { return mNumberOfSamples; }
    // More than 720 is logged and leaves the number unchanged.
    void setNumberOfSamples(const quint32& numberOfSamples);

    // Takes over everything of another block: times, quality, number of
    // samples, all samples and the logger.
    void setValues(const ScopeBuffer* other);

    void* toBuffer(void* buffer) const override;
    void* fromBuffer(void* buffer) override;
    quint32 getBufferSize() const override { return ImageSize; }

private:
    Quality mQuality = QualityFlags::Ok;
    timespec mEndTime {};
    quint32 mNumberOfSamples = 0;
    VtqValueType mSamples[mNumberOfChannels][mMaxNumberOfSamples] {};
};
