/*
 * Drives one digital output through five attribute files, either as a level or as counted pulses.
 * outputType selects the source: 0 the logic input, 2 the remote input, 1 pulses derived from a
 * measured reading; a running simulation hands the output to the remote input. Levels go through
 * calculateInternal(), while pulses are handed to a PulseSender thread that shares the "/out"
 * file, so access to that file is guarded by its OutputLock. The inputs take over a new
 * configuration before they act, and that reopens the files, sets the output to 0 and restarts the
 * pulse counting.
 */
#include "ChannelDigitalOutput.h"

#include "ErrorManagement.h"
#include "LoggerOperatorInterface.h"
#include "MoCaFactory.h"
#include "InputValues.h"
#include "PulseSender.h"
#include "QualityFlags.h"
#include "TimeUtils.h"

#include <QFile>
#include <QMutexLocker>

#include <cmath>
#include <limits>

namespace {

// Unbuffered, so that a value goes to the driver with the write itself and a failure shows in its
// result.
constexpr QIODevice::OpenMode kWriteMode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;

void reportError(ErrorType type, ErrorCodes code, int line, const QString& text)
{
    ErrorManagement::Error(type, code, QStringLiteral(__FILE__), line, text.toStdString());
}

} // namespace

ChannelDigitalOutput::ChannelDigitalOutput(QObject* parent)
    : ChannelBaseDigitalOutput(parent),
      mOperator(std::make_unique<LoggerOperatorInterface>(this)),
      mClock(&physio::monotonicSeconds)
{
}

ChannelDigitalOutput::~ChannelDigitalOutput()
{
    // The sender's thread holds the address of mOutFile, so it must have ended before the files
    // are deleted.
    if (mPulseSender) {
        mPulseSender->stop();
        mPulseSender->wait();
        mPulseSender.reset();
    }
    closeFiles();
}

// The pointers are set to null because the sender and configureChannel() work with the addresses
// of these members, not with copies.
void ChannelDigitalOutput::closeFiles()
{
    for (QFile** f : {&mModeFile, &mOutFile, &mPolarityFile, &mPulseWidthFile, &mBlockTimeFile}) {
        delete *f;
        *f = nullptr;
    }
}

bool ChannelDigitalOutput::initialize()
{
    const bool base = ChannelBaseDigitalOutput::initialize();
    const bool configured = getNewestConfiguration(TimeUtils::getTime(), true);
    if (!base || !configured) {
        reportError(ErrorTypeInfo, ErrorCodeInitFailed, __LINE__, QStringLiteral("Could not initialize ChannelDigitalOutput"));
    }
    // Automatic: a call from the channel's own thread is direct.
    connect(this, &ChannelDigitalOutput::signalConfigChanged, this, &ChannelBaseDigitalOutput::slotLogicinput);
    return base && configured;
}

void ChannelDigitalOutput::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

// False only when configureChannel() ran and could not open one of the files; with nothing new to
// apply the result is true.
bool ChannelDigitalOutput::getNewestConfiguration(const timespec& time, bool force)
{
    Q_UNUSED(time);
    // force: the first configuration at the start, also when the store
    // announces nothing new since the core system took its stamps.
    if (mReceivingConfig.newConfigurationAvailable() || force) {
        mReceivingConfig.configure();
        return configureChannel();
    }
    return true;
}

QString ChannelDigitalOutput::getDriverFileName(const QString& suffix) const
{
    return mReceivingConfig.mParams.device + suffix;
}

bool ChannelDigitalOutput::write(QFile* file, const QByteArray& text)
{
    // Failures are counted per file, so trouble with one attribute does not silence the report
    // about another.
    FailureSummary& failures = mWriteFailures[file];
    if (physio::writeDriverText(file, text)) {
        const quint64 left = failures.succeeded();
        if (left > 0) {
            reportError(ErrorTypeError, ErrorCodeWriteFailed, __LINE__,
                        QStringLiteral("%1 further writes to the driver of %2 failed")
                            .arg(left)
                            .arg(QString::fromUtf8(getFullName())));
        }
        return true;
    }
    const QString name = file != nullptr ? file->fileName() : QStringLiteral("(no file)");
    switch (failures.failed(mClock())) {
    case FailureSummary::Action::Report:
        reportError(ErrorTypeError, ErrorCodeWriteFailed, __LINE__,
                    QStringLiteral("Could not write to IO-Device ") + name +
                        (file != nullptr ? QStringLiteral(": ") + file->errorString() : QString()));
        break;
    case FailureSummary::Action::Summarize:
        reportError(ErrorTypeError, ErrorCodeWriteFailed, __LINE__,
                    QStringLiteral("%1 further writes to the driver of %2 failed in the last minute")
                        .arg(failures.summed())
                        .arg(QString::fromUtf8(getFullName())));
        break;
    case FailureSummary::Action::Quiet:
        break;
    }
    return false;
}

// Opens the files, puts the output to 0 and writes the settings. Only a file that cannot be opened
// makes it fail; the results of the writes are left to the reports in write().
bool ChannelDigitalOutput::configureChannel()
{
    CaConfigParamsDigitalOutput p;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        // Works on a copy, so the configuration's mutex is not held during the file access below.
        p.copyConfiguration(mReceivingConfig.mParams);
    }
    bool opened = true;
    {
        // No pulse meets a file half reopened.
        PulseSender::OutputLock lock(mPulseSender.get());
        const struct
        {
            QFile** file;
            const char* suffix;
        } files[] = {{&mModeFile, "/mode"},
                     {&mOutFile, "/out"},
                     {&mPolarityFile, "/polarity"},
                     {&mPulseWidthFile, "/pulsewidth_ms"},
                     {&mBlockTimeFile, "/blocktime_ms"}};
        for (const auto& f : files) {
            if (!physio::openDriverFile(f.file, p.device + QLatin1String(f.suffix),
                                        acquisition::DriverPathKind::AttributeFile, kWriteMode)) {
                opened = false;
                break;
            }
        }
    }
    // While this is false, calculateInternal() and the pulse counting drop their values.
    mInitialized = opened;
    if (!mInitialized) {
        reportError(ErrorTypeError, ErrorCodeInitFailed, __LINE__, QStringLiteral("ChannelDigitalOutput not initialized"));
        return false;
    }
    // Created at most once and kept for later configurations. It gets the address of the pointer,
    // not the file, so it follows when mOutFile is replaced.
    if (p.pulseEnabled == 1 && !mPulseSender) {
        mPulseSender = std::make_unique<PulseSender>(&mOutFile);
        mPulseSender->start(QThread::InheritPriority);
    }
    {
        // The output goes to 0 before mode and polarity change, and under the lock, as the sender
        // may already be running.
        PulseSender::OutputLock lock(mPulseSender.get());
        write(mOutFile, "0");
    }
    write(mModeFile, p.outputType == 1 ? QByteArray("pulse") : QByteArray("state"));
    // The driver's value is the reverse of the setting: 0 is written as "1", anything else as "0".
    write(mPolarityFile, p.pulsePolarity == 0 ? QByteArray("1") : QByteArray("0"));
    write(mPulseWidthFile, QByteArray::number(p.pulseDuration));
    write(mBlockTimeFile, QByteArray::number(p.pulseDuration));

    // Zero pulses per unit would divide by zero, so one pulse then stands for 1.0. Otherwise
    // perUnit scales the unit: with perUnit 1 and 500 pulses, a pulse stands for 1000 / 500 = 2.0
    // of the reading.
    if (p.pulses == 0) {
        mEnergyPerPulse = 1.0;
    } else {
        float unit = 1.0f;
        switch (p.perUnit) {
        case 1: unit = 1.0e3f; break;
        case 2: unit = 1.0e6f; break;
        case 3: unit = 1.0e9f; break;
        case 4: unit = 1.0e12f; break;
        default: break;
        }
        mEnergyPerPulse = double(unit / float(qint32(p.pulses)));
    }
    // With outputType 2 the remote input drives the output anyway, so a simulation still running
    // is ended, and logged as such.
    if (p.outputType == 2) {
        setSimulation(false);
    }
    // The old reference does not fit a new energy per pulse, so the next reading only sets a new
    // one and gives no pulses.
    mRebasePending = true;
    return true;
}

// The level is written on each call, but emitted only when it changed or is the first. After a
// failed write mLastState keeps its value, so a later successful write of the new level is still
// emitted. The lock covers the write alone and is released before the signal.
void ChannelDigitalOutput::calculateInternal(bool state)
{
    if (!mInitialized) {
        return;
    }
    bool written = false;
    {
        PulseSender::OutputLock lock(mPulseSender.get());
        written = write(mOutFile, state ? QByteArray("1") : QByteArray("0"));
    }
    if (!written) {
        // Not applied: neither emitted nor taken as the last state.
        return;
    }
    if (state == mLastState && !mFirstState) {
        return;
    }
    BtqPointer record = std::make_shared<Btq>(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(state, 0);
    emit signalDigitaloutputstate(record);
    mLastState = state;
    mFirstState = false;
}

// Sends the stored value round through the channel's own logic input, so the configuration and
// mode checks there apply to it as well.
void ChannelDigitalOutput::sendLogicValue()
{
    BtqPointer record = std::make_shared<Btq>(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(mLogicValue, 0);
    emit signalConfigChanged(record);
}

void ChannelDigitalOutput::configChanged()
{
    sendLogicValue();
}

void ChannelDigitalOutput::calculateLogicinput(const XtqInput<bool, Quality>& input)
{
    // Taken before the configuration: a reconfiguration may send the logic
    // value through this very input.
    const BtqPointer record = input.mXtq;
    const int index = input.mValueIndex;
    getNewestConfiguration(record ? record->getTimestamp() : timespec {0, 0}, false);
    // Stored in all modes, so that the current logic state is at hand when a simulation ends.
    mLogicValue = physio::valueAt(record, index, false);
    if (mReceivingConfig.mParams.outputType == 0 && !mSimulationOn) {
        calculateInternal(mLogicValue);
    }
}

// Drives the output with outputType 2, or in the other modes while the simulation is on.
void ChannelDigitalOutput::calculateRemoteinput(const XtqInput<bool, Quality>& input)
{
    const BtqPointer record = input.mXtq;
    const int index = input.mValueIndex;
    getNewestConfiguration(record ? record->getTimestamp() : timespec {0, 0}, false);
    if (mReceivingConfig.mParams.outputType == 2 || mSimulationOn) {
        calculateInternal(physio::valueAt(record, index, false));
    }
}

void ChannelDigitalOutput::calculateSimulation(const XtqInput<bool, Quality>& input)
{
    const BtqPointer record = input.mXtq;
    const int index = input.mValueIndex;
    getNewestConfiguration(record ? record->getTimestamp() : timespec {0, 0}, false);
    if (mReceivingConfig.mParams.outputType == 2) {
        return;
    }
    setSimulation(physio::valueAt(record, index, false));
}

// Turns a growing reading into pulses. mReferenceValue is the part of the reading already paid out
// in pulses; it moves on in whole pulses, so the remainder counts towards the next record.
void ChannelDigitalOutput::calculateMeasuredvalue(const XtqInput<double, Quality>& input)
{
    const QObject* from = sender();
    const DtqPointer record = input.mXtq;
    const int index = input.mValueIndex;
    getNewestConfiguration(record ? record->getTimestamp() : timespec {0, 0}, false);

    // Its destructor stores the source on each way out of the method, early returns included, so
    // the next record is compared with the one directly before it.
    struct RecordSender
    {
        ChannelDigitalOutput* channel;
        const QObject* from;
        ~RecordSender() { channel->mLastSender = from; }
    } recordSender {this, from};

    if (mReceivingConfig.mParams.outputType != 1 || mSimulationOn) {
        return;
    }
    // The reading is at index and its overrange amount right behind it, so index 0 needs at least
    // two values.
    if (record && index >= 0 && quint64(record->getNumberOfValues()) < quint64(index) + 2) {
        // The reading and its overrange amount are not both there.
        if (mShortRecords.failed(mClock()) != FailureSummary::Action::Quiet) {
            reportError(ErrorTypeError, ErrorCodeInvalidValue, __LINE__,
                        QStringLiteral("%1: measured value dropped, %2 values for index %3")
                            .arg(QString::fromUtf8(getFullName()))
                            .arg(record->getNumberOfValues())
                            .arg(index));
        }
        return;
    }
    // A negative index stays -1; adding 1 would turn it into 0 and take the first value as the
    // overrange amount.
    const double overrange = physio::valueAt(record, index < 0 ? -1 : index + 1, 0.0);
    if (!mInitialized) {
        return;
    }
    const Quality quality = record ? record->getQualityFlags() : QualityFlags::Ok;
    const double reading = physio::valueAt(record, index, 0.0);
    // Pulses are counted only between two readings of the same source, without a manipulated value
    // and with no new start pending. In any other case the difference means nothing, and the
    // branch below starts again from this reading.
    if ((quality & QualityFlags::ValueManipulated) == 0 && !mRebasePending && from == mLastSender) {
        if ((quality & QualityFlags::Overrange) != 0) {
            // Moves the reference back by the range the counter lost. With 10 per pulse, a
            // reference of 990 and an overrange of 1000 become -10; a reading of 15 then gives 25
            // / 10, cut to 2 pulses, and the reference moves to 10, which leaves 5 for the next
            // record.
            mReferenceValue -= overrange;
        }
        const double pulses = std::trunc((reading - mReferenceValue) / mEnergyPerPulse);
        int n = 0;
        if (!std::isfinite(pulses)) {
            reportError(ErrorTypeError, ErrorCodeInvalidValue, __LINE__,
                        QStringLiteral("%1: reading %2 gives no pulse count").arg(QString::fromUtf8(getFullName())).arg(reading));
        } else if (pulses > double(std::numeric_limits<int>::max()) || pulses < double(std::numeric_limits<int>::min())) {
            // The reference moves on by the clamped count only, so the rest stays in the
            // difference for the following records.
            n = pulses > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
            reportError(ErrorTypeError, ErrorCodeInvalidValue, __LINE__,
                        QStringLiteral("%1: %2 pulses at once, clamped to %3")
                            .arg(QString::fromUtf8(getFullName()))
                            .arg(pulses, 0, 'g', 17)
                            .arg(n));
        } else {
            n = int(pulses);
        }
        // Moves on even when no sender exists, so the uncounted difference does not pile up.
        mReferenceValue += double(n) * mEnergyPerPulse;
        if (mPulseSender) {
            mPulseSender->addPulses(n);
        }
    } else {
        mReferenceValue = reading;
        if (mPulseSender) {
            // Pulses still waiting belong to the old reference and are dropped with it.
            mPulseSender->deletePulses();
        }
        mRebasePending = false;
    }
}

// mSimulationOn has to be set before the logic value is sent, because the logic input checks it
// and may be called directly. With outputType 0, ending the simulation thus restores the logic
// state at once; starting it leaves the output as it is until the next remote value.
void ChannelDigitalOutput::setSimulation(bool on)
{
    if (on != mSimulationOn) {
        logSimulationEvent(TimeUtils::getTime(), on);
    }
    mSimulationOn = on;
    if (!on) {
        sendLogicValue();
    }
}

// Written only for a real switch, with 4 for on and 5 for off in word 9 and the device object in
// word 10.
void ChannelDigitalOutput::logSimulationEvent(const timespec& time, bool on)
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

OX_REGISTER_MOCA_CLASS(ChannelDigitalOutput);
