#pragma once
// The list of every persistent record alive in the process. Records put
// themselves in at construction and take themselves out at destruction, so
// the core system's stop can write what changed since the owners' last
// writes (writeAll); nothing else writes a record on its own.

#include "TrackObject.h"

#include <QStringList>

#include <functional>

#include <mutex>
#include <vector>

class NonVolatileBase;

class NonVolatileList : public TrackObject
{
public:
    // The one list of the process (never destroyed: records may outlive
    // every other static object).
    static NonVolatileList* getInstance();

    // Appends a record (null is ignored; a record already listed is not added twice).
    void addNonvolatile(NonVolatileBase* record);
    // Takes a record out; nothing when it is not listed.
    void removeNonvolatile(NonVolatileBase* record);

    // For each listed record whose changed flag is set: clears the flag and
    // writes the record (which writes only a changed image).
    void writeChangedDataItems();
    // The flush at stop: asks every listed record to write; a record writes
    // only when its image differs from the one last written. Records that
    // were never read nor written keep the FRAM's bytes. Call it once the
    // owners' threads have stopped changing their records: a record for
    // which skip answers true is left alone. Returns the owners (channel
    // full names, or class names) of the records left.
    QStringList writeAll(const std::function<bool(const NonVolatileBase&)>& skip = {});
    // Writes the record directory when the FRAM has none yet (an FRAM of an
    // earlier version), every listed record getting its entry first (see
    // NonVolatileBase::completeDirectory); the core system calls it once
    // the modules are initialised, writeAll at the end. True when the FRAM
    // has the directory.
    bool completeDirectory();

    void start() {}
    // Empties the list.
    void stop();

    int count() const;

    NonVolatileList(const NonVolatileList&) = delete;
    NonVolatileList& operator=(const NonVolatileList&) = delete;

private:
    NonVolatileList();
    ~NonVolatileList() override;

    // Held while a record is written, so that a record's destruction waits
    // for a flush that writes it.
    mutable std::mutex mMutex;
    std::vector<NonVolatileBase*> mRecords;
};
