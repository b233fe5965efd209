/*
 * Follows one event through the ring of digital-input words and passes each step's values to the
 * event recorder. createReadPointers() must succeed first; until then the methods that use
 * mReadPointer fall back to neutral results such as 0 or false. getDigitalBufferValues() places
 * the pointer, reads the step into a value block and hands it over. The methods that look up a
 * time move the same pointer, so its position does not last between calls.
 */
#include "DigitalReader.h"

#include "EventTime.h"
#include "PqEventLoggerBase.h"
#include "RmsLoggerNames.h"

#include <algorithm>

namespace logger {

// There is one digital channel, hence one logger and one time slot; getDigitalBufferValues()
// writes mCurrentUtc[0] unchecked and relies on that slot.
DigitalReader::DigitalReader() : RingbufferReader("DigitalReader")
{
    mNumLoggers = 1;
    mCurrentUtc.assign(1, timespec {});
}

DigitalReader::~DigitalReader() { mList.deleteReadPointer(mReadPointer); }

bool DigitalReader::createReadPointers()
{
    if (mReadPointer == nullptr) {
        mReadPointer = mList.createReadPointer(getRingbufferName(0), RingSize, 0);
    }
    return mReadPointer != nullptr;
}

QString DigitalReader::getRingbufferName(int) { return QStringLiteral("DigitalInputs"); }

// Advances first and reads afterwards, so the pointer must stand one entry before the first value
// wanted. Without a pointer it returns -1 and leaves value untouched.
int DigitalReader::getDigitalBufferValue(DataXtq<unsigned int>& value, RB_ReadPointer<DataXtq<unsigned int>>* pointer)
{
    if (pointer == nullptr) {
        return -1;
    }
    pointer->advance();
    value = *pointer->current();
    return pointer->getPos();
}

bool DigitalReader::getDigitalBufferValues(TriggerRmsOutput const&, DisturbanceInfos const& infos)
{
    const TriggerState s = infos.state & TriggerStates::Mask;
    const bool active = TriggerStates::isActive(s);
    if (mReadPointer == nullptr) {
        return active;
    }
    const int toRead = valuesToRead(infos, RingSize);
    // An inactive state still reads toRead values, which updates mLastReadIndex and mCurrentUtc,
    // but stores none. If toRead were 20 and valueCount 12, an active step would store the first
    // 12 and merely read the other 8.
    const int toOut = active ? std::min(toRead, infos.valueCount) : 0;
    DisturbanceInfos bounded = infos;
    if (bounded.valueCount > RingSize) {
        bounded.valueCount = RingSize;
    }

    const timespec lastLogged = mEventLogger != nullptr ? mEventLogger->getLastLoggedDigitalUtc() : timespec {};
    DigitalXtqPointer values;
    if (toOut > 0) {
        values = createXtq(static_cast<unsigned>(toOut));
        // A block smaller than requested counts as a failed allocation. The loop below still runs,
        // so position and time move on, but nothing reaches the recorder.
        if (values->getNumberOfValues() < static_cast<unsigned>(toOut)) {
            TRACK_ERROR("no memory for " << toOut << " digital values; step skipped");
            values.reset();
        }
    }
    int firstNew = 0;
    setStartPosition(bounded, mReadPointer);
    for (int i = 0; i < toRead; ++i) {
        DataXtq<unsigned int> v;
        mLastReadIndex = getDigitalBufferValue(v, mReadPointer);
        const timespec t = v.mTime;
        if (!isLater(t, lastLogged)) {
            firstNew = i;
        }
        mCurrentUtc[0] = t;
        if (i < toOut && values != nullptr) {
            values->setValue(v, static_cast<quint32>(i));
        }
    }
    if (values != nullptr && mEventLogger != nullptr) {
        mEventLogger->logDigitalValues(values, static_cast<unsigned>(firstNew));
    }
    return active;
}

// Goes back from the write index by the pre-trigger count, limited for this ring, and returns the
// time of the value found there.
timespec DigitalReader::getPretriggerUtc(DisturbanceInfos& infos, unsigned)
{
    if (mReadPointer == nullptr) {
        return timespec {};
    }
    const int count = DisturbStateMachine::clampToRing(mPretriggerCount, RingSize, "DigitalReader pre-trigger");
    mReadPointer->setPos(infos.writeIndex);
    mReadPointer->setPosOffset(-count);
    DataXtq<unsigned int> element;
    mReadPointer->readBuffer(&element, 1);
    return element.mTime;
}

bool DigitalReader::isEnabled(unsigned)
{
    return mReadPointer != nullptr && mReadPointer->getInterface()->getEnabled();
}

int DigitalReader::getRingBufferIndex() { return mReadPointer != nullptr ? mReadPointer->getPos() : 0; }

int DigitalReader::getDifference(int from, int to)
{
    return mReadPointer != nullptr ? mReadPointer->getDifference(from, to) : 0;
}

void DigitalReader::clearStates()
{
    if (mReadPointer != nullptr) {
        mReadPointer->resetStates();
    }
}

int DigitalReader::add(int index, int n)
{
    return mReadPointer != nullptr ? mReadPointer->addPosOffset(static_cast<unsigned>(index), n) : 0;
}

bool DigitalReader::deleteLoggers(bool all, DisturbBase** recorders)
{
    if (recorders == nullptr || recorders[0] == nullptr) {
        return true;
    }
    return recorders[0]->deleteActualLogger(all);
}

bool DigitalReader::flushLoggers(DisturbBase** recorders)
{
    if (recorders == nullptr || recorders[0] == nullptr) {
        return true;
    }
    return recorders[0]->flushLogger();
}

// Lets the range run on after end for as long as it began before start. With first 8 s, start 10 s
// and end 20 s, pre is 2 s and length 14 s, so the range ends at 22 s.
void DigitalReader::setPostTriggerTime(timespec start, timespec end, std::vector<TimeRange>& ranges)
{
    if (mNumLoggers > ranges.size() || ranges.empty()) {
        TRACK_ERROR("Anzahl Logger zu gross : " << mNumLoggers);
        return;
    }
    const timespec first = ranges[0].start;
    const timespec pre = subtractTime(start, first);
    const timespec length = subtractTime(addTime(end, pre), first);
    for (unsigned i = 0; i < mNumLoggers; ++i) {
        ranges[i].end = addTime(ranges[i].start, length);
    }
}

timespec DigitalReader::getUtc(int index, int)
{
    if (mReadPointer == nullptr) {
        return timespec {};
    }
    mReadPointer->setPos(index);
    DataXtq<unsigned int> element;
    mReadPointer->readBuffer(&element, 1);
    return element.mTime;
}

// An index outside the name list, negative ones included, gives an empty name instead of an access
// past the vector.
QString DigitalReader::getRmsRingbufferName(int i)
{
    const std::vector<QString> names = RmsLoggerNames::getLoggerNames(1);
    return i >= 0 && static_cast<std::size_t>(i) < names.size() ? names[static_cast<std::size_t>(i)] : QString();
}

DigitalXtqPointer DigitalReader::createXtq(unsigned n) { return std::make_shared<DigitalXtq>(n); }

unsigned DigitalReader::getSize(DigitalXtqPointer values) { return values != nullptr ? values->getNumberOfValues() : 0; }

} // namespace logger
