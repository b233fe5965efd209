#pragma once
// A run of non-finite source values of a meter (an infinite or NaN power):
// such a value is invalid, its step is skipped and the register kept. The
// meter logs the run once when it starts and once, with its count, when a
// finite value ends it.

#include <QtGlobal>

class NonFiniteRun
{
public:
    enum class Event
    {
        None,
        Started, // the first non-finite value of a run
        Ended,   // the first finite value after a run of count()
    };

    // One source record; skipped() tells whether its step is skipped.
    Event see(bool finite)
    {
        if (!finite) {
            ++mCount;
            return mCount == 1 ? Event::Started : Event::None;
        }
        if (mCount == 0) {
            return Event::None;
        }
        mEnded = mCount;
        mCount = 0;
        return Event::Ended;
    }
    bool skipped() const { return mCount > 0; }
    // The length of the run that ended last.
    quint64 endedCount() const { return mEnded; }

private:
    quint64 mCount = 0;
    quint64 mEnded = 0;
};
