// The service steps: the host name, the NTP daemon's server section and its
// state, the SNMP agent's access file and the RADIUS client's files. Every
// value has been checked (checkedNtpValues() and its siblings) before its
// step runs; every file is replaced whole (ConfigEditing.h), keeping its
// owner and mode, and the files that hold a secret get mode 0600.

#include "ChannelEthernet.h"

#include "ConfigEditing.h"
#include "ErrorManagement.h"
#include "NetworkValues.h"
#include "OxData.h"
#include "OxRoot.h"
#include "ServicesConfig.h"
#include "TimeUtils.h"
#include "TrackObject.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// The caller passes its own `__LINE__`, because the macro used in here would give the line of this
// helper for each report. The file name needs no such care: it is the same for the callers.
void report(ErrorCodes code, int line, const QString& text)
{
    ErrorManagement::Error(ErrorTypeInfo, code, QStringLiteral(__FILE__), line, text.toStdString());
}

} // namespace

// The server names are checked as local copies and reach mServiceValues only when both pass, so a
// refused pair leaves the previously stored one untouched. appendNTPServerConfig() later reads the
// stored pair, not the received parameters, which is why this has to succeed before configureNTP()
// runs.
bool ChannelEthernet::checkedNtpValues()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    QString ntp1 = p.NTP1;
    QString ntp2 = p.NTP2;
    netvalues::Check check;
    check.server(".NTP1", ntp1, true);
    check.server(".NTP2", ntp2, true);
    if (!reportRefusals(check)) {
        return false;
    }
    mServiceValues.ntp1 = ntp1;
    mServiceValues.ntp2 = ntp2;
    return true;
}

// Only the server address is kept in mServiceValues. configureRadius() takes the port and the
// secret straight from the received parameters, so it relies on this check having passed for the
// same configuration.
bool ChannelEthernet::checkedRadiusValues()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    QString server = p.RadiusAuthServerAddr;
    netvalues::Check check;
    check.server(".RadiusAuthServerAddr", server, true);
    check.radiusSecret(".RadiusSecret", p.RadiusSecret);
    // Port 0 is let through here, while the SNMP port below has to start at 1.
    check.range(".RadiusAuthServerPort", p.RadiusAuthServerPort, 0, 65535);
    if (!reportRefusals(check)) {
        return false;
    }
    mServiceValues.radiusServer = server;
    return true;
}

// Checks just what the chosen mode uses, so leftovers of another mode cannot refuse a
// configuration. Mode 0 checks nothing, mode 1 the port and the community, mode 2 the port, the
// user, the protocol and the pass phrases. A bad user name received together with mode 1 therefore
// passes.
bool ChannelEthernet::checkedSnmpValues()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    netvalues::Check check;
    if (p.SNMP != 0) {
        check.range(".SNMP_Port", p.SNMP_Port, 1, 65535);
    }
    // The community comes from the module settings and not from the received parameters, hence the
    // refusal under the settings key instead of a parameter name.
    if (p.SNMP == 1 && !netvalues::isSnmpCommunity(mModuleSettings.snmpCommunity)) {
        check.refuse(netsettings::kSnmpCommunityKey, "not an SNMP community (1 to 32 printable characters, no blank, "
                                                      "quote or '\\')");
    }
    if (p.SNMP == 2) {
        check.snmpUser(".SNMP_usmUserName", p.SNMP_usmUserName);
        check.range(".SNMP_AuthProt", p.SNMP_AuthProt, 0, 4);
        check.snmpPassPhrase(".SNMP_AuthPwd", p.SNMP_AuthPwd);
        // The separate privacy pass phrase matters only when privacy is on and does not borrow the
        // authentication pass phrase. In the other cases it may be empty or stale without causing
        // a refusal.
        if (p.SNMP_PrivEnabled == 1 && p.SNMP_PrivUseAuthPwd == 0) {
            check.snmpPassPhrase(".SNMP_PrivPwd", p.SNMP_PrivPwd);
        }
    }
    return reportRefusals(check);
}

// ---- host name ----

bool ChannelEthernet::configureHostname()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    const QString path = oxPath(QStringLiteral("/etc/hostname"));
    const QByteArray content = p.HostName.toLocal8Bit() + '\n';
    QByteArray current;
    // With the change flag set, `current` stays empty and the file is not even read. As the
    // content has at least its line end, it then differs for certain, and both the write and the
    // hostname program follow. Without the flag, the comparison still catches a file that is
    // missing or differs from the configuration.
    if (!mReceivingConfig.mChanged.HostName) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            current = file.readAll();
        }
    }
    if (content == current) {
        return true;
    }
    // A missing file is only noted; the write below is tried all the same.
    if (!QFileInfo::exists(path)) {
        TRACK_INFO("configureHostname(): File '" << path << "' does not exist.");
    }
    QString error;
    if (!netedit::replaceFile(path, content, -1, error)) {
        report(ErrorCodeWriteFailed, __LINE__, "Cannot write file '" + path + "': " + error + ".");
        return false;
    }
    // `-F` makes the program read the name from the file just replaced, so this must come after
    // the write. From here on failures are only logged and the step still succeeds, since the file
    // already holds the new name.
    if (execute(programPath("/bin/hostname"), {QStringLiteral("-F"), path}, kProgramTimeLimitMs)) {
        TRACK_INFO("Successfully changed hostname to '" << QString::fromLocal8Bit(content).simplified() << "'");
    } else {
        TRACK_WARN("Can't change hostname.");
    }
    // The agent's pid file is taken as the sign that it runs. Without it there is nobody to pass
    // the name to.
    if (p.SNMP != 0 && QFileInfo::exists(oxPath(QString::fromLatin1(kFilePathSnmpdPidFile)))) {
        if (execute(programPath(kFilePathSnmpUpdateSysNameScript), {}, kProgramTimeLimitMs)) {
            TRACK_INFO("Successfully passed hostname to SNMP daemon");
        } else {
            TRACK_WARN("Can't pass hostname to SNMP daemon");
        }
    }
    return true;
}

// ---- NTP ----

bool ChannelEthernet::configureNTP()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    // Two independent reasons lead to work here: new servers need the file rewritten, a new clock
    // source needs the daemon switched. The flags are kept apart because new servers alone touch
    // the daemon only when NTP is the active source.
    const bool serversChanged = mReceivingConfig.mChanged.NTP1 || mReceivingConfig.mChanged.NTP2;
    const bool syncChanged = mReceivingConfig.mChanged.ClockSync;
    if (serversChanged) {
        // The file comes before any restart, so that the daemon comes up with the new servers. If
        // the update fails, the daemon is left as it is.
        if (!updateNTPConfiguration()) {
            return false;
        }
        // With ClockSync 0 unchanged and a new NTP1, the file is updated and the step ends here:
        // no stop, no signal. With ClockSync 1 unchanged it goes on to the restart below.
        if (!syncChanged && p.ClockSync != 1) {
            return true;
        }
    } else if (!syncChanged) {
        return true;
    }
    bool state = false;
    switch (p.ClockSync) {
    case 0:
        if (!stopNTPDaemon()) {
            return false;
        }
        state = false;
        break;
    case 1:
        // A restart and not a start, because this case also serves a mere change of servers, when
        // the daemon may already be running.
        if (!restartNTPDaemon()) {
            return false;
        }
        state = true;
        break;
    default:
        // The daemon stays as it is: nothing is known of what was meant.
        TRACK_ERROR("Unhandled 'EnumClockSyncSource' state.");
        return false;
    }
    // Reached only after the init script has succeeded; the failing paths above return without a
    // signal. The reported state follows from the action taken, not from a look at the process.
    BtqPointer record = std::make_shared<Btq>(1, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(state, 0);
    emit signalNtpd(record);
    return true;
}

void ChannelEthernet::appendNTPServerConfig(QByteArray& content) const
{
    content += netservices::ntpServerLines(mServiceValues.ntp1.toLatin1(), mServiceValues.ntp2.toLatin1());
}

// Works on the text in memory and replaces only the sections that rewriteNtpSections() recognises.
// False means the file does not hold the wanted servers, and configureNTP() then leaves the daemon
// alone.
bool ChannelEthernet::updateNTPConfiguration()
{
    const QString path = oxPath(QStringLiteral("/etc/ntp.conf"));
    QByteArray content;
    QString error;
    switch (netedit::readFile(path, content, error)) {
    // A missing file is a failure here, unlike in configureRadius(): without the file there is no
    // section to put the servers in.
    case netedit::ReadResult::Missing:
        report(ErrorCodeFileMissing, __LINE__, "File '" + path + "' does not exist.");
        return false;
    case netedit::ReadResult::Failed:
        report(ErrorCodeOpenFailed, __LINE__, "Cannot open file '" + path + "': " + error + ".");
        return false;
    case netedit::ReadResult::Read:
        break;
    }
    QByteArray servers;
    appendNTPServerConfig(servers);
    int sections = 0;
    const QByteArray updated = netservices::rewriteNtpSections(content, servers, sections);
    // Without a section the servers would have no place, so the step fails before anything is
    // written.
    if (sections == 0) {
        report(ErrorCodeNotApplicable, __LINE__, "No OX specific configuration section in file '" + path + "'.");
        return false;
    }
    // An unchanged text counts as success without a write, and the caller goes on to the daemon
    // just the same.
    if (updated != content && !netedit::replaceFile(path, updated, -1, error)) {
        report(ErrorCodeWriteFailed, __LINE__, "Cannot write file: " + error + ".");
        return false;
    }
    return true;
}

bool ChannelEthernet::stateNTPDaemon(const char* action)
{
    return execute(programPath("/etc/init.d/ntpd"), {QString::fromLatin1(action)}, kProgramTimeLimitMs);
}

bool ChannelEthernet::startNTPDaemon() { return stateNTPDaemon("start"); }

bool ChannelEthernet::stopNTPDaemon() { return stateNTPDaemon("stop"); }

bool ChannelEthernet::restartNTPDaemon() { return stateNTPDaemon("restart"); }

bool ChannelEthernet::isNTPDaemonRunning() const
{
    // The pid file alone proves little, as it can outlive its process, so the number is also tried
    // with signal 0, which checks for the process without delivering anything.
    QFile file(oxPath(QStringLiteral("/var/run/ntpd.pid")));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    bool ok = false;
    const qint64 pid = file.readAll().trimmed().toLongLong(&ok);
    // The range test comes before the cast and the call: kill() takes 0 and negative numbers as
    // process groups, and a number beyond pid_t would change in the cast. A file with "1234\n"
    // gives 1234 after trimming; an empty file fails the conversion and means not running.
    return ok && pid > 0 && pid <= std::numeric_limits<pid_t>::max() && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// ---- SNMP ----

void ChannelEthernet::configureSNMP()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    const auto& changed = mReceivingConfig.mChanged;
    QString command;
    // A change of mode decides the command first; changes of the other settings count only while
    // the mode stays the same and is not 0. In both cases the include file is written before the
    // command, because the agent reads it as it starts.
    if (changed.SNMP) {
        if (p.SNMP != 0) {
            createOxDataRelatedSnmpConfig();
            // mLastSnmpMode still holds the mode before this change and tells whether an agent
            // should already be up: from 0 to 2 gives start, from 1 to 2 restart, from 2 to 0
            // stop. It must therefore be updated only after this choice.
            command = mLastSnmpMode != 0 ? QStringLiteral("restart") : QStringLiteral("start");
        } else {
            command = QStringLiteral("stop");
        }
        mLastSnmpMode = p.SNMP;
    } else if (p.SNMP != 0 && (changed.SNMP_Port || changed.SNMP_usmUserName || changed.SNMP_AuthProt ||
                               changed.SNMP_AuthPwd || changed.SNMP_PrivEnabled || changed.SNMP_PrivUseAuthPwd ||
                               changed.SNMP_PrivPwd || changed.IPv6Mode)) {
        createOxDataRelatedSnmpConfig();
        command = QStringLiteral("restart");
    }
    // Empty when nothing relevant changed, or when only details changed while the mode is 0.
    if (command.isEmpty()) {
        return;
    }
    // The (re)started agent reads the location itself: a change made before
    // now is not to be passed again.
    if (mStore != nullptr) {
        // The result is dropped on purpose: the call is made for the stamp, which
        // additionalConfigChangesDetection() uses for the same question.
        mStore->hasNewConfiguration(QByteArray(kIdLocation), mLocationChangeStamp);
    }
    execute(programPath("/etc/init.d/snmpd"), {command}, kProgramTimeLimitMs);
}

// Builds the include file whole from the received parameters and the community of the module
// settings. It returns nothing: a failed write is logged, and configureSNMP() sends its command
// regardless.
void ChannelEthernet::createOxDataRelatedSnmpConfig()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    if (p.SNMP == 0) {
        TRACK_WARN("createOxDataRelatedSnmpConfig(): Ignore file creation, EnumSNMP::SNMP_OFF");
        return;
    }
    netservices::SnmpSettings s;
    s.mode = p.SNMP;
    s.port = p.SNMP_Port;
    s.ipv6 = p.IPv6Mode != 0;
    s.community = mModuleSettings.snmpCommunity;
    s.user = p.SNMP_usmUserName.toLatin1();
    s.authProtocol = p.SNMP_AuthProt;
    s.authPassPhrase = p.SNMP_AuthPwd.toLatin1();
    s.privacy = p.SNMP_PrivEnabled == 1;
    s.privacyUsesAuthPassPhrase = p.SNMP_PrivUseAuthPwd != 0;
    s.privPassPhrase = p.SNMP_PrivPwd.toLatin1();
    if (p.SNMP != 1 && p.SNMP != 2) {
        TRACK_ERROR("createOxDataRelatedSnmpConfig(): Unsupported EnumSNMP value" << p.SNMP);
    }
    const QString path = oxPath(QString::fromLatin1(kFilePathOxDataRelatedSnmpConfig));
    QString error;
    if (!netedit::replaceFile(path, netservices::snmpInclude(s), netedit::kSecretFileMode, error)) {
        TRACK_ERROR("Canot create file '" << path << "': " << error);
    }
}

void ChannelEthernet::additionalConfigChangesDetection()
{
    // This test has to come before the store is asked. With no agent running the stamp is not
    // touched, so a change of location stays pending until configureSNMP() starts the agent and
    // settles it there.
    if (mReceivingConfig.mParams.SNMP == 0 || !QFileInfo::exists(oxPath(QString::fromLatin1(kFilePathSnmpdPidFile)))) {
        return;
    }
    if (mStore == nullptr || !mStore->hasNewConfiguration(QByteArray(kIdLocation), mLocationChangeStamp)) {
        return;
    }
    if (execute(programPath(kFilePathSnmpUpdateSysLocationScript), {}, kProgramTimeLimitMs)) {
        TRACK_INFO("Successfully passed location to SNMP daemon");
    } else {
        TRACK_WARN("Can't pass location to SNMP daemon");
    }
}

// ---- RADIUS ----

bool ChannelEthernet::configureRadius()
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    const QString confPath = oxPath(QStringLiteral("/etc/radcli/radiusclient.conf"));
    const QString serversPath = oxPath(QStringLiteral("/etc/radcli/servers"));
    // Only a failed read ends the step. A missing file returns true and counts as empty old text,
    // so the comparisons below lead to a new file.
    auto read = [](const QString& path, QByteArray& content) {
        QString error;
        if (netedit::readFile(path, content, error) == netedit::ReadResult::Failed) {
            // Not a reason to stop the device: the step is reported and ends.
            ErrorManagement::Error(ErrorTypeError, ErrorCodeOpenFailed, QStringLiteral(__FILE__), __LINE__,
                                   ("Cannot open file '" + path + "': " + error + ".").toStdString());
            return false;
        }
        return true;
    };
    // Kept apart because the two files succeed or fail on their own: a failed write of the first
    // does not hold back the second, and what was written is still synced although the result is
    // false.
    bool result = true;
    bool written = false;
    QByteArray old;
    if (!read(confPath, old)) {
        return false;
    }
    netedit::Pairs pairs;
    // For any other protocol number no "serv-type" pair is added, so no change of that setting is
    // asked for.
    switch (p.RadiusProtocol) {
    case 1:
        pairs.append(qMakePair(QByteArray("serv-type"), QByteArray("udp")));
        break;
    case 2:
        pairs.append(qMakePair(QByteArray("serv-type"), QByteArray("tcp")));
        break;
    case 3:
        pairs.append(qMakePair(QByteArray("serv-type"), QByteArray("tls")));
        break;
    default:
        break;
    }
    // The address is the one stored by checkedRadiusValues(), the port the received one.
    pairs.append(qMakePair(QByteArray("authserver"), netservices::radiusServerText(mServiceValues.radiusServer, p.RadiusAuthServerPort)));
    QByteArray updated;
    if (!netedit::modifyConfStr(getLogger(), old, updated, pairs)) {
        TRACK_ERROR("Can't modify RADIUS client configuration file");
        result = false;
    }
    QString error;
    if (updated != old) {
        if (!netedit::replaceFile(confPath, updated, -1, error)) {
            TRACK_ERROR("Can't not write RADIUS client configuration! (" << error << ")");
            result = false;
        } else {
            written = true;
            TRACK_INFO("Radius client configuration '" << confPath << "' has changed.");
        }
    }

    QByteArray oldServers;
    if (!read(serversPath, oldServers)) {
        return false;
    }
    // The list is generated whole from the one server and its secret, not merged, so other entries
    // in the file do not survive a change.
    const QByteArray servers = netservices::radiusServerList(mServiceValues.radiusServer, p.RadiusSecret);
    if (servers != oldServers) {
        if (!netedit::replaceFile(serversPath, servers, netedit::kSecretFileMode, error)) {
            TRACK_ERROR("Can't not write RADIUS servers configuration! (" << error << ")");
            result = false;
        } else {
            written = true;
            TRACK_INFO("Radius servers configuration file '" << serversPath << "' has changed.");
        }
    }
    if (written) {
        ::sync();
    }
    return result;
}
