/*
 * Runs each input record through one path: take over a pending configuration, store value and
 * quality, combine, delay, and emit on a change. The tick enters the same path at the delay step,
 * so it moves time on without combining the inputs again. The steps share their results through
 * members: calculateLogic() writes mResult, calculateDelayedOutput() turns it into mDelayedOutput,
 * and sendOutputOnFlank() compares that with mLastSent. The order is therefore fixed. The first
 * output bypasses the delays, and sendOutputDirect() sets the delay state to match it.
 */
#include "ChannelLogicFunction.h"

#include "TimeUtils.h"

namespace {

// A delay not above the single-precision epsilon counts as none.
constexpr double kDelayEpsilon = 1.1920929e-7;

// The comparison is negated so that a NaN delay counts as none too; with a plain "<=" it would
// start a delay whose end test is never true.
bool isZeroDelay(float delay)
{
    return !(static_cast<double>(delay) > kDelayEpsilon);
}

// Seconds from a to b, the nanoseconds normalised first.
double secondsBetween(const timespec& a, const timespec& b)
{
    // From 10 s 900000000 ns to 12 s 100000000 ns the differences are 2 s and -800000000 ns; the
    // borrow makes them 1 s and 200000000 ns, so 1.2 is returned. If b lies before a the result is
    // negative, which ends no running delay.
    long long sec = static_cast<long long>(b.tv_sec) - static_cast<long long>(a.tv_sec);
    long long nsec = static_cast<long long>(b.tv_nsec) - static_cast<long long>(a.tv_nsec);
    if (nsec < 0) {
        nsec += 1000000000LL;
        sec -= 1;
    }
    return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
}

// The value an unconnected input, or one the function does not use, takes.
bool presetValue(int code)
{
    // True is neutral for the AND in codes 2 and 3, false for the OR in 4 and 5, so a preset input
    // leaves the decision to the others. For codes 0 and 1 the preset of the second input makes
    // the result false: false passed on, or true inverted.
    return code == 1 || code == 2 || code == 3;
}

const char* const kPortNames[ChannelLogicFunction::kInputs] = {"logicinput1", "logicinput2", "logicinput3"};

} // namespace

ChannelLogicFunction::ChannelLogicFunction(QObject* parent) : ChannelBaseLogicFunction(parent) {}

ChannelLogicFunction::~ChannelLogicFunction() = default;

bool ChannelLogicFunction::initialize()
{
    ChannelBaseLogicFunction::initialize();
    getNewConfiguration();
    return true;
}

void ChannelLogicFunction::applyNewConfiguration()
{
    // configure() has to come first, because configureChannel() reads the parameters and the
    // change flags of the configuration taken up here.
    mReceivingConfig.configure();
    configureChannel();
}

void ChannelLogicFunction::getNewConfiguration()
{
    // Called ahead of each input and tick calculation, so a new configuration takes effect between
    // two calculations and not in the middle of one.
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
    }
}

const QString& ChannelLogicFunction::source(int n) const
{
    const CaConfigParamsLogicFunction& p = mReceivingConfig.mParams;
    return n == 0 ? p.logicinput1_config : n == 1 ? p.logicinput2_config : p.logicinput3_config;
}

bool ChannelLogicFunction::sourceChanged(int n) const
{
    const CaConfigDiffLogicFunction& c = mReceivingConfig.mChanged;
    return n == 0 ? c.logicinput1_config : n == 1 ? c.logicinput2_config : c.logicinput3_config;
}

void ChannelLogicFunction::configureChannel()
{
    mIndexReport.rearm();
    // No input will ever trigger a calculation here, so the record is created and emitted on the
    // spot instead of through a caller's container.
    if (source(0).isEmpty() && source(1).isEmpty() && source(2).isEmpty()) {
        // Nothing to combine: the output says false, once per configuration.
        mOutputTime = TimeUtils::getTime();
        BtqPointer record = Btq::create(1u, 0, 0, QualityFlags::Ok);
        XtqContainer out(record, XtqTypeBtq);
        mResult = false;
        sendOutputDirect(out, QualityFlags::ModuleReset);
        emit signalDigitaloutputvalue(record);
        return;
    }
    // Codes 0 and 1 read the second input alone (n == 1), so the other two are preset even when
    // connected; otherwise the first output would wait for records that cannot affect it.
    const int code = mReceivingConfig.mParams.logicFunktion;
    for (int n = 0; n < kInputs; ++n) {
        const QString& from = source(n);
        // Another logic function's output is preset, so that chained
        // functions do not wait for each other's first output.
        const bool unused = (code == 0 || code == 1) && n != 1;
        const bool preset = from.isEmpty() || from.section(QLatin1Char('.'), 0, 0) == QLatin1String("logic_function")
            || unused;
        if (preset) {
            mValue[n] = presetValue(code);
            mReceived[n] = true;
            mQuality[n] = QualityFlags::Ok;
        } else if (sourceChanged(n)) {
            // Just an input with a changed source has to deliver again; one whose source stayed
            // the same keeps its value and counts as received.
            mReceived[n] = false;
        }
    }
}

void ChannelLogicFunction::calculateLogicinput1(const XtqInput<bool, Quality>& input, XtqContainer& out)
{
    calculateInput(0, input, out);
}

void ChannelLogicFunction::calculateLogicinput2(const XtqInput<bool, Quality>& input, XtqContainer& out)
{
    calculateInput(1, input, out);
}

void ChannelLogicFunction::calculateLogicinput3(const XtqInput<bool, Quality>& input, XtqContainer& out)
{
    calculateInput(2, input, out);
}

void ChannelLogicFunction::calculateInput(int n, const XtqInput<bool, Quality>& input, XtqContainer& out)
{
    getNewConfiguration();
    if (source(n).isEmpty()) {
        return;
    }
    const bool value = functions::selectedValue(input, kPortNames[n], *this, mName, mIndexReport);
    const Quality quality = input.mXtq ? input.mXtq->getQuality() : QualityFlags::Ok;
    mValue[n] = value;
    // ModuleReset is removed from the quality kept per input, or it would mark later outputs until
    // this input delivers again. mLastInputQuality keeps it, so the output caused by this very
    // record still shows it.
    mQuality[n] = quality & ~QualityFlags::ModuleReset;
    mLastInputQuality = quality;
    mOutputTime = input.mXtq ? input.mXtq->getTimestamp() : timespec {0, 0};
    mReceived[n] = true;
    calculateInternal(out);
}

void ChannelLogicFunction::calculateTick(const XtqInput<EtqFake, Quality>& input, XtqContainer& out)
{
    getNewConfiguration();
    // The tick's time only measures the delay; mResult stays as the last input record left it.
    calculateDelayedOutput(input.mXtq ? input.mXtq->getTimestamp() : timespec {0, 0});
    // The output keeps the time of the last input record.
    sendOutputOnFlank(out);
}

void ChannelLogicFunction::calculateInternal(XtqContainer& out)
{
    // After the first output each record goes through the delays. Before it, nothing is sent until
    // all three inputs have a value, whether received or preset.
    if (mFirstOutputSent) {
        calculateLogic();
        calculateDelayedOutput(mOutputTime);
        sendOutputOnFlank(out);
        return;
    }
    if (mReceived[0] && mReceived[1] && mReceived[2]) {
        calculateLogic();
        sendOutputDirect(out, QualityFlags::ModuleReset);
        mFirstOutputSent = true;
    }
}

void ChannelLogicFunction::calculateLogic()
{
    // Code 0 passes the second input and 1 inverts it; 2 to 5 are AND, NAND, OR and NOR over all
    // three.
    const bool a = mValue[0];
    const bool b = mValue[1];
    const bool c = mValue[2];
    switch (mReceivingConfig.mParams.logicFunktion) {
    case 0:
        mResult = b;
        break;
    case 1:
        mResult = !b;
        break;
    case 2:
        mResult = a && b && c;
        break;
    case 3:
        mResult = !(a && b && c);
        break;
    case 4:
        mResult = a || b || c;
        break;
    case 5:
        mResult = !(a || b || c);
        break;
    default:
        // Unknown codes keep the result.
        break;
    }
}

// Moves the delay state by at most one step per call. With delay_on at 2 s and the result turning
// true at 10 s, the state is OnDelay from 10 s; a tick at 11.5 s changes nothing, one at 12 s
// switches the output on. If the result falls at 11 s the state returns to Off with no output, and
// the next rise starts a full delay again. OffDelay mirrors this.
void ChannelLogicFunction::calculateDelayedOutput(const timespec& t)
{
    const CaConfigParamsLogicFunction& p = mReceivingConfig.mParams;
    switch (mDelayState) {
    case Off:
        if (mResult) {
            if (isZeroDelay(p.delay_on)) {
                mDelayedOutput = true;
                mDelayState = On;
            } else {
                mDelayStart = t;
                mDelayState = OnDelay;
            }
        }
        break;
    case On:
        if (!mResult) {
            if (isZeroDelay(p.delay_off)) {
                mDelayedOutput = false;
                mDelayState = Off;
            } else {
                mDelayStart = t;
                mDelayState = OffDelay;
            }
        }
        break;
    case OnDelay:
        if (!mResult) {
            mDelayState = Off;
        } else if (secondsBetween(mDelayStart, t) >= static_cast<double>(p.delay_on)) {
            mDelayedOutput = true;
            mDelayState = On;
        }
        break;
    case OffDelay:
        if (mResult) {
            mDelayState = On;
        } else if (secondsBetween(mDelayStart, t) >= static_cast<double>(p.delay_off)) {
            mDelayedOutput = false;
            mDelayState = Off;
        }
        break;
    default:
        break;
    }
}

void ChannelLogicFunction::sendOutputOnFlank(XtqContainer& out)
{
    if (mDelayedOutput == mLastSent) {
        return;
    }
    BtqPointer record = out.getBtq();
    // mLastSent is left alone here, so the change stays pending and the next call tries again.
    if (!record) {
        return;
    }
    record->setValue(mDelayedOutput, 0);
    record->setTimestamp(mOutputTime);
    record->setQuality(mQuality[0] | mQuality[1] | mQuality[2] | mLastInputQuality);
    out.mSend = true;
    mLastSent = mDelayedOutput;
}

void ChannelLogicFunction::sendOutputDirect(XtqContainer& out, Quality quality)
{
    BtqPointer record = out.getBtq();
    if (!record) {
        return;
    }
    record->setValue(mResult, 0);
    record->setTimestamp(mOutputTime);
    record->setQuality(mQuality[0] | mQuality[1] | mQuality[2] | mLastInputQuality | quality);
    out.mSend = true;
    // The delay state must agree with what was just sent. If it stayed Off after a first output of
    // true, the next calculation would start an on-delay for a value already out.
    mDelayedOutput = mResult;
    mLastSent = mResult;
    mDelayState = mResult ? On : Off;
}
