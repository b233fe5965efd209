#pragma once
// Rate limit for reports of an I/O failure that may repeat many times a
// second (a write refused by a driver, a change device that has gone): the
// first failure of a run is reported in full, later ones are counted and
// summed up at most once a minute, and the end of a run gives the count of
// those not yet summed up.

#include <QtGlobal>

class FailureSummary
{
public:
    enum class Action {
        Report,    // the first failure of a run: report it in full
        Summarize, // a minute has passed: report the count (suppressed())
        Quiet,     // counted, nothing to report now
    };

    static constexpr qint64 kPeriodSeconds = 60;

    // One failure at now (seconds of any steady count).
    Action failed(qint64 now)
    {
        if (!mInRun) {
            mInRun = true;
            mLastReport = now;
            mSuppressed = 0;
            return Action::Report;
        }
        ++mSuppressed;
        if (now - mLastReport >= kPeriodSeconds) {
            mSummed = mSuppressed;
            mSuppressed = 0;
            mLastReport = now;
            return Action::Summarize;
        }
        return Action::Quiet;
    }

    // The failures counted since the last report, handed out by the last
    // Summarize.
    quint64 summed() const { return mSummed; }

    // A success ends the run; answers the failures counted and not yet
    // reported (0: nothing to say).
    quint64 succeeded()
    {
        const quint64 left = mSuppressed;
        mInRun = false;
        mSuppressed = 0;
        return left;
    }

    bool inRun() const { return mInRun; }

private:
    bool mInRun = false;
    qint64 mLastReport = 0;
    quint64 mSuppressed = 0;
    quint64 mSummed = 0;
};
