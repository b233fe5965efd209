#pragma once
// Reads the waveform of an event (the samples of the seven voltage and four
// current channels) out of the sample ring buffers, step by step as the
// event's sample recording advances, packs each step into a SampleXtq and
// hands it to the event recorder. It also keeps, for all events of its
// owner together, up to which position and time the sample buffers have
// been read (DisturbInfoGlobal), so that consecutive steps and overlapping
// events neither lose nor repeat samples, and it measures the sample period
// from the times it reads.
//
// Positions are those of the writer: a recording's writeIndex is where the
// next sample goes, so the valueCount samples of a step are the ones just
// before it. Entry q of "SampleQuality" holds the time of sample q.

#include "DisturbInfo.h"
#include "RingbufferReader.h"

#include <DataXtq.h>
#include <RingbufferList.h>
#include <XtqTypes.h>

#include <QString>

#include <vector>

namespace logger {

class SampleReader : public RingbufferReader
{
public:
    static constexpr int RingSize = 21600;
    static constexpr int RingReserve = 3600;
    static constexpr int NumSampleBuffers = 11;
    // A step that follows within this many samples of the last read covers
    // everything since then.
    static constexpr int MaxCatchUp = 1979;
    static const QString RbSampleNames[NumSampleBuffers];
    static const QString SampleQualityName;

    explicit SampleReader(DisturbInfoGlobal& global);
    ~SampleReader() override;

    bool createReadPointers() override;
    QString getRingbufferName(int index) override;
    int getRingBufferIndex() override;
    int getDifference(int from, int to) override;
    // Places the pointer on the first value of the step.
    void setStartPosition(DisturbanceInfos const& infos, RingbufferPointerInterface* pointer) override;
    // Time of the first sample of the pre-trigger (mPretriggerCount samples
    // before writeIndex).
    timespec getPretriggerUtc(DisturbanceInfos& infos, unsigned index) override;
    // One read step; true while the recording's state is start or running.
    bool getSampleBufferValues(DisturbanceInfos& infos, EnumTriggerType type);
    // End of the time ranges: (k + pre-trigger - 1) sample periods after
    // their start, plus 41 ns.
    void setPostTriggerTime(timespec start, timespec end, int count, std::vector<TimeRange>& ranges);
    // The time of the sample at the quality pointer's position into the
    // element; the pointer moves past it. Nothing without a quality pointer.
    void getTimerBufferValue(DataSamplesBase<float, int>& element);
    bool deleteLoggers(bool all, DisturbBase** recorders) override;
    bool flushLoggers(DisturbBase** recorders) override;
    // The value at the pointer's position into channel index of the element;
    // the pointer moves past it. Its new position, or -1 (nothing changed)
    // without a pointer or for a channel outside 0..10.
    int getSampleBufferValue(DataSamplesBase<float, int>& element, int index, RB_ReadPointer<float>* pointer);
    // Time of the "SampleQuality" entry at writeIndex.
    timespec getUtc(DisturbanceInfos& infos);
    // Time of the "SampleQuality" entry just before the position (the last
    // sample written when it is a write position).
    timespec getUtc(int position);
    int add(int a, int b);
    timespec getLastUtc() const { return getCurrentUtc(0); }
    void clearStates();

    double getSamplePeriod() const { return mSamplePeriod; }
    RB_ReadPointer<float>* samplePointer(int index) const
    {
        return index >= 0 && index < NumSampleBuffers ? mSamplePointers[index] : nullptr;
    }
    RB_ReadPointer<strEQT>* qualityPointer() const { return mQualityPointer; }

    double mSamplePeriod = 0.0;
    DisturbInfoGlobal* mGlobal; // the owner's, not owned

private:
    timespec readTimeAt(int position);

    RingbufferList<float> mFloatBuffers;
    RingbufferList<strEQT> mQualityBuffers;
    RB_ReadPointer<float>* mSamplePointers[NumSampleBuffers] = {};
    RB_ReadPointer<strEQT>* mQualityPointer = nullptr;
    std::vector<float> mScratch; // one channel of a step
};

} // namespace logger
