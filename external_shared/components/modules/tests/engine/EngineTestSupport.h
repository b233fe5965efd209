#pragma once
// Synthetic signals for the calculations: the sampling simulator's
// generator fills the sample ring buffers as the acquisition does (gain,
// line voltages, the "SampleQuality" entries), and a block loop cuts every
// block at the schedulers' events as the measurement module does.

#include "MeasIntervall.h"
#include "RingbufferList.h"
#include "SignalGenerator.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace enginetest {

// A scenario with all eight inputs at 0.
oxsim::Scenario emptyScenario(int systemFrequency, double frequencyOffset = 0.0);
void setPhases(oxsim::Scenario& s, double voltage, double current, double currentLagDegrees);

class SignalFeeder
{
public:
    static constexpr int kRing = 21600;
    static constexpr int kReserve = 3600;

    // fixedRate: sample at the nominal rate instead of following the signal.
    explicit SignalFeeder(const oxsim::Scenario& scenario, bool fixedRate = false);
    ~SignalFeeder();
    SignalFeeder(const SignalFeeder&) = delete;
    SignalFeeder& operator=(const SignalFeeder&) = delete;

    // Generates n records and writes them; returns the ring position of the
    // block's first sample.
    unsigned int feed(unsigned int n);
    // Generates n records and drops them: a gap in the stream.
    void skip(unsigned int n);
    unsigned long long fed() const { return mFed; }

    // Read pointers `delay` samples behind the writer.
    RB_ReadPointer<float>* reader(const QString& name, int delay = 0);
    RB_ReadPointer<strEQT>* qualityReader(int delay = 0);

private:
    oxsim::SignalGenerator mGenerator;
    float mFactors[oxsim::kChannelCount];
    RingbufferList<float> mFloatWriters {QStringLiteral("SampleBufferWriter")};
    RingbufferList<strEQT> mQualityWriters {QStringLiteral("SampleBufferWriter")};
    RingbufferList<float> mFloatReaders;
    RingbufferList<strEQT> mQualityReaders;
    std::vector<RB_WritePointer<float>*> mWriters; // U1N U2N U3N UN I1 I2 I3 IN U12 U23 U31
    RB_WritePointer<strEQT>* mQualityWriter = nullptr;
    std::vector<RB_ReadPointer<float>*> mReaders;
    std::vector<RB_ReadPointer<strEQT>*> mQualityReadersMade;
    std::vector<oxadc::SampleRecord> mRecords;
    unsigned long long mFed = 0;
};

// One step of a block: its sample count, the OR of the schedulers' events
// and the ring position of its first sample; windowStart is the ring
// position where a window that ended in this step began.
struct Step
{
    unsigned int n;
    unsigned int events;
    unsigned int ringPos;
    unsigned int windowStart;
};

// Feeds `blocks` blocks of `blockSize` samples and calls onStep for every
// step, each step ending at the next event of any scheduler.
void runBlocks(SignalFeeder& feeder, const std::vector<MeasIntervall*>& schedulers, int blocks,
               unsigned int blockSize, const std::function<void(const Step&)>& onStep);

} // namespace enginetest
