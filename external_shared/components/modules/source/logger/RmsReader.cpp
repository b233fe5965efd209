/*
 * Copies a step's half-period entries out of each channel's ring into a local array, drops those
 * already overwritten by a later lap, and passes the rest to the event logger while PhaseData and
 * the newest time per channel are brought up to date. setMultiPQ has to come first, because it
 * settles how many rings there are and how they are named; createReadPointers then attaches the
 * pointers, and getRmsBufferValues runs once per step. Time queries and step reading share one
 * read pointer per channel, so they position it anew before reading. getRmsBufferValue is the
 * exception and goes on from where the pointer stands.
 */
#include "RmsReader.h"

#include "EventTime.h"
#include "PqEventLoggerBase.h"
#include "SampleReader.h"

#include <algorithm>
#include <array>

namespace logger {

RmsReader::RmsReader() : RingbufferReader("RmsReader")
{
    mNumLoggers = SingleModuleChannels;
    // Sized for MaxChannels at once, so that changeNumLoggers can raise the channel count without
    // resizing it; getRmsBufferValues indexes it by channel.
    mCurrentUtc.assign(MaxChannels, timespec {});
}

RmsReader::~RmsReader()
{
    for (auto& pointer : mReadPointers) {
        mList.deleteReadPointer(pointer);
    }
}

// The flag enters the ring names through getRingbufferName. Changing it after createReadPointers
// leaves the attached pointers on the rings of the earlier mode, since existing pointers are not
// created again.
void RmsReader::setMultiPQ(bool multiPQ)
{
    mMultiPQ = multiPQ;
    mMaxRingBuffers = multiPQ ? MaxChannels : SingleModuleChannels;
    mMultiPQFixed = true;
}

bool RmsReader::createReadPointers()
{
    bool result = true;
    for (unsigned i = 0; i < mMaxRingBuffers; ++i) {
        // A channel that already has its pointer is passed over, so a repeated call tries only
        // those still missing.
        if (mReadPointers[i] != nullptr) {
            continue;
        }
        mReadPointers[i] = mList.createReadPointer(getRingbufferName(static_cast<int>(i)), RingSize, 0);
        result = result && mReadPointers[i] != nullptr;
    }
    if (!mMultiPQFixed) {
        TRACK_ERROR("Multi-PQ muss vor dem Erzeugen der Ringbuffer festgelegt werden!!!");
        return false;
    }
    return result;
}

// n may be larger than mMaxRingBuffers: the channels beyond it have no pointer, and
// getRmsBufferValues skips them.
void RmsReader::changeNumLoggers(unsigned n)
{
    clearStates();
    if (n > MaxChannels) {
        TRACK_ERROR("changeNumLoggers: " << n << " channels exceed " << MaxChannels << "; " << MaxChannels
                                         << " are served");
        n = MaxChannels;
    }
    mNumLoggers = n;
}

// Resets the read pointers only; the loss counters and mCurrentUtc keep their values.
void RmsReader::clearStates()
{
    for (unsigned i = 0; i < mMaxRingBuffers && i < MaxChannels; ++i) {
        if (mReadPointers[i] != nullptr) {
            mReadPointers[i]->resetStates();
        }
    }
}

// Goes back from writeIndex by the pre-trigger count and reads one entry there. This moves the
// channel's shared pointer, which the next step places again. A channel out of range or without a
// pointer gives a zero time.
timespec RmsReader::getPretriggerUtc(DisturbanceInfos& infos, unsigned channel)
{
    if (channel >= mMaxRingBuffers) {
        TRACK_ERROR("channelIndex > mMaxRingBuffers " << channel);
        return timespec {};
    }
    RB_ReadPointer<DataXtq<float>>* pointer = mReadPointers[channel];
    if (pointer == nullptr) {
        return timespec {};
    }
    const int count = DisturbStateMachine::clampToRing(mPretriggerCount, RingSize, "RmsReader pre-trigger");
    pointer->setPos(infos.writeIndex);
    pointer->setPosOffset(-count);
    DataXtq<float> element;
    pointer->readBuffer(&element, 1);
    return element.mTime;
}

// The caller must have placed the pointer before the wanted entry, because it is advanced before
// it is read. startTime is written only when recordingState equals Start exactly; a null pointer
// leaves phase untouched and returns -1.
int RmsReader::getRmsBufferValue(PhaseData& phase, RB_ReadPointer<DataXtq<float>>* pointer,
                                 TriggerState recordingState, PhaseInfos& phaseInfos)
{
    if (pointer == nullptr) {
        return -1;
    }
    pointer->advance();
    const DataXtq<float>& element = *pointer->current();
    phase.valueTime = element.mTime;
    phase.value = element.mValue;
    phase.quality = element.mQuality;
    phase.reference = phaseInfos.reference;
    if (recordingState == TriggerStates::Start) {
        phase.startTime = element.mTime;
    }
    return pointer->getPos();
}

// Channels 0 to 2 give phases 1 to 3, and so do 4 to 6. Other channels, such as 3, 7 or 8, fall to
// phase 1 through the default.
PhaseInfos& RmsReader::getPhaseInfos(unsigned channel, TriggerRmsOutput& output)
{
    switch (channel) {
    case 2:
    case 6:
        return output.phase3;
    case 1:
    case 5:
        return output.phase2;
    default:
        return output.phase1;
    }
}

bool RmsReader::getRmsBufferValues(PhaseData* phases, TriggerRmsOutput& output, DisturbanceInfos& infos,
                                   timespec stepTime)
{
    const unsigned n = std::min(mNumLoggers, MaxChannels);
    const TriggerState s = infos.state & TriggerStates::Mask;
    const bool active = TriggerStates::isActive(s);
    const int toRead = valuesToRead(infos, RingSize);
    // An inactive step still reads its entries and updates phases and mCurrentUtc, but with toOut
    // at 0 no record is created or logged.
    const int toOut = active ? std::min(toRead, infos.valueCount) : 0;
    const bool checked = !isZeroTime(stepTime);

    // The step's positions start from the bounded count.
    DisturbanceInfos bounded = infos;
    if (bounded.valueCount > RingSize) {
        bounded.valueCount = RingSize;
    }

    // One channel's entries of the step, oldest first: no allocation but
    // the records.
    std::array<DataXtq<float>, RingSize> entries {};
    std::array<bool, RingSize> overwritten {};
    int lost = 0;
    for (unsigned j = 0; j < n; ++j) {
        RB_ReadPointer<DataXtq<float>>* pointer = j < mMaxRingBuffers ? mReadPointers[j] : nullptr;
        if (pointer == nullptr) {
            continue;
        }
        setStartPosition(bounded, pointer);
        // Advancing comes before reading, so after the loop the pointer stands on the last entry
        // read, and that is the position mLastReadIndex keeps.
        for (int i = 0; i < toRead; ++i) {
            pointer->advance();
            entries[static_cast<std::size_t>(i)] = *pointer->current();
        }
        if (toRead > 0) {
            mLastReadIndex = pointer->getPos();
        }
        // An entry later than the step's time (with the sample reader's
        // tolerance) was written on a later lap of the ring: the container
        // overwrote the step's own before it was read, be the reader one
        // lap late or several. Every record carries the time of its step
        // (a rapid voltage change's too: its start travels apart). Within
        // the step, an older position holding a later time than the step's
        // newest entry is of a later lap as well.
        //
        // A clock step among the entries (the first value after it carries
        // ClockChanged): those before it carry the clock before the step,
        // later or earlier than the step's time by the step. Such a step is
        // judged by the order of its entries alone, each stretch between
        // clock steps against its own newest entry.
        int channelLost = 0;
        // With a step time of 10.0 s the limit is 10.4 s. An entry due at 9.8 s whose place was
        // rewritten one lap of 1.5 s later shows 11.3 s and is dropped.
        const std::int64_t limit = checked ? nanosecondsOf(stepTime) + SampleReader::OverwriteToleranceNs : 0;
        const bool clockStepped =
            std::any_of(entries.begin(), entries.begin() + toRead,
                        [](const DataXtq<float>& e) { return (e.mQuality & QualityFlags::ClockChanged) != 0; });
        timespec newest {};
        bool haveNewest = false;
        // Goes from the newest entry back, so that each stretch meets its own newest time first.
        // For the times 10.00, 10.01, 9.02 (flagged) and 9.03, newest is 9.03 until the flagged
        // entry ends the stretch, then 10.01, and all four are kept. Without the restart the first
        // two would count as later than 9.03.
        for (int i = toRead - 1; i >= 0; --i) {
            const DataXtq<float>& entry = entries[static_cast<std::size_t>(i)];
            const timespec t = entry.mTime;
            bool late = checked && !clockStepped && nanosecondsOf(t) > limit;
            if (checked && !late) {
                if (!haveNewest) {
                    newest = t;
                    haveNewest = true;
                }
                late = isLater(t, newest);
            }
            overwritten[static_cast<std::size_t>(i)] = late;
            channelLost += late ? 1 : 0;
            // A flagged entry that is itself late comes from another lap, so its flag marks no
            // clock step within this one and the current stretch goes on.
            if (!late && (entry.mQuality & QualityFlags::ClockChanged) != 0) {
                haveNewest = false;
            }
        }
        lost = std::max(lost, channelLost);

        const timespec lastLogged = mEventLogger != nullptr ? mEventLogger->getLastLoggedRmsUtc(j) : timespec {};
        // With 20 values to hand out and 3 lost, the record holds 17. When the losses reach toOut,
        // no record is made for the channel.
        const int keptOut = std::max(0, toOut - channelLost);
        RmsXtqPointer values;
        if (keptOut > 0) {
            values = createXtq(static_cast<unsigned>(keptOut));
            // A record with fewer values than requested is treated as a failed allocation. Only
            // the logging is given up: the loop below still updates the phase and mCurrentUtc.
            if (values->getNumberOfValues() < static_cast<unsigned>(keptOut)) {
                TRACK_ERROR("no memory for " << keptOut << " RMS values of channel " << j << "; channel skipped");
                values.reset();
            } else if (channelLost > 0) {
                values->setQuality(QualityFlags::ModuleInterval_Incomplete);
            }
        }
        PhaseData& phase = phases[j];
        const PhaseInfos& phaseInfos = getPhaseInfos(j, output);
        int kept = 0;
        int firstNew = 0;
        // Kept entries pass through phase one after another, so it ends with the newest kept one.
        // If none is kept, phase and mCurrentUtc stay as they were.
        for (int i = 0; i < toRead; ++i) {
            if (overwritten[static_cast<std::size_t>(i)]) {
                continue;
            }
            DataXtq<float>& element = entries[static_cast<std::size_t>(i)];
            if (channelLost > 0) {
                element.mQuality |= QualityFlags::ModuleInterval_Incomplete;
            }
            phase.valueTime = element.mTime;
            phase.value = element.mValue;
            phase.quality = element.mQuality;
            phase.reference = phaseInfos.reference;
            // Only the first value of a start step is the channel's start.
            if (kept == 0 && infos.state == TriggerStates::Start) {
                phase.startTime = element.mTime;
            }
            if (kept == 0 && j == 0 && s == TriggerStates::Start) {
                infos.startTime = phase.startTime;
            }
            // firstNew ends as the index of the last kept value not newer than the last logged
            // one, or 0 if there is none. With 10.02 s logged and values at 10.01, 10.02 and 10.03
            // s it is 1. Values stamped after the clock was set back do not count as already
            // logged.
            if (!isLater(phase.valueTime, lastLogged) && !isAfterClockSetBack(phase.valueTime, lastLogged)) {
                firstNew = kept;
            }
            mCurrentUtc[j] = phase.valueTime;
            if (kept < keptOut && values != nullptr) {
                values->setValue(element, static_cast<quint32>(kept));
            }
            ++kept;
        }
        if (values != nullptr && mEventLogger != nullptr) {
            mEventLogger->logRmsValues(values, j, static_cast<unsigned>(firstNew));
        }
    }

    mLastStepOverwritten = lost;
    if (lost > 0) {
        mOverwrittenCount += lost;
        // One error opens a run of losses and one message closes it: steps losing 3, 5 and 0 half
        // periods give an error naming 3 and then a message naming 8.
        if (mOverwrittenRun == 0) {
            TRACK_ERROR("RMS rings overrun: " << lost << " of " << toRead << " half periods of the step at "
                                              << secondsText(stepTime)
                                              << " s were overwritten before they were read; not logged");
        }
        mOverwrittenRun += lost;
    } else if (mOverwrittenRun > 0) {
        TRACK_INFO("RMS rings read in time again; " << mOverwrittenRun
                                                    << " half periods were overwritten before they were read");
        mOverwrittenRun = 0;
    }
    return active;
}

// samplePosition counts in the sample ring of 21,600 entries, not in the 150-entry RMS rings. The
// catch-up of 1979 is taken off, so position 5000 holds from 3021.
void RmsReader::holdFrom(int samplePosition) { SampleReader::holdRingsFrom(mHold, samplePosition); }

bool RmsReader::isEnabled(unsigned channel)
{
    RB_ReadPointer<DataXtq<float>>* pointer = readPointer(channel);
    return pointer != nullptr && pointer->getInterface()->getEnabled();
}

QString RmsReader::getRingbufferName(int channel)
{
    return RmsLoggerNames::getRmsRingbufferName(static_cast<unsigned>(channel), mMultiPQ);
}

// Channel 0 stands for all rings here, in getDifference and in add. Without its pointer they
// return 0, which callers cannot tell from a real 0.
int RmsReader::getRingBufferIndex() { return mReadPointers[0] != nullptr ? mReadPointers[0]->getPos() : 0; }

int RmsReader::getDifference(int from, int to)
{
    return mReadPointers[0] != nullptr ? mReadPointers[0]->getDifference(from, to) : 0;
}

int RmsReader::add(int index, int n)
{
    return mReadPointers[0] != nullptr ? mReadPointers[0]->addPosOffset(static_cast<unsigned>(index), n) : 0;
}

bool RmsReader::deleteLoggers(bool all, DisturbBase** recorders) { return deleteEveryLogger(all, recorders); }

bool RmsReader::flushLoggers(DisturbBase** recorders) { return flushEveryLogger(recorders); }

void RmsReader::setPostTriggerTime(timespec start, timespec end, std::vector<TimeRange>& ranges)
{
    if (mNumLoggers > ranges.size()) {
        TRACK_ERROR("Anzahl Logger zu gross : " << mNumLoggers);
        return;
    }
    // With mNumLoggers at 0 an empty vector passes the size check above, and ranges[0] would not
    // exist.
    if (ranges.empty()) {
        return;
    }
    // Each range gets the same length, which reaches past end by the lead that start has over the
    // first range. With first 100.0, start 100.2 and end 101.0 s, pre is 0.2 and length 1.2 s.
    const timespec first = ranges[0].start;
    const timespec pre = subtractTime(start, first);
    const timespec length = subtractTime(addTime(end, pre), first);
    for (unsigned i = 0; i < mNumLoggers; ++i) {
        ranges[i].end = addTime(ranges[i].start, length);
    }
}

// A negative channel is caught before the cast, which would turn it into a large unsigned number.
// Reading moves the channel's pointer, so this must not be called between positioning it and
// getRmsBufferValue.
timespec RmsReader::getUtc(int index, int channel)
{
    RB_ReadPointer<DataXtq<float>>* pointer = channel >= 0 ? readPointer(static_cast<unsigned>(channel)) : nullptr;
    if (pointer == nullptr) {
        return timespec {};
    }
    pointer->setPos(index);
    DataXtq<float> element;
    pointer->readBuffer(&element, 1);
    return element.mTime;
}

// Takes no account of mMultiPQ, unlike getRingbufferName; a channel outside the list gives an
// empty string.
QString RmsReader::getRmsRingbufferName(int channel)
{
    const std::vector<QString> names = RmsLoggerNames::getLoggerNames(1);
    return channel >= 0 && static_cast<std::size_t>(channel) < names.size() ? names[static_cast<std::size_t>(channel)]
                                                                          : QString();
}

RmsXtqPointer RmsReader::createXtq(unsigned n) { return std::make_shared<RmsXtq>(n); }

unsigned RmsReader::getSize(RmsXtqPointer values) { return values != nullptr ? values->getNumberOfValues() : 0; }

} // namespace logger
