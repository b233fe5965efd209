#pragma once
// What a channel computes after queued calls to it were dropped (its thread
// was too far behind; DeliveryBacklog) misses those inputs, and says so: the
// first record each of its inputs takes after the drop carries kFlag, so
// that every value computed from it, and every interval it is part of, is
// flagged as the channel's other incomplete data are.
//
// The drop is announced in the channel's own thread by a queued call, ahead
// of everything sent after it; the marks live in that thread. Until the
// first drop of the process the check on each record is one load.

#include "QualityFlags.h"
#include "XtqInput.h"

#include <QObject>

#include <atomic>

namespace droppeddeliveries {

constexpr Quality kFlag = QualityFlags::ModuleInterval_Incomplete;

// Drops announced so far in the process.
extern std::atomic<unsigned int> gDrops;

// In the receiver's thread: queued calls to the receiver were dropped. Its
// inputs' next records are flagged, and a receiver with a slot
// deliveriesDropped() (one that keeps state across its inputs and restarts
// it as after any other gap) has it called.
void announce(QObject* receiver);

// In the receiver's thread: whether `input` takes its first record since
// the last drop of the receiver's calls (true once per input and drop).
bool firstSinceDrop(const QObject* receiver, const void* input);

// Called with the record an input of `receiver` has just taken. The
// producer's record is shared and never changed: a copy carries the flag.
template <typename XtqValueType, typename StatusType>
void flag(const QObject* receiver, XtqInput<XtqValueType, StatusType>& input)
{
    if (gDrops.load(std::memory_order_relaxed) == 0 || !input.mXtq || !firstSinceDrop(receiver, &input)) {
        return;
    }
    const auto& r = input.mXtq;
    auto flagged = Xtq<XtqValueType, StatusType>::create(r->getNumberOfValues(), r->getTimestamp());
    flagged->copy(r);
    StatusType status = r->getQuality();
    QualityFlags::setFlagWord(status, QualityFlags::flagWord(status) | kFlag);
    flagged->setQuality(status);
    input.mXtq = std::move(flagged);
}

} // namespace droppeddeliveries
