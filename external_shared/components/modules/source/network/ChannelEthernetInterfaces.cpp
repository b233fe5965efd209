// The interface step: "/etc/network/interfaces" with its backup copy and the
// IPv6 switches of "/etc/sysctl.conf"; only interfaces whose own stanza
// changed are restarted.

#include "ChannelEthernet.h"

#include "ConfigEditing.h"
#include "ErrorManagement.h"
#include "NetworkValues.h"
#include "OxRoot.h"
#include "ProcessInfo.h"
#include "TrackObject.h"

#include <QFile>

#include <unistd.h>

// Turns the current network parameters into checked interface settings and applies them to the
// system's interface and sysctl files. The checking half copies the parameters into a fresh
// settings object and logs what is refused; the applying half builds the new file texts, compares
// them with those on disk and acts only on differences. Its order matters: read and test both
// files, take changed interfaces down, write the files, reload sysctl, bring the same interfaces
// up again. A failure after interfaces went down still brings them up before false is returned.
bool ChannelEthernet::checkedInterfaceSettings(netifaces::Settings& s)
{
    CaConfigParamsEthernet& p = mReceivingConfig.mParams;
    if (p.IPv4Mode == 1) {
        // The device's own address and mask when eth0 is static without
        // them; they stay in the current values until the keys are read again.
        if (p.IP_v4.isEmpty()) {
            p.IP_v4 = QString::fromLatin1(kDefaultIpv4Address);
        }
        if (p.Subnet_v4.isEmpty()) {
            p.Subnet_v4 = QString::fromLatin1(kDefaultIpv4Mask);
        }
    }
    // Starting from a default object keeps values of an earlier call out of the check.
    s = netifaces::Settings();
    s.ipv4Mode = p.IPv4Mode;
    s.ipv4Address = p.IP_v4;
    s.ipv4Mask = p.Subnet_v4;
    s.ipv4Gateway = p.Gateway_v4;
    s.dns1 = p.DNS1;
    s.dns2 = p.DNS2;
    s.hostName = p.HostName;
    s.ipv6Mode = p.IPv6Mode;
    s.ipv6Address = p.IP_v6;
    s.ipv6PrefixLength = p.PrefixLength_v6;
    s.ipv6Gateway = p.Gateway_v6;
    s.ipv6Dns1 = p.DNS1_IPv6;
    s.ipv6Dns2 = p.DNS2_IPv6;
    s.wlanFitted = p.modulExistenceWLAN == 1;
    s.wlanMode = p.WLAN_Mode;
    s.wlanAddress = p.WLAN_IP_v4;
    s.wlanMask = p.WLAN_Subnet_v4;
    s.wlanGateway = p.WLAN_Gateway_v4;
    s.usbFitted = p.modulExistenceUSB == 1;
    s.usbAddress = p.USB_IP_v4;
    s.usbMask = p.USB_Subnet_v4;

    netvalues::Check check;
    netifaces::checkSettings(s, check);
    return reportRefusals(check);
}

// Splits the check's report into lines, one per refused key. While configureChannel collects
// refusals, mRunRefusals points to its list, which both filters duplicates and later becomes
// mLatestRefusals; a bad host name found by the interface check and again by the host name check
// is logged once. Outside that phase the pointer is null and every line is logged.
bool ChannelEthernet::reportRefusals(const netvalues::Check& check)
{
    if (check.ok()) {
        return true;
    }
    for (const QString& line : check.report().split(QLatin1Char('\n'))) {
        // One run checks some keys for more than one step: each refusal
        // is logged once.
        if (mRunRefusals != nullptr) {
            if (mRunRefusals->contains(line)) {
                continue;
            }
            mRunRefusals->append(line);
        }
        TRACK_ERROR("Refused network setting " << getFullName().constData() << line);
    }
    return false;
}

bool ChannelEthernet::configureInterfaces()
{
    netifaces::Settings settings;
    // configureChannel has already checked these values, but this method is public and needs the
    // filled settings, so it checks again for itself.
    if (!checkedInterfaceSettings(settings)) {
        return false;
    }
    const QByteArray newInterfaces = netifaces::getInterfacesConfiguration(getLogger(), settings);

    QByteArray oldInterfaces;
    QByteArray oldSysctl;
    QString error;
    for (auto* file : {&mInterfacesFile, &mSysctlFile}) {
        QByteArray& content = file == &mInterfacesFile ? oldInterfaces : oldSysctl;
        switch (netedit::readFile(*file, content, error)) {
        case netedit::ReadResult::Missing:
            // A missing file does not end the step, whereas one that cannot be read does, before
            // any interface is touched.
            TRACK_WARN("File '" << *file << "' does not exist.");
            break;
        case netedit::ReadResult::Failed:
            netedit::reportOpenError(*file, error);
            return false;
        case netedit::ReadResult::Read:
            break;
        }
    }

    QByteArray newSysctl;
    const bool sysctlChanged = netifaces::getSysctlConfig(settings.ipv6Mode, oldSysctl, newSysctl);
    // A file that is a link to where it may not be replaced is found before
    // any interface is taken down: the step then touches nothing.
    for (const QString* file : {&mInterfacesFile, &mSysctlFile}) {
        QString target;
        // Only a file about to be written is tested, so an unchanged file behind an unusable link
        // does not stop the step.
        const bool written = file == &mInterfacesFile ? newInterfaces != oldInterfaces : sysctlChanged;
        if (written && !netedit::resolveLinkedFile(*file, target, error)) {
            ErrorManagement::Error(ErrorTypeError, ErrorCodeWriteFailed, QStringLiteral(__FILE__), __LINE__,
                                   ("Cannot write file: " + *file + ". (" + error + ")").toStdString());
            return false;
        }
    }

    static const QByteArray names[3] = {"eth0", "usb0", "wlan0"};
    bool takenDown[3] = {false, false, false};
    // Recovery for the failure exits below: raises just the interfaces this run took down, so that
    // a failed write does not leave the device unreachable.
    auto bringUpShort = [&]() {
        for (int i = 0; i < 3; ++i) {
            if (takenDown[i]) {
                interfaceUp(names[i]);
            }
        }
    };

    if (newInterfaces != oldInterfaces) {
        for (int i = 0; i < 3; ++i) {
            quint32 flags = 0;
            // Asked only to learn whether the interface exists; the flags themselves are not used.
            const bool exists = getInterfaceFlags(names[i], flags);
            const bool changed = netifaces::hasInterfaceSettingsChanged(names[i], "inet", oldInterfaces, newInterfaces) ||
                                 netifaces::hasInterfaceSettingsChanged(names[i], "inet6", oldInterfaces, newInterfaces);
            if (exists && changed) {
                TRACK_INFO("Network interface " << names[i].constData() << " has been changed");
                // ifdown reads the interfaces file, so it has to run while the old definition is
                // still in place. Its result is ignored: the interface is marked either way and
                // gets its ifup later.
                interfaceDown(names[i]);
                takenDown[i] = true;
            }
        }
        if (!netedit::replaceFile(mInterfacesFile, newInterfaces, -1, error)) {
            ErrorManagement::Error(ErrorTypeStop, ErrorCodeWriteFailed, QStringLiteral(__FILE__), __LINE__,
                                   ("Cannot write file: " + mInterfacesFile + ". (" + error + ")").toStdString());
            bringUpShort();
            return false;
        }
        ::sync();
        // The backup only after the file itself was written whole.
        if (!netedit::replaceFile(mInterfacesBackupFile, newInterfaces, -1, error)) {
            // A failed backup is only logged, since the file in use has already been written.
            TRACK_ERROR("Cannot write file: " << mInterfacesBackupFile << ". (" << error << ")");
        }
    }

    if (sysctlChanged) {
        if (!netedit::replaceFile(mSysctlFile, newSysctl, -1, error)) {
            ErrorManagement::Error(ErrorTypeStop, ErrorCodeWriteFailed, QStringLiteral(__FILE__), __LINE__,
                                   ("Cannot write file: " + mSysctlFile + ". (" + error + ")").toStdString());
            bringUpShort();
            return false;
        }
        ::sync();
        // The reload comes before any ifup, so that interfaces come up with the new IPv6 switches
        // in force.
        if (!reloadSysctl()) {
            ErrorManagement::Error(ErrorTypeStop, ErrorCodeWriteFailed, QStringLiteral(__FILE__), __LINE__,
                                   "Cannot reload sysctl configuration.");
            bringUpShort();
            return false;
        }
    }

    // The flag is tested first, so an untouched interface is never passed to ifup. The outcome of
    // ifup decides only the log message, not the return value.
    if (takenDown[0] && interfaceUp(names[0])) {
        TRACK_INFO("Successfully reconfigured eth0 network interface");
    }
    if (takenDown[1] && interfaceUp(names[1])) {
        TRACK_INFO("Successfully reconfigured usb0 network interface");
    }
    if (takenDown[2]) {
        // A radio blocked by rfkill cannot be brought up, so the unblocking precedes ifup.
        if (QFile::exists(oxPath(QStringLiteral("/dev/rfkill")))) {
            unblockWlanInterface();
        }
        if (interfaceUp(names[2])) {
            TRACK_INFO("Successfully reconfigured wlan0 network interface");
        }
        const qint32 mode = mReceivingConfig.mParams.WLAN_Mode;
        // Each daemon is handled on its own and only when its state differs from what the mode
        // wants: in mode 0 with hostapd running and dnsmasq not, only dnsmasq is started; in mode
        // 1 only hostapd would be stopped. Other modes leave both as they are.
        for (const char* daemon : {"hostapd", "dnsmasq"}) {
            const bool running = !ProcessInfo::getPidListByName(QString::fromLatin1(daemon)).isEmpty();
            const QByteArray script = QByteArray("/etc/init.d/") + daemon;
            if (mode == 0 && !running) {
                initScript(script.constData(), "start");
            } else if (mode == 1 && running) {
                initScript(script.constData(), "stop");
            }
        }
    }
    return true;
}
