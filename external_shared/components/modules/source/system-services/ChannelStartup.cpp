/*
 * Rebuilds the events of the time the program was down and keeps the record the next start will
 * need for that. At initialisation getOnOffEvents and getFwUpdateEvent fill one list, which is
 * sorted by time, written to the security log, and followed by clearing the boot-loader variables
 * it was built from. From then on calculateSecond stores each usable tick's time; the last one
 * stored is the power-off time at the next start. The logger state reaches the output by two ways,
 * a poll per tick and the library's callback, and mLastLoggerState keeps them from sending the
 * same state twice.
 */
#include "ChannelStartup.h"

#include "CoreSystemInterface.h"
#include "ErrorManagement.h"
#include "LocalZone.h"
#include "LoggerApiInterface.h"
#include "LoggerOperatorInterface.h"
#include "MoCaFactory.h"
#include "OxRoot.h"
#include "QualityFlags.h"
#include "TimeUtils.h"

#include <seclog.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char kHost[] = "127.0.0.1";
const char kUser[] = "system";
const char kPrintEnv[] = "/sbin/fw_printenv_overload";
const char kSetEnv[] = "/sbin/fw_setenv_overload";
const char kBootCounter[] = "nand_boot_counter";
const char kUpdateTime[] = "nand_update_time";
// 50 polls of 100 ms: the start is held up for about 5 s at most when the syslog service does not
// come up.
constexpr int kSyslogPolls = 50;
constexpr int kSyslogPollMs = 100;
constexpr int kAuditPauseMs = 100;
constexpr int kWatchdogPauseMs = 10;

QString path(const char* instrumentPath) { return oxPath(QString::fromLatin1(instrumentPath)); }

// Text for the marker file; empty when the time cannot be converted or does not fit the buffer.
QString localTimeText(std::int32_t seconds)
{
    struct tm local {};
    char text[64] = {};
    if (!oxtime::localTime(seconds, local) || std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return QString();
    }
    return QString::fromLatin1(text);
}

// A missing file and a blank one both give an empty text, which makes entryText leave the versions
// out.
QString versionText(const char* instrumentPath)
{
    QFile file(path(instrumentPath));
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

ChannelStartup::ChannelStartup(QObject* parent)
    : ChannelBaseStartup(parent), mStartTime(TimeUtils::getTime()), mDatabase(std::make_unique<DatabaseInterface>())
{
}

ChannelStartup::~ChannelStartup()
{
    // The library must not deliver to a destroyed receiver.
    if (mRegistered) {
        // The caller owns the object from getApi, so it is fetched anew for registering and
        // unregistering instead of being kept.
        std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
        api->unregisterLoggerStateReceiver(this);
    }
}

bool ChannelStartup::initialize()
{
    ChannelBaseStartup::initialize();
    LogList list;
    mVariablesToClear.clear();
    getOnOffEvents(list);
    bool result = getFwUpdateEvent(list);
    auto reportFirmwareFailure = [this] {
        ErrorManagement::Error(ErrorTypeInfo, ErrorCodeInitFailed, QStringLiteral(__FILE__), __LINE__,
                               "Could not initialize (FirmwareUpdateEvents) ChannelStartup");
    };
    if (!result) {
        reportFirmwareFailure();
    }

    bool syslog = false;
    for (int i = 0; i < kSyslogPolls && !syslog; ++i) {
        // Both the daemon's pid file and the log must exist. After the last poll the entries are
        // written anyway, with a warning.
        syslog = QFileInfo::exists(path("/var/run/rsyslogd.pid")) && QFileInfo::exists(path("/var/log/seclog"));
        if (!syslog) {
            QThread::msleep(kSyslogPollMs);
        }
    }
    if (!syslog) {
        TRACK_WARN("Syslog service not available");
    }

    // Puts the entries in the order they happened, for example power-off at 1,000 s, update at
    // 1,100 s, power-on at 1,200 s. Entries with the same time have no defined order.
    std::sort(list.begin(), list.end());
    int written = 0;
    for (const LogEntry& entry : list) {
        const QString text = entryText(entry);
        if (text.isEmpty()) {
            logEvent(entry.action, entry.object, timespec {entry.seconds, entry.nanoseconds});
            continue;
        }
        // Pauses only between entries; with the three the collectors can add, that makes 200 ms at
        // most.
        if (written > 0) {
            QThread::msleep(kAuditPauseMs);
        }
        audit(5, text);
        ++written;
    }

    // Only now that the entries are written: a power cut before this point
    // repeats them at the next start instead of losing them.
    bool cleared = true;
    for (const QByteArray& name : mVariablesToClear) {
        // The call stands on the left of && so that the remaining variables are still cleared
        // after one has failed.
        cleared = clearUbootOverloadVar(name) && cleared;
    }
    mVariablesToClear.clear();
    if (!cleared) {
        // Reported once per initialisation: a failed read has already been reported above.
        if (result) {
            reportFirmwareFailure();
        }
        result = false;
    }

    int flags = 0;
    // Asked independently of the power-on entry, so a watchdog reset is logged even when the
    // interruption was too short for one. The flags are bits: 0x30 means both a cold start and a
    // watchdog reset.
    if (mCoreSystem != nullptr && mCoreSystem->getBootStatus(flags) && (flags & kBootCardReset) != 0) {
        QThread::msleep(kWatchdogPauseMs);
        audit(2, QStringLiteral("The device restarted after kernel watchdog timer expired"));
    }

    std::unique_ptr<LoggerApiInterface> api(LoggerApiInterface::getApi());
    const LoggerState state = api->getLoggerState();
    TRACK_INFO("Initial logger state: " << state);
    loggerStateChanged(state);
    mRegistered = api->registerLoggerStateReceiver(this);
    if (!mRegistered) {
        TRACK_ERROR("Can't register logger status slot");
    }
    mFirmwareEventsOk = result;
    // A failed boot-loader tool is reported above; it is no reason to stop
    // the device's start (the core system ends the start when a channel's
    // initialisation fails).
    return true;
}

QString ChannelStartup::entryText(const LogEntry& entry) const
{
    // Milliseconds, the rest cut off: 5 s and 250,999,999 ns become 5,250 ms.
    const qint64 ms = qint64(entry.seconds) * 1000 + entry.nanoseconds / 1000000;
    const QString date = QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::TextDate);
    switch (entry.action) {
    case kActionPowerOff:
        return QStringLiteral("The device was power off ") + date;
    case kActionFirmwareUpdate: {
        QString text = QStringLiteral("Firmware update");
        const QString previous = versionText("/etc/ox/version.previous");
        const QString current = versionText("/etc/ox/version");
        // One version alone would make a misleading text, so both are given or neither.
        if (!previous.isEmpty() && !current.isEmpty()) {
            text += QStringLiteral(" from version ") + previous + QStringLiteral(" to ") + current;
        }
        return text + QStringLiteral(" was on ") + date;
    }
    case kActionPowerOn: {
        QString text = QStringLiteral("The device was power on ") + date;
        if ((entry.bootFlags & kBootPowerUnder) != 0) {
            text += QStringLiteral(" (cold start)");
        }
        return text;
    }
    default:
        return QString();
    }
}

void ChannelStartup::audit(int level, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The length is that of the UTF-8 bytes, which can exceed the number of characters in the
    // text.
    seclog(level, kHost, sizeof(kHost) - 1, kUser, sizeof(kUser) - 1, utf8.constData(), std::size_t(utf8.size()));
}

// Compares the last stored running time with the start time and adds a power-off and a power-on
// entry when the gap is long enough. The return value is true in every case, also when nothing is
// added.
bool ChannelStartup::getOnOffEvents(LogList& list)
{
    mNonVolatile.readParameters();
    // Copied before writeCurrentTime below overwrites the stored time with the present one.
    const timespec stored {mNonVolatile.mLastRunningTime.tv_sec, mNonVolatile.mLastRunningTime.tv_nsec};
    writeCurrentTime(TimeUtils::getTime());
    getNewConfiguration();

    const bool earlier = stored.tv_sec != mStartTime.tv_sec ? stored.tv_sec < mStartTime.tv_sec
                                                             : stored.tv_nsec < mStartTime.tv_nsec;
    // A stored time at or after the start, as after a clock set back, gives no usable gap. While
    // the marker file written below exists, no on and off entries are made either.
    if (!earlier || QFileInfo::exists(path("/var/log/startup"))) {
        return true;
    }
    // Whole seconds, with one borrowed when the start's nanoseconds are the smaller: from 90.5 s
    // to 100.2 s gives 100 - 90 - 1 = 9, which is below the minimum of 10 and is only logged as a
    // warning.
    const qint64 off = qint64(mStartTime.tv_sec) - stored.tv_sec - (mStartTime.tv_nsec < stored.tv_nsec ? 1 : 0);
    if (off < kMinimumInterruptionSeconds) {
        TRACK_WARN("The mains voltage was interrupted for " << off << " (less than " << kMinimumInterruptionSeconds
                                                             << ") seconds");
        return true;
    }
    // A stored time of zero means there is no last running time to report; only the power-on entry
    // is made then.
    if (stored.tv_sec != 0 || stored.tv_nsec != 0) {
        TRACK_INFO("The mains voltage was interrupted for " << off << " seconds");
        list.append({kActionPowerOff, kObjectDevice, std::int32_t(stored.tv_sec), std::int32_t(stored.tv_nsec), 0});
    }
    int flags = 0;
    if (mCoreSystem != nullptr && !mCoreSystem->getBootStatus(flags)) {
        // Reset because a failed call may have changed the value; the power-on entry then does not
        // mention a cold start.
        flags = 0;
    }
    list.append({kActionPowerOn, kObjectDevice, std::int32_t(mStartTime.tv_sec), std::int32_t(mStartTime.tv_nsec),
                 flags});

    const QByteArray marker =
        "Last running time: " + localTimeText(std::int32_t(stored.tv_sec)).toLatin1() + " (" +
        QByteArray::number(qint64(stored.tv_sec)) + "s)\n" + "Startup time:      " +
        localTimeText(std::int32_t(mStartTime.tv_sec)).toLatin1() + " (" +
        QByteArray::number(qint64(mStartTime.tv_sec)) + "s)\n";
    // Never through a link someone left in its place.
    const int fd = ::open(QFile::encodeName(path("/var/log/startup")).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The marker is best effort: if it cannot be opened, the entries in the list stand and the
    // start goes on.
    if (fd >= 0) {
        const ssize_t n = ::write(fd, marker.constData(), std::size_t(marker.size()));
        (void)n;
        ::close(fd);
    }
    return true;
}

// Collects the update entry and notes which variables to clear; the clearing itself is left to
// initialize. The boot counter is only cleared and gives no entry. Both variables are read even if
// the first read fails, and false means that a tool could not be run, not that a variable is
// unset.
bool ChannelStartup::getFwUpdateEvent(LogList& list)
{
    QByteArray counter;
    const bool counterRead = readUbootOverloadVar(kBootCounter, counter);
    if (counterRead && !counter.isNull()) {
        TRACK_INFO("Clear firmware boot counter (" << counter.toUInt() << ")");
        mVariablesToClear.append(kBootCounter);
    }
    QByteArray updateTime;
    const bool updateRead = readUbootOverloadVar(kUpdateTime, updateTime);
    if (updateRead && !updateTime.isNull()) {
        // The variable holds whole seconds since the epoch, hence 0 nanoseconds.
        list.append({kActionFirmwareUpdate, kObjectDevice, std::int32_t(updateTime.toUInt()), 0, 0});
        mVariablesToClear.append(kUpdateTime);
    }
    return counterRead && updateRead;
}

// Runs a program and waits for it, blocking the caller for up to 30 s, and up to 30 s more after a
// kill. True means it ended normally, whatever its exit code, which the caller has to judge;
// exitCode and output are set only then.
bool ChannelStartup::runTool(const QString& program, const QStringList& arguments, int& exitCode,
                             QByteArray& output)
{
    // A tool that is not there is reported without starting a process
    // (the program is large; a fork for nothing costs the start time).
    const QFileInfo tool(program);
    if (!tool.isFile() || !tool.isExecutable()) {
        TRACK_ERROR("Cannot start process '" << program << "': no executable file");
        return false;
    }
    QProcess process;
    // A tool that tries to read input gets the end of file at once instead of waiting until the
    // time limit.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(kProgramTimeLimitMs)) {
        TRACK_ERROR("Cannot start process '" << program << "': " << process.errorString());
        // waitForFinished also returns false when the program never started; there is nothing to
        // kill in that case.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kProgramTimeLimitMs);
        }
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        TRACK_ERROR("Process '" << program << "' terminated unexpectedly");
        return false;
    }
    exitCode = process.exitCode();
    output = process.readAllStandardOutput();
    return true;
}

bool ChannelStartup::readUbootOverloadVar(const QByteArray& name, QByteArray& value)
{
    value = QByteArray();
    int exitCode = 0;
    QByteArray output;
    if (!runTool(path(kPrintEnv), {QStringLiteral("-n"), QString::fromLatin1(name)}, exitCode, output)) {
        return false;
    }
    // A non-zero exit code is an answer here, not an error: value stays null and the caller sees a
    // successful read.
    if (exitCode != 0) {
        return true; // not set
    }
    // An empty value counts as not set: the environment tools print an
    // empty line for a variable that was cleared.
    const QByteArray simplified = output.simplified();
    if (!simplified.isEmpty()) {
        value = simplified;
    }
    return true;
}

bool ChannelStartup::clearUbootOverloadVar(const QByteArray& name)
{
    int exitCode = 0;
    QByteArray output;
    const QString program = path(kSetEnv);
    // The empty second argument is the new value, which readUbootOverloadVar later takes as not
    // set. Unlike there, a non-zero exit code counts as a failure.
    if (!runTool(program, {QString::fromLatin1(name), QString()}, exitCode, output)) {
        return false;
    }
    if (exitCode != 0) {
        TRACK_ERROR("Process '" << program << "' failed with exit code " << exitCode);
        return false;
    }
    return true;
}

// Sets both copies of the time: mLastTickTime, against which calculateSecond judges a clock
// change, and the non-volatile one, which getOnOffEvents reads at the next start.
void ChannelStartup::writeCurrentTime(const timespec& time)
{
    mLastTickTime = time;
    mNonVolatile.mLastRunningTime = Timespec32(time);
    mNonVolatile.writeParameters();
}

void ChannelStartup::getLoggerStatus(const timespec& time, Quality quality, XtqContainer& out)
{
    const int state = int(mDatabase->getLoggerState());
    if (state == mLastLoggerState) {
        return;
    }
    // Without a record mLastLoggerState stays as it was, so the change is sent at a later tick
    // instead of being lost.
    ItqPointer record = out.getItq();
    if (record == nullptr) {
        return;
    }
    record->setValue(quint32(state), 0);
    record->setTimestamp(time);
    record->setQuality(quality);
    out.mSend = true;
    mLastLoggerState = state;
}

void ChannelStartup::loggerStateChanged(LoggerState state)
{
    // Also drops an initial state equal to 0, the value mLastLoggerState starts with.
    if (int(state) == mLastLoggerState) {
        return;
    }
    ItqPointer record = Itq::create(1u, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(quint32(state), 0);
    mLastLoggerState = int(state);
    emit signalOut(record);
}

void ChannelStartup::calculateSecond(const XtqInput<EtqFake, Quality>& input, XtqContainer& outOut)
{
    if (input.mXtq == nullptr) {
        return;
    }
    const timespec tick = input.mXtq->getTimestamp();
    const Quality quality = input.mXtq->getQualityFlags();
    // Comes before the quality checks, so a logger state change goes out even with a tick that is
    // otherwise discarded.
    getLoggerStatus(tick, quality, outOut);
    // The time of such a tick is not stored, so mLastTickTime and the non-volatile record keep the
    // last good one.
    if ((quality & 0xFFu & QualityFlags::AdcDevReadError) != 0) {
        return;
    }
    if ((quality & 0xFFu & QualityFlags::ClockChanged) != 0) {
        const bool earlier = tick.tv_sec != mLastTickTime.tv_sec ? tick.tv_sec < mLastTickTime.tv_sec
                                                                 : tick.tv_nsec < mLastTickTime.tv_nsec;
        timespec at = mLastTickTime;
        // Dates the event 1 ms after the last tick of the old clock, with a carry: 100 s and
        // 999,500,000 ns become 101 s and 500,000 ns.
        at.tv_nsec += 1000000;
        if (at.tv_nsec > 999999999) {
            at.tv_nsec -= 1000000000;
            at.tv_sec += 1;
        }
        // Must precede writeCurrentTime, which replaces the old tick time that both the direction
        // and the event's date come from. A tick equal to the last one counts as later.
        logEvent(earlier ? kActionClockEarlier : kActionClockLater, kObjectClock, at);
    }
    writeCurrentTime(tick);
}

void ChannelStartup::logEvent(std::int32_t action, std::int32_t object, const timespec& time)
{
    LoggerOperatorInterface op(this);
    DataOperator record = LoggerOperatorInterface::createDefault();
    record.time = LoggerTimespec(time);
    // The device itself is the user of these events.
    std::memset(record.userName, 0, sizeof(record.userName));
    // Seven bytes: the six letters and the terminating zero.
    std::memcpy(record.userName, "Device", 7);
    op.setUser(QStringLiteral("device"), record);
    record.action = action;
    record.object = object;
    // Operator events are recorded only when the configuration has operatorExistence at 1, so this
    // has to be set before logEvent is called.
    op.setEnabled(mReceivingConfig.mParams.operatorExistence == 1);
    op.logEvent(record);
}

OX_REGISTER_MOCA_CLASS(ChannelStartup);
