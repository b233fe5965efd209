#pragma once
// The double-to-float conversion (module type DtqToVtq): every received
// double value as the nearest float, values beyond the float range clamped
// to its largest finite value of their sign and marked ValueManipulated.
// Infinities are clamped too; NaN passes as NaN.

#include "ChannelBaseDtqToVtq.h"
#include "SelectedValue.h"

class ChannelDtqToVtq : public ChannelBaseDtqToVtq
{
    Q_OBJECT

public:
    explicit ChannelDtqToVtq(QObject* parent = nullptr);
    ~ChannelDtqToVtq() override;

    void configChanged() override;
    void calculateMeasuredvalue(const XtqInput<double, Quality>& input, XtqContainer& out) override;

private:
    functions::OutOfRangeReport mIndexReport;
};
