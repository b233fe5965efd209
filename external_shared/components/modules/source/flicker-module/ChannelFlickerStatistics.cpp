// The statistics of the flickermeter: the largest instantaneous flicker
// sensation of each window, second and 10-minute interval, the 256
// logarithmic classes of the interval, its percentiles and Pst.

#include "ChannelFlicker.h"

#include "LogarithmicHistogram.h"

#include <algorithm>

float ChannelFlicker::get_max_pinst(const float* values)
{
    return std::max(0.0f, LogarithmicHistogram::get_max_pinst(kBlock, values));
}

void ChannelFlicker::update_pinst_bins(const float* values, std::uint16_t* classes)
{
    std::fill(classes, classes + kClasses, std::uint16_t {0});
    for (int i = 0; i < kBlock; ++i) {
        ++classes[LogarithmicHistogram::classOf(values[i])];
    }
}

float ChannelFlicker::calc_prob_values(const std::uint32_t* classes, float n, float intervalMax, float* percentiles)
{
    const float xMax = LogarithmicHistogram::classPosition(intervalMax);
    LogarithmicHistogram::calculateProbabilityValues(classes, kClasses, n, percentiles, xMax);
    return calculatePst(percentiles);
}

float ChannelFlicker::calculatePst(const float* percentiles)
{
    return LogarithmicHistogram::calculatePst(percentiles);
}

void ChannelFlicker::FLCALC2_manage_bufs_and_accum_pinst()
{
    mSecondMax = std::max(mSecondMax, mBlockMax);
    mIntervalMax = std::max(mIntervalMax, mBlockMax);
    for (int k = 0; k < kClasses; ++k) {
        mIntervalClasses[static_cast<std::size_t>(k)] += mBlockClasses[static_cast<std::size_t>(k)];
    }
    // The first two windows after start are classified but not counted.
    if (mSkipCount != 0) {
        --mSkipCount;
    } else {
        ++mCountedBlocks;
    }
}

void ChannelFlicker::FLCALC2_process_nom10_minute_values(bool due)
{
    if (!due) {
        return;
    }
    const float n = static_cast<float>(kBlock) * static_cast<float>(mCountedBlocks);
    mPstValue = calc_prob_values(mIntervalClasses.data(), n, mIntervalMax, mPercentileValues.data());
    mIntervalMax = 0.0f;
}

void ChannelFlicker::holdPinst(const timespec& time)
{
    mHeldPinst = true;
    mHeldPinstValue = mSecondMax;
    mHeldPinstTime = time;
    mHeldPinstQuality = mSecondQuality;
    mSecondMax = 0.0f;
    mSecondQuality = QualityFlags::Ok;
}

void ChannelFlicker::sendHeldPinst(Quality more)
{
    if (!mHeldPinst) {
        return;
    }
    mHeldPinst = false;
    mPinstValue = mHeldPinstValue;
    VtqPointer record = takeRecord(mPinstRecords, &mPinstValue, 1, mHeldPinstTime, mHeldPinstQuality | more);
    XtqContainer container(record, XtqTypeVtq);
    container.enableWriteProtection();
    emit signalPinst(container.getVtq());
}

void ChannelFlicker::emitPst(const timespec& time)
{
    Quality quality = mIntervalQuality & ~QualityFlags::_10MinTick;
    // The first interval after a start began before the channel measured.
    if (!mIntervalFromStart) {
        quality |= QualityFlags::ModuleInterval_Incomplete;
        mIntervalFromStart = true;
    }
    if (mCountedBlocks == 0) {
        // An interval that ended within the first two windows has no
        // counted values to take percentiles of.
        mPstValue = 0.0f;
        mPercentileValues.fill(0.0f);
        quality |= QualityFlags::ModuleReset;
    } else {
        FLCALC2_process_nom10_minute_values(true);
    }
    VtqPointer record = Vtq::create(1, static_cast<long>(time.tv_sec), 0, quality);
    record->setValue(mPstValue, 0);
    XtqContainer container(record, XtqTypeVtq);
    container.enableWriteProtection();
    emit signalPst(container.getVtq());
    mIntervalQuality = QualityFlags::Ok;
    mIntervalClasses.fill(0);
    mIntervalMax = 0.0f;
    mCountedBlocks = 0;
}
