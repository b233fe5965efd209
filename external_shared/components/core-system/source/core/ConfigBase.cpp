#include "ConfigBase.h"

#include "MoCaFactory.h"

#include <OxData.h>

#include <QMetaType>

// Configuration objects can be created by the class name "ConfigBase" as well.
OX_REGISTER_CONFIG_CLASS(ConfigBase);

ConfigBase::ConfigBase() : TrackObject("ConfigBase"), mStore(oxdata::OxData::getInstance(true)) {}

ConfigBase::~ConfigBase() = default;

void ConfigBase::reserved() {}

void ConfigBase::clearChangedFlags() {}

void ConfigBase::initInterface(QObject* owner, const QByteArray& parentName, CoreSystemInterface* coreSystem)
{
    mOwner = owner;
    mParentName = parentName;
    mCoreSystem = coreSystem;
}

void ConfigBase::setParentName(const QByteArray& parentName)
{
    mParentName = parentName;
}

QByteArray ConfigBase::getModuleName() const
{
    if (mChannelFullName == nullptr) {
        return QByteArray();
    }
    const int dot = mChannelFullName->indexOf('.');
    return dot < 0 ? *mChannelFullName : mChannelFullName->left(dot);
}

void ConfigBase::setGlobalConfigChangedFlag()
{
    mGlobalChanged.store(true);
}

bool ConfigBase::newConfigurationAvailable()
{
    // One query per announcement: a change announced while the store is
    // being asked sets the flag again and is seen at the next call.
    if (!mGlobalChanged.exchange(false)) {
        return false;
    }
    if (mStore == nullptr) {
        return false;
    }
    return mStore->hasNewConfiguration(getModuleName(), mChangeStamp);
}

ConfigBase* ConfigBase::CreateConfigInstance(const QString& className, QThread* thread, QObject* owner,
                                             const QByteArray& parentName, CoreSystemInterface* coreSystem)
{
    Q_UNUSED(thread);
    const int id = QMetaType::type(className.toUtf8().constData());
    if (id == QMetaType::UnknownType) {
        return nullptr;
    }
    ConfigBase* config = mocafactory::createConfig(id);
    if (config == nullptr) {
        return nullptr;
    }
    config->initInterface(owner, parentName, coreSystem);
    return config;
}
