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
#include "SampleRingGuard.h"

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
    // stepTime is the time of the trigger record that asked for the step
    // (the time of the step's last sample, within a period or so); with it
    // the reader notices samples that the acquisition overwrote before they
    // were read (the ring's positions hold samples of a later lap): those
    // are not handed on, the record that is goes out flagged
    // ModuleInterval_Incomplete, and the loss is counted and logged. A zero
    // stepTime checks nothing. A step that holds a clock step (a sample
    // flagged ClockChanged) is judged by the order of its samples instead.
    bool getSampleBufferValues(DisturbanceInfos& infos, EnumTriggerType type, timespec stepTime = timespec {});
    // Samples overwritten before they were read, since construction.
    long long getOverwrittenCount() const { return mOverwrittenCount; }
    // Samples overwritten in the last step (0 when it lost none).
    int getLastStepOverwritten() const { return mLastStepOverwritten; }
    // A step's samples count as overwritten when they are later than the
    // step's time by more than this: far less than the time a ring holds
    // (21,600 samples, 0.84 s at 25.6 kHz and more at lower rates), far
    // more than a step's samples lie after its trigger time.
    static constexpr long long OverwriteToleranceNs = 400000000LL;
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

    // Free-running, the acquisition does not write over the samples that a
    // running recording still needs: those from the newest step's position
    // on, less the catch-up (the last steps of the owner's other events lie
    // within it). Set with every step while a recording runs, released when
    // none does: a recorder with nothing to read never holds the stream. At
    // real-time pace nothing waits for it (the device's driver does not).
    void holdFrom(int samplePosition) { holdRingsFrom(mHold, samplePosition); }
    void releaseHold() { mHold.release(); }
    const SampleRingHolds::Hold& hold() const { return mHold; }
    // The hold of a recorder's reader at a step's sample position.
    static void holdRingsFrom(SampleRingHolds::Hold& hold, int samplePosition)
    {
        hold.set(rbdetail::wrap(static_cast<long long>(samplePosition) - MaxCatchUp, RingSize));
    }

    double mSamplePeriod = 0.0;
    DisturbInfoGlobal* mGlobal; // the owner's, not owned

private:
    timespec readTimeAt(int position);

    RingbufferList<float> mFloatBuffers;
    RingbufferList<strEQT> mQualityBuffers;
    RB_ReadPointer<float>* mSamplePointers[NumSampleBuffers] = {};
    RB_ReadPointer<strEQT>* mQualityPointer = nullptr;
    std::vector<float> mScratch; // one channel of a step
    // The step's samples that carry ClockChanged (the first after a clock
    // step), and those of them taken for a later lap of the ring.
    std::vector<int> mClockSteps;
    std::vector<unsigned char> mLaterLap;
    long long mOverwrittenCount = 0;
    int mLastStepOverwritten = 0;
    long long mOverwrittenRun = 0; // samples lost in the current run of steps with losses
    SampleRingHolds::Hold mHold {"event recorder (samples)"};
};

} // namespace logger
