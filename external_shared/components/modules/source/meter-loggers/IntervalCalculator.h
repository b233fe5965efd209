#pragma once
// When a timer-driven logger closes a logging interval: the interval rule
// (millisecond to month, anchored at an hour of day, a weekday, a day of
// month), the reference time of the current interval, the next log time
// computed from them, the time of the previous input or timer run (for the
// clock-change test), and the library's interval timer bound to the logger.
//
// Minute and hour boundaries are taken in UTC; day, week and month
// boundaries are wall-clock times on local dates (the C library's local
// time, which follows TZ like Qt's), found by date arithmetic and converted
// to UTC once, so a change of the zone's offset moves no boundary off its
// hour. A next boundary always lies after its reference. A monthly
// boundary lies on the rule's day of each month, or on the month's last day
// where the month is shorter (32: always the last day). Local times follow
// the zone as it is set now (LocalZone.h): a boundary computed in a zone
// that has been changed since is computed again (followZoneChange). The
// owner calls the calculator under its own mutex or in its own thread only.

#include <LoggerTimer.h>

#include <QByteArray>
#include <QDateTime>

#include <cstdint>
#include <ctime>

class LoggerBase;

namespace logger {

enum EnumActionFrequency : std::int32_t
{
    ActionMillisecond = 0,
    ActionSecond = 1,
    ActionMinute = 2,
    ActionHour = 3,
    ActionDay = 4,
    ActionWeek = 5,
    ActionMonth = 6,
};

struct IntervalInfos
{
    std::int32_t frequency = 0;
    std::int32_t hour = 0;
    std::int32_t dayOfWeek = 0;  // 1 Monday .. 7 Sunday
    std::int32_t dayOfMonth = 0; // 1 .. 31, 32 for the month's last day
};

class IntervalCalculator
{
public:
    IntervalCalculator() = default;
    virtual ~IntervalCalculator();
    IntervalCalculator(const IntervalCalculator&) = delete;
    IntervalCalculator& operator=(const IntervalCalculator&) = delete;

    timespec getNextUtc() const { return mNextUtc; }
    void setNextUtc(const timespec& t) { mNextUtc = t; }
    timespec getCurrentUtc() const { return mCurrentUtc; }
    void setCurrentUtc(const timespec& t) { mCurrentUtc = t; }
    timespec getLastUtc() const { return mLastUtc; }
    void setLastUtc(const timespec& t) { mLastUtc = t; }
    void reset(const timespec& t)
    {
        mCurrentUtc = t;
        mNextUtc = t;
    }

    // Stores the rule; the next log time is not recomputed. Where the
    // frequency uses them, an hour outside 0 to 23, a weekday outside 0 to
    // 7 and a day of month outside 0 to 32 are replaced by 0, 1 (Monday) and
    // 1; each call that replaces one logs one ERROR naming owner and counts
    // it. A weekday or day of month of 0 (the configuration's default, not
    // set) is taken as 1 without a report. Answers the number of values
    // replaced.
    int setIntervalInfos(EnumActionFrequency frequency, std::int64_t hour, std::int32_t dayOfWeek,
                         std::int32_t dayOfMonth, const QByteArray& owner = QByteArray());
    const IntervalInfos& getIntervalInfos() const { return mIntervalInfos; }

    // t is at or after the next log time.
    bool intervalExceeded(const timespec& t) const;
    // The first input or timer run: with no next log time yet, the interval
    // starts at t (true); otherwise nothing changes (false).
    bool checkReset(const timespec& t);
    // The next log time from the reference time and the rule.
    timespec calculateNextLogTime();
    static timespec calculateNextLogTime(const timespec& t, const IntervalInfos& infos);
    // A day, week or month boundary computed before the local zone was set
    // anew becomes the rule's next boundary after t in the zone set now.
    // True when it moved.
    bool followZoneChange(const timespec& t);

    // t lies before the last time, or more than twice the time-out after it.
    bool hasClockChanged(const timespec& t) const;
    bool hasClockChanged() const { return hasClockChanged(mCurrentUtc); }

    // The nominal length of a frequency in seconds.
    static double getInterval(EnumActionFrequency frequency);

    // ---- the interval timer ----
    void initTimer(LoggerBase* logger);
    void setTimeout(int milliseconds) { mTimer.setTimeout(milliseconds); }
    int getTimeout() const { return mTimer.getTimeout(); }
    // A time-out of 0 leaves the timer stopped: it would expire at once and
    // every run would count as a clock change.
    void startTimer();
    void stopTimer() { mTimer.stopTimer(); }
    void closeTimer() { mTimer.closeTimer(); }
    void timerTick(const timespec& t) { mTimer.timerTick(t); }
    const LoggerBaseTimer& timer() const { return mTimer; }

    // ---- calendar operations ----
    static QDateTime getUtc(std::int64_t seconds);
    static timespec getTimeSpec(const QDateTime& dt);
    static QDateTime truncMinute(const QDateTime& dt);
    static QDateTime truncHour(const QDateTime& dt);
    static QDateTime truncWeek(const QDateTime& dt, int weekday);
    static QDateTime truncMonth(const QDateTime& dt, int day);
    // The next occurrence of the hour (with dt's minutes and seconds)
    // after dt: on dt's date when the hour lies later that day, else the
    // next day; a local dt is answered in local time, on the wall clock.
    static QDateTime GetNextHourOfDay(const QDateTime& dt, int hour);
    static int getSecondsOfDay(const QDateTime& dt);

private:
    IntervalInfos mIntervalInfos;
    timespec mNextUtc {};
    timespec mCurrentUtc {};
    timespec mLastUtc {};
    // The local zone's generation when mNextUtc was computed.
    std::uint64_t mZoneGeneration = 0;
    LoggerBaseTimer mTimer;
    LoggerBase* mLogger = nullptr;
};

} // namespace logger
