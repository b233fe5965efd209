#include "ChannelEthernet.h"

#include "MoCaFactory.h"
#include "OxData.h"
#include "OxRoot.h"
#include "StatusLeds.h"
#include "TimeUtils.h"
#include "TrackObject.h"
#include "sysprog.h"

#include <seclog.h>

#include <QDir>
#include <QProcess>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> sTimeLimitCap {0};

} // namespace

ChannelEthernet::ChannelEthernet()
    : mInterfacesFile(oxPath(QStringLiteral("/etc/network/interfaces"))),
      mInterfacesBackupFile(oxPath(QStringLiteral("/etc/ox/interfaces-backup"))),
      mSysctlFile(oxPath(QStringLiteral("/etc/sysctl.conf"))),
      mHostapdFile(oxPath(QStringLiteral("/etc/hostapd.conf"))),
      mDnsmasqFile(oxPath(QStringLiteral("/etc/dnsmasq.conf"))),
      mWpaSupplicantFile(oxPath(QStringLiteral("/etc/wpa_supplicant.conf"))),
      mStore(oxdata::OxData::getInstance(true))
{
}

ChannelEthernet::~ChannelEthernet()
{
    if (mInitialised && mStoreConnected && mStore != nullptr) {
        QObject::disconnect(mStore, &oxdata::OxData::configChanged, this,
                            &ChannelEthernet::additionalConfigChangesDetection);
    }
    delete mLinkNotifier;
    if (mNetlinkDescriptor >= 0) {
        ::close(mNetlinkDescriptor);
    }
}

void ChannelEthernet::setTimeLimitCapForTests(int ms) { sTimeLimitCap.store(ms); }

int ChannelEthernet::limit(int ms) const
{
    const int cap = sTimeLimitCap.load();
    return (cap > 0 && cap < ms) ? cap : ms;
}

QString ChannelEthernet::programPath(const char* program) const { return oxPath(QString::fromLatin1(program)); }

bool ChannelEthernet::initialize()
{
    bool ok = true;
    const QString snmpDirectory = oxPath(QStringLiteral("/run/net-snmp"));
    if (!QDir(snmpDirectory).exists()) {
        if (::mkdir(QFile::encodeName(snmpDirectory).constData(), 0755) != 0 && errno != EEXIST) {
            TRACK_ERROR("Cannot open/create path '" << snmpDirectory << "': " << std::strerror(errno));
        }
    }
    ok = ChannelBaseEthernet::initialize() && ok;
    mModuleSettings = netsettings::readModuleSettings(getLogger());
    mModuleSettingsRead = true;
    mStoreConnected = mStore != nullptr &&
                      static_cast<bool>(QObject::connect(mStore, &oxdata::OxData::configChanged, this,
                                                         &ChannelEthernet::additionalConfigChangesDetection));
    if (!mStoreConnected) {
        TRACK_WARN("Cannot connect signal oxdata::OxData::configChanged to slot "
                   "ChannelEthernet::additionalConfigChangesDetection");
        ok = false;
    }
    getNewConfiguration();
    ok = configureChannel() && ok;
    ok = notifyInterfaceStatus() && ok;
    ok = setupInterfaceListener() && ok;
    mInitialised = true;
    if (!ok) {
        TRACK_WARN("Could not initialize ChannelEthernet");
    }
    return true;
}

void ChannelEthernet::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        applyNewConfiguration();
    }
}

void ChannelEthernet::configChanged()
{
    if (!mInitialised) {
        return;
    }
    getNewConfiguration();
    configureChannel();
}

bool ChannelEthernet::configureChannel()
{
    // Every value first: one refused value stops the run before any file
    // is written or any program runs.
    netifaces::Settings interfaces;
    bool ok = checkedInterfaceSettings(interfaces);
    // The WLAN values after the interfaces' (which check the access
    // point's address), so that each refusal is reported once.
    if (ok && mReceivingConfig.mParams.modulExistenceWLAN == 1) {
        WlanValues wlan;
        ok = checkedWlanValues(wlan) && ok;
    }
    ok = checkedServiceSettings() && ok;
    if (!ok) {
        TRACK_ERROR("Network settings refused; no file written, nothing restarted");
        mReceivingConfig.clearChangedFlags();
        return false;
    }
    bool result = configureHostname();
    if (mReceivingConfig.mParams.modulExistenceWLAN == 1) {
        result = configureWLAN() && result;
    }
    const bool interfacesOk = configureInterfaces();
    configureNTP();
    if (mReceivingConfig.mParams.modulExistenceModbusTCP == 1) {
        configureModbusTCP();
    }
    configureRadius();
    configureSNMP();
    // The changed flags have been acted on; a later run without a new
    // reading of the keys must not act on them again.
    mReceivingConfig.clearChangedFlags();
    return result && interfacesOk;
}

void ChannelEthernet::configureModbusTCP()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    if (mReceivingConfig.mChanged.MbTcpPort) {
        const timespec now = TimeUtils::getTime();
        ItqPointer record = std::make_shared<Itq>(1, now.tv_sec, now.tv_nsec);
        record->setQuality(0);
        record->setValue(p.MbTcpPort, 0);
        emit signalSettings(record);
    }
    // The service supervisor starts the server itself at boot: only a change
    // while the program runs starts or stops it.
    if (mReceivingConfig.mChanged.MbTcpActivated && mInitialised) {
        execute(programPath("/usr/bin/sv"),
                {p.MbTcpActivated == 1 ? QStringLiteral("start") : QStringLiteral("stop"),
                 QStringLiteral("ox-modbus-server-tcp")},
                kProgramTimeLimitMs);
    }
}

void ChannelEthernet::runResetScript(const char* script, const char* successText, const char* failureText)
{
    static const char host[] = "127.0.0.1";
    static const char user[] = "localuser";
    if (execute(programPath(script), {}, kResetScriptTimeLimitMs)) {
        seclog(5, host, sizeof(host) - 1, user, sizeof(user) - 1, successText, std::strlen(successText));
        TRACK_INFO(successText);
    } else {
        seclog(3, host, sizeof(host) - 1, user, sizeof(user) - 1, failureText, std::strlen(failureText));
        TRACK_ERROR(failureText);
    }
}

void ChannelEthernet::calculateResetlan(const XtqInput<EtqFake, Quality>&)
{
    statusleds::setLanStatusReset();
    runResetScript("/opt/ox/bin/ox-reset-config-lan.sh", "LAN interface settings successfully reset to default values",
                   "Cannot reset LAN interface settings to default values");
}

void ChannelEthernet::calculateResetwlan(const XtqInput<EtqFake, Quality>&)
{
    statusleds::setWlanStatusReset();
    runResetScript("/opt/ox/bin/ox-reset-config-wlan.sh",
                   "WLAN interface settings successfully reset to default values",
                   "Cannot reset WLAN interface settings to default values");
}

bool ChannelEthernet::execute(const QString& program, const QStringList& arguments, int timeLimitMs)
{
    QProcess process;
    const bool ok = sysprog::execute(getLogger(), process, program, arguments, limit(timeLimitMs));
    process.readAllStandardOutput();
    return ok;
}

bool ChannelEthernet::interfaceDown(const QByteArray& name) { return runIfupdown(false, name); }

bool ChannelEthernet::interfaceUp(const QByteArray& name) { return runIfupdown(true, name); }

bool ChannelEthernet::runIfupdown(bool up, const QByteArray& name)
{
    // With /usr/sbin first on the PATH, so that the tools the interface
    // scripts call are found.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:") + environment.value(QStringLiteral("PATH")));
    sysprog::Options options;
    options.hasEnvironment = true;
    options.environment = environment;
    QProcess process;
    int exitCode = 0;
    bool normalEnd = false;
    const bool ok = sysprog::execute(getLogger(), exitCode, normalEnd, process,
                                     programPath(up ? "/sbin/ifup" : "/sbin/ifdown"), {QString::fromLatin1(name)},
                                     limit(up ? kIfupTimeLimitMs : kProgramTimeLimitMs), options);
    process.readAllStandardOutput();
    return ok;
}

bool ChannelEthernet::initScript(const char* script, const char* action)
{
    return execute(programPath(script), {QString::fromLatin1(action)}, kProgramTimeLimitMs);
}

bool ChannelEthernet::reloadSysctl()
{
    return execute(programPath("/sbin/sysctl"), {QStringLiteral("-p")}, kProgramTimeLimitMs);
}

bool ChannelEthernet::unblockWlanInterface()
{
    return execute(programPath("/usr/sbin/rfkill"), {QStringLiteral("unblock"), QStringLiteral("all")},
                   kProgramTimeLimitMs);
}

OX_REGISTER_MOCA_CLASS(ChannelEthernet);

#include "NetworkModules.h"

namespace networkmodule {
int registerNetworkModuleClasses() { return mocafactory::registerMoCaClass<ChannelEthernet>("ChannelEthernet") >= 0; }
} // namespace networkmodule
