/*
 * Condenses the sources into an alarm state and a display state, which are tracked separately: a
 * reset touches the first, an acknowledge the second, a rising source both. Source records and
 * changes of the use flags both end in calculateInternal(), which works on the shared arrays of
 * last values, last qualities and use flags. The fill functions write into the containers and mark
 * them for sending. On the input path the caller owns those containers; a configuration change has
 * no such caller, so it creates its own and emits them itself.
 */
#include "ChannelSumAlarm.h"

#include "ChannelThreadCall.h"
#include "TimeUtils.h"

namespace {

timespec timeOf(const XtqBase* record)
{
    return record != nullptr ? record->getTimestamp() : timespec {0, 0};
}

} // namespace

ChannelSumAlarm::ChannelSumAlarm(QObject* parent) : ChannelBaseSumAlarm(parent) {}

ChannelSumAlarm::~ChannelSumAlarm() = default;

// mUsed is deliberately not refreshed here: applyUseFlagChanges() still needs the old flags
// afterwards to find out which ones changed.
void ChannelSumAlarm::applyNewConfiguration()
{
    mReceivingConfig.configure();
    mIndexReport.rearm();
}

void ChannelSumAlarm::readUseFlags()
{
    for (int i = 0; i < kSources; ++i) {
        mUsed[i] = usedToBool(mReceivingConfig.mParams.*inputEnableKey(static_cast<unsigned int>(i)));
    }
}

bool ChannelSumAlarm::initialize()
{
    applyNewConfiguration();
    readUseFlags();
    // With all last values false, a used source that is already true in its first record counts as
    // rising and raises the alarm.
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
    // No input record stands behind this change, so the current time stamps whatever it emits.
    const timespec now = TimeUtils::getTime();
    applyNewConfiguration();
    bool before[kSources];
    for (int i = 0; i < kSources; ++i) {
        before[i] = mUsed[i];
    }
    // All flags take their new values before the loop, so each step below already sees the other
    // sources as they will be. If active source 0 is disabled while source 1, kept as true, is
    // enabled, the alarm does not clear in between: source 1 already counts as active when source
    // 0 drops out.
    readUseFlags();
    for (int i = 0; i < kSources; ++i) {
        if (before[i] == mUsed[i]) {
            continue;
        }
        // Each changed source gets new containers; reused ones would still be marked from the
        // previous source and be emitted again.
        XtqContainer display(Itq::create(1u, 0, 0, QualityFlags::Ok), XtqTypeItq);
        XtqContainer state(Btq::create(1u, 0, 0, QualityFlags::Ok), XtqTypeBtq);
        if (mUsed[i]) {
            // A source that is true while it was disabled rises now.
            const bool value = mLastValue[i];
            // calculateInternal() detects a rise by comparing with the last value, so that value
            // is cleared before the kept one is passed in.
            mLastValue[i] = false;
            calculateInternal(display, state, now, value, mLastQuality[i], i);
        } else {
            // Disabling works as the source falling, and the source keeps
            // its last value for a later enabling.
            const bool value = mLastValue[i];
            mLastQuality[i] = QualityFlags::Ok;
            // The flag is set for the length of the call, since calculateInternal() merely stores
            // the value of an unused source and returns. The call also overwrites the last value
            // with false, which is why it is put back afterwards.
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

void ChannelSumAlarm::calculateLogicinput(unsigned int index, const XtqInput<bool, Quality>& input,
                                          XtqContainer& display, XtqContainer& state)
{
    // Compared while still unsigned, so that a huge index cannot turn negative in the cast and
    // pass.
    if (index < static_cast<unsigned int>(kSources)) {
        calculateSource(static_cast<int>(index), input, display, state);
    }
}

void ChannelSumAlarm::calculateSource(int i, const XtqInput<bool, Quality>& input, XtqContainer& display,
                                      XtqContainer& state)
{
    const bool value = functions::selectedValue(input, logicinputPortName(static_cast<unsigned int>(i)), *this, mName, mIndexReport);
    const Quality quality = input.mXtq ? input.mXtq->getQuality() : QualityFlags::Ok;
    calculateInternal(display, state, timeOf(input.mXtq.get()), value, quality, i);
}

// Take two used sources. Source 0 rises: state true, display 2. An acknowledge makes the display
// 1. Source 1 rises: state true is sent again and the display returns to 2. Source 0 falls:
// nothing is sent, as source 1 is active. Source 1 falls: state false, display 0.
void ChannelSumAlarm::calculateInternal(XtqContainer& display, XtqContainer& state, const timespec& t, bool value,
                                        Quality quality, int i)
{
    if (!mUsed[i]) {
        // Kept for a later enabling.
        mLastValue[i] = value;
        mLastQuality[i] = quality;
        return;
    }
    // Must be worked out before the next line overwrites the last value.
    const bool rising = value && !mLastValue[i];
    mLastValue[i] = value;
    mLastQuality[i] = quality;

    bool active = false;
    Quality q = QualityFlags::Ok;
    // Only used sources count, for the quality as well, so a bad quality on a disabled source does
    // not reach the output.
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
    // After a reset the alarm state is already false, so the last source falling then sends only
    // the display change.
    if (mAlarmState) {
        mAlarmState = false;
        fillState(state, false, t, q);
    }
    // The display clears from Raised too, so an alarm nobody acknowledged disappears once its
    // sources are gone.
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
    // Works only from Raised, so repeated acknowledges send nothing, and the alarm state is not
    // touched.
    if (mDisplayState == Raised) {
        mDisplayState = Acknowledged;
        fillDisplay(display, Acknowledged, t, quality);
    }
}

void ChannelSumAlarm::calculateReset_state(const XtqInput<bool, Quality>& input, XtqContainer& /*display*/,
                                           XtqContainer& state)
{
    const bool value = functions::selectedValue(input, "reset_state", *this, mName, mIndexReport);
    // Acts on the rising edge: for true, true, false, true the first and the fourth record reset.
    // A held true therefore does not clear alarms raised later.
    if (value && !mLastResetState && input.mXtq) {
        calculateReset(state, timeOf(input.mXtq.get()), input.mXtq->getQuality());
    }
    mLastResetState = value;
}

void ChannelSumAlarm::calculateReset_gui(const XtqInput<EtqFake, Quality>& input, XtqContainer& /*display*/,
                                         XtqContainer& state)
{
    // Unlike reset_state there is no edge to detect; each call is a reset request.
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
    // Set last, so a container without a record is never marked for sending.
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
