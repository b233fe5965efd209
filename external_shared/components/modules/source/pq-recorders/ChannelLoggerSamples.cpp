/*
 * Passes each non-empty sample excerpt from the input to the shared write step while the logger
 * runs, and keeps two nominal factors, read through pointers registered at construction, supplied
 * to the header parameters.
 */
#include "ChannelLoggerSamples.h"

#include <GlobalParameters.h>

ChannelLoggerSamples::ChannelLoggerSamples(QObject* parent) : ChannelLoggerSamples("channel.LoggerSamples", parent) {}

ChannelLoggerSamples::ChannelLoggerSamples(const char* name, QObject* parent)
    : DisturbRecorderChannel(name, parent, LoggerDataSamples, CacheRecords)
{
    mMaxFileSize = InitialMaxFileSize;
    setSubType(0);
    GlobalParameters* parameters = GlobalParameters::getInstance();
    mVoltageFactor = parameters->registerFloat(QStringLiteral("rms.nominal.volt.factor"));
    mCurrentFactor = parameters->registerFloat(QStringLiteral("rms.nominal.curr.factor"));
}

ChannelLoggerSamples::~ChannelLoggerSamples() = default;

void ChannelLoggerSamples::getHeaderParameters()
{
    // A factor that has no registered parameter counts as 0.
    const float voltage = mVoltageFactor != nullptr ? *mVoltageFactor : 0.0f;
    const float current = mCurrentFactor != nullptr ? *mCurrentFactor : 0.0f;
    // The call stands left of the || so that it runs even when a change is already noted; a change
    // noted earlier is never cleared here.
    mHeaderChanged = setHeaderParameters(voltage, current) || mHeaderChanged;
    float first = 0.0f;
    float second = 0.0f;
    // The values read back are not used; only the answer counts.
    mHeaderChanged = readHeaderParameters(first, second) || mHeaderChanged;
}

void ChannelLoggerSamples::calculateMeasuredvalue(const XtqInput<DataSamplesBase<float, int>, Quality>& input)
{
    getNewConfiguration();
    // (After its stop the series is closed: nothing more is taken.)
    if (isStopThread() || !loggerStartedFlag() || !input.mXtq) {
        return;
    }
    const unsigned n = input.mXtq->getNumberOfValues();
    if (n == 0) {
        return;
    }
    logRun(input.mXtq->data(), static_cast<int>(n), *this);
}
