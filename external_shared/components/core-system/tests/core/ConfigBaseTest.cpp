// The configuration object base: the module name, the query for a newer
// configuration, and creation by class name.
#include "ConfigBase.h"

#include "FrameworkTestSupport.h"
#include "MoCaFactory.h"
#include "MoCaItem.h"
#include "MockCoreSystem.h"
#include "TestChannels.h"

#include <OxData.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class ConfigBaseTest : public fwtest::StoreTest
{
protected:
    // The base set-up runs first, then the test channel types are registered, so every TEST_F body
    // here starts with both in place.
    void SetUp() override
    {
        fwtest::StoreTest::SetUp();
        registerTestChannelTypes();
    }
};

// Runs without the fixture, since splitting a name needs no store. The part before the first dot
// is taken even when empty, so ".x" gives "", and a name without a dot is its own module.
TEST(ConfigBaseName, ModuleNameIsThePartBeforeTheFirstDot)
{
    struct Case
    {
        const char* fullName;
        const char* module;
    };
    const Case cases[] = {
        {"networking.lan", "networking"}, {"nodot", "nodot"}, {"a.b.c", "a"}, {".x", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullName);
        ConfigBase config;
        // The name is handed over by address, so it sits in a local that is still alive when
        // getModuleName() is called.
        const QByteArray fullName(c.fullName);
        config.setChannelFullName(&fullName);
        EXPECT_EQ(config.getModuleName(), QByteArray(c.module));
    }
    // An object that was never given a name must answer with an empty module name too.
    ConfigBase unnamed;
    EXPECT_EQ(unnamed.getModuleName(), QByteArray());
    EXPECT_EQ(unnamed.getTrackName(), "ConfigBase");
}

// The order of steps matters, because each query may use up the one allowed by construction or by
// an announcement. The answers run true, false, true, false, then false, false, true around the
// change to the other module.
TEST_F(ConfigBaseTest, AsksTheStoreOnceAfterConstructionAndOncePerAnnouncement)
{
    writeUserConfig("\"meter.energy.gain\": 1.0, \"other.x.gain\": 2.0");
    const QByteArray fullName("meter.energy");
    ConfigBase config;
    config.setChannelFullName(&fullName);
    // The object was handed no store, so this makes sure that the changes below reach the one it
    // queries.
    ASSERT_EQ(config.getStore(), store());

    // Every existing key is new to a fresh object.
    EXPECT_TRUE(config.newConfigurationAvailable());
    // A change without an announcement is not looked for...
    ASSERT_TRUE(store()->setValue("meter.energy.gain", 3.0f));
    EXPECT_FALSE(config.newConfigurationAvailable());
    // ...until the next announcement, which allows exactly one query.
    config.setGlobalConfigChangedFlag();
    EXPECT_TRUE(config.newConfigurationAvailable());
    EXPECT_FALSE(config.newConfigurationAvailable());

    // An announcement when nothing of this module changed: answered false by
    // the store, and the flag is used up all the same.
    ASSERT_TRUE(store()->setValue("other.x.gain", 5.0f));
    config.setGlobalConfigChangedFlag();
    EXPECT_FALSE(config.newConfigurationAvailable());
    // This change does belong to the module, yet the query stays false because the flag is spent.
    // The next announcement finds the same 4.0, so the change was only put off, not lost.
    ASSERT_TRUE(store()->setValue("meter.energy.gain", 4.0f));
    EXPECT_FALSE(config.newConfigurationAvailable());
    config.setGlobalConfigChangedFlag();
    EXPECT_TRUE(config.newConfigurationAvailable());
}

TEST_F(ConfigBaseTest, ModuleWithoutKeysHasNothingNew)
{
    // The first query needs no announcement, so the false below comes from the lack of "meter"
    // keys and not from an unset flag.
    writeUserConfig("\"other.x.gain\": 2.0");
    const QByteArray fullName("meter.energy");
    ConfigBase config;
    config.setChannelFullName(&fullName);
    EXPECT_FALSE(config.newConfigurationAvailable());
}

// The strict mock fails the test on any call to the core system, so initInterface() may keep the
// pointer but not use it.
TEST_F(ConfigBaseTest, InitInterfaceKeepsOwnerNameAndCoreSystem)
{
    ::testing::StrictMock<MockCoreSystem> core;
    MoCaItem owner(QByteArray("lan"));
    ConfigBase config;
    EXPECT_EQ(config.getOwner(), nullptr);
    EXPECT_EQ(config.getCoreSystem(), nullptr);
    config.initInterface(&owner, "lan", &core);
    EXPECT_EQ(config.getOwner(), &owner);
    EXPECT_EQ(config.getParentName(), QByteArray("lan"));
    EXPECT_EQ(config.getCoreSystem(), &core);
    // The parent name can be replaced later on its own, without another initInterface().
    config.setParentName("wlan");
    EXPECT_EQ(config.getParentName(), QByteArray("wlan"));
}

TEST_F(ConfigBaseTest, CreationByClassName)
{
    ::testing::StrictMock<MockCoreSystem> core;
    MoCaItem owner(QByteArray("lan"));
    struct Case
    {
        const char* className;
        bool created;
    };
    const Case cases[] = {
        {"CaConfigTestSource", true},
        {"ConfigBase", true},
        {"CaConfigMissing", false},
        // Known to the registry, but as a channel class or a value type.
        {"ChannelTestSource", false},
        {"QString", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        // The caller owns what is created, and a refused name yields null, which the guard below
        // skips.
        std::unique_ptr<ConfigBase> config(
            ConfigBase::CreateConfigInstance(c.className, nullptr, &owner, "lan", &core));
        EXPECT_EQ(config != nullptr, c.created);
        if (config) {
            EXPECT_EQ(config->getOwner(), &owner);
            EXPECT_EQ(config->getParentName(), QByteArray("lan"));
            EXPECT_EQ(config->getCoreSystem(), &core);
        }
    }
    // The table sees only base pointers, so the cast proves that the named class itself was built
    // and not a plain ConfigBase.
    std::unique_ptr<ConfigBase> typed(ConfigBase::CreateConfigInstance("CaConfigTestSource", nullptr, &owner, "", &core));
    EXPECT_NE(dynamic_cast<CaConfigTestSource*>(typed.get()), nullptr);
}

TEST_F(ConfigBaseTest, ModuleConfigThatCannotBeCreatedIsLogged)
{
    MoCaItem item(QByteArray("item"));
    oxtest::LogCapture log;
    // The counter is static and other tests may have raised it, so only the difference is checked.
    const int errorsBefore = TrackObject::sErrorCounter.load();
    EXPECT_EQ(item.CreateConfigInstance("MoConfigMissing", nullptr), nullptr);
    EXPECT_EQ(log.count("could not create class: MoConfigMissing", log4cxx::Level::getError()), 1) << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter.load(), errorsBefore + 1);

    // Created through the item, the configuration gets that item as owner and its name as parent
    // name, without either being passed.
    std::unique_ptr<ConfigBase> config(item.CreateConfigInstance("CaConfigTestSink", nullptr));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->getOwner(), &item);
    EXPECT_EQ(config->getParentName(), QByteArray("item"));
}

} // namespace
