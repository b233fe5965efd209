#pragma once
// The logic function (module type LogicFunction): up to three boolean
// inputs combined by one of six functions, the result switched on and off
// after configurable delays, emitted as one boolean value when the delayed
// result changes. The tick advances the delays between input records.
//
// Before its first output the channel waits for one record (or a preset)
// on each of the three inputs; that first output is the undelayed result
// marked ModuleReset. Everything runs in the module's thread.

#include "ChannelBaseLogicFunction.h"
#include "SelectedValue.h"

#include <ctime>

class ChannelLogicFunction : public ChannelBaseLogicFunction
{
    Q_OBJECT

public:
    static constexpr int kInputs = 3;

    explicit ChannelLogicFunction(QObject* parent = nullptr);
    ~ChannelLogicFunction() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void calculateLogicinput1(const XtqInput<bool, Quality>& input, XtqContainer& out) override;
    void calculateLogicinput2(const XtqInput<bool, Quality>& input, XtqContainer& out) override;
    void calculateLogicinput3(const XtqInput<bool, Quality>& input, XtqContainer& out) override;
    void calculateTick(const XtqInput<EtqFake, Quality>& input, XtqContainer& out) override;

    // Delay states.
    enum DelayState { Off = 0, On = 1, OnDelay = 2, OffDelay = 3 };
    int delayState() const { return mDelayState; }

private:
    void configureChannel();
    void calculateInput(int n, const XtqInput<bool, Quality>& input, XtqContainer& out);
    void calculateInternal(XtqContainer& out);
    void calculateLogic();
    void calculateDelayedOutput(const timespec& t);
    void sendOutputOnFlank(XtqContainer& out);
    void sendOutputDirect(XtqContainer& out, Quality quality);
    const QString& source(int n) const;
    bool sourceChanged(int n) const;

    bool mValue[kInputs] {};
    bool mReceived[kInputs] {};
    Quality mQuality[kInputs] {};
    Quality mLastInputQuality = QualityFlags::Ok;
    bool mFirstOutputSent = false;
    bool mResult = false;
    bool mDelayedOutput = false;
    bool mLastSent = false;
    timespec mOutputTime {0, 0};
    int mDelayState = Off;
    timespec mDelayStart {0, 0};
    functions::OutOfRangeReport mIndexReport;
};
