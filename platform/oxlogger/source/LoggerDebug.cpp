/*
 * Turns event times, kinds and values into short text for debug output, and writes such text to
 * the log when a process-wide switch allows it. The switch is one atomic flag, first set from the
 * environment and changeable at run time. The formatting functions neither read it nor keep state,
 * so they work the same with logging off. pqEventText joins the smaller formatters into one line
 * for a whole event.
 */
#include "LoggerDebug.h"

#include "LoggerBase.h"
#include "TrackObject.h"

#include <QDateTime>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

const log4cxx::LoggerPtr& track()
{
    static const TrackObject t("LoggerDebug");
    return t.getLogger();
}

std::atomic<bool>& enabledFlag()
{
    // The environment is read once, at the first use of the flag; a later change of the variable
    // has no effect, while setLogEnabled still has. Only the exact text 1 switches logging on, so
    // "true" leaves it off.
    static std::atomic<bool> flag {[] {
        const char* v = std::getenv("OX_LOGGER_DEBUG");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }()};
    return flag;
}

// Three significant digits, so larger values take exponent form: 230.04 gives 230, 1234.5 gives
// 1.23e+03.
QString g3(float v) { return QString::number(static_cast<double>(v), 'g', 3); }

} // namespace

bool LoggerDebug::isLogEnabled() { return enabledFlag().load(); }
void LoggerDebug::setLogEnabled(bool enabled) { enabledFlag() = enabled; }

void LoggerDebug::logPqEventMessage(LoggerBase* logger, QString const& text)
{
    if (!isLogEnabled()) {
        return;
    }
    const QString name = logger != nullptr ? logger->getLoggerName() : QStringLiteral("(no logger)");
    TRACK_LOG_DEBUG(track(), name << ": " << text);
}

void LoggerDebug::logUtcRange(QString const& text, timespec from, timespec to, bool always)
{
    // With always set, the range is logged even while the switch is off.
    if (!always && !isLogEnabled()) {
        return;
    }
    TRACK_LOG_DEBUG(track(), text << " " << getUtcStr(from) << " .. " << getUtcStr(to));
}

QString LoggerDebug::getUtcStr(timespec t)
{
    const QString base = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t.tv_sec), Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Nanoseconds outside 0 to 999999999 show as .? instead of a misleading fraction. Valid ones
    // are padded to nine digits: 5000000 reads .005000000.
    if (t.tv_nsec < 0 || t.tv_nsec > 999999999) {
        return base + QStringLiteral(".?");
    }
    return base + QStringLiteral(".%1").arg(static_cast<qint64>(t.tv_nsec), 9, 10, QLatin1Char('0'));
}

QString LoggerDebug::getUtcStr(LoggerTimespec t) { return getUtcStr(static_cast<timespec>(t)); }

QString LoggerDebug::getTriggerTypeString(int triggerType)
{
    // The event kinds' numbers of the recorded events (the same numbering the
    // event records carry), each text padded to seven characters.
    static const char* const texts[] = {
        "None   ", "Swell  ", "Dip    ", "Intr   ", "RVC    ", "ISWEL  ", nullptr,   "Signl  ",
        "Ipos   ", "Ineg   ", "Shot   ", "TrueDip", "falsDip", "unknDip", "Trans  ", "Freq   ",
        "DON    ", "DOFF   ", "U4     ", "Pst    ", "Plt    ", "THD    ", "Anomal ", "Current"};
    // The range is tested before the table is read. Number 6 has no text and gets the same answer
    // as -1 or 24.
    if (triggerType < 0 || triggerType >= static_cast<int>(sizeof(texts) / sizeof(texts[0])) ||
        texts[triggerType] == nullptr) {
        return QStringLiteral("Unknw");
    }
    return QString::fromLatin1(texts[triggerType]);
}

QString LoggerDebug::getSystemTypeString(int systemType) { return QStringLiteral("Sys%1").arg(systemType); }

QString LoggerDebug::getTripleFloatString(float a, float b, float c)
{
    return g3(a) + QLatin1Char('/') + g3(b) + QLatin1Char('/') + g3(c);
}

QString LoggerDebug::getTripleFloatString(float const* values)
{
    if (values == nullptr) {
        return QStringLiteral("-/-/-");
    }
    return getTripleFloatString(values[0], values[1], values[2]);
}

QString LoggerDebug::pqEventText(std::int32_t startS, std::int32_t startNs, std::int32_t durS, std::int32_t durNs,
                                 std::int32_t type, std::uint32_t source, std::int32_t systemType, float reference,
                                 float value1, float value2)
{
    timespec start {};
    start.tv_sec = startS;
    start.tv_nsec = startNs;
    // The duration is cut to milliseconds, not rounded: durS 1 with durNs 20900000 gives
    // dur=1.020s.
    return getTriggerTypeString(type) + QStringLiteral(" start=") + getUtcStr(start) +
           QStringLiteral(" dur=%1.%2s").arg(durS).arg(static_cast<qint64>(durNs) / 1000000, 3, 10, QLatin1Char('0')) +
           QStringLiteral(" src=0x%1").arg(source, 0, 16) + QLatin1Char(' ') + getSystemTypeString(systemType) +
           QStringLiteral(" ref=") + g3(reference) + QStringLiteral(" v1=") + g3(value1) + QStringLiteral(" v2=") +
           g3(value2);
}
