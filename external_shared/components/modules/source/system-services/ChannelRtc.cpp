/*
 * Applies the configured time zone to the system and polls the local NTP daemon for its clock
 * state, which goes out on signalStatus when it changes. initialize prepares the socket and the
 * timer, and the thread's start or the ntpd input sets the polling going. From then on each query
 * arms the timer for a retry, and an accepted answer replaces that wait by the interval it asks
 * for. An active mTimer therefore means that polling is on, and mClockState holds the state last
 * sent.
 */
#include "ChannelRtc.h"

#include "ErrorManagement.h"
#include "LocalZone.h"
#include "MoCaFactory.h"
#include "OxRoot.h"
#include "QualityFlags.h"
#include "TimeUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

const QString kLocaltime = QStringLiteral("/etc/localtime");
// The trailing slash is needed: the zone name is appended directly.
const QString kZoneinfo = QStringLiteral("/usr/share/zoneinfo/");
const QString kTimezone = QStringLiteral("/etc/timezone");
const QString kNtpPid = QStringLiteral("/var/run/ntpd.pid");
constexpr quint16 kNtpPort = 123;

void reportError(ErrorCodes code, int line, const QString& text)
{
    ErrorManagement::Error(ErrorTypeError, code, QStringLiteral(__FILE__), line, text.toStdString());
}

} // namespace

ChannelRtc::ChannelRtc(QObject* parent) : ChannelBaseRtc(parent) {}

ChannelRtc::~ChannelRtc()
{
    delete mTimer;
    delete mSocket;
}

bool ChannelRtc::initialize()
{
    ChannelBaseRtc::initialize();
    getNewConfiguration();
    setTimezone();
    // Socket and timer get no parent, since Qt does not move an object with a parent to another
    // thread; the destructor deletes them instead.
    mSocket = new QUdpSocket();
    mTimer = new QTimer();
    mTimer->setSingleShot(true);
    mSocket->moveToThread(thread());
    mTimer->moveToThread(thread());
    connect(mSocket, &QUdpSocket::readyRead, this, &ChannelRtc::readNtpPendingDatagrams);
    connect(mTimer, &QTimer::timeout, this, &ChannelRtc::queryNtpStatus);
    // A QTimer can be started only in the thread it lives in, so the first start waits until that
    // thread runs.
    connect(thread(), &QThread::started, this, &ChannelRtc::startNtpTimer);
    TRACK_INFO("Successfully initialized RTC channel");
    return true;
}

void ChannelRtc::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelRtc::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
    }
}

void ChannelRtc::configChanged()
{
    getNewConfiguration();
    setTimezone();
}

// Answers the zone unchanged when it names a file below the zoneinfo directory, otherwise an empty
// string. The pattern admits no dot, so "../x" fails at once; "Europe" passes the pattern but
// fails as a directory, and "Europe/Berlin" passes if the file is installed.
QString ChannelRtc::checkedZone(const QString& zone)
{
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$"));
    if (!name.match(zone).hasMatch()) {
        return QString();
    }
    const QString directory = QFileInfo(oxPath(kZoneinfo)).canonicalFilePath();
    const QFileInfo file(oxPath(kZoneinfo) + zone);
    const QString real = file.canonicalFilePath();
    // canonicalFilePath resolves links and is empty for a path that does not exist. The added
    // slash keeps a sibling directory whose name merely begins with the same text from matching.
    if (directory.isEmpty() || real.isEmpty() || !real.startsWith(directory + QLatin1Char('/')) ||
        !QFileInfo(real).isFile()) {
        return QString();
    }
    return zone;
}

void ChannelRtc::setTimezone()
{
    const QString zone = mReceivingConfig.mParams.TimeZoneInfo;
    if (checkedZone(zone).isEmpty()) {
        reportError(ErrorCodeInvalidValue, __LINE__, QStringLiteral("Wrong Value for Timezone: ") + zone);
        return;
    }
    // A new link renamed over the old one: /etc/localtime is never missing.
    const QString link = oxPath(kLocaltime);
    const QString fresh = link + QStringLiteral(".ox-new");
    // symlink fails if the name exists, so a link left by an interrupted run has to go first.
    QFile::remove(fresh);
    const QByteArray target = (oxPath(kZoneinfo) + zone).toLocal8Bit();
    if (::symlink(target.constData(), fresh.toLocal8Bit().constData()) != 0 ||
        ::rename(fresh.toLocal8Bit().constData(), link.toLocal8Bit().constData()) != 0) {
        QFile::remove(fresh);
        reportError(ErrorCodeWriteFailed, __LINE__, QStringLiteral("Could not create tz-link: ") + kLocaltime);
    }
    // The program's own local time takes up the new zone now: the loggers'
    // day, week and month boundaries and the date move with it.
    oxtime::refreshLocalZone();
    // QSaveFile writes to a temporary file and replaces the old one in commit, which also fails
    // after an earlier write error; the old file then stays as it was.
    QSaveFile file(oxPath(kTimezone));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        reportError(ErrorCodeWriteFailed, __LINE__, QStringLiteral("Could not open file: ") + kTimezone);
        return;
    }
    file.write(zone.toLatin1() + '\n');
    if (!file.commit()) {
        reportError(ErrorCodeWriteFailed, __LINE__, QStringLiteral("Could not open file: ") + kTimezone);
    }
}

void ChannelRtc::calculateNtpd(const XtqInput<bool, Quality>& input)
{
    bool on = false;
    // Without a record, or with an index outside it, the input counts as off and stops the
    // polling.
    if (input.mXtq && input.mValueIndex >= 0 && quint32(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
        on = input.mXtq->getValue(quint32(input.mValueIndex));
    }
    enableNtpQuery(on);
}

bool ChannelRtc::isNtpDaemonRunning() const
{
    QFile file(oxPath(kNtpPid));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    bool ok = false;
    const qint64 pid = file.readAll().trimmed().toLongLong(&ok);
    // Zero and negative numbers would make kill address process groups instead of one process; the
    // upper bound keeps the cast to pid_t from changing the number.
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    // Signal 0 delivers nothing and only checks that the process can be signalled, so a pid file
    // whose process is gone answers false.
    return ::kill(pid_t(pid), 0) == 0;
}

void ChannelRtc::startNtpTimer()
{
    if (isNtpDaemonRunning()) {
        enableNtpQuery(true);
    }
}

void ChannelRtc::enableNtpQuery(bool on)
{
    if (mTimer == nullptr) {
        return;
    }
    if (on) {
        // A timer already running is left alone, so that a repeated "on" neither delays the
        // pending query nor resets the retry wait.
        if (!mTimer->isActive()) {
            mRetryMs = kFirstRetryMs;
            mTimer->start(kFirstQueryMs);
            TRACK_INFO("NTP query timer started");
        }
        return;
    }
    if (mTimer->isActive()) {
        mTimer->stop();
        TRACK_INFO("NTP query timer stopped");
        // With polling off the state is no longer known to hold, so receivers get 0 unless that
        // was the last state sent.
        if (mClockState != 0) {
            emitState(0);
        }
    }
}

void ChannelRtc::queryNtpStatus()
{
    ++mNtpSequence;
    const quint16 sequence = lastSequence();
    QByteArray query(kQuerySize, '\0');
    query[0] = char(0x16);
    query[1] = char(0x02);
    query[2] = char(sequence >> 8);
    // High byte first, as isAnswer reads it back: 0x0102 goes out as 1, then 2.
    query[3] = char(sequence & 0xFF);
    // Bound once, to a port the system picks; later queries reuse the socket and its port.
    if (mSocket->state() != QAbstractSocket::BoundState) {
        // The loopback address only: no answer from elsewhere reaches it.
        mSocket->bind(QHostAddress(QHostAddress::LocalHost), 0);
    }
    if (mSocket->writeDatagram(query, QHostAddress(QHostAddress::LocalHost), kNtpPort) != query.size()) {
        TRACK_DEBUG("NTP query not sent: " << mSocket->errorString());
    }
    // Asked again when no answer comes: one lost datagram must not end the
    // polling.
    mTimer->start(mRetryMs);
    // Each unanswered query doubles the next wait up to kLongestWaitMs; an accepted answer or a
    // fresh start sets it back to kFirstRetryMs.
    mRetryMs = std::min(mRetryMs * 2, kLongestWaitMs);
}

// Accepts only a reply to the latest query: a late answer to an earlier one carries another
// sequence number and is dropped. In byte 1 the top bit must be set and the low five bits must
// repeat the query's 2, so 0x82 passes and 0x02 does not. The 12 bytes are the header that
// processNtpDatagram skips.
bool ChannelRtc::isAnswer(const QByteArray& datagram) const
{
    if (datagram.size() < 12) {
        return false;
    }
    const quint8 flags = quint8(datagram[1]);
    const quint16 sequence = quint16((quint8(datagram[2]) << 8) | quint8(datagram[3]));
    return (flags & 0x80) != 0 && (flags & 0x1F) == 2 && sequence == lastSequence();
}

void ChannelRtc::readNtpPendingDatagrams()
{
    // In seconds, and shared by all datagrams of this call: processNtpDatagram can only lower it,
    // so the shortest interval wins.
    int interval = kLongestWaitMs / 1000;
    bool answered = false;
    // Drained completely, because QUdpSocket does not signal readyRead again while a datagram is
    // left unread.
    while (mSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = mSocket->receiveDatagram();
        if (!datagram.senderAddress().isEqual(QHostAddress(QHostAddress::LocalHost),
                                              QHostAddress::ConvertV4MappedToIPv4) ||
            datagram.senderPort() != kNtpPort ||
            !isAnswer(datagram.data())) {
            TRACK_DEBUG("ignored a datagram from " << datagram.senderAddress().toString() << ":" << datagram.senderPort());
            continue;
        }
        processNtpDatagram(datagram.data(), interval);
        answered = true;
    }
    if (answered && mTimer != nullptr) {
        mRetryMs = kFirstRetryMs;
        // Starting the running timer again replaces the retry wait set by queryNtpStatus.
        mTimer->start(interval * 1000);
    }
}

int ChannelRtc::getClockSynchronizeState(int clockSource)
{
    if (clockSource >= 1 && clockSource <= 4) {
        return 3;
    }
    if (clockSource >= 6 && clockSource <= 9) {
        return 2;
    }
    if (clockSource == 5) {
        return 1;
    }
    // The caller passes six bits, so 0 and everything from 10 to 63 end here.
    return 0;
}

void ChannelRtc::processNtpDatagram(const QByteArray& datagram, int& interval)
{
    if (datagram.size() < 12) {
        return;
    }
    const quint8 status = quint8(datagram[4]);
    // Both top bits set give state 1 whatever the source in the low six bits: 0xC6 gives 1, while
    // 0x06 gives 2.
    const int state = (status & 0xC0) == 0xC0 ? 1 : getClockSynchronizeState(status & 0x3F);
    QByteArray text = datagram.mid(12);
    // The text ends at the first zero byte, so padding behind it is not searched.
    const int end = text.indexOf('\0');
    if (end >= 0) {
        text.truncate(end);
    }
    const int at = text.indexOf("tc=");
    if (at >= 0) {
        int i = at + 3;
        qint64 n = 0;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9) {
            n = n * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        // The number is an exponent of two in seconds: "tc=6" asks for 64 s, and the accepted
        // range 1 to 10 spans 2 to 1024 s. Anything else leaves the interval as it was. The limit
        // of nine digits keeps n far from overflow.
        if (digits > 0 && n >= 1 && n <= 10) {
            const int candidate = 1 << n;
            if (candidate < interval) {
                interval = candidate;
            }
        }
    }
    if (state != mClockState) {
        emitState(state);
    }
}

// Sends a record with the state as its single value, stamped with the current time, and remembers
// it for the comparisons in processNtpDatagram and enableNtpQuery.
void ChannelRtc::emitState(int state)
{
    ItqPointer record = std::make_shared<Itq>(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(quint32(state), 0);
    emit signalStatus(record);
    mClockState = state;
}

OX_REGISTER_MOCA_CLASS(ChannelRtc);
