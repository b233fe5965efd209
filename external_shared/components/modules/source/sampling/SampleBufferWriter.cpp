#include "SampleBufferWriter.h"

#include "OxAssert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kVoltageChannels = 4;

} // namespace

SampleBufferWriter::SampleBufferWriter()
    : SampleBufferWriter("SampleBufferWriter")
{
}

SampleBufferWriter::SampleBufferWriter(const char* trackName)
    : TrackObject(trackName != nullptr ? trackName : "SampleBufferWriter")
    , mFloatList(QString::fromLatin1(trackName != nullptr ? trackName : "SampleBufferWriter"))
    , mEQTList(QString::fromLatin1(trackName != nullptr ? trackName : "SampleBufferWriter"))
{
}

SampleBufferWriter::~SampleBufferWriter()
{
    releaseWriters();
}

void SampleBufferWriter::releaseWriters()
{
    // A buffer nobody reads any more goes with its writer; one still read
    // stays registered for its readers.
    for (RB_WritePointer<float>*& w : mWriters) {
        mFloatList.releaseWritePointer(w);
    }
    mEQTList.releaseWritePointer(mEQT_Writer);
}

bool SampleBufferWriter::initialize(bool withCurrents)
{
    releaseWriters();
    mWithCurrents = withCurrents;
    bool ok = true;
    for (int i = 0; i < RB_NUM_SAMPLE_BUFFERS; ++i) {
        if (!withCurrents && i >= RB_I1 && i <= RB_IPE) {
            continue;
        }
        mWriters[i] = mFloatList.createWritePointer(cSampleRingbufferNames[i], kRingbufferSize, kWraparoundReserve);
        if (mWriters[i] == nullptr) {
            TRACK_ERROR("Cannot create the write pointer of ring buffer " << cSampleRingbufferNames[i]);
            ok = false;
        }
    }
    mEQT_Writer = mEQTList.createWritePointer(cSampleQualityRingbufferName, kRingbufferSize, kWraparoundReserve);
    if (mEQT_Writer == nullptr) {
        TRACK_ERROR("Cannot create the write pointer of ring buffer " << cSampleQualityRingbufferName);
        ok = false;
    }
    return ok;
}

void SampleBufferWriter::config(EnumSystemType systemType, EnumSystemDirection direction,
                                bool calculateNeutralVoltage, bool calculateNeutralCurrent,
                                unsigned int averagingCount)
{
    mSystemType = systemType;
    mSystemDirection = direction;
    mCalculateNeutralVoltage = calculateNeutralVoltage;
    mCalculateNeutralCurrent = calculateNeutralCurrent;
    if (averagingCount == 0) {
        TRACK_ERROR("DC offset averaging over 0 samples refused; keeping " << mAveragingCount);
    } else {
        mAveragingCount = averagingCount;
    }
}

void SampleBufferWriter::setAdcFactors(const float* factors)
{
    std::copy(factors, factors + kAdcChannels, mAdcFactors);
}

void SampleBufferWriter::getAdcFactors(float* factors) const
{
    std::copy(mAdcFactors, mAdcFactors + kAdcChannels, factors);
}

void SampleBufferWriter::getInvertedChannels(bool* inverted) const
{
    for (int i = 0; i < kAdcChannels; ++i) {
        inverted[i] = i >= kVoltageChannels && mSystemDirection == SystemDirectionInverted;
    }
}

void SampleBufferWriter::resetStates()
{
    for (RB_WritePointer<float>* w : mWriters) {
        if (w != nullptr) {
            w->setPos(0);
            w->clearWriteOverflow();
        }
    }
}

std::uint32_t SampleBufferWriter::adjustAndCopySamplesToRingbuffer(const struct_pru_sample* records,
                                                                   unsigned int count)
{
    if (mWriters[RB_U1N] == nullptr) {
        TRACK_ERROR("Nullpointer Error mWriters in adjustAndCopySamplesToRingbuffer");
    }
    OX_REQUIRE(mWriters[RB_U1N] != nullptr);
    if (mEQT_Writer == nullptr) {
        TRACK_ERROR("Nullpointer Error mEQT_Writer in adjustAndCopySamplesToRingbuffer");
    }
    OX_REQUIRE(mEQT_Writer != nullptr);
    OX_REQUIRE(count <= static_cast<unsigned int>(kWraparoundReserve));
    OX_REQUIRE(records != nullptr || count == 0);

    // Every overflow of the previous block was flushed, so the position is
    // where this block begins.
    const std::uint32_t start = static_cast<std::uint32_t>(mWriters[RB_U1N]->getPos());

    for (int i = 0; i < RB_NUM_SAMPLE_BUFFERS; ++i) {
        mRuns[i] = mWriters[i] != nullptr ? mWriters[i]->writeContinuousRbData(count, mFlusher) : nullptr;
    }
    strEQT* qualityRun = mEQT_Writer->writeContinuousRbData(count, mFlusher);

    convert(records, count, qualityRun);

    // Once the span is complete the countdown stays where it is until the
    // next offset update restarts it (with the factor 0 it never does).
    if (mAveragingCountdown > 0) {
        mAveragingCountdown -= static_cast<std::int32_t>(count);
    }
    mSummedSamples += count;
    mFlusher.flush();
    return start;
}

void SampleBufferWriter::convert(const struct_pru_sample* records, unsigned int count, strEQT* qualityRun)
{
    const unsigned int n = count;
    const int channels = mWithCurrents ? kAdcChannels : kVoltageChannels;

    // Gain, DC sum, offset and inversion of every channel in one pass over
    // the records, four channels a vector (a record's eight values lie side
    // by side). Each lane does what a loop over its channel did: the
    // product rounded, added to the channel's sum in sample order, then the
    // offset subtracted, or the sample subtracted from it for an inverted
    // channel (both differences are taken and the lane picks its own, so
    // that a difference of 0 stays +0). Channel by channel, each sum waited
    // for its previous addition at every sample.
    typedef float Lanes __attribute__((vector_size(16)));
    typedef std::int32_t Words __attribute__((vector_size(16)));
    const int groups = channels / 4;
    Lanes gain[2] = {};
    Lanes offset[2] = {};
    Lanes sum[2] = {};
    Words inverted[2] = {};
    for (int g = 0; g < groups; ++g) {
        for (int j = 0; j < 4; ++j) {
            const int i = 4 * g + j;
            gain[g][j] = mAdcFactors[i];
            offset[g][j] = mDcOffset[i];
            inverted[g][j] = i >= kVoltageChannels && mSystemDirection == SystemDirectionInverted ? -1 : 0;
        }
    }
    float* const* const out = mRuns;
    for (unsigned int k = 0; k < n; ++k) {
        for (int g = 0; g < groups; ++g) {
            Words raw;
            std::memcpy(&raw, &records[k].values[4 * g], sizeof raw);
            const Lanes v = gain[g] * __builtin_convertvector(raw, Lanes);
            sum[g] += v;
            const Lanes normal = v - offset[g];
            const Lanes flipped = offset[g] - v;
            Words a;
            Words b;
            std::memcpy(&a, &normal, sizeof a);
            std::memcpy(&b, &flipped, sizeof b);
            const Words picked = (a & ~inverted[g]) | (b & inverted[g]);
            Lanes d;
            std::memcpy(&d, &picked, sizeof d);
            out[4 * g][k] = d[0];
            out[4 * g + 1][k] = d[1];
            out[4 * g + 2][k] = d[2];
            out[4 * g + 3][k] = d[3];
        }
    }
    for (int g = 0; g < groups; ++g) {
        for (int j = 0; j < 4; ++j) {
            mDcSum[4 * g + j] += sum[g][j];
        }
    }

    // Calculated channels.
    const int t = static_cast<int>(mSystemType);
    float* const u1 = mRuns[RB_U1N];
    float* const u2 = mRuns[RB_U2N];
    float* const u3 = mRuns[RB_U3N];
    float* const un = mRuns[RB_UN];
    if (t == 11) {
        for (unsigned int k = 0; k < n; ++k) {
            u2[k] = -(u1[k] + u3[k]);
        }
    }
    if (mCalculateNeutralVoltage) {
        if (t == 2) {
            for (unsigned int k = 0; k < n; ++k) {
                un[k] = (u1[k] + u2[k]) * 0.5f;
            }
        } else {
            for (unsigned int k = 0; k < n; ++k) {
                un[k] = (u1[k] + u2[k] + u3[k]) * mOneThird;
            }
        }
    }
    if (mWithCurrents) {
        float* const i1 = mRuns[RB_I1];
        float* const i2 = mRuns[RB_I2];
        float* const i3 = mRuns[RB_I3];
        float* const in = mRuns[RB_IN];
        float* const ipe = mRuns[RB_IPE];
        // IPE has no input of its own: where no rule defines it, it is 0
        // (with a calculated neutral current the currents sum to 0 by
        // construction) rather than what the ring held a lap earlier.
        bool residualWritten = false;
        if (t == 8) {
            for (unsigned int k = 0; k < n; ++k) {
                i2[k] = -(i1[k] + i3[k]);
            }
            if (mCalculateNeutralCurrent) {
                for (unsigned int k = 0; k < n; ++k) {
                    in[k] = -(i1[k] + i2[k] + i3[k]);
                }
            } else {
                for (unsigned int k = 0; k < n; ++k) {
                    ipe[k] = -(i1[k] + i2[k] + i3[k] + in[k]);
                }
                residualWritten = true;
            }
        } else if (!mCalculateNeutralCurrent) {
            if (t == 7) {
                for (unsigned int k = 0; k < n; ++k) {
                    ipe[k] = -(i1[k] + i2[k] + i3[k]);
                }
            } else {
                for (unsigned int k = 0; k < n; ++k) {
                    ipe[k] = -(i1[k] + i2[k] + i3[k] + in[k]);
                }
            }
            residualWritten = true;
        } else {
            if (t == 1) {
                for (unsigned int k = 0; k < n; ++k) {
                    in[k] = -i1[k];
                }
            } else if (t == 2) {
                for (unsigned int k = 0; k < n; ++k) {
                    in[k] = -(i1[k] + i2[k]);
                }
            } else {
                for (unsigned int k = 0; k < n; ++k) {
                    in[k] = -(i1[k] + i2[k] + i3[k]);
                }
                if (t == 7) {
                    for (unsigned int k = 0; k < n; ++k) {
                        ipe[k] = -(i1[k] + i2[k] + i3[k]);
                    }
                    residualWritten = true;
                }
            }
        }
        if (!residualWritten) {
            std::fill(ipe, ipe + n, 0.0f);
        }
    }

    // Line voltages.
    float* const u12 = mRuns[RB_U12];
    float* const u23 = mRuns[RB_U23];
    float* const u31 = mRuns[RB_U31];
    for (unsigned int k = 0; k < n; ++k) {
        u12[k] = u1[k] - u2[k];
        u23[k] = u2[k] - u3[k];
        u31[k] = u3[k] - u1[k];
    }

    for (unsigned int k = 0; k < n; ++k) {
        qualityRun[k].mEvent = records[k].event;
        qualityRun[k].mQuality = records[k].quality;
        qualityRun[k].mTime = Timespec32(records[k].seconds, records[k].nanoseconds);
    }
}

bool SampleBufferWriter::dcOffset(float* offsets, const float* limits, float filterFactor)
{
    if (mAveragingCountdown > 0 || mSummedSamples == 0) {
        return false;
    }
    // The mean over the samples actually summed: blocks need not divide the
    // span evenly (the first span is 360 samples whatever is configured).
    const float samples = static_cast<float>(mSummedSamples);
    auto mean = [&](int i) {
        const float limit = std::fabs(limits[i]);
        return std::clamp(mDcSum[i] / samples, -limit, limit);
    };
    const int channels = mWithCurrents ? kAdcChannels : kVoltageChannels;
    if (filterFactor == 0.0f) {
        // Offsets stay; the sums restart so that a later factor averages
        // only what came after.
        offsets[0] = mean(0);
        std::fill(mDcSum, mDcSum + kAdcChannels, 0.0f);
        mSummedSamples = 0;
        return false;
    }
    for (int i = 0; i < channels; ++i) {
        offsets[i] = mean(i);
        mDcSum[i] = 0.0f;
        if (filterFactor == 1.0f) {
            mDcOffset[i] = offsets[i];
        } else {
            mDcOffset[i] = filterFactor * offsets[i] + (1.0f - filterFactor) * mDcOffset[i];
        }
    }
    mSummedSamples = 0;
    mAveragingCountdown = static_cast<std::int32_t>(mAveragingCount);
    return true;
}
