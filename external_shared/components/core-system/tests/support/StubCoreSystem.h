#pragma once
// A core system that answers every call as a NiceMock<MockCoreSystem> does
// without expectations (false, 0, null, empty), for test classes that
// override a few calls with code of their own and set no expectations.
//
// A class derived from the gmock core system has a vtable of its own that
// names all of the mock's inline methods, so every source defining one
// compiled the whole gmock machinery of all of them again (most of such a
// source's object code under the sanitizers). This base is compiled once.

#include "CoreSystemInterface.h"

class StubCoreSystem : public CoreSystemInterface
{
public:
    StubCoreSystem();
    ~StubCoreSystem() override;

    bool connect(const MeasurementType& id, QObject* receiver, const QString& slotSignature, bool checkContentType,
                 bool unused) override;
    bool connect(QObject* sender, const QString& signalSignature, QObject* receiver, const QString& slotSignature,
                 bool unused) override;
    bool connectApplyConfiguration(QObject* sender, const QString& signalSignature) override;
    bool connectAdjustmentApplied(QObject* receiver, const QString& signalSignature) override;
    bool connectConfigurationApplied(QObject* receiver, const QString& signalSignature) override;
    bool disconnect(const MeasurementType& id, QObject* receiver, const QString& slotSignature) override;
    Channel* getChannelByName(const QString& fullName) override;
    Channel* getChannelByName(const QString& moduleName, const QString& channelName) override;
    int getSender(const MeasurementType& id, Channel** channel, SignalInfo** signal) override;
    int getIndex(const MeasurementType& id) override;
    bool setDeliveryState(const DBUSUserInfo& userInfo) override;
    BtqPointer readBtqFromProcessImage(const MeasurementType& id) override;
    DtqPointer readDtqFromProcessImage(const MeasurementType& id) override;
    EtqPointer readEtqFromProcessImage(const MeasurementType& id) override;
    ItqPointer readItqFromProcessImage(const MeasurementType& id) override;
    StqPointer readStqFromProcessImage(const MeasurementType& id) override;
    CtqPointer readCtqFromProcessImage(const MeasurementType& id) override;
    VtqPointer readVtqFromProcessImage(const MeasurementType& id) override;
    VtqExtPointer readVtqExtFromProcessImage(const MeasurementType& id) override;
    QString getMetaDatFilename() override;
    QString getMetaXmlFilename() override;
    int getConnectionCounter() override;
    int getIgnoredSignalsCounter() override;
    void releaseMetaDoc() override;
    bool getMetaChannel(const QByteArray& channelName, MetaChannelData& channel) override;
    void getMetaTypes(std::vector<MetaTypeData>& types) override;
    QStringList getPiConditionNames() override;
    void initTrackSystem() override;
    bool start() override;
    void stop() override;
    bool feedWatchdog() override;
    bool setWatchdogTimeout(int seconds) override;
    bool getBootStatus(int& status) override;
    int getSharedMemoryKey() override;
    bool isPiInitialized() override;
    bool initializeModules() override;
    void setDatabaseWriterMode() override;
    bool initializeDatabase() override;
    void setLoggerInitializedCompleted() override;
    void userConfigurationApplied(int result) override;
    bool setFileNames(const QString& metaDatName, const QString& metaXmlName, const QString& databaseName,
                      const QString& projectFileNames) override;
    bool isSenderAvailable(const MeasurementType& id) override;
    QStringList& getMissingSenders() override;

private:
    QStringList mMissingSenders;
};
