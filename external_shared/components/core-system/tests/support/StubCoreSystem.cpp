/*
 * Gives each core system call a fixed answer that does no work and ignores its arguments. Nothing
 * is connected, stored or started, so calls may come in any order and do not affect one another.
 * The one piece of state is the list behind getMissingSenders(), which callers can change.
 */
#include "StubCoreSystem.h"

StubCoreSystem::StubCoreSystem() = default;
StubCoreSystem::~StubCoreSystem() = default;

// A derived class that overrides one connect() overload hides the other for calls made through the
// derived type; a using declaration brings it back. Calls through the interface still reach both.
// The same holds for getChannelByName().
bool StubCoreSystem::connect(const MeasurementType&, QObject*, const QString&, bool, bool) { return false; }
bool StubCoreSystem::connect(QObject*, const QString&, QObject*, const QString&, bool) { return false; }
bool StubCoreSystem::connectApplyConfiguration(QObject*, const QString&) { return false; }
bool StubCoreSystem::connectAdjustmentApplied(QObject*, const QString&) { return false; }
bool StubCoreSystem::connectConfigurationApplied(QObject*, const QString&) { return false; }
bool StubCoreSystem::disconnect(const MeasurementType&, QObject*, const QString&) { return false; }
Channel* StubCoreSystem::getChannelByName(const QString&) { return nullptr; }
Channel* StubCoreSystem::getChannelByName(const QString&, const QString&) { return nullptr; }
// Neither output pointer is written, so a caller must have set them itself before it reads them.
int StubCoreSystem::getSender(const MeasurementType&, Channel**, SignalInfo**) { return 0; }
int StubCoreSystem::getIndex(const MeasurementType&) { return 0; }
bool StubCoreSystem::setDeliveryState(const DBUSUserInfo&) { return false; }
// The {} here and in the reads below is a default-constructed pointer with no record behind it;
// receivers have to test it first, as ChannelTestSink::slotVoltage() does.
BtqPointer StubCoreSystem::readBtqFromProcessImage(const MeasurementType&) { return {}; }
DtqPointer StubCoreSystem::readDtqFromProcessImage(const MeasurementType&) { return {}; }
EtqPointer StubCoreSystem::readEtqFromProcessImage(const MeasurementType&) { return {}; }
ItqPointer StubCoreSystem::readItqFromProcessImage(const MeasurementType&) { return {}; }
StqPointer StubCoreSystem::readStqFromProcessImage(const MeasurementType&) { return {}; }
CtqPointer StubCoreSystem::readCtqFromProcessImage(const MeasurementType&) { return {}; }
VtqPointer StubCoreSystem::readVtqFromProcessImage(const MeasurementType&) { return {}; }
VtqExtPointer StubCoreSystem::readVtqExtFromProcessImage(const MeasurementType&) { return {}; }
QString StubCoreSystem::getMetaDatFilename() { return {}; }
QString StubCoreSystem::getMetaXmlFilename() { return {}; }
int StubCoreSystem::getConnectionCounter() { return 0; }
int StubCoreSystem::getIgnoredSignalsCounter() { return 0; }
void StubCoreSystem::releaseMetaDoc() {}
bool StubCoreSystem::getMetaChannel(const QByteArray&, MetaChannelData&) { return false; }
void StubCoreSystem::getMetaTypes(std::vector<MetaTypeData>&) {}
QStringList StubCoreSystem::getPiConditionNames() { return {}; }
void StubCoreSystem::initTrackSystem() {}
// Code that takes false for a failed start follows its error path unless the derived class
// overrides this.
bool StubCoreSystem::start() { return false; }
void StubCoreSystem::stop() {}
bool StubCoreSystem::feedWatchdog() { return false; }
bool StubCoreSystem::setWatchdogTimeout(int) { return false; }
// The status stays as the caller set it, so only the false result tells that nothing was read.
bool StubCoreSystem::getBootStatus(int&) { return false; }
int StubCoreSystem::getSharedMemoryKey() { return 0; }
bool StubCoreSystem::isPiInitialized() { return false; }
bool StubCoreSystem::initializeModules() { return false; }
void StubCoreSystem::setDatabaseWriterMode() {}
bool StubCoreSystem::initializeDatabase() { return false; }
void StubCoreSystem::setLoggerInitializedCompleted() {}
void StubCoreSystem::userConfigurationApplied(int) {}
bool StubCoreSystem::setFileNames(const QString&, const QString&, const QString&, const QString&) { return false; }
bool StubCoreSystem::isSenderAvailable(const MeasurementType&) { return false; }
// Hands out the member itself: what a caller appends is still there at the next call, and the
// reference is valid only as long as this object.
QStringList& StubCoreSystem::getMissingSenders() { return mMissingSenders; }
