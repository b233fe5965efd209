/*
 * Carries out the steps the ring buffer readers share: placing the read pointer, counting the
 * values of a step, moving times between the recorders' ranges and mCurrentUtc, and deleting or
 * flushing recorders. The time loops stop at the shorter of mNumLoggers and the vectors involved,
 * so a size mismatch leaves the surplus entries unchanged. The recorder loops have no such bound:
 * their array must hold at least mNumLoggers pointers.
 */
#include "RingbufferReader.h"

#include <RingbufferPointer.h>

#include <algorithm>

namespace logger {

RingbufferReader::RingbufferReader(char const* name) : TrackObject(std::string(name)) {}

void RingbufferReader::setStartPosition(DisturbanceInfos const& infos, RingbufferPointerInterface* pointer)
{
    if (pointer == nullptr) {
        return;
    }
    // With a count of 10 the base is writeIndex and the offset -11; with a count of 0 the base is
    // previousWriteIndex and the offset -1. The extra step back is what puts the pointer before
    // the first value.
    pointer->setPos(infos.valueCount != 0 ? infos.writeIndex : infos.previousWriteIndex);
    pointer->setPosOffset(-(infos.valueCount + 1));
}

void RingbufferReader::getPretriggers(DisturbanceInfos& infos, std::vector<TimeRange>& ranges)
{
    if (mNumLoggers > ranges.size()) {
        TRACK_ERROR("timeRanges.size()" << ranges.size());
    }
    const unsigned n = std::min<unsigned>(mNumLoggers, static_cast<unsigned>(ranges.size()));
    for (unsigned i = 0; i < n; ++i) {
        if (!isEnabled(i)) {
            continue;
        }
        const timespec t = getPretriggerUtc(infos, i);
        // A zero time is reported but still stored as the start. The base getPretriggerUtc returns
        // zero, so a reader that relies on it gets this report for each enabled recorder.
        if (t.tv_sec == 0 && t.tv_nsec == 0) {
            TRACK_ERROR(" utcPretrigger[" << i << "] == 0");
        }
        ranges[i].start = t;
    }
}

void RingbufferReader::setStartTimes(std::vector<TimeRange>& ranges, timespec time)
{
    if (mNumLoggers > ranges.size()) {
        TRACK_ERROR("mNumLoggers" << mNumLoggers);
    }
    const unsigned n = std::min<unsigned>(mNumLoggers, static_cast<unsigned>(ranges.size()));
    for (unsigned i = 0; i < n; ++i) {
        ranges[i].start = time;
    }
}

void RingbufferReader::setEndTimes(std::vector<TimeRange>& ranges)
{
    if (mNumLoggers > ranges.size()) {
        TRACK_ERROR("Anzahl Logger bei mRmsInfos = " << ranges.size());
    }
    // mCurrentUtc is a third bound here because it is the source; ranges beyond it keep their
    // previous end.
    const unsigned n = std::min({mNumLoggers, static_cast<unsigned>(ranges.size()),
                                 static_cast<unsigned>(mCurrentUtc.size())});
    for (unsigned i = 0; i < n; ++i) {
        ranges[i].end = mCurrentUtc[i];
    }
}

void RingbufferReader::setCurrentUtc(timespec time)
{
    const unsigned n = std::min<unsigned>(mNumLoggers, static_cast<unsigned>(mCurrentUtc.size()));
    for (unsigned i = 0; i < n; ++i) {
        mCurrentUtc[i] = time;
    }
}

timespec RingbufferReader::getCurrentUtc(unsigned i) const
{
    return i < mCurrentUtc.size() ? mCurrentUtc[i] : timespec {};
}

int RingbufferReader::valuesToRead(DisturbanceInfos const& infos, int ringSize) const
{
    // Splits on valueCount exactly as setStartPosition does; change both together, or the pointer
    // and the number of values no longer describe the same step.
    const int n = infos.valueCount != 0
                      ? infos.valueCount
                      : DisturbStateMachine::calcRingBufferDifference(infos.writeIndex, infos.previousWriteIndex,
                                                                      ringSize);
    return DisturbStateMachine::clampToRing(n, ringSize, getTrackName().c_str());
}

bool RingbufferReader::deleteEveryLogger(bool all, DisturbBase** recorders)
{
    bool result = true;
    if (recorders == nullptr) {
        return result;
    }
    for (unsigned i = 0; i < mNumLoggers; ++i) {
        if (recorders[i] != nullptr) {
            // The call stands left of && so that an earlier failure cannot short-circuit it away.
            // Null entries are skipped and do not count as failures.
            result = recorders[i]->deleteActualLogger(all) && result;
        }
    }
    return result;
}

bool RingbufferReader::flushEveryLogger(DisturbBase** recorders)
{
    bool result = true;
    if (recorders == nullptr) {
        return result;
    }
    for (unsigned i = 0; i < mNumLoggers; ++i) {
        if (recorders[i] != nullptr) {
            // Same operand order as in deleteEveryLogger, for the same reason: with result first,
            // one failed flush would leave the remaining recorders unflushed.
            result = recorders[i]->flushLogger() && result;
        }
    }
    return result;
}

} // namespace logger
