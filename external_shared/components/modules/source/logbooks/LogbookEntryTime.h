#pragma once
// The order of logbook entry times, shared by the event and alarm logger and
// the temperature logger. Entry times increase strictly over all logbooks of
// a module: a value not later than the last entry is stored one nanosecond
// after it (two inputs with one time, a source a little behind another).
// After the clock was set back that rule would stamp every entry with the
// time before the step for as long as the step was: a value before the last
// entry while the real-time clock itself lies before the last entry keeps its
// own, true time instead and begins a new order, as the loggers begin a new
// series when the clock was set back. That entry carries ClockChanged in
// word 4 of its DataEvent, and the module says so once (newOrderText).

#include <QualityFlags.h>

#include <QString>

#include <ctime>

namespace logbooks {

enum class EntryOrder
{
    Own,       // later than the last entry: its own time
    AfterLast, // the last entry's time plus one nanosecond
    NewOrder,  // the clock was set back: its own time, a new order, flagged
};

inline bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A value stamped t after the last entry time last, the clock reading now.
inline EntryOrder entryOrder(const timespec& t, const timespec& last, const timespec& now)
{
    if (before(last, t)) {
        return EntryOrder::Own;
    }
    return before(t, last) && before(now, last) ? EntryOrder::NewOrder : EntryOrder::AfterLast;
}

// Word 4 of an entry in that order.
inline Quality entryFlags(EntryOrder order)
{
    return order == EntryOrder::NewOrder ? QualityFlags::ClockChanged : QualityFlags::Ok;
}

inline QString timeText(const timespec& t)
{
    return QStringLiteral("%1.%2").arg(static_cast<qlonglong>(t.tv_sec)).arg(static_cast<qlonglong>(t.tv_nsec), 9, 10,
                                                                              QLatin1Char('0'));
}

// The warning of a new order.
inline QString newOrderText(const QByteArray& module, const timespec& t, const timespec& last, const timespec& now)
{
    return QStringLiteral("%1: the clock was set back: an entry at %2 lies before the last one at %3 (the clock "
                          "reads %4); the entries keep their own times in a new order from here, the first one "
                          "flagged ClockChanged")
        .arg(QString::fromUtf8(module), timeText(t), timeText(last), timeText(now));
}

} // namespace logbooks
