#pragma once
// Reads the mains-signalling voltages of a signal event back out of the
// ring buffer "SignalsU" (40 records of six voltages), one record per call,
// keeps the time of the last record read and tracks the minimum and maximum
// of each voltage over the event in the caller's six PhaseData entries.
//
// The signal-event recorder places the pointer one entry before the first
// record of a step (PqEventLoggerBase::setStartPosition) and then reads
// valueCount records forward.

#include "EventVoltages.h"
#include "RingbufferReader.h"

#include <DataXtq.h>
#include <RingbufferList.h>

namespace logger {

class SignalReader : public RingbufferReader
{
public:
    typedef DataXtq<float[6]> SignalRecord;
    static constexpr int RingSize = 40;
    static constexpr int NumSignals = 6;

    SignalReader();
    ~SignalReader() override;

    bool createReadPointers() override;
    // "SignalsU" for every index.
    QString getRingbufferName(int index) override;
    int getRingBufferIndex() override;
    int getDifference(int from, int to) override;
    // Time of the first pre-trigger record (mPretriggerCount records before
    // writeIndex).
    timespec getPretriggerUtc(DisturbanceInfos& infos, unsigned index) override;
    // Steps the pointer one record forward and reads that record; first
    // starts the six statistics from it, otherwise they take its extremes.
    // A zero record, and nothing read, without a pointer.
    SignalRecord getSignalBufferValue(PhaseData* statistics, RB_ReadPointer<SignalRecord>* pointer, bool first);
    int add(int a, int b);
    bool deleteLoggers(bool all, DisturbBase** recorders) override;
    bool flushLoggers(DisturbBase** recorders) override;

    RB_ReadPointer<SignalRecord>* mSignalPointer = nullptr;

private:
    RingbufferList<SignalRecord> mSignalBuffers;
};

} // namespace logger
