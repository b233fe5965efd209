#include "ChannelAdcReader.h"

#include "CoreSystemInterface.h"
#include "DriverPaths.h"
#include "ErrorManagement.h"
#include "FileUtils.h"
#include "GlobalParameters.h"
#include "MoCaFactory.h"
#include "OxRoot.h"
#include "QualityFlags.h"
#include "SampleRingGuard.h"
#include "SimulatorService.h"
#include "SystemTypeUtils.h"
#include "ThreadMailbox.h"
#include "ThreadPass.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

// Set until the first block of the process has been processed.
std::atomic<bool> sProgramStart {true};

timespec recordTime(const struct_pru_sample& record)
{
    timespec t {};
    t.tv_sec = record.seconds;
    t.tv_nsec = record.nanoseconds;
    return t;
}

VtqPointer floatRecord(RecordPool<Vtq>& pool, const float* values, quint32 n, const timespec& time, Quality quality)
{
    return takeRecord(pool, values, n, time, quality);
}

} // namespace

ChannelAdcReader::ChannelAdcReader()
    : ChannelBaseAdcReader(nullptr),
      mAdcReader("AdcReader.acquisition"),
      mSampleBufferWriter("SampleBufferWriter"),
      mUtcTick(TimeStampBase<timespec>::TenMinutes, QualityFlags::_10MinTick, "UtcTick")
{
    mPeriodValues.setSystemFrequency(SysFreq50Hz, 1, 1);
    // The simulator's socket appears only once its start has finished.
    mAdcReader.setDeviceAwaited([this] { return mSimulationStarted && mSimulator && mSimulator->startPending(); });
}

ChannelAdcReader::~ChannelAdcReader() = default;

SimulatorService& ChannelAdcReader::simulatorService()
{
    if (!mSimulator) {
        mSimulator = std::make_unique<SimulatorService>();
    }
    return *mSimulator;
}

void ChannelAdcReader::rearmStartupMark()
{
    sProgramStart.store(true);
}

bool ChannelAdcReader::initialize()
{
    getNewConfiguration();
    QThread* own = thread();
    if (own == nullptr || !connect(own, SIGNAL(started()), this, SLOT(runner()))) {
        TRACK_ERROR("canot connect to 'runner' slot");
        return false;
    }
    if (!mSampleBufferWriter.initialize(mReceivingConfig.mParams.ReadCurrent)) {
        TRACK_ERROR("Error while initializing SampleBufferWriter");
        return false;
    }
    return true;
}

void ChannelAdcReader::stop()
{
    MoCaItem::stop();
    mAdcReader.sendTerm();
}

void ChannelAdcReader::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
        configureChannel();
    }
}

// ---- set-up ----

void ChannelAdcReader::configureChannel()
{
    const CaConfigParamsAdcReader& p = mReceivingConfig.mParams;
    mPeriodValues.setSystemFrequency(static_cast<EnumSysFreq>(p.SystemFrequency), static_cast<int>(p.oscFactor),
                                     static_cast<int>(p.decimationRate));
    configAdcReader();
    InputFactors factors;
    InputFactors::inputConfigStruct input;
    getInputConfig(input);
    factors.config(input);
    configAdjustment(factors);
    configSampleBufferWriter();
    setAronSwitch();
    setSyncChannel();
    setGlobalParameters(factors);

    // The first configuration is the start of the stream (its first block
    // carries ModuleReset); later ones mark the next block only when they
    // changed what the samples are.
    if (mFirstConfigurationApplied && samplePathChanged()) {
        ++mConfigChangeCounter;
    }
    mFirstConfigurationApplied = true;
}

bool ChannelAdcReader::samplePathChanged() const
{
    const CaConfigDiffAdcReader& c = mReceivingConfig.mChanged;
    return c.EnableSamplingFreeze || c.ReadCurrent || c.PrimaryVT || c.PrimaryCT || c.SecondaryVT ||
           c.SecondaryCT || c.CTRogowski || c.CTClampOnAmmeter || c.ClampOnBaseCT || c.Overwrite_VT_Un ||
           c.PrimaryVT_Un || c.SecondaryVT_Un || c.AdjustOffsetFilter || c.currentInput || c.adjustFrequency ||
           c.adjustGain || c.adjustOffset || c.adjustCosPhi || c.adjustSinPhi || c.adjustPoint ||
           c.adjustNumberOfPoints || c.adcType || c.SystemDirection || c.enableFreqDependentAdjAngle ||
           c.invertFreqDependentAdjAngle || c.oor_level || c.frequencyFilter || c.oscFactor || c.decimationRate ||
           c.SystemType || c.SystemFrequency || c.SamplingSync || c.SynchChannel || c.RogowskiType ||
           c.AmmeterType || c.AdjustMode || c.adcDevice || c.adcSimDevice || c.adcSimStartup ||
           c.adcSimEnablePersistent || c.adcSimEnableOn || c.adcSimEnableOff || c.fMuxConfig || c.AronConfig ||
           c.ForceUnMeasurement || c.MeasprincipleUne || c.MeasprincipleIn;
}

QString ChannelAdcReader::checkedPath(const char* key, const QString& configured, bool samplingDevice)
{
    const acquisition::DriverPathCheck check = acquisition::checkDriverPath(
        configured, samplingDevice ? acquisition::DriverPathKind::SamplingDevice : acquisition::DriverPathKind::DriverFile);
    if (check.accepted) {
        return check.resolved;
    }
    const std::string text = std::string("Refused path of ") + key + ": '" + configured.toStdString() + "' " +
                             check.reason.toStdString();
    ErrorManagement::Error(ErrorTypeError, ErrorCodeInvalidParameter, QStringLiteral(__FILE__), __LINE__, text);
    return QString();
}

void ChannelAdcReader::configAdcReader()
{
    const CaConfigParamsAdcReader& p = mReceivingConfig.mParams;
    std::int32_t simulation = 0;
    switch (p.adcSimStartup) {
    case 0:
        simulation = p.adcSimEnablePersistent;
        break;
    case 1:
        simulation = p.adcSimEnableOn;
        break;
    case 2:
        simulation = p.adcSimEnableOff;
        break;
    default:
        simulation = 0;
        break;
    }
    const QString path = simulation != 0 ? checkedPath(".adcSimDevice", GetAdcSimDriverName(), true)
                                         : checkedPath(".adcDevice", GetAdcDriverName(), true);
    // The simulator's start is asked for first: while it is pending, its
    // socket is awaited, not missing.
    startStopSimulation(static_cast<EnumSimulationEnable>(simulation));
    // A refused path keeps the device in use.
    if (!path.isEmpty() && mAdcReader.hasFilePathChanged(path)) {
        mAdcReader.reopenAdcDriver(path);
    }

    mAdcReader.configPruFreq(static_cast<EnumSysFreq>(p.SystemFrequency));
    mAdcReader.configPruFreqSynchronisation(static_cast<EnumYesNo>(p.SamplingSync));
    mAdcReader.configEnableFreqFreeze(p.EnableSamplingFreeze);
    mAdcReader.configAdcType(static_cast<EnumAdcType>(p.adcType));
    mAdcReader.configOscFactor(static_cast<int>(p.oscFactor));
    mAdcReader.configDecimationRate(static_cast<int>(p.decimationRate));
    mAdcReader.configOorLevel(static_cast<int>(p.oor_level));
    mAdcReader.configFrequencyFilter(static_cast<int>(p.frequencyFilter));
    mAdcReader.sendPruConfig();
}

void ChannelAdcReader::startStopSimulation(EnumSimulationEnable value)
{
    // The script waits for the simulator to serve; it runs beside the loop,
    // and only when its argument changes. The reader keeps opening the
    // device until the socket is there.
    const bool start = value == SimulationOn;
    if (mSimulationApplied && start == mSimulationStarted) {
        return;
    }
    mSimulationApplied = true;
    mSimulationStarted = start;
    simulatorService().request(start);
}

QString ChannelAdcReader::GetAdcDriverName() const
{
    return mReceivingConfig.mParams.adcDevice;
}

QString ChannelAdcReader::GetAdcSimDriverName() const
{
    return mReceivingConfig.mParams.adcSimDevice;
}

QString ChannelAdcReader::GetAronDriverName() const
{
    return mReceivingConfig.mParams.AronConfig;
}

QString ChannelAdcReader::GetMuxDriverName() const
{
    return mReceivingConfig.mParams.fMuxConfig;
}

namespace {

// Opens a multiplexer file write-only, never creating it; a file that
// cannot be opened is reported.
QFile* openMux(const QString& path)
{
    QFile* file = nullptr;
    if (!FileUtils::openDriverFile(&file, path, QIODevice::WriteOnly | QIODevice::ExistingOnly)) {
        ErrorManagement::Error(ErrorTypeStop, ErrorCodeOpenFailed, QStringLiteral(__FILE__), __LINE__,
                               "Can not open File:" + path.toStdString());
        delete file;
        return nullptr;
    }
    return file;
}

void closeMux(QFile* file)
{
    FileUtils::closeFile(file);
    delete file;
}

} // namespace

bool ChannelAdcReader::setSyncChannel()
{
    static const char* const kChannels[] = {"U1", "U2", "U3", "I1", "I2", "I3"};
    const QString path = checkedPath(".fMuxConfig", GetMuxDriverName(), false);
    if (path.isEmpty()) {
        return false;
    }
    QFile* file = openMux(path);
    if (file == nullptr) {
        return false;
    }
    const std::int32_t channel = mReceivingConfig.mParams.SynchChannel;
    bool ok = false;
    if (channel >= 0 && channel < 6) {
        ok = file->write(kChannels[channel], 2) == 2;
        if (!ok) {
            TRACK_ERROR("Cannot write " << path << ": " << file->errorString());
        }
    } else {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeInvalidParameter, QStringLiteral(__FILE__), __LINE__,
                               "Wrong sync channel:" + std::to_string(channel));
    }
    closeMux(file);
    return ok;
}

bool ChannelAdcReader::setAronSwitch()
{
    const CaConfigParamsAdcReader& p = mReceivingConfig.mParams;
    const QString path = checkedPath(".AronConfig", GetAronDriverName(), false);
    if (path.isEmpty()) {
        return false;
    }
    QFile* file = openMux(path);
    if (file == nullptr) {
        return false;
    }
    const bool on = SystemTypeUtils::isPhaseToPhaseSystem(p.SystemType) &&
                    !(p.ForceUnMeasurement && SystemTypeUtils::isFullThreePhaseSystem(p.SystemType));
    const char* text = on ? "on" : "off";
    const qint64 length = static_cast<qint64>(std::strlen(text));
    if (file->write(text, length) != length) {
        TRACK_ERROR("Cannot write " << path << ": " << file->errorString());
    }
    closeMux(file);
    return true;
}

float ChannelAdcReader::checkedRatio(const char* what, float primary, float secondary, float previous)
{
    const float ratio = secondary != 0.0f ? primary / secondary : 0.0f;
    if (secondary == 0.0f || !std::isfinite(ratio)) {
        TRACK_ERROR("Refused " << what << " ratio " << primary << " / " << secondary << ", keeping " << previous);
        return previous;
    }
    return ratio;
}

void ChannelAdcReader::getInputConfig(InputFactors::inputConfigStruct& config)
{
    const CaConfigParamsAdcReader& p = mReceivingConfig.mParams;
    mVtRatio = checkedRatio("voltage-transformer", p.PrimaryVT, p.SecondaryVT, mVtRatio);
    mCtRatio = checkedRatio("current-transformer", p.PrimaryCT, p.SecondaryCT, mCtRatio);
    mUnVtRatio = checkedRatio("neutral voltage-transformer", p.PrimaryVT_Un, p.SecondaryVT_Un, mUnVtRatio);
    config.systemType = static_cast<EnumSystemType>(p.SystemType);
    config.vtRatio = mVtRatio;
    config.ctRatio = mCtRatio;
    config.currentInput = p.currentInput;
    config.rogowskiIndex = p.CTRogowski;
    config.clampIndex = p.CTClampOnAmmeter;
    config.rogowskiCount = 1;
    config.rogowskiTypes = &p.RogowskiType[0][0];
    config.clampCount = 6;
    config.clampTypes = &p.AmmeterType[0][0];
    config.clampBaseCT = p.ClampOnBaseCT;
    config.overrideUnVt = p.Overwrite_VT_Un;
    config.unVtRatio = mUnVtRatio;
    config.adjustMode = p.AdjustMode;
}

void ChannelAdcReader::configAdjustment(const InputFactors& factors)
{
    const CaConfigParamsAdcReader& p = mReceivingConfig.mParams;
    Adjust::strAdjustCurve curves[kAdcChannels];
    std::memset(curves, 0, sizeof curves);
    for (int ch = 0; ch < kAdcChannels; ++ch) {
        Adjust::strAdjustCurve& curve = curves[ch];
        const bool current = ch >= 4;
        curve.phaseSwitch = current;
        const float f = factors.getFactor(ch);
        mDcOffsetLimits[ch] = current ? f * 0.05f : f * 1.0f;

        std::int32_t n = p.adjustNumberOfPoints[ch][0];
        if (n > Adjust::MaxPoints) {
            TRACK_ERROR("Number of adjust points for Adc-Channel:" << ch << "to large n=" << n
                                                                   << " max:" << Adjust::MaxPoints);
            n = Adjust::MaxPoints;
        }
        if (n < 0) {
            // A curve without points would take a zeroed point as its gain
            // and the channel would read 0 with no word: the default point
            // is used instead, and said.
            TRACK_ERROR("Number of adjust points for Adc-Channel:" << ch << " negative n=" << n
                                                                   << ", the default point is used");
        }
        if (n >= 1) {
            curve.numberOfPoints = n;
            for (int j = 0; j < n; ++j) {
                Adjust::strAdjustPoint& point = curve.points[j];
                point.amplitude = p.adjustPoint[ch][j] * f;
                point.gain = p.adjustGain[ch][j] * f;
                point.offset = p.adjustOffset[ch][j] * f;
                if (current) {
                    point.sinPhi = p.adjustSinPhi[ch - 4][j];
                    point.cosPhi = p.adjustCosPhi[ch - 4][j];
                }
            }
        } else {
            const bool report = ch <= 2 || (ch == 3 && p.VoltageChannel4) || (ch >= 4 && ch <= 6 && p.ReadCurrent) ||
                                (ch == 7 && p.CurrentChannel4 && p.ReadCurrent);
            if (n == 0 && report) {
                TRACK_ERROR("No adjust points defined for Adc-Channel:" << ch);
            }
            curve.numberOfPoints = 1;
            curve.points[0].gain = InputFactors::sBaseDefaultInputFactors[ch];
            curve.points[0].cosPhi = 1.0f;
        }
    }
    mAdjust.config(curves, p.adjustFrequency, mPeriodValues.mSamplesPerPeriod, p.enableFreqDependentAdjAngle,
                   p.invertFreqDependentAdjAngle);
}

void ChannelAdcReader::configSampleBufferWriter()
{
    const CaConfigParamsAdcReader& p = mReceivingConfig.mParams;
    const int type = p.SystemType;
    bool calculateUn = false;
    if (type != 1 && type != 2 && type != 9 && type != 11) {
        calculateUn = p.MeasprincipleUne == 1 &&
                      (!p.ForceUnMeasurement || !SystemTypeUtils::isFullThreePhaseSystem(type));
    }
    const bool calculateIn = p.MeasprincipleIn == 1;
    mSampleBufferWriter.config(static_cast<EnumSystemType>(type), static_cast<EnumSystemDirection>(p.SystemDirection),
                               calculateUn, calculateIn, mPeriodValues.mSamplesPerPeriod);
}

void ChannelAdcReader::setGlobalParameters(InputFactors& factors)
{
    const CaConfigParamsAdcReader& p = mReceivingConfig.mParams;
    GlobalParameters* g = GlobalParameters::getInstance();
    g->updateFloat(QStringLiteral("rms.nominal.volt.factor"), factors.getFactor(0) * p.adjustGain[0][0]);
    g->updateFloat(QStringLiteral("rms.nominal.curr.factor"), factors.getFactor(4) * p.adjustGain[4][0]);
}

void ChannelAdcReader::calculateDigest_state(const XtqInput<unsigned int, Quality>& input)
{
    bool suspend = false;
    if (input.mXtq && input.mValueIndex >= 0) {
        const quint32 index = static_cast<quint32>(input.mValueIndex);
        const quint32 n = input.mXtq->getNumberOfValues();
        if (index < n) {
            suspend = input.mXtq->getValue(index) != 0;
            mDigestIndexReported = false;
        } else if (!mDigestIndexReported) {
            // The source names a value the record does not have: as if no
            // value had come.
            TRACK_ERROR("Digest_state: value index " << index << " beyond the record's " << n
                                                     << " values, input ignored");
            mDigestIndexReported = true;
        }
    }
    if (suspend != mSuspendMode) {
        TRACK_INFO((suspend ? "Enter" : "Leave") << " processing suspend mode");
        mSuspendMode = suspend;
    }
}

bool ChannelAdcReader::isOptionRunningOnUpdaterMode()
{
    QFile file(oxPath(QStringLiteral("/proc/ox-logger/transferstate")));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    bool ok = false;
    const int state = QString::fromLatin1(file.readAll()).trimmed().toInt(&ok, 10);
    return ok && state >= 17 && state <= 20;
}

// ---- sample loop ----

void ChannelAdcReader::runner()
{
    if (mCoreSystem != nullptr) {
        mCoreSystem->feedWatchdog();
    }
    mAdcReader.resetAdcDriver();

    // One buffer for the whole run; a block never exceeds the rings'
    // wrap-around reserve.
    static_assert(kMaxBlock == static_cast<unsigned int>(SampleBufferWriter::kWraparoundReserve),
                  "the largest block fits the wrap-around reserve");
    std::unique_ptr<struct_pru_sample[]> buffer(new struct_pru_sample[kMaxBlock]);
    mPendingSignals.reserve(6 * kMaxDeferredBlocks);
    unsigned int pass = ~0u;
    auto countPass = [&] {
        ++pass;
        if ((pass & 0x1FFu) == 0 && mCoreSystem != nullptr) {
            mCoreSystem->feedWatchdog();
        }
    };

    // Discard the blocks of the driver reset, and the first clean one.
    while (!isStopThread()) {
        const int result = readSamplesFromAdc(buffer.get(), blockSize());
        countPass();
        if (result == 0 && (buffer[0].quality & QualityFlags::ModuleReset) == 0) {
            break;
        }
    }

    while (!isStopThread()) {
        // Queued calls to this module (its inputs) every block; a full pass
        // of the thread's event loop, which asks the kernel, now and then.
        if ((pass & 0x1Fu) == 0) {
            QCoreApplication::processEvents();
        } else {
            QCoreApplication::sendPostedEvents();
        }
        // The block is processed with the size it was read with, even when
        // the configuration applied at its start changes the block size.
        const unsigned int count = blockSize();
        const int result = readSamplesFromAdc(buffer.get(), count);
        countPass();
        if (result != 0) {
            getNewConfiguration();
        } else if (mSuspendMode) {
            ckeckSuspendMode(static_cast<unsigned int>(buffer[0].seconds));
            ::usleep(1000);
        } else {
            if (mAdcReader.freeRunning()) {
                awaitModuleThreads();
                holdForConsumers(count);
            }
            boundModuleThreads(count, mAdcReader.freeRunning());
            mDeferSignals = true;
            processAdcSamples(buffer.get(), count);
            mDeferSignals = false;
            ++mDeferredBlocks;
            if (mDeferredBlocks < kMaxDeferredBlocks && mAdcReader.hasReadyRecords(blockSize())) {
                continue;
            }
        }
        // Nothing more at hand: the outputs go out before the loop waits.
        flushSignals();
    }
    flushSignals();
    TRACK_INFO("ChannelAdc terminated");
}

int ChannelAdcReader::readSamplesFromAdc(struct_pru_sample* buffer, unsigned int count)
{
    // The configuration-change mark is set on the processed block by
    // markConfigChanged, so that a block discarded here never takes it.
    return mAdcReader.getAdcSamples(buffer, count);
}

Quality ChannelAdcReader::markStartup(struct_pru_sample* records)
{
    bool expected = true;
    if (sProgramStart.compare_exchange_strong(expected, false)) {
        records[0].quality |= QualityFlags::ModuleReset;
        return QualityFlags::ModuleReset;
    }
    return QualityFlags::Ok;
}

Quality ChannelAdcReader::markConfigChanged(struct_pru_sample* records)
{
    if (mConfigChangeCounter != mLastConfigChangeCounter) {
        mLastConfigChangeCounter = mConfigChangeCounter;
        records[0].quality |= QualityFlags::ModuleConfigChanged;
        return QualityFlags::ModuleConfigChanged;
    }
    return QualityFlags::Ok;
}

Quality ChannelAdcReader::mark10MinTick(struct_pru_sample* records, unsigned int count)
{
    UtcTick::sampleBufferInfo info;
    UtcTick::getSampleBufferInfo(records, count, info);
    unsigned int index = 0;
    return mUtcTick.markTick(records, info, count, index) ? QualityFlags::_10MinTick : QualityFlags::Ok;
}

float ChannelAdcReader::calculateSamplingFrequency(const struct_pru_sample* records, unsigned int count)
{
    if (records == nullptr || count < 2) {
        return 0.0f;
    }
    // The difference of seconds and of nanoseconds first: absolute times in
    // a double would lose a tenth of a microsecond.
    const double seconds = double(records[count - 1].seconds) - double(records[0].seconds);
    const double nanoseconds = double(records[count - 1].nanoseconds) - double(records[0].nanoseconds);
    const float span = static_cast<float>(seconds + nanoseconds * 1e-9);
    if (!(span > 0.0f)) {
        return 0.0f; // equal or backward times give no rate
    }
    return static_cast<float>(count - 1) / span;
}

void ChannelAdcReader::ckeckSuspendMode(unsigned int now)
{
    if (mSuspendLogTime == 0) {
        mSuspendLogTime = now;
    }
    if (now - mSuspendLogTime > 59u) {
        TRACK_WARN("in Suspend Mode:(System Stopped)");
        mSuspendLogTime = now;
    }
}

void ChannelAdcReader::calculateAdjustValues()
{
    struct_pru_sample sums;
    if (!mAdcReader.readAdjustSquareSum(sums)) {
        return;
    }
    const std::uint32_t seconds = static_cast<std::uint32_t>(sums.seconds);
    const std::uint32_t nanoseconds = static_cast<std::uint32_t>(sums.nanoseconds);
    if (seconds == mAdjustSeconds && nanoseconds == mAdjustNanoseconds) {
        return;
    }
    // Words 4 to 11 of the record are the eight square sums.
    unsigned int squareSums[kAdcChannels];
    std::memcpy(squareSums, sums.values, sizeof squareSums);
    float frequency = 0.0f;
    mAdcReader.getPruFreq(frequency);
    mAdjust.calculateAdjustValuesSqareSum(squareSums, frequency);
    mAdjustSeconds = seconds;
    mAdjustNanoseconds = nanoseconds;
    float gains[kAdcChannels];
    mAdjust.getAdjustGain(gains);
    mSampleBufferWriter.setAdcFactors(gains);
}

void ChannelAdcReader::processAdcSamples(struct_pru_sample* records, unsigned int count)
{
    if (records == nullptr || count == 0) {
        return;
    }
    getNewConfiguration();
    calculateAdjustValues();
    Quality quality = QualityFlags::Ok;
    quality |= markStartup(records);
    quality |= markConfigChanged(records);
    mark10MinTick(records, count);

    unsigned int zeroTimes = 0;
    // A rate over a block that holds a clock step or a read error is no
    // rate of the sampling: its flags go with the block's rate.
    Quality timeFlags = QualityFlags::Ok;
    for (unsigned int i = 0; i < count; ++i) {
        const struct_pru_sample& r = records[i];
        timeFlags |= r.quality & (QualityFlags::ClockChanged | QualityFlags::AdcDevReadError);
        if (r.seconds == 0) {
            ++zeroTimes;
        }
        if ((r.quality & QualityFlags::BadSampleQuality) != 0) {
            std::ostringstream values;
            for (int k = 0; k < kAdcChannels; ++k) {
                values << r.values[k] << ", ";
            }
            TRACK_ERROR("[" << i << "] "
                            << " Q: " << r.quality << " E: " << r.event << " Utc: " << r.seconds << ", "
                            << r.nanoseconds << "  [" << values.str() << "]");
        }
        if ((r.quality & QualityFlags::ClockChanged) != 0) {
            const timespec previous = i == 0 ? mLastSampleTime : recordTime(records[i - 1]);
            TRACK_INFO("Time Changed UTC: " << r.seconds << "," << r.nanoseconds << " was:" << previous.tv_sec << ","
                                            << previous.tv_nsec);
        }
    }
    if (zeroTimes > 0) {
        TRACK_ERROR("Utc = 0: " << zeroTimes);
    }

    mLastSampleTime = recordTime(records[count - 1]);
    mSamplesInfo.words[tRbSamplesInfo::RingPosition] =
        mSampleBufferWriter.adjustAndCopySamplesToRingbuffer(records, count);

    float offsets[kAdcChannels] = {};
    if (mSampleBufferWriter.dcOffset(offsets, mDcOffsetLimits, mReceivingConfig.mParams.AdjustOffsetFilter)) {
        if (!mReceivingConfig.mParams.ReadCurrent) {
            // Without current channels the writer computes no current
            // offsets; they go out as 0.
            for (int k = 4; k < kAdcChannels; ++k) {
                offsets[k] = 0.0f;
            }
        }
        PendingSignal offset;
        offset.kind = PendingSignal::Offset;
        std::copy(offsets, offsets + kAdcChannels, offset.offsets);
        offset.time = mLastSampleTime;
        offset.quality = quality;
        post(std::move(offset));
    }
    const float samplingFrequency = calculateSamplingFrequency(records, count);
    sendSignalExternalTrigger(records, quality, count);
    sendSignalSamplesAvailable(quality, mLastSampleTime, count);
    PendingSignal rate;
    rate.kind = PendingSignal::SamplingFrequency;
    rate.vtq = floatRecord(mRateRecords, &samplingFrequency, 1, mLastSampleTime, quality | timeFlags);
    post(std::move(rate));
    readPruFrequency(quality, mLastSampleTime);
}

void ChannelAdcReader::post(PendingSignal&& signal)
{
    if (mDeferSignals) {
        mPendingSignals.push_back(std::move(signal));
    } else {
        deliver(signal);
    }
}

void ChannelAdcReader::deliver(PendingSignal& signal)
{
    switch (signal.kind) {
    case PendingSignal::Offset:
        sendSignalOffset(signal.offsets, signal.time, signal.quality);
        break;
    case PendingSignal::ExternalTriggerTime:
        emit signalExternalTrigger(std::move(signal.etq));
        break;
    case PendingSignal::SamplesAvailable:
        emit signalSamples_available(std::move(signal.itq));
        break;
    case PendingSignal::SamplingFrequency:
        emit signalSampling_frequency(std::move(signal.vtq));
        break;
    case PendingSignal::Frequency:
        emit signalFrequency(std::move(signal.vtq));
        break;
    case PendingSignal::Frequency10s:
        emit signalFrequency_10s(std::move(signal.vtq));
        break;
    }
}

// The main thread answers pings in the order of everything else posted to
// it: a ping answered means that what was sent before it was taken.
struct ChannelAdcReader::MainThreadPings
{
    std::mutex mutex;
    std::condition_variable answered;
    std::uint64_t sent = 0;
    std::uint64_t done = 0;
};

void ChannelAdcReader::holdForConsumers(unsigned int count)
{
    // Readers may lag the block's end by two blocks' reserve less than the
    // ring: the catch-up and the shifts of their pointers reach back that far.
    constexpr int kRing = SampleBufferWriter::kRingbufferSize;
    constexpr int kMaxLag = kRing - 2 * SampleBufferWriter::kWraparoundReserve;
    // A ping every half second of signal, at most two unanswered (a second
    // of signal behind); once held, until one at most is left. Each ping is
    // a queued call with its allocations, and a wake-up of a sleeping
    // thread: free-running at a hundred times real time, a ping every tenth
    // of a second of signal woke each thread a thousand times a second.
    const unsigned int pingEvery = std::max(1u, mPeriodValues.mSamplesPerPeriod * 25u);
    constexpr std::uint64_t kMaxUnanswered = 2;
    const auto stopping = [this] { return isStopThread(); };

    const int position = mSampleBufferWriter.writePosition();
    SampleRingHolds& holds = SampleRingHolds::instance();
    // Once held, the stream waits until the readers have made room for half
    // the lag (they can: none needs more than a window ahead of its hold),
    // not only for this block: woken for every step of a slow reader, the
    // stream would pay a wake-up for each block it writes.
    constexpr int kResume = kMaxLag / 2;
    if (position >= 0 && !holds.hasRoom(position, static_cast<int>(count), kRing, kMaxLag)) {
        flushSignals();
        std::string released;
        if (!holds.waitForRoom(position, static_cast<int>(count), kRing, kMaxLag, kFreeRunningLetGo, &released,
                               kResume, stopping) &&
            !released.empty()) {
            TRACK_WARN("free-running: " << released << " did not read the sample rings for "
                                        << kFreeRunningLetGo.count() << " ms; the stream goes on without waiting for it");
        }
    }

    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || app->thread() == QThread::currentThread()) {
        return;
    }
    if (!mPings) {
        mPings = std::make_shared<MainThreadPings>();
    }
    mSamplesSincePing += count;
    if (mSamplesSincePing >= pingEvery) {
        mSamplesSincePing = 0;
        std::shared_ptr<MainThreadPings> pings = mPings;
        {
            std::lock_guard<std::mutex> lock(pings->mutex);
            ++pings->sent;
        }
        // Through the main thread's mailbox: answered after what was sent
        // there before it, with no allocation for the call.
        threadmailbox::post(
            app->thread(), app,
            [](QObject*, void*, const std::shared_ptr<void>& context) {
                MainThreadPings* const p = static_cast<MainThreadPings*>(context.get());
                bool caughtUp = false;
                {
                    std::lock_guard<std::mutex> lock(p->mutex);
                    ++p->done;
                    caughtUp = p->sent - p->done <= kMaxUnanswered / 2;
                }
                // The stream waits for that much only: a wake-up for each
                // answer would find it still behind.
                if (caughtUp) {
                    p->answered.notify_all();
                }
            },
            nullptr, pings);
    }
    std::unique_lock<std::mutex> lock(mPings->mutex);
    if (mPings->sent - mPings->done <= kMaxUnanswered) {
        return;
    }
    lock.unlock();
    flushSignals();
    lock.lock();
    // Waited for as long as it answers now and then, however slowly; let go
    // when it answered nothing for the let-go time.
    const auto caughtUp = [this] { return mPings->sent - mPings->done <= kMaxUnanswered / 2; };
    auto lastMove = std::chrono::steady_clock::now();
    std::uint64_t lastDone = mPings->done;
    while (!caughtUp() && !isStopThread()) {
        mPings->answered.wait_for(lock, std::chrono::milliseconds(100), caughtUp);
        const auto now = std::chrono::steady_clock::now();
        if (mPings->done != lastDone) {
            lastDone = mPings->done;
            lastMove = now;
        } else if (!caughtUp() && now - lastMove >= kFreeRunningLetGo) {
            TRACK_WARN("free-running: the main thread took nothing for "
                       << kFreeRunningLetGo.count() << " ms; the stream goes on without waiting");
            // Forgotten: the next wait starts from what is unanswered now.
            mPings->done = mPings->sent;
        }
    }
}

void ChannelAdcReader::awaitModuleThreads()
{
    if (mModuleThreadsAwaited) {
        return;
    }
    mModuleThreadsAwaited = true;
    constexpr auto kAtMost = std::chrono::seconds(5);
    mThreadBacklog.ping();
    QStringList silent;
    if (!mThreadBacklog.waitForFirstAnswers(kAtMost, &silent, [this] { return isStopThread(); }) &&
        !silent.isEmpty()) {
        TRACK_INFO("free-running: " << silent.join(QStringLiteral(", ")) << " took no queued call within "
                                    << kAtMost.count() << " s of the start; the stream does not wait for it");
    }
}

void ChannelAdcReader::boundModuleThreads(unsigned int count, bool freeRunning)
{
    // Pings every fifth of a second of signal free-running, every second at
    // real time (one wake-up a second of each module thread): a ping is a
    // queued call to every module thread, and a wake-up of each that sleeps.
    // Free-running, the stream is held only at a ping, once more than two
    // are unanswered: a thread may so be three pings behind, which must stay
    // well inside the sample rings (1.2 s) that the RMS module reads its
    // blocks from. At half a second a ping, a thread slow at its start (a
    // loaded machine) was 1.5 s behind and lost its first blocks.
    const unsigned int tenth = std::max(1u, mPeriodValues.mSamplesPerPeriod * 5u);
    const unsigned int tenthsPerPing = freeRunning ? 2u : 10u;
    mSamplesSinceThreadPing += count;
    if (mSamplesSinceThreadPing < tenth * tenthsPerPing) {
        return;
    }
    mSamplesSinceThreadPing = 0;
    mThreadPingTenths += tenthsPerPing;
    mThreadBacklog.ping();

    // Free-running: two pings (0.4 s of signal) unanswered at most; once
    // held, until the threads are within one.
    constexpr std::uint64_t kMaxUnanswered = 2;
    if (freeRunning && !isStopThread() && mThreadBacklog.largestBacklog() > kMaxUnanswered) {
        flushSignals();
        QStringList stalled;
        if (!mThreadBacklog.waitBelow(kMaxUnanswered / 2, kFreeRunningLetGo, &stalled,
                                      [this] { return isStopThread(); }) &&
            !stalled.isEmpty()) {
            TRACK_WARN("free-running: " << stalled.join(QStringLiteral(", ")) << " took nothing for "
                                        << kFreeRunningLetGo.count()
                                        << " ms; the stream goes on without waiting for it");
        }
    }

    // The bound, at either pace: a minute of signal, from a thread that has
    // answered nothing for the let-go time (free-running, a minute of
    // signal is a moment: a thread that is slow but answers is waited for
    // above and never gets that far behind; only one let go does).
    constexpr std::uint64_t kBoundTenths = 600;
    constexpr auto kQuiet = kFreeRunningLetGo;
    const std::int64_t nowNs = mThreadPingTenths * 100000000LL;
    const std::vector<DeliveryBacklog::Dropped> dropped =
        mThreadBacklog.dropBeyond(kBoundTenths / tenthsPerPing, kQuiet);
    if (dropped.empty()) {
        mDeliveryLoss.intact(nowNs);
        return;
    }
    for (const DeliveryBacklog::Dropped& d : dropped) {
        const long long tenths = static_cast<long long>(d.pings) * tenthsPerPing;
        std::ostringstream detail;
        detail << d.thread.toStdString() << " was " << tenths / 10 << " s of signal behind (bound "
               << kBoundTenths / 10 << " s)";
        mDeliveryLoss.lost(nowNs, detail.str(), tenths);
    }
}

void ChannelAdcReader::flushSignals()
{
    // Output by output, each in block order: a receiving thread gets its
    // records back to back and handles them in one wake-up. One pass of
    // this thread: the process image's items stored by these outputs are
    // written as it ends, here, not by a wake-up of the image's thread.
    threadpass::Scope pass;
    for (int kind = PendingSignal::Offset; kind <= PendingSignal::Frequency10s; ++kind) {
        for (PendingSignal& signal : mPendingSignals) {
            if (signal.kind == kind) {
                deliver(signal);
            }
        }
    }
    mPendingSignals.clear();
    mDeferredBlocks = 0;
}

void ChannelAdcReader::sendSignalExternalTrigger(const struct_pru_sample* records, Quality quality,
                                                 unsigned int count)
{
    timespec time {};
    if (mExternalTrigger.ExternalTriggerTime(time, records, count)) {
        PendingSignal trigger;
        trigger.kind = PendingSignal::ExternalTriggerTime;
        trigger.etq = Etq::create(0, time, quality);
        post(std::move(trigger));
    }
}

void ChannelAdcReader::sendSignalSamplesAvailable(Quality quality, const timespec& time, unsigned int count)
{
    mSamplesInfo.words[tRbSamplesInfo::TotalSamples] += count;
    mSamplesInfo.words[tRbSamplesInfo::BlockSamples] = count;
    float sinPhi[4] = {};
    float cosPhi[4] = {};
    mAdjust.getAdjustPhi(sinPhi, cosPhi, 4, 4);
    for (unsigned int k = 0; k < 4; ++k) {
        mSamplesInfo.setFloat(tRbSamplesInfo::CosPhiI1 + k, cosPhi[k]);
        mSamplesInfo.setFloat(tRbSamplesInfo::SinPhiI1 + k, sinPhi[k]);
    }
    PendingSignal notice;
    notice.kind = PendingSignal::SamplesAvailable;
    notice.itq = takeRecord(mNoticeRecords, mSamplesInfo.words, tRbSamplesInfo::kWords, time, quality);
    post(std::move(notice));
}

void ChannelAdcReader::readPruFrequency(Quality quality, const timespec& time)
{
    if (!mAdcReader.readPeri2Host()) {
        return;
    }
    float frequency = 0.0f;
    mAdcReader.getPruFreq(frequency);
    mSamplesInfo.setFloat(tRbSamplesInfo::PruFrequency, frequency);
    PendingSignal present;
    present.kind = PendingSignal::Frequency;
    present.vtq = floatRecord(mFrequencyRecords, &frequency, 1, time, QualityFlags::Ok);
    post(std::move(present));

    const std::uint32_t previousSecond = mSamplesInfo.words[tRbSamplesInfo::Frequency10sSeconds];
    float frequency10s = 0.0f;
    unsigned int seconds = 0;
    unsigned int nanoseconds = 0;
    mAdcReader.get10sFreq(frequency10s, seconds, nanoseconds);
    mSamplesInfo.setFloat(tRbSamplesInfo::Frequency10s, frequency10s);
    mSamplesInfo.words[tRbSamplesInfo::Frequency10sSeconds] = seconds;
    mSamplesInfo.words[tRbSamplesInfo::Frequency10sNanoseconds] = nanoseconds;
    if (seconds != previousSecond) {
        timespec measured {};
        measured.tv_sec = static_cast<time_t>(seconds);
        measured.tv_nsec = static_cast<long>(nanoseconds);
        PendingSignal tenSeconds;
        tenSeconds.kind = PendingSignal::Frequency10s;
        tenSeconds.vtq = floatRecord(mFrequencyRecords, &frequency10s, 1, measured, quality);
        post(std::move(tenSeconds));
    }
}

void ChannelAdcReader::sendSignalOffset(const float* offsets, const timespec& time, Quality quality)
{
    emit signalOffset(floatRecord(mOffsetRecords, offsets, kAdcChannels, time, quality));
}

// ---- ChannelAdcModuleSettings ----

ChannelAdcModuleSettings::ChannelAdcModuleSettings() : ChannelBaseAdcModuleSettings(nullptr) {}

ChannelAdcModuleSettings::~ChannelAdcModuleSettings() = default;

OX_REGISTER_MOCA_CLASS(ChannelAdcReader);
OX_REGISTER_MOCA_CLASS(ChannelAdcModuleSettings);

namespace acquisition {
int registerAcquisitionModuleClasses()
{
    int registered = 0;
    registered += mocafactory::registerMoCaClass<ChannelAdcReader>("ChannelAdcReader") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelAdcModuleSettings>("ChannelAdcModuleSettings") >= 0;
    return registered;
}
} // namespace acquisition
