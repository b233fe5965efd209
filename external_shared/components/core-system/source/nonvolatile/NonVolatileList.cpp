/*
 * Keeps one process-wide list of records and writes them out together, either those flagged as
 * changed or all but the ones a caller skips. It holds plain pointers and deletes none of them, so
 * a record has to be removed before it is destroyed. One non-recursive mutex guards the list and
 * stays held during the writes, so nothing called from them may come back into this list.
 */
#include "NonVolatileList.h"

#include "NonVolatileBase.h"

#include <algorithm>

NonVolatileList* NonVolatileList::getInstance()
{
    // Created on first use and never deleted, so records destroyed late in program exit can still
    // call it.
    static NonVolatileList* const instance = new NonVolatileList();
    return instance;
}

NonVolatileList::NonVolatileList() : TrackObject("NonVolatileList") {}

NonVolatileList::~NonVolatileList()
{
    stop();
}

void NonVolatileList::addNonvolatile(NonVolatileBase* record)
{
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // A record added twice keeps one entry, so a flush writes it once.
    if (std::find(mRecords.begin(), mRecords.end(), record) == mRecords.end()) {
        mRecords.push_back(record);
    }
}

void NonVolatileList::removeNonvolatile(NonVolatileBase* record)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.erase(std::remove(mRecords.begin(), mRecords.end(), record), mRecords.end());
}

void NonVolatileList::writeChangedDataItems()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (NonVolatileBase* record : mRecords) {
        if (record != nullptr && record->getChangedFlag()) {
            // Cleared before the write, so that a change flagged while the write runs is not wiped
            // out here.
            record->setChangedFlag(false);
            record->writeParameters();
        }
    }
}

QStringList NonVolatileList::writeAll(const std::function<bool(const NonVolatileBase&)>& skip)
{
    QStringList skipped;
    std::lock_guard<std::mutex> lock(mMutex);
    for (NonVolatileBase* record : mRecords) {
        if (record == nullptr) {
            continue;
        }
        // An empty function skips nothing.
        if (skip && skip(*record)) {
            skipped << (record->mChannelFullName != nullptr ? QString::fromLatin1(*record->mChannelFullName)
                                                            : QString::fromLatin1(record->getRegion().className));
            continue;
        }
        record->writeForFlush();
    }
    // The skipped records are passed on here as well.
    NonVolatileBase::completeDirectory(mRecords);
    return skipped;
}

bool NonVolatileList::completeDirectory()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return NonVolatileBase::completeDirectory(mRecords);
}

void NonVolatileList::stop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
}

int NonVolatileList::count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mRecords.size());
}
