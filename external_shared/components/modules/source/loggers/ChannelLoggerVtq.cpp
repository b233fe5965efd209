/*
 * Copies one float out of each input record and, on a reset, empties the cache before the current
 * data is deleted.
 */
#include "ChannelLoggerVtq.h"

ChannelLoggerVtq::ChannelLoggerVtq() : LoggerVtqChannel(kLoggerType, kDataType) {}

ChannelLoggerVtq::~ChannelLoggerVtq() = default;

bool ChannelLoggerVtq::fillValues(const Values& values, int index, DataXtq<float>& record) const
{
    // Tested before the cast, which would turn -1 into 4294967295 and have the record refused
    // instead of logged as 0.0.
    if (index < 0) {
        record.mValue = 0.0f;
        return true;
    }
    if (static_cast<quint32>(index) >= values.getNumberOfValues()) {
        return false;
    }
    record.mValue = values.getValue(static_cast<quint32>(index));
    return true;
}

void ChannelLoggerVtq::calculateReset(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    removeActualLogger(true);
}

void ChannelLoggerVtq::removeActualLogger(bool closeSeries)
{
    mCache.clearCache();
    deleteActualLogger(closeSeries);
}
