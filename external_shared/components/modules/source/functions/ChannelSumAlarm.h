#pragma once
// The sum alarm (module type SumAlarm): up to 24 boolean alarm sources
// raise one group alarm. A new activation of an enabled source raises it
// (Alarmstate true, display state 2); an acknowledge turns the display
// state 2 into 1, a reset clears Alarmstate; the alarm clears itself when
// no enabled source is active any more.
//
// The calculations, initialize() and the reaction to a configuration
// change run in the module's thread (a change applied from another thread
// is handed to it).

#include "ChannelBaseSumAlarm.h"
#include "SelectedValue.h"

#include <ctime>

class ChannelSumAlarm : public ChannelBaseSumAlarm
{
    Q_OBJECT

public:
    static constexpr int kSources = static_cast<int>(kLogicinputCount);

    // Values of the display state (output Alarmgui).
    enum DisplayState : quint32 { NoAlarm = 0, Acknowledged = 1, Raised = 2 };

    explicit ChannelSumAlarm(QObject* parent = nullptr);
    ~ChannelSumAlarm() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void configChanged() override;

    // Source index + 1 (the generated base calls it for every source port).
    void calculateLogicinput(unsigned int index, const XtqInput<bool, Quality>& input, XtqContainer& display,
                             XtqContainer& state) override;

    void calculateReset_state(const XtqInput<bool, Quality>& input, XtqContainer& display,
                              XtqContainer& state) override;
    void calculateReset_gui(const XtqInput<EtqFake, Quality>& input, XtqContainer& display,
                            XtqContainer& state) override;
    void calculateReset_interf(const XtqInput<EtqFake, Quality>& input, XtqContainer& display,
                               XtqContainer& state) override;
    void calculateAckn_gui(const XtqInput<EtqFake, Quality>& input, XtqContainer& display,
                           XtqContainer& state) override;

    bool alarmState() const { return mAlarmState; }
    quint32 displayState() const { return mDisplayState; }

    // 0 means not used, any other value used.
    static bool usedToBool(int used) { return used != 0; }

private:
    void calculateSource(int i, const XtqInput<bool, Quality>& input, XtqContainer& display, XtqContainer& state);
    void calculateInternal(XtqContainer& display, XtqContainer& state, const timespec& t, bool value,
                           Quality quality, int i);
    void calculateReset(XtqContainer& state, const timespec& t, Quality quality);
    void calculateAcknowledge(XtqContainer& display, const timespec& t, Quality quality);
    void readUseFlags();
    void applyUseFlagChanges();
    void emitFilled(XtqContainer& display, XtqContainer& state);
    static void fillDisplay(XtqContainer& display, quint32 value, const timespec& t, Quality quality);
    static void fillState(XtqContainer& state, bool value, const timespec& t, Quality quality);

    bool mLastValue[kSources] {};
    Quality mLastQuality[kSources] {};
    bool mUsed[kSources] {};
    bool mLastResetState = false;
    bool mAlarmState = false;
    quint32 mDisplayState = NoAlarm;
    functions::OutOfRangeReport mIndexReport;
};
