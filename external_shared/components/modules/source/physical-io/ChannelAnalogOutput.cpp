/*
 * Drives one converter from two competing value inputs. Each of them first takes over a new
 * configuration, then checks whether the current mode lets it act, and passes its value through
 * limitate(), setDac() and emitOut(). With outputType 1 the measured value runs through the
 * characteristic, with 0 the remote value is used, and a running simulation puts the remote value
 * in place of the measured one. The tables only point into the configuration, but the slopes are
 * computed numbers, so configureChannel() has to run after a change of the points. It also opens
 * the converter file, without which setDac() writes nothing.
 */
#include "ChannelAnalogOutput.h"

#include "ErrorManagement.h"
#include "InputValues.h"
#include "LoggerOperatorInterface.h"
#include "MoCaFactory.h"
#include "QualityFlags.h"
#include "TimeUtils.h"

#include <QFile>
#include <QMutexLocker>

#include <cmath>
#include <limits>

namespace {

// The line is a parameter because __LINE__ used in here would name this function instead of the
// place that failed.
void reportError(ErrorType type, ErrorCodes code, int line, const QString& text)
{
    ErrorManagement::Error(type, code, QStringLiteral(__FILE__), line, text.toStdString());
}

// Smallest x distance between two neighbouring points for which a slope is computed; it keeps the
// division in configureChannel() away from zero.
constexpr float kEpsilon = 1.1920929e-07f;

} // namespace

ChannelAnalogOutput::ChannelAnalogOutput(QObject* parent)
    : ChannelBaseAnalogOutput(parent),
      mOperator(std::make_unique<LoggerOperatorInterface>(this)),
      mClock(&physio::monotonicSeconds)
{
    buildTables();
}

ChannelAnalogOutput::~ChannelAnalogOutput()
{
    // The channel owns the file that openDriverFile() put into this raw pointer. If none was
    // opened, it is null and the delete has no effect.
    delete mConverterFile;
}

// Runs once, from the constructor. The stored addresses lie in members of the channel, so they
// hold for its whole life, provided configure() changes mParams in place.
void ChannelAnalogOutput::buildTables()
{
    // The points refer to the configuration values, so a new configuration
    // takes effect without copying.
    CaConfigParamsAnalogOutput& p = mReceivingConfig.mParams;
    // The position in this list is the point's index. tableX2 has to stay last, at index 10,
    // because nextPoint() jumps there from the last intermediate point in use: a curve of 4 points
    // runs over the indices 0, 1, 2 and 10, which are X0, X1, X1_1 and X2.
    const float* freeX[kPoints] = {&p.tableX0,   &p.tableX1,   &p.tableX1_1, &p.tableX1_2, &p.tableX1_3, &p.tableX1_4,
                                   &p.tableX1_5, &p.tableX1_6, &p.tableX1_7, &p.tableX1_8, &p.tableX2};
    const float* freeY[kPoints] = {&p.tableY0,   &p.tableY1,   &p.tableY1_1, &p.tableY1_2, &p.tableY1_3, &p.tableY1_4,
                                   &p.tableY1_5, &p.tableY1_6, &p.tableY1_7, &p.tableY1_8, &p.tableY2};
    mFreeTable.limitMin = &p.limitMin;
    mFreeTable.limitMax = &p.LimitMax;
    for (int i = 0; i < kPoints; ++i) {
        mFreeTable.points[i].x = freeX[i];
        mFreeTable.points[i].y = freeY[i];
    }
    const float* enelY[4] = {&p.Enel_F_tableY0, &p.Enel_F_tableY1, &p.Enel_F_tableY1_1, &p.Enel_F_tableY2};
    const float* enel50X[4] = {&p.Enel_F_50Hz_tableX0, &p.Enel_F_50Hz_tableX1, &p.Enel_F_50Hz_tableX1_1,
                               &p.Enel_F_50Hz_tableX2};
    const float* enel60X[4] = {&p.Enel_F_60Hz_tableX0, &p.Enel_F_60Hz_tableX1, &p.Enel_F_60Hz_tableX1_1,
                               &p.Enel_F_60Hz_tableX2};
    // Both Enel tables share the y values and the limits; only their x values differ.
    for (auto [table, xs] : {std::pair<Table*, const float**> {&mEnel50Table, enel50X}, {&mEnel60Table, enel60X}}) {
        table->limitMin = &p.Enel_F_limitMin;
        table->limitMax = &p.Enel_F_limitMax;
        for (int i = 0; i < kPoints; ++i) {
            // Points 0, 1 and 2 and the last are the curve's; the seven
            // between lie on the zero value.
            const int k = i < 3 ? i : (i == kPoints - 1 ? 3 : -1);
            table->points[i].x = k >= 0 ? xs[k] : &mZeroValue;
            table->points[i].y = k >= 0 ? enelY[k] : &mZeroValue;
        }
    }
}

bool ChannelAnalogOutput::initialize()
{
    // Both steps run before either result is looked at, so the converter is also opened and set to
    // 0 when the base class failed.
    const bool base = ChannelBaseAnalogOutput::initialize();
    const bool configured = getNewestConfiguration(TimeUtils::getTime(), true);
    if (!base || !configured) {
        reportError(ErrorTypeInfo, ErrorCodeInitFailed, __LINE__, QStringLiteral("Could not initialize ChannelAnalogOutput"));
    }
    return base && configured;
}

// Runs configure() alone. The slopes and the converter file are renewed in configureChannel(),
// which getNewestConfiguration() calls.
void ChannelAnalogOutput::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

// The input methods call this before they use their value, so a change already counts for that
// value. The result is true when there was nothing to do; otherwise it is that of
// configureChannel(), which is false only when the converter file cannot be opened.
bool ChannelAnalogOutput::getNewestConfiguration(const timespec& time, bool force)
{
    Q_UNUSED(time);
    if (mReceivingConfig.newConfigurationAvailable() || force) {
        mReceivingConfig.configure();
        return configureChannel();
    }
    return true;
}

QString ChannelAnalogOutput::getDriverFileName() const
{
    return mReceivingConfig.mParams.device;
}

// A refused number of points does not end the method: the file is still opened, and the result
// depends on the file alone. Each successful run sets the output to 0, where it stays until the
// next value that the mode accepts.
bool ChannelAnalogOutput::configureChannel()
{
    const CaConfigParamsAnalogOutput& p = mReceivingConfig.mParams;
    // The last two decimal digits are the number of points. 504 and 604 give 4 and select an Enel
    // curve, 304 gives 4 points of the free curve, and 100 gives 0 and is refused.
    const int count = p.outputCurve % 100;
    if (count < 2 || count > kPoints) {
        reportError(ErrorTypeError, ErrorCodeInvalidValue, __LINE__,
                    QStringLiteral("%1: .outputCurve %2 gives %3 points, not 2 to 11; the characteristic stays as it was")
                        .arg(QString::fromUtf8(getFullName()))
                        .arg(p.outputCurve)
                        .arg(count));
    } else {
        mCurrentTable = p.outputCurve == 504 ? &mEnel50Table : (p.outputCurve == 604 ? &mEnel60Table : &mFreeTable);
        mPointCount = count;
        Point* points = mCurrentTable->points;
        // A slope is stored at the start point of its segment, so 4 points give three slopes, for
        // 0 to 1, 1 to 2 and 2 to 10. mPointCount must be set before this loop, as nextPoint()
        // depends on it.
        for (int i = 0; i <= mPointCount - 2; ++i) {
            const int j = nextPoint(i);
            const float dx = *points[j].x - *points[i].x;
            if (std::fabs(dx) <= kEpsilon) {
                TRACK_ERROR("Delta X between to Points P(" << i << ") and P(" << j << ") is <= 0.0");
                break;
            }
            points[i].slope = (*points[j].y - *points[i].y) / dx;
        }
    }

    if (physio::openDriverFile(&mConverterFile, p.device, acquisition::DriverPathKind::AttributeFile,
                               QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered,
                               "Could not open IO-Device ")) {
        // Has to come before setDac(), which returns at once while this is false. The 0 passes
        // through gain and offset, but not through limitate().
        mInitialized = true;
        setDac(0.0f);
        emitOut(0.0f, TimeUtils::getTime(), QualityFlags::Ok);
        return true;
    }
    reportError(ErrorTypeError, ErrorCodeInitFailed, __LINE__, QStringLiteral("ChannelAnalogOut not initialized"));
    mInitialized = false;
    return false;
}

// Tells whether x lies before the end of the segment that starts at this point, seen in the
// direction of the x values. The end itself belongs to the next segment: with an end at 10 on an
// ascending curve, 9.9 gives true and 10 gives false. Needs an accepted characteristic.
bool ChannelAnalogOutput::ckeckPoint(float x, int point, bool ascending) const
{
    const float next = *mCurrentTable->points[nextPoint(point)].x;
    return ascending ? x < next : x > next;
}

// The characteristic's limits come first and only count in measured mode; minIout and maxIout come
// last and therefore win over them. NaN fails all these comparisons and leaves unchanged, so
// setDac() has to catch it.
void ChannelAnalogOutput::limitate(float& value) const
{
    const CaConfigParamsAnalogOutput& p = mReceivingConfig.mParams;
    if (p.outputType == 1 && mCurrentTable != nullptr) {
        if (value > *mCurrentTable->limitMax) {
            value = *mCurrentTable->limitMax;
        }
        if (value < *mCurrentTable->limitMin) {
            value = *mCurrentTable->limitMin;
        }
    }
    if (value > p.maxIout) {
        value = p.maxIout;
    }
    if (value < p.minIout) {
        value = p.minIout;
    }
}

void ChannelAnalogOutput::setDac(float value)
{
    if (!mInitialized) {
        return;
    }
    const CaConfigParamsAnalogOutput& p = mReceivingConfig.mParams;
    // The centre is 2047, and the extra 0.5 makes the truncation round to the nearest step for
    // positive sums. With gain 100 and offset 0, the value 0 gives 2047 and 10 gives 1000 +
    // 2047.5, cut to 3047.
    const double raw = std::trunc(double(value * p.adjustGain) - double(p.adjustOffset) + 2047.5);
    QByteArray text;
    // Such a value counts as a failed write, and the file keeps what it held.
    if (!std::isfinite(raw)) {
        if (mWriteFailures.failed(mClock()) == FailureSummary::Action::Report) {
            reportError(ErrorTypeError, ErrorCodeInvalidValue, __LINE__,
                        QStringLiteral("%1: no converter value for %2").arg(QString::fromUtf8(getFullName())).arg(value));
        }
        return;
    }
    // Converting a double outside the integer's range is undefined in C++, so the value is clamped
    // before the cast.
    const double clamped = std::min(std::max(raw, double(std::numeric_limits<qint32>::min())),
                                    double(std::numeric_limits<qint32>::max()));
    // Only the low 16 bits go out, read as a signed number: 40000 is written as -25536.
    const qint16 word = qint16(quint16(quint32(qint32(clamped)) & 0xFFFFu));
    text = QByteArray::number(int(word));
    // A plain file (a root without the driver) holds the last value, as the
    // driver's attribute does.
    const bool plain = !mConverterFile->isSequential();
    // Without the seek a plain file would grow with each value, and without the resize below a
    // shorter text would leave old digits behind: "-5" written over "2047" would read "-547".
    if (plain) {
        mConverterFile->seek(0);
    }
    if (physio::writeDriverText(mConverterFile, text) && (!plain || mConverterFile->resize(text.size()))) {
        const quint64 left = mWriteFailures.succeeded();
        if (left > 0) {
            reportError(ErrorTypeError, ErrorCodeWriteFailed, __LINE__,
                        QStringLiteral("%1 further writes to %2 failed").arg(left).arg(mConverterFile->fileName()));
        }
        return;
    }
    switch (mWriteFailures.failed(mClock())) {
    case FailureSummary::Action::Report:
        reportError(ErrorTypeError, ErrorCodeWriteFailed, __LINE__,
                    QStringLiteral("Could not write to IO-Device ") + mConverterFile->fileName() + QStringLiteral(": ") +
                        mConverterFile->errorString());
        break;
    case FailureSummary::Action::Summarize:
        reportError(ErrorTypeError, ErrorCodeWriteFailed, __LINE__,
                    QStringLiteral("%1 further writes to %2 failed in the last minute")
                        .arg(mWriteFailures.summed())
                        .arg(mConverterFile->fileName()));
        break;
    case FailureSummary::Action::Quiet:
        break;
    }
}

void ChannelAnalogOutput::emitOut(float value, const timespec& time, Quality quality)
{
    VtqPointer record = std::make_shared<Vtq>(1, time, quality);
    record->setValue(value, 0);
    emit signalOut(record);
}

// Acts only with outputType 1 and no simulation. Without an accepted characteristic, y stays 0 and
// is still limited, written and emitted.
void ChannelAnalogOutput::calculateMeasuredvalue(const XtqInput<float, Quality>& input)
{
    const VtqPointer record = input.mXtq;
    const int index = input.mValueIndex;
    getNewestConfiguration(record ? record->getTimestamp() : timespec {0, 0}, false);
    if (mReceivingConfig.mParams.outputType != 1 || mSimulationOn) {
        return;
    }
    const float x = physio::valueAt(record, index, 0.0f);
    float y = 0.0f;
    if (mCurrentTable != nullptr) {
        const Point* points = mCurrentTable->points;
        const bool ascending = *points[kPoints - 1].x > *points[0].x;
        // The last segment is the default, and the search stops at the first segment whose end
        // lies beyond x. With x points 0, 10, 20 and 30, an x of 15 fails against 10, passes
        // against 20 and gets segment 1. Inputs outside the curve are extrapolated along the first
        // or last segment, and limitate() then bounds the result.
        int segment = mPointCount - 2;
        for (int i = 0; i <= mPointCount - 3; ++i) {
            if (ckeckPoint(x, i, ascending)) {
                segment = i;
                break;
            }
        }
        y = *points[segment].y + (x - *points[segment].x) * points[segment].slope;
    }
    limitate(y);
    setDac(y);
    emitOut(y, record ? record->getTimestamp() : timespec {0, 0}, record ? record->getQuality() : QualityFlags::Ok);
}

// The converter gets the limited value, while the emitted record carries the value as received.
void ChannelAnalogOutput::calculateRemoteinput(const XtqInput<float, Quality>& input)
{
    const VtqPointer record = input.mXtq;
    const int index = input.mValueIndex;
    getNewestConfiguration(record ? record->getTimestamp() : timespec {0, 0}, false);
    if (mReceivingConfig.mParams.outputType != 0 && !mSimulationOn) {
        return;
    }
    const float received = physio::valueAt(record, index, 0.0f);
    float limited = received;
    limitate(limited);
    setDac(limited);
    emitOut(received, record ? record->getTimestamp() : timespec {0, 0},
            record ? record->getQuality() : QualityFlags::Ok);
}

// Has no effect with outputType 0, where the remote value drives the output anyway.
void ChannelAnalogOutput::calculateSimulation(const XtqInput<bool, Quality>& input)
{
    const BtqPointer record = input.mXtq;
    const int index = input.mValueIndex;
    getNewestConfiguration(record ? record->getTimestamp() : timespec {0, 0}, false);
    if (mReceivingConfig.mParams.outputType == 0) {
        return;
    }
    setSimulation(physio::valueAt(record, index, false));
}

// Switching writes nothing to the converter: the output holds its value until the input that is
// now in charge delivers one. Repeating the same state logs no event.
void ChannelAnalogOutput::setSimulation(bool on)
{
    if (on != mSimulationOn) {
        logSimulationEvent(TimeUtils::getTime(), on);
    }
    mSimulationOn = on;
}

// Word 9 tells the direction of the switch, 4 for on and 5 for off, and word 10 names the device
// object. User and address are fixed texts.
void ChannelAnalogOutput::logSimulationEvent(const timespec& time, bool on)
{
    DataOperator record = LoggerOperatorInterface::createDefault();
    record.setWord(0, std::uint32_t(time.tv_sec));
    record.setWord(1, std::uint32_t(time.tv_nsec));
    mOperator->setUser(QStringLiteral("user"), record);
    mOperator->setIp(QStringLiteral("0.0.0.0"), record);
    record.setWord(9, on ? 4u : 5u);
    record.setWord(10, std::uint32_t(mReceivingConfig.mParams.deviceobject));
    mOperator->logEvent(record);
}

OX_REGISTER_MOCA_CLASS(ChannelAnalogOutput);
