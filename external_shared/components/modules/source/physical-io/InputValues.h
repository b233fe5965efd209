#pragma once
// The value an input holder carries at its selected index, with the
// fallback for a missing record, a negative index or a record too short for
// the index (never read beyond its size).

#include "XtqInput.h"

#include <memory>

namespace physio {

template <typename T>
T valueAt(const std::shared_ptr<Xtq<T, Quality>>& record, int index, T fallback)
{
    if (!record || index < 0 || static_cast<quint32>(index) >= record->getNumberOfValues()) {
        return fallback;
    }
    return record->getValue(static_cast<quint32>(index));
}

template <typename T>
T valueAt(const XtqInput<T, Quality>& input, T fallback)
{
    return valueAt(input.mXtq, input.mValueIndex, fallback);
}

} // namespace physio
