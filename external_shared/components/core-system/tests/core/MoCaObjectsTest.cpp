// Modules and channels: creation by class name, the tables of outputs and
// inputs, the channel number in a name, and the re-wiring of one input.
#include "Channel.h"
#include "ConfigBase.h"
#include "FrameworkTestSupport.h"
#include "MoCaFactory.h"
#include "MockCoreSystem.h"
#include "Module.h"
#include "SignalInfo.h"
#include "TestChannels.h"

#include <QMetaType>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

namespace {

// A minimal channel for the table tests.
class PlainChannel : public Channel
{
public:
    // The text given here also becomes the channel's name until setName is called.
    PlainChannel() : Channel("channel.Plain") {}
    bool configure() override { return true; }
    bool initialize() override { return true; }
};

class MoCaCreation : public fwtest::StoreTest
{
protected:
    void SetUp() override
    {
        // The override hides the base version, so the store has to be set up by this explicit
        // call. The registrations after it run again before each test, which works because
        // registering a class a second time gives the same id.
        fwtest::StoreTest::SetUp();
        mocafactory::registerCoreClasses();
        registerTestChannelTypes();
    }
};

TEST_F(MoCaCreation, CoreClassesAreRegisteredForInPlaceConstruction)
{
    struct Case
    {
        const char* name;
        int size;
    };
    const Case cases[] = {{"MoCaItem", int(sizeof(MoCaItem))}, {"Module", int(sizeof(Module))},
                          {"ConfigBase", int(sizeof(ConfigBase))}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = QMetaType::type(c.name);
        // Fatal, because size and flags mean nothing for an unknown type.
        ASSERT_NE(id, QMetaType::UnknownType);
        // Whoever constructs an object in place reserves this many bytes, so the registered size
        // has to be that of the real class.
        EXPECT_EQ(QMetaType::sizeOf(id), c.size);
        const QMetaType::TypeFlags flags = QMetaType::typeFlags(id);
        EXPECT_TRUE(flags.testFlag(QMetaType::NeedsConstruction));
        EXPECT_TRUE(flags.testFlag(QMetaType::NeedsDestruction));
    }
    // Registering again gives the same id.
    const int module = QMetaType::type("Module");
    mocafactory::registerCoreClasses();
    EXPECT_EQ(QMetaType::type("Module"), module);
}

TEST_F(MoCaCreation, ModuleByClassNameGetsNameThreadAndCoreSystem)
{
    // Strict, so any call to the core during creation fails the test: the module may keep the
    // pointer but not use it yet. Core and thread are declared before the module and therefore
    // outlive it.
    StrictMock<MockCoreSystem> core;
    // Never started. It serves as the thread the module is assigned to, which is compared by
    // address.
    QThread thread;
    std::unique_ptr<Module> module(Module::CreateInstance("Module", "rms", &thread, &core));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->getName(), QByteArray("rms"));
    EXPECT_EQ(module->thread(), &thread);
    EXPECT_EQ(module->getCoreSystem(), &core);
    EXPECT_EQ(module->getModuleConfig(), nullptr);
    // Every module logs as "MoCaItem".
    EXPECT_EQ(module->getTrackName(), "MoCaItem");

    // Without a thread the object stays in the creating thread.
    std::unique_ptr<Module> local(Module::CreateInstance("Module", "local", nullptr, nullptr));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->thread(), QThread::currentThread());
}

TEST_F(MoCaCreation, NamesThatGiveNoModuleAreRefused)
{
    // Puts a type into the registry that is no channel in spite of its name, so that finding the
    // name and being able to create the object fail separately.
    qRegisterMetaType<fwtest::NotAChannel>("ChannelNotAChannel");
    struct Case
    {
        const char* className;
        const char* message; // critical Qt message, "" for none
    };
    const Case cases[] = {
        {"NoSuchModule", "critical: class not found: NoSuchModule"},
        // Known to the registry, but no module or channel class.
        {"ChannelNotAChannel", "critical: could not create class: ChannelNotAChannel"},
        // A module/channel class, but not a module: created, then dropped.
        {"MoCaItem", ""},
        {"ChannelTestSource", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        fwtest::QtMessageCapture messages;
        EXPECT_EQ(Module::CreateInstance(c.className, "m", nullptr, nullptr), nullptr);
        if (*c.message != '\0') {
            // Compares the complete list, so exactly this one message is allowed.
            EXPECT_EQ(fwtest::QtMessageCapture::all(), QStringList {QString::fromLatin1(c.message)});
        }
    }
    // A plain item by its own class name.
    std::unique_ptr<MoCaItem> item(MoCaItem::CreateInstance("MoCaItem", "plain", nullptr, nullptr));
    // The same name gave null when asked for as a module; through the base class it gives an
    // object.
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getName(), QByteArray("plain"));
    EXPECT_TRUE(item->configure());
    EXPECT_TRUE(item->initialize());
}

TEST_F(MoCaCreation, ChannelByClassNameTakesItsNamesAndModuleConfig)
{
    StrictMock<MockCoreSystem> core;
    QThread thread;
    ConfigBase moduleConfig;
    std::unique_ptr<Channel> channel(Channel::CreateInstance("ChannelTestSource", "CaConfigTestSource", "meter",
                                                             "energy2", &thread, &core, &moduleConfig));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->getName(), QByteArray("energy2"));
    // The full name is the module name and the channel name joined by a dot.
    EXPECT_EQ(channel->getFullName(), QByteArray("meter.energy2"));
    EXPECT_EQ(channel->getModuleConfig(), &moduleConfig);
    EXPECT_EQ(channel->getCoreSystem(), &core);
    EXPECT_EQ(channel->thread(), &thread);
    EXPECT_EQ(channel->getTrackName(), "channel.TestSource");
    EXPECT_FALSE(channel->getConnectDirect("meter.energy2.out"));
    EXPECT_EQ(channel->getNonVolatileData(), nullptr);

    // Names that give no channel: not registered, a value type, a module.
    qRegisterMetaType<fwtest::NotAChannel>("ChannelNotAChannel");
    {
        // A name taken by another type is not taken over.
        fwtest::QtMessageCapture messages;
        // The answer is -1 for a foreign type as well as for a name held by another channel class.
        // The existing entry stays in place, which the creation of a ChannelTestSource below
        // confirms.
        EXPECT_EQ(mocafactory::registerMoCaClass<PlainChannel>("ChannelNotAChannel"), -1);
        EXPECT_EQ(mocafactory::registerMoCaClass<PlainChannel>("ChannelTestSource"), -1);
        EXPECT_EQ(fwtest::QtMessageCapture::count("the name is taken by another type"), 2);
    }
    // The temporary owner lives until the end of the whole expression, so the cast pointer is
    // still valid when it is compared with null.
    EXPECT_NE(dynamic_cast<ChannelTestSource*>(std::unique_ptr<Channel>(Channel::CreateInstance(
                                                  "ChannelTestSource", "", "m", "c", nullptr, nullptr, nullptr))
                                                  .get()),
              nullptr);
    // "Module" is a proper class of the registry, yet asking for a channel of that name gives
    // null, as asking for a module by a channel's name does.
    for (const char* name : {"ChannelMissing", "ChannelNotAChannel", "Module"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Channel::CreateInstance(name, "", "m", "c", nullptr, nullptr, nullptr), nullptr);
    }
}

TEST(ChannelConstruction, CountsChannelsInItsDefaultFullNames)
{
    // The count is shared by all channels of the process and may already be above zero, so the
    // test works from its current value. If it is 4, the two channels are named "module.channel5"
    // and "module.channel6".
    const int before = Channel::sChannelCount.load();
    PlainChannel first;
    PlainChannel second;
    EXPECT_EQ(Channel::sChannelCount.load(), before + 2);
    EXPECT_EQ(first.getFullName(), "module.channel" + QByteArray::number(before + 1));
    EXPECT_EQ(second.getFullName(), "module.channel" + QByteArray::number(before + 2));
    EXPECT_EQ(first.getName(), QByteArray("channel.Plain"));
}

// The constructor that takes a module configuration.
class ConfiguredChannel : public Channel
{
public:
    explicit ConfiguredChannel(ConfigBase* config) : Channel(config) {}
    bool configure() override { return true; }
    bool initialize() override { return true; }
};

TEST(ChannelConstruction, WithAModuleConfigurationBorrowsIt)
{
    oxtest::TestRoot root;
    // Owned by the test. The inner block ends the channel's life first, so the access after it
    // shows that the channel's destructor didn't delete the configuration.
    auto config = std::make_unique<ConfigBase>();
    {
        const int before = Channel::sChannelCount.load();
        ConfiguredChannel channel(config.get());
        EXPECT_EQ(channel.getModuleConfig(), config.get());
        EXPECT_EQ(channel.getName(), QByteArray("MoCaItem"));
        // This constructor builds "channel." and the number, not the "module.channel" form of the
        // other one.
        EXPECT_EQ(channel.getFullName(), "channel." + QByteArray::number(before + 1));
    }
    // Still ours after the channel is gone.
    EXPECT_EQ(config->getModuleName(), QByteArray());
    // Removed by hand while the test's root is still in place, so that this instance is not
    // carried over into the next test.
    delete oxdata::OxData::getInstance(false);
}

TEST(ChannelTables, OutputsAndInputsComeFromThePortRecords)
{
    // An output sets the signal signature and leaves the slot empty; the input helper below does
    // the reverse. The table tells the two kinds apart by which signature is filled.
    auto output = [](const char* name, const char* signal, const char* type) {
        MetaSignalData d;
        d.name = name;
        d.signalSignature = signal;
        d.contentType = type;
        return d;
    };
    auto input = [](const char* name, const char* slot, const char* type) {
        MetaSignalData d;
        d.name = name;
        d.slotSignature = slot;
        d.contentType = type;
        return d;
    };
    // The order matters: the second "out" and the second "reset" have to come after the first ones
    // to show that the later record wins.
    std::vector<MetaSignalData> records = {
        output("out", "signalOut(VtqPointer)", "vtq"),
        input("reset", "slotReset(EtqPointer)", "etq"),
        // Only a content type, or a slot without content type: ignored.
        input("lonely", "", "vtq"),
        input("untyped", "slotUntyped(VtqPointer)", ""),
        // A later output of the same name replaces the earlier one.
        output("out", "signalOut2(VtqPointer)", "vtqext"),
        // A later input of the same slot replaces the earlier content type.
        input("reset", "slotReset(EtqPointer)", "btq"),
    };
    MetaSignalData named = output("phases", "signalPhases(VtqPointer)", "vtq");
    named.xtqValueNames = {{"L1", 0}, {"L2", 1}};
    records.push_back(named);
    // Bytes after a zero byte do not belong to the text.
    records.push_back(output(QByteArray("cut\0junk", 8).constData(), "signalCut(ItqPointer)", "itq"));
    // The helper takes a C string and so stops at "cut". The name is set again here with its full
    // 8 bytes, to get the zero byte and the text behind it into the record.
    records.back().name = QByteArray("cut\0junk", 8);

    PlainChannel channel;
    channel.createSignalsAndSlots(records);

    // Four outputs were given, but two share the name "out", which leaves "out", "phases" and
    // "cut".
    EXPECT_EQ(channel.getSignalCount(), 3);
    ASSERT_NE(channel.getSignal("out"), nullptr);
    EXPECT_EQ(channel.getSignal("out")->getSignature(), QByteArray("signalOut2(VtqPointer)"));
    EXPECT_EQ(channel.getSignal("out")->getContentType(), QByteArray("vtqext"));
    ASSERT_NE(channel.getSignal("phases"), nullptr);
    EXPECT_EQ(channel.getSignal("phases")->getIndex("L2"), 1);
    EXPECT_NE(channel.getSignal("cut"), nullptr);
    EXPECT_EQ(channel.getSignal("missing"), nullptr);

    EXPECT_EQ(channel.getSlotContentType("slotReset(EtqPointer)"), QString("btq"));
    // A slot that was ignored answers like an unknown one, with an empty string.
    EXPECT_EQ(channel.getSlotContentType("slotUntyped(VtqPointer)"), QString());
    EXPECT_EQ(channel.getSlotContentType(""), QString());
}

TEST(ChannelTables, ChannelIndexIsTheLastRunOfDigits)
{
    struct Case
    {
        const char* name;
        unsigned int index;
    };
    // In "a1b22c" the digits 1 and 22 are separate runs and the last one gives 22, even with a
    // letter after it. A name without digits gives 1, while "x0" gives a real 0. The longest one
    // exceeds 4294967295, the largest 32-bit value, and is held there instead of wrapping around.
    const Case cases[] = {
        {"lan", 1},       {"xsn12", 12},    {"xsn100", 100}, {"trigger2b", 2},
        {"7", 7},         {"a1b22c", 22},   {"", 1},         {"x0", 0},
        {"x99999999999", 0xffffffffU}, // too long for the result: saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainChannel channel;
        channel.setName(c.name);
        EXPECT_EQ(channel.getChannelIndexFromName(), c.index);
    }
}

// ------------------------------------------------------------ reConnectXtq

struct ReconnectCase
{
    const char* title;
    const char* oldId;
    const char* newId;
    bool disconnectOld;
    bool available;        // answer of isSenderAvailable(newId)
    int disconnectCalls;   // expected calls of disconnect(oldId)
    bool disconnectResult;
    int indexCalls;        // expected calls of getIndex(newId)
    int index;             // its answer
    int connectCalls;      // expected calls of connect(newId, ...)
    bool connectResult;
    // The index of the value within its output, or -1 when the new id is unknown. 0 is also the
    // answer when nothing was connected, so it does not prove a connection.
    int result;
    const char* error;     // the ERROR line, "" for none
};

// Found by the test framework through the parameter's type; without it a failure would print the
// bytes of the struct.
void PrintTo(const ReconnectCase& c, std::ostream* os)
{
    *os << c.title;
}

class ReconnectXtq : public ::testing::TestWithParam<ReconnectCase>
{
};

TEST_P(ReconnectXtq, AnswersAndCalls)
{
    const ReconnectCase& c = GetParam();
    // Strict, so a call to the core that no expectation below covers also fails the case.
    StrictMock<MockCoreSystem> core;
    PlainChannel channel;
    channel.setName("sink1");
    channel.initInterface(&core);
    const QString slot = QStringLiteral("slotVoltage(VtqPointer)");

    // "none" is not looked up: clearing a source must reach the old sender.
    EXPECT_CALL(core, isSenderAvailable(MeasurementType(c.newId)))
        .Times(QByteArray(c.newId) == "none" ? 0 : 1)
        .WillRepeatedly(Return(c.available));
    // A count of 0 makes any such call a failure. The expectations fix arguments and counts, but
    // no order between the calls.
    EXPECT_CALL(core, disconnect(MeasurementType(c.oldId), &channel, slot))
        .Times(c.disconnectCalls)
        .WillRepeatedly(Return(c.disconnectResult));
    EXPECT_CALL(core, getIndex(MeasurementType(c.newId))).Times(c.indexCalls).WillRepeatedly(Return(c.index));
    // Both flags are fixed values here, so a changed flag in the call would fail every case that
    // connects.
    EXPECT_CALL(core, connect(MeasurementType(c.newId), &channel, slot, true, false))
        .Times(c.connectCalls)
        .WillRepeatedly(Return(c.connectResult));

    oxtest::LogCapture log;
    const int errorsBefore = TrackObject::sErrorCounter.load();
    // The channel is passed as the receiver too, and the same pointer is expected in the
    // disconnect and connect calls above.
    EXPECT_EQ(channel.reConnectXtq(c.oldId, c.newId, &channel, slot, c.disconnectOld), c.result);
    if (*c.error != '\0') {
        EXPECT_EQ(log.count(c.error, log4cxx::Level::getError()), 1) << log.dump();
        // One more than before, so a problem may be counted once and no more.
        EXPECT_EQ(TrackObject::sErrorCounter.load(), errorsBefore + 1);
    } else {
        EXPECT_EQ(TrackObject::sErrorCounter.load(), errorsBefore) << log.dump();
    }
}

// If the new sender is not available, the old connection stays untouched and the answer is 0. A
// failed disconnect is logged but the new connection is still made. An index of -1 stops before
// connect, whereas a refused connect still answers the index, 1 in that case. "None" with a
// capital is an ordinary id and gets disconnected. The titles become test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReconnectXtq,
    ::testing::Values(
        ReconnectCase {"NoneToNone", "none", "none", true, false, 0, true, 0, 0, 0, true, 0, ""},
        ReconnectCase {"UnavailableKeepsOld", "a.b.c", "x.y.z", true, false, 0, true, 0, 0, 0, true, 0, ""},
        ReconnectCase {"FirstConnection", "none", "src.ch.out", false, true, 0, true, 1, 0, 1, true, 0, ""},
        ReconnectCase {"ValueOfMultiValueOutput", "none", "src.ch.out.N", false, true, 0, true, 1, 3, 1, true, 3, ""},
        ReconnectCase {"MoveToNewSender", "a.b.c", "src.ch.out", true, true, 1, true, 1, 0, 1, true, 0, ""},
        ReconnectCase {"OldNotDisconnectedWhenNotAsked", "a.b.c", "src.ch.out", false, true, 0, true, 1, 0, 1, true,
                       0, ""},
        ReconnectCase {"DisconnectOnlyToNone", "a.b.c", "none", true, false, 1, true, 0, 0, 0, true, 0, ""},
        ReconnectCase {"DisconnectFailsGoesOn", "a.b.c", "src.ch.out", true, true, 1, false, 1, 0, 1, true, 0,
                       "Can't disconnect old id='a.b.c'"},
        ReconnectCase {"EmptyNewId", "none", "", true, true, 0, true, 0, 0, 0, true, 0, "Id is empty"},
        ReconnectCase {"UnknownNewId", "none", "src.ch.bad", true, true, 0, true, 1, -1, 0, true, -1,
                       "Can't find id='src.ch.bad'"},
        ReconnectCase {"ConnectRefused", "none", "src.ch.out.L2", true, true, 0, true, 1, 1, 1, false, 1,
                       "Can't connect new id='src.ch.out.L2'"},
        // "none" is compared exactly.
        ReconnectCase {"NoneIsCaseSensitive", "None", "src.ch.out", true, true, 1, true, 1, 0, 1, true, 0, ""}),
    [](const ::testing::TestParamInfo<ReconnectCase>& info) { return std::string(info.param.title); });

TEST(ReconnectXtqWithoutCore, AnswersMinusOne)
{
    PlainChannel channel;
    // No core was handed over through initInterface, so there is nothing to ask and the answer is
    // -1 even for a well-formed id.
    EXPECT_EQ(channel.reConnectXtq("none", "a.b.c", &channel, "slotX(VtqPointer)", true), -1);
}

} // namespace
