// The logging interval calculator with local time equal to UTC (this
// program runs with TZ=UTC): the next log time of every rule, the calendar
// chains of the month rules (against Python's calendar module), a zone set
// anew while a boundary waits, the clock-change limit, the values out of
// range that are replaced.

#include "FollowedZone.h"
#include "IntervalCalculator.h"

#include <TrackObject.h>

#include <QDate>
#include <QDateTime>
#include <QProcess>
#include <QTime>

#include <gtest/gtest.h>

#include <vector>


using logger::IntervalCalculator;
using logger::IntervalInfos;

namespace {

timespec at(int y, int mo, int d, int h, int mi = 0, int s = 0, long ns = 0)
{
    timespec t {};
    t.tv_sec = static_cast<time_t>(QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toSecsSinceEpoch());
    t.tv_nsec = ns;
    return t;
}

std::string text(const timespec& t)
{
    return QDateTime::fromSecsSinceEpoch(t.tv_sec, Qt::UTC).toString(Qt::ISODate).toStdString() + " +" +
           std::to_string(t.tv_nsec) + "ns";
}

IntervalInfos rule(int frequency, int hour = 0, int dayOfWeek = 1, int dayOfMonth = 1)
{
    IntervalInfos i;
    i.frequency = frequency;
    i.hour = hour;
    i.dayOfWeek = dayOfWeek;
    i.dayOfMonth = dayOfMonth;
    return i;
}

class IntervalCalculatorUtc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(qgetenv("TZ"), QByteArray(OX_TEST_ZONE)) << "the calendar cases need local time = UTC";
    }
};

} // namespace

TEST_F(IntervalCalculatorUtc, NextLogTimeOfEveryRule)
{
    struct Case
    {
        const char* what;
        IntervalInfos infos;
        timespec from, expected;
    };
    const Case cases[] = {
        {"millisecond", rule(0), at(2024, 5, 1, 10, 0, 10, 999500000), at(2024, 5, 1, 10, 0, 11, 500000)},
        {"second", rule(1), at(2024, 5, 1, 10, 0, 10, 250), at(2024, 5, 1, 10, 0, 11, 250)},
        {"minute", rule(2), at(2024, 5, 1, 12, 34, 56, 700000000), at(2024, 5, 1, 12, 35)},
        {"minute on the boundary", rule(2), at(2024, 5, 1, 12, 35), at(2024, 5, 1, 12, 36)},
        {"hour", rule(3), at(2024, 5, 1, 10, 59, 59, 999999999), at(2024, 5, 1, 11)},
        {"hour on the boundary", rule(3), at(2024, 5, 1, 11), at(2024, 5, 1, 12)},
        {"day at 0", rule(4, 0), at(2024, 5, 1, 10, 30), at(2024, 5, 2, 0)},
        {"day at midnight", rule(4, 0), at(2024, 5, 2, 0), at(2024, 5, 3, 0)},
        {"day at 6, before", rule(4, 6), at(2024, 5, 1, 5, 59), at(2024, 5, 1, 6)},
        {"day at 6, after", rule(4, 6), at(2024, 5, 1, 6, 0, 1), at(2024, 5, 2, 6)},
        // 1 May 2024 is a Wednesday.
        {"week from Wednesday", rule(5, 0, 1), at(2024, 5, 1, 10), at(2024, 5, 6, 0)},
        {"week from Monday 00:00", rule(5, 0, 1), at(2024, 5, 6, 0), at(2024, 5, 13, 0)},
        {"week from Sunday 23:00", rule(5, 0, 1), at(2024, 5, 5, 23), at(2024, 5, 13, 0)},
        {"week to Sunday 18:00", rule(5, 18, 7), at(2024, 5, 1, 10), at(2024, 5, 5, 18)},
        {"month day 1", rule(6, 0, 1, 1), at(2024, 3, 15, 10), at(2024, 4, 1, 0)},
        {"month day 1 on the boundary", rule(6, 0, 1, 1), at(2024, 4, 1, 0), at(2024, 5, 1, 0)},
        {"month day 1 from 31 March 23:00", rule(6, 0, 1, 1), at(2024, 3, 31, 23), at(2024, 5, 1, 0)},
        {"frequency 7", rule(7), at(2024, 5, 1, 10, 0, 0, 5), at(2024, 5, 1, 10, 0, 0, 5)},
        {"frequency -1", rule(-1), at(2024, 5, 1, 10), at(2024, 5, 1, 10)},
        {"time zero", rule(3), timespec {}, timespec {}},
    };
    for (const Case& c : cases) {
        const timespec got = IntervalCalculator::calculateNextLogTime(c.from, c.infos);
        EXPECT_TRUE(got.tv_sec == c.expected.tv_sec && got.tv_nsec == c.expected.tv_nsec)
            << c.what << ": " << text(got) << ", expected " << text(c.expected);
    }
    EXPECT_EQ(IntervalCalculator::getInterval(logger::EnumActionFrequency(7)), 1.0);
    EXPECT_EQ(IntervalCalculator::getInterval(logger::EnumActionFrequency(-1)), 1.0);
    EXPECT_EQ(IntervalCalculator::getInterval(logger::ActionMonth), 2592000.0);
    EXPECT_EQ(IntervalCalculator::getInterval(logger::ActionMinute), 60.0);
}

TEST_F(IntervalCalculatorUtc, MonthChainsOfTheLastDays)
{
    struct Chain
    {
        int dayOfMonth;
        timespec start;
        std::vector<timespec> expected;
    };
    const Chain chains[] = {
        // The rule's day, or the month's last day where the month is shorter.
        {31, at(2024, 3, 31, 0),
         {at(2024, 4, 30, 0), at(2024, 5, 31, 0), at(2024, 6, 30, 0), at(2024, 7, 31, 0), at(2024, 8, 31, 0)}},
        {32, at(2024, 1, 31, 0),
         {at(2024, 2, 29, 0), at(2024, 3, 31, 0), at(2024, 4, 30, 0), at(2024, 5, 31, 0), at(2024, 6, 30, 0)}},
        {30, at(2024, 1, 30, 0),
         {at(2024, 2, 29, 0), at(2024, 3, 30, 0), at(2024, 4, 30, 0), at(2024, 5, 30, 0), at(2024, 6, 30, 0)}},
    };
    for (const Chain& c : chains) {
        IntervalCalculator calc;
        calc.setIntervalInfos(logger::ActionMonth, 0, 1, c.dayOfMonth);
        ASSERT_TRUE(calc.checkReset(c.start));
        for (const timespec& e : c.expected) {
            EXPECT_EQ(calc.getNextUtc().tv_sec, e.tv_sec)
                << "day " << c.dayOfMonth << ": " << text(calc.getNextUtc()) << ", expected " << text(e);
            // The owner starts the next interval at the boundary it closed.
            calc.setCurrentUtc(calc.getNextUtc());
            calc.calculateNextLogTime();
        }
        EXPECT_FALSE(calc.checkReset(c.start)) << "computed already";
    }
}

// The monthly rules of days 1 to 32 over two years, against the table of
// Python's calendar module (month_days.py): from each rule's boundary in
// December 2023 the chain of boundaries, one in every month, at two hours.
TEST_F(IntervalCalculatorUtc, MonthlyRulesOfEveryDayAgainstTheCalendarOverTwoYears)
{
    QProcess table;
    table.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-B"), QStringLiteral(MONTH_DAYS_SCRIPT), QStringLiteral("2023-12"),
                 QStringLiteral("2025-12")});
    ASSERT_TRUE(table.waitForFinished(60000));
    ASSERT_EQ(table.exitCode(), 0) << table.readAllStandardError().toStdString();
    const QList<QByteArray> lines = table.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 32);
    int checked = 0;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> words = line.split(' ');
        ASSERT_EQ(words.size(), 1 + 25) << line.constData();
        const int day = words[0].toInt();
        for (const int hour : {0, 13}) {
            auto instant = [&](const QByteArray& date) {
                timespec t {};
                t.tv_sec = static_cast<time_t>(
                    QDateTime(QDate::fromString(QString::fromLatin1(date), Qt::ISODate), QTime(hour, 0), Qt::UTC)
                        .toSecsSinceEpoch());
                return t;
            };
            IntervalCalculator calc;
            calc.setIntervalInfos(logger::ActionMonth, hour, 1, day);
            ASSERT_TRUE(calc.checkReset(instant(words[1])));
            for (int k = 2; k < words.size(); ++k) {
                EXPECT_EQ(calc.getNextUtc().tv_sec, instant(words[k]).tv_sec)
                    << "day " << day << " hour " << hour << ": " << text(calc.getNextUtc()) << ", calendar "
                    << words[k].constData();
                calc.setCurrentUtc(calc.getNextUtc());
                calc.calculateNextLogTime();
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 32 * 2 * 24);
}

// The zone set anew while a day boundary waits (the clock channel links
// the zone and refreshes it): the boundary moves to the next midnight of
// the new zone; a second look moves nothing; the hour rule, in UTC, never
// moves. The zone comes from a link that TZ names, as in a test root.
TEST_F(IntervalCalculatorUtc, AZoneSetAnewMovesTheWaitingDayBoundary)
{
    FollowedZone zone;
    ASSERT_TRUE(zone.set("UTC"));
    IntervalCalculator day;
    day.setIntervalInfos(logger::ActionDay, 0, 1, 1);
    IntervalCalculator hour;
    hour.setIntervalInfos(logger::ActionHour, 0, 1, 1);
    ASSERT_TRUE(day.checkReset(at(2024, 5, 1, 10)));
    ASSERT_TRUE(hour.checkReset(at(2024, 5, 1, 10, 20)));
    EXPECT_EQ(day.getNextUtc().tv_sec, at(2024, 5, 2, 0).tv_sec);
    EXPECT_FALSE(day.followZoneChange(at(2024, 5, 1, 11)));
    // Japan, 9 h ahead of UTC, from 12:00 UTC on: midnight there is 15:00 UTC.
    ASSERT_TRUE(zone.set("Asia/Tokyo"));
    EXPECT_TRUE(day.followZoneChange(at(2024, 5, 1, 12)));
    EXPECT_EQ(day.getNextUtc().tv_sec, at(2024, 5, 1, 15).tv_sec) << text(day.getNextUtc());
    EXPECT_FALSE(day.followZoneChange(at(2024, 5, 1, 12, 1)));
    EXPECT_FALSE(hour.followZoneChange(at(2024, 5, 1, 12)));
    EXPECT_EQ(hour.getNextUtc().tv_sec, at(2024, 5, 1, 11).tv_sec);
}

TEST_F(IntervalCalculatorUtc, AClockChangeIsMoreThanTwiceTheTimeoutOrBackwards)
{
    IntervalCalculator calc;
    calc.setTimeout(10000);
    const timespec last = at(2024, 5, 1, 10, 0, 0, 500000000);
    calc.setLastUtc(last);
    struct Case
    {
        long long addNs;
        bool changed;
    };
    const Case cases[] = {
        {0, false},          {20000000000LL, false}, {20000000001LL, true},
        {19999999999LL, false}, {-1, true},          {3600000000000LL, true},
    };
    for (const Case& c : cases) {
        const long long total = static_cast<long long>(last.tv_sec) * 1000000000LL + last.tv_nsec + c.addNs;
        timespec t {};
        t.tv_sec = static_cast<time_t>(total / 1000000000LL);
        t.tv_nsec = static_cast<long>(total % 1000000000LL);
        EXPECT_EQ(calc.hasClockChanged(t), c.changed) << c.addNs << " ns after the last time";
    }
    calc.setCurrentUtc(at(2024, 5, 1, 10, 0, 20, 500000001));
    EXPECT_TRUE(calc.hasClockChanged()) << "the reference time is tested";
}

TEST_F(IntervalCalculatorUtc, ValuesOutOfRangeAreReplacedAndReportedOncePerConfigurationTheDefaultsAreNot)
{
    struct Case
    {
        logger::EnumActionFrequency frequency;
        long long hour;
        int dayOfWeek, dayOfMonth;
        int replaced;
        IntervalInfos expected;
        timespec from, next;
    };
    const Case cases[] = {
        {logger::ActionDay, 24, 0, 0, 1, rule(4, 0, 0, 0), at(2024, 5, 1, 10), at(2024, 5, 2, 0)},
        // An unsigned ".Hour" of 4294967295 (2^32 - 1).
        {logger::ActionDay, 4294967295LL, 0, 0, 1, rule(4, 0, 0, 0), at(2024, 5, 1, 10), at(2024, 5, 2, 0)},
        // The defaults of ".DayOfWeek" and ".DayOfMonth" (0) are no error:
        // Monday and the first, not reported.
        {logger::ActionWeek, 3, 0, 0, 0, rule(5, 3, 1, 0), at(2024, 5, 1, 10), at(2024, 5, 6, 3)},
        {logger::ActionMonth, 0, 0, 0, 0, rule(6, 0, 0, 1), at(2024, 3, 15, 10), at(2024, 4, 1, 0)},
        {logger::ActionWeek, 0, 8, 0, 1, rule(5, 0, 1, 0), at(2024, 5, 1, 10), at(2024, 5, 6, 0)},
        {logger::ActionMonth, 25, 0, 0, 1, rule(6, 0, 0, 1), at(2024, 3, 15, 10), at(2024, 4, 1, 0)},
        {logger::ActionMonth, 25, 0, -1, 2, rule(6, 0, 0, 1), at(2024, 3, 15, 10), at(2024, 4, 1, 0)},
        {logger::ActionMonth, 0, 0, 33, 1, rule(6, 0, 0, 1), at(2024, 3, 15, 10), at(2024, 4, 1, 0)},
        // Not used by the frequency: kept, not reported.
        {logger::ActionHour, 99, 0, 0, 0, rule(3, 0, 0, 0), at(2024, 5, 1, 10, 5), at(2024, 5, 1, 11)},
        {logger::ActionDay, 23, 0, 0, 0, rule(4, 23, 0, 0), at(2024, 5, 1, 10), at(2024, 5, 1, 23)},
    };
    for (const Case& c : cases) {
        IntervalCalculator calc;
        const int before = TrackObject::sErrorCounter.load();
        EXPECT_EQ(calc.setIntervalInfos(c.frequency, c.hour, c.dayOfWeek, c.dayOfMonth, "meter.logger1"), c.replaced);
        EXPECT_EQ(TrackObject::sErrorCounter.load() - before, c.replaced > 0 ? 1 : 0) << c.hour;
        const IntervalInfos& got = calc.getIntervalInfos();
        EXPECT_EQ(got.frequency, c.expected.frequency);
        EXPECT_EQ(got.hour, c.expected.hour) << c.hour;
        EXPECT_EQ(got.dayOfWeek, c.expected.dayOfWeek);
        EXPECT_EQ(got.dayOfMonth, c.expected.dayOfMonth);
        ASSERT_TRUE(calc.checkReset(c.from));
        EXPECT_EQ(calc.getNextUtc().tv_sec, c.next.tv_sec) << text(calc.getNextUtc());
    }
}

TEST_F(IntervalCalculatorUtc, TheFirstTimeStartsTheIntervalAndTheTimerNeedsATimeout)
{
    IntervalCalculator calc;
    calc.setIntervalInfos(logger::ActionHour, 0, 0, 0);
    ASSERT_TRUE(calc.checkReset(at(2024, 5, 1, 10, 20)));
    EXPECT_EQ(calc.getCurrentUtc().tv_sec, at(2024, 5, 1, 10, 20).tv_sec);
    EXPECT_FALSE(calc.intervalExceeded(at(2024, 5, 1, 10, 59, 59, 999999999)));
    EXPECT_TRUE(calc.intervalExceeded(at(2024, 5, 1, 11)));
    calc.setNextUtc(timespec {});
    EXPECT_TRUE(calc.checkReset(at(2024, 5, 1, 12, 1))) << "a zero next time starts afresh";
    EXPECT_EQ(calc.getNextUtc().tv_sec, at(2024, 5, 1, 13).tv_sec);

    calc.setTimeout(0);
    calc.startTimer();
    EXPECT_FALSE(calc.timer().getEnabled()) << "a time-out of 0 keeps the timer stopped";
    calc.setTimeout(1000);
    calc.startTimer();
    EXPECT_TRUE(calc.timer().getEnabled());
    calc.closeTimer();
}
