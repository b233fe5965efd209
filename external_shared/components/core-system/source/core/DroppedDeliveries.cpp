#include "DroppedDeliveries.h"

#include "ThreadMailbox.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace droppeddeliveries {

std::atomic<unsigned int> gDrops {0};

namespace {

// The drops of the receivers of this thread, and the drop each input last
// took a record after.
struct Marks
{
    std::map<const QObject*, unsigned int> drops;
    std::map<const void*, unsigned int> taken;
    // The slots whose own records were dropped, by receiver, until each
    // takes its next record.
    std::map<const QObject*, std::vector<QByteArray>> inputs;
};

Marks& marks()
{
    thread_local Marks m;
    return m;
}

} // namespace

void announce(QObject* receiver)
{
    ++marks().drops[receiver];
    gDrops.fetch_add(1, std::memory_order_relaxed);
    if (receiver->metaObject()->indexOfMethod("deliveriesDropped()") >= 0) {
        QMetaObject::invokeMethod(receiver, "deliveriesDropped", Qt::DirectConnection);
    }
}

void announceInput(QObject* receiver, const QByteArray& slotSignature)
{
    std::vector<QByteArray>& pending = marks().inputs[receiver];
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
    const auto it = m.inputs.find(receiver);
    if (it == m.inputs.end()) {
        return false;
    }
    std::vector<QByteArray>& pending = it->second;
    const auto slot = std::find(pending.begin(), pending.end(), QByteArray::fromRawData(slotSignature, int(qstrlen(slotSignature))));
    if (slot == pending.end()) {
        return false;
    }
    pending.erase(slot);
    if (pending.empty()) {
        m.inputs.erase(it);
    }
    return true;
}

bool firstSinceDrop(const QObject* receiver, const void* input)
{
    Marks& m = marks();
    if (m.drops.empty()) {
        return false;
    }
    const auto drop = m.drops.find(receiver);
    if (drop == m.drops.end()) {
        return false;
    }
    unsigned int& taken = m.taken[input];
    if (taken == drop->second) {
        return false;
    }
    taken = drop->second;
    return true;
}

} // namespace droppeddeliveries
