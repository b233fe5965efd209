// The WLAN step: the network key from the passphrase tool, the access-point
// daemons' files or the client file, and the WLAN test mode.

#include "ChannelEthernet.h"

#include "ConfigEditing.h"
#include "NetworkValues.h"
#include "OxRoot.h"
#include "ProcessInfo.h"
#include "StatusLeds.h"
#include "TrackObject.h"
#include "sysprog.h"

#include <QFile>
#include <QProcess>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A test-mode file: a regular file (never followed through a link) owned
// by root or by the program's own user, writable by nobody else; its one
// final line end dropped. False with the reason otherwise.
bool readTestModeFile(const QString& path, QByteArray& content, const char*& reason)
{
    // O_NOFOLLOW makes a link as the last path component fail with ELOOP, and O_NONBLOCK keeps the
    // open from hanging on a FIFO before its type is known. The tests below use the descriptor and
    // not the path, so the file tested is the file read, even if the path is replaced meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = errno == ELOOP ? "is a symbolic link" : "cannot be opened";
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        reason = "is not a regular file";
        return false;
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        ::close(fd);
        reason = "has a foreign owner";
        return false;
    }
    // Mode 0644 passes; 0664 and 0622 are refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        reason = "is writable by others";
        return false;
    }
    content.clear();
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        content.append(buffer, int(n));
        // Tested after the append, so the content can reach 4096 + 256 = 4352 bytes at most.
        // Exceeding the limit is no error here; reading just stops.
        if (content.size() > 4096) {
            break;
        }
    }
    ::close(fd);
    // A zero byte ends the text; then one final line end (LF or CR LF).
    const int zero = content.indexOf('\0');
    if (zero >= 0) {
        content.truncate(zero);
    }
    // The order matters: "\r\n" also ends with '\n', and the shorter test first would leave the
    // '\r' behind. Only one line end goes: "abc\n\n" becomes "abc\n". Since the text was cut at a
    // zero byte before, a line end just ahead of that byte is dropped too.
    if (content.endsWith("\r\n")) {
        content.chop(2);
    } else if (content.endsWith('\n')) {
        content.chop(1);
    }
    return true;
}

} // namespace

// Fills `v` while checking, so its content is fit for use only when the result is true. An empty
// name or passphrase is accepted, because configureWLAN() puts the defaults in their place.
bool ChannelEthernet::checkedWlanValues(WlanValues& v)
{
    const CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    netvalues::Check check;
    check.ssid(".WLAN_SSID", p.WLAN_SSID, true);
    check.passphrase(".WLAN_PSK", p.WLAN_PSK, true);
    v.ssid = p.WLAN_SSID.toLatin1();
    v.passphrase = p.WLAN_PSK.toLatin1();
    v.address = p.WLAN_IP_v4;
    v.mask = p.WLAN_Subnet_v4;
    // Mode 1 is the client: it needs no channel and hands out no addresses, so these are neither
    // checked nor refused, and v.channel stays empty.
    if (p.WLAN_Mode != 1) {
        check.channel(".WLAN_CHANNEL", p.WLAN_CHANNEL);
        v.channel = p.WLAN_CHANNEL.toLatin1();
        // The mask is checked only once the address has passed, and the range is tried only with
        // both valid. The range itself is thrown away; this is a trial so that configureWLAN() can
        // compute it later without a failure.
        if (check.ipv4(".WLAN_IP_v4", v.address, false) && check.ipv4(".WLAN_Subnet_v4", v.mask, false)) {
            QByteArray range;
            if (!netifaces::dhcpRange(v.address, v.mask, range)) {
                check.refuse(".WLAN_Subnet_v4", "not a network mask with room for clients");
            }
        }
    }
    return reportRefusals(check);
}

bool ChannelEthernet::getPresharedSecretKey(const QByteArray& ssid, const QByteArray& passphrase, QByteArray& ssidOut,
                                            QByteArray& psk)
{
    // The passphrase goes on standard input: an argument would be readable
    // by every local user in /proc. Neither the name nor the passphrase
    // reaches the log, and the output (which repeats the passphrase in a
    // comment) is only parsed.
    sysprog::Options options;
    // The line end completes the line that the tool reads as the passphrase.
    options.input = passphrase + '\n';
    options.hideArguments = true;
    QProcess process;
    int exitCode = 0;
    bool normalEnd = false;
    if (!sysprog::execute(getLogger(), exitCode, normalEnd, process, programPath("/usr/bin/wpa_passphrase"),
                          {QString::fromLatin1(ssid)}, limit(kProgramTimeLimitMs), options)) {
        return false;
    }
    const QByteArray output = process.readAllStandardOutput();
    const int ssidMark = output.indexOf("ssid=\"");
    const int ssidStart = ssidMark < 0 ? -1 : ssidMark + 6;
    // The end is a quote followed by a line end, not just a quote, so a name that contains quotes
    // is kept whole.
    const int ssidEnd = ssidStart < 0 ? -1 : output.indexOf("\"\n", ssidStart);
    // The last "psk=" is wanted: the comment line with the plain passphrase comes earlier and
    // contains the same mark, as might the passphrase itself.
    const int pskMark = output.lastIndexOf("psk=");
    const int pskStart = pskMark < 0 ? -1 : pskMark + 4;
    const int pskEnd = pskStart < 0 ? -1 : output.indexOf('\n', pskStart);
    // A mark that was not found carries its -1 through to the end position, so this one test
    // covers each missing part. Only positions are logged, never the text.
    if (ssidStart < 0 || ssidEnd < 0 || pskStart < 0 || pskEnd < 0) {
        TRACK_ERROR("WLAN wpa_passphrase output file format error (ssid:" << ssidStart << "-" << ssidEnd << ",psk:"
                    << pskStart << "-" << pskEnd << ")");
        return false;
    }
    ssidOut = output.mid(ssidStart, ssidEnd - ssidStart);
    psk = output.mid(pskStart, pskEnd - pskStart);
    // The key goes into the daemons' files: 64 hexadecimal digits only.
    bool hex = psk.size() == 64;
    for (const char c : psk) {
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (!hex || !netvalues::isSsid(ssidOut)) {
        TRACK_ERROR("WLAN wpa_passphrase output file format error (ssid:" << ssidStart << "-" << ssidEnd << ",psk:"
                    << pskStart << "-" << pskEnd << ")");
        return false;
    }
    return true;
}

bool ChannelEthernet::configureWLAN()
{
    WlanValues v;
    if (!checkedWlanValues(v)) {
        return false;
    }
    QByteArray ssid = v.ssid;
    if (ssid.isEmpty()) {
        QByteArray address;
        QString error;
        if (netedit::readFile(oxPath(QStringLiteral("/sys/class/net/eth0/address")), address, error) ==
            netedit::ReadResult::Read) {
            address = address.trimmed();
        } else {
            address.clear();
        }
        // The last nine characters of the hardware address are its last three bytes with their
        // colons, so an address ending in 33:44:55 adds ":33:44:55" to the prefix, 17 characters
        // in all. This tells several devices with default names apart. A shorter text gives the
        // bare prefix.
        ssid = address.size() > 9 ? QByteArray("Tarnwave") + address.right(9) : QByteArray("Tarnwave");
        if (!netvalues::isSsid(ssid)) {
            ssid = "Tarnwave";
        }
        TRACK_WARN("Use default WLAN SSID: '" << ssid.constData() << "'");
    }
    QByteArray passphrase = v.passphrase;
    if (passphrase.isEmpty()) {
        // Read at most once here and then shared: the SNMP step takes its community from the same
        // settings.
        if (!mModuleSettingsRead) {
            mModuleSettings = netsettings::readModuleSettings(getLogger());
            mModuleSettingsRead = true;
        }
        passphrase = mModuleSettings.wlanPassphrase;
        TRACK_WARN("Use default WLAN passphrase");
    }
    // The key of the last name and passphrase is kept, so that a run on
    // unchanged settings starts no program.
    QByteArray keySsid;
    QByteArray psk;
    if (mKeyCache.valid && mKeyCache.ssid == ssid && mKeyCache.passphrase == passphrase) {
        keySsid = mKeyCache.keySsid;
        psk = mKeyCache.psk;
    } else {
        // Invalidated before the attempt, so that a failure leaves no usable entry and the next
        // run tries again.
        mKeyCache.valid = false;
        // The passphrase is tested again because the default one never went through
        // checkedWlanValues(). An unfit one ends the step before the program is started.
        if (!netvalues::isPassphrase(passphrase) || !getPresharedSecretKey(ssid, passphrase, keySsid, psk)) {
            TRACK_ERROR("Can't generate preshared secret key");
            return false;
        }
        mKeyCache = {true, ssid, passphrase, keySsid, psk};
    }

    // The client needs only the supplicant's file; the access-point files below stay untouched.
    if (mReceivingConfig.mParams.WLAN_Mode == 1) {
        bool changed = false;
        const bool ok = netedit::modifWpaSupplicantConfFile(getLogger(), mWpaSupplicantFile, keySsid, psk, changed);
        if (!ok) {
            TRACK_ERROR("Can't modify WLAN client configuration file");
        }
        return ok;
    }

    netedit::Pairs hostapd {{"ssid", keySsid}, {"wpa_psk", psk}, {"channel", v.channel}};
    bool changed = false;
    if (!netedit::modifyConfFile(getLogger(), mHostapdFile, hostapd, changed, netedit::kSecretFileMode)) {
        TRACK_ERROR("Can't modify hostapd configuration file");
        return false;
    }
    // The reload is needed only for a running daemon whose file has changed; one that is not
    // running reads the file when it starts. A failed reload is only a warning, as the file is
    // already right.
    if (changed && !ProcessInfo::getPidListByName(QStringLiteral("hostapd")).isEmpty() &&
        !initScript("/etc/init.d/hostapd", "reload")) {
        TRACK_WARN("Can't reload hostapd service");
    }

    QByteArray range;
    // The result needs no test: checkedWlanValues() has already computed a range from this same
    // address and mask, under the same condition on the mode.
    netifaces::dhcpRange(v.address, v.mask, range);
    const QByteArray address = v.address.toLatin1();
    // "/#/" makes dnsmasq answer any name with the device's own address, option 6 names the device
    // as DNS server, and option 114 gives clients the portal address. The option numbers with
    // their commas are part of the keys, which keeps the two options apart.
    netedit::Pairs dnsmasq {{"listen-address", address},
                            {"dhcp-range", range},
                            {"address", "/#/" + address},
                            {"dhcp-option=6,", address},
                            {"dhcp-option-force=114,", "http://" + address}};
    if (!netedit::modifyConfFile(getLogger(), mDnsmasqFile, dnsmasq, changed)) {
        TRACK_ERROR("Can't modify dnsmasq configuration file");
        return false;
    }
    if (changed && !ProcessInfo::getPidListByName(QStringLiteral("dnsmasq")).isEmpty() &&
        !initScript("/etc/init.d/dnsmasq", "reload")) {
        TRACK_WARN("Can't reload dnsmasq service");
    }
    return true;
}

void ChannelEthernet::calculateTestmode(const XtqInput<EtqFake, Quality>&)
{
    const QString ssidPath = oxPath(QStringLiteral("/tmp/wlan_ssid"));
    const QString pskPath = oxPath(QStringLiteral("/tmp/wlan_psk"));
    // Absent files are the ordinary case and end this silently. Errors are logged only once both
    // files exist but cannot be used.
    if (mReceivingConfig.mParams.modulExistenceWLAN != 1 || !QFile::exists(ssidPath) || !QFile::exists(pskPath)) {
        return;
    }
    QByteArray ssid;
    QByteArray passphrase;
    const char* reason = "";
    for (const QString* path : {&ssidPath, &pskPath}) {
        if (!readTestModeFile(*path, path == &ssidPath ? ssid : passphrase, reason)) {
            TRACK_ERROR("Can't open '" << *path << "' file (" << reason << ")");
            return;
        }
    }
    // An empty name or passphrase must stop here, since configureWLAN() would take it for a
    // request to use the defaults. Eight characters is the shortest WPA passphrase.
    if (!mInitialised || ssid.isEmpty() || passphrase.size() < 8) {
        TRACK_ERROR("Undefined WLAN settings for test mode");
        return;
    }
    TRACK_INFO("ENABLE TEST MODE");
    statusleds::setWlanStatusTestMode();
    CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    // The test values are put into the received parameters themselves, because configureWLAN() and
    // configureInterfaces() read them from there. Between here and the restoring lines there must
    // be no early return, or the test values would stay as the configuration.
    const QString kept[5] = {p.WLAN_SSID, p.WLAN_PSK, p.WLAN_IP_v4, p.WLAN_Subnet_v4, p.WLAN_Gateway_v4};
    p.WLAN_SSID = QString::fromLatin1(ssid);
    p.WLAN_PSK = QString::fromLatin1(passphrase);
    p.WLAN_IP_v4 = QStringLiteral("10.0.0.1");
    p.WLAN_Subnet_v4 = QStringLiteral("255.0.0.0");
    p.WLAN_Gateway_v4.clear();
    // WLAN_Mode is not replaced, so the test runs as client or access point as configured. A
    // failure here does not hold back the interfaces.
    if (!configureWLAN()) {
        TRACK_ERROR("Can't setup WLAN for test mode");
    }
    if (!configureInterfaces()) {
        TRACK_ERROR("Can't setup interfaces for test mode");
    }
    // Put back after failures as well. The written files and the key cache keep the test values; a
    // later configureWLAN() with another name or passphrase misses the cache and derives its key
    // anew.
    p.WLAN_SSID = kept[0];
    p.WLAN_PSK = kept[1];
    p.WLAN_IP_v4 = kept[2];
    p.WLAN_Subnet_v4 = kept[3];
    p.WLAN_Gateway_v4 = kept[4];
}
