/*
 * Filters the input records and hands the accepted ones to mSync, which does the matching and
 * joining; a joined record is emitted as soon as a call to sync() reports one. initialize() must
 * run before any input: until then the input count is 0 and each index is refused. The channel
 * also starts disabled, so nothing is collected until the enable input delivers true.
 */
#include "ChannelVtqConcatenator.h"

#include <climits>

ChannelVtqConcatenator::ChannelVtqConcatenator(QObject* parent) : ChannelBaseVtqConcatenator(parent) {}

ChannelVtqConcatenator::~ChannelVtqConcatenator() = default;

// Does no range check; index must be below kInputs.
const QString& ChannelVtqConcatenator::source(unsigned int index) const
{
    return mReceivingConfig.mParams.*inputSourceKey(index);
}

void ChannelVtqConcatenator::applyNewConfiguration()
{
    mReceivingConfig.configure();
    mIndexReport.rearm();
}

void ChannelVtqConcatenator::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
    }
}

bool ChannelVtqConcatenator::initialize()
{
    getNewConfiguration();
    // With sources on inputs 1 and 4 only, the count becomes 4 and the flags are true, false,
    // false, true, so the synchroniser can tell the gaps from inputs that deliver.
    bool used[kInputs];
    mInputCount = 0;
    for (unsigned int i = 0; i < kInputs; ++i) {
        used[i] = !source(i).isEmpty();
        if (used[i]) {
            // Inputs below the highest one in use count, used or not.
            mInputCount = i + 1;
        }
        mLimits[i] = mReceivingConfig.mParams.*limitKey(i);
    }
    TRACK_INFO(mName.constData() << ": number of inputs " << mInputCount);
    return mSync.initialize(mName, mInputCount, used);
}

void ChannelVtqConcatenator::calculateEnable(const XtqInput<bool, Quality>& input)
{
    const bool value = functions::selectedValue(input, "enable", *this, mName, mIndexReport);
    // A repeated value must stop here, or each further "true" would throw away a partly collected
    // set.
    if (value == mEnabled) {
        return;
    }
    mSync.resetAllCache();
    TRACK_INFO(mName.constData() << ": " << (value ? "enable" : "disable"));
    mEnabled = value;
}

void ChannelVtqConcatenator::calculateInput(unsigned int index, const XtqInput<float, Quality>& holder)
{
    // The limit 0 for an index outside the array only avoids the read; input() refuses such an
    // index, as the input count is at most kInputs.
    input(index, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok,
          index < kInputs ? mLimits[index] : 0u);
}

void ChannelVtqConcatenator::input(unsigned int index, std::shared_ptr<XtqBase const> record, Quality quality,
                                   quint32 limit)
{
    // Records marked ModuleReset are dropped as well, so they never become part of a joined
    // record.
    if (!mEnabled || (quality & QualityFlags::ModuleReset) != 0 || !record) {
        return;
    }
    if (index >= mInputCount) {
        TRACK_ERROR(mName.constData() << ": input #" << index << " out of range (0-" << mInputCount << ")");
        return;
    }
    // A limit beyond what the synchroniser counts takes every value, as any
    // limit not below the record's number of values does.
    const std::int32_t maxValues = limit > static_cast<quint32>(INT_MAX) ? 0 : static_cast<std::int32_t>(limit);
    VtqPointer joined;
    if (mSync.sync(record, quality, index, maxValues, joined)) {
        emit signalConcatenated(joined);
    }
}

void ChannelVtqConcatenator::checkFailureMask(unsigned long long expected, unsigned long long received) const
{
    // With expected 5 (inputs 1 and 3) and received 1, only bit 2 is missing and the warning names
    // input #3.
    for (unsigned int i = 0; i < mInputCount && i < kInputs; ++i) {
        const unsigned long long bit = 1ULL << i;
        if ((expected & bit) != 0 && (received & bit) == 0) {
            TRACK_WARN(mName.constData() << ": missing input #" << i + 1 << " " << source(i).toStdString());
        }
    }
}
