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
//
// A drop of one input's own records (the input was re-wired while records
// from its old source waited) flags that input's next record only: the
// channel's other inputs lost nothing.
//
// A mark belongs to the receiver it was made for: a receiver made later at
// the same address (a channel made again) takes over none.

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

// In the receiver's thread: the records waiting for the receiver's slot of
// that signature were dropped; the next record that slot takes is flagged.
void announceInput(QObject* receiver, const QByteArray& slotSignature);

// From any thread: announce() or announceInput() in the receiver's thread,
// after what was sent to it before and ahead of what is sent after.
void announceLater(QObject* receiver);
void announceInputLater(QObject* receiver, const QByteArray& slotSignature);

// In the receiver's thread: whether `input` takes its first record since
// the last drop of the receiver's calls (true once per input and drop).
bool firstSinceDrop(const QObject* receiver, const void* input);

// In the receiver's thread: whether a drop of the slot's own records was
// announced since its last record (true once per drop).
bool firstSinceInputDrop(const QObject* receiver, const char* slotSignature);

// Whether the record an input (of the slot of that signature, when given)
// has just taken is the first since a drop it missed.
inline bool missed(const QObject* receiver, const void* input, const char* slotSignature)
{
    if (gDrops.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    // Both marks are taken: each counts once.
    const bool all = firstSinceDrop(receiver, input);
    const bool own = slotSignature != nullptr && firstSinceInputDrop(receiver, slotSignature);
    return all || own;
}

// Called with the record an input of `receiver` has just taken. The
// producer's record is shared and never changed: a copy carries the flag.
template <typename XtqValueType, typename StatusType>
void flag(const QObject* receiver, XtqInput<XtqValueType, StatusType>& input, const char* slotSignature = nullptr)
{
    if (gDrops.load(std::memory_order_relaxed) == 0 || !input.mXtq || !missed(receiver, &input, slotSignature)) {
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

// An input that keeps a record of its own (a copy of each one it takes):
// the copy carries the flag.
template <typename Held>
void flagHeld(const QObject* receiver, Held& held, const char* slotSignature)
{
    if (missed(receiver, &held, slotSignature)) {
        held.setQuality(held.getQuality() | kFlag);
    }
}

} // namespace droppeddeliveries
