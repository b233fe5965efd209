/*
 * Turns calls made through CoreSystemInterface into gmock methods, so a test can script answers
 * with ON_CALL and check calls with EXPECT_CALL. A method with no action set returns gmock's
 * default for its return type and leaves its output arguments as they were. The wrapper decides
 * what happens to a call without an expectation: NiceMock lets it pass silently, StrictMock fails
 * the test.
 */
#pragma once
// A gmock stand-in for the core system, for tests of modules and channels.
//
// The mock's constructor and destructor, and the NiceMock and StrictMock
// forms of it, are made once, in MockCoreSystem.cpp: wherever they are made,
// the compiler generates the code of all 43 mock methods, which under the
// sanitizers took some 40 CPU seconds in every test source that used them.

#include "CoreSystemInterface.h"

#include <gmock/gmock.h>

class MockCoreSystem : public CoreSystemInterface
{
public:
    MockCoreSystem();
    // Must stay without a body here: with GCC and Clang the vtable goes where this destructor is
    // defined, and a body in the class would bring it back into the sources that include this
    // header.
    ~MockCoreSystem() override;

    // Both connect() overloads take five arguments, so an expectation with a bare _ in all places
    // is ambiguous; a typed matcher such as A<const MeasurementType&>() picks one.
    MOCK_METHOD(bool, connect, (const MeasurementType&, QObject*, const QString&, bool, bool), (override));
    MOCK_METHOD(bool, connect, (QObject*, const QString&, QObject*, const QString&, bool), (override));
    MOCK_METHOD(bool, connectApplyConfiguration, (QObject*, const QString&), (override));
    MOCK_METHOD(bool, connectAdjustmentApplied, (QObject*, const QString&), (override));
    MOCK_METHOD(bool, connectConfigurationApplied, (QObject*, const QString&), (override));
    MOCK_METHOD(bool, disconnect, (const MeasurementType&, QObject*, const QString&), (override));
    MOCK_METHOD(Channel*, getChannelByName, (const QString&), (override));
    MOCK_METHOD(Channel*, getChannelByName, (const QString&, const QString&), (override));
    // The default answer is 0 with both output pointers untouched; a test whose code reads them
    // has to fill them, for example with SetArgPointee<1>().
    MOCK_METHOD(int, getSender, (const MeasurementType&, Channel**, SignalInfo**), (override));
    MOCK_METHOD(int, getIndex, (const MeasurementType&), (override));
    MOCK_METHOD(bool, setDeliveryState, (const DBUSUserInfo&), (override));
    MOCK_METHOD(BtqPointer, readBtqFromProcessImage, (const MeasurementType&), (override));
    MOCK_METHOD(DtqPointer, readDtqFromProcessImage, (const MeasurementType&), (override));
    MOCK_METHOD(EtqPointer, readEtqFromProcessImage, (const MeasurementType&), (override));
    MOCK_METHOD(ItqPointer, readItqFromProcessImage, (const MeasurementType&), (override));
    MOCK_METHOD(StqPointer, readStqFromProcessImage, (const MeasurementType&), (override));
    MOCK_METHOD(CtqPointer, readCtqFromProcessImage, (const MeasurementType&), (override));
    MOCK_METHOD(VtqPointer, readVtqFromProcessImage, (const MeasurementType&), (override));
    MOCK_METHOD(VtqExtPointer, readVtqExtFromProcessImage, (const MeasurementType&), (override));
    MOCK_METHOD(QString, getMetaDatFilename, (), (override));
    MOCK_METHOD(QString, getMetaXmlFilename, (), (override));
    MOCK_METHOD(int, getConnectionCounter, (), (override));
    MOCK_METHOD(int, getIgnoredSignalsCounter, (), (override));
    MOCK_METHOD(void, releaseMetaDoc, (), (override));
    MOCK_METHOD(bool, getMetaChannel, (const QByteArray&, MetaChannelData&), (override));
    MOCK_METHOD(void, getMetaTypes, (std::vector<MetaTypeData>&), (override));
    MOCK_METHOD(QStringList, getPiConditionNames, (), (override));
    MOCK_METHOD(void, initTrackSystem, (), (override));
    MOCK_METHOD(bool, start, (), (override));
    MOCK_METHOD(void, stop, (), (override));
    MOCK_METHOD(bool, feedWatchdog, (), (override));
    MOCK_METHOD(bool, setWatchdogTimeout, (int), (override));
    MOCK_METHOD(bool, getBootStatus, (int&), (override));
    MOCK_METHOD(int, getSharedMemoryKey, (), (override));
    MOCK_METHOD(bool, isPiInitialized, (), (override));
    MOCK_METHOD(bool, initializeModules, (), (override));
    MOCK_METHOD(void, setDatabaseWriterMode, (), (override));
    MOCK_METHOD(bool, initializeDatabase, (), (override));
    MOCK_METHOD(void, setLoggerInitializedCompleted, (), (override));
    MOCK_METHOD(void, userConfigurationApplied, (int), (override));
    MOCK_METHOD(bool, setFileNames, (const QString&, const QString&, const QString&, const QString&), (override));
    MOCK_METHOD(bool, isSenderAvailable, (const MeasurementType&), (override));
    // gmock has no built-in default for a reference result, so even a NiceMock needs an action
    // here, such as ReturnRef() on a list that outlives the calls.
    MOCK_METHOD(QStringList&, getMissingSenders, (), (override));
};

// Keeps including sources from instantiating these two wrappers, so a test program must link
// MockCoreSystem.cpp. A wrapper not named here, such as NaggyMock, is instantiated where it is
// used.
extern template class ::testing::NiceMock<MockCoreSystem>;
extern template class ::testing::StrictMock<MockCoreSystem>;
