/*
 * Turns each recording step into one record of eleven channel values and a time per sample, and
 * hands it to the event logger. A step first has its sample count matched to what was read before,
 * then the channels and the times are copied, samples of a later lap are removed, and finally the
 * shared read state moves on. That state, reached through mGlobal, links consecutive steps and
 * overlapping events, so it is advanced only once a step has delivered samples. The quality
 * pointer serves both the step and the time queries, which move it.
 */
#include "SampleReader.h"

#include "EventTime.h"
#include "PqEventLoggerBase.h"

#include <Xtq.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace logger {

// The order is fixed: an index here is also the index into mSamplePointers and into mValues of
// each record element, so moving a name moves its column in the logged data.
const QString SampleReader::RbSampleNames[NumSampleBuffers] = {
    QStringLiteral("U1N"), QStringLiteral("U2N"), QStringLiteral("U3N"), QStringLiteral("UN"),
    QStringLiteral("U12"), QStringLiteral("U23"), QStringLiteral("U31"), QStringLiteral("I1"),
    QStringLiteral("I2"),  QStringLiteral("I3"),  QStringLiteral("IN"),
};

const QString SampleReader::SampleQualityName = QStringLiteral("SampleQuality");

// The global state is borrowed and must outlive the reader. One logger is served here, so
// mCurrentUtc has a single entry.
SampleReader::SampleReader(DisturbInfoGlobal& global) : RingbufferReader("channel.LoggerSamples"), mGlobal(&global)
{
    mNumLoggers = 1;
    mCurrentUtc.assign(1, timespec {});
}

SampleReader::~SampleReader()
{
    for (auto& pointer : mSamplePointers) {
        mFloatBuffers.deleteReadPointer(pointer);
    }
    mQualityBuffers.deleteReadPointer(mQualityPointer);
}

// Does not stop at a failure: the remaining pointers are still attached, and a later call tries
// only the missing ones.
bool SampleReader::createReadPointers()
{
    bool result = true;
    for (int i = 0; i < NumSampleBuffers; ++i) {
        if (mSamplePointers[i] == nullptr) {
            mSamplePointers[i] = mFloatBuffers.createReadPointer(getRingbufferName(i), RingSize, RingReserve);
        }
        result = result && mSamplePointers[i] != nullptr;
    }
    if (mQualityPointer == nullptr) {
        mQualityPointer = mQualityBuffers.createReadPointer(SampleQualityName, RingSize, RingReserve);
    }
    return result && mQualityPointer != nullptr;
}

QString SampleReader::getRingbufferName(int index)
{
    return index >= 0 && index < NumSampleBuffers ? RbSampleNames[index] : QString();
}

int SampleReader::getRingBufferIndex() { return mSamplePointers[0] != nullptr ? mSamplePointers[0]->getPos() : 0; }

// Distance going forward round the ring: from 21,500 to 100 is 21,600 - 21,500 + 100 = 200. Both
// positions must already lie within the ring, and equal ones give 0, so a full lap cannot be told
// from no movement.
int SampleReader::getDifference(int from, int to) { return to >= from ? to - from : RingSize - from + to; }

// The sum is formed in long long, so large arguments cannot overflow int before wrapping.
int SampleReader::add(int a, int b) { return rbdetail::wrap(static_cast<long long>(a) + b, RingSize); }

void SampleReader::setStartPosition(DisturbanceInfos const& infos, RingbufferPointerInterface* pointer)
{
    if (pointer == nullptr) {
        return;
    }
    // With writeIndex 5000 and a valueCount of 200 the step starts at 4800, and its last sample is
    // 4999.
    pointer->setPos(infos.writeIndex);
    pointer->setPosOffset(-infos.valueCount);
}

// Leaves the quality pointer at position, so a caller walking through the entries has to place it
// again afterwards.
timespec SampleReader::readTimeAt(int position)
{
    if (mQualityPointer == nullptr) {
        return timespec {};
    }
    mQualityPointer->setPos(position);
    return mQualityPointer->current()->mTime;
}

timespec SampleReader::getPretriggerUtc(DisturbanceInfos& infos, unsigned)
{
    if (mQualityPointer == nullptr) {
        return timespec {};
    }
    const int count = DisturbStateMachine::clampToRing(mPretriggerCount, RingSize, "SampleReader pre-trigger");
    mQualityPointer->setPos(infos.writeIndex);
    mQualityPointer->setPosOffset(-count);
    strEQT entry;
    mQualityPointer->readBuffer(&entry, 1);
    return entry.mTime;
}

void SampleReader::getTimerBufferValue(DataSamplesBase<float, int>& element)
{
    if (mQualityPointer == nullptr) {
        return;
    }
    element.mTime = mQualityPointer->current()->mTime;
    mQualityPointer->advance();
}

int SampleReader::getSampleBufferValue(DataSamplesBase<float, int>& element, int index, RB_ReadPointer<float>* pointer)
{
    if (pointer == nullptr || index < 0 || index >= NumSampleBuffers) {
        return -1;
    }
    element.mValues[index] = *pointer->current();
    pointer->advance();
    return pointer->getPos();
}

bool SampleReader::getSampleBufferValues(DisturbanceInfos& infos, EnumTriggerType, timespec stepTime)
{
    // Cleared ahead of the early returns, so that a step that ends there does not show the loss of
    // an earlier one.
    mLastStepOverwritten = 0;
    const TriggerState s = infos.state & TriggerStates::Mask;
    if (mQualityPointer == nullptr) {
        TRACK_ERROR("getSampleBufferValues without read pointers");
        return s == TriggerStates::Start || s == TriggerStates::Running;
    }
    // Placed with the count as requested, because the overlap test below needs the time of the
    // step's original first sample.
    setStartPosition(infos, mQualityPointer);
    if (infos.state != TriggerStates::Armed) {
        const int sinceLastRead = getDifference(rbdetail::wrap(mGlobal->lastReadPosition, RingSize),
                                                rbdetail::wrap(infos.writeIndex, RingSize));
        // Closes a small gap: if the last read ended at 21,500 and writeIndex is 300, 400 samples
        // are new, and a step of 256 is widened to 400. Beyond MaxCatchUp the step keeps its own
        // count, as the last read is then too far back to join on.
        if (sinceLastRead <= MaxCatchUp && infos.valueCount < sinceLastRead) {
            infos.valueCount = sinceLastRead;
        }
        // The first sample of the step as it stood before the catch-up: one
        // older than the last one read means the step overlaps the last read.
        // (Not one stamped after the clock was set back.)
        DataSamplesBase<float, int> first;
        getTimerBufferValue(first);
        if (isEarlier(first.mTime, mGlobal->lastReadUtc) && !isAfterClockSetBack(first.mTime, mGlobal->lastReadUtc)) {
            // Cuts the overlap: with the last read ending at 1000, writeIndex 1200 and a count of
            // 500, the step would start at 700 and repeat 300 samples, so only the 200 new ones
            // remain. The caller sees the changed count through infos.
            infos.valueCount = sinceLastRead;
        }
        setStartPosition(infos, mQualityPointer);
    }
    if (!TriggerStates::isActive(s)) {
        return false;
    }

    int n = DisturbStateMachine::clampToRing(infos.valueCount, RingSize, "SampleReader step");
    auto record = std::make_shared<SampleXtq>(static_cast<quint32>(n), timespec {}, QualityFlags::Ok);
    // A record smaller than requested means the allocation failed. The shared read state has not
    // moved yet, so the next step can still fetch these samples if the gap stays within
    // MaxCatchUp.
    if (record->getNumberOfValues() < static_cast<quint32>(n)) {
        TRACK_ERROR("no memory for " << n << " samples; step skipped");
        return s == TriggerStates::Start || s == TriggerStates::Running;
    }
    DataSamplesBase<float, int>* elements = record->data();

    // Positions must go with the limited count n, while infos keeps the count worked out above.
    DisturbanceInfos bounded = infos;
    bounded.valueCount = n;
    mScratch.resize(static_cast<std::size_t>(n));
    for (int j = 0; j < NumSampleBuffers; ++j) {
        RB_ReadPointer<float>* pointer = mSamplePointers[j];
        if (pointer == nullptr) {
            continue;
        }
        setStartPosition(bounded, pointer);
        if (!pointer->readBuffer(mScratch.data(), n)) {
            continue;
        }
        for (int i = 0; i < n; ++i) {
            elements[i].mValues[j] = mScratch[static_cast<std::size_t>(i)];
        }
        // Stands just after the last sample read, and becomes the shared lastReadPosition further
        // down. A channel that could not be read does not change it.
        mLastReadIndex = pointer->getPos();
    }
    setStartPosition(bounded, mQualityPointer);
    mClockSteps.clear();
    for (int i = 0; i < n; ++i) {
        // The flag has to be looked at before getTimerBufferValue, which moves the pointer on to
        // the next entry.
        if ((mQualityPointer->current()->mQuality & QualityFlags::ClockChanged) != 0) {
            mClockSteps.push_back(i);
        }
        getTimerBufferValue(elements[i]);
    }

    // The step's own end: the time of its last sample, whether this step
    // read it or an overlapping event's step did before.
    timespec stepEnd = getUtc(infos.writeIndex);
    if (!isZeroTime(stepTime)) {
        // Samples later than the step's time belong to a later lap of the
        // ring: the acquisition overwrote the step's own before they were
        // read. They are not the event's; the older ones before them are.
        //
        // A clock step among them (its first sample carries ClockChanged):
        // the samples before it carry the clock before the step, later or
        // earlier than the step's time by the step. Such a step is judged by
        // the order of its samples alone: a sample later than the newest one
        // of its stretch between clock steps is of a later lap.
        const std::int64_t limit = nanosecondsOf(stepTime) + OverwriteToleranceNs;
        if (!mClockSteps.empty()) {
            mLaterLap.assign(static_cast<std::size_t>(n), 0);
            // mClockSteps is in ascending order and this loop runs backwards, so nextStep - 1 is
            // the index of the clock step to be met next.
            std::size_t nextStep = mClockSteps.size();
            std::int64_t newest = 0;
            bool haveNewest = false;
            for (int i = n - 1; i >= 0; --i) {
                const std::int64_t t = nanosecondsOf(elements[i].mTime);
                if (!haveNewest) {
                    newest = t;
                    haveNewest = true;
                }
                const bool late = t > newest;
                mLaterLap[static_cast<std::size_t>(i)] = late ? 1 : 0;
                if (nextStep > 0 && mClockSteps[nextStep - 1] == i) {
                    --nextStep;
                    // A flagged sample ends the stretch only if it is not late itself. For the
                    // times 10.0, 10.1, 11.0 (flagged) and 10.3, the third is late against 10.3,
                    // newest stays at 10.3, and the first two are kept.
                    haveNewest = late;
                }
            }
        }
        // Moves the kept samples together in place. kept is never ahead of i, so no sample is
        // overwritten before it has been looked at.
        int kept = 0;
        for (int i = 0; i < n; ++i) {
            const bool late = mClockSteps.empty() ? nanosecondsOf(elements[i].mTime) > limit
                                                  : mLaterLap[static_cast<std::size_t>(i)] != 0;
            if (!late) {
                if (kept != i) {
                    elements[kept] = elements[i];
                }
                ++kept;
            }
        }
        // The entry before writeIndex may itself be of a later lap; its time must not become the
        // current time, so the last kept sample's is used. With none kept the time is zero and
        // mCurrentUtc stays as it was.
        if (mClockSteps.empty() && nanosecondsOf(stepEnd) > limit) {
            stepEnd = kept > 0 ? timespec(elements[kept - 1].mTime) : timespec {};
        }
        if (kept < n) {
            mLastStepOverwritten = n - kept;
            mOverwrittenCount += n - kept;
            if (mOverwrittenRun == 0) {
                TRACK_ERROR("sample rings overrun: " << n - kept << " of " << n
                                                     << " samples of the step at " << secondsText(stepTime)
                                                     << " s were overwritten before they were read; not logged");
            }
            mOverwrittenRun += n - kept;
            auto shorter = std::make_shared<SampleXtq>(static_cast<quint32>(kept), timespec {},
                                                       QualityFlags::ModuleInterval_Incomplete);
            // An empty result is valid here, as the whole step can have been overwritten; only a
            // kept count above 0 that does not fit is a failed allocation.
            if (kept > 0 && shorter->getNumberOfValues() < static_cast<quint32>(kept)) {
                TRACK_ERROR("no memory for " << kept << " samples; step skipped");
                return s == TriggerStates::Start || s == TriggerStates::Running;
            }
            for (int i = 0; i < kept; ++i) {
                shorter->data()[i] = elements[i];
            }
            record = shorter;
            // The old record was held only by this function and is gone with the assignment, so
            // elements has to point into the new one before it is used again.
            elements = record->data();
            n = kept;
        } else if (mOverwrittenRun > 0) {
            TRACK_INFO("sample rings read in time again; " << mOverwrittenRun
                                                           << " samples were overwritten before they were read");
            mOverwrittenRun = 0;
        }
    }
    if (!isZeroTime(stepEnd)) {
        mCurrentUtc[0] = stepEnd;
    }

    if (n > 0) {
        const timespec firstTime = elements[0].mTime;
        const timespec lastTime = elements[n - 1].mTime;
        // A single sample gives no period: the last measured one stays.
        if (n > 1) {
            const timespec span = subtractTime(lastTime, firstTime);
            // n samples enclose n - 1 periods: 257 samples whose first and last lie 10 ms apart
            // give 10 ms / 256, about 39.06 µs.
            mSamplePeriod = (static_cast<double>(span.tv_sec) + static_cast<double>(span.tv_nsec) * 1e-9) / (n - 1);
        }
        record->setTimestamp(firstTime);
        // Position and time move together, because the next step's catch-up uses the one and its
        // overlap test the other. With no samples left both stay at the earlier read.
        mGlobal->lastReadPosition = mLastReadIndex;
        mGlobal->lastReadUtc = lastTime;
        if (s == TriggerStates::Start) {
            infos.startTime = firstTime;
        }
    }
    // An empty record still goes out when its quality is Ok, that is when the step had nothing new
    // to read. One that is empty because its samples were all overwritten is flagged incomplete
    // and is not logged.
    if (mEventLogger != nullptr && (n > 0 || record->getQuality() == QualityFlags::Ok)) {
        mEventLogger->logSampleValues(record);
    }
    return s == TriggerStates::Start || s == TriggerStates::Running;
}

void SampleReader::setPostTriggerTime(timespec, timespec, int count, std::vector<TimeRange>& ranges)
{
    if (mNumLoggers > ranges.size()) {
        TRACK_ERROR("setPostTriggerTime: " << ranges.size() << " time ranges for " << mNumLoggers << " loggers");
        return;
    }
    if (mNumLoggers == 0) {
        return;
    }
    // Worked in nanoseconds: a count of 100 with a pre-trigger of 157 gives 256 periods, at
    // 39.0625 µs 10,000,000 ns, plus 1 here and 40 below. Until a step with two samples has
    // measured a period, mSamplePeriod is 0 and the ranges are only 41 ns long.
    const double d = (1e-9 + static_cast<double>(count + mPretriggerCount - 1) * mSamplePeriod) * 1e9;
    const std::int64_t seconds = static_cast<std::int64_t>(d / 1e9);
    const std::int64_t nanoseconds = static_cast<std::int64_t>(d - static_cast<double>(seconds) * 1e9) + 40;
    for (unsigned i = 0; i < mNumLoggers; ++i) {
        const timespec start = ranges[i].start;
        ranges[i].end = makeTime(static_cast<std::int64_t>(start.tv_sec) + seconds, start.tv_nsec + nanoseconds);
    }
}

timespec SampleReader::getUtc(DisturbanceInfos& infos) { return readTimeAt(infos.writeIndex); }

// Going back through add makes position 0 refer to the last entry of the ring, 21,599, instead of
// a negative index.
timespec SampleReader::getUtc(int position) { return readTimeAt(add(position, -1)); }

bool SampleReader::deleteLoggers(bool all, DisturbBase** recorders) { return deleteEveryLogger(all, recorders); }

bool SampleReader::flushLoggers(DisturbBase** recorders) { return flushEveryLogger(recorders); }

// mGlobal is shared by the owner's events, so clearing it affects them all. The loss counters, the
// measured sample period and mCurrentUtc are kept.
void SampleReader::clearStates()
{
    mGlobal->clear();
    for (RB_ReadPointer<float>* pointer : mSamplePointers) {
        if (pointer != nullptr) {
            pointer->resetStates();
        }
    }
    if (mQualityPointer != nullptr) {
        mQualityPointer->resetStates();
    }
}

} // namespace logger
