/*
 * Holds the input value of smallest or largest magnitude in a record and passes audit texts to
 * seclog. calcMin and calcMax share take and differ in the direction of its comparison, while
 * calcMinMax runs both on one input. A held record with a zero timestamp counts as empty and takes
 * the next accepted value without comparison.
 */
#include "MinMaxBase.h"

#include "QualityFlags.h"
#include "TimeArithmetic.h"
#include "seclog.h"

#include <cmath>

void writeAuditEntry(const QByteArray& text)
{
    static const char host[] = "localhost";
    static const char user[] = "user";
    // sizeof counts the terminating null, so 1 is taken off: 9 for the host, 4 for the user.
    seclog(5, host, sizeof(host) - 1, user, sizeof(user) - 1, text.constData(), static_cast<std::size_t>(text.size()));
}

bool MinMaxBase::take(const XtqInput<float, Quality>& input, const std::shared_ptr<Xtq<float, Quality>>& held,
                      bool maximum)
{
    if (!held || held->getNumberOfValues() == 0) {
        return false;
    }
    const auto& record = input.mXtq;
    Quality q = record ? record->getQualityFlags() : QualityFlags::Ok;
    const bool empty = oxtime::isZero(held->getTimestamp());
    if (empty) {
        q |= QualityFlags::ValueManipulated;
    }
    // Checked before held is touched, so an input with a measurement error changes nothing, even
    // when held is empty.
    if ((q & QualityFlags::MeasurementError) != 0) {
        return false;
    }
    float v = 0.0f;
    if (record && input.mValueIndex >= 0 && static_cast<quint32>(input.mValueIndex) < record->getNumberOfValues()) {
        v = record->getValue(static_cast<quint32>(input.mValueIndex));
    }
    const float h = std::fabs(held->getValue(0));
    // Magnitudes decide, but the signed value is stored: with -5 held, an input of 3 replaces it
    // as minimum and is refused as maximum. Equal magnitudes keep the older record.
    const bool better = maximum ? std::fabs(v) > h : std::fabs(v) < h;
    if (!empty && !better) {
        return false;
    }
    held->setQuality(q);
    held->setTimestamp(record ? record->getTimestamp() : timespec {});
    held->setValue(v, 0);
    return true;
}

bool MinMaxBase::calcMin(const XtqInput<float, Quality>& input, const std::shared_ptr<Xtq<float, Quality>>& held)
{
    return take(input, held, false);
}

bool MinMaxBase::calcMax(const XtqInput<float, Quality>& input, const std::shared_ptr<Xtq<float, Quality>>& held)
{
    return take(input, held, true);
}

unsigned int MinMaxBase::calcMinMax(const XtqInput<float, Quality>& input,
                                    const std::shared_ptr<Xtq<float, Quality>>& minimum,
                                    const std::shared_ptr<Xtq<float, Quality>>& maximum)
{
    unsigned int result = calcMin(input, minimum) ? 0x1u : 0u;
    if (calcMax(input, maximum)) {
        result |= 0x100u;
    }
    return result;
}

void MinMaxBase::logReset(const QByteArray& itemName)
{
    writeAuditEntry("Reset value of " + itemName);
}
