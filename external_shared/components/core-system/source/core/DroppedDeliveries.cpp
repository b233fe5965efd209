#include "DroppedDeliveries.h"

#include <QMetaObject>

#include <map>

namespace droppeddeliveries {

std::atomic<unsigned int> gDrops {0};

namespace {

// The drops of the receivers of this thread, and the drop each input last
// took a record after.
struct Marks
{
    std::map<const QObject*, unsigned int> drops;
    std::map<const void*, unsigned int> taken;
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
