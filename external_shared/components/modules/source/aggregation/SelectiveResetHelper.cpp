/*
 * Picks the event input for a reset and words its audit entry, which goes out through
 * writeAuditEntry and the debug log.
 */
#include "SelectiveResetHelper.h"

#include "MinMaxBase.h"

XtqInput<EtqFake, Quality>& SelectiveResetHelper::getSelectiveResetEtq(int index)
{
    return index == -1 ? mResetAll : mSelectiveReset;
}

QByteArray SelectiveResetHelper::logReset(ResetSourceType type, const XtqInput<EtqFake, Quality>& input, int n,
                                          const QByteArray& item, const log4cxx::LoggerPtr& logger) const
{
    QByteArray text;
    // Compared by address, so callers must pass the member itself; a copy of it would be logged as
    // a selective reset.
    if (&input == &mResetAll) {
        if (n == 1) {
            QByteArray name = item;
            if (type == ResetSourceIndexed) {
                // The dot is part of the pattern: "Ch1.Max" becomes "Ch[*].Max".
                name.replace("1.", "[*].");
            } else {
                name.replace("1", "[*]");
            }
            text = "Reset values of all " + name;
        }
    } else {
        text = "Reset values of " + item;
    }
    if (!text.isEmpty()) {
        TRACK_LOG_DEBUG(logger, text);
        writeAuditEntry(text);
    }
    return text;
}
