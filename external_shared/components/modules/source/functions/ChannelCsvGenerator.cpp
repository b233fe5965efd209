/*
 * Relays a progress number as a fresh one-value record per input, after a start value sent once
 * the base class has initialised successfully.
 */
#include "ChannelCsvGenerator.h"

ChannelCsvGenerator::ChannelCsvGenerator(QObject* parent) : ChannelBaseCsvGenerator(parent) {}

ChannelCsvGenerator::~ChannelCsvGenerator() = default;

bool ChannelCsvGenerator::initialize()
{
    const bool ok = ChannelBaseCsvGenerator::initialize();
    if (ok) {
        ItqPointer start = Itq::create(1u, 0, 0, QualityFlags::Ok);
        start->setValue(kStartValue, 0);
        // Emitted directly during initialisation, so a receiver connected later misses the start
        // value.
        emit signalProgress(start);
    }
    return ok;
}

void ChannelCsvGenerator::configChanged()
{
    mIndexReport.rearm();
}

void ChannelCsvGenerator::calculateProgress(const XtqInput<unsigned int, Quality>& input)
{
    // An input without a record publishes nothing.
    if (!input.mXtq) {
        return;
    }
    ItqPointer progress = Itq::create(1u, input.mXtq->getTimestamp(), QualityFlags::Ok);
    progress->setValue(functions::selectedValue(input, "progress", *this, mName, mIndexReport), 0);
    emit signalProgress(progress);
}
