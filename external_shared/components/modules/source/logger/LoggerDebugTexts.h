#pragma once
// The logger library's text pieces that the event engine's trace texts
// insert (times, trigger types, measuring circuits, three floats), behind
// one seam so that every trace text of the engine uses the same ones.

#include "TriggerTypes.h"

#include <QString>

#include <ctime>

namespace logger {
namespace debugtext {

QString utc(timespec time);
QString triggerType(EnumTriggerType type);
QString systemType(EnumSystemType type);
QString tripleFloat(float a, float b, float c);

} // namespace debugtext
} // namespace logger
