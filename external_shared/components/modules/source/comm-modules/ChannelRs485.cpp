#include "ChannelRs485.h"

#include "MoCaFactory.h"
#include "OxRoot.h"
#include "QualityFlags.h"
#include "TimeUtils.h"
#include "sysprog.h"

#include <QMutexLocker>
#include <QThread>
#include <QVariant>

ChannelRs485::ChannelRs485(QObject* parent) : ChannelBaseRs485(parent)
{
    // The service command runs in the module's own thread: the core system
    // waits for it before it answers a configuration apply, but no other
    // module's configuration waits for it.
    setProperty("configuresInOwnThread", true);
}

quint32 ChannelRs485::packSettings(quint32 address, qint32 baud, qint32 stopBits, qint32 parity)
{
    return (address & 0xFFu) | ((static_cast<quint32>(baud) & 0x1FFFFu) << 8) |
           ((static_cast<quint32>(stopBits) & 0x3u) << 25) | ((static_cast<quint32>(parity) & 0x3u) << 27);
}

bool ChannelRs485::initialize()
{
    ChannelBaseRs485::initialize();
    getSettings();
    {
        // No command at initialisation: the service state the configuration
        // asks for then is the supervisor's own.
        QMutexLocker lock(&mReceivingConfig.mMutex);
        mActivated = mReceivingConfig.mParams.Activated;
    }
    mInitialized = true;
    return true;
}

void ChannelRs485::warnIfTruncated(const char* key, std::int64_t value, std::int64_t limit)
{
    if (value >= 0 && value <= limit) {
        mWarned.erase(key);
        return;
    }
    auto it = mWarned.find(key);
    if (it != mWarned.end() && it->second == value) {
        return;
    }
    mWarned[key] = value;
    TRACK_WARN("channel " << getFullName() << ": " << key << " " << value << " does not fit its field of the"
                          << " settings word (0.." << limit << "); only its low bits are sent");
}

void ChannelRs485::getSettings()
{
    getNewConfiguration();
    quint32 address = 0;
    qint32 baud = 0;
    qint32 stopBits = 0;
    qint32 parity = 0;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        address = mReceivingConfig.mParams.MbAddress;
        baud = mReceivingConfig.mParams.Baudrate;
        stopBits = mReceivingConfig.mParams.StopBits;
        parity = mReceivingConfig.mParams.Parity;
    }
    warnIfTruncated(".MbAddress", address, 0xFF);
    warnIfTruncated(".Baudrate", baud, 0x1FFFF);
    warnIfTruncated(".StopBits", stopBits, 3);
    warnIfTruncated(".Parity", parity, 3);
    mSettings = packSettings(address, baud, stopBits, parity);
    auto record = std::make_shared<Itq>(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(mSettings, 0);
    emit signalSettings(record);
}

void ChannelRs485::configChanged()
{
    if (!mInitialized) {
        return;
    }
    getSettings();
    qint32 activated = 0;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        activated = mReceivingConfig.mParams.Activated;
    }
    if (activated == mActivated) {
        return;
    }
    mActivated = activated;
    const bool start = activated == 1;
    // The supervisor's tool may take its whole time limit (a service that
    // does not come up): that belongs to the module's thread, in the order
    // the changes came, never to the thread that configures every module.
    QThread* own = thread();
    if (own == QThread::currentThread() || own == nullptr || !own->isRunning()) {
        runServiceCommand(start);
        return;
    }
    QMetaObject::invokeMethod(this, [this, start]() { runServiceCommand(start); }, Qt::QueuedConnection);
}

void ChannelRs485::runServiceCommand(bool start)
{
    sysprog::execute(getLogger(), oxPath(QStringLiteral("/usr/bin/sv")),
                     {start ? QStringLiteral("start") : QStringLiteral("stop"), QStringLiteral("ox-modbus-server-rtu")},
                     mCommandTimeLimitMs);
}
OX_REGISTER_MOCA_CLASS(ChannelRs485);
