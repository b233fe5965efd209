#pragma once
// Switchable debug texts of the library. isLogEnabled() gates the log
// functions (off by default; on with setLogEnabled or the environment
// variable OX_LOGGER_DEBUG=1); the text functions work always.

#include "LoggerTime.h"

#include <QString>

#include <cstdint>
#include <ctime>

class LoggerBase;

class LoggerDebug
{
public:
    static bool isLogEnabled();
    static void setLogEnabled(bool enabled);

    // "<logger name>: <text>" as a DEBUG line of the library's trace.
    static void logPqEventMessage(LoggerBase* logger, QString const& text);
    // "<text> <from> .. <to>"; with always also when the log is off.
    static void logUtcRange(QString const& text, timespec from, timespec to, bool always);

    // "2026-06-09 10:13:20.123456789" (UTC).
    static QString getUtcStr(timespec t);
    static QString getUtcStr(LoggerTimespec t);
    // The seven-character short text of a trigger type ("Dip    "); "Unknw"
    // for an unknown value.
    static QString getTriggerTypeString(int triggerType);
    // The name of a system type ("4-wire"), or "Sys<n>".
    static QString getSystemTypeString(int systemType);
    // "a/b/c" with three significant digits each.
    static QString getTripleFloatString(float a, float b, float c);
    static QString getTripleFloatString(float const* values);

    // A one-line text of a power-quality event record (any record with the
    // fields utcStart, duration, triggerType, eventSource, systemType,
    // referenceValue, value1, value2).
    template <typename PqEvent>
    static QString getDataPqEventString(PqEvent const& r)
    {
        return pqEventText(r.utcStart.tv_sec, r.utcStart.tv_nsec, r.duration.tv_sec, r.duration.tv_nsec,
                           r.triggerType, r.eventSource, r.systemType, r.referenceValue, r.value1, r.value2);
    }

private:
    static QString pqEventText(std::int32_t startS, std::int32_t startNs, std::int32_t durS, std::int32_t durNs,
                               std::int32_t type, std::uint32_t source, std::int32_t systemType, float reference,
                               float value1, float value2);
};
