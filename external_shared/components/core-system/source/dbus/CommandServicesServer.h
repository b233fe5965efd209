#pragma once
// The measurement program's service on the system bus ("ox.CommandServices",
// object "/", interface "ox.CommandServices"). Front ends set the remote
// inputs through it, ask for the process image's key and change-condition
// names, put the device into its delivery state, ask whether the logger
// database is ready and hear when a configuration or an adjustment has been
// applied. Only the scriptable members are exported.
//
// Every method answers with a result code (CommandServicesResult) instead of
// a bus error. Who may call is the bus policy's business (deploy/dbus); the
// server records the caller's Unix user, as the bus daemon knows it, in the
// operator record of every value it sets.
//
// The object lives in the main thread; the bus delivers its calls there.

#include "CoreSystemInterface.h"
#include "DBUSUserInfo.h"
#include "LoggerCommand.h"
#include "TrackObject.h"
#include "UserDatabase.h"

#include <QDBusContext>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class ChannelRemoteBTQ;
class ChannelRemoteDTQ;
class ChannelRemoteETQ;
class ChannelRemoteITQ;
class ChannelRemoteVTQ;

enum CommandServicesResult : int {
    CommandServicesResultOk = 0,
    CommandServicesResultInvalidId = 100,
    CommandServicesResultInvalidCommand = 101,
    CommandServicesResultApplyFailed = 102,
};

class CommandServicesServer : public QObject, public TrackObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "ox.CommandServices")
    Q_PROPERTY(QString mMetaFilename READ getMetaFilename)
    Q_PROPERTY(uint mCommandServicesAPIVersion READ getCommandServicesAPIVersion CONSTANT)

public:
    static constexpr const char* ServiceName = "ox.CommandServices";
    static constexpr const char* ObjectPath = "/";
    static constexpr uint ApiVersion = 3;
    // The operator record of a change the device makes itself (and of calls
    // that do not come over the bus).
    static constexpr const char* DeviceUserName = "device";
    // The device's own fixed address in every operator record of this server:
    // a Unix-socket bus has no network address of its callers.
    static constexpr const char* DeviceAddress = "192.168.100.1";

    explicit CommandServicesServer(CoreSystemInterface* coreSystem);
    ~CommandServicesServer() override;
    CommandServicesServer(const CommandServicesServer&) = delete;
    CommandServicesServer& operator=(const CommandServicesServer&) = delete;

    // Has the core system connect the store's configChanged() to its apply
    // slot and its two applied signals to this server. False at the first
    // connection that fails.
    bool registerConfigurationSlots();
    // Keeps the key, relays the SD card's database signals, maps the remote
    // inputs named by the meta data's input value definitions, and registers
    // the object and the service name on the system bus.
    bool initialize(key_t key);

    QString getMetaFilename();
    uint getCommandServicesAPIVersion() const { return ApiVersion; }
    int getConnectionCounter();

public slots:
    Q_SCRIPTABLE int setBTQ(const QString& id, bool state);
    Q_SCRIPTABLE int setDTQ(const QString& id, double value);
    Q_SCRIPTABLE int setETQ(const QString& id);
    Q_SCRIPTABLE int setITQ(const QString& id, uint value);
    Q_SCRIPTABLE int setSTQ(const QString& id, ushort value);
    Q_SCRIPTABLE int setCTQ(const QString& id, double real, double imag);
    Q_SCRIPTABLE int setVTQ(const QString& id, double value);
    Q_SCRIPTABLE int applyAdjustment();
    Q_SCRIPTABLE int applyConfiguration();
    Q_SCRIPTABLE int loggerOperation(const QString& id, LoggerCommand command);
    Q_SCRIPTABLE int getSharedMemoryKey();
    Q_SCRIPTABLE bool setDeliveryState();
    Q_SCRIPTABLE bool isDatabaseInitialized();
    Q_SCRIPTABLE QStringList getPiConditionNames();

    // Reached by the core system's applied signals.
    void slotAdjustmentApplied(int result);
    void slotConfigurationApplied(int result);

signals:
    Q_SCRIPTABLE void adjustmentApplied(int result);
    Q_SCRIPTABLE void configurationApplied(int result);
    Q_SCRIPTABLE void databaseInitialized();
    Q_SCRIPTABLE void databaseClosed();

    // Not on the bus; nothing connects to them.
    void signalApplyAdjustment();
    void signalApplyUserConfiguration();

private:
    // The operator record of the current call: the caller's Unix user name
    // (from the bus daemon), the device's fixed address and 0.
    DBUSUserInfo callerInfo();
    QString callerUserName(const QString& uniqueName);
    void report(int code, int line, const QString& text);
    int invalidId(const char* method, const QString& id, int line);
    int notFinite(const char* method, const QString& id, double value, int line);

    key_t mKey = -1;
    QStringList mLoggerKinds;
    QMap<QString, ChannelRemoteBTQ*> mBtqInputs;
    QMap<QString, ChannelRemoteDTQ*> mDtqInputs;
    QMap<QString, ChannelRemoteETQ*> mEtqInputs;
    QMap<QString, ChannelRemoteITQ*> mItqInputs;
    QMap<QString, ChannelRemoteVTQ*> mVtqInputs;
    CoreSystemInterface* mCoreSystem;
    // Unique bus name of a caller -> its user name. Unique names are never
    // reused while the bus runs.
    QHash<QString, QString> mCallerNames;
};

