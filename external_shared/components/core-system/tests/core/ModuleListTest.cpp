// Module lists, modules with their channels, and the building of the module
// list from module records.
#include "Channel.h"
#include "ConfigBase.h"
#include "FrameworkTestSupport.h"
#include "MetaInfo.h"
#include "MoCaFactory.h"
#include "MoCaList.h"
#include "MockCoreSystem.h"
#include "Module.h"
#include "ThreadList.h"

#include <QMetaType>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// What the recording items and channels did, in order ("configure:b", ...).
std::vector<std::string> gCalls;
// Names whose configure or initialize fails.
std::set<std::string> gFailConfigure;
std::set<std::string> gFailInitialize;
// Counts destructor runs of Recording objects since the last resetRecords(), which is how the
// ownership tests tell a deleted item from one that was only dropped from a list.
int gDestroyed = 0;

// The records are globals shared by the whole process. A name left over in gFailConfigure would
// make an item of the same name fail in a later test, so the fixture clears them both before and
// after each test.
void resetRecords()
{
    gCalls.clear();
    gFailConfigure.clear();
    gFailInitialize.clear();
    gDestroyed = 0;
}

// Works for MoCaItem and Channel alike. The overrides log to gCalls and take their result from the
// failure sets instead of doing the real work of Base; stop() is the exception and also calls
// Base.
template <typename Base>
class Recording : public Base
{
public:
    using Base::Base;
    ~Recording() override { ++gDestroyed; }

    using Base::configure;
    // An override named configure hides the inherited functions of that name, so the
    // using-declaration above brings any other overloads of Base back into view.
    bool configure() override
    {
        // The call is recorded before the result is decided, so a failing item appears in gCalls
        // as well. The tests rely on this to see where a loop ended.
        gCalls.push_back("configure:" + name());
        return gFailConfigure.count(name()) == 0;
    }
    bool initialize() override
    {
        gCalls.push_back("initialize:" + name());
        return gFailInitialize.count(name()) == 0;
    }
    void stop() override
    {
        // Base::stop() has to run too, because the tests read isStopThread() afterwards and this
        // override sets no such state itself.
        Base::stop();
        gCalls.push_back("stop:" + name());
    }
    void checkConfigChanged() override { gCalls.push_back("check:" + name()); }
    void setGlobalConfigChangedFlag() override { gCalls.push_back("global:" + name()); }

private:
    // getName() comes from a base that depends on the template parameter, so without "this->" the
    // compiler would not look for it there.
    std::string name() const { return this->getName().toStdString(); }
};

class RecordingItem : public Recording<MoCaItem>
{
public:
    explicit RecordingItem(const char* name) : Recording<MoCaItem>(QByteArray(name)) {}
};

// Reached through a channel record of type "Recording": the class is looked up as "Channel" plus
// the type. It needs a default constructor, and the name given here does not last, as calls are
// later recorded under the record's name, such as "initialize:c1".
class ChannelRecording : public Recording<Channel>
{
public:
    ChannelRecording() : Recording<Channel>(QByteArray("channel.Recording")) {}
};

// Adds nothing to ConfigBase. Only its distinct type matters, so that a dynamic_cast can prove
// which class the module configuration was made from.
class ModuleConfigOfTest : public ConfigBase
{
};

// A policy or priority of -1 stands for "not given". The tests expect a scheduling log line only
// when both values are set.
MetaChannelData channelRecord(const char* name, const char* type, const char* thread, int policy = -1,
                              int priority = -1)
{
    MetaChannelData c;
    c.name = name;
    c.type = type;
    c.thread = thread;
    c.schedPolicy = policy;
    c.schedPriority = priority;
    return c;
}

class ModuleList : public fwtest::StoreTest
{
protected:
    void SetUp() override
    {
        fwtest::StoreTest::SetUp();
        resetRecords();
        mocafactory::registerCoreClasses();
        // The registered name must be "Channel" followed by the type used in the records, or no
        // channel of type "Recording" could be created.
        mocafactory::registerMoCaClass<ChannelRecording>("ChannelRecording");
    }
    void TearDown() override
    {
        resetRecords();
        fwtest::StoreTest::TearDown();
    }

    // A module "mod" with the channels of the records the store knows.
    std::unique_ptr<Module> moduleWith(const std::vector<MetaChannelData>& records)
    {
        // The module keeps a pointer to core. That holds because core is a fixture member, while
        // the modules are locals of the test body and go first.
        std::unique_ptr<Module> module(Module::CreateInstance("Module", "mod", nullptr, &core));
        // Records the store does not know are skipped here, so a test has to call
        // writeUserConfig() with its channel names before it calls moduleWith().
        module->createChannels(records);
        return module;
    }

    ::testing::NiceMock<MockCoreSystem> core;
};

// A failing item must not end the loop. With items a, b, c and b failing, all three are still
// called, the result is false and the error counter rises by one.
TEST_F(ModuleList, ConfigureReachesEveryItemAndReportsEachFailure)
{
    struct Case
    {
        const char* title;
        std::vector<const char*> items;
        std::set<std::string> failing;
        bool result;
    };
    const Case cases[] = {
        {"empty", {}, {}, true},
        {"all succeed", {"a", "b", "c"}, {}, true},
        {"second fails", {"a", "b", "c"}, {"b"}, false},
        {"first and last fail", {"a", "b", "c"}, {"a", "c"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Each round starts afresh; otherwise the calls of the previous case would still be in
        // gCalls and the comparison with expected would fail.
        resetRecords();
        gFailConfigure = c.failing;
        MoCaList list;
        std::vector<std::string> expected;
        for (const char* name : c.items) {
            list.AddItem(new RecordingItem(name));
            expected.push_back(std::string("configure:") + name);
        }
        oxtest::LogCapture log;
        // The counter is static and keeps its value between cases, so only the difference is
        // checked.
        const int errorsBefore = TrackObject::sErrorCounter.load();
        EXPECT_EQ(list.configure(), c.result);
        EXPECT_EQ(gCalls, expected);
        EXPECT_EQ(TrackObject::sErrorCounter.load(), errorsBefore + int(c.failing.size()));
        for (const std::string& name : c.failing) {
            EXPECT_EQ(log.count("Module '" + name + "' configure failed", log4cxx::Level::getError()), 1)
                << log.dump();
        }
        // Together with the check per name, the total rules out messages about items that
        // succeeded: for a and c failing it must be exactly 2.
        EXPECT_EQ(log.count("configure failed"), int(c.failing.size()));
    }
}

TEST_F(ModuleList, StopAndGlobalChangeReachEveryItemInOrder)
{
    MoCaList list;
    for (const char* name : {"a", "b", "c"}) {
        list.AddItem(new RecordingItem(name));
    }
    list.stop();
    list.setGlobalConfigChangedFlag();
    list.checkModuleConfigChanged();
    // Each operation goes through the whole list before the next one starts, hence three complete
    // rounds of a, b, c rather than three calls per item.
    const std::vector<std::string> expected = {"stop:a",   "stop:b",   "stop:c",  "global:a", "global:b",
                                               "global:c", "check:a", "check:b", "check:c"};
    EXPECT_EQ(gCalls, expected);
    for (int i = 0; i < list.getCount(); ++i) {
        EXPECT_TRUE(list.getItem(i)->isStopThread());
    }
}

TEST_F(ModuleList, LookupByNameIsExactAndFindsTheFirst)
{
    MoCaList list;
    // Two items may carry the same name. The list keeps both, as the count of 3 below shows, but a
    // lookup by name returns the one added first.
    auto* first = new RecordingItem("lan");
    auto* second = new RecordingItem("lan");
    auto* other = new RecordingItem("wlan");
    list.AddItem(first);
    list.AddItem(second);
    list.AddItem(other);
    EXPECT_EQ(list.GetItemByName("lan"), first);
    EXPECT_EQ(list.GetItemByName("wlan"), other);
    // Neither a different case ("LAN") nor a mere prefix ("la") counts as a match.
    EXPECT_EQ(list.GetItemByName("LAN"), nullptr);
    EXPECT_EQ(list.GetItemByName("la"), nullptr);
    EXPECT_EQ(list.getCount(), 3);
    EXPECT_EQ(list.getItem(2), other);
    // With three items the valid indexes are 0 to 2. An index just past the end or below zero
    // yields nullptr instead of reading out of range.
    EXPECT_EQ(list.getItem(3), nullptr);
    EXPECT_EQ(list.getItem(-1), nullptr);
}

TEST_F(ModuleList, OwnsItsItemsUntilCleared)
{
    auto kept = std::make_unique<RecordingItem>("kept");
    {
        MoCaList list;
        list.AddItem(new RecordingItem("a"));
        list.AddItem(new RecordingItem("b"));
    }
    EXPECT_EQ(gDestroyed, 2);
    {
        MoCaList list;
        // The list and the unique_ptr now both hold this item. ClearItems() has to run before the
        // list goes out of scope, or the item would be deleted twice.
        list.AddItem(kept.get());
        list.ClearItems();
        EXPECT_EQ(list.getCount(), 0);
    }
    // Still 2 from the block above: ClearItems() forgets the pointers without deleting, whereas
    // the list's destructor deletes what it still holds.
    EXPECT_EQ(gDestroyed, 2);
    EXPECT_EQ(kept->getName(), QByteArray("kept"));
}

TEST_F(ModuleList, ChannelsComeFromTheRecordsTheStoreKnows)
{
    // The name follows the "Channel" plus type scheme, so the lookup succeeds and creation fails
    // only because the class is no Channel. The id is kept for the expected log message.
    const int notAChannel = qRegisterMetaType<fwtest::NotAChannel>("ChannelNotAChannel");
    // mod.a is known only through its value entry "mod.a.gain", the others through the list of
    // names. mod.c is left out of both on purpose.
    writeUserConfig("\"mod.a.gain\": 1", "\"mod.b\", \"mod.missing\", \"mod.wrong\", \"mod.f\", \"other.c\"");
    const std::vector<MetaChannelData> records = {
        channelRecord("a", "Recording", "T1", 1, 50),
        channelRecord("b", "Recording", "T1", 2, 10), // shares T1 and its first scheduling
        channelRecord("c", "Recording", "T3", 1, 50), // the store knows other.c, not mod.c
        channelRecord("missing", "Missing", "T4"),    // class not registered
        channelRecord("wrong", "NotAChannel", "T5"),  // registered, but no channel class
        channelRecord("f", "Recording", "T2", -1, 10),
    };
    oxtest::LogCapture log;
    const int fatalsBefore = TrackObject::sFatalCounter.load();
    std::unique_ptr<Module> module = moduleWith(records);

    // Of six records, c is unknown to the store, while missing and wrong have no usable class.
    // That leaves a, b and f.
    ASSERT_EQ(module->channels().getCount(), 3);
    Channel* a = module->getChannelByName("a");
    Channel* b = module->getChannelByName("b");
    Channel* f = module->getChannelByName("f");
    ASSERT_TRUE(a && b && f);
    EXPECT_EQ(module->channels().getItem(0), a);
    EXPECT_EQ(module->channels().getItem(1), b);
    // Channels keep the order of their records with the gaps closed: f is the sixth record but
    // sits at index 2.
    EXPECT_EQ(module->channels().getItem(2), f);
    EXPECT_EQ(module->getChannelByName("c"), nullptr);
    EXPECT_EQ(a->getFullName(), QByteArray("mod.a"));
    EXPECT_EQ(a->getCoreSystem(), &core);

    // Threads: a and b share T1 with a's scheduling; no thread for the
    // records that were left out before their thread was asked for.
    EXPECT_EQ(a->thread(), b->thread());
    EXPECT_EQ(a->thread()->objectName(), QString("T1"));
    EXPECT_EQ(f->thread()->objectName(), QString("T2"));
    ASSERT_NE(ThreadList::findWrapper("T1"), nullptr);
    EXPECT_EQ(ThreadList::findWrapper("T1")->getPolicy(), 1);
    EXPECT_EQ(ThreadList::findWrapper("T1")->getPriority(), 50);
    EXPECT_EQ(ThreadList::findThread("T3"), nullptr);

    // One line in all: a makes T1 with policy 1 and priority 50, b finds T1 already there, and f
    // makes T2 without a policy.
    EXPECT_EQ(log.count("Channel thread '"), 1) << log.dump();
    EXPECT_EQ(log.count("Channel thread 'T1' is running under 'SCHED_FIFO' policy with priority '50'",
                        log4cxx::Level::getInfo()),
              1);
    // Qt gives id 0 to a type name that was never registered, which sets this case apart from the
    // next one, where a real id is reported.
    EXPECT_EQ(log.count("Cannot create channel 'ChannelMissing', id=0", log4cxx::Level::getFatal()), 1);
    EXPECT_EQ(log.count("Cannot create channel 'ChannelNotAChannel', id=" + std::to_string(notAChannel),
                        log4cxx::Level::getFatal()),
              1)
        << log.dump();
    // One fatal each for missing and wrong; the skipped record c adds none.
    EXPECT_EQ(TrackObject::sFatalCounter.load(), fatalsBefore + 2);
    // The store leaves a record out silently.
    EXPECT_EQ(log.count("'c'"), 0);
}

TEST_F(ModuleList, InitializeStopsAtTheFirstFailingChannel)
{
    writeUserConfig("", "\"mod.c1\", \"mod.c2\", \"mod.c3\"");
    std::unique_ptr<Module> module = moduleWith({channelRecord("c1", "Recording", "T"),
                                                 channelRecord("c2", "Recording", "T"),
                                                 channelRecord("c3", "Recording", "T")});
    ASSERT_EQ(module->channels().getCount(), 3);

    EXPECT_TRUE(module->initialize());
    EXPECT_EQ(gCalls, (std::vector<std::string> {"initialize:c1", "initialize:c2", "initialize:c3"}));

    gCalls.clear();
    // Unlike configure, initialize gives up at the first failure: c2 is tried and c3 is never
    // reached.
    gFailInitialize = {"c2"};
    oxtest::LogCapture log;
    const int errorsBefore = TrackObject::sErrorCounter.load();
    EXPECT_FALSE(module->initialize());
    EXPECT_EQ(gCalls, (std::vector<std::string> {"initialize:c1", "initialize:c2"}));
    EXPECT_EQ(log.count("Initialisation of Channel mod.c2 failed.", log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter.load(), errorsBefore + 1);
}

TEST_F(ModuleList, ModuleConfigureStopAndGlobalChangeReachEveryChannel)
{
    writeUserConfig("", "\"mod.c1\", \"mod.c2\", \"mod.c3\"");
    std::unique_ptr<Module> module = moduleWith({channelRecord("c1", "Recording", "T"),
                                                 channelRecord("c2", "Recording", "T"),
                                                 channelRecord("c3", "Recording", "T")});
    gFailConfigure = {"c2"};
    EXPECT_FALSE(module->configure());
    module->stop();
    module->setGlobalConfigChangedFlag();
    // The failure of c2 stops neither the configure round nor the check round that follows it, and
    // both belong to the single configure() call. Only then come the rounds of stop() and of the
    // global change.
    const std::vector<std::string> expected = {
        "configure:c1", "configure:c2", "configure:c3", "check:c1", "check:c2", "check:c3",
        "stop:c1",      "stop:c2",      "stop:c3",      "global:c1", "global:c2", "global:c3"};
    EXPECT_EQ(gCalls, expected);

    // A failed configure leaves no lasting mark on the module; once the cause is gone, the same
    // object configures successfully.
    gFailConfigure.clear();
    EXPECT_TRUE(module->configure());
}

TEST_F(ModuleList, ModuleWithoutChannelsConfiguresAndInitializes)
{
    std::unique_ptr<Module> module = moduleWith({});
    EXPECT_TRUE(module->configure());
    EXPECT_TRUE(module->initialize());
    EXPECT_EQ(module->channels().getCount(), 0);
}

TEST_F(ModuleList, DestroyingAModuleDestroysItsChannels)
{
    writeUserConfig("", "\"mod.c1\", \"mod.c2\"");
    std::unique_ptr<Module> module =
        moduleWith({channelRecord("c1", "Recording", "T"), channelRecord("c2", "Recording", "T")});
    // The module owns its channels, so deleting it must run both Recording destructors.
    module.reset();
    EXPECT_EQ(gDestroyed, 2);
}

// ---------------------------------------------------------------- MetaInfo

MetaModuleData moduleRecord(const char* name, const char* type, const char* thread, int policy, int priority,
                            std::vector<MetaChannelData> channels = {})
{
    MetaModuleData m;
    m.name = name;
    m.type = type;
    m.thread = thread;
    m.schedPolicy = policy;
    m.schedPriority = priority;
    m.channelData = std::move(channels);
    return m;
}

TEST_F(ModuleList, ModuleListFromRecords)
{
    // The configuration class is found as "MoConfig" plus the module type. "WithConfig" therefore
    // gets one, while "Plain" has no registered class and its modules get none.
    mocafactory::registerConfigClass<ModuleConfigOfTest>("MoConfigWithConfig");
    writeUserConfig("", "\"m1.c\", \"m2.c\"");
    const std::vector<MetaModuleData> records = {
        moduleRecord("m1", "WithConfig", "Shared", 1, 50, {channelRecord("c", "Recording", "Shared", 2, 10)}),
        moduleRecord("m2", "Plain", "Shared", 2, 10, {channelRecord("c", "Recording", "Own")}),
        moduleRecord("m3", "Plain", "Other", -1, 5),
    };
    MoCaList list;
    // Placed in the list beforehand to show that building replaces the old contents instead of
    // appending to them. The test keeps the pointer because it has to delete the item itself.
    auto* stale = new RecordingItem("stale");
    list.AddItem(stale);

    MetaInfo info(&core);
    oxtest::LogCapture log;
    ASSERT_TRUE(info.createModuleList(records, list));
    delete stale; // the list was cleared without deleting

    ASSERT_EQ(list.getCount(), 3);
    auto* m1 = dynamic_cast<Module*>(list.getItem(0));
    auto* m2 = dynamic_cast<Module*>(list.getItem(1));
    auto* m3 = dynamic_cast<Module*>(list.getItem(2));
    ASSERT_TRUE(m1 && m2 && m3);
    EXPECT_EQ(m1->getName(), QByteArray("m1"));
    // Both records name "Shared", so m2 joins the thread made for m1. Its own values 2 and 10 have
    // no effect, and the policy stays 1.
    EXPECT_EQ(m1->thread(), m2->thread());
    EXPECT_EQ(m1->thread()->objectName(), QString("Shared"));
    EXPECT_EQ(m3->thread()->objectName(), QString("Other"));
    EXPECT_EQ(m1->getCoreSystem(), &core);

    // Channels: m1.c in the module's thread, m2.c in its own.
    ASSERT_NE(m1->getChannelByName("c"), nullptr);
    ASSERT_NE(m2->getChannelByName("c"), nullptr);
    EXPECT_EQ(m1->getChannelByName("c")->thread(), m1->thread());
    EXPECT_EQ(m2->getChannelByName("c")->thread()->objectName(), QString("Own"));

    // A module configuration only for the type that has a class for it; the
    // channels borrow it.
    ASSERT_NE(m1->getModuleConfig(), nullptr);
    EXPECT_NE(dynamic_cast<ModuleConfigOfTest*>(m1->getModuleConfig()), nullptr);
    EXPECT_EQ(m1->getModuleConfig()->getOwner(), m1);
    EXPECT_EQ(m1->getModuleConfig()->getParentName(), QByteArray("m1"));
    EXPECT_EQ(m1->getChannelByName("c")->getModuleConfig(), m1->getModuleConfig());
    EXPECT_EQ(m2->getModuleConfig(), nullptr);

    // The scheduling line only for a newly made thread with both values.
    EXPECT_EQ(log.count("Module thread '"), 1) << log.dump();
    EXPECT_EQ(log.count("Module thread 'Shared' is running under 'SCHED_FIFO' policy with priority '50'",
                        log4cxx::Level::getInfo()),
              1);
    // No channel line here: m1.c finds "Shared" already made by its module, and the record for
    // "Own" carries no scheduling values.
    EXPECT_EQ(log.count("Channel thread '"), 0) << log.dump();
    EXPECT_EQ(ThreadList::findWrapper("Shared")->getPolicy(), 1);
}

TEST_F(ModuleList, EmptyRecordsGiveAnEmptyList)
{
    MoCaList list;
    MetaInfo info(&core);
    // Having nothing to build counts as success, not as an error.
    EXPECT_TRUE(info.createModuleList({}, list));
    EXPECT_EQ(list.getCount(), 0);
}

// Runs in a fresh process (the death-test child), where nothing has
// registered the class "Module" yet.
TEST(ModuleListAlone, WithoutTheModuleClassTheListIsNotBuilt)
{
    // The "threadsafe" style runs the test program anew for the child instead of only forking, so
    // registrations made by earlier tests are not carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the outcome: 0 when the list was refused, logged and left empty, 2
    // when any of that is wrong, and 3 when "Module" was already registered and the test would
    // prove nothing.
    EXPECT_EXIT(
        {
            oxtest::TestRoot root;
            if (QMetaType::type("Module") != QMetaType::UnknownType) {
                ::_exit(3);
            }
            MoCaList list;
            MetaInfo info(nullptr);
            oxtest::LogCapture log;
            const bool built = info.createModuleList({moduleRecord("m", "Plain", "T", -1, -1)}, list);
            const bool logged = log.count("Could not create module.", log4cxx::Level::getError()) == 1;
            // Straight out: no static destruction under the live log capture.
            ::_exit(!built && logged && list.getCount() == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
