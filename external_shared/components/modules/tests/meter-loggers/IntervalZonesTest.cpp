// The day, week and month rules in a zone of its own (the program runs with
// TZ set to OX_TEST_ZONE): the calculator against the wall-clock rules
// converted by the time-zone database (Python's zoneinfo,
// interval_oracle.py), at anchor hours inside and beside the hours a change
// skips or repeats, over two years with reference times packed round the
// changes; and the cases the zone is known for.

#include "IntervalCalculator.h"

#include <QDate>
#include <QDateTime>
#include <QProcess>
#include <QStringList>
#include <QTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <vector>

using logger::IntervalCalculator;
using logger::IntervalInfos;

namespace {

std::int64_t utc(int y, int mo, int d, int h, int mi = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC).toSecsSinceEpoch();
}

std::int64_t next(std::int64_t t, int frequency, int hour, int weekday = 1, int day = 1)
{
    IntervalInfos i;
    i.frequency = frequency;
    i.hour = hour;
    i.dayOfWeek = weekday;
    i.dayOfMonth = day;
    timespec ts {};
    ts.tv_sec = static_cast<time_t>(t);
    return static_cast<std::int64_t>(IntervalCalculator::calculateNextLogTime(ts, i).tv_sec);
}

std::string local(std::int64_t t)
{
    return QDateTime::fromSecsSinceEpoch(t).toString(Qt::ISODate).toStdString();
}

// One suite name per zone program (OX_ZONE_SUITE), so that the programs'
// cases keep names of their own.
class OX_ZONE_SUITE : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(qgetenv("TZ"), QByteArray(OX_TEST_ZONE)) << "one program per zone"; }
};

struct Line
{
    std::int64_t t;
    int frequency, hour, weekday, day;
};

} // namespace

TEST_F(OX_ZONE_SUITE, AgreesWithZoneinfoOverAYear)
{
    // Reference times: every 7 h 13 min through 2024 and 2025, and every
    // 37 minutes over three days round each change of the zone's offset.
    std::vector<std::int64_t> times;
    const std::int64_t begin = utc(2024, 1, 1, 0);
    const std::int64_t end = utc(2026, 1, 1, 0);
    for (std::int64_t t = begin; t < end; t += 7 * 3600 + 13 * 60) {
        times.push_back(t);
    }
    const QTimeZone tz(QByteArray(OX_TEST_ZONE));
    ASSERT_TRUE(tz.isValid());
    for (const QTimeZone::OffsetData& change :
         tz.transitions(QDateTime::fromSecsSinceEpoch(begin, Qt::UTC), QDateTime::fromSecsSinceEpoch(end, Qt::UTC))) {
        const std::int64_t at = change.atUtc.toSecsSinceEpoch();
        for (std::int64_t t = at - 36 * 3600; t < at + 36 * 3600; t += 37 * 60) {
            times.push_back(t);
        }
    }
    std::vector<Line> lines;
    for (std::int64_t t : times) {
        for (int hour : {0, 1, 2, 3, 12, 23}) {
            lines.push_back({t, 4, hour, 1, 1});
            for (int weekday : {1, 4, 7}) {
                lines.push_back({t, 5, hour, weekday, 1});
            }
            for (int day : {1, 15, 29, 31, 32}) {
                lines.push_back({t, 6, hour, 1, day});
            }
        }
    }
    QByteArray input;
    for (const Line& l : lines) {
        input += QByteArray::number(static_cast<qlonglong>(l.t)) + ' ' + QByteArray::number(l.frequency) + ' ' +
                 QByteArray::number(l.hour) + ' ' + QByteArray::number(l.weekday) + ' ' +
                 QByteArray::number(l.day) + '\n';
    }
    QProcess oracle;
    oracle.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-B"), QStringLiteral(INTERVAL_ORACLE_SCRIPT)});
    ASSERT_TRUE(oracle.waitForStarted(30000));
    oracle.write(input);
    oracle.closeWriteChannel();
    ASSERT_TRUE(oracle.waitForFinished(120000));
    ASSERT_EQ(oracle.exitCode(), 0) << oracle.readAllStandardError().toStdString();
    const QList<QByteArray> answers = oracle.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(static_cast<std::size_t>(answers.size()), lines.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        const std::int64_t got = next(l.t, l.frequency, l.hour, l.weekday, l.day);
        const std::int64_t want = answers[static_cast<int>(i)].toLongLong();
        if (got != want && ++mismatches <= 10) {
            ADD_FAILURE() << "from " << local(l.t) << " rule " << l.frequency << " hour " << l.hour << " weekday "
                          << l.weekday << " day " << l.day << ": " << local(got) << ", zoneinfo " << local(want);
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << lines.size();
    EXPECT_GT(lines.size(), 50000u);
    // Every boundary lies after its reference.
    int notLater = 0;
    for (const Line& l : lines) {
        if (next(l.t, l.frequency, l.hour, l.weekday, l.day) <= l.t && ++notLater <= 5) {
            ADD_FAILURE() << "from " << local(l.t) << " rule " << l.frequency << " hour " << l.hour;
        }
    }
    EXPECT_EQ(notLater, 0);
}

TEST_F(OX_ZONE_SUITE, TheZonesOwnCases)
{
    const QByteArray zone(OX_TEST_ZONE);
    if (zone == "UTC") {
        EXPECT_EQ(next(utc(2024, 3, 31, 23), 4, 0), utc(2024, 4, 1, 0));
        EXPECT_EQ(next(utc(2024, 4, 1, 0), 4, 0), utc(2024, 4, 2, 0)) << "midnight gives the next one";
        EXPECT_EQ(next(utc(2024, 5, 1, 10), 5, 0, 1), utc(2024, 5, 6, 0));
        EXPECT_EQ(next(utc(2024, 3, 15, 10), 6, 0, 1, 1), utc(2024, 4, 1, 0));
    } else if (zone == "Europe/Berlin") {
        // Day rule at local midnight across both changes of 2024 (31 March,
        // 27 October).
        EXPECT_EQ(next(utc(2024, 3, 30, 12), 4, 0), utc(2024, 3, 30, 23)) << "midnight CET";
        EXPECT_EQ(next(utc(2024, 3, 30, 23), 4, 0), utc(2024, 3, 31, 22)) << "from midnight: the next, CEST";
        EXPECT_EQ(next(utc(2024, 10, 26, 22), 4, 0), utc(2024, 10, 27, 23)) << "from midnight CEST to CET";
        // On the spring day, from 23:00 CEST and from 04:00 CEST: the
        // coming midnight, never the same instant or 23:00.
        EXPECT_EQ(next(utc(2024, 3, 31, 21), 4, 0), utc(2024, 3, 31, 22)) << "from 23:00 CEST";
        EXPECT_EQ(next(utc(2024, 3, 31, 2), 4, 0), utc(2024, 3, 31, 22)) << "from 04:00 CEST";
        EXPECT_EQ(local(next(utc(2024, 3, 31, 2), 4, 0)), "2024-04-01T00:00:00");
        // On the autumn day, from 06:00 CET: 28 October 00:00 CET.
        EXPECT_EQ(next(utc(2024, 10, 27, 5), 4, 0), utc(2024, 10, 27, 23));
        // A chain of daily boundaries over the spring day moves on a day
        // each time.
        std::int64_t t = utc(2024, 3, 31, 10);
        for (const char* want : {"2024-04-01T00:00:00", "2024-04-02T00:00:00", "2024-04-03T00:00:00"}) {
            t = next(t, 4, 0);
            EXPECT_EQ(local(t), want);
        }
        // The hour the spring day skips: the boundary is the jump itself
        // (03:00 CEST); the hour it repeats: its first occurrence.
        EXPECT_EQ(next(utc(2024, 3, 30, 12), 4, 2), utc(2024, 3, 31, 1));
        EXPECT_EQ(next(utc(2024, 10, 26, 12), 4, 2), utc(2024, 10, 27, 0));
        EXPECT_EQ(next(utc(2024, 10, 27, 0), 4, 2), utc(2024, 10, 28, 1)) << "02:00 CEST: the next day's";
        // Week rule, Monday 06:00, over the spring change; Monday 00:00 from
        // Sunday 31 March: the coming Monday, the day after.
        EXPECT_EQ(next(utc(2024, 3, 27, 9), 5, 6, 1), utc(2024, 4, 1, 4));
        EXPECT_EQ(local(next(utc(2024, 3, 31, 8), 5, 0, 1)), "2024-04-01T00:00:00");
        EXPECT_EQ(local(next(utc(2024, 3, 31, 21), 5, 0, 1)), "2024-04-01T00:00:00") << "from 23:00 CEST";
        EXPECT_EQ(local(next(utc(2024, 3, 30, 8), 5, 0, 1)), "2024-04-01T00:00:00");
        // Month rule, day 1 at 00:00 local.
        EXPECT_EQ(next(utc(2024, 3, 15, 9), 6, 0, 1, 1), utc(2024, 3, 31, 22));
        EXPECT_EQ(next(utc(2024, 10, 15, 9), 6, 0, 1, 1), utc(2024, 10, 31, 23));
        EXPECT_EQ(local(next(utc(2024, 3, 31, 2), 6, 0, 1, 31)), "2024-04-30T00:00:00");
        // From 23:00 CEST on 31 March: 1 April 00:00, an hour later.
        EXPECT_EQ(local(next(utc(2024, 3, 31, 21), 6, 0, 1, 1)), "2024-04-01T00:00:00");
    } else if (zone == "America/New_York") {
        // 10 March and 3 November 2024.
        EXPECT_EQ(local(next(utc(2024, 3, 10, 12), 4, 0)), "2024-03-11T00:00:00");
        EXPECT_EQ(next(utc(2024, 3, 10, 12), 4, 0), utc(2024, 3, 11, 4));
        EXPECT_EQ(next(utc(2024, 11, 3, 12), 4, 0), utc(2024, 11, 4, 5));
        EXPECT_EQ(next(utc(2024, 3, 9, 12), 4, 2), utc(2024, 3, 10, 7)) << "02:00 skipped: 03:00 EDT";
        EXPECT_EQ(next(utc(2024, 11, 2, 12), 4, 1), utc(2024, 11, 3, 5)) << "01:00 repeated: EDT";
    } else if (zone == "Australia/Lord_Howe") {
        // Half-hour changes: 7 April 2024 (+11:00 to +10:30) and 6 October
        // 2024 (+10:30 to +11:00). The boundaries keep the local minutes
        // of the reference's full UTC hour.
        EXPECT_EQ(local(next(utc(2024, 4, 6, 2), 4, 0)), "2024-04-07T00:00:00");
        EXPECT_EQ(local(next(utc(2024, 4, 7, 2), 4, 0)), "2024-04-08T00:30:00");
        EXPECT_EQ(local(next(utc(2024, 10, 5, 2), 4, 0)), "2024-10-06T00:30:00");
        EXPECT_EQ(local(next(utc(2024, 10, 6, 2), 4, 0)), "2024-10-07T00:00:00");
    } else if (zone == "Asia/Kolkata") {
        // Hours truncated in UTC: the boundaries fall 30 minutes after the
        // configured local hour.
        EXPECT_EQ(next(utc(2024, 5, 10, 0), 4, 0), utc(2024, 5, 10, 19)) << "00:30 local";
        EXPECT_EQ(local(next(utc(2024, 5, 10, 0), 4, 0)), "2024-05-11T00:30:00");
        EXPECT_EQ(local(next(utc(2024, 5, 10, 0), 4, 12)), "2024-05-10T12:30:00");
        EXPECT_EQ(local(next(utc(2024, 5, 10, 0), 5, 6, 1)), "2024-05-13T06:30:00");
        EXPECT_EQ(local(next(utc(2024, 5, 10, 0), 6, 0, 1, 1)), "2024-06-01T00:30:00");
    } else {
        FAIL() << "no cases for the zone " << zone.constData();
    }
}
