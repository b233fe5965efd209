#pragma once
// A run of non-finite source values of a meter (an infinite or NaN power):
// such a value is invalid, its step is skipped and the register kept. The
// meter logs the run once when it starts and once, with its count, when a
// finite value ends it.

#include <TrackObject.h>

#include <QByteArray>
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
    // see() with the two reports of a run on the owner's logger; what names
    // the values ("source value", "quadrant power"). True: skip the step.
    bool skip(bool finite, const log4cxx::LoggerPtr& logger, const QByteArray& owner, const char* what)
    {
        switch (see(finite)) {
        case Event::Started:
            TRACK_LOG_WARN(logger, owner.constData() << ": non-finite " << what
                                                     << " skipped, the register is kept (until finite values come)");
            break;
        case Event::Ended:
            TRACK_LOG_WARN(logger, owner.constData() << ": finite " << what << " again; " << mEnded
                                                     << " records with non-finite ones were skipped");
            break;
        case Event::None:
            break;
        }
        return skipped();
    }
    // The length of the run that ended last.
    quint64 endedCount() const { return mEnded; }

private:
    quint64 mCount = 0;
    quint64 mEnded = 0;
};
