#pragma once
// The minimum or maximum of a float input by magnitude, kept in a held value
// record, and the audit entry of a reset.

#include "Xtq.h"
#include "XtqInput.h"

#include <QByteArray>

#include <memory>

class MinMaxBase
{
public:
    MinMaxBase() = default;
    virtual ~MinMaxBase() = default;

    // True when the held record took the input's value.
    bool calcMin(const XtqInput<float, Quality>& input, const std::shared_ptr<Xtq<float, Quality>>& held);
    bool calcMax(const XtqInput<float, Quality>& input, const std::shared_ptr<Xtq<float, Quality>>& held);
    // The minimum's result in bit 0, the maximum's in bit 8.
    unsigned int calcMinMax(const XtqInput<float, Quality>& input, const std::shared_ptr<Xtq<float, Quality>>& minimum,
                            const std::shared_ptr<Xtq<float, Quality>>& maximum);
    void logReset(const QByteArray& itemName);

private:
    bool take(const XtqInput<float, Quality>& input, const std::shared_ptr<Xtq<float, Quality>>& held, bool maximum);
};

// Writes one audit entry (level 5, the loopback host, user "user").
void writeAuditEntry(const QByteArray& text);
