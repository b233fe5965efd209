#include "IntervalCalculator.h"

#include <LoggerBase.h>
#include <TrackObject.h>

#include <QDate>
#include <QTime>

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

// The values the arithmetic can work with; the replacements of
// setIntervalInfos, without a report.
IntervalInfos sane(const IntervalInfos& in)
{
    IntervalInfos r = in;
    if (r.hour < 0 || r.hour > 23) {
        r.hour = 0;
    }
    if (r.dayOfWeek < 1 || r.dayOfWeek > 7) {
        r.dayOfWeek = 1;
    }
    if (r.dayOfMonth < 1 || r.dayOfMonth > 32) {
        r.dayOfMonth = 1;
    }
    return r;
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
    const std::int32_t f = static_cast<std::int32_t>(frequency);
    int replaced = 0;
    QByteArray what;
    if (usesHour(f) && (hour < 0 || hour > 23)) {
        what += " .Hour " + QByteArray::number(static_cast<qlonglong>(hour)) + " (0 to 23, now 0)";
        hour = 0;
        ++replaced;
    }
    if (f == ActionWeek && (dayOfWeek < 1 || dayOfWeek > 7)) {
        what += " .DayOfWeek " + QByteArray::number(dayOfWeek) + " (1 to 7, now 1)";
        dayOfWeek = 1;
        ++replaced;
    }
    if (f == ActionMonth && (dayOfMonth < 1 || dayOfMonth > 32)) {
        what += " .DayOfMonth " + QByteArray::number(dayOfMonth) + " (1 to 32, now 1)";
        dayOfMonth = 1;
        ++replaced;
    }
    if (replaced > 0) {
        TRACK_LOG_ERROR(tracker().getLogger(), owner.constData() << ": logging interval " << f << " with values out of range:"
                                            << what.constData());
    }
    mIntervalInfos.frequency = f;
    mIntervalInfos.hour = (hour >= 0 && hour <= 23) ? static_cast<std::int32_t>(hour) : 0;
    mIntervalInfos.dayOfWeek = dayOfWeek;
    mIntervalInfos.dayOfMonth = dayOfMonth;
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
    return mNextUtc;
}

timespec IntervalCalculator::calculateNextLogTime(const timespec& t, const IntervalInfos& given)
{
    if (isZero(t)) {
        return timespec {};
    }
    const IntervalInfos infos = sane(given);
    const QDateTime dt = getUtc(static_cast<std::int64_t>(t.tv_sec));
    QDateTime result;
    switch (infos.frequency) {
    case ActionMillisecond:
        return addNanoseconds(t, 1000000L);
    case ActionSecond:
        return addNanoseconds(t, 1000000000L);
    case ActionMinute:
        result = truncMinute(dt).addSecs(60);
        break;
    case ActionHour:
        result = truncHour(dt).addSecs(3600);
        break;
    case ActionDay:
        result = GetNextHourOfDay(truncHour(dt).toLocalTime(), infos.hour).toUTC();
        break;
    case ActionWeek:
        result = truncWeek(GetNextHourOfDay(truncHour(dt).toLocalTime(), infos.hour), infos.dayOfWeek)
                     .addDays(7)
                     .toUTC();
        break;
    case ActionMonth: {
        const QDateTime local = truncHour(dt).toLocalTime();
        const int day = infos.dayOfMonth == 32 ? local.date().daysInMonth() : infos.dayOfMonth;
        result = truncMonth(GetNextHourOfDay(local, infos.hour), day).addMonths(1).toUTC();
        break;
    }
    default:
        return t;
    }
    return getTimeSpec(result);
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
    const int d = weekday - dt.date().dayOfWeek();
    return dt.addDays(d > 0 ? d - 7 : d);
}

QDateTime IntervalCalculator::truncMonth(const QDateTime& dt, int day)
{
    const int L = dt.date().addMonths(-1).daysInMonth();
    if (day == 32) {
        day = L;
    }
    const int d = day - dt.date().day();
    return dt.addDays(d > 0 ? d - L : d);
}

QDateTime IntervalCalculator::GetNextHourOfDay(const QDateTime& dt, int hour)
{
    const std::int64_t delta = (static_cast<std::int64_t>(hour) - dt.time().hour()) * 3600;
    QDateTime r = dt.addSecs(delta);
    if (delta <= 0) {
        r = r.addDays(1);
    }
    return r;
}

int IntervalCalculator::getSecondsOfDay(const QDateTime& dt)
{
    const QTime t = dt.time();
    return t.hour() * 3600 + t.minute() * 60 + t.second();
}

} // namespace logger
