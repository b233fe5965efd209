/*
 * Supplies the channel-specific parts of a harmonics logger: copying a slice of the input values
 * into a record, taking the maximum load current from the configuration into the header, and
 * dropping cache and current logger on a reset.
 */
#include "ChannelLoggerHarmonics.h"

ChannelLoggerHarmonics::ChannelLoggerHarmonics() : LoggerHarmonicsChannel(kLoggerType, kDataType)
{
    setSubType(0);
}

ChannelLoggerHarmonics::~ChannelLoggerHarmonics() = default;

bool ChannelLoggerHarmonics::fillValues(const Values& values, int index, DataXtqArray<float, 51>& record) const
{
    if (index < 0) {
        return true;
    }
    const quint32 n = values.getNumberOfValues();
    if (static_cast<quint32>(index) >= n) {
        return false;
    }
    // Limits the copy to what is left after index: 60 values and index 20 leave at most 40.
    const quint32 count = std::min<quint32>(n - static_cast<quint32>(index), kValues);
    values.getValues(record.mValues, static_cast<quint32>(index), count);
    return true;
}

float ChannelLoggerHarmonics::getMaxLoadCurrent()
{
    float value = 0.0f;
    if (mConfigStore == nullptr || !mConfigStore->getValue(QByteArrayLiteral("rms.MaxLoadCurrent"), &value, true)) {
        return 0.0f;
    }
    return value;
}

void ChannelLoggerHarmonics::getHeaderParameters()
{
    const float current = getMaxLoadCurrent();
    // Both results are or-ed in so that neither call hides a change already noted.
    mHeaderChanged |= setHeaderParameters(current, 0.0f);
    float first = current;
    float second = 0.0f;
    mHeaderChanged |= readHeaderParameters(first, second);
}

void ChannelLoggerHarmonics::calculateReset(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    mCache.clearCache();
    deleteActualLogger(true);
}
