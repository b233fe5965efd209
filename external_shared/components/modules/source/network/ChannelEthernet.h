#pragma once
// The network module (module type Ethernet, channel "networking.lan"):
// turns the network settings of the configuration store into the files and
// services of the operating system, publishes the link states of eth0,
// usb0 and wlan0 and the Modbus TCP settings word, runs the LAN and WLAN
// reset scripts and the WLAN test mode.
//
// Every value is checked (NetworkValues.h) before any file is written: a
// refused value writes no file and restarts nothing, and its key is logged.
// Files are replaced whole (ConfigEditing.h); those holding the network key
// get mode 0600. Every program runs with an argument list, never through a
// shell, from the module's thread, and blocks it until it ends or its time
// limit passes.
//
// The configuration steps are in ChannelEthernet.cpp (module and Modbus TCP),
// ChannelEthernetInterfaces.cpp (interface definitions and kernel switches),
// ChannelEthernetWlan.cpp (WLAN and test mode), ChannelEthernetServices.cpp
// (host name, NTP, SNMP agent, RADIUS client) and ChannelEthernetLinks.cpp
// (link states and LEDs).

#include "ChannelBaseEthernet.h"
#include "InterfacesConfig.h"
#include "NetworkModuleSettings.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QSocketNotifier;

namespace oxdata {
class OxData;
}

class ChannelEthernet : public ChannelBaseEthernet
{
    Q_OBJECT

public:
    // The device's own static address when eth0 is static without one.
    static constexpr const char* kDefaultIpv4Address = "192.168.100.1";
    static constexpr const char* kDefaultIpv4Mask = "255.255.255.0";
    static constexpr int kProgramTimeLimitMs = 30000;
    static constexpr int kIfupTimeLimitMs = 60000;
    static constexpr int kResetScriptTimeLimitMs = 120000;
    static constexpr const char* kDirPathOxDataRelatedSnmpConfig = "/run/net-snmp";
    static constexpr const char* kFilePathOxDataRelatedSnmpConfig = "/run/net-snmp/snmpd.oxdata-related.conf";
    static constexpr const char* kFilePathSnmpUpdateSysLocationScript = "/opt/ox/bin/ox-snmp-update-syslocation.sh";
    static constexpr const char* kFilePathSnmpUpdateSysNameScript = "/opt/ox/bin/ox-snmp-update-sysname.sh";
    static constexpr const char* kFilePathSnmpdPidFile = "/var/run/snmpd.pid";
    static constexpr const char* kIdLocation = "sys.config.location";

    ChannelEthernet();
    ~ChannelEthernet() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void configChanged() override;
    void calculateResetlan(const XtqInput<EtqFake, Quality>& input) override;
    void calculateResetwlan(const XtqInput<EtqFake, Quality>& input) override;
    void calculateTestmode(const XtqInput<EtqFake, Quality>& input) override;

    // ---- configuration steps ----
    bool configureChannel();
    bool configureWLAN();
    bool configureInterfaces();
    void configureModbusTCP();

    // ---- host name, NTP, SNMP, RADIUS (ChannelEthernetServices.cpp) ----
    bool configureHostname();
    bool configureNTP();
    bool updateNTPConfiguration();
    void appendNTPServerConfig(QByteArray& content) const;
    bool stateNTPDaemon(const char* action);
    bool startNTPDaemon();
    bool stopNTPDaemon();
    bool restartNTPDaemon();
    bool isNTPDaemonRunning() const;
    void configureSNMP();
    void createOxDataRelatedSnmpConfig();
    bool configureRadius();
    // The values of these steps, checked; false (each refused key logged)
    // when any is refused.
    bool checkedServiceSettings();

    // ---- link states (ChannelEthernetLinks.cpp) ----
    bool setupInterfaceListener();
    bool notifyInterfaceStatus();
    bool getInterfaceFlags(const QByteArray& name, quint32& flags);
    void signalEthStatus(quint32 state);
    void signalUsbStatus(quint32 state);
    void signalWlanStatus(quint32 state);
    // Handles one received buffer as the kernel's (tests and the bench).
    void handleNetlinkBuffer(const unsigned char* data, std::size_t size);

    // ---- programs ----
    // One program run with the module's time limits and logging.
    bool execute(const QString& program, const QStringList& arguments, int timeLimitMs);
    bool interfaceDown(const QByteArray& name);
    bool interfaceUp(const QByteArray& name);
    bool reloadSysctl();
    bool unblockWlanInterface();
    bool initScript(const char* script, const char* action);
    // The network key for the name and passphrase from the passphrase tool,
    // which gets the passphrase on its standard input.
    bool getPresharedSecretKey(const QByteArray& ssid, const QByteArray& passphrase, QByteArray& ssidOut,
                               QByteArray& psk);

    // Caps every program's time limit (tests: stubs that overrun it).
    static void setTimeLimitCapForTests(int ms);

    // The values of the current configuration, checked and in canonical
    // form; false (and each refused key logged) when any is refused.
    bool checkedInterfaceSettings(netifaces::Settings& settings);

    bool isInitialised() const { return mInitialised; }
    // The port the kernel gave the link listener (0 without one).
    quint32 netlinkPort() const;

public slots:
    void netlinkDataAvailable();
    // The store's own change notice; the SNMP location follows it.
    void additionalConfigChangesDetection();

private:
    struct WlanValues
    {
        QByteArray ssid;
        QByteArray passphrase;
        QByteArray channel;
        QString address;
        QString mask;
    };
    bool checkedWlanValues(WlanValues& values);
    // The checked service values in the form they are written.
    struct ServiceValues
    {
        QString ntp1, ntp2, radiusServer;
    };
    ServiceValues mServiceValues;
    qint32 mLastSnmpMode = 0;
    int mLocationChangeStamp = 0;
    bool runIfupdown(bool up, const QByteArray& name);
    void runResetScript(const char* script, const char* successText, const char* failureText);
    QString programPath(const char* program) const;
    int limit(int ms) const;

    QString mInterfacesFile;
    QString mInterfacesBackupFile;
    QString mSysctlFile;
    QString mHostapdFile;
    QString mDnsmasqFile;
    QString mWpaSupplicantFile;
    bool mInitialised = false;
    bool mStoreConnected = false;
    QSocketNotifier* mLinkNotifier = nullptr;
    int mNetlinkDescriptor = -1;
    oxdata::OxData* mStore = nullptr;
    struct KeyCache
    {
        bool valid = false;
        QByteArray ssid, passphrase, keySsid, psk;
    };
    KeyCache mKeyCache;
    netsettings::ModuleSettings mModuleSettings;
    bool mModuleSettingsRead = false;
};
