#pragma once
// A fixed-size history of value records of one kind. The entry objects are
// made once; inserting moves only their contents (timestamp, quality and
// values) from entry to entry.

#include "TrackObject.h"
#include "Xtq.h"

#include <memory>
#include <vector>

template <typename XtqValueType, typename StatusType>
class XtqArray
{
public:
    typedef Xtq<XtqValueType, StatusType> Record;
    typedef std::shared_ptr<Record> RecordPointer;

    // numberOfEntries records of numberOfValues values each, time 0,
    // quality Ok. A negative number of entries gives none.
    XtqArray(int numberOfEntries, quint32 numberOfValues) : mNumberOfEntries(numberOfEntries > 0 ? numberOfEntries : 0)
    {
        mEntries.reserve(static_cast<size_t>(mNumberOfEntries));
        for (int i = 0; i < mNumberOfEntries; ++i) {
            mEntries.push_back(std::make_shared<Record>(numberOfValues, 0L, 0L, QualityFlags::Ok));
        }
    }
    virtual ~XtqArray() { reset(); }

    XtqArray(const XtqArray&) = delete;
    XtqArray& operator=(const XtqArray&) = delete;

    // Moves the contents of the entries position .. n-2 one place towards the
    // end (the last entry's content is lost) and copies the record's content
    // into the entry at position; a position at or beyond n-1 only replaces
    // the last entry's content. Every entry and the record must have the same
    // number of values. An empty record is logged and ignored.
    void insertValue(const RecordPointer& record, quint32 position)
    {
        if (!record) {
            TRACK_LOG_ERROR(TrackObject::defaultLogger(), "insertValue without a record.");
            return;
        }
        if (mNumberOfEntries == 0) {
            return;
        }
        const quint32 last = static_cast<quint32>(mNumberOfEntries - 1);
        if (position > last) {
            position = last;
        }
        for (quint32 i = last; i > position; --i) {
            mEntries[i]->copy(mEntries[i - 1]);
        }
        mEntries[position]->copy(record);
    }

    int getNumberOfEntries() const { return mNumberOfEntries; }
    // The entry at index; an empty pointer outside 0 .. n-1.
    RecordPointer getEntry(int index) const
    {
        return index >= 0 && index < mNumberOfEntries ? mEntries[static_cast<size_t>(index)] : RecordPointer();
    }

    // Releases every entry and the array.
    void reset()
    {
        mEntries.clear();
        mEntries.shrink_to_fit();
        mNumberOfEntries = 0;
    }

private:
    int mNumberOfEntries;
    std::vector<RecordPointer> mEntries;
};
