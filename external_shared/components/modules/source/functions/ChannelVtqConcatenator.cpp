#include "ChannelVtqConcatenator.h"

#include <climits>

namespace {

QString CaConfigParamsVtqConcatenator::* const kSourceKeys[ChannelVtqConcatenator::kInputs] = {
    &CaConfigParamsVtqConcatenator::input1_config,
    &CaConfigParamsVtqConcatenator::input2_config,
    &CaConfigParamsVtqConcatenator::input3_config,
    &CaConfigParamsVtqConcatenator::input4_config,
    &CaConfigParamsVtqConcatenator::input5_config,
    &CaConfigParamsVtqConcatenator::input6_config,
    &CaConfigParamsVtqConcatenator::input7_config,
    &CaConfigParamsVtqConcatenator::input8_config,
    &CaConfigParamsVtqConcatenator::input9_config,
    &CaConfigParamsVtqConcatenator::input10_config,
    &CaConfigParamsVtqConcatenator::input11_config,
    &CaConfigParamsVtqConcatenator::input12_config,
    &CaConfigParamsVtqConcatenator::input13_config,
    &CaConfigParamsVtqConcatenator::input14_config,
    &CaConfigParamsVtqConcatenator::input15_config,
    &CaConfigParamsVtqConcatenator::input16_config,
    &CaConfigParamsVtqConcatenator::input17_config,
    &CaConfigParamsVtqConcatenator::input18_config,
    &CaConfigParamsVtqConcatenator::input19_config,
    &CaConfigParamsVtqConcatenator::input20_config,
    &CaConfigParamsVtqConcatenator::input21_config,
    &CaConfigParamsVtqConcatenator::input22_config,
    &CaConfigParamsVtqConcatenator::input23_config,
    &CaConfigParamsVtqConcatenator::input24_config,
    &CaConfigParamsVtqConcatenator::input25_config,
    &CaConfigParamsVtqConcatenator::input26_config,
    &CaConfigParamsVtqConcatenator::input27_config,
    &CaConfigParamsVtqConcatenator::input28_config,
    &CaConfigParamsVtqConcatenator::input29_config,
    &CaConfigParamsVtqConcatenator::input30_config,
    &CaConfigParamsVtqConcatenator::input31_config,
    &CaConfigParamsVtqConcatenator::input32_config,
};

quint32 CaConfigParamsVtqConcatenator::* const kLimitKeys[ChannelVtqConcatenator::kInputs] = {
    &CaConfigParamsVtqConcatenator::limit1,
    &CaConfigParamsVtqConcatenator::limit2,
    &CaConfigParamsVtqConcatenator::limit3,
    &CaConfigParamsVtqConcatenator::limit4,
    &CaConfigParamsVtqConcatenator::limit5,
    &CaConfigParamsVtqConcatenator::limit6,
    &CaConfigParamsVtqConcatenator::limit7,
    &CaConfigParamsVtqConcatenator::limit8,
    &CaConfigParamsVtqConcatenator::limit9,
    &CaConfigParamsVtqConcatenator::limit10,
    &CaConfigParamsVtqConcatenator::limit11,
    &CaConfigParamsVtqConcatenator::limit12,
    &CaConfigParamsVtqConcatenator::limit13,
    &CaConfigParamsVtqConcatenator::limit14,
    &CaConfigParamsVtqConcatenator::limit15,
    &CaConfigParamsVtqConcatenator::limit16,
    &CaConfigParamsVtqConcatenator::limit17,
    &CaConfigParamsVtqConcatenator::limit18,
    &CaConfigParamsVtqConcatenator::limit19,
    &CaConfigParamsVtqConcatenator::limit20,
    &CaConfigParamsVtqConcatenator::limit21,
    &CaConfigParamsVtqConcatenator::limit22,
    &CaConfigParamsVtqConcatenator::limit23,
    &CaConfigParamsVtqConcatenator::limit24,
    &CaConfigParamsVtqConcatenator::limit25,
    &CaConfigParamsVtqConcatenator::limit26,
    &CaConfigParamsVtqConcatenator::limit27,
    &CaConfigParamsVtqConcatenator::limit28,
    &CaConfigParamsVtqConcatenator::limit29,
    &CaConfigParamsVtqConcatenator::limit30,
    &CaConfigParamsVtqConcatenator::limit31,
    &CaConfigParamsVtqConcatenator::limit32,
};

} // namespace

ChannelVtqConcatenator::ChannelVtqConcatenator(QObject* parent) : ChannelBaseVtqConcatenator(parent) {}

ChannelVtqConcatenator::~ChannelVtqConcatenator() = default;

const QString& ChannelVtqConcatenator::source(unsigned int index) const
{
    return mReceivingConfig.mParams.*kSourceKeys[index];
}

quint32 ChannelVtqConcatenator::limitKey(unsigned int index) const
{
    return mReceivingConfig.mParams.*kLimitKeys[index];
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
    bool used[kInputs];
    mInputCount = 0;
    for (unsigned int i = 0; i < kInputs; ++i) {
        used[i] = !source(i).isEmpty();
        if (used[i]) {
            // Inputs below the highest one in use count, used or not.
            mInputCount = i + 1;
        }
        mLimits[i] = limitKey(i);
    }
    TRACK_INFO(mName.constData() << ": number of inputs " << mInputCount);
    return mSync.initialize(mName, mInputCount, used);
}

void ChannelVtqConcatenator::calculateEnable(const XtqInput<bool, Quality>& input)
{
    const bool value = functions::selectedValue(input, "enable", *this, mName, mIndexReport);
    if (value == mEnabled) {
        return;
    }
    mSync.resetAllCache();
    TRACK_INFO(mName.constData() << ": " << (value ? "enable" : "disable"));
    mEnabled = value;
}

void ChannelVtqConcatenator::calculateInput1(const XtqInput<float, Quality>& holder)
{
    input(0, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[0]);
}

void ChannelVtqConcatenator::calculateInput2(const XtqInput<float, Quality>& holder)
{
    input(1, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[1]);
}

void ChannelVtqConcatenator::calculateInput3(const XtqInput<float, Quality>& holder)
{
    input(2, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[2]);
}

void ChannelVtqConcatenator::calculateInput4(const XtqInput<float, Quality>& holder)
{
    input(3, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[3]);
}

void ChannelVtqConcatenator::calculateInput5(const XtqInput<float, Quality>& holder)
{
    input(4, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[4]);
}

void ChannelVtqConcatenator::calculateInput6(const XtqInput<float, Quality>& holder)
{
    input(5, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[5]);
}

void ChannelVtqConcatenator::calculateInput7(const XtqInput<float, Quality>& holder)
{
    input(6, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[6]);
}

void ChannelVtqConcatenator::calculateInput8(const XtqInput<float, Quality>& holder)
{
    input(7, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[7]);
}

void ChannelVtqConcatenator::calculateInput9(const XtqInput<float, Quality>& holder)
{
    input(8, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[8]);
}

void ChannelVtqConcatenator::calculateInput10(const XtqInput<float, Quality>& holder)
{
    input(9, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[9]);
}

void ChannelVtqConcatenator::calculateInput11(const XtqInput<float, Quality>& holder)
{
    input(10, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[10]);
}

void ChannelVtqConcatenator::calculateInput12(const XtqInput<float, Quality>& holder)
{
    input(11, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[11]);
}

void ChannelVtqConcatenator::calculateInput13(const XtqInput<float, Quality>& holder)
{
    input(12, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[12]);
}

void ChannelVtqConcatenator::calculateInput14(const XtqInput<float, Quality>& holder)
{
    input(13, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[13]);
}

void ChannelVtqConcatenator::calculateInput15(const XtqInput<float, Quality>& holder)
{
    input(14, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[14]);
}

void ChannelVtqConcatenator::calculateInput16(const XtqInput<float, Quality>& holder)
{
    input(15, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[15]);
}

void ChannelVtqConcatenator::calculateInput17(const XtqInput<float, Quality>& holder)
{
    input(16, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[16]);
}

void ChannelVtqConcatenator::calculateInput18(const XtqInput<float, Quality>& holder)
{
    input(17, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[17]);
}

void ChannelVtqConcatenator::calculateInput19(const XtqInput<float, Quality>& holder)
{
    input(18, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[18]);
}

void ChannelVtqConcatenator::calculateInput20(const XtqInput<float, Quality>& holder)
{
    input(19, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[19]);
}

void ChannelVtqConcatenator::calculateInput21(const XtqInput<float, Quality>& holder)
{
    input(20, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[20]);
}

void ChannelVtqConcatenator::calculateInput22(const XtqInput<float, Quality>& holder)
{
    input(21, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[21]);
}

void ChannelVtqConcatenator::calculateInput23(const XtqInput<float, Quality>& holder)
{
    input(22, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[22]);
}

void ChannelVtqConcatenator::calculateInput24(const XtqInput<float, Quality>& holder)
{
    input(23, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[23]);
}

void ChannelVtqConcatenator::calculateInput25(const XtqInput<float, Quality>& holder)
{
    input(24, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[24]);
}

void ChannelVtqConcatenator::calculateInput26(const XtqInput<float, Quality>& holder)
{
    input(25, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[25]);
}

void ChannelVtqConcatenator::calculateInput27(const XtqInput<float, Quality>& holder)
{
    input(26, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[26]);
}

void ChannelVtqConcatenator::calculateInput28(const XtqInput<float, Quality>& holder)
{
    input(27, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[27]);
}

void ChannelVtqConcatenator::calculateInput29(const XtqInput<float, Quality>& holder)
{
    input(28, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[28]);
}

void ChannelVtqConcatenator::calculateInput30(const XtqInput<float, Quality>& holder)
{
    input(29, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[29]);
}

void ChannelVtqConcatenator::calculateInput31(const XtqInput<float, Quality>& holder)
{
    input(30, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[30]);
}

void ChannelVtqConcatenator::calculateInput32(const XtqInput<float, Quality>& holder)
{
    input(31, holder.mXtq, holder.mXtq ? holder.mXtq->getQuality() : QualityFlags::Ok, mLimits[31]);
}

void ChannelVtqConcatenator::input(unsigned int index, std::shared_ptr<XtqBase const> record, Quality quality,
                                   quint32 limit)
{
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
    for (unsigned int i = 0; i < mInputCount && i < kInputs; ++i) {
        const unsigned long long bit = 1ULL << i;
        if ((expected & bit) != 0 && (received & bit) == 0) {
            TRACK_WARN(mName.constData() << ": missing input #" << i + 1 << " " << source(i).toStdString());
        }
    }
}
