#pragma once
// The one view of the core system that modules, channels, configuration
// objects, the process image and the command-services server get. Abstract,
// without data; the core system is its only implementation (tests use a
// mock). The operations are declared in a fixed order; keep it when adding.
//
// Signatures ("signalValue(VtqPointer)", "slotReset(EtqPointer)") are given
// without Qt's "1"/"2" prefixes; the core system adds them.

#include "DBUSUserInfo.h"
#include "MeasurementType.h"
#include "MetaData.h"
#include "XtqTypes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

class Channel;
class QObject;
class SignalInfo;

class CoreSystemInterface
{
public:
    virtual ~CoreSystemInterface() = default;

    // Connections by name.
    // Connects the output named by id to the receiver's slot; with
    // checkContentType the content types of output and input must agree.
    // The last flag has no effect.
    virtual bool connect(const MeasurementType& id, QObject* receiver, const QString& slotSignature,
                         bool checkContentType, bool unused) = 0;
    virtual bool connect(QObject* sender, const QString& signalSignature, QObject* receiver,
                         const QString& slotSignature, bool direct) = 0;
    virtual bool connectApplyConfiguration(QObject* sender, const QString& signalSignature) = 0;
    virtual bool connectAdjustmentApplied(QObject* receiver, const QString& signalSignature) = 0;
    virtual bool connectConfigurationApplied(QObject* receiver, const QString& signalSignature) = 0;
    virtual bool disconnect(const MeasurementType& id, QObject* receiver, const QString& slotSignature) = 0;
    virtual Channel* getChannelByName(const QString& fullName) = 0;
    virtual Channel* getChannelByName(const QString& moduleName, const QString& channelName) = 0;
    // Number of identifier parts resolved (0 when the sender is not found);
    // channel and signal are set to what was found.
    virtual int getSender(const MeasurementType& id, Channel** channel, SignalInfo** signal) = 0;
    // 0 for a whole output, the value's index for an identifier that ends in
    // a value name, negative when the identifier names nothing.
    virtual int getIndex(const MeasurementType& id) = 0;
    virtual bool setDeliveryState(const DBUSUserInfo& userInfo) = 0;

    // The current record of a published output as the process image holds
    // it; empty when there is none.
    virtual BtqPointer readBtqFromProcessImage(const MeasurementType& id) = 0;
    virtual DtqPointer readDtqFromProcessImage(const MeasurementType& id) = 0;
    virtual EtqPointer readEtqFromProcessImage(const MeasurementType& id) = 0;
    virtual ItqPointer readItqFromProcessImage(const MeasurementType& id) = 0;
    virtual StqPointer readStqFromProcessImage(const MeasurementType& id) = 0;
    virtual CtqPointer readCtqFromProcessImage(const MeasurementType& id) = 0;
    virtual VtqPointer readVtqFromProcessImage(const MeasurementType& id) = 0;
    virtual VtqExtPointer readVtqExtFromProcessImage(const MeasurementType& id) = 0;

    // Meta data.
    virtual QString getMetaDatFilename() = 0;
    virtual QString getMetaXmlFilename() = 0;
    virtual int getConnectionCounter() = 0;
    virtual int getIgnoredSignalsCounter() = 0;
    virtual void releaseMetaDoc() = 0;
    virtual bool getMetaChannel(const QByteArray& channelName, MetaChannelData& channel) = 0;
    virtual void getMetaTypes(std::vector<MetaTypeData>& types) = 0;
    virtual QStringList getPiConditionNames() = 0;

    // Lifecycle.
    virtual void initTrackSystem() = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool feedWatchdog() = 0;
    virtual bool setWatchdogTimeout(int seconds) = 0;
    virtual bool getBootStatus(int& status) = 0;
    virtual int getSharedMemoryKey() = 0;
    virtual bool isPiInitialized() = 0;
    virtual bool initializeModules() = 0;
    virtual void setDatabaseWriterMode() = 0;
    virtual bool initializeDatabase() = 0;
    virtual void setLoggerInitializedCompleted() = 0;
    virtual void userConfigurationApplied(int result) = 0;
    virtual bool setFileNames(const QString& metaDatName, const QString& metaXmlName, const QString& databaseName,
                              const QString& projectFileNames) = 0;
    // Whether the configuration store knows the identifier.
    virtual bool isSenderAvailable(const MeasurementType& id) = 0;
    virtual QStringList& getMissingSenders() = 0;
};
