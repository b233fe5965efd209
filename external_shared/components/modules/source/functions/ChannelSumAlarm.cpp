#include "ChannelSumAlarm.h"

#include "ChannelThreadCall.h"
#include "TimeUtils.h"

namespace {

// The enable keys ".input_enable1" to ".input_enable24", by source.
qint32 CaConfigParamsSumAlarm::* const kEnableKeys[ChannelSumAlarm::kSources] = {
    &CaConfigParamsSumAlarm::input_enable1,
    &CaConfigParamsSumAlarm::input_enable2,
    &CaConfigParamsSumAlarm::input_enable3,
    &CaConfigParamsSumAlarm::input_enable4,
    &CaConfigParamsSumAlarm::input_enable5,
    &CaConfigParamsSumAlarm::input_enable6,
    &CaConfigParamsSumAlarm::input_enable7,
    &CaConfigParamsSumAlarm::input_enable8,
    &CaConfigParamsSumAlarm::input_enable9,
    &CaConfigParamsSumAlarm::input_enable10,
    &CaConfigParamsSumAlarm::input_enable11,
    &CaConfigParamsSumAlarm::input_enable12,
    &CaConfigParamsSumAlarm::input_enable13,
    &CaConfigParamsSumAlarm::input_enable14,
    &CaConfigParamsSumAlarm::input_enable15,
    &CaConfigParamsSumAlarm::input_enable16,
    &CaConfigParamsSumAlarm::input_enable17,
    &CaConfigParamsSumAlarm::input_enable18,
    &CaConfigParamsSumAlarm::input_enable19,
    &CaConfigParamsSumAlarm::input_enable20,
    &CaConfigParamsSumAlarm::input_enable21,
    &CaConfigParamsSumAlarm::input_enable22,
    &CaConfigParamsSumAlarm::input_enable23,
    &CaConfigParamsSumAlarm::input_enable24,
};

const char* const kSourcePorts[ChannelSumAlarm::kSources] = {
    "logicinput1", "logicinput2", "logicinput3", "logicinput4", "logicinput5", "logicinput6", "logicinput7",
    "logicinput8", "logicinput9", "logicinput10", "logicinput11", "logicinput12", "logicinput13",
    "logicinput14", "logicinput15", "logicinput16", "logicinput17", "logicinput18", "logicinput19",
    "logicinput20", "logicinput21", "logicinput22", "logicinput23", "logicinput24",
};

timespec timeOf(const XtqBase* record)
{
    return record != nullptr ? record->getTimestamp() : timespec {0, 0};
}

} // namespace

ChannelSumAlarm::ChannelSumAlarm(QObject* parent) : ChannelBaseSumAlarm(parent) {}

ChannelSumAlarm::~ChannelSumAlarm() = default;

void ChannelSumAlarm::applyNewConfiguration()
{
    mReceivingConfig.configure();
    mIndexReport.rearm();
}

void ChannelSumAlarm::readUseFlags()
{
    for (int i = 0; i < kSources; ++i) {
        mUsed[i] = usedToBool(mReceivingConfig.mParams.*kEnableKeys[i]);
    }
}

bool ChannelSumAlarm::initialize()
{
    applyNewConfiguration();
    readUseFlags();
    for (int i = 0; i < kSources; ++i) {
        mLastValue[i] = false;
        mLastQuality[i] = QualityFlags::Ok;
    }
    mLastResetState = false;
    mAlarmState = false;
    mDisplayState = NoAlarm;
    // Every start publishes a clear alarm.
    ItqPointer display = Itq::create(1u, 0, 0, QualityFlags::Ok);
    display->setValue(NoAlarm, 0);
    BtqPointer state = Btq::create(1u, 0, 0, QualityFlags::Ok);
    state->setValue(false, 0);
    emit signalAlarmgui(display);
    emit signalAlarmstate(state);
    return true;
}

void ChannelSumAlarm::configChanged()
{
    // The configuration may be applied from another thread: the use flags
    // and the alarm state change in the module's own.
    oxgen::runInThreadOf(this, [this] { applyUseFlagChanges(); });
}

void ChannelSumAlarm::applyUseFlagChanges()
{
    const timespec now = TimeUtils::getTime();
    applyNewConfiguration();
    bool before[kSources];
    for (int i = 0; i < kSources; ++i) {
        before[i] = mUsed[i];
    }
    readUseFlags();
    for (int i = 0; i < kSources; ++i) {
        if (before[i] == mUsed[i]) {
            continue;
        }
        XtqContainer display(Itq::create(1u, 0, 0, QualityFlags::Ok), XtqTypeItq);
        XtqContainer state(Btq::create(1u, 0, 0, QualityFlags::Ok), XtqTypeBtq);
        if (mUsed[i]) {
            // A source that is true while it was disabled rises now.
            const bool value = mLastValue[i];
            mLastValue[i] = false;
            calculateInternal(display, state, now, value, mLastQuality[i], i);
        } else {
            // Disabling works as the source falling, and the source keeps
            // its last value for a later enabling.
            const bool value = mLastValue[i];
            mLastQuality[i] = QualityFlags::Ok;
            mUsed[i] = true;
            calculateInternal(display, state, now, false, QualityFlags::Ok, i);
            mLastValue[i] = value;
            mUsed[i] = false;
        }
        emitFilled(display, state);
    }
}

void ChannelSumAlarm::emitFilled(XtqContainer& display, XtqContainer& state)
{
    if (display.mSend) {
        emit signalAlarmgui(display.getItq());
    }
    if (state.mSend) {
        emit signalAlarmstate(state.getBtq());
    }
}

void ChannelSumAlarm::calculateLogicinput1(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(0, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput2(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(1, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput3(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(2, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput4(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(3, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput5(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(4, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput6(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(5, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput7(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(6, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput8(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(7, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput9(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(8, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput10(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(9, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput11(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(10, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput12(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(11, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput13(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(12, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput14(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(13, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput15(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(14, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput16(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(15, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput17(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(16, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput18(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(17, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput19(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(18, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput20(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(19, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput21(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(20, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput22(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(21, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput23(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(22, input, display, state);
}

void ChannelSumAlarm::calculateLogicinput24(const XtqInput<bool, Quality>& input, XtqContainer& display,
                                           XtqContainer& state)
{
    calculateSource(23, input, display, state);
}

void ChannelSumAlarm::calculateSource(int i, const XtqInput<bool, Quality>& input, XtqContainer& display,
                                      XtqContainer& state)
{
    const bool value = functions::selectedValue(input, kSourcePorts[i], *this, mName, mIndexReport);
    const Quality quality = input.mXtq ? input.mXtq->getQuality() : QualityFlags::Ok;
    calculateInternal(display, state, timeOf(input.mXtq.get()), value, quality, i);
}

void ChannelSumAlarm::calculateInternal(XtqContainer& display, XtqContainer& state, const timespec& t, bool value,
                                        Quality quality, int i)
{
    if (!mUsed[i]) {
        // Kept for a later enabling.
        mLastValue[i] = value;
        mLastQuality[i] = quality;
        return;
    }
    const bool rising = value && !mLastValue[i];
    mLastValue[i] = value;
    mLastQuality[i] = quality;

    bool active = false;
    Quality q = QualityFlags::Ok;
    for (int k = 0; k < kSources; ++k) {
        if (mUsed[k]) {
            active = active || mLastValue[k];
            q |= mLastQuality[k];
        }
    }
    if (rising) {
        mAlarmState = true;
        if (mDisplayState == NoAlarm || mDisplayState == Acknowledged) {
            mDisplayState = Raised;
        }
        fillState(state, true, t, q);
        fillDisplay(display, mDisplayState, t, q);
        return;
    }
    if (active) {
        return;
    }
    if (mAlarmState) {
        mAlarmState = false;
        fillState(state, false, t, q);
    }
    if (mDisplayState == Acknowledged || mDisplayState == Raised) {
        mDisplayState = NoAlarm;
        fillDisplay(display, NoAlarm, t, q);
    }
}

void ChannelSumAlarm::calculateReset(XtqContainer& state, const timespec& t, Quality quality)
{
    // The display keeps its state, and the alarm stays clear until a source
    // rises again.
    if (mAlarmState) {
        mAlarmState = false;
        fillState(state, false, t, quality);
    }
}

void ChannelSumAlarm::calculateAcknowledge(XtqContainer& display, const timespec& t, Quality quality)
{
    if (mDisplayState == Raised) {
        mDisplayState = Acknowledged;
        fillDisplay(display, Acknowledged, t, quality);
    }
}

void ChannelSumAlarm::calculateReset_state(const XtqInput<bool, Quality>& input, XtqContainer& /*display*/,
                                           XtqContainer& state)
{
    const bool value = functions::selectedValue(input, "reset_state", *this, mName, mIndexReport);
    if (value && !mLastResetState && input.mXtq) {
        calculateReset(state, timeOf(input.mXtq.get()), input.mXtq->getQuality());
    }
    mLastResetState = value;
}

void ChannelSumAlarm::calculateReset_gui(const XtqInput<EtqFake, Quality>& input, XtqContainer& /*display*/,
                                         XtqContainer& state)
{
    calculateReset(state, timeOf(input.mXtq.get()), input.mXtq ? input.mXtq->getQuality() : QualityFlags::Ok);
}

void ChannelSumAlarm::calculateReset_interf(const XtqInput<EtqFake, Quality>& input, XtqContainer& /*display*/,
                                            XtqContainer& state)
{
    calculateReset(state, timeOf(input.mXtq.get()), input.mXtq ? input.mXtq->getQuality() : QualityFlags::Ok);
}

void ChannelSumAlarm::calculateAckn_gui(const XtqInput<EtqFake, Quality>& input, XtqContainer& display,
                                        XtqContainer& /*state*/)
{
    calculateAcknowledge(display, timeOf(input.mXtq.get()),
                         input.mXtq ? input.mXtq->getQuality() : QualityFlags::Ok);
}

void ChannelSumAlarm::fillDisplay(XtqContainer& display, quint32 value, const timespec& t, Quality quality)
{
    ItqPointer record = display.getItq();
    if (!record) {
        return;
    }
    record->setValue(value, 0);
    record->setTimestamp(t);
    record->setQuality(quality);
    display.mSend = true;
}

void ChannelSumAlarm::fillState(XtqContainer& state, bool value, const timespec& t, Quality quality)
{
    BtqPointer record = state.getBtq();
    if (!record) {
        return;
    }
    record->setValue(value, 0);
    record->setTimestamp(t);
    record->setQuality(quality);
    state.mSend = true;
}
