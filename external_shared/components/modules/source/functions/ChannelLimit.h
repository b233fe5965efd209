#pragma once
// The limit switch (module type Limit): one float input turned into a
// boolean state by two thresholds with hysteresis, emitted when the state
// changes. The first value after the start and after every configuration
// the channel takes up is emitted in any case, marked ModuleReset.
//
// With ".onlimit" below ".offlimit" the switch is on at low values (on
// below the on-limit, off above the off-limit); otherwise at high values
// (on above the on-limit, off below the off-limit). All comparisons are
// strict; NaN values or limits leave the state. Everything runs in the
// module's thread.

#include "ChannelBaseLimit.h"
#include "SelectedValue.h"

class ChannelLimit : public ChannelBaseLimit
{
    Q_OBJECT

public:
    explicit ChannelLimit(QObject* parent = nullptr);
    ~ChannelLimit() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void calculateMeasuredvalue(const XtqInput<float, Quality>& input, XtqContainer& out) override;

    // Applies the rule to x, stores and answers in *state the new state;
    // true when it changed.
    bool calculateNewState(float x, bool* state);

    bool state() const { return mState; }

private:
    void configureChannel();

    bool mState = false;
    bool mFirstOutput = true;
    functions::OutOfRangeReport mIndexReport;
};
