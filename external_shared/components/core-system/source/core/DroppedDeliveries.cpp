#include "DroppedDeliveries.h"

#include "ThreadMailbox.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace droppeddeliveries {

std::atomic<unsigned int> gDrops {0};

namespace {

// A receiver's mark, by its address: the weak reference tells a receiver
// made later at the same address (a channel made again) from the one the
// mark was made for, whose mark then no longer counts.
template <typename T>
struct Mark
{
    QPointer<QObject> receiver;
    T value {};
};

// The drops of the receivers of this thread (the number of the last one),
// and the drop each input last took a record after.
struct Marks
{
    // Numbers the drops of the thread, never twice: an input at the address
    // of a destroyed one took none of a later receiver's drops.
    unsigned long long lastDrop = 0;
    std::map<const QObject*, Mark<unsigned long long>> drops;
    std::map<const void*, unsigned long long> taken;
    // The slots whose own records were dropped, by receiver, until each
    // takes its next record.
    std::map<const QObject*, Mark<std::vector<QByteArray>>> inputs;
};

Marks& marks()
{
    thread_local Marks m;
    return m;
}

// The receiver's mark; none (and a stale one forgotten) when the mark
// found was made for an object since destroyed.
template <typename T>
Mark<T>* findMark(std::map<const QObject*, Mark<T>>& map, const QObject* receiver)
{
    const auto it = map.find(receiver);
    if (it == map.end()) {
        return nullptr;
    }
    if (it->second.receiver.isNull()) {
        map.erase(it);
        return nullptr;
    }
    return &it->second;
}

template <typename T>
Mark<T>& markOf(std::map<const QObject*, Mark<T>>& map, QObject* receiver)
{
    Mark<T>* found = findMark(map, receiver);
    return found != nullptr ? *found : map[receiver] = Mark<T> {receiver, T {}};
}

} // namespace

void announce(QObject* receiver)
{
    Marks& m = marks();
    markOf(m.drops, receiver).value = ++m.lastDrop;
    gDrops.fetch_add(1, std::memory_order_relaxed);
    if (receiver->metaObject()->indexOfMethod("deliveriesDropped()") >= 0) {
        QMetaObject::invokeMethod(receiver, "deliveriesDropped", Qt::DirectConnection);
    }
}

void announceInput(QObject* receiver, const QByteArray& slotSignature)
{
    std::vector<QByteArray>& pending = markOf(marks().inputs, receiver).value;
    const QByteArray normalized = QMetaObject::normalizedSignature(slotSignature.constData());
    if (std::find(pending.begin(), pending.end(), normalized) == pending.end()) {
        pending.push_back(normalized);
    }
    gDrops.fetch_add(1, std::memory_order_relaxed);
}

void announceLater(QObject* receiver)
{
    threadmailbox::post(
        receiver->thread(), receiver, [](QObject* r, void*, const std::shared_ptr<void>&) { announce(r); }, nullptr,
        nullptr);
}

void announceInputLater(QObject* receiver, const QByteArray& slotSignature)
{
    threadmailbox::post(
        receiver->thread(), receiver,
        [](QObject* r, void*, const std::shared_ptr<void>& signature) {
            announceInput(r, *static_cast<const QByteArray*>(signature.get()));
        },
        nullptr, std::make_shared<QByteArray>(slotSignature));
}

bool firstSinceInputDrop(const QObject* receiver, const char* slotSignature)
{
    Marks& m = marks();
    if (m.inputs.empty()) {
        return false;
    }
    Mark<std::vector<QByteArray>>* mark = findMark(m.inputs, receiver);
    if (mark == nullptr) {
        return false;
    }
    std::vector<QByteArray>& pending = mark->value;
    const auto slot = std::find(pending.begin(), pending.end(), QByteArray::fromRawData(slotSignature, int(qstrlen(slotSignature))));
    if (slot == pending.end()) {
        return false;
    }
    pending.erase(slot);
    if (pending.empty()) {
        m.inputs.erase(receiver);
    }
    return true;
}

bool firstSinceDrop(const QObject* receiver, const void* input)
{
    Marks& m = marks();
    if (m.drops.empty()) {
        return false;
    }
    const Mark<unsigned long long>* drop = findMark(m.drops, receiver);
    if (drop == nullptr) {
        return false;
    }
    unsigned long long& taken = m.taken[input];
    if (taken >= drop->value) {
        return false;
    }
    taken = drop->value;
    return true;
}

} // namespace droppeddeliveries
