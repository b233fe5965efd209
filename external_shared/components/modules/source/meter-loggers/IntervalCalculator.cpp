#include "IntervalCalculator.h"

#include <LocalZone.h>
#include <LoggerBase.h>
#include <TrackObject.h>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <ctime>

namespace logger {

namespace {

bool isZero(const timespec& t)
{
    return t.tv_sec == 0 && t.tv_nsec == 0;
}

timespec addNanoseconds(timespec t, long ns)
{
    t.tv_nsec += ns;
    while (t.tv_nsec > 999999999L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

bool usesHour(std::int32_t f)
{
    return f == ActionDay || f == ActionWeek || f == ActionMonth;
}

// The one place where a rule's ranges are clamped: an hour outside 0 to 23
// becomes 0, a weekday outside 1 to 7 Monday (1), a day of month outside 1
// to 32 the first. 0 is the configuration's default of ".DayOfWeek" and
// ".DayOfMonth" (not set): it becomes 1 without a report. With what given
// (the rule as configured), only the values the frequency uses are touched
// and the replaced ones are described there; without, every value is made
// usable for the arithmetic. Answers how many used values were out of range.
int clampRule(IntervalInfos& r, std::int64_t hour, QByteArray* what)
{
    const std::int32_t f = r.frequency;
    const bool all = what == nullptr;
    int replaced = 0;
    if (hour < 0 || hour > 23) {
        if (usesHour(f) && what != nullptr) {
            ++replaced;
            *what += " .Hour " + QByteArray::number(static_cast<qlonglong>(hour)) + " (0 to 23, now 0)";
        }
        hour = 0;
    }
    r.hour = static_cast<std::int32_t>(hour);
    // A day field: outside 0 to last replaced by 1 (reported), 0 quietly 1.
    auto day = [&](std::int32_t& v, std::int32_t last, const char* name) {
        if (v < 0 || v > last) {
            if (what != nullptr) {
                ++replaced;
                *what += QByteArray(" ") + name + " " + QByteArray::number(v) + " (1 to " +
                         QByteArray::number(last) + ", now 1)";
            }
            v = 1;
        } else if (v == 0) {
            v = 1;
        }
    };
    if (all || f == ActionWeek) {
        day(r.dayOfWeek, 7, ".DayOfWeek");
    }
    if (all || f == ActionMonth) {
        day(r.dayOfMonth, 32, ".DayOfMonth");
    }
    return replaced;
}

IntervalInfos sane(const IntervalInfos& in)
{
    IntervalInfos r = in;
    clampRule(r, in.hour, nullptr);
    return r;
}

// The local time's offset from UTC, in seconds, at the instant u (the zone
// as the last refreshLocalZone found it).
long offsetAt(std::int64_t u)
{
    const time_t t = static_cast<time_t>(u);
    tm local {};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

struct LocalTime
{
    QDate date;
    int hour = 0;
    int minute = 0;
};

LocalTime localTimeAt(std::int64_t u)
{
    const time_t t = static_cast<time_t>(u);
    tm local {};
    localtime_r(&t, &local);
    LocalTime r;
    r.date = QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    r.hour = local.tm_hour;
    r.minute = local.tm_min;
    return r;
}

// The instant of a local wall-clock time on a date: where the wall time
// occurs twice (the clock was set back) the earlier one; where it does not
// occur (the clock jumped over it) the instant the offset in force before
// the jump gives, which lies just after the jump.
std::int64_t localToUtc(const QDate& date, int hour, int minute)
{
    const std::int64_t wall = QDateTime(date, QTime(hour, minute), Qt::UTC).toSecsSinceEpoch();
    // The offsets a day either side: one change of the offset at most
    // lies between them.
    const long before = offsetAt(wall - 86400);
    const long after = offsetAt(wall + 86400);
    std::int64_t best = 0;
    bool found = false;
    for (const long o : {before, after}) {
        const std::int64_t u = wall - o;
        if (offsetAt(u) == o && (!found || u < best)) {
            best = u;
            found = true;
        }
    }
    return found ? best : wall - before;
}

// The date of the next occurrence of the hour after a local time whose
// hour is localHour: the same date when the hour lies later that day,
// otherwise the next day.
QDate nextHourDate(const QDate& date, int localHour, int hour)
{
    return hour > localHour ? date : date.addDays(1);
}

QDate truncWeekDate(const QDate& date, int weekday)
{
    const int d = weekday - date.dayOfWeek();
    return date.addDays(d > 0 ? d - 7 : d);
}

// The date of a monthly rule's boundary in the month of the given date:
// the rule's day, or the month's last day where the month is shorter (32:
// always the last day).
QDate monthBoundaryDate(const QDate& anyDay, int day)
{
    const QDate first(anyDay.year(), anyDay.month(), 1);
    return QDate(first.year(), first.month(), std::min(day, first.daysInMonth()));
}

// The rule's boundary date on or before the date.
QDate truncMonthDate(const QDate& date, int day)
{
    const QDate own = monthBoundaryDate(date, day);
    return own <= date ? own : monthBoundaryDate(QDate(date.year(), date.month(), 1).addMonths(-1), day);
}

// The rule's boundary date in the month after the boundary date's.
QDate nextMonthBoundaryDate(const QDate& boundary, int day)
{
    return monthBoundaryDate(QDate(boundary.year(), boundary.month(), 1).addMonths(1), day);
}

TrackObject& tracker()
{
    static TrackObject t("logger.IntervalCalculator");
    return t;
}

} // namespace

IntervalCalculator::~IntervalCalculator()
{
    mLogger = nullptr;
}

int IntervalCalculator::setIntervalInfos(EnumActionFrequency frequency, std::int64_t hour, std::int32_t dayOfWeek,
                                         std::int32_t dayOfMonth, const QByteArray& owner)
{
    IntervalInfos r;
    r.frequency = static_cast<std::int32_t>(frequency);
    r.dayOfWeek = dayOfWeek;
    r.dayOfMonth = dayOfMonth;
    QByteArray what;
    const int replaced = clampRule(r, hour, &what);
    if (replaced > 0) {
        TRACK_LOG_ERROR(tracker().getLogger(), owner.constData() << ": logging interval " << r.frequency
                                                                 << " with values out of range:" << what.constData());
    }
    mIntervalInfos = r;
    return replaced;
}

bool IntervalCalculator::intervalExceeded(const timespec& t) const
{
    if (t.tv_sec != mNextUtc.tv_sec) {
        return t.tv_sec > mNextUtc.tv_sec;
    }
    return t.tv_nsec >= mNextUtc.tv_nsec;
}

bool IntervalCalculator::checkReset(const timespec& t)
{
    if (mNextUtc.tv_sec != 0) {
        return false;
    }
    mCurrentUtc = t;
    calculateNextLogTime();
    return true;
}

timespec IntervalCalculator::calculateNextLogTime()
{
    mNextUtc = calculateNextLogTime(mCurrentUtc, mIntervalInfos);
    mZoneGeneration = oxtime::localZoneGeneration();
    return mNextUtc;
}

bool IntervalCalculator::followZoneChange(const timespec& t)
{
    const std::int32_t f = mIntervalInfos.frequency;
    if (!usesHour(f) || isZero(mNextUtc) || isZero(t) || oxtime::localZoneGeneration() == mZoneGeneration) {
        return false;
    }
    // The boundary was a wall-clock time of the zone before: the next one
    // in the zone set now, after the time the change is seen at.
    mNextUtc = calculateNextLogTime(t, mIntervalInfos);
    mZoneGeneration = oxtime::localZoneGeneration();
    return true;
}

timespec IntervalCalculator::calculateNextLogTime(const timespec& t, const IntervalInfos& given)
{
    if (isZero(t)) {
        return timespec {};
    }
    const IntervalInfos infos = sane(given);
    const std::int64_t seconds = static_cast<std::int64_t>(t.tv_sec);
    const std::int64_t hourStart = seconds - (((seconds % 3600) + 3600) % 3600);
    timespec result {};
    switch (infos.frequency) {
    case ActionMillisecond:
        return addNanoseconds(t, 1000000L);
    case ActionSecond:
        return addNanoseconds(t, 1000000000L);
    case ActionMinute:
        result.tv_sec = static_cast<time_t>(seconds - (((seconds % 60) + 60) % 60) + 60);
        return result;
    case ActionHour:
        result.tv_sec = static_cast<time_t>(hourStart + 3600);
        return result;
    case ActionDay:
    case ActionWeek:
    case ActionMonth:
        break;
    default:
        return t;
    }
    // The zone as it is now: it may have been set since the last boundary.
    oxtime::refreshLocalZone();
    // The reference is the full hour in UTC, taken in local time; the
    // boundary is a wall-clock time on a local date (the reference's
    // minutes, which a zone with a part-hour offset keeps), found by date
    // arithmetic and converted to UTC once. Seconds added to a local time
    // would land an hour off on the days the offset changes.
    const LocalTime local = localTimeAt(hourStart);
    const QDate next = nextHourDate(local.date, local.hour, infos.hour);
    QDate date;
    int day = infos.dayOfMonth;
    if (infos.frequency == ActionDay) {
        date = next;
    } else if (infos.frequency == ActionWeek) {
        date = truncWeekDate(next, infos.dayOfWeek).addDays(7);
    } else {
        // Each month's boundary lies on the rule's day, or on the month's
        // last day where the month is shorter: the month after the one of
        // the last boundary on or before the day rule's date.
        date = nextMonthBoundaryDate(truncMonthDate(next, day), day);
    }
    std::int64_t u = localToUtc(date, infos.hour, local.minute);
    // A boundary always lies after its reference: where a change of the
    // offset brought it back, the next one of the rule.
    for (int guard = 0; u <= seconds && guard < 3; ++guard) {
        if (infos.frequency == ActionDay) {
            date = date.addDays(1);
        } else if (infos.frequency == ActionWeek) {
            date = date.addDays(7);
        } else {
            date = nextMonthBoundaryDate(date, day);
        }
        u = localToUtc(date, infos.hour, local.minute);
    }
    result.tv_sec = static_cast<time_t>(u);
    return result;
}

bool IntervalCalculator::hasClockChanged(const timespec& t) const
{
    const double timeoutMs = mLogger != nullptr ? static_cast<double>(mLogger->getTimeout())
                                                : static_cast<double>(mTimer.getTimeout());
    const auto limitNs = static_cast<std::int64_t>(2.0 * timeoutMs * 1000000.0);
    const std::int64_t limitSec = limitNs / 1000000000LL;
    const std::int64_t limitRest = limitNs % 1000000000LL;
    if (t.tv_sec < mLastUtc.tv_sec || (t.tv_sec == mLastUtc.tv_sec && t.tv_nsec < mLastUtc.tv_nsec)) {
        return true;
    }
    std::int64_t ds = static_cast<std::int64_t>(t.tv_sec) - static_cast<std::int64_t>(mLastUtc.tv_sec);
    std::int64_t dn = static_cast<std::int64_t>(t.tv_nsec) - static_cast<std::int64_t>(mLastUtc.tv_nsec);
    if (dn < 0) {
        dn += 1000000000LL;
        --ds;
    }
    return ds > limitSec || (ds == limitSec && dn > limitRest);
}

double IntervalCalculator::getInterval(EnumActionFrequency frequency)
{
    switch (static_cast<std::int32_t>(frequency)) {
    case ActionMinute:
        return 60.0;
    case ActionHour:
        return 3600.0;
    case ActionDay:
        return 86400.0;
    case ActionWeek:
        return 604800.0;
    case ActionMonth:
        return 2592000.0;
    default:
        return 1.0;
    }
}

void IntervalCalculator::initTimer(LoggerBase* logger)
{
    mLogger = logger;
    mTimer.initTimer(logger);
}

void IntervalCalculator::startTimer()
{
    if (mTimer.getTimeout() <= 0) {
        mTimer.stopTimer();
        return;
    }
    mTimer.startTimer();
}

QDateTime IntervalCalculator::getUtc(std::int64_t seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

timespec IntervalCalculator::getTimeSpec(const QDateTime& dt)
{
    timespec t {};
    t.tv_sec = static_cast<time_t>(dt.toSecsSinceEpoch());
    return t;
}

QDateTime IntervalCalculator::truncMinute(const QDateTime& dt)
{
    QDateTime r = dt;
    const QTime time = dt.time();
    r.setTime(QTime(time.hour(), time.minute(), 0, 0));
    return r;
}

QDateTime IntervalCalculator::truncHour(const QDateTime& dt)
{
    QDateTime r = dt;
    r.setTime(QTime(dt.time().hour(), 0, 0, 0));
    return r;
}

QDateTime IntervalCalculator::truncWeek(const QDateTime& dt, int weekday)
{
    QDateTime r = dt;
    r.setDate(truncWeekDate(dt.date(), weekday));
    return r;
}

QDateTime IntervalCalculator::truncMonth(const QDateTime& dt, int day)
{
    QDateTime r = dt;
    r.setDate(truncMonthDate(dt.date(), day));
    return r;
}

QDateTime IntervalCalculator::GetNextHourOfDay(const QDateTime& dt, int hour)
{
    const QDate date = nextHourDate(dt.date(), dt.time().hour(), hour);
    const QTime time(hour, dt.time().minute(), dt.time().second());
    if (dt.timeSpec() == Qt::LocalTime) {
        return QDateTime::fromSecsSinceEpoch(localToUtc(date, time.hour(), time.minute()) + time.second(),
                                             Qt::LocalTime);
    }
    QDateTime r = dt;
    r.setDate(date);
    r.setTime(time);
    return r;
}

int IntervalCalculator::getSecondsOfDay(const QDateTime& dt)
{
    const QTime t = dt.time();
    return t.hour() * 3600 + t.minute() * 60 + t.second();
}

} // namespace logger
