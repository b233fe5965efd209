#pragma once
// The core object of the measurement program. It owns the process image, the
// module list, the meta data and the kernel watchdog; it builds and wires the
// module network by name, examines the FRAM, applies configuration changes
// announced by the store and answers the process-image reads of the modules.
//
// Lifecycle, driven by the program's entry: construction (the meta data is
// parsed) -> start() (watchdog, file-code table, own thread "CoreSystem",
// modules created and configured, FRAM examined, process image initialised)
// -> initializeModules() -> running -> stop() -> destruction.
//
// stop() ends the modules, the loggers and then every registered thread
// (each waited for, bounded), and writes the persistent records only after
// that. The objects living in a thread that did not stop must stay alive:
// threadsLeftRunning() names those threads, and the owner of the core
// system then does not destroy it.
//
// Modules, channels and the command-services server see it only through
// CoreSystemInterface.

#include "CoreSystemInterface.h"
#include "KernelWatchdog.h"
#include "MetaDataParser.h"
#include "MetaInfo.h"
#include "MoCaList.h"
#include "ProcessImage.h"

#include <TrackObject.h>

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class CoreSystem : public QObject, public TrackObject, public CoreSystemInterface
{
    Q_OBJECT

public:
    // The four files: meta data in the DAT and XML forms, the database
    // description and the file-code table. Relative names are taken against
    // the working directory. Parses the meta data at once; a failed parse
    // leaves no module (start() then refuses to run).
    CoreSystem(const QString& metaDatName, const QString& metaXmlName, const QString& databaseName,
               const QString& projectFileNames, QObject* parent = nullptr);
    ~CoreSystem() override;

    static CoreSystemInterface* createInstance(const QString& metaDatName, const QString& metaXmlName,
                                               const QString& databaseName, const QString& projectFileNames,
                                               QObject* parent = nullptr);

    // Absolute and cleaned.
    static QString makeAbsolute(const QString& name);

    // ---- CoreSystemInterface ----
    bool setFileNames(const QString& metaDatName, const QString& metaXmlName, const QString& databaseName,
                      const QString& projectFileNames) override;
    void initTrackSystem() override;
    bool start() override;
    void stop() override;
    bool setDeliveryState(const DBUSUserInfo& userInfo) override;
    void userConfigurationApplied(int result) override;

    bool connect(const MeasurementType& id, QObject* receiver, const QString& slotSignature, bool checkContentType,
                 bool unused) override;
    bool connect(QObject* sender, const QString& signalSignature, QObject* receiver, const QString& slotSignature,
                 bool direct) override;
    bool connectApplyConfiguration(QObject* sender, const QString& signalSignature) override;
    bool connectAdjustmentApplied(QObject* receiver, const QString& signalSignature) override;
    bool connectConfigurationApplied(QObject* receiver, const QString& signalSignature) override;
    // Not part of the interface: the object-level disconnect. Drops every
    // event still queued for the receiver.
    bool disconnect(QObject* sender, const QString& signalSignature, QObject* receiver, const QString& slotSignature);
    bool disconnect(const MeasurementType& id, QObject* receiver, const QString& slotSignature) override;
    Channel* getChannelByName(const QString& fullName) override;
    Channel* getChannelByName(const QString& moduleName, const QString& channelName) override;
    int getSender(const MeasurementType& id, Channel** channel, SignalInfo** signal) override;
    int getIndex(const MeasurementType& id) override;

    bool feedWatchdog() override;
    bool setWatchdogTimeout(int seconds) override;
    bool getBootStatus(int& status) override;
    // Whether the kernel watchdog is open: false once start() has reported
    // "Cannot open watchdog".
    bool hasWatchdog() const { return mWatchdog.isOpen(); }
    bool initializeModules() override;
    void setDatabaseWriterMode() override;
    bool initializeDatabase() override;
    void setLoggerInitializedCompleted() override;

    QString getMetaDatFilename() override;
    QString getMetaXmlFilename() override;
    int getConnectionCounter() override;
    int getIgnoredSignalsCounter() override;
    void releaseMetaDoc() override;
    bool getMetaChannel(const QByteArray& channelName, MetaChannelData& channel) override;
    void getMetaTypes(std::vector<MetaTypeData>& types) override;
    int getSharedMemoryKey() override;
    bool isPiInitialized() override;
    QStringList getPiConditionNames() override;

    BtqPointer readBtqFromProcessImage(const MeasurementType& id) override;
    DtqPointer readDtqFromProcessImage(const MeasurementType& id) override;
    EtqPointer readEtqFromProcessImage(const MeasurementType& id) override;
    ItqPointer readItqFromProcessImage(const MeasurementType& id) override;
    StqPointer readStqFromProcessImage(const MeasurementType& id) override;
    CtqPointer readCtqFromProcessImage(const MeasurementType& id) override;
    VtqPointer readVtqFromProcessImage(const MeasurementType& id) override;
    VtqExtPointer readVtqExtFromProcessImage(const MeasurementType& id) override;

    QStringList& getMissingSenders() override;
    bool isSenderAvailable(const MeasurementType& id) override;

    // ---- beyond the interface ----
    MoCaList& getModules() { return mModules; }
    ProcessImage& getProcessImage() { return mProcessImage; }
    bool loadModules(const QString& fileName);
    bool parseMetaFile(const QString& datName, const QString& xmlName);
    // The threads that the last stop() could not stop (empty when all did).
    const QStringList& threadsLeftRunning() const { return mThreadsLeftRunning; }
    // The FRAM state found by start(): 0 good, 1 not open, 2 wrong layout.
    int getFramState() const { return mFramState; }

    // How start() waits for a busy FRAM: the number of one-second attempts
    // and the pause between them (tests shorten the pause).
    void setFramWait(int attempts, int pauseMs)
    {
        mFramAttempts = attempts;
        mFramPauseMs = pauseMs;
    }

    // One operator event: user, address and number of who made the change,
    // the event group and code. The logger library writes it; tests replace
    // the writer to see the events.
    using OperatorEventWriter = std::function<void(const DBUSUserInfo& who, int group, int code)>;
    void setOperatorEventWriter(OperatorEventWriter writer) { mOperatorEventWriter = std::move(writer); }

signals:
    void signalAdjustmentApplied(int result);
    void signalConfigurationApplied(int result);

public slots:
    void slotApplyConfiguration();

private:
    // Applies without taking the mutex (the caller decides).
    void applyConfiguration();
    // Configures every module. The channels write the settings of their
    // whole module back to the store; when nothing but those writes changed
    // the store meanwhile, the stamps move past them, so that the program's
    // own writes are never applied (and logged) as an operator's change.
    bool configureModules();
    void writeOperatorEvent(const DBUSUserInfo& who, int group, int code);
    void examineFram();
    void reportFramState();
    template <typename Pointer>
    Pointer readFromProcessImage(const MeasurementType& id);

    QString mMetaDatName;
    QString mMetaXmlName;
    QString mDatabaseName;
    QString mProjectFileNames;
    MetaDataParser mMeta;
    ProcessImage mProcessImage;
    MoCaList mModules;
    MetaInfo mMetaInfo;
    KernelWatchdog mWatchdog;
    int mGlobalStamp = 0;
    int mUserStamp = 0;
    int mAdjustStamp = 0;
    int mConnectionCounter = 0;
    unsigned int mIgnoredSignalsCounter = 0;
    QStringList mMissingSenders;
    // Serialises applies: the queued apply of the store's notice and the
    // delivery-state requests of the server.
    QMutex mMutex;
    int mFramState = 0;
    int mFramAttempts = 120;
    int mFramPauseMs = 1000;
    OperatorEventWriter mOperatorEventWriter;
    QStringList mThreadsLeftRunning;
};
