#pragma once
// Reads an event's digital-input words out of the ring buffer
// "DigitalInputs" (150 entries), step by step as the RMS recording of the
// event advances (the inputs follow the RMS time grid), and hands them to
// the event recorder. The one-channel sibling of the RMS reader.

#include "RingbufferReader.h"
#include "TriggerRmsOutput.h"

#include <DataXtq.h>
#include <RingbufferList.h>

namespace logger {

class DigitalReader : public RingbufferReader
{
public:
    static constexpr int RingSize = 150;

    DigitalReader();
    ~DigitalReader() override;

    bool createReadPointers() override;
    QString getRingbufferName(int index) override;
    // One step; true when the recording state is start, running or end.
    bool getDigitalBufferValues(TriggerRmsOutput const& output, DisturbanceInfos const& infos);
    int getDigitalBufferValue(DataXtq<unsigned int>& value, RB_ReadPointer<DataXtq<unsigned int>>* pointer);
    timespec getPretriggerUtc(DisturbanceInfos& infos, unsigned index) override;
    bool isEnabled(unsigned index) override;
    int getRingBufferIndex() override;
    int getDifference(int from, int to) override;
    void clearStates();
    int add(int index, int n);
    bool deleteLoggers(bool all, DisturbBase** recorders) override;
    bool flushLoggers(DisturbBase** recorders) override;
    // As the RMS reader's, for the one range; a too short vector is
    // reported and changes nothing.
    void setPostTriggerTime(timespec start, timespec end, std::vector<TimeRange>& ranges);
    timespec getUtc(int index, int channel);
    QString getRmsRingbufferName(int i);
    static DigitalXtqPointer createXtq(unsigned n);
    static unsigned getSize(DigitalXtqPointer values);

    RB_ReadPointer<DataXtq<unsigned int>>* mReadPointer = nullptr;

private:
    RingbufferList<DataXtq<unsigned int>> mList {QStringLiteral("DigitalReader")};
};

} // namespace logger
