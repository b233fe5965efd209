/*
 * Turns a record's values into the mean/min/max triple and handles the start-up check, the reset
 * with its audit entry, and the stop.
 */
#include "ChannelLoggerMean.h"

#include <seclog.h>

ChannelLoggerMean::ChannelLoggerMean() : LoggerMeanChannel(kLoggerType, kDataType) {}

ChannelLoggerMean::~ChannelLoggerMean() = default;

bool ChannelLoggerMean::fillValues(const Values& values, int index, DataMean& record) const
{
    // Tested before the cast to unsigned. The record keeps the zeros its caller gave it and is
    // still logged.
    if (index < 0) {
        return true;
    }
    const quint32 i = static_cast<quint32>(index);
    const quint32 n = values.getNumberOfValues();
    if (n > 2) {
        // The whole triple has to fit: with 6 values, index 3 reads values 3, 4 and 5, while index
        // 4 would need value 6 and is refused.
        if (i + 2 >= n) {
            return false;
        }
        record.mMean = values.getValue(i);
        record.mMin = values.getValue(i + 1);
        record.mMax = values.getValue(i + 2);
        return true;
    }
    if (i >= n) {
        return false;
    }
    record.mMean = values.getValue(i);
    return true;
}

void ChannelLoggerMean::initialized()
{
    if (getDataMeasType(id()).interval() == 0.0) {
        TRACK_ERROR(getName() << ": Interval is 0 (measured value '" << id() << "')");
    }
}

void ChannelLoggerMean::calculateReset(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    // Once stopped, a reset neither deletes data nor leaves an audit entry.
    if (isStopThread()) {
        return;
    }
    mCache.clearCache();
    deleteActualLogger(true);
    logReset(getName());
}

void ChannelLoggerMean::stop()
{
    setStopThread(true);
    mCache.mCacheTimer.closeTimer();
}

void ChannelLoggerMean::logReset(const QByteArray& name)
{
    static const char host[] = "localhost";
    static const char user[] = "user";
    const QByteArray text = QByteArrayLiteral("Reset values of ") + name;
    // Lengths are passed without the terminating zero, hence the - 1 after each sizeof.
    seclog(5, host, sizeof(host) - 1, user, sizeof(user) - 1, text.constData(), static_cast<std::size_t>(text.size()));
}
