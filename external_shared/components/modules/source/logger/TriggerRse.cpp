/*
 * Judges a voltage dip by the H2 values of the three phases, read from ring buffers, and sorts it
 * into true, false or unknown. For each phase, setStartIndex sets the start and marks it running,
 * preTriggerPhase then catches up on the values before the trigger, and triggerPhases takes one
 * more value per step. setEndIndex fixes where the phase stops, and checkRunning stops it there.
 * All of them share the RsePhase entries, whose above-limit counts calculateRseTriggerType finally
 * evaluates. Without initialize there are no readers, and a phase then neither runs nor counts.
 */
#include "TriggerRse.h"

#include "TriggerRmsOutput.h"

#include <RB_ReadPointer.h>

#include <cstdio>

using namespace TriggerStates;

namespace logger {

namespace {

// The position here is the reader slot. The phase logic uses slots 0 to 2 only; the other three
// are opened as well and can be reached through getReadPointer.
const char* const kH2Names[TriggerRse::NumReaders] = {"H2_U1N", "H2_U2N", "H2_U3N", "H2_U12", "H2_U23", "H2_U31"};

// [time order 0..5][phase][source index]; orders 6..8 use row 0.
const int kPreTrigger[6][3][3] = {
    {{-2, -1, -1}, {-2, -2, -2}, {-2, -1, -2}},
    {{-2, -1, -1}, {-2, -2, -1}, {-2, -2, -2}},
    {{-2, -2, -1}, {-1, -2, -1}, {-2, -2, -2}},
    {{-2, -2, -2}, {-1, -2, -1}, {-1, -2, -2}},
    {{-2, -2, -2}, {-1, -2, -2}, {-1, -1, -2}},
    {{-2, -1, -2}, {-2, -2, -2}, {-1, -1, -2}},
};

// Same layout as kPreTrigger. The entries there reach 1 or 2 positions back from the trigger,
// these reach 2 or 3 positions ahead.
const int kPostTrigger[6][3][3] = {
    {{3, 3, 3}, {2, 3, 2}, {2, 3, 3}},
    {{3, 3, 3}, {2, 3, 3}, {2, 2, 3}},
    {{3, 2, 3}, {3, 3, 3}, {2, 2, 3}},
    {{3, 2, 2}, {3, 3, 3}, {3, 2, 3}},
    {{3, 2, 2}, {3, 3, 2}, {3, 3, 3}},
    {{3, 3, 2}, {2, 3, 2}, {3, 3, 3}},
};

// Keeps the table access in bounds: any order outside 0 to 5, negative ones included, reads row 0.
int tableRow(RmsTimeOrder order) { return order >= 0 && order < 6 ? order : 0; }

} // namespace

TriggerRse::TriggerRse() : mBufferList(QStringLiteral("RingbufferList")) { clearStates(); }

// The readers are not copied, because each object deletes its own in the destructor. A copy needs
// its own initialize before it can read values.
TriggerRse::TriggerRse(const TriggerRse& other)
    : mBufferList(QStringLiteral("RingbufferList")),
      mLimit(other.mLimit),
      mRseTriggerResult(other.mRseTriggerResult),
      mDebugEnabled(other.mDebugEnabled)
{
    for (int i = 0; i < NumPhases; ++i) {
        mPhase[i] = other.mPhase[i];
    }
}

TriggerRse::~TriggerRse() { closeReadPointers(); }

bool TriggerRse::initialize()
{
    closeReadPointers();
    return createReadPointers();
}

// Stops at the first ring that cannot be opened. Readers opened before it stay in their slots
// until closeReadPointers releases them.
bool TriggerRse::createReadPointers()
{
    for (int k = 0; k < NumReaders; ++k) {
        if (mH2Reader[k] == nullptr) {
            mH2Reader[k] = mBufferList.createReadPointer(QString::fromLatin1(kH2Names[k]), RingSize, 0);
        }
        if (mH2Reader[k] == nullptr) {
            return false;
        }
    }
    return true;
}

void TriggerRse::closeReadPointers()
{
    for (RB_ReadPointer<DataXtq<float>>*& reader : mH2Reader) {
        mBufferList.deleteReadPointer(reader);
    }
}

// Limit, debug switch and readers survive, so the object can go on with the next dip without
// initialize.
void TriggerRse::clearStates()
{
    for (RsePhase& p : mPhase) {
        p = RsePhase {};
    }
    mRseTriggerResult = TriggerType::Dip;
}

bool TriggerRse::isRunning() const { return mPhase[0].mRunning || mPhase[1].mRunning || mPhase[2].mRunning; }

bool TriggerRse::isPhaseRunning(int phase) const { return validPhase(phase) && mPhase[phase].mRunning; }

int TriggerRse::getAboveLimitCount(int phase) const { return validPhase(phase) ? mPhase[phase].mAboveLimitCount : 0; }

const RsePhase* TriggerRse::getPhase(int phase) const { return validPhase(phase) ? &mPhase[phase] : nullptr; }

// Picks the table column. The match is exact, so U1, U12 and any combination of several sources
// use column 0.
int TriggerRse::getSourceIndex(EnumPqEventSource source)
{
    switch (source) {
    case PqEventSource::U2:
    case PqEventSource::U23:
        return 1;
    case PqEventSource::U3:
    case PqEventSource::U31:
        return 2;
    default:
        return 0;
    }
}

// For example, order 2, phase 1 and source U23 select row 2, phase 1, column 1, which gives -2. An
// invalid phase gives 0, a value the table itself does not contain.
int TriggerRse::getPreTriggerValue(RmsTimeOrder order, int phase, EnumPqEventSource source)
{
    if (!validPhase(phase)) {
        return 0;
    }
    return kPreTrigger[tableRow(order)][phase][getSourceIndex(source)];
}

int TriggerRse::getPostTriggerValue(RmsTimeOrder order, int phase, EnumPqEventSource source)
{
    if (!validPhase(phase)) {
        return 0;
    }
    return kPostTrigger[tableRow(order)][phase][getSourceIndex(source)];
}

// The sum may be negative, such as 0 - 2 near the start of the ring, hence the signed 64-bit
// parameter. Without a reader the nominal RingSize is used.
int TriggerRse::wrapIndex(int phase, long long index) const
{
    const RB_ReadPointer<DataXtq<float>>* reader = getRingbuffer(phase);
    const int size = reader != nullptr ? reader->size() : RingSize;
    return rbdetail::wrap(index, size);
}

// Starts the count of one phase afresh. The result goes back to Dip even when the phase is
// invalid.
void TriggerRse::setStartIndex(unsigned ringIndex, RmsTimeOrder order, int phase, EnumPqEventSource source)
{
    mRseTriggerResult = TriggerType::Dip;
    if (!validPhase(phase)) {
        return;
    }
    RsePhase& p = mPhase[phase];
    p.mStartIndex = getStartIndex(ringIndex, order, phase, source);
    // Without its ring the phase has nothing to count.
    p.mRunning = getRingbuffer(phase) != nullptr;
    p.mAboveLimitCount = 0;
}

int TriggerRse::getStartIndex(unsigned ringIndex, RmsTimeOrder order, int phase, EnumPqEventSource source)
{
    if (!validPhase(phase)) {
        return 0;
    }
    const int offset = getPreTriggerValue(order, phase, source);
    // Counts the values from the start up to and including the trigger position: offset -2 gives
    // 3. With ring index 10 these are positions 8, 9 and 10, so a triggerPhase call for 10 would
    // count that value twice.
    mPhase[phase].mPreTriggerCount = 1 - offset;
    return wrapIndex(phase, static_cast<long long>(ringIndex) + offset);
}

void TriggerRse::setEndIndex(unsigned ringIndex, RmsTimeOrder order, int phase, EnumPqEventSource source)
{
    if (!validPhase(phase)) {
        return;
    }
    mPhase[phase].mEndIndex = getEndIndex(ringIndex, order, phase, source);
}

// Also stores the end, so calling it moves the stop position of the phase. With ring index 10 and
// an offset of 3 the phase ends at 13.
int TriggerRse::getEndIndex(unsigned ringIndex, RmsTimeOrder order, int phase, EnumPqEventSource source)
{
    if (!validPhase(phase)) {
        return 0;
    }
    const int index = wrapIndex(phase, static_cast<long long>(ringIndex) + getPostTriggerValue(order, phase, source));
    mPhase[phase].mEndIndex = index;
    return index;
}

void TriggerRse::preTriggerPhase(int phase)
{
    RB_ReadPointer<DataXtq<float>>* reader = getRingbuffer(phase);
    // getRingbuffer gives null for an invalid phase, so the reader test must stay first: it guards
    // the access to mPhase.
    if (reader == nullptr || !mPhase[phase].mRunning) {
        return;
    }
    RsePhase& p = mPhase[phase];
    reader->setPos(p.mStartIndex);
    // The count runs down to 0, so a second call reads nothing until setStartIndex sets it again.
    // The debug line is printed before checkLimit and shows the count without the current value.
    while (p.mPreTriggerCount > 0) {
        p.mH2 = readValue(reader);
        debugRmsValue(phase, 0.0f, Start);
        checkLimit(phase);
        --p.mPreTriggerCount;
    }
}

void TriggerRse::triggerPhase(unsigned ringIndex, unsigned phase)
{
    if (phase >= static_cast<unsigned>(NumPhases)) {
        return;
    }
    RsePhase& p = mPhase[phase];
    // Cleared before the running test, so getH2Value reports 0 for a phase that is not running
    // instead of its last value.
    p.mH2.mValue = 0.0f;
    RB_ReadPointer<DataXtq<float>>* reader = getRingbuffer(static_cast<int>(phase));
    if (!p.mRunning || reader == nullptr) {
        return;
    }
    reader->setPos(static_cast<int>(ringIndex));
    p.mH2 = *reader->current();
    checkLimit(static_cast<int>(phase));
}

void TriggerRse::triggerPhases(unsigned ringIndex)
{
    for (unsigned k = 0; k < static_cast<unsigned>(NumPhases); ++k) {
        triggerPhase(ringIndex, k);
    }
}

void TriggerRse::checkRunning(int ringIndex)
{
    for (RsePhase& p : mPhase) {
        // Tests for equality because ring indexes wrap and have no lasting order, so this must be
        // called for every position. Called after triggerPhases for the same index, it lets the
        // end value still count.
        if (p.mEndIndex == ringIndex) {
            p.mRunning = false;
        }
    }
}

void TriggerRse::checkLimit(int phase)
{
    if (!validPhase(phase)) {
        return;
    }
    RsePhase& p = mPhase[phase];
    if (p.mH2.mValue > mLimit) {
        // A run must reach AboveLimitRun without a break: a value at or below the limit sets a
        // shorter run back to 0. Once reached, the mark stays until the phase is started again or
        // the states are cleared.
        ++p.mAboveLimitCount;
    } else if (p.mAboveLimitCount > 0 && p.mAboveLimitCount < AboveLimitRun) {
        p.mAboveLimitCount = 0;
    }
}

// All three phases marked means a false dip, none a true one, one or two leave it unknown. A phase
// started without its ring stays at 0, so the result cannot be a false dip then.
EnumTriggerType TriggerRse::calculateRseTriggerType() const
{
    int marked = 0;
    for (const RsePhase& p : mPhase) {
        if (p.mAboveLimitCount >= AboveLimitRun) {
            ++marked;
        }
    }
    if (marked == NumPhases) {
        return TriggerType::FalseDip;
    }
    if (marked == 0) {
        return TriggerType::TrueDip;
    }
    return TriggerType::UnknownDip;
}

// Works whether or not the phase is running and leaves its count alone. The VoltageEvent flag is
// removed from the copy only, not from the entry in the ring; the copy is also what getH2Value
// returns next.
DataXtq<float> TriggerRse::readH2Value(unsigned ringIndex, unsigned phase)
{
    RB_ReadPointer<DataXtq<float>>* reader = getRingbuffer(static_cast<int>(phase));
    if (reader == nullptr) {
        return DataXtq<float> {};
    }
    reader->setPos(static_cast<int>(ringIndex));
    DataXtq<float> e = *reader->current();
    e.mQuality &= ~QualityFlags::VoltageEvent;
    mPhase[phase].mH2 = e;
    return e;
}

float TriggerRse::getH2Value(int phase) const { return validPhase(phase) ? mPhase[phase].mH2.mValue : 0.0f; }

DataXtq<float> TriggerRse::readValue(RB_ReadPointer<DataXtq<float>>* reader)
{
    if (reader == nullptr) {
        return DataXtq<float> {};
    }
    // Copied before the reader moves on, so the caller gets the entry at the old position.
    const DataXtq<float> e = *reader->current();
    reader->advance();
    return e;
}

RB_ReadPointer<DataXtq<float>>* TriggerRse::getRingbuffer(int phase) const
{
    return validPhase(phase) ? mH2Reader[phase] : nullptr;
}

RingbufferPointerInterface* TriggerRse::getReadPointer(int slot) const
{
    return slot >= 0 && slot < NumReaders ? mH2Reader[slot] : nullptr;
}

QString TriggerRse::getDebugLine(int phase, float value, TriggerState state) const
{
    if (!validPhase(phase)) {
        return QString();
    }
    const RsePhase& p = mPhase[phase];
    char time[32];
    // Only the last three digits of the seconds are shown, followed by milliseconds: 12345.678 s
    // appears as 345.678.
    std::snprintf(time, sizeof time, "%3d.%03d", static_cast<int>(p.mH2.mTime.tv_sec % 1000),
                  static_cast<int>(p.mH2.mTime.tv_nsec / 1000000));
    char line[200];
    std::snprintf(line, sizeof line, " Rse: [%2d] t=%7s, Cnt=%3d, U1=%3g, H2=%g, State=%s, Run=%s, ", phase, time,
                  p.mAboveLimitCount, static_cast<double>(value), static_cast<double>(p.mH2.mValue),
                  TriggerRmsOutput::getTriggerStateString(state).toLatin1().constData(), p.mRunning ? "T" : "F");
    return QString::fromLatin1(line);
}

void TriggerRse::debugRmsValue(int phase, float value, TriggerState state) const
{
    if (!mDebugEnabled) {
        return;
    }
    std::printf("%s\n", getDebugLine(phase, value, state).toLatin1().constData());
}

void TriggerRse::debugRmsValues(float u1, float u2, float u3, TriggerState state) const
{
    debugRmsValue(0, u1, state);
    debugRmsValue(1, u2, state);
    debugRmsValue(2, u3, state);
}

} // namespace logger
