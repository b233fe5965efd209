#include "ConfigReaderTypes.h"

namespace oxgen {

const ConfigReaderType* findConfigReaderType(const QString& name)
{
    for (int i = 0; i < configReaderTypeCount(); ++i) {
        const ConfigReaderType& t = configReaderType(i);
        if (name == QLatin1String(t.className) || name == QLatin1String(t.record->typeName)) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace oxgen
