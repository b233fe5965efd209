#pragma once
// The reset-all and selective-reset event inputs of a module and the audit
// entry of a reset.

#include "TrackObject.h"
#include "XtqInput.h"

#include <QByteArray>

class SelectiveResetHelper
{
public:
    // How the audit text of a reset-all names the reset items.
    enum ResetSourceType : int
    {
        ResetSourceDefault = 0,
        ResetSourceIndexed = 2, // the index of the item is written "1."
    };

    SelectiveResetHelper() = default;
    virtual ~SelectiveResetHelper() = default;

    // The reset-all input for index -1, otherwise the selective-reset input.
    XtqInput<EtqFake, Quality>& getSelectiveResetEtq(int index);

    // Writes the audit entry of a reset that arrived on input. A reset-all
    // is written only for n = 1, with the item's index replaced by "[*]".
    // Returns the text written (empty when nothing was written).
    QByteArray logReset(ResetSourceType type, const XtqInput<EtqFake, Quality>& input, int n, const QByteArray& item,
                        const log4cxx::LoggerPtr& logger = TrackObject::defaultLogger()) const;

    XtqInput<EtqFake, Quality> mResetAll;
    XtqInput<EtqFake, Quality> mSelectiveReset;
};
