// A small network from the test meta data: two module types built into their
// named threads, configured against the store, wired through the core
// system and delivering values between threads.
#include "Channel.h"
#include "FrameworkTestSupport.h"
#include "MetaDataParser.h"
#include "MetaInfo.h"
#include "MoCaFactory.h"
#include "MoCaList.h"
#include "MockCoreSystem.h"
#include "Module.h"
#include "SignalInfo.h"
#include "TestChannels.h"
#include "ThreadList.h"

#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

// The members of a configuration without the enclosing braces. Nothing here mentions source2, and
// that is why this channel is not created although the meta data describe it.
const char* const kFullConfig = R"(
    "TestSource.source1.gain": 2.5,
    "TestSource.source1.limit": 3,
    "TestSource.source1.enabled": true,
    "TestSource.source1.reset.config": "none",
    "TestSink.sink1.threshold": 1.0,
    "TestSink.sink1.voltage.config": "TestSource.source1.voltage")";

class ModuleNetwork : public fwtest::StoreTest
{
protected:
    void SetUp() override
    {
        fwtest::StoreTest::SetUp();
        // Keeps the threads from really asking for real-time scheduling; the delivery test sees
        // this as Scheduling::Skipped. It has to be set before the threads are started.
        qputenv("OX_NO_RT", "1");
        mocafactory::registerCoreClasses();
        registerTestChannelTypes();
        // build() takes its module records from this parser. As a fatal assertion in SetUp, a
        // failure here keeps the test body from running.
        ASSERT_TRUE(mParser.parseMetaFile(root.path("/missing/meta.dat"), QStringLiteral(OX_FRAMEWORK_META_XML)));

        // The core system's part, played by the mock: availability from the
        // store, and real string-based connections between the channels.
        ON_CALL(core, isSenderAvailable(_)).WillByDefault(Invoke([this](const MeasurementType& id) {
            return store()->isAvailable(id);
        }));
        ON_CALL(core, getIndex(_)).WillByDefault(Return(0));
        // Spelling out the parameter type selects this overload of connect. These are only default
        // actions: an EXPECT_CALL without an action of its own still ends up in wire().
        ON_CALL(core, connect(::testing::A<const MeasurementType&>(), _, _, _, _))
            .WillByDefault(Invoke([this](const MeasurementType& id, QObject* receiver, const QString& slot, bool,
                                         bool) { return wire(id, receiver, slot, true); }));
        ON_CALL(core, disconnect(_, _, _))
            .WillByDefault(Invoke([this](const MeasurementType& id, QObject* receiver, const QString& slot) {
                return wire(id, receiver, slot, false);
            }));
    }
    void TearDown() override
    {
        // Threads first: the objects living in them go after.
        ThreadList::releaseThreads();
        mModules.reset();
        // The environment belongs to the whole process, so the variable must not stay set for
        // later tests.
        qunsetenv("OX_NO_RT");
        fwtest::StoreTest::TearDown();
    }

    bool build()
    {
        // wire(), module() and channel() all look things up in mModules, so build() has to come
        // before any of them. The MetaInfo object is needed only while building; the modules live
        // on without it.
        mModules = std::make_unique<MoCaList>();
        MetaInfo info(&core);
        return info.createModuleList(mParser.getModules(), *mModules);
    }

    // An unknown name gives nullptr, since the lookup returns nullptr and dynamic_cast passes it
    // through.
    Module* module(const char* name) const { return dynamic_cast<Module*>(mModules->GetItemByName(name)); }
    template <typename T>
    T* channel(const char* moduleName, const char* channelName) const
    {
        Module* m = module(moduleName);
        return m != nullptr ? dynamic_cast<T*>(m->getChannelByName(channelName)) : nullptr;
    }

    // Plays the core system's wiring: it resolves a measurement id to the sending channel and its
    // signal, then connects or disconnects by signature text. It returns false as soon as one part
    // cannot be resolved.
    bool wire(const MeasurementType& id, QObject* receiver, const QString& slot, bool connect)
    {
        // "TestSource.source1.voltage.L2" splits into module, channel, signal and phase. The
        // fourth part is ignored here, because the receiver gets its index separately through
        // getIndex().
        const QList<QByteArray> parts = id.split('.');
        // An id such as "none" has a single part, so it is turned away before parts[1] and
        // parts[2] are read.
        if (parts.size() < 3) {
            return false;
        }
        Module* m = module(parts[0].constData());
        Channel* sender = m != nullptr ? m->getChannelByName(QString::fromUtf8(parts[1])) : nullptr;
        SignalInfo* signal = sender != nullptr ? sender->getSignal(QString::fromUtf8(parts[2])) : nullptr;
        if (signal == nullptr) {
            return false;
        }
        // String-based connections need the prefixes that Qt's SIGNAL and SLOT macros would add,
        // "2" for signals and "1" for slots. The result here is, for example,
        // "2signalVoltage(VtqPointer)".
        const QByteArray signalText = "2" + signal->getSignature();
        const QByteArray slotText = "1" + slot.toUtf8();
        if (connect) {
            // No connection type is given, so Qt decides at each emission: with the receiver
            // living in another thread, the call is queued and the slot runs there.
            return bool(QObject::connect(sender, signalText.constData(), receiver, slotText.constData()));
        }
        return QObject::disconnect(sender, signalText.constData(), receiver, slotText.constData());
    }

    NiceMock<MockCoreSystem> core;
    MetaDataParser mParser;
    std::unique_ptr<MoCaList> mModules;
};

TEST_F(ModuleNetwork, BuildsModulesAndChannelsInTheirNamedThreads)
{
    writeUserConfig(kFullConfig);
    oxtest::LogCapture log;
    ASSERT_TRUE(build());

    ASSERT_EQ(mModules->getCount(), 2);
    Module* source = module("TestSource");
    Module* sink = module("TestSink");
    ASSERT_TRUE(source && sink);
    // source2 is not in the store: not created, and its thread not made.
    EXPECT_EQ(source->channels().getCount(), 1);
    EXPECT_EQ(source->getChannelByName("source2"), nullptr);
    EXPECT_EQ(ThreadList::findThread("Source2Thread"), nullptr);

    auto* source1 = channel<ChannelTestSource>("TestSource", "source1");
    auto* sink1 = channel<ChannelTestSink>("TestSink", "sink1");
    ASSERT_TRUE(source1 && sink1);
    EXPECT_EQ(source1->getFullName(), QByteArray("TestSource.source1"));
    EXPECT_EQ(source1->getCoreSystem(), &core);

    // Module and channel naming one thread share it; the first record's
    // scheduling holds (the sink module has none, so its channel's SCHED_RR
    // is not taken).
    EXPECT_EQ(source->thread()->objectName(), QString("SourceThread"));
    EXPECT_EQ(source1->thread(), source->thread());
    EXPECT_EQ(sink1->thread(), sink->thread());
    EXPECT_EQ(sink->thread()->objectName(), QString("SinkThread"));
    EXPECT_EQ(ThreadList::findWrapper("SourceThread")->getPolicy(), 1);
    EXPECT_EQ(ThreadList::findWrapper("SourceThread")->getPriority(), 50);
    EXPECT_EQ(ThreadList::findWrapper("SinkThread")->getPolicy(), -1);
    EXPECT_EQ(log.count("Module thread 'SourceThread' is running under 'SCHED_FIFO' policy with priority '50'"), 1)
        << log.dump();
    // The shorter text matches module and channel lines alike, so this also shows that no channel
    // thread was reported.
    EXPECT_EQ(log.count("thread '"), 1) << log.dump();

    // The tables of outputs and inputs come from the meta data.
    EXPECT_EQ(source1->getSignalCount(), 2);
    ASSERT_NE(source1->getSignal("voltage"), nullptr);
    EXPECT_EQ(source1->getSignal("voltage")->getSignature(), QByteArray("signalVoltage(VtqPointer)"));
    // Indexes count from zero, so L3 is 2; the rewiring test likewise expects 1 for L2.
    EXPECT_EQ(source1->getSignal("voltage")->getIndex("L3"), 2);
    EXPECT_EQ(source1->getSlotContentType("slotReset(EtqPointer)"), QString("etq"));
    EXPECT_EQ(sink1->getSlotContentType("slotVoltage(VtqPointer)"), QString("vtq"));
    EXPECT_EQ(sink1->getSignalCount(), 1);
}

TEST_F(ModuleNetwork, ConfiguresWiresAndDeliversAcrossThreads)
{
    writeUserConfig(kFullConfig);
    ASSERT_TRUE(build());
    auto* source1 = channel<ChannelTestSource>("TestSource", "source1");
    auto* sink1 = channel<ChannelTestSink>("TestSink", "sink1");
    ASSERT_TRUE(source1 && sink1);

    // Only the sink's input has a source; the source's reset stays "none".
    EXPECT_CALL(core, disconnect(_, _, _)).Times(0);
    // Without Times() this means exactly one call over both configure() rounds below, so a second
    // wiring would fail the test. The default action still makes the real connection that the
    // delivery part needs.
    EXPECT_CALL(core, connect(MeasurementType("TestSource.source1.voltage"), sink1,
                              QString("slotVoltage(VtqPointer)"), true, false));
    ASSERT_TRUE(mModules->configure());
    EXPECT_FLOAT_EQ(source1->activeConfig().value("gain").toFloat(), 2.5f);
    EXPECT_EQ(source1->activeConfig().value("limit").toInt(), 3);
    // The source names no phase, so the index is the 0 that getIndex returns by default.
    EXPECT_EQ(sink1->connectionIndex(), 0);
    EXPECT_EQ(source1->configChangedCount(), 1);

    // Nothing changed: configuring again re-wires nothing.
    ASSERT_TRUE(mModules->configure());
    EXPECT_EQ(source1->configChangedCount(), 1);
    ::testing::Mock::VerifyAndClearExpectations(&core);

    // Configuring happens before the threads run. Only from here on can queued calls be processed.
    ThreadList::startThreads();
    // Queued, so that emitAll runs in the source's own thread and not in the test's; the value
    // then crosses a second time, from SourceThread to SinkThread.
    ASSERT_TRUE(QMetaObject::invokeMethod(source1, "emitAll", Qt::QueuedConnection, Q_ARG(float, 4.0f)));
    // Delivery is asynchronous, so the test waits for the slot to be counted before it reads the
    // thread name and the value.
    ASSERT_TRUE(fwtest::waitUntil([&] { return sink1->slotCalls() == 1; }));
    EXPECT_EQ(sink1->lastSlotThread(), QString("SinkThread"));
    EXPECT_FLOAT_EQ(sink1->lastValue(), 4.0f);
    // The requested values are kept even though applying them was skipped.
    EXPECT_EQ(ThreadList::findWrapper("SourceThread")->requestedPolicy(), 1);
    EXPECT_EQ(ThreadList::findWrapper("SourceThread")->requestedPriority(), 50);
    EXPECT_EQ(ThreadList::findWrapper("SourceThread")->scheduling(), MyThread::Scheduling::Skipped);

    // Stop reaches every channel.
    mModules->stop();
    EXPECT_EQ(source1->stopCount(), 1);
    EXPECT_EQ(sink1->stopCount(), 1);
    EXPECT_TRUE(source1->isStopThread());
    EXPECT_TRUE(sink1->isStopThread());
}

TEST_F(ModuleNetwork, ChangedSourcesAreRewired)
{
    writeUserConfig(kFullConfig);
    ASSERT_TRUE(build());
    auto* sink1 = channel<ChannelTestSink>("TestSink", "sink1");
    ASSERT_NE(sink1, nullptr);
    const QString slot("slotVoltage(VtqPointer)");
    // This first round wires the plain voltage source, which is the "previous" source that the
    // first step expects to be disconnected.
    ASSERT_TRUE(mModules->configure());

    // The steps build on one another: previous must equal the source of the step before, so they
    // cannot be reordered or run singly.
    struct Step
    {
        const char* source;
        const char* previous;
        int index;
        bool connects;
    };
    const Step steps[] = {
        {"TestSource.source1.voltage.L2", "TestSource.source1.voltage", 1, true},
        // Clearing the source only disconnects the old one.
        {"none", "TestSource.source1.voltage.L2", 0, false},
        {"TestSource.source1.voltage", "none", 0, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.source);
        ::testing::Mock::VerifyAndClearExpectations(&core);
        ASSERT_TRUE(store()->setValue("TestSink.sink1.voltage.config", QByteArray(s.source)));
        const bool hadSource = QByteArray(s.previous) != "none";
        // A former source of "none" was never connected, so nothing may be disconnected. In the
        // first step the plain voltage is released once; in the third there is no call.
        EXPECT_CALL(core, disconnect(MeasurementType(s.previous), sink1, slot)).Times(hadSource ? 1 : 0);
        // The phase index is asked for only when a new source is connected. For the L2 step the
        // mock answers 1, and connectionIndex() must then show 1; after clearing it is back at 0.
        EXPECT_CALL(core, getIndex(MeasurementType(s.source))).Times(s.connects ? 1 : 0).WillRepeatedly(Return(s.index));
        EXPECT_CALL(core, connect(MeasurementType(s.source), sink1, slot, true, false)).Times(s.connects ? 1 : 0);
        ASSERT_TRUE(mModules->configure());
        EXPECT_EQ(sink1->connectionIndex(), s.index);
    }
}

TEST_F(ModuleNetwork, EveryChannelIsConfiguredAndEachFailureReported)
{
    // The sink's threshold is missing: its read fails.
    writeUserConfig(R"(
        "TestSource.source1.gain": 2.5,
        "TestSource.source1.limit": 3,
        "TestSource.source1.enabled": true,
        "TestSource.source1.reset.config": "none",
        "TestSink.sink1.voltage.config": "none")");
    ASSERT_TRUE(build());
    auto* source1 = channel<ChannelTestSource>("TestSource", "source1");
    auto* sink1 = channel<ChannelTestSink>("TestSink", "sink1");
    ASSERT_TRUE(source1 && sink1);

    oxtest::LogCapture log;
    const int errorsBefore = TrackObject::sErrorCounter.load();
    EXPECT_FALSE(mModules->configure());
    // Both counts are 1: the source and the failing sink were each configured once, so neither was
    // skipped or tried again.
    EXPECT_EQ(source1->activeConfig().configureCount(), 1);
    EXPECT_EQ(sink1->activeConfig().configureCount(), 1);
    // The channel list of the module and the module list each report it.
    EXPECT_EQ(log.count("Module 'sink1' configure failed"), 1) << log.dump();
    EXPECT_EQ(log.count("Module 'TestSink' configure failed"), 1) << log.dump();
    // One failure is reported at two levels, first for sink1 inside its module and then for
    // TestSink in the outer list. The error counter therefore rises by 2.
    EXPECT_EQ(log.count("configure failed"), 2);
    EXPECT_EQ(TrackObject::sErrorCounter.load(), errorsBefore + 2);
}

TEST_F(ModuleNetwork, GlobalChangeReachesTheConfigurationsOfEveryChannel)
{
    writeUserConfig(kFullConfig);
    ASSERT_TRUE(build());
    auto* source1 = channel<ChannelTestSource>("TestSource", "source1");
    auto* sink1 = channel<ChannelTestSink>("TestSink", "sink1");
    ASSERT_TRUE(source1 && sink1);
    // The two channels have different configuration types; the casts to the common base TestConfig
    // let one loop handle both.
    for (TestConfig* config : {static_cast<TestConfig*>(&source1->receivingConfig()),
                               static_cast<TestConfig*>(&sink1->receivingConfig())}) {
        // Asking uses up the notice: the first call returns true and the second false. This gives
        // a known starting point, so a true further down must come from the new values.
        EXPECT_TRUE(config->newConfigurationAvailable());
        EXPECT_FALSE(config->newConfigurationAvailable());
    }
    ASSERT_TRUE(store()->setValue("TestSource.source1.gain", 3.0f));
    ASSERT_TRUE(store()->setValue("TestSink.sink1.threshold", 2.0f));
    // The values are stored first and the flag is spread afterwards, through the module list and
    // each module to its channels.
    mModules->setGlobalConfigChangedFlag();
    EXPECT_TRUE(source1->receivingConfig().newConfigurationAvailable());
    EXPECT_TRUE(sink1->receivingConfig().newConfigurationAvailable());
    EXPECT_TRUE(sink1->activeConfig().newConfigurationAvailable());
}

} // namespace
