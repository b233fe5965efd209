/*
 * Holds a fixed array of samples per channel with start time, end time, quality and a count of
 * samples, and converts all of it to a flat byte image and back. The base class writes and reads
 * its part of the image first, and this class continues at the pointer it returns. toBuffer and
 * fromBuffer must keep the same offsets. The array has a constant size, so the image does not
 * shrink when fewer samples are in use.
 */
#include "ScopeBuffer.h"

#include "OxAssert.h"
#include "Time32.h"

#include <cstring>

// Stops the build when the image size changes, so that a new layout is a deliberate step.
static_assert(ScopeBuffer::ImageSize == 23064, "scope block image size");

ScopeBuffer::ScopeBuffer() : XtqBase(mNumberOfChannels * mMaxNumberOfSamples) {}

ScopeBuffer::ScopeBuffer(long seconds, long nanoseconds, Quality quality)
    : XtqBase(mNumberOfChannels * mMaxNumberOfSamples, seconds, nanoseconds), mQuality(quality)
{
}

ScopeBuffer::ScopeBuffer(const timespec& start, Quality quality)
    : XtqBase(mNumberOfChannels * mMaxNumberOfSamples, start), mQuality(quality)
{
}

ScopeBuffer::~ScopeBuffer() = default;

ScopePointer ScopeBuffer::create()
{
    return std::make_shared<ScopeBuffer>();
}

ScopePointer ScopeBuffer::create(const timespec& start, Quality quality)
{
    return std::make_shared<ScopeBuffer>(start, quality);
}

ScopePointer ScopeBuffer::create(long seconds, long nanoseconds, Quality quality)
{
    return std::make_shared<ScopeBuffer>(seconds, nanoseconds, quality);
}

void ScopeBuffer::reset()
{
    // Only the samples are zeroed; times, quality and the sample count remain.
    std::memset(mSamples, 0, sizeof mSamples);
}

void ScopeBuffer::clearBuffer(unsigned int channel)
{
    if (channel >= mNumberOfChannels) {
        TRACK_ERROR("unknown channel.");
        return;
    }
    std::memset(mSamples[channel], 0, sizeof mSamples[channel]);
}

VtqValueType* ScopeBuffer::getValuePointer(unsigned int channel)
{
    if (channel >= mNumberOfChannels) {
        TRACK_ERROR("unknown channel.");
        return nullptr;
    }
    return mSamples[channel];
}

const VtqValueType* ScopeBuffer::getValuePointer(unsigned int channel) const
{
    if (channel >= mNumberOfChannels) {
        TRACK_ERROR("unknown channel.");
        return nullptr;
    }
    return mSamples[channel];
}

void ScopeBuffer::setEndTimestamp(long seconds, long nanoseconds)
{
    mEndTime.tv_sec = static_cast<time_t>(seconds);
    mEndTime.tv_nsec = nanoseconds;
}

void ScopeBuffer::setNumberOfSamples(const quint32& numberOfSamples)
{
    // The maximum itself is accepted; a larger count is logged and the previous one stays.
    if (numberOfSamples > mMaxNumberOfSamples) {
        TRACK_ERROR("Number of Samples to large! value: " << numberOfSamples << " max: " << mMaxNumberOfSamples);
        return;
    }
    mNumberOfSamples = numberOfSamples;
}

void ScopeBuffer::setValues(const ScopeBuffer* other)
{
    OX_REQUIRE(other != nullptr);
    // Copying onto itself would hand memcpy overlapping ranges, which it does not allow.
    if (other == this) {
        return;
    }
    TrackObject::operator=(*other);
    mTimestamp = other->mTimestamp;
    mQuality = other->mQuality;
    mEndTime = other->mEndTime;
    mNumberOfSamples = other->mNumberOfSamples;
    std::memcpy(mSamples, other->mSamples, sizeof mSamples);
}

// After the base part come quality at 0, end seconds at 4, end nanoseconds at 8, the count at 12
// and the samples from 16. The buffer must have room for the whole image; the result points just
// past it.
void* ScopeBuffer::toBuffer(void* buffer) const
{
    OX_REQUIRE(buffer != nullptr);
    auto* p = static_cast<unsigned char*>(XtqBase::toBuffer(buffer));
    const Timespec32 end(mEndTime);
    std::memcpy(p, &mQuality, 4);
    std::memcpy(p + 4, &end.tv_sec, 4);
    std::memcpy(p + 8, &end.tv_nsec, 4);
    std::memcpy(p + 12, &mNumberOfSamples, 4);
    p += 16;
    std::memcpy(p, mSamples, sizeof mSamples);
    return p + sizeof mSamples;
}

void* ScopeBuffer::fromBuffer(void* buffer)
{
    OX_REQUIRE(buffer != nullptr);
    auto* p = static_cast<unsigned char*>(XtqBase::fromBuffer(buffer));
    Timespec32 end;
    quint32 numberOfSamples = 0;
    std::memcpy(&mQuality, p, 4);
    std::memcpy(&end.tv_sec, p + 4, 4);
    std::memcpy(&end.tv_nsec, p + 8, 4);
    std::memcpy(&numberOfSamples, p + 12, 4);
    mEndTime = end;
    // An image with more than 720 samples per channel is not trusted: the
    // count is refused like any other out-of-range count.
    setNumberOfSamples(numberOfSamples);
    // The samples start here whatever the count says, even when it was refused.
    p += 16;
    std::memcpy(mSamples, p, sizeof mSamples);
    return p + sizeof mSamples;
}

void registerScopeBufferMetaType()
{
    qRegisterMetaType<ScopePointer>("ScopePointer");
}

namespace {
const bool gScopeMetaTypeRegistered = (registerScopeBufferMetaType(), true);
} // namespace
