/*
 * Copies a window of samples, starting at a reported ring position, into a scope record and marks
 * it with the quality of those samples. The configuration and the selected current module decide
 * which rings the read pointers follow, so a change of either creates the pointers anew. Each
 * position record first takes up a waiting configuration, then moves the hold, and only when the
 * emission counter runs out is a snapshot built. The window is checked before and after copying,
 * because the rings can be written while they are read.
 */
#include "ChannelScopeBuffer.h"

#include "MoCaFactory.h"
#include "PeriodValues.h"
#include "ScopeModule.h"

#include <algorithm>

ChannelScopeBuffer::ChannelScopeBuffer(QObject* parent) : ChannelBaseScopeBuffer(parent) {}

ChannelScopeBuffer::~ChannelScopeBuffer()
{
    deleteReadPointers();
}

bool ChannelScopeBuffer::initialize()
{
    // The configuration comes first, so that the snapshot length and the read pointers are set
    // before the base class initialises.
    getNewConfiguration();
    if (!ChannelBaseScopeBuffer::initialize()) {
        TRACK_ERROR(getName().constData() << ": initialisation failed");
        return false;
    }
    mLoss.setWhat(std::string(getFullName().constData()) + ": snapshots");
    return true;
}

void ChannelScopeBuffer::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
        configureChannel();
    }
}

void ChannelScopeBuffer::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelScopeBuffer::configureChannel()
{
    const CaConfigParamsScopeBuffer& p = params();
    // A ScopeCurrentModule of 100 selects no module of its own but defers to CurrentModule.
    const int module = p.ScopeCurrentModule == 100 ? p.CurrentModule : p.ScopeCurrentModule;
    mCurrentModulSelector.setCurrentModuleConfig(static_cast<EnumReferenceCurrentModule>(module));
    PeriodValues pv;
    pv.setSystemFrequency(static_cast<EnumSysFreq>(p.SystemFrequency), static_cast<int>(p.oscFactor),
                          static_cast<int>(p.decimationRate));
    // With 360 samples per period at 50 Hz this gives 720 samples, which just fits, and a sample
    // rate of 18000 per second.
    const std::uint32_t twoPeriods = 2 * pv.mSamplesPerPeriod;
    mSampleRate = static_cast<double>(pv.mSamplesPerPeriod) * pv.mFrequency;
    // A snapshot holds at most 720 samples per channel.
    if (twoPeriods > static_cast<std::uint32_t>(kSamples)) {
        if (!mLengthReported) {
            TRACK_ERROR(getName().constData() << ": two periods are " << twoPeriods << " samples at the sampling ratio "
                                              << p.oscFactor << "/" << p.decimationRate << "; snapshots hold "
                                              << kSamples);
            mLengthReported = true;
        }
        mSamplesPerSnapshot = kSamples;
    } else {
        mLengthReported = false;
        mSamplesPerSnapshot = twoPeriods;
    }
    reInitializeReadPointers();
}

QString ChannelScopeBuffer::getRingbuffer(RingbufferNamesIndex index)
{
    return mCurrentModulSelector.getRingbufferName(index);
}

// Overwrites the stored pointers without releasing them, so deleteReadPointers() has to run first,
// as reInitializeReadPointers() does.
void ChannelScopeBuffer::createReadPointers()
{
    auto create = [this](const QString& name) -> RB_ReadPointer<float>* {
        return name.isEmpty() ? nullptr : mRbListFloat.createReadPointer(name, kRingSize, kRingReserve);
    };
    for (int i = 0; i < 4; ++i) {
        mChannelPointer[i] = create(cSampleRingbufferNames[i]);
    }
    // Without an active current calculation only the four voltage channels get pointers, and the
    // snapshot clears channels 4 to 7. With it, indices 4 to 7 are I1, I2, I3 and IN; IPE is not
    // part of a snapshot.
    if (mCurrentModulSelector.isCurrentCalculationActive()) {
        mReadPointersInUse = 8;
        for (int i = 4; i < kChannels; ++i) {
            mChannelPointer[i] = create(getRingbuffer(static_cast<RingbufferNamesIndex>(i)));
        }
    } else {
        mReadPointersInUse = 4;
    }
    mQualityPointer = mRbListEqt.createReadPointer(cSampleQualityRingbufferName, kRingSize, kRingReserve);
}

void ChannelScopeBuffer::deleteReadPointers()
{
    for (auto& p : mChannelPointer) {
        mRbListFloat.deleteReadPointer(p);
    }
    mRbListEqt.deleteReadPointer(mQualityPointer);
}

void ChannelScopeBuffer::reInitializeReadPointers()
{
    deleteReadPointers();
    createReadPointers();
}

void ChannelScopeBuffer::calculateCurrentModule(const XtqInput<unsigned int, Quality>& input)
{
    // Stays 0 when there is no record, no selected value or an index out of range; 0 then fails
    // the range check below, so the module in use is kept.
    unsigned int value = 0;
    if (input.mXtq && input.mValueIndex >= 0) {
        if (static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
            value = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
            mModuleIndexReported = false;
        } else if (!mModuleIndexReported) {
            TRACK_ERROR("calculateCurrentModule: value index " << input.mValueIndex << " outside the record of "
                                                               << input.mXtq->getNumberOfValues()
                                                               << " values, taken as no value");
            mModuleIndexReported = true;
        }
    }
    if (value >= 1 && value <= 10) {
        mCurrentModulSelector.setSelectedCurrentModule(static_cast<EnumReferenceCurrentModule>(value));
        reInitializeReadPointers();
    } else {
        TRACK_ERROR("calculateCurrentModule" << " Value: " << value << ", is not a valid CurrentModule");
    }
}

// Handles one position record. A missing record sets the position to 0 and leaves the hold alone;
// a record with a masked quality flag keeps the previous position and hold; otherwise the new
// position, 0 if no value could be read, moves both. All three cases still count towards the next
// snapshot.
void ChannelScopeBuffer::calculateZero_crossing_pos(const XtqInput<unsigned int, Quality>& input,
                                                    XtqContainer& outScopebuffer)
{
    getNewConfiguration();
    // The position is taken from every record, also those between two
    // snapshots, so that the hold follows the newest one: free-running, the
    // acquisition then waits before it writes over what the next snapshot
    // reads.
    bool positioned = false;
    if (!input.mXtq) {
        mLastPosition = 0;
    } else if ((input.mXtq->getQualityFlags() & mPositionQualityMask) == 0) {
        std::uint32_t position = 0;
        if (input.mValueIndex >= 0) {
            if (static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
                position = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
                mPositionIndexReported = false;
            } else if (!mPositionIndexReported) {
                // Taken as no value selected.
                TRACK_ERROR("Zero_crossing_pos: value index " << input.mValueIndex << " outside the record of "
                                                              << input.mXtq->getNumberOfValues() << " values");
                mPositionIndexReported = true;
            }
        }
        mLastPosition = position;
        positioned = true;
    }
    if (positioned) {
        // The position is reduced to the ring, so 21700 becomes 100.
        mHold.set(static_cast<int>(mLastPosition % static_cast<std::uint32_t>(kRingSize)));
    }
    // The counter starts at 0, so the first record already emits. With sendInterval200ms at 5,
    // four records return here and the fifth emits; 0 and 1 both emit on every record.
    if (--mEmissionCounter > 0) {
        return;
    }

    ScopePointer scope = outScopebuffer.getScopeBuffer();
    // The counter is not reloaded here, so the next record tries again at once instead of waiting
    // a whole interval.
    if (!scope) {
        return;
    }
    scope->setNumberOfSamples(mSamplesPerSnapshot);
    scope->setQuality(QualityFlags::Ok);
    const int position = static_cast<int>(mLastPosition % static_cast<std::uint32_t>(kRingSize));
    const std::int64_t noticeNs = input.mXtq ? samplewindow::nanoseconds(input.mXtq->getTimestamp()) : 0;
    Timespec32 first;
    std::string why;
    // Without a record time there is nothing to compare the sample times with, so the window
    // counts as whole and the second check is skipped too.
    bool whole = noticeNs == 0 || samplewindow::whole(mQualityPointer, position, static_cast<int>(mSamplesPerSnapshot),
                                                      noticeNs, 0, mSampleRate, first, &why);
    // The snapshot carries what its samples carry (bad reads, events), as
    // every value computed from them does; the tick marks no quality.
    Quality samplesQuality = QualityFlags::Ok;
    if (mQualityPointer != nullptr) {
        mQualityPointer->setPos(position);
        scope->setStartTimestamp(static_cast<timespec>(mQualityPointer->current()->mTime));
        // Advances before every sample but the first, so the pointer ends on the last sample of
        // the window and not one behind it; the end timestamp below relies on that.
        for (std::uint32_t i = 0; i < mSamplesPerSnapshot; ++i) {
            if (i > 0) {
                mQualityPointer->advance();
            }
            samplesQuality |= mQualityPointer->current()->mQuality;
        }
        scope->setEndTimestamp(static_cast<timespec>(mQualityPointer->current()->mTime));
        samplesQuality &= ~QualityFlags::_10MinTick;
    }
    for (int i = 0; i < kChannels; ++i) {
        RB_ReadPointer<float>* p = mChannelPointer[i];
        float* target = scope->getValuePointer(static_cast<unsigned int>(i));
        if (i < mReadPointersInUse && p != nullptr && target != nullptr) {
            p->setPos(position);
            p->readBuffer(target, kSamples);
        } else {
            // Channels without a ring are cleared, so that the record carries no leftover values
            // in them.
            scope->clearBuffer(static_cast<unsigned int>(i));
        }
    }
    // The first check says nothing about what is written during the copy, so the start of the
    // window is checked again once every channel has been read.
    if (whole && noticeNs != 0 && !samplewindow::stillWhole(mQualityPointer, position, first)) {
        whole = false;
        why = "snapshot at ring position " + std::to_string(position) + " written over while read";
    }
    if (!whole) {
        mLoss.lost(noticeNs, why);
        // Replaces the collected sample quality, since those flags may come from samples that no
        // longer belong to this window.
        scope->setQuality(QualityFlags::ModuleInterval_Incomplete);
    } else {
        mLoss.intact(noticeNs);
        scope->setQuality(samplesQuality);
    }
    // Comes after the last write to the record: samples, times and quality must be complete by
    // now.
    outScopebuffer.enableWriteProtection();
    outScopebuffer.mSend = true;
    // The limit keeps the cast from turning a very large interval into a negative counter, which
    // would emit on every record.
    mEmissionCounter = static_cast<std::int32_t>(std::min<std::uint32_t>(params().sendInterval200ms, 0x7fffffffu));
}

OX_REGISTER_MOCA_CLASS(ChannelScopeBuffer);

namespace scopemodule {

// Reduces the factory's answer to 1 for success and 0 for a negative result.
int registerScopeModuleClasses()
{
    return mocafactory::registerMoCaClass<ChannelScopeBuffer>("ChannelScopeBuffer") >= 0 ? 1 : 0;
}

} // namespace scopemodule
