/*
 * Turns times, trigger types, circuits and float triples into the short strings used in trace
 * texts.
 */
#include "LoggerDebugTexts.h"

#include "TriggerRmsOutput.h"

namespace logger {
namespace debugtext {

QString utc(timespec time)
{
    // The padding keeps the fraction's place value: 5 s and 42 ns give "5.000000042", where
    // unpadded digits would read as 5.42.
    return QString::number(static_cast<qint64>(time.tv_sec)) + QLatin1Char('.') +
           QString::number(static_cast<qint64>(time.tv_nsec)).rightJustified(9, QLatin1Char('0'));
}

QString triggerType(EnumTriggerType type) { return TriggerRmsOutput::getTriggerTypeString(type).trimmed(); }

QString systemType(EnumSystemType type) { return QString::number(type); }

QString tripleFloat(float a, float b, float c)
{
    return QString::number(a, 'g', 6) + QLatin1Char(',') + QString::number(b, 'g', 6) + QLatin1Char(',') +
           QString::number(c, 'g', 6);
}

} // namespace debugtext
} // namespace logger
