#pragma once
// The second base of the channel bases of the event recorder and of the
// signal-event recorder: it finds the disturbance recorder modules by name,
// positions ring-buffer pointers, clears PQ event records, and declares the
// operations through which the readers hand values to the recorders. The
// event recorder overrides them; the signal-event recorder keeps these.

#include "DataPqEvent.h"
#include "DisturbStateMachine.h"

#include <XtqTypes.h>

#include <QString>

#include <ctime>

class CoreSystemInterface;
class RingbufferPointerInterface;

namespace logger {
class DisturbBase;
}
namespace oxdata {
class OxData;
}

class PqEventLoggerBase
{
public:
    PqEventLoggerBase();
    virtual ~PqEventLoggerBase() = default;

    virtual void logRmsValues(RmsXtqPointer values, unsigned loggerIndex, unsigned firstIndex);
    virtual void logSampleValues(std::shared_ptr<Xtq<DataSamplesBase<float, int>, Quality>> values);
    virtual int logDigitalValues(DigitalXtqPointer values, unsigned firstIndex);
    virtual timespec getLastLoggedRmsUtc(unsigned loggerIndex);
    virtual timespec getLastLoggedDigitalUtc();
    virtual timespec getLastLoggedSampleUtc();
    virtual int getSampleTimeout();

    // The disturbance recorder module of that channel name, or null (a
    // missing one is reported when reportMissing is set, a channel of
    // another class always).
    logger::DisturbBase* createDisturbBase(CoreSystemInterface* core, int unused, QString const& name,
                                           bool reportMissing);
    // The pointer one entry before the last valueCount values up to writeIndex.
    void setStartPosition(DisturbanceInfos& infos, RingbufferPointerInterface* pointer);
    // Bytes 0 .. 151 zero but systemType 10 and the text tag; the sample time
    // range zero; fixedOne, the current-module fields and the reserve stay.
    void clear(DataPqEvent& record) const { clearRecord(record); }
    static void clearRecord(DataPqEvent& record);

    std::int32_t mReserved = 0;
    oxdata::OxData* mOxData = nullptr;
};
