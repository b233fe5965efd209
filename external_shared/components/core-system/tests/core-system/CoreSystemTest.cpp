// The core system against the two small test module types: connections by
// name with their counters and reports, configuration apply with its
// signals and operator events, start with the FRAM examination, and the
// process-image reads. Runs in private IPC namespaces (fixed key).
#include "Channel.h"
#include "CoreSystem.h"
#include "DeliveryBacklog.h"
#include "DroppedDeliveries.h"
#include "ErrorManagement.h"
#include "FrameworkTestSupport.h"
#include "MoCaFactory.h"
#include "Module.h"
#include "NonVolatileBase.h"
#include "SignalInfo.h"
#include "TestChannels.h"
#include "ThreadList.h"

#include <OxData.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QSemaphore>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kFullConfig = R"(
    "TestSource.source1.gain": 2.5,
    "TestSource.source1.enabled": true,
    "TestSource.source1.reset.config": "none",
    "TestSource.source2.limit": 0,
    "TestSource.source2.enabled": true,
    "TestSource.source2.reset.config": "none",
    "TestSink.sink1.threshold": 1.0,
    "TestSink.sink1.voltage.config": "none",
    "Ghost.ghost1.gain": 1.0)";

struct Event
{
    DBUSUserInfo who;
    int group;
    int code;
};

// A source channel that, like the generated channel bases, writes a setting
// of its whole module under the module name when its own value is not there.
class ChannelModuleWriter : public ChannelTestSource
{
public:
    using Channel::configure;
    bool configure() override
    {
        const bool ok = ChannelTestSource::configure();
        const QByteArray key = mFullName.left(mFullName.indexOf('.')) + ".gain";
        const float gain = activeConfig().value("gain").toFloat();
        oxdata::OxData* store = oxdata::OxData::getInstance(true);
        float stored = 0.0f;
        if (!store->getValue(key, &stored, false) || stored != gain) {
            store->setValue(key, QVariant(gain));
        }
        return ok;
    }
};

class CoreSystemTest : public fwtest::StoreTest
{
protected:
    void SetUp() override
    {
        fwtest::StoreTest::SetUp();
        registerTestChannelTypes();
        NonVolatileBase::setFramState(NonVolatileBase::FramStateOk);
        // Forget an FRAM of an earlier test: this root has none yet.
        NonVolatileBase::openFile();
        root.writeFile("/etc/ox/ProjectFileNames.xml", "<filenames><file name=\"CoreSystem.cpp\" code=\"12\"/></filenames>");
        writeUserConfig(kFullConfig);
    }
    void TearDown() override
    {
        ThreadList::releaseThreads();
        core.reset();
        NonVolatileBase::setFramState(NonVolatileBase::FramStateOk);
        fwtest::StoreTest::TearDown();
    }

    void makeCore(const QString& metaXml = QStringLiteral(OX_FRAMEWORK_META_XML))
    {
        core = std::make_unique<CoreSystem>(root.path("/missing/meta.dat"), metaXml, root.path("/etc/ox/database.xml"),
                                            root.path("/etc/ox/ProjectFileNames.xml"));
        core->setFramWait(3, 1);
        core->setOperatorEventWriter(
            [this](const DBUSUserInfo& who, int group, int code) { events.push_back({who, group, code}); });
    }
    void build()
    {
        makeCore();
        ASSERT_TRUE(core->loadModules(core->getMetaDatFilename()));
    }

    template <typename T>
    T* channel(const char* module, const char* name)
    {
        return dynamic_cast<T*>(core->getChannelByName(QString::fromLatin1(module), QString::fromLatin1(name)));
    }

    void writeConfigFile(const char* file, const std::string& values)
    {
        const std::string json = "{\"format\": 1, \"values\": {" + values + "}, \"channels\": []}";
        root.writeFile(QStringLiteral("/etc/ox/config/") + file, QByteArray::fromStdString(json));
        store()->reload();
    }

    std::unique_ptr<CoreSystem> core;
    std::vector<Event> events;
};

// ------------------------------------------------------- connections by name

TEST_F(CoreSystemTest, ConnectsByIdentifierWithContentTypeCheckAndCounters)
{
    build();
    ChannelTestSink* sink = channel<ChannelTestSink>("TestSink", "sink1");
    ASSERT_NE(sink, nullptr);
    const QString slot = QStringLiteral("slotVoltage(VtqPointer)");

    // Matching content types: connected, counted twice.
    EXPECT_TRUE(core->connect(MeasurementType("TestSource.source1.voltage"), sink, slot, true, false));
    EXPECT_EQ(core->getConnectionCounter(), 2);

    // A value name: no content check, the whole output is connected.
    EXPECT_TRUE(core->connect(MeasurementType("TestSource.source1.voltage.L2"), sink, slot, true, false));
    EXPECT_EQ(core->getConnectionCounter(), 4);
    EXPECT_EQ(core->getIndex(MeasurementType("TestSource.source1.voltage.L2")), 1);
    EXPECT_EQ(core->getIndex(MeasurementType("TestSource.source1.voltage")), 0);

    // Differing content types: reported with both, not connected.
    const int reports = ErrorManagement::count();
    EXPECT_FALSE(core->connect(MeasurementType("TestSource.source1.tick"), sink, slot, true, false));
    EXPECT_EQ(ErrorManagement::count(), reports + 1);
    EXPECT_EQ(ErrorManagement::lastError().code, ErrorCodeIncompatible);
    EXPECT_EQ(ErrorManagement::lastError().text,
              QStringLiteral("Connect contentType: contentType incompatible (etq != vtq)"));
    EXPECT_EQ(core->getConnectionCounter(), 4);

    // Without the check Qt refuses the mismatched argument types.
    EXPECT_FALSE(core->connect(MeasurementType("TestSource.source1.tick"), sink, slot, false, false));
    EXPECT_EQ(ErrorManagement::lastError().code, ErrorCodeConnectFailed);
    EXPECT_TRUE(ErrorManagement::lastError().text.startsWith(
        QStringLiteral("Cannot connect signal ChannelTestSource::signalTick(EtqPointer) to slot ChannelTestSink::")));

    // A receiver that is not a channel cannot be checked.
    QObject plain;
    EXPECT_FALSE(core->connect(MeasurementType("TestSource.source1.voltage"), &plain, slot, true, false));
    EXPECT_EQ(ErrorManagement::lastError().text,
              QStringLiteral("Connect contentType: receiver is not of type Channel (id=TestSource.source1.voltage)"));

    // Disconnecting counts twice; Qt removes both connections of the pair
    // at once, so a second disconnect finds nothing.
    EXPECT_TRUE(core->disconnect(MeasurementType("TestSource.source1.voltage"), sink, slot));
    EXPECT_EQ(core->getConnectionCounter(), 2);
    EXPECT_FALSE(core->disconnect(MeasurementType("TestSource.source1.voltage"), sink, slot));
    EXPECT_EQ(ErrorManagement::lastError().code, ErrorCodeConnectFailed);
    EXPECT_TRUE(ErrorManagement::lastError().text.startsWith(
        QStringLiteral("Cannot disconnect signal ChannelTestSource::signalVoltage(VtqPointer) from slot")));
    EXPECT_EQ(core->getConnectionCounter(), 2);
}

// A channel of its own thread with two inputs, noting what each takes
// and whether it came flagged as missing inputs.
class TwoInputSink : public Channel
{
    Q_OBJECT

public:
    TwoInputSink() : Channel(QByteArrayLiteral("TwoInputSink")) {}
    bool configure() override { return true; }
    bool initialize() override { return true; }

    struct Taken
    {
        std::string input;
        float value;
        bool flagged;
    };
    std::vector<Taken> taken() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTaken;
    }

public slots:
    void slotVoltage(VtqPointer v)
    {
        mVoltage.mXtq = std::move(v);
        droppeddeliveries::flag(this, mVoltage, "slotVoltage(VtqPointer)");
        note("voltage", mVoltage.mXtq->getValue(0), mVoltage.mXtq->getQualityFlags());
    }
    void slotTick(EtqPointer v)
    {
        mTick.mXtq = std::move(v);
        droppeddeliveries::flag(this, mTick, "slotTick(EtqPointer)");
        note("tick", 0.0f, mTick.mXtq->getQualityFlags());
    }

private:
    void note(const char* input, float value, Quality quality)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTaken.push_back({input, value, (quality & droppeddeliveries::kFlag) != 0});
    }
    VtqInput mVoltage;
    EtqInput mTick;
    mutable std::mutex mMutex;
    std::vector<Taken> mTaken;
};

// Re-wiring one input while records wait for the channel (its thread busy)
// drops what that input was owed and nothing else: the records of its other
// inputs and the backlog's ping are delivered; the input's first record
// from its new source says that inputs were missing, the next ones do not.
TEST_F(CoreSystemTest, ARewiredInputKeepsItsSiblingsQueuedRecords)
{
    build();
    auto* source = channel<ChannelTestSource>("TestSource", "source1");
    ASSERT_NE(source, nullptr);
    QThread thread;
    thread.setObjectName(QStringLiteral("RewiredThread"));
    TwoInputSink sink;
    sink.moveToThread(&thread);
    thread.start();
    const QString voltage = QStringLiteral("slotVoltage(VtqPointer)");
    ASSERT_TRUE(core->connect(MeasurementType("TestSource.source1.voltage"), &sink, voltage, false, false));
    ASSERT_TRUE(core->connect(MeasurementType("TestSource.source1.tick"), &sink, QStringLiteral("slotTick(EtqPointer)"),
                              false, false));
    DeliveryBacklog backlog;
    backlog.ping();
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }));

    QSemaphore held;
    QSemaphore release;
    QMetaObject::invokeMethod(&sink, [&] {
        held.release();
        release.acquire();
    });
    held.acquire();
    for (int k = 1; k <= 3; ++k) {
        source->emitAll(static_cast<float>(k));
    }
    backlog.ping();
    EXPECT_EQ(backlog.largestBacklog(), 1u);
    EXPECT_TRUE(core->disconnect(MeasurementType("TestSource.source1.voltage"), &sink, voltage));
    ASSERT_TRUE(core->connect(MeasurementType("TestSource.source1.voltage"), &sink, voltage, false, false));
    source->emitAll(4.0f);
    source->emitAll(5.0f);
    release.release();

    ASSERT_TRUE(fwtest::waitUntil([&] { return sink.taken().size() == 3u + 2u * 2u; }));
    ASSERT_TRUE(fwtest::waitUntil([&] { return backlog.largestBacklog() == 0; }))
        << "the ping behind the records was dropped";
    std::vector<std::string> seen;
    for (const TwoInputSink::Taken& t : sink.taken()) {
        seen.push_back(t.input + ":" + std::to_string(static_cast<int>(t.value)) + (t.flagged ? " flagged" : ""));
    }
    const std::vector<std::string> expected {"tick:0", "tick:0", "tick:0", "voltage:4 flagged", "tick:0",
                                             "voltage:5", "tick:0"};
    EXPECT_EQ(seen, expected);
    QMetaObject::invokeMethod(&sink, [&] { sink.moveToThread(QCoreApplication::instance()->thread()); },
                              Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

TEST_F(CoreSystemTest, UnknownAndMissingSendersAreCountedAndListed)
{
    build();
    ChannelTestSink* sink = channel<ChannelTestSink>("TestSink", "sink1");
    ASSERT_NE(sink, nullptr);
    const QString slot = QStringLiteral("slotVoltage(VtqPointer)");

    // Unknown to the store: not deployed, so ignored without a word; only
    // the ignored-signal counter moves, and no connection is made.
    const int errors = TrackObject::sErrorCounter.load();
    const int reports = ErrorManagement::count();
    EXPECT_TRUE(core->connect(MeasurementType("Nowhere.none1.out"), sink, slot, true, false));
    EXPECT_EQ(core->getIgnoredSignalsCounter(), 1);
    EXPECT_EQ(core->getConnectionCounter(), 0);
    EXPECT_EQ(core->getIndex(MeasurementType("Nowhere.none1.out.L1")), -1);
    EXPECT_EQ(TrackObject::sErrorCounter.load(), errors);
    EXPECT_EQ(ErrorManagement::count(), reports);
    EXPECT_TRUE(core->getMissingSenders().isEmpty());

    // Known to the store, but no such module: logged and listed.
    oxtest::LogCapture log;
    EXPECT_FALSE(core->connect(MeasurementType("Ghost.ghost1.out"), sink, slot, true, false));
    const QString text = QStringLiteral("Sender not found: 'Ghost.ghost1.out' slotSignature: slotVoltage(VtqPointer)");
    EXPECT_EQ(core->getMissingSenders(), QStringList {text});
    EXPECT_EQ(log.count(text.toStdString(), log4cxx::Level::getError()), 1);
    EXPECT_EQ(TrackObject::sErrorCounter.load(), errors + 1);

    // An existing channel without that output: false, and one error line
    // that names the output; it is no missing sender.
    log.clear();
    EXPECT_FALSE(core->connect(MeasurementType("TestSource.source1.nothing"), sink, slot, true, false));
    EXPECT_EQ(log.count("Signal nothing of channel source1 not found: 'TestSource.source1.nothing' slotSignature: "
                        "slotVoltage(VtqPointer)",
                        log4cxx::Level::getError()),
              1)
        << log.dump();
    EXPECT_EQ(core->getMissingSenders().size(), 1);
    EXPECT_EQ(core->getConnectionCounter(), 0);
    EXPECT_EQ(core->getIgnoredSignalsCounter(), 1);

    // Index lookups of names that do not resolve.
    EXPECT_LT(core->getIndex(MeasurementType("TestSource.source1.voltage.L9")), 0);
    EXPECT_EQ(ErrorManagement::lastError().text, QStringLiteral("Wrong Index: TestSource.source1.voltage.L9"));
    EXPECT_EQ(core->getIndex(MeasurementType("TestSource.source1.nothing.L1")), -1);
    EXPECT_EQ(ErrorManagement::lastError().code, ErrorCodeNotFound);
}

TEST_F(CoreSystemTest, ChannelLookupTakesTheLaterModuleOfADuplicateName)
{
    root.writeFile("/meta/meta.xml", R"(<meta><system><modules>
        <module name="A" type="TestSource" thread="T"><channel name="dup" type="TestSource" thread="T"/></module>
        <module name="B" type="TestSource" thread="T"><channel name="dup" type="TestSource" thread="T"/></module>
        </modules></system></meta>)");
    writeUserConfig(R"("A.dup.gain": 1.0, "B.dup.gain": 2.0)");
    makeCore(root.path("/meta/meta.xml"));
    ASSERT_TRUE(core->loadModules(core->getMetaXmlFilename()));

    oxtest::LogCapture log;
    Channel* found = core->getChannelByName(QStringLiteral("dup"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getFullName(), QByteArray("B.dup"));
    EXPECT_EQ(log.count("Channel name dup is not unique"), 1);
    EXPECT_EQ(core->getChannelByName(QStringLiteral("A"), QStringLiteral("dup"))->getFullName(), QByteArray("A.dup"));
    EXPECT_EQ(core->getChannelByName(QStringLiteral("C"), QStringLiteral("dup")), nullptr);
}

// ------------------------------------------------------ configuration apply

TEST_F(CoreSystemTest, ApplyAnnouncesWhatChangedAndWritesTheOperatorEvents)
{
    writeConfigFile("global.json", R"("TestSource.source1.limit": 1)");
    writeConfigFile("adjust.json", R"("TestSource.source2.gain": 1.5)");
    // user.json holds no key of global.json or adjust.json: a change lands
    // in the file that holds the key.
    build();
    QSignalSpy configured(core.get(), &CoreSystem::signalConfigurationApplied);
    QSignalSpy adjusted(core.get(), &CoreSystem::signalAdjustmentApplied);
    core->slotApplyConfiguration(); // takes the stamps of what exists
    configured.clear();
    adjusted.clear();
    events.clear();

    struct Case
    {
        const char* name;
        const char* key;
        QVariant value;
        std::vector<int> configuredResults;
        std::vector<int> adjustedResults;
        std::vector<int> eventCodes; // group 1
    };
    const Case cases[] = {
        {"global only", "TestSource.source1.limit", QVariant(2), {}, {}, {}},
        {"user", "TestSource.source1.gain", QVariant(4.5f), {0}, {}, {10}},
        {"adjustment", "TestSource.source2.gain", QVariant(2.5f), {}, {0}, {11}},
        {"user fails", "TestSource.source1.gain", QVariant(QStringLiteral("loud")), {102}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configured.clear();
        adjusted.clear();
        events.clear();
        ASSERT_TRUE(store()->setValue(c.key, c.value));
        core->slotApplyConfiguration();

        std::vector<int> got;
        for (const QList<QVariant>& args : configured) {
            got.push_back(args.at(0).toInt());
        }
        EXPECT_EQ(got, c.configuredResults);
        got.clear();
        for (const QList<QVariant>& args : adjusted) {
            got.push_back(args.at(0).toInt());
        }
        EXPECT_EQ(got, c.adjustedResults);
        got.clear();
        for (const Event& e : events) {
            EXPECT_EQ(e.group, 1);
            EXPECT_EQ(e.who, (DBUSUserInfo {"device", "0.0.0.0", 0}));
            got.push_back(e.code);
        }
        EXPECT_EQ(got, c.eventCodes);
    }
}

// What the channels write back of their module's settings is the program's
// own doing: neither an operator event nor an applied signal, and the next
// notice finds nothing new. An operator's change is applied as before.
TEST_F(CoreSystemTest, TheChannelsOwnWritesAreNoOperatorsChange)
{
    mocafactory::registerMoCaClass<ChannelModuleWriter>("ChannelModuleWriter");
    root.writeFile("/meta/writer.xml", R"(<meta><system><modules>
        <module name="Writer" type="TestSource" thread="T">
          <channel name="w1" type="ModuleWriter" thread="T"/>
        </module></modules></system></meta>)");
    writeUserConfig(R"("Writer.w1.gain": 2.5, "Writer.w1.limit": 0, "Writer.w1.enabled": true,
                       "Writer.w1.reset.config": "none")");
    makeCore(root.path("/meta/writer.xml"));
    ASSERT_TRUE(core->loadModules(core->getMetaXmlFilename()));
    QSignalSpy configured(core.get(), &CoreSystem::signalConfigurationApplied);

    core->slotApplyConfiguration(); // everything is new to the first apply
    float gain = 0.0f;
    ASSERT_TRUE(store()->getValue("Writer.gain", &gain, false));
    EXPECT_EQ(gain, 2.5f);
    configured.clear();
    events.clear();

    // The notice of that write.
    core->slotApplyConfiguration();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(configured.count(), 0);

    // An operator's change: applied and logged once; the write it causes
    // is not applied again.
    ASSERT_TRUE(store()->setValue("Writer.w1.gain", QVariant(4.5f)));
    core->slotApplyConfiguration();
    ASSERT_TRUE(store()->getValue("Writer.gain", &gain, false));
    EXPECT_EQ(gain, 4.5f);
    core->slotApplyConfiguration();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 10);
    EXPECT_EQ(configured.count(), 1);

    // A user change and an adjustment together: each applied and logged
    // once, and again the write they cause is not applied.
    events.clear();
    configured.clear();
    writeConfigFile("adjust.json", R"("Writer.w1.limit": 3)");
    ASSERT_TRUE(store()->setValue("Writer.w1.gain", QVariant(5.5f)));
    core->slotApplyConfiguration();
    core->slotApplyConfiguration();
    ASSERT_EQ(events.size(), 2u) << "the user change and the adjustment, once each";
    EXPECT_EQ(events[0].code, 10);
    EXPECT_EQ(events[1].code, 11);
}

TEST_F(CoreSystemTest, DeliveryStateAppliesAndLogsTheCaller)
{
    build();
    core->slotApplyConfiguration();
    events.clear();
    QSignalSpy configured(core.get(), &CoreSystem::signalConfigurationApplied);

    oxtest::LogCapture log;
    const DBUSUserInfo caller {"alice", "192.168.1.20", 7};
    EXPECT_TRUE(core->setDeliveryState(caller));
    EXPECT_TRUE(log.contains("Setting device into delivery state."));
    EXPECT_TRUE(log.contains("Call slotApplyConfiguration (global:0,user:0,adjust:0)"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].who, caller);
    EXPECT_EQ(events[0].group, 13);
    EXPECT_EQ(events[0].code, 1);
    EXPECT_EQ(configured.count(), 0);
}

// ------------------------------------------------------ start and the image

TEST_F(CoreSystemTest, StartsOnAGoodFramAndReadsBackFromTheImage)
{
    root.makeDir("/tmp");
    root.writeFile("/proc/spi-fram", QByteArray(32768, '\0'));
    makeCore();
    oxtest::LogCapture log;
    ASSERT_TRUE(core->start());
    EXPECT_EQ(core->getFramState(), 0);
    EXPECT_EQ(NonVolatileBase::getFramState(), 0);
    EXPECT_TRUE(core->isPiInitialized());
    EXPECT_NE(core->getSharedMemoryKey(), -1);
    EXPECT_EQ(core->getPiConditionNames(), QStringList {"synRmsRmsOut"});
    EXPECT_EQ(core->getModules().getCount(), 2);
    EXPECT_FALSE(log.contains("D-Bus error"));
    // No item of the image belongs to the test types: every one is ignored,
    // none is a missing sender.
    EXPECT_EQ(core->getIgnoredSignalsCounter(), ProcessImageSlots::ItemCount);
    EXPECT_TRUE(core->getMissingSenders().isEmpty());
    EXPECT_EQ(log.count("Sender not found"), 0);
    EXPECT_EQ(log.count("Cannot connect all signals"), 0) << "ignored items are no binding failure";
    EXPECT_TRUE(core->initializeModules());

    ProcessImageItem item;
    ASSERT_TRUE(core->getProcessImage().findItem("rms.rms.out", item));
    VtqPointer stored = Vtq::create(static_cast<quint32>(item.valueCount), 1700000000, 5000);
    for (int i = 0; i < item.valueCount; ++i) {
        stored->setValue(float(i) * 0.5f, static_cast<quint32>(i));
    }
    ASSERT_TRUE(core->getProcessImage().storeXtq(stored, item.byteOffset, 12u + 4u * 116u));

    for (const char* id : {"rms.rms.out", "rms.rms.out.U1"}) {
        SCOPED_TRACE(id);
        VtqPointer read = core->readVtqFromProcessImage(MeasurementType(id));
        ASSERT_TRUE(read);
        ASSERT_EQ(read->getNumberOfValues(), 116u);
        EXPECT_EQ(read->getValue(7), 3.5f);
        EXPECT_EQ(read->getTimestamp().tv_sec, 1700000000);
    }
    const int reports = ErrorManagement::count();
    EXPECT_FALSE(core->readVtqFromProcessImage(MeasurementType("rms.nothing.out")));
    EXPECT_EQ(ErrorManagement::count(), reports);
    EXPECT_FALSE(core->readVtqFromProcessImage(MeasurementType("rms.out")));
    EXPECT_EQ(ErrorManagement::count(), reports + 1);
    EXPECT_EQ(ErrorManagement::lastError().code, ErrorCodeNotAnOutput);
    EXPECT_EQ(ErrorManagement::lastError().text, QStringLiteral("ID 'rms.out' must point to output or measured_value."));
    core->stop();
}

// A peer that holds the image lock on command (image_lock_peer.py).
class LockPeer
{
public:
    explicit LockPeer(key_t key)
    {
        mPeer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mPeer.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(OX_IMAGE_LOCK_PEER_PY), QString::number(key)});
        EXPECT_TRUE(mPeer.waitForStarted(30000));
    }
    ~LockPeer()
    {
        mPeer.write("quit\n");
        mPeer.closeWriteChannel();
        if (!mPeer.waitForFinished(30000)) {
            mPeer.kill();
            mPeer.waitForFinished(30000);
        }
    }
    void send(const char* command) { mPeer.write(command); }
    // The next answer of the peer.
    QByteArray answer()
    {
        while (!mPeer.canReadLine()) {
            if (!mPeer.waitForReadyRead(30000)) {
                ADD_FAILURE() << "the lock peer did not answer";
                return QByteArray();
            }
        }
        return mPeer.readLine().trimmed();
    }

private:
    QProcess mPeer;
};

// A read-back whose lock cannot be had hands on no record, and says so; a
// timed-out read does not make the next one fail while a peer holds the
// lock only briefly.
TEST_F(CoreSystemTest, AReadBackThatCannotLockHandsOnNothing)
{
    root.makeDir("/tmp");
    root.writeFile("/proc/spi-fram", QByteArray(32768, '\0'));
    makeCore();
    ASSERT_TRUE(core->start());
    ProcessImageItem item;
    ASSERT_TRUE(core->getProcessImage().findItem("rms.rms.out", item));
    VtqPointer stored = Vtq::create(static_cast<quint32>(item.valueCount), 1700000000, 5000);
    stored->setValue(230.5f, 7);
    ASSERT_TRUE(core->getProcessImage().storeXtq(stored, item.byteOffset, 12u + 4u * 116u));

    LockPeer peer(static_cast<key_t>(core->getSharedMemoryKey()));
    oxtest::LogCapture log;
    const int reports = ErrorManagement::count();
    peer.send("hold\n");
    ASSERT_EQ(peer.answer(), "held");
    EXPECT_FALSE(core->readVtqFromProcessImage(MeasurementType("rms.rms.out.U1"))) << "no record made up";
    EXPECT_GE(ErrorManagement::count(), reports + 1);
    EXPECT_EQ(ErrorManagement::lastError().text,
              QStringLiteral("Read-back of 'rms.rms.out.U1' from the process image failed: no start value handed on"));
    EXPECT_EQ(log.count("Cannot lock shared memory"), 1) << log.dump();
    peer.send("release\n");
    ASSERT_EQ(peer.answer(), "released");

    // The peer's ordinary short hold: the read waits for it.
    peer.send("hold-for 200\n");
    ASSERT_EQ(peer.answer(), "held");
    VtqPointer read = core->readVtqFromProcessImage(MeasurementType("rms.rms.out"));
    ASSERT_TRUE(read) << log.dump();
    EXPECT_EQ(read->getValue(7), 230.5f);
    EXPECT_EQ(read->getTimestamp().tv_sec, 1700000000);
    EXPECT_EQ(peer.answer(), "released");
    EXPECT_EQ(log.count("Cannot lock shared memory"), 1) << "one failure report per episode";
    EXPECT_EQ(log.count("Shared memory lock had again"), 1) << log.dump();
    core->stop();
}

// Module threads queue their last stores to the image's thread, whose event
// loop has returned when the stop runs: the stop delivers them before it
// writes what the image keeps, so the image holds the last values.
TEST_F(CoreSystemTest, TheStopDeliversTheStoresInFlightToTheImage)
{
    root.makeDir("/tmp");
    root.writeFile("/proc/spi-fram", QByteArray(32768, '\0'));
    makeCore();
    ASSERT_TRUE(core->start());
    ProcessImage& image = core->getProcessImage();
    image.setBatchedStores(true);
    ProcessImageItem item;
    ASSERT_TRUE(image.findItem("rms.rms.out", item));
    QThread module;
    module.start();
    QObject sender;
    sender.moveToThread(&module);
    bool queued = false;
    QMetaObject::invokeMethod(
        &sender,
        [&image, &queued] {
            for (int k = 1; k <= 3; ++k) {
                VtqPointer v = Vtq::create(116, 1700000000 + k, 0);
                v->setValue(float(k), 7);
                // As an item slot's queued connection delivers it.
                QMetaObject::invokeMethod(&image, [&image, v] { image.slotRmsRmsOut(v); }, Qt::QueuedConnection);
            }
            queued = true;
        },
        Qt::BlockingQueuedConnection);
    module.quit();
    module.wait();
    ASSERT_TRUE(queued);
    core->stop();
    const unsigned char* base = image.baseAddress();
    ASSERT_NE(base, nullptr);
    VtqPointer held = Vtq::create(116, 0, 0);
    held->fromBuffer(const_cast<unsigned char*>(base) + item.byteOffset);
    EXPECT_EQ(held->getTimestamp().tv_sec, 1700000003);
    EXPECT_EQ(held->getValue(7), 3.0f);
    EXPECT_EQ(image.keptCount(), 0u);
}

TEST_F(CoreSystemTest, AFramOfAnotherLayoutIsNeitherReadNorWritten)
{
    root.makeDir("/tmp");
    const QByteArray foreign(32768, '\x11');
    root.writeFile("/proc/spi-fram", foreign);
    makeCore();
    oxtest::LogCapture log;
    ASSERT_TRUE(core->start());
    EXPECT_EQ(core->getFramState(), 2);
    EXPECT_EQ(NonVolatileBase::getFramState(), 2);
    EXPECT_EQ(log.count("The FRAM does not contain the right checksum", log4cxx::Level::getFatal()), 1);
    // No data controller on this bus: both parts of the failure are logged.
    EXPECT_EQ(log.count("D-Bus error (ox::DataController1::SetFRamStatus), name: "), 1);
    EXPECT_EQ(log.count("D-Bus error (ox::DataController1::SetFRamStatus), message: "), 1);

    const QByteArray bytes(64, '\x22');
    EXPECT_FALSE(NonVolatileBase::writeData(bytes.constData(), 1024, bytes.size(), false));
    core->stop();
    QFile file(root.path("/proc/spi-fram"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), foreign);
}

TEST_F(CoreSystemTest, AMissingFramIsReportedAndStartGoesOn)
{
    makeCore();
    oxtest::LogCapture log;
    ASSERT_TRUE(core->start());
    EXPECT_EQ(core->getFramState(), 1);
    EXPECT_EQ(log.count("NonVolatile file is not open (wait:0sec,errno:2,No such file or directory)",
                        log4cxx::Level::getError()),
              1);
    EXPECT_EQ(log.count("D-Bus error (ox::DataController1::SetFRamStatus), name: "), 1);
    core->stop();
}

TEST_F(CoreSystemTest, MetaDataWithoutModulesEndsTheStart)
{
    struct Case
    {
        const char* name;
        const char* xml; // null: no file at all
    };
    const Case cases[] = {
        {"no file", nullptr},
        {"broken", "<meta><system>"},
        {"no modules element", "<meta><system/></meta>"},
        {"no module", "<meta><system><modules/></system></meta>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.xml != nullptr) {
            root.writeFile("/meta/meta.xml", c.xml);
        } else {
            QFile::remove(root.path("/meta/meta.xml"));
        }
        makeCore(root.path("/meta/meta.xml"));
        EXPECT_FALSE(core->start());
        EXPECT_TRUE(ErrorManagement::lastError().text.startsWith(QStringLiteral("The meta data holds no module")));
        EXPECT_EQ(core->getModules().getCount(), 0);
        ThreadList::releaseThreads();
        core.reset();
    }
}

} // namespace

#include "CoreSystemTest.moc"
