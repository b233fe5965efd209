#pragma once
// The network module (module type Ethernet, channel "networking.lan"):
// turns the network settings of the configuration store into the files and
// services of the operating system, publishes the link states of eth0,
// usb0 and wlan0 and the Modbus TCP settings word, runs the LAN and WLAN
// reset scripts and the WLAN test mode.
//
// Every value is checked (NetworkValues.h) before any file is written: a
// refused value keeps its own step from writing a file or running a program,
// its key is logged, the other steps run, and the refused step's changes stay
// pending until a run applies them.
// Files are replaced whole (ConfigEditing.h); those holding the network key
// get mode 0600. Every program runs with an argument list, never through a
// shell, from the module's thread (configuration runs included: they are
// queued to it), and blocks it until it ends or its time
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

#include <atomic>

class QSocketNotifier;

namespace netvalues {
class Check;
}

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
    bool checkedNtpValues();
    bool checkedRadiusValues();
    bool checkedSnmpValues();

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

    // Operations no step uses: an address for usb0 away from eth0's network
    // (InterfacesConfig.h), and the merge of the named default
    // configuration into the device's ("/opt/ox/bin/ox-configmerge.sh"). A
    // name that is not one plain file name is refused.
    bool getUsbInterfaceAddress(const QString& eth0Address, const QString& eth0Mask, const QString& other1,
                                const QString& other2, quint32 host, QString& address, QString& mask);
    bool mergeNetworkConfig(const QString& name);

    // Caps every program's time limit (tests: stubs that overrun it).
    static void setTimeLimitCapForTests(int ms);

    // The values of the current configuration, checked and in canonical
    // form; false (and each refused key logged) when any is refused.
    bool checkedInterfaceSettings(netifaces::Settings& settings);

    // The runs asked so far (each configuration change asks one; changes
    // that come before a queued run starts share it): the core system reads
    // it around its configuration of the modules, in its own thread, to
    // know whether an apply asked this module for a run.
    Q_INVOKABLE quint64 configurationRunsAsked() const { return mRunsAsked.load(); }
    // The refused values of the latest run ("networking.lan.HostName: not a
    // host name", one each): the core system's apply answer reads them in
    // the module's thread, after the run it asked.
    Q_INVOKABLE QStringList configurationRefusals() const { return mLatestRefusals; }

    bool isInitialised() const { return mInitialised; }
    // The port the kernel gave the link listener (0 without one).
    quint32 netlinkPort() const;

public slots:
    void netlinkDataAvailable();
    // The store's own change notice; the SNMP location follows it.
    void additionalConfigChangesDetection();

private:
    // Reads the keys again and runs the configuration steps.
    void runConfiguration();
    std::atomic<bool> mRunQueued {false};
    std::atomic<quint64> mRunsAsked {0};
    // Logs each refusal of the check (once a run); true when none.
    bool reportRefusals(const netvalues::Check& check);
    QStringList* mRunRefusals = nullptr;
    QStringList mLatestRefusals;
    enum class Step { Hostname, Ntp, ModbusTcp, Snmp };
    static constexpr int kStepCount = 4;
    struct PendingKeys
    {
        Step step;
        bool CaConfigDiffEthernet::* flags[9];
    };
    static const PendingKeys kPendingKeys[];
    // Flags again the driving keys flagged in from (of the skipped steps
    // only, when given). The caller holds the configuration's mutex.
    void keepPendingFlags(const CaConfigDiffEthernet& from, const bool* skippedSteps);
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
