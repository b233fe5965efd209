#pragma once
// Reads an event's half-period RMS values out of the RMS ring buffers (150
// entries each), step by step as the recording advances, fills the
// per-channel PhaseData of the event, keeps the time of the newest value
// per channel and hands each step's values, channel by channel, to the
// event recorder. A channel without a read pointer reads and hands on
// nothing.

#include "EventVoltages.h"
#include "RingbufferReader.h"
#include "RmsLoggerNames.h"
#include "SampleRingGuard.h"
#include "TriggerRmsOutput.h"

#include <DataXtq.h>
#include <RingbufferList.h>

namespace logger {

class RmsReader : public RingbufferReader
{
public:
    static constexpr int RingSize = 150;
    static constexpr unsigned MaxChannels = RmsLoggerNames::MaxLoggers;
    static constexpr unsigned SingleModuleChannels = RmsLoggerNames::NumVoltages + RmsLoggerNames::NumCurrents;

    RmsReader();
    ~RmsReader() override;

    void setMultiPQ(bool multiPQ);
    bool createReadPointers() override;
    // clearStates, then the number of channels served (at most 47).
    void changeNumLoggers(unsigned n);
    void clearStates();
    timespec getPretriggerUtc(DisturbanceInfos& infos, unsigned channel) override;
    // One step of the RMS recording; true when its state is start, running or
    // end. With a stepTime (the time of the trigger record that asked for
    // the step) the reader notices entries that the trigger container
    // overwrote before they were read: a reader that fell behind finds, at
    // the step's older positions, entries of a later lap, later than the
    // step's newest entry. Those are not handed on, what is goes out flagged
    // ModuleInterval_Incomplete (the record and each value), and the loss is
    // counted and logged. A zero stepTime checks nothing. Across a clock
    // step (an entry flagged ClockChanged) each stretch of the step is
    // judged against its own newest entry, not against the step's time.
    bool getRmsBufferValues(PhaseData* phases, TriggerRmsOutput& output, DisturbanceInfos& infos,
                            timespec stepTime = timespec {});
    // Entries (half periods) overwritten before they were read, since
    // construction, and in the last step; of the channel that lost most.
    long long getOverwrittenCount() const { return mOverwrittenCount; }
    int getLastStepOverwritten() const { return mLastStepOverwritten; }
    int getRmsBufferValue(PhaseData& phase, RB_ReadPointer<DataXtq<float>>* pointer, TriggerState recordingState,
                          PhaseInfos& phaseInfos);
    static PhaseInfos& getPhaseInfos(unsigned channel, TriggerRmsOutput& output);
    bool isEnabled(unsigned channel) override;
    QString getRingbufferName(int channel) override;
    int getRingBufferIndex() override;
    int getDifference(int from, int to) override;
    int add(int index, int n);
    bool deleteLoggers(bool all, DisturbBase** recorders) override;
    bool flushLoggers(DisturbBase** recorders) override;
    void setPostTriggerTime(timespec start, timespec end, std::vector<TimeRange>& ranges);
    timespec getUtc(int index, int channel);
    QString getRmsRingbufferName(int channel);
    static RmsXtqPointer createXtq(unsigned n);
    static unsigned getSize(RmsXtqPointer values);

    RB_ReadPointer<DataXtq<float>>* readPointer(unsigned channel) const
    {
        return channel < MaxChannels ? mReadPointers[channel] : nullptr;
    }

    // Free-running, the trigger container does not get far enough ahead to
    // write over the RMS values (and digital inputs) that a running
    // recording still needs: the reader holds the sample ring at the sample
    // position of its newest step (as the sample reader does), and the
    // acquisition then stays within 0.8 s of signal of it, well within the
    // 1.5 s the RMS rings hold; the container, fed by the acquisition, stays
    // behind it. Released when no recording runs; never held at real-time
    // pace.
    void holdFrom(int samplePosition);
    void releaseHold() { mHold.release(); }
    const SampleRingHolds::Hold& hold() const { return mHold; }

    bool mMultiPQ = false;
    bool mMultiPQFixed = false;
    unsigned mMaxRingBuffers = MaxChannels;

private:
    RingbufferList<DataXtq<float>> mList {QStringLiteral("RmsReader")};
    RB_ReadPointer<DataXtq<float>>* mReadPointers[MaxChannels] = {};
    long long mOverwrittenCount = 0;
    int mLastStepOverwritten = 0;
    long long mOverwrittenRun = 0; // entries lost in the current run of steps with losses
    SampleRingHolds::Hold mHold {"event recorder (RMS values)"};
};

} // namespace logger
