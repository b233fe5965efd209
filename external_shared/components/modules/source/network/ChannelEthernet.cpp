#include "ChannelEthernet.h"

#include "MoCaFactory.h"
#include "NetworkValues.h"
#include "OxData.h"
#include "OxRoot.h"
#include "StatusLeds.h"
#include "TimeUtils.h"
#include "TrackObject.h"
#include "sysprog.h"

#include <seclog.h>

#include <QDir>
#include <QMutexLocker>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>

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
    // The core system waits for the runs this channel queues to its thread
    // before it answers a configuration apply.
    setProperty("configuresInOwnThread", true);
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

void ChannelEthernet::configChanged()
{
    if (!mInitialised) {
        return;
    }
    ++mRunsAsked;
    // The run belongs to the module's own thread, with the resets, the test
    // mode and the link listener: its programs (ifup up to a minute an
    // interface) then hold no other module's configuration, and nothing
    // else of this module runs beside it. The core system answers the apply
    // once the thread has worked through the runs queued to it.
    QThread* own = thread();
    if (own == QThread::currentThread() || own == nullptr || !own->isRunning()) {
        runConfiguration();
        return;
    }
    // One queued run serves every change announced before it starts.
    if (mRunQueued.exchange(true)) {
        return;
    }
    QMetaObject::invokeMethod(this, [this]() { runConfiguration(); }, Qt::QueuedConnection);
}

void ChannelEthernet::runConfiguration()
{
    mRunQueued.store(false);
    getNewConfiguration();
    configureChannel();
}

// The keys whose change flag drives a step (the other steps compare the
// files with the values): they stay flagged while their step cannot run.
const ChannelEthernet::PendingKeys ChannelEthernet::kPendingKeys[] = {
    {Step::Hostname, {&CaConfigDiffEthernet::HostName}},
    {Step::Ntp, {&CaConfigDiffEthernet::NTP1, &CaConfigDiffEthernet::NTP2, &CaConfigDiffEthernet::ClockSync}},
    {Step::ModbusTcp, {&CaConfigDiffEthernet::MbTcpPort, &CaConfigDiffEthernet::MbTcpActivated}},
    {Step::Snmp,
     {&CaConfigDiffEthernet::SNMP, &CaConfigDiffEthernet::SNMP_Port, &CaConfigDiffEthernet::SNMP_usmUserName,
      &CaConfigDiffEthernet::SNMP_AuthProt, &CaConfigDiffEthernet::SNMP_AuthPwd,
      &CaConfigDiffEthernet::SNMP_PrivEnabled, &CaConfigDiffEthernet::SNMP_PrivUseAuthPwd,
      &CaConfigDiffEthernet::SNMP_PrivPwd, &CaConfigDiffEthernet::IPv6Mode}},
};

void ChannelEthernet::keepPendingFlags(const CaConfigDiffEthernet& from, const bool* skippedSteps)
{
    for (const PendingKeys& step : kPendingKeys) {
        if (skippedSteps != nullptr && !skippedSteps[int(step.step)]) {
            continue;
        }
        for (bool CaConfigDiffEthernet::* flag : step.flags) {
            if (flag != nullptr && from.*flag) {
                mReceivingConfig.mChanged.*flag = true;
                mReceivingConfig.mChanged.mSummary = true;
            }
        }
    }
}

void ChannelEthernet::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    // A reading flags only what it changed: the changes that a run could not
    // apply yet (refused values of their step) are kept over it.
    const CaConfigDiffEthernet pending = mReceivingConfig.mChanged;
    applyNewConfiguration();
    QMutexLocker lock(&mReceivingConfig.mMutex);
    keepPendingFlags(pending, nullptr);
}

bool ChannelEthernet::configureChannel()
{
    // Each step's values are checked apart: a refused value keeps its own
    // step from running (it writes no file and runs no program), every other
    // step runs, and the changes of a step that did not run stay pending
    // until a run applies them.
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    QStringList refusals;
    mRunRefusals = &refusals;
    netifaces::Settings interfaces;
    const bool interfacesValid = checkedInterfaceSettings(interfaces);
    // The host name is also an interface value in IPv4 mode 3: its refusal
    // is reported once.
    netvalues::Check hostCheck;
    hostCheck.hostName(".HostName", p.HostName, true);
    const bool hostValid = reportRefusals(hostCheck);
    const bool wlanFitted = p.modulExistenceWLAN == 1;
    WlanValues wlan;
    const bool wlanValid = wlanFitted && checkedWlanValues(wlan);
    const bool ntpValid = checkedNtpValues();
    const bool radiusValid = checkedRadiusValues();
    const bool snmpValid = checkedSnmpValues();
    mRunRefusals = nullptr;
    mLatestRefusals.clear();
    if (!refusals.isEmpty()) {
        TRACK_ERROR("Network settings refused; their steps wrote no file and restarted nothing, the others ran");
        const QString name = QString::fromUtf8(getFullName());
        for (const QString& line : refusals) {
            mLatestRefusals.append(name + line);
        }
    }

    bool skipped[kStepCount] = {};
    bool result = true;
    if (hostValid) {
        result = configureHostname();
    } else {
        skipped[int(Step::Hostname)] = true;
        result = false;
    }
    if (wlanFitted) {
        result = wlanValid && configureWLAN() && result;
    }
    const bool interfacesOk = interfacesValid && configureInterfaces();
    if (ntpValid) {
        // A run that could not apply the NTP state (a daemon that did not
        // start, a value outside the enumeration) is tried again by the next.
        skipped[int(Step::Ntp)] = !configureNTP();
    } else {
        skipped[int(Step::Ntp)] = true;
    }
    if (p.modulExistenceModbusTCP == 1) {
        configureModbusTCP();
    }
    if (radiusValid) {
        configureRadius();
    }
    if (snmpValid) {
        configureSNMP();
    } else {
        skipped[int(Step::Snmp)] = true;
    }
    // The changed flags have been acted on, but for those of the steps that
    // did not run: a later run acts on those.
    const CaConfigDiffEthernet acted = mReceivingConfig.mChanged;
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        mReceivingConfig.clearChangedFlags();
        keepPendingFlags(acted, skipped);
    }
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

bool ChannelEthernet::getUsbInterfaceAddress(const QString& eth0Address, const QString& eth0Mask,
                                             const QString& other1, const QString& other2, quint32 host,
                                             QString& address, QString& mask)
{
    return netifaces::getUsbInterfaceAddress(getLogger(), eth0Address, eth0Mask, other1, other2, host, address, mask);
}

bool ChannelEthernet::mergeNetworkConfig(const QString& name)
{
    // The name selects a file of the defaults directory and nothing else.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')) ||
        name.contains(QLatin1Char('\0'))) {
        TRACK_ERROR("Refused configuration merge: '" << name << "' is not a file of the defaults");
        return false;
    }
    return execute(QStringLiteral("/bin/sh"),
                   {programPath("/opt/ox/bin/ox-configmerge.sh"),
                    oxPath(QStringLiteral("/opt/ox/share/ox-core/defaults/")) + name},
                   kProgramTimeLimitMs);
}

OX_REGISTER_MOCA_CLASS(ChannelEthernet);

#include "NetworkModules.h"

namespace networkmodule {
int registerNetworkModuleClasses() { return mocafactory::registerMoCaClass<ChannelEthernet>("ChannelEthernet") >= 0; }
} // namespace networkmodule
