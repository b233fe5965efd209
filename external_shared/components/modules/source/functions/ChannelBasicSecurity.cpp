/*
 * Publishes one boolean record telling whether the configured security level is on. The first
 * record follows the start of the channel's thread, later ones a configuration change that altered
 * a key. Both paths take up the configuration before sendSecurityFlag reads the level from it.
 */
#include "ChannelBasicSecurity.h"

#include "ChannelThreadCall.h"

#include <QThread>

ChannelBasicSecurity::ChannelBasicSecurity(QObject* parent) : ChannelBaseBasicSecurity(parent) {}

ChannelBasicSecurity::~ChannelBasicSecurity() = default;

bool ChannelBasicSecurity::initialize()
{
    if (!ChannelBaseBasicSecurity::initialize()) {
        return false;
    }
    QThread* own = thread();
    if (own == nullptr) {
        return false;
    }
    // The connection converts to false when Qt could not make it, which then fails the
    // initialisation.
    return static_cast<bool>(connect(own, &QThread::started, this, &ChannelBasicSecurity::onStartup));
}

bool ChannelBasicSecurity::takeNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return false;
    }
    mReceivingConfig.configure();
    return mReceivingConfig.mChanged.mSummary;
}

void ChannelBasicSecurity::onStartup()
{
    // The result is ignored here: the first flag goes out even when no key changed.
    takeNewConfiguration();
    sendSecurityFlag();
}

void ChannelBasicSecurity::configChanged()
{
    // Applied in the channel's thread; a reading that changes no key of the
    // channel publishes nothing.
    oxgen::runInThreadOf(this, [this] {
        if (takeNewConfiguration()) {
            sendSecurityFlag();
        }
    });
}

void ChannelBasicSecurity::sendSecurityFlag()
{
    BtqPointer flag = std::make_shared<Btq>(1u, QualityFlags::Ok);
    flag->setValue(isSecurityOn(mReceivingConfig.mParams.securityEnable), 0);
    emit signalOut(flag);
}
