/*
 * Turns a simulated scenario into filled sample ring buffers and drives schedulers over them step
 * by step. A feeder scales raw generator records, derives the line voltages and writes them with
 * one quality entry per sample, so equal positions in the twelve rings belong to the same instant.
 * Readers start relative to the writer at the moment they are created, so a test creates them
 * before feeding. The block loop feeds first, then cuts the new samples at the nearest scheduler
 * event and hands each piece to a callback.
 */
#include "EngineTestSupport.h"

#include <cmath>

namespace enginetest {

namespace {
// The order is a contract with feed(): entries 0 to 7 are filled by channel index, 8 to 10 by the
// line voltages, and kBuffers must match the count.
const char* const kNames[] = {"U1N", "U2N", "U3N", "UN", "I1", "I2", "I3", "IN", "U12", "U23", "U31"};
constexpr int kBuffers = 11;
} // namespace

oxsim::Scenario emptyScenario(int systemFrequency, double frequencyOffset)
{
    oxsim::Scenario s;
    s.name = "engine test";
    s.systemFrequency = systemFrequency;
    s.frequencyOffset = frequencyOffset;
    s.startNs = 1700000000LL * 1000000000LL;
    s.fast = true;
    return s;
}

// The lag is subtracted from each voltage angle: 30 degrees gives currents at -30, -150 and 90.
// Neutral channels stay untouched.
void setPhases(oxsim::Scenario& s, double voltage, double current, double currentLagDegrees)
{
    const double angles[3] = {0.0, -120.0, 120.0};
    for (int p = 0; p < 3; ++p) {
        s.channels[oxsim::U1 + p].rms = voltage;
        s.channels[oxsim::U1 + p].angleDeg = angles[p];
        s.channels[oxsim::I1 + p].rms = current;
        s.channels[oxsim::I1 + p].angleDeg = angles[p] - currentLagDegrees;
    }
}

SignalFeeder::SignalFeeder(const oxsim::Scenario& scenario, bool fixedRate) : mGenerator(scenario)
{
    oxsim::SamplingConfig config = oxsim::SamplingConfig::preset(scenario.systemFrequency);
    config.fixedRate = fixedRate;
    mGenerator.setConfig(config);
    for (int c = 0; c < oxsim::kChannelCount; ++c) {
        mFactors[c] = static_cast<float>(scenario.adcFactors[c]);
    }
    for (const char* name : kNames) {
        mWriters.push_back(mFloatWriters.createWritePointer(QString::fromLatin1(name), kRing, kReserve));
    }
    mQualityWriter = mQualityWriters.createWritePointer(QStringLiteral("SampleQuality"), kRing, kReserve);
    mRecords.reserve(3600);
}

// Pointers handed out by reader() and qualityReader() belong to the feeder and end with it.
SignalFeeder::~SignalFeeder()
{
    for (RB_ReadPointer<float>*& r : mReaders) {
        mFloatReaders.deleteReadPointer(r);
    }
    for (RB_ReadPointer<strEQT>*& r : mQualityReadersMade) {
        mQualityReaders.deleteReadPointer(r);
    }
    for (RB_WritePointer<float>*& w : mWriters) {
        mFloatWriters.releaseWritePointer(w);
    }
    mQualityWriters.releaseWritePointer(mQualityWriter);
}

unsigned int SignalFeeder::feed(unsigned int n)
{
    mRecords.resize(n);
    mGenerator.generate(mRecords.data(), n);
    // Taken before the block is written, so it is the position of the block's first sample.
    const unsigned int start = static_cast<unsigned int>(mWriters[0]->getPos());
    RB_WriteFlusher flusher;
    float* out[kBuffers];
    for (int b = 0; b < kBuffers; ++b) {
        out[b] = mWriters[static_cast<std::size_t>(b)]->writeContinuousRbData(n, flusher);
    }
    strEQT* quality = mQualityWriter->writeContinuousRbData(n, flusher);
    for (unsigned int k = 0; k < n; ++k) {
        const oxadc::SampleRecord& r = mRecords[k];
        for (int c = 0; c < oxsim::kChannelCount; ++c) {
            out[c][k] = mFactors[c] * static_cast<float>(r.values[c]);
        }
        // Uses the scaled values, so it must follow the channel loop: 230 and -115 give 345.
        out[8][k] = out[0][k] - out[1][k];
        out[9][k] = out[1][k] - out[2][k];
        out[10][k] = out[2][k] - out[0][k];
        quality[k].mEvent = r.event;
        quality[k].mQuality = r.quality;
        quality[k].mTime = Timespec32(r.seconds, r.nanoseconds);
    }
    flusher.flush();
    mFed += n;
    return start;
}

// The generator moves on while the rings and mFed stand still, so the next fed block follows
// without a gap in position.
void SignalFeeder::skip(unsigned int n)
{
    mRecords.resize(n);
    mGenerator.generate(mRecords.data(), n);
}

RB_ReadPointer<float>* SignalFeeder::reader(const QString& name, int delay)
{
    RB_ReadPointer<float>* r = mFloatReaders.createReadPointer(name, kRing, kReserve);
    r->setPos(mWriters[0]->getPos() - delay);
    mReaders.push_back(r);
    return r;
}

RB_ReadPointer<strEQT>* SignalFeeder::qualityReader(int delay)
{
    RB_ReadPointer<strEQT>* r = mQualityReaders.createReadPointer(QStringLiteral("SampleQuality"), kRing, kReserve);
    r->setPos(mQualityWriter->getPos() - delay);
    mQualityReadersMade.push_back(r);
    return r;
}

void runBlocks(SignalFeeder& feeder, const std::vector<MeasIntervall*>& schedulers, int blocks,
               unsigned int blockSize, const std::function<void(const Step&)>& onStep)
{
    for (int b = 0; b < blocks; ++b) {
        unsigned int ringPos = feeder.feed(blockSize);
        unsigned int remaining = blockSize;
        while (remaining > 0) {
            // Schedulers can lower n in turn; it must stay between 1 and remaining, or the loop
            // would not end properly.
            unsigned int n = remaining;
            for (MeasIntervall* m : schedulers) {
                m->getNumSamplesToNextEvent(n);
            }
            // windowStart keeps 0xFFFFFFFF unless a scheduler ends a window here.
            Step s {n, 0, ringPos, 0xFFFFFFFFu};
            for (MeasIntervall* m : schedulers) {
                m->updateEvent(s.events, n, ringPos, &s.windowStart);
            }
            onStep(s);
            remaining -= n;
            // Wraps with the ring: 21500 + 200 becomes 100.
            ringPos = (ringPos + n) % SignalFeeder::kRing;
        }
    }
}

} // namespace enginetest
