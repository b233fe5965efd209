/*
 * Publishes version, uptime, counter and device-state records and keeps two counters across
 * restarts. initialize() restores the counters, builds the file watcher and debounce timer, and
 * ties startRunner() to the start of the object's thread; startRunner() then loads the
 * configuration, sends the first records and counts the start. After that, ticks advance the
 * uptime and operating counter, the error count gives the device state, and watcher notices pass
 * through the timer to versionFileCheck(). mNonVolatile holds the counters between calls, and its
 * records are replaced through fresh() before they change.
 */
#include "ChannelSystemInfo.h"

#include "ConfigFiles.h"
#include "ErrorManagement.h"
#include "FileUtils.h"
#include "MoCaFactory.h"
#include "OxRoot.h"
#include "QualityFlags.h"
#include "TimeUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QThread>
#include <QTimer>

ChannelSystemInfo::ChannelSystemInfo(QObject* parent) : ChannelBaseSystemInfo(parent)
{
    // Both records must exist early, since initialize() hands them to fresh(), which dereferences
    // its argument.
    mNonVolatile.mOperatingHours = Itq::create(1u, 0, 0, QualityFlags::Ok);
    mNonVolatile.mResetCount = Itq::create(1u, 0, 0, QualityFlags::Ok);
}

ChannelSystemInfo::~ChannelSystemInfo()
{
    if (mStartRunnerConnected && thread() != nullptr) {
        disconnect(thread(), &QThread::started, this, &ChannelSystemInfo::startRunner);
    }
    delete mWatcher;
    delete mDebounce;
}

// Copies timestamp, quality and value 0 only, so it suits records with a single value; further
// values would be lost.
ItqPointer ChannelSystemInfo::fresh(const ItqPointer& record)
{
    ItqPointer copy = Itq::create(1u, record->getTimestamp(), record->getQuality());
    copy->setValue(record->getValue(0), 0);
    return copy;
}

bool ChannelSystemInfo::initialize()
{
    ChannelBaseSystemInfo::initialize();
    // The base sent copies of the restored records; reading again fills
    // new ones, so that nothing sent is changed.
    mNonVolatile.mOperatingHours = fresh(mNonVolatile.mOperatingHours);
    mNonVolatile.mResetCount = fresh(mNonVolatile.mResetCount);
    mNonVolatile.readParameters();
    ChannelBaseSystemInfo::getNewConfiguration();

    mDebounce = new QTimer();
    // With 500 ms, notices at 0, 200 and 400 ms restart the timer twice and give one check at 900
    // ms.
    mDebounce->setSingleShot(true);
    mDebounce->setInterval(kDebounceMs);
    mDebounce->moveToThread(thread());
    mWatcher = new QFileSystemWatcher();
    mWatcher->moveToThread(thread());
    // Every notice starts the interval again: one check after a burst.
    connect(mWatcher, &QFileSystemWatcher::fileChanged, mDebounce, qOverload<>(&QTimer::start));
    connect(mWatcher, &QFileSystemWatcher::directoryChanged, mDebounce, qOverload<>(&QTimer::start));
    connect(mDebounce, &QTimer::timeout, this, &ChannelSystemInfo::versionFileCheck);

    // The thread emits started when it begins to run, so initialize() has to come before that for
    // startRunner() to be called.
    if (thread() != nullptr) {
        mStartRunnerConnected =
            static_cast<bool>(connect(thread(), &QThread::started, this, &ChannelSystemInfo::startRunner));
    }
    if (!mStartRunnerConnected) {
        ErrorManagement::Error(ErrorTypeInfo, ErrorCodeInitFailed, QStringLiteral(__FILE__), __LINE__,
                               "Could not initialize ChannelSystemInfo");
        return false;
    }
    return true;
}

QString ChannelSystemInfo::versionFile(ImageType image) const
{
    const QString& configured = image == ImageDevice ? mReceivingConfig.mParams.versionDeviceFile
                                                     : mReceivingConfig.mParams.versionOptionFile;
    // An unset name stays empty instead of going through oxPath(), so callers can test isEmpty()
    // to learn that no file is configured.
    return configured.isEmpty() ? QString() : oxPath(configured);
}

void ChannelSystemInfo::getNewConfiguration()
{
    ChannelBaseSystemInfo::getNewConfiguration();
    watchOptionFile();
}

void ChannelSystemInfo::watchOptionFile()
{
    if (mWatcher == nullptr) {
        return;
    }
    const QString file = versionFile(ImageOption);
    if (file.isEmpty()) {
        return;
    }
    // A path that does not exist cannot be watched, so its directory is watched until the file
    // appears. mWatchedDirectory keeps the name for versionFileCheck() to remove; a missing
    // directory has an empty canonical path and adds no watch.
    if (QFileInfo::exists(file)) {
        mWatcher->addPath(file);
        return;
    }
    const QString directory = QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath();
    if (!directory.isEmpty()) {
        mWatcher->addPath(directory);
        mWatchedDirectory = directory;
    }
}

void ChannelSystemInfo::startRunner()
{
    const timespec now = TimeUtils::getTime();
    // Comes first, because the version file names used below are read from the configuration.
    getNewConfiguration();
    const VersionInfo application = applicationVersionInfo();
    TRACK_INFO("Application Version: " << versionString(application));
    ItqPointer version = Itq::create(4u, now, QualityFlags::Ok);
    for (int i = 0; i < 3; ++i) {
        version->setValue(quint32(application.version.segmentAt(i)), quint32(i));
    }
    version->setValue(0u, 3);
    emit signalVersionMasterApplication(version);
    // The device version goes out even without a readable file, then as 0.0.0-0, whereas the
    // option version is sent only if its file exists.
    setImageVersionInfo(now, ImageDevice);
    const QString option = versionFile(ImageOption);
    if (!option.isEmpty() && QFileInfo::exists(option)) {
        setImageVersionInfo(now, ImageOption);
    }

    // Seeds the counter with the system's uptime in seconds; calculateTick() then adds to it
    // without asking the system again.
    mUptime = quint32(TimeUtils::getUptime().tv_sec);
    ItqPointer uptime = Itq::create(1u, now, QualityFlags::Ok);
    uptime->setValue(mUptime, 0);
    emit signalUptime(uptime);

    // A stored 41 stays in the old record while the new one gets 42. A further copy is emitted, so
    // receivers do not hold the record kept here.
    ItqPointer starts = fresh(mNonVolatile.mResetCount);
    starts->setValue(starts->getValue(0) + 1, 0);
    starts->setTimestamp(now);
    starts->setQuality(QualityFlags::Ok);
    mNonVolatile.mResetCount = starts;
    mNonVolatile.writeParameters();
    emit signalResetcount(fresh(starts));
}

void ChannelSystemInfo::versionFileCheck()
{
    const QString option = versionFile(ImageOption);
    if (option.isEmpty() || !QFileInfo::exists(option)) {
        return;
    }
    setImageVersionInfo(TimeUtils::getTime(), ImageOption);
    if (mWatcher != nullptr) {
        // Once the file exists the directory watch is dropped; left in place, it would start a
        // check for unrelated changes there.
        if (!mWatchedDirectory.isEmpty()) {
            mWatcher->removePath(mWatchedDirectory);
            mWatchedDirectory.clear();
        }
        // A file replaced by a rename is a new file: watch it again.
        mWatcher->removePath(option);
        mWatcher->addPath(option);
    }
}

// For "2.10.3-7" the dash gives "2.10.3" and "7", and the dots give 2, 10 and 3, so the values are
// 2, 10, 3, 7. "2.10-7" has two dotted parts and returns false with all values 0, because version
// is cleared first.
bool ChannelSystemInfo::parseVersionLine(const QByteArray& line, SystemInfoVersion& version)
{
    version = SystemInfoVersion();
    QByteArray text = line;
    while (text.endsWith('\n') || text.endsWith('\r')) {
        text.chop(1);
    }
    const QList<QByteArray> parts = text.split('-');
    if (parts.size() != 2) {
        return false;
    }
    const QList<QByteArray> numbers = parts[0].split('.');
    if (numbers.size() != 3) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        version.values[std::size_t(i)] = numbers[i].toUInt();
    }
    version.values[3] = parts[1].toUInt();
    return true;
}

ChannelSystemInfo::SystemInfoVersion ChannelSystemInfo::getSystemInfoVersion(ImageType image)
{
    SystemInfoVersion version;
    const QString path = versionFile(image);
    QFile* file = nullptr;
    // openFile() hands over the file object, which is closed and deleted below. An unset path, a
    // failed open and a malformed first line all give zeros.
    if (path.isEmpty() || !FileUtils::openFile(&file, path, QIODevice::ReadOnly)) {
        return version;
    }
    if (!parseVersionLine(file->readLine(), version)) {
        TRACK_ERROR("Invalid version format in '" << path << "'");
    }
    file->close();
    delete file;
    return version;
}

void ChannelSystemInfo::setImageVersionInfo(const timespec& time, ImageType image)
{
    const SystemInfoVersion version = getSystemInfoVersion(image);
    ItqPointer record = Itq::create(4u, time, QualityFlags::Ok);
    for (quint32 i = 0; i < 4; ++i) {
        record->setValue(version.values[i], i);
    }
    if (image == ImageDevice) {
        emit signalVersion(record);
    } else {
        emit signalVersionOptionIec61850(record);
    }
    TRACK_INFO((image == ImageDevice ? "Device Version:      " : "   Option version:      ")
               << version.values[0] << "." << version.values[1] << "." << version.values[2] << "-"
               << version.values[3]);
}

void ChannelSystemInfo::calculateTick(const XtqInput<EtqFake, Quality>& input)
{
    if (input.mXtq == nullptr) {
        return;
    }
    const timespec tick = input.mXtq->getTimestamp();
    // Adds one per tick, so the uptime stays in seconds only if ticks arrive once a second.
    ++mUptime;
    ItqPointer uptime = Itq::create(3u, tick, QualityFlags::Ok);
    uptime->setValue(mUptime, 0);
    uptime->setValue(0u, 1);
    uptime->setValue(0u, 2);
    ItqPointer hours = fresh(mNonVolatile.mOperatingHours);
    hours->setValue(hours->getValue(0) + 1, 0);
    hours->setTimestamp(tick);
    hours->setQuality(QualityFlags::Ok);
    mNonVolatile.mOperatingHours = hours;
    emit signalUptime(uptime);
    emit signalOprhours(fresh(hours));
    mNonVolatile.writeParameters();
}

void ChannelSystemInfo::calculateErrcnt(const XtqInput<unsigned int, Quality>& input)
{
    if (input.mXtq == nullptr) {
        return;
    }
    quint32 state = 0;
    if (input.mValueIndex >= 0 && quint32(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
        // The count is read as signed: 5 gives state 1, while 0 and 0xFFFFFFFF, which becomes -1,
        // give 0. An index outside the record also leaves 0, and the state is still sent.
        state = qint32(input.mXtq->getValue(quint32(input.mValueIndex))) > 0 ? 1u : 0u;
    }
    ItqPointer record = Itq::create(1u, input.mXtq->getTimestamp(), QualityFlags::Ok);
    record->setValue(state, 0);
    emit signalDevstate(record);
    mNonVolatile.writeParameters();
}

OX_REGISTER_MOCA_CLASS(ChannelSystemInfo);
