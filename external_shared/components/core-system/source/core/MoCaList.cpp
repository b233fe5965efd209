/*
 * Keeps items in the order they were added, passes calls on to each of them and deletes them when
 * it is destroyed. Null entries are skipped.
 */
#include "MoCaList.h"

#include "MoCaItem.h"

MoCaList::MoCaList(QObject* parent) : QObject(parent), TrackObject("MoCaList") {}

MoCaList::~MoCaList()
{
    // Take the items out first: an item's destructor must not find itself
    // in a list that is being torn down.
    const QList<MoCaItem*> items = mItems;
    mItems.clear();
    for (MoCaItem* item : items) {
        delete item;
    }
}

void MoCaList::AddItem(MoCaItem* item)
{
    mItems.append(item);
}

// Only forgets the pointers and deletes nothing, unlike the destructor; the items then need
// another owner.
void MoCaList::ClearItems()
{
    mItems.clear();
}

MoCaItem* MoCaList::getItem(int index) const
{
    if (index < 0 || index >= mItems.size()) {
        return nullptr;
    }
    return mItems.at(index);
}

// Compares exactly; among items of the same name the first one added is found.
MoCaItem* MoCaList::GetItemByName(const QString& name) const
{
    for (MoCaItem* item : mItems) {
        if (item != nullptr && QString::fromUtf8(item->getName()) == name) {
            return item;
        }
    }
    return nullptr;
}

// Goes on after a failure, so each failing item is logged and the others are still configured. An
// empty list gives true.
bool MoCaList::configure()
{
    bool ok = true;
    for (MoCaItem* item : mItems) {
        if (item == nullptr) {
            continue;
        }
        const QByteArray name = item->getName();
        if (!item->configure()) {
            TRACK_ERROR("Module '" << name << "' configure failed");
            ok = false;
        }
    }
    return ok;
}

void MoCaList::setGlobalConfigChangedFlag()
{
    for (MoCaItem* item : mItems) {
        if (item != nullptr) {
            item->setGlobalConfigChangedFlag();
        }
    }
}

void MoCaList::checkModuleConfigChanged()
{
    for (MoCaItem* item : mItems) {
        if (item != nullptr) {
            item->checkConfigChanged();
        }
    }
}

void MoCaList::stop()
{
    for (MoCaItem* item : mItems) {
        if (item != nullptr) {
            item->stop();
        }
    }
}
