#include "ChannelRcm.h"

#include <QVariant>

#include "CoreSystemInterface.h"
#include "DriverPaths.h"
#include "ErrorManagement.h"
#include "MoCaFactory.h"
#include "RcmModule.h"
#include "TimeUtils.h"

#include <QStringList>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

// An offset register holds a signed 24-bit number; the configured value is
// truncated towards 0 and kept inside that range.
unsigned int offsetRegister(float value)
{
    if (!std::isfinite(value)) {
        return 0;
    }
    const float limited = std::clamp(value, -8388608.0f, 8388607.0f);
    return static_cast<unsigned int>(static_cast<int>(limited));
}

std::int64_t nowNs()
{
    const timespec t = TimeUtils::getTime();
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

ChannelRcm::ChannelRcm()
    : ChannelBaseRcm(nullptr)
{
    // The runner cycles on the chip from the thread's start and takes no
    // queued call: its thread is no backlog the stream could wait for.
    QObject::setProperty("runsOwnLoop", QVariant(true));
}

ChannelRcm::~ChannelRcm() = default;

bool ChannelRcm::initialize()
{
    mReceivingConfig.configure();
    if (!ChannelBaseRcm::initialize()) {
        TRACK_ERROR("could initialize Base-Channel");
        return false;
    }
    // The device is opened and sent transfers by a program that runs as
    // root: only a character device or the simulator's socket below the
    // device directories.
    const QString configured = mReceivingConfig.mParams.spiDevice;
    const acquisition::DriverPathCheck check =
        acquisition::checkDriverPath(configured, acquisition::DriverPathKind::SpiDevice);
    if (!check.accepted) {
        TRACK_ERROR("channel " << getFullName().constData() << ": refused path of .spiDevice '"
                               << configured.toStdString() << "': " << check.reason.toStdString());
        return false;
    }
    if (!mChip.initialize(configured.toUtf8().constData())) {
        TRACK_ERROR("Ade7953::initialize() failed");
        return false;
    }
    if (!mChip.initConfig()) {
        TRACK_ERROR("Ade7953::initConfig() failed");
        return false;
    }
    if (!mChip.updateCRC()) {
        TRACK_ERROR("Ade7953::updateCRC() failed");
        return false;
    }
    QThread* own = thread();
    if (own == nullptr || !connect(own, SIGNAL(started()), this, SLOT(runner()))) {
        TRACK_ERROR("canot connect signal-slot");
        return false;
    }
    return true;
}

void ChannelRcm::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
        configureChannel();
    } else if (!mConfigured) {
        configureChannel();
    }
}

void ChannelRcm::stop()
{
    MoCaItem::stop();
    std::lock_guard<std::mutex> lock(mWaitMutex);
    mWait.notify_all();
}

void ChannelRcm::pause(unsigned int ms)
{
    if (mSleeper) {
        mSleeper(ms);
        return;
    }
    std::unique_lock<std::mutex> lock(mWaitMutex);
    mWait.wait_for(lock, std::chrono::milliseconds(ms), [this] { return isStopThread(); });
}

int ChannelRcm::getAdjustPoint(float current, const float* points, int count)
{
    for (int i = 0; i < count; ++i) {
        if (static_cast<double>(current) <= static_cast<double>(points[i]) * 1.001) {
            return i;
        }
    }
    return count - 1;
}

bool ChannelRcm::ratiosValid(const CaConfigParamsRcm& p, QString& bad) const
{
    const std::pair<const char*, float> values[] = {
        {".PrimaryCT_1A", p.PrimaryCT_1A},   {".SecondaryCT_1A", p.SecondaryCT_1A},
        {".PrimaryCT_2mA", p.PrimaryCT_2mA}, {".SecondaryCT_2mA", p.SecondaryCT_2mA},
        {".NomCurrent_1A", p.NomCurrent_1A}, {".NomCurrent_2mA", p.NomCurrent_2mA},
    };
    QStringList names;
    for (const auto& v : values) {
        if (!(v.second > 0.0f) || !std::isfinite(v.second)) {
            names << QString::fromLatin1(v.first) + QLatin1Char('=') + QString::number(v.second);
        }
    }
    bad = names.join(QStringLiteral(", "));
    return names.isEmpty();
}

bool ChannelRcm::configureChannel()
{
    CaConfigParamsRcm& p = mReceivingConfig.mParams;
    QString bad;
    if (!ratiosValid(p, bad)) {
        // Scales and percentages of 0 ratios would be infinite: nothing of
        // this configuration is taken.
        ErrorManagement::Error(ErrorTypeError, ErrorCodeInvalidParameter, QStringLiteral(__FILE__), __LINE__,
                               "channel " + getFullName().toStdString() + ": configuration refused, " +
                                   bad.toStdString() + " (must be above 0); the previous configuration stays");
        QMutexLocker lock(&mReceivingConfig.mMutex);
        p.copyConfiguration(mApplied);
        mConfigured = true;
        return false;
    }
    const CaConfigDiffRcm& changed = mReceivingConfig.mChanged;

    // Adjustment points: 1 to 6 of them; a forced point must be one of them.
    const int count = static_cast<int>(std::clamp<quint32>(p.adjustNumberOfPoints, 1u, kAdjustPoints));
    const qint32 forced = static_cast<qint32>(p.setAdjustPoint);
    mForcedPoint = -1;
    if (forced >= kAdjustPoints) {
        TRACK_ERROR("channel " << getFullName().constData() << ": .setAdjustPoint " << forced
                               << " is not an adjustment point; the points are selected automatically");
    } else if (forced >= 0) {
        mForcedPoint = forced;
    }
    if (mForcedPoint >= 0) {
        mPoint1A = mForcedPoint;
        mPoint2mA = mForcedPoint;
    } else {
        const float* points = &p.adjustPoint[0][0];
        mPoint1A = getAdjustPoint(p.NomCurrent_1A * p.SecondaryCT_1A / p.PrimaryCT_1A, points, count);
        mPoint2mA =
            getAdjustPoint(p.NomCurrent_2mA * p.SecondaryCT_2mA * 499.99997f / p.PrimaryCT_2mA, points, count);
    }

    mChip.setPGAVRms(static_cast<unsigned int>(p.adjustPointPGA[0][mPoint1A]));
    mChip.setPGAIRmsB(static_cast<unsigned int>(p.adjustPointPGA[0][mPoint2mA]));
    mScale1A = p.adjustGainRcm[0][mPoint1A] * p.PrimaryCT_1A / p.SecondaryCT_1A;
    mScale2mA = p.adjustGainRcm[1][mPoint2mA] * p.PrimaryCT_2mA / p.SecondaryCT_2mA;
    mBreakageScale = p.adjustGainBruch;
    // The 1-A input's offset goes to the current-A register and the breakage
    // offset to the voltage register: stored adjustment data relies on this
    // pairing.
    mChip.setOffsetIRmsA(offsetRegister(p.adjustOffsetRcm[0][mPoint1A]));
    mChip.setOffsetIRmsB(offsetRegister(p.adjustOffsetRcm[1][mPoint2mA]));
    mChip.setOffsetVRms(offsetRegister(p.adjustOffsetBruch));
    // A reset of the chip since the cycle's check (a power loss of the
    // option board while the writes above went out) leaves its checksum
    // off; the CONFIG write below would turn it on again and the checksum
    // taken then would hide the reset.
    const bool resetMeanwhile = mChip.checksumOff();
    if (p.adjustHighpass == 0 || p.adjustHighpass == 1) {
        mChip.setHP(true);
    } else if (p.adjustHighpass == 2) {
        mChip.setHP(false);
    }
    if (p.InputSelect == 0) {
        mSelectedIndex = 1;
        mBreakageMonitoring = true;
        mNominalCurrent = p.NomCurrent_2mA;
        mSuppressionThreshold = mSuppression2mA * p.PrimaryCT_2mA / p.SecondaryCT_2mA;
    } else if (p.InputSelect == 1) {
        mSelectedIndex = 0;
        mBreakageMonitoring = false;
        mNominalCurrent = p.NomCurrent_1A;
        mSuppressionThreshold = mSuppression1A * p.PrimaryCT_1A / p.SecondaryCT_1A;
    }
    if (changed.Enable || changed.InputSelect || changed.AdjustMode || changed.NomCurrent_1A ||
        changed.NomCurrent_2mA || changed.PrimaryCT_1A || changed.PrimaryCT_2mA || changed.SecondaryCT_1A ||
        changed.SecondaryCT_2mA) {
        mResetPending = true;
    }
    mApplied.copyConfiguration(p);
    mConfigured = true;
    const bool taken = mChip.updateCRC();
    if (resetMeanwhile) {
        // The next check reports the lost configuration and applies it anew.
        mChip.dropReferenceCRC();
    }
    keepConfiguredCRC();
    return taken;
}

void ChannelRcm::keepConfiguredCRC()
{
    mConfiguredCrcKnown = mChip.hasReferenceCRC();
    mConfiguredCrc = mChip.getReferenceCRC();
}

void ChannelRcm::rcm(Vtq& record, bool& readFailed)
{
    unsigned int voltage = 0;
    unsigned int currentB = 0;
    if (!mChip.getVRms(voltage)) {
        readFailed = true;
    }
    if (!mChip.getIRmsB(currentB)) {
        readFailed = true;
    }
    record.setValue(static_cast<float>(voltage) * mScale1A, 0);
    record.setValue(static_cast<float>(currentB) * mScale2mA, 1);
    record.setTimestamp(TimeUtils::getTime());
}

void ChannelRcm::breakage(Vtq& record, bool& readFailed)
{
    unsigned int reading = 0;
    const bool read = mChip.getIRmsA(reading);
    const float x = read ? static_cast<float>(reading) * mBreakageScale : 0.0f;
    float r = 0.0f;
    if (!read || x < mLowestBreakage) {
        r = 0.0f;
    } else if (x > mHighestBreakage) {
        r = mResistanceCeiling;
    } else {
        // The resistance that shunts the divider's parallel resistance when
        // the source drives the series resistance into both.
        r = 1.0f / ((mDividerVoltage / x - 1.0f) / mSeriesResistance - 1.0f / mParallelResistance);
    }
    if (read) {
        const CaConfigParamsRcm& p = mReceivingConfig.mParams;
        if (mBreakageState) {
            mBreakageState = static_cast<double>(r) >
                             (1.0 - static_cast<double>(p.BreakageLevelHyst)) * static_cast<double>(p.BreakageLevel);
        } else {
            mBreakageState = r > p.BreakageLevel;
        }
    } else {
        readFailed = true;
    }
    record.setValue(x, 0);
    record.setValue(r, 1);
    record.setTimestamp(TimeUtils::getTime());
}

Quality ChannelRcm::configurationLostSinceCheck()
{
    // The check at the cycle's start came before the readings: a chip reset
    // while they were taken (a power loss of the option board) left them
    // with the chip's defaults. The next cycle configures it again; this
    // one's readings say so.
    return mChip.peekCRC() == ADE7953::CrcState::Changed ? QualityFlags::ModuleReset : QualityFlags::Ok;
}

void ChannelRcm::runner()
{
    mFirstCycle = true;
    while (!isStopThread()) {
        runCycle();
        const std::int64_t now = nowNs();
        if (mCoreSystem != nullptr && now - mLastWatchdogNs >= 1000000000LL) {
            mCoreSystem->feedWatchdog();
            mLastWatchdogNs = now;
        }
    }
    TRACK_INFO("ChannelRcm terminated");
}

void ChannelRcm::runCycle()
{
    bool readFailed = false;
    switch (mChip.compareCRC()) {
    case ADE7953::CrcState::Changed:
        ErrorManagement::Error(ErrorTypeError, ErrorCodeNotApplicable, QStringLiteral(__FILE__), __LINE__,
                               "unexpected CRC change, reconfig ADE7953");
        mChip.initConfig();
        configureChannel();
        // Not when configuring saw the chip reset again: taken now, the
        // checksum would hide that reset.
        if (mChip.hasReferenceCRC()) {
            mChip.updateCRC();
            keepConfiguredCRC();
        }
        break;
    case ADE7953::CrcState::Unreadable:
        readFailed = true;
        break;
    case ADE7953::CrcState::Unchanged:
        break;
    }
    getNewConfiguration();
    const CaConfigParamsRcm& p = mReceivingConfig.mParams;

    const timespec start = TimeUtils::getTime();
    VtqPointer out = Vtq::create(2, start);
    VtqPointer breakageValue = Vtq::create(2, start);
    VtqPointer selected = Vtq::create(2, start);
    BtqPointer breakageState = Btq::create(1, start);
    Quality q = QualityFlags::Ok;
    bool current = false;

    if (adjustPointForced()) {
        // Adjusting one point: the raw inputs only.
        rcm(*out, readFailed);
        breakage(*breakageValue, readFailed);
        q |= configurationLostSinceCheck();
        pause(100);
    } else if (p.Enable || p.AdjustMode) {
        rcm(*out, readFailed);
        // The chip's high-pass filter would take the breakage measurement's
        // DC share away.
        if (p.adjustHighpass == 0 && mChip.checkCRC()) {
            mChip.setHP(false);
            mChip.updateCRC();
        }
        pause(p.BreakageSettlingTimeMs);
        breakage(*breakageValue, readFailed);
        current = mBreakageState && mBreakageMonitoring;
        if (current) {
            q |= QualityFlags::Breakage;
        }
        breakageState->setValue(current, 0);
        if (p.adjustHighpass == 0 && mChip.checkCRC()) {
            mChip.setHP(true);
            mChip.updateCRC();
            // With the filter on again the chip has the configured checksum,
            // unless it lost its configuration since the check ahead of
            // switching off: the CONFIG writes since then turned a reset
            // chip's checksum on again, and the checksums taken after them
            // would make it the reference. The configured one stays the
            // reference, so that the next check sees the loss.
            if (mConfiguredCrcKnown && (!mChip.hasReferenceCRC() || mChip.getReferenceCRC() != mConfiguredCrc)) {
                mChip.setReferenceCRC(mConfiguredCrc);
            }
        }
        q |= configurationLostSinceCheck();
        pause(p.RcmSettlingTimeMs);
        float value = 0.0f;
        if (!current && !mPreviousBreakage) {
            value = out->getValue(static_cast<quint32>(mSelectedIndex));
            if (value < mSuppressionThreshold) {
                value = 0.0f;
            }
        }
        selected->setValue(value, 0);
        selected->setValue(value * 100.0f / mNominalCurrent, 1);
        const long rest = 20L - static_cast<long>(p.BreakageSettlingTimeMs) - static_cast<long>(p.RcmSettlingTimeMs);
        if (rest > 0) {
            pause(static_cast<unsigned int>(rest));
        }
        mDisabledReported = false;
    } else {
        if (mDisabledReported) {
            pause(1000);
            mFirstCycle = false;
            return;
        }
        const timespec now = TimeUtils::getTime();
        for (const VtqPointer& r : {out, breakageValue, selected}) {
            r->setTimestamp(now);
        }
        breakageState->setTimestamp(now);
        mDisabledReported = true;
        pause(1000);
    }

    if (mResetPending || mFirstCycle) {
        mResetPending = false;
        q |= QualityFlags::ModuleReset;
    }
    if (readFailed) {
        q |= QualityFlags::AdcDevReadError;
    }
    out->setQuality(q);
    breakageValue->setQuality(q);
    selected->setQuality(q);
    breakageState->setQuality(q);
    emit signalOut(out);
    emit signalSelected(selected);
    emit signalBreakageValue(breakageValue);
    if (mFirstCycle || current != mPreviousBreakage || (q & QualityFlags::ModuleReset) != 0) {
        emit signalBreakageState(breakageState);
        mPreviousBreakage = current;
    }
    mFirstCycle = false;
}

OX_REGISTER_MOCA_CLASS(ChannelRcm);

namespace rcmmodule {

int registerRcmModuleClasses()
{
    return mocafactory::registerMoCaClass<ChannelRcm>("ChannelRcm") >= 0 ? 1 : 0;
}

} // namespace rcmmodule
