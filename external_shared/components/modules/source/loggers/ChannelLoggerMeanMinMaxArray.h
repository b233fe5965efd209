#pragma once
// The mean/min/max array loggers (module types LoggerMeanMinMax12 and
// LoggerMeanMinMax24): each record of a min/mean/max array module (N means,
// N minima, N maxima from the connection's index i on) becomes one
// DataMeanMinMaxArray<float, N> record with the input's time and quality.
// With fewer than 3N values the groups are taken with the spacing
// c = n / 3 (places c to N − 1 stay 0); with more, values from i + 3N on are
// not used. A record whose groups reach beyond its values is not logged
// (reported once per configuration); a record of time 0 is refused with
// "<channel name>: UTC = 0".
//
// A reset deletes the current logbook and writes "Reset values of <full
// name>"; the selective reset does so when its value is this channel's
// index (the last number in the channel's name) or 0xFFFFFFFF, and a reset
// of all channels is written once, by channel 1, as "Reset values of all "
// and the full name with every "1" replaced by "[*]".

#include "ChannelBaseLoggerMeanMinMax12.h"
#include "ChannelBaseLoggerMeanMinMax24.h"
#include "LoggerChannel.h"

#include <LoggerRecords.h>
#include <TimeArithmetic.h>

template <typename Base, int N>
class LoggerMeanMinMaxArrayChannel : public LoggerChannel<Base, DataMeanMinMaxArray<float, N>>
{
public:
    using Record = DataMeanMinMaxArray<float, N>;
    using Logger = LoggerChannel<Base, Record>;

    explicit LoggerMeanMinMaxArrayChannel(LoggerDataType dataType) : Logger(LoggerTypeData, dataType)
    {
        this->setSubType(0);
    }

    void calculateMeasuredvalue(const typename Logger::Input& input) override
    {
        if (!input.mXtq) {
            if (N == 12) {
                TRACK_INFO("inputVtq == nullptr");
            }
            return;
        }
        if (!this->mStarted) {
            return;
        }
        if (oxtime::isZero(input.mXtq->getTimestamp())) {
            TRACK_ERROR(this->getName() << ": UTC = 0");
            return;
        }
        Logger::calculateMeasuredvalue(input);
    }

    void calculateReset(const XtqInput<EtqFake, Quality>& input) override
    {
        this->mCache.clearCache();
        this->deleteActualLogger(true);
        this->SelectiveResetHelper::logReset(SelectiveResetHelper::ResetSourceDefault, input, mChannelIndex,
                                             this->getFullName(), this->getLogger());
    }

    void calculateSelective_reset(const XtqInput<unsigned int, Quality>& input) override
    {
        quint32 v = 0;
        const auto& r = input.mXtq;
        if (r && input.mValueIndex >= 0 && static_cast<quint32>(input.mValueIndex) < r->getNumberOfValues()) {
            v = r->getValue(static_cast<quint32>(input.mValueIndex));
        }
        if (v == 0xFFFFFFFFu || static_cast<qint64>(v) == mChannelIndex) {
            calculateReset(this->getSelectiveResetEtq(static_cast<int>(v)));
        }
    }

    int getChannelIndex() const { return mChannelIndex; }

protected:
    bool fillValues(const typename Logger::Values& values, int index, Record& record) const override
    {
        const quint32 n = values.getNumberOfValues();
        const quint32 c = std::min<quint32>(N, n / 3);
        if (c == 0 || index < 0) {
            return true;
        }
        const quint64 i = static_cast<quint64>(index);
        if (i + 3 * c > n) {
            return false;
        }
        for (quint32 j = 0; j < c; ++j) {
            record.mMeans[j] = values.getValue(static_cast<quint32>(i + j));
            record.mMinima[j] = values.getValue(static_cast<quint32>(i + c + j));
            record.mMaxima[j] = values.getValue(static_cast<quint32>(i + 2 * c + j));
        }
        return true;
    }

    void initialized() override
    {
        mChannelIndex = static_cast<int>(this->getChannelIndexFromName());
        if (mChannelIndex < 1 || mChannelIndex > 100) {
            TRACK_ERROR("Channel Index must be from 1...100 current index:" << mChannelIndex
                                                                             << " reset will not work properly");
        }
    }

    int mChannelIndex = 0;
};

class ChannelLoggerMeanMinMax12 : public LoggerMeanMinMaxArrayChannel<ChannelBaseLoggerMeanMinMax12, 12>
{
    Q_OBJECT

public:
    ChannelLoggerMeanMinMax12();
    ~ChannelLoggerMeanMinMax12() override;
};

class ChannelLoggerMeanMinMax24 : public LoggerMeanMinMaxArrayChannel<ChannelBaseLoggerMeanMinMax24, 24>
{
    Q_OBJECT

public:
    ChannelLoggerMeanMinMax24();
    ~ChannelLoggerMeanMinMax24() override;
};
