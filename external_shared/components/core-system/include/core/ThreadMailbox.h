#pragma once
// Deliveries between module threads that allocate nothing in steady state.
//
// A queued call of Qt allocates its event and a copy of each argument for
// every record and receiver. Here a record sent to a receiver of another
// thread goes into that thread's mailbox instead: a ring of entries made
// once, each holding the receiver, its slot and a copy of the argument
// (a shared pointer: a reference, not a copy of the record). The thread's
// event loop is woken by one posted event (made in place, PostedWake) only
// when its mailbox goes from empty to non-empty, and the thread then
// delivers every entry in the order they came, in its own thread, as Qt's
// queued calls did. A receiver in the sender's thread is called at once.
//
// A full ring grows (doubled, in order, nothing lost) and keeps its size:
// only a thread that falls further behind than ever before costs an
// allocation. The backlog's bound (DeliveryBacklog::dropBeyond) limits how
// far that goes.
//
// Calls (a function with a context) go through the same mailbox, so that
// they run after the records sent to the thread before them: the backlog's
// pings, the drop announcements and the calls a configuration hands to a
// channel's thread. A record rides a wake-up already queued, so that it
// could overtake a queued call of Qt's own posted to the thread after that
// wake-up: what must keep its order with the records goes through here.

#include <QObject>
#include <QThread>

#include <cstddef>
#include <memory>

namespace threadmailbox {

// Connects the sender's signal (method index) to the receiver's slot
// (method index) through the receiver thread's mailbox. False, and nothing
// connected, when the slot takes more than one argument, its argument's
// type is not registered or is too large for an entry, or the signal's
// arguments do not fit the slot's.
bool connect(QObject* sender, int signalIndex, QObject* receiver, int slotIndex);

// Undoes every such connection of the signal to the slot; whether there
// was one.
bool disconnect(QObject* sender, int signalIndex, QObject* receiver, int slotIndex);

// Whether the receiver has a connection of this kind (made and not ended
// by its destruction).
bool isReceiver(const QObject* receiver);

using Call = void (*)(QObject* receiver, void* data, const std::shared_ptr<void>& context);

// Runs call(receiver, data, context) in the thread's event loop after the
// entries already in its mailbox (made at first use). A call that never
// runs (dropped, its receiver destroyed, its thread gone) has
// dropped(receiver, data, context) run instead, in the thread that let it
// go, when given. The receiver's destruction drops what was posted to it.
void post(QThread* thread, QObject* receiver, Call call, void* data, std::shared_ptr<void> context,
          Call dropped = nullptr);

// Drops what waits for the receiver in every mailbox: its records, and
// with `calls` the calls posted to it too; how many. The wake-ups already
// queued stay (one that finds nothing delivers nothing).
std::size_t dropFor(const QObject* receiver, bool calls);

// Drops the records waiting for one slot (method index) of the receiver,
// nothing else; how many.
std::size_t dropRecordsFor(const QObject* receiver, int slotIndex);

// Events posted to the object by Qt's own queued calls and posts (not
// through a mailbox) that its thread has not taken yet. Read without
// Qt's lock: a count seen as 0 after a post that happened before the read
// means the object's thread has taken that event.
int qtPostedEvents(const QObject* object);

// True when the thread's mailbox holds nothing, has no wake-up queued and
// is not being delivered (false for a thread without a mailbox).
bool isIdle(QThread* thread);

struct Counts
{
    std::size_t waiting = 0;  // entries not yet delivered
    std::size_t capacity = 0; // entries the ring holds without growing
    unsigned long long grown = 0;
    unsigned long long wakes = 0; // posted wake-ups
};
// The thread's mailbox, if it has one.
Counts countsOf(QThread* thread);

} // namespace threadmailbox
