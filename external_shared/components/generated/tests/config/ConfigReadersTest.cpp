// Tests of the generated configuration objects CaConfig<Type>.
//
// The table-driven part runs every module type against a store that serves
// a parameter set and records each call; the focused part checks the marking
// rules through configure() on representative types with their own member
// names, and a few round trips through the real store.

#include "ConfigReaderTypes.h"
#include "ConfigReaders.h"
#include "ReadersTestSupport.h"

#include <ConfigBase.h>
#include <OxData.h>
#include <OxTestSupport.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>

using namespace readerstest;

namespace {

// The two names belong together: kModule is the part of kChannel before the dot. The store tests
// expect module keys as "module7" plus suffix and the others as "module7.channel3" plus suffix, so
// change both or neither.
const QByteArray kChannel("module7.channel3");
const QByteArray kModule("module7");

// Maps each type name to an array of keys, where a key is itself an array with its suffix first. A
// file that cannot be opened or parsed gives an empty object, which the caller detects by
// asserting the number of types.
QJsonObject skeletonTypes()
{
    QFile f(QStringLiteral(OX_CONFIG_SKELETON));
    if (!f.open(QIODevice::ReadOnly)) {
        return QJsonObject();
    }
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Runs check once for every module type, in model order.
template <class Check>
void forEachType(Check check)
{
    // A failed ASSERT or a plain return inside check leaves only that one call, so the loop still
    // goes on to the remaining types. The trace adds the class name to each failure message.
    for (int i = 0; i < oxgen::configReaderTypeCount(); ++i) {
        const ConfigReaderType& t = oxgen::configReaderType(i);
        SCOPED_TRACE(t.className);
        check(t, *t.record);
    }
}

// Reads one flag of a changed or initialized set. Key -1 addresses the summary flag, 0 to keyCount
// - 1 the flag of that key.
bool flag(const ConfigRecordType& r, void* diff, int key)
{
    return *r.flagAddress(diff, key);
}

// Every key flag of a set equals want (and the summary equals summary).
void expectFlags(const ConfigRecordType& r, void* diff, bool want, bool summary, const char* what)
{
    EXPECT_EQ(flag(r, diff, -1), summary) << what << " summary";
    for (int k = 0; k < r.keyCount; ++k) {
        EXPECT_EQ(flag(r, diff, k), want) << what << " " << r.keys[k].suffix;
    }
}

// One object of a type, reading from a serving store under kChannel.
struct Fixture {
    const ConfigReaderType& type;
    const ConfigRecordType& record;
    // Member order matters here: object is declared after store and served, so it is destroyed
    // first and the store it was given outlives it.
    ServingStore store;
    ParamsHolder served;
    std::unique_ptr<ConfigBase> object;

    // The store serves the holder's memory itself, not a snapshot, so a test that alters
    // served.params afterwards sees the new values at the next configure(). Watching the object's
    // mutex lets the store note at each read whether it was free.
    explicit Fixture(const ConfigReaderType& t)
        : type(t), record(*t.record), served(*t.record), object(t.create())
    {
        object->setChannelFullName(&kChannel);
        object->setStore(&store);
        store.serve(record, served.params, kChannel);
        store.watched = type.mutex(object.get());
    }
    // These three return untyped addresses inside the object. They are usable only with the
    // functions of the matching record, such as flagAddress and keyAddress, and only while object
    // lives.
    void* params() { return type.params(object.get()); }
    void* changed() { return type.changed(object.get()); }
    void* initialized() { return type.initialized(object.get()); }
};

class ReadersTest : public ::testing::Test
{
protected:
    // Every configuration object takes the process-wide store, which lives
    // below this test's root and goes with it.
    void TearDown() override { delete oxdata::OxData::getInstance(false); }

    // Members are destroyed after TearDown has run, so the store is deleted while its root still
    // exists.
    oxtest::TestRoot root;
};

// ---- every type ---------------------------------------------------------------

TEST_F(ReadersTest, EveryClassIsRegisteredByItsNameInModelOrder)
{
    ASSERT_EQ(oxgen::configReaderTypeCount(), 79);
    EXPECT_EQ(oxgen::registerConfigReaders(), 79);
    QObject owner;
    // QMetaType::type answers 0 for an unregistered name, so starting at 0 makes the first
    // comparison reject that too. Strictly rising ids also rule out two classes sharing one.
    int previousId = 0;
    forEachType([&](const ConfigReaderType& t, const ConfigRecordType& r) {
        EXPECT_EQ(t.modelIndex, r.modelIndex);
        EXPECT_EQ(QString::fromLatin1(t.className), QStringLiteral("CaConfig") + QLatin1String(r.typeName));
        // The lookup takes the full class name as well as the bare type name, so "CaConfigFft" and
        // "Fft" must lead to the same table entry.
        EXPECT_EQ(oxgen::findConfigReaderType(QLatin1String(t.className)), &t);
        EXPECT_EQ(oxgen::findConfigReaderType(QLatin1String(r.typeName)), &t);

        const int id = QMetaType::type(t.className);
        EXPECT_EQ(id, oxgen::configReaderMetaTypeId(t.modelIndex));
        EXPECT_GT(id, previousId) << "registered out of model order";
        previousId = id;

        std::unique_ptr<ConfigBase> byName(
            ConfigBase::CreateConfigInstance(QLatin1String(t.className), nullptr, &owner, "ch", nullptr));
        ASSERT_NE(byName, nullptr);
        std::unique_ptr<ConfigBase> direct(t.create());
        // Both pointers are of the base type, so typeid on the dereferenced objects compares their
        // dynamic classes. This shows that the factory and the table build the same class.
        EXPECT_TRUE(typeid(*byName) == typeid(*direct));
        EXPECT_EQ(byName->getOwner(), &owner);
        EXPECT_EQ(byName->getParentName(), QByteArray("ch"));
        // The factory passes on owner and parent name but leaves the full channel name null. Such
        // an object needs setChannelFullName() before configure() or storeConfiguration(), which
        // otherwise abort.
        EXPECT_EQ(byName->getChannelFullName(), nullptr);
        EXPECT_EQ(byName->getStore(), oxdata::OxData::getInstance(false));
    });
    // Near misses must find nothing: the prefix without a type, the name of a parameter struct,
    // and a type name in the wrong case.
    EXPECT_EQ(oxgen::findConfigReaderType(QStringLiteral("CaConfig")), nullptr);
    EXPECT_EQ(oxgen::findConfigReaderType(QStringLiteral("CaConfigParamsFft")), nullptr);
    EXPECT_EQ(oxgen::findConfigReaderType(QStringLiteral("CaConfigfft")), nullptr);
}

TEST_F(ReadersTest, ConfigureReadsEveryKeyOnceInModelOrderOutsideTheLock)
{
    const QJsonObject skeleton = skeletonTypes();
    ASSERT_EQ(skeleton.size(), 79) << "skeleton " << OX_CONFIG_SKELETON;
    int total = 0;
    forEachType([&](const ConfigReaderType& t, const ConfigRecordType& r) {
        Fixture f(t);
        ASSERT_TRUE(t.configure(f.object.get()));
        const QJsonArray keys = skeleton.value(QLatin1String(r.typeName)).toArray();
        // These sizes are fatal checks because the loop below indexes reads and keys by k.
        // Together with the comparison at each position, an equal count proves that no key is read
        // twice or left out.
        ASSERT_EQ(int(f.store.reads.size()), keys.size());
        ASSERT_EQ(r.keyCount, keys.size());
        total += keys.size();
        for (int k = 0; k < r.keyCount; ++k) {
            const ServingStore::Read& read = f.store.reads[size_t(k)];
            const QString suffix = keys[k].toArray()[0].toString();
            // Reading uses the full channel name for module keys too. The split between module and
            // channel name applies only to storing.
            EXPECT_EQ(QString::fromLatin1(read.key), QString::fromLatin1(kChannel) + suffix);
            EXPECT_EQ(read.getter, ServingStore::getterFor(r.keys[k])) << suffix.toStdString();
            EXPECT_EQ(read.rows, r.keys[k].rows) << suffix.toStdString();
            EXPECT_EQ(read.cols, r.keys[k].cols) << suffix.toStdString();
            EXPECT_FALSE(read.logFailure) << suffix.toStdString();
            EXPECT_TRUE(read.mutexFree) << suffix.toStdString() << " read while the object's mutex was held";
        }
    });
    // The sum guards against a key vanishing from the skeleton and the table together, which the
    // comparison per type would not notice. A type that stops at a failed ASSERT before adding its
    // keys also leaves the sum short.
    EXPECT_EQ(total, 1411);
}

TEST_F(ReadersTest, ConfigureTakesOverAndMarksEveryChangedKey)
{
    forEachType([](const ConfigReaderType& t, const ConfigRecordType& r) {
        Fixture f(t);
        // The number selects a set of values. It has to move each key away from the default the
        // new object holds, since a key read back with its held value would not be marked.
        changeAll(r, f.served.params, 3);
        ASSERT_TRUE(t.configure(f.object.get()));
        for (int k = 0; k < r.keyCount; ++k) {
            EXPECT_TRUE(sameValue(r, f.params(), f.served.params, k)) << describe(r, f.params(), f.served.params, k);
        }
        expectFlags(r, f.changed(), true, true, "changed after the first read");
        expectFlags(r, f.initialized(), true, true, "initialized after the first read");

        // The same values again: nothing changed, the history stays.
        f.store.reads.clear();
        ASSERT_TRUE(t.configure(f.object.get()));
        EXPECT_EQ(int(f.store.reads.size()), r.keyCount);
        expectFlags(r, f.changed(), false, false, "changed after an equal read");
        expectFlags(r, f.initialized(), true, true, "initialized after an equal read");

        // One key changes: exactly its flag and the summary.
        const int last = r.keyCount - 1;
        // Changing the last key shows that the comparison runs to the end. With five keys, flags 0
        // to 3 must be false and flag 4 true, so the flags of the earlier reads must have been
        // cleared.
        changeKey(r, f.served.params, last, 11);
        ASSERT_TRUE(t.configure(f.object.get()));
        EXPECT_TRUE(flag(r, f.changed(), -1));
        for (int k = 0; k < r.keyCount; ++k) {
            EXPECT_EQ(flag(r, f.changed(), k), k == last) << r.keys[k].suffix;
        }
    });
}

TEST_F(ReadersTest, ConfigureAnswersTheAndOfAllReadsAndStillTakesOverTheRest)
{
    forEachType([](const ConfigReaderType& t, const ConfigRecordType& r) {
        // First, middle and last key: positions 0, 2 and 4 for five keys. A type with a single key
        // gets 0 three times, which merely repeats the case.
        const int positions[] = {0, r.keyCount / 2, r.keyCount - 1};
        for (int failed : positions) {
            Fixture f(t);
            // Held values of an earlier read, so that "kept" differs from the default.
            changeAll(r, f.served.params, 4);
            ASSERT_TRUE(t.configure(f.object.get()));
            // The old values need their own copy because the next changeAll overwrites
            // served.params in place, and the failed key must be compared with what the object
            // held before.
            ParamsHolder before(r);
            r.copyParams(before.params, f.served.params);
            changeAll(r, f.served.params, 5);
            f.store.reads.clear();
            f.store.failing = {failed};
            EXPECT_FALSE(t.configure(f.object.get())) << "failed key " << r.keys[failed].suffix;
            EXPECT_EQ(int(f.store.reads.size()), r.keyCount) << "a failed read ended the reading";
            for (int k = 0; k < r.keyCount; ++k) {
                // The failed key must keep the value of the earlier read, and the keys before and
                // after it must take the new one. With key 2 of five failing, only key 2 is
                // compared with before.
                void* want = k == failed ? before.params : f.served.params;
                EXPECT_TRUE(sameValue(r, f.params(), want, k)) << describe(r, f.params(), want, k);
                EXPECT_EQ(flag(r, f.changed(), k), k != failed) << r.keys[k].suffix;
            }
            // With a single key, the failed read is the only one, so nothing changed and the
            // summary stays false. With more keys, the successful reads set it.
            EXPECT_EQ(flag(r, f.changed(), -1), r.keyCount > 1);
        }
    });
}

TEST_F(ReadersTest, StoreConfigurationWritesModuleKeysUnderTheModuleName)
{
    const QByteArray noDot("standalone");
    forEachType([&](const ConfigReaderType& t, const ConfigRecordType& r) {
        // One name with a dot and one without. For "standalone" there is no module part to split
        // off, so module keys and channel keys are both expected under the full name.
        for (const QByteArray* name : {&kChannel, &noDot}) {
            Fixture f(t);
            changeAll(r, f.served.params, 7);
            // The constructor served the values under kChannel. They must be served again under
            // the name in use before configure() runs, or the reads for "standalone" would not
            // find them.
            f.store.serve(r, f.served.params, *name);
            f.object->setChannelFullName(name);
            ASSERT_TRUE(t.configure(f.object.get()));
            t.storeConfiguration(f.object.get());
            ASSERT_EQ(int(f.store.writes.size()), r.keyCount);
            const QByteArray module = name->contains('.') ? kModule : *name;
            for (int k = 0; k < r.keyCount; ++k) {
                const oxgen::ConfigKeyInfo& key = r.keys[k];
                const ServingStore::Write& w = f.store.writes[size_t(k)];
                EXPECT_EQ(w.key, (key.storeUnderModule ? module : *name) + key.suffix);
                const void* held = r.keyAddress(f.params(), k);
                // Nonzero rows mark a matrix key, which is written in one piece with its
                // dimensions. Zero rows mean a single value, which is written as a QVariant and
                // checked in the switch below.
                if (key.rows != 0) {
                    EXPECT_EQ(w.rows, key.rows) << key.suffix;
                    EXPECT_EQ(w.cols, key.cols) << key.suffix;
                    // Texts are compared one by one because the bytes of a QString are a handle
                    // and not its characters. The other kinds are compared as raw memory, so 160
                    // floats compare as 640 bytes and even the sign of a zero counts.
                    if (key.kind == ConfigKeyKind::Text) {
                        ASSERT_EQ(w.texts.size(), elementCount(key)) << key.suffix;
                        for (int e = 0; e < elementCount(key); ++e) {
                            EXPECT_EQ(w.texts[e], static_cast<const QString*>(held)[e]) << key.suffix;
                        }
                    } else {
                        EXPECT_EQ(w.bytes, QByteArray(static_cast<const char*>(held),
                                                      int(oxgen::elementSize(key.kind)) * elementCount(key)))
                            << key.suffix;
                    }
                    continue;
                }
                // The stored type is checked besides the value because QVariant converts freely: a
                // string "5" also answers 5 to toInt(), so comparing values alone would let a
                // wrong type pass.
                switch (key.kind) {
                case ConfigKeyKind::Text:
                case ConfigKeyKind::Input:
                    EXPECT_EQ(w.value.userType(), int(QMetaType::QString)) << key.suffix;
                    EXPECT_TRUE(w.value.toString() == *static_cast<const QString*>(held)) << key.suffix;
                    break;
                case ConfigKeyKind::Float:
                    EXPECT_EQ(w.value.userType(), int(QMetaType::Float)) << key.suffix;
                    EXPECT_EQ(w.value.toFloat(), *static_cast<const float*>(held)) << key.suffix;
                    break;
                case ConfigKeyKind::Unsigned:
                    EXPECT_EQ(w.value.userType(), int(QMetaType::UInt)) << key.suffix;
                    EXPECT_EQ(w.value.toUInt(), *static_cast<const quint32*>(held)) << key.suffix;
                    break;
                case ConfigKeyKind::Bool:
                    EXPECT_EQ(w.value.userType(), int(QMetaType::Bool)) << key.suffix;
                    EXPECT_EQ(w.value.toBool(), *static_cast<const bool*>(held)) << key.suffix;
                    break;
                case ConfigKeyKind::Int:
                    EXPECT_EQ(w.value.userType(), int(QMetaType::Int)) << key.suffix;
                    EXPECT_EQ(w.value.toInt(), *static_cast<const qint32*>(held)) << key.suffix;
                    break;
                }
            }
        }
    });
}

// The module's own settings under the module name: all of them, or the
// changed ones, each only when the store holds another value there.
TEST_F(ReadersTest, StoreModuleConfigurationWritesTheModuleKeysTheStoreDoesNotHold)
{
    int typesWithModuleKeys = 0;
    forEachType([&](const ConfigReaderType& t, const ConfigRecordType& r) {
        std::vector<int> moduleKeys;
        for (int k = 0; k < r.keyCount; ++k) {
            if (r.keys[k].storeUnderModule) {
                moduleKeys.push_back(k);
            }
        }
        // Counted before the early return below, so types without module keys are still looked at
        // and the final total covers the whole table.
        typesWithModuleKeys += moduleKeys.empty() ? 0 : 1;
        Fixture f(t);
        // Makes the store answer reads from what was written to it. Without this, the second call
        // could not find the module values and would write them again.
        f.store.serveWrites = true;
        changeAll(r, f.served.params, 3);
        ASSERT_TRUE(t.configure(f.object.get()));
        // Lists the keys written since the last clear, in writing order. It captures the fixture
        // by reference, so each call sees the current writes.
        auto keys = [&f]() {
            std::vector<QByteArray> v;
            for (const ServingStore::Write& w : f.store.writes) {
                v.push_back(w.key);
            }
            return v;
        };
        std::vector<QByteArray> want;
        for (int k : moduleKeys) {
            want.push_back(kModule + r.keys[k].suffix);
        }
        // The values are served under the channel name only, so the store holds nothing under the
        // module name yet and each module key is written. The result is the number of keys
        // written.
        EXPECT_EQ(t.storeModuleConfiguration(f.object.get(), false), int(moduleKeys.size()));
        EXPECT_EQ(keys(), want);
        EXPECT_EQ(t.storeModuleConfiguration(f.object.get(), false), 0) << "the store holds them now";
        EXPECT_EQ(keys(), want);
        if (moduleKeys.empty()) {
            return;
        }
        // Gone from the module name but unchanged in the channel: writing
        // the changed ones leaves it alone, writing all restores it.
        f.store.writes.clear();
        // Reading equal values again clears the changed flags, which is what makes the call
        // limited to changed keys return 0 although the module values are gone.
        ASSERT_TRUE(t.configure(f.object.get()));
        EXPECT_EQ(t.storeModuleConfiguration(f.object.get(), true), 0);
        EXPECT_EQ(t.storeModuleConfiguration(f.object.get(), false), int(moduleKeys.size()));
        changeKey(r, f.served.params, moduleKeys.front(), 8);
        ASSERT_TRUE(t.configure(f.object.get()));
        // Dropping the writes again removes all module values from the store, so only the changed
        // flag can narrow the next call down to one key.
        f.store.writes.clear();
        EXPECT_EQ(t.storeModuleConfiguration(f.object.get(), true), 1);
        EXPECT_EQ(keys(), std::vector<QByteArray> {kModule + r.keys[moduleKeys.front()].suffix});
    });
    // The other types have no key stored under the module name and return early above.
    EXPECT_EQ(typesWithModuleKeys, 50);
}

TEST_F(ReadersTest, ACopyHasTheValuesAndChangedFlagsButNoHistoryAndNoName)
{
    QObject owner;
    forEachType([&](const ConfigReaderType& t, const ConfigRecordType& r) {
        Fixture f(t);
        changeAll(r, f.served.params, 9);
        // Gives the source an owner and a parent name. Without them, the checks that a copy has
        // neither would pass even if the copy took them over.
        f.object->initInterface(&owner, "channel3", nullptr);
        ASSERT_TRUE(t.configure(f.object.get()));
        // A consumed flag shows that the flags are copied, not recomputed.
        *r.flagAddress(f.changed(), 0) = false;

        const int id = oxgen::configReaderMetaTypeId(t.modelIndex);
        // The registry works on the complete object; with single inheritance
        // its address is also that of the ConfigBase part.
        void* byMetaType = QMetaType::create(id, dynamic_cast<void*>(f.object.get()));
        ASSERT_NE(byMetaType, nullptr);
        // Both objects go into owners before the loop, so a fatal check on the first copy still
        // frees the second.
        std::unique_ptr<ConfigBase> copies[] = {std::unique_ptr<ConfigBase>(t.copy(f.object.get())),
                                                std::unique_ptr<ConfigBase>(static_cast<ConfigBase*>(byMetaType))};
        for (std::unique_ptr<ConfigBase>& copy : copies) {
            ASSERT_TRUE(typeid(*copy) == typeid(*f.object));
            for (int k = 0; k < r.keyCount; ++k) {
                EXPECT_TRUE(sameValue(r, t.params(copy.get()), f.params(), k))
                    << describe(r, t.params(copy.get()), f.params(), k);
                EXPECT_EQ(flag(r, t.changed(copy.get()), k), flag(r, f.changed(), k)) << r.keys[k].suffix;
            }
            // The summary stays true although the flag of key 0 was cleared by hand. Even for a
            // type with one key it must be copied as it stands and not derived from the key flags.
            EXPECT_TRUE(flag(r, t.changed(copy.get()), -1));
            expectFlags(r, t.initialized(copy.get()), false, false, "initialized of the copy");
            EXPECT_EQ(copy->getChannelFullName(), nullptr);
            EXPECT_EQ(copy->getOwner(), nullptr);
            EXPECT_TRUE(copy->getParentName().isEmpty());
            // The copy must have a mutex of its own. With tryLock, a mutex left locked fails the
            // test instead of hanging it, and it is released again before the copy is destroyed.
            QMutex* mutex = t.mutex(copy.get());
            EXPECT_NE(mutex, t.mutex(f.object.get()));
            ASSERT_TRUE(mutex->tryLock());
            mutex->unlock();
        }
        ASSERT_TRUE(t.mutex(f.object.get())->tryLock()) << "the copy left the source locked";
        t.mutex(f.object.get())->unlock();
    });
}

TEST_F(ReadersTest, CopyInitializedAfterTheFirstConfigureMarksTheRest)
{
    forEachType([](const ConfigReaderType& t, const ConfigRecordType& r) {
        Fixture f(t);
        // Only key 0 differs from the defaults, so the first read marks it alone. With three keys,
        // initialized is then 1 0 0. After the flag is consumed, copyInitialized() must turn
        // changed from 0 0 0 into 0 1 1, leaving out the key already reported.
        changeKey(r, f.served.params, 0, 1);
        ASSERT_TRUE(t.configure(f.object.get()));
        // The channel base consumed the first key's change (an input, where the type has one).
        *r.flagAddress(f.changed(), 0) = false;
        t.copyInitialized(f.object.get());
        EXPECT_TRUE(flag(r, f.changed(), -1));
        EXPECT_FALSE(flag(r, f.changed(), 0));
        for (int k = 1; k < r.keyCount; ++k) {
            EXPECT_TRUE(flag(r, f.changed(), k)) << r.keys[k].suffix;
        }
        // mInitialized holds only what a read changed.
        for (int k = 0; k < r.keyCount; ++k) {
            EXPECT_EQ(flag(r, f.initialized(), k), k == 0) << r.keys[k].suffix;
        }
    });
}

// ---- marking rules through configure() -----------------------------------------

template <class Config>
struct Typed {
    Config config;
    ServingStore store;
    decltype(Config::mParams)* served;
    ParamsHolder holder;

    explicit Typed(const char* typeName)
        : holder(*oxgen::findConfigRecordType(QLatin1String(typeName)))
    {
        // A typed view of the memory holder owns, which is also what the store serves. The cast is
        // not checked, so typeName must be the record of Config, as in Typed<CaConfigTemp> with
        // "Temp".
        served = static_cast<decltype(served)>(holder.params);
        config.setChannelFullName(&kChannel);
        config.setStore(&store);
        store.serve(*holder.type, holder.params, kChannel);
    }
};

TEST_F(ReadersTest, FloatKeysCompareAsIeeeValuesAndArraysByteByByte)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A single float is compared by value: 0.0 equals -0.0, and NaN differs even from itself. An
    // array is compared by its bits, which reverses both answers. The last case moves 2.5 to the
    // next float above it, so no tolerance is allowed.
    const struct {
        float held;
        float read;
        bool scalarDiffers;
        bool arrayDiffers;
    } cases[] = {
        {0.0f, -0.0f, false, true},
        {-0.0f, 0.0f, false, true},
        {nan, nan, true, false},
        {1.0f, nan, true, true},
        {2.5f, 2.5f, false, false},
        {2.5f, 2.5000002f, true, true},
    };
    for (const auto& c : cases) {
        Typed<CaConfigTemp> temp("Temp");
        temp.config.mParams.lineResistance = c.held;
        temp.served->lineResistance = c.read;
        ASSERT_TRUE(temp.config.configure());
        EXPECT_EQ(temp.config.mChanged.lineResistance, c.scalarDiffers) << c.held << " -> " << c.read;
        EXPECT_EQ(temp.config.mChanged.mSummary, c.scalarDiffers);
        // A NaN that keeps arriving is marked every time.
        ASSERT_TRUE(temp.config.configure());
        EXPECT_EQ(temp.config.mChanged.lineResistance, std::isnan(c.read)) << c.held << " -> " << c.read;

        Typed<CaConfigAdcReader> adc("AdcReader");
        // This is element 7 * 20 + 19 = 159, the last of 160, so a comparison that stopped early
        // would miss it.
        adc.config.mParams.adjustGain[7][19] = c.held;
        adc.served->adjustGain[7][19] = c.read;
        ASSERT_TRUE(adc.config.configure());
        EXPECT_EQ(adc.config.mChanged.adjustGain, c.arrayDiffers) << c.held << " -> " << c.read;
        EXPECT_FALSE(adc.config.mChanged.adjustOffset);
    }
}

TEST_F(ReadersTest, TextsCompareByContentWithNullEqualToEmpty)
{
    // QString treats a null and an empty string as equal, and its comparison is case-sensitive.
    // The cases hold for a single text and for an element of a text array alike.
    const struct {
        QString held;
        QString read;
        bool differs;
    } cases[] = {
        {QString(), QStringLiteral(""), false},
        {QStringLiteral(""), QString(), false},
        {QStringLiteral("Europe/Berlin"), QStringLiteral("Europe/Berlin"), false},
        {QStringLiteral("Europe/Berlin"), QStringLiteral("europe/berlin"), true},
        {QString(), QStringLiteral("UTC"), true},
    };
    for (const auto& c : cases) {
        Typed<CaConfigRtc> rtc("Rtc");
        rtc.config.mParams.TimeZoneInfo = c.held;
        rtc.served->TimeZoneInfo = c.read;
        ASSERT_TRUE(rtc.config.configure());
        EXPECT_EQ(rtc.config.mChanged.TimeZoneInfo, c.differs) << c.held.toStdString() << " -> " << c.read.toStdString();
        EXPECT_FALSE(rtc.config.mChanged.ntpd_config);

        Typed<CaConfigLoggerQualityEvent> logger("LoggerQualityEvent");
        logger.config.mParams.rmsLoggers[10][0] = c.held;
        logger.served->rmsLoggers[10][0] = c.read;
        ASSERT_TRUE(logger.config.configure());
        EXPECT_EQ(logger.config.mChanged.rmsLoggers, c.differs);
        EXPECT_FALSE(logger.config.mChanged.sampleLoggers);
    }
}

TEST_F(ReadersTest, CompanionWordsAreNeitherComparedNorCopied)
{
    Typed<CaConfigErrors> errors("Errors");
    // A value other than 0 makes an overwrite visible. The word must survive both an equal read
    // and a read that changes the text beside it, while a copied object starts again at 0.
    errors.config.mParams.resetcount_config_word = 7;
    ASSERT_TRUE(errors.config.configure());
    EXPECT_FALSE(errors.config.mChanged.resetcount_config);
    EXPECT_EQ(errors.config.mParams.resetcount_config_word, 7u) << "the read overwrote the companion word";

    errors.served->resetcount_config = QStringLiteral("errors.errors.reset");
    ASSERT_TRUE(errors.config.configure());
    EXPECT_TRUE(errors.config.mChanged.resetcount_config);
    EXPECT_EQ(errors.config.mParams.resetcount_config, QStringLiteral("errors.errors.reset"));
    EXPECT_EQ(errors.config.mParams.resetcount_config_word, 7u);

    CaConfigErrors copy(errors.config);
    EXPECT_EQ(copy.mParams.resetcount_config, QStringLiteral("errors.errors.reset"));
    EXPECT_EQ(copy.mParams.resetcount_config_word, 0u);
}

TEST_F(ReadersTest, SpotDefaultsOfAFreshObject)
{
    QObject owner;
    auto create = [&](const char* name) {
        return std::unique_ptr<ConfigBase>(
            ConfigBase::CreateConfigInstance(QLatin1String(name), nullptr, &owner, "", nullptr));
    };
    std::unique_ptr<ConfigBase> adcObject = create("CaConfigAdcReader");
    ASSERT_NE(adcObject, nullptr);
    // A reference into adcObject, which must therefore stay alive to the end of the checks. The
    // cast to a reference throws if the factory built another class.
    const auto& adc = dynamic_cast<CaConfigAdcReader&>(*adcObject).mParams;
    static_assert(sizeof adc.adjustGain == 160 * sizeof(float), "adjustGain holds 160 elements");
    const struct {
        const char* name;
        const float* first;
        size_t count;
    } arrays[] = {
        {"adjustGain", &adc.adjustGain[0][0], sizeof adc.adjustGain / sizeof(float)},
        {"adjustOffset", &adc.adjustOffset[0][0], sizeof adc.adjustOffset / sizeof(float)},
        {"adjustCosPhi", &adc.adjustCosPhi[0][0], sizeof adc.adjustCosPhi / sizeof(float)},
        {"adjustSinPhi", &adc.adjustSinPhi[0][0], sizeof adc.adjustSinPhi / sizeof(float)},
        {"adjustPoint", &adc.adjustPoint[0][0], sizeof adc.adjustPoint / sizeof(float)},
    };
    for (const auto& a : arrays) {
        for (size_t i = 0; i < a.count; ++i) {
            quint32 bits;
            // The bits are compared because -0.0 == 0.0 holds for floats. A negative zero has its
            // sign bit set and would fail here, which matters because arrays are compared byte by
            // byte when read.
            std::memcpy(&bits, a.first + i, sizeof bits);
            EXPECT_EQ(bits, 0u) << a.name << " element " << i << " is not +0.0";
        }
    }
    for (const auto& row : adc.adjustNumberOfPoints) {
        EXPECT_EQ(row[0], 0);
    }

    std::unique_ptr<ConfigBase> triggerObject = create("CaConfigTriggerRms");
    ASSERT_NE(triggerObject, nullptr);
    const auto& trigger = dynamic_cast<CaConfigTriggerRms&>(*triggerObject).mParams;
    EXPECT_EQ(trigger.pretrigRms, 100u);
    EXPECT_EQ(trigger.factorSamples, 18000u);
    EXPECT_EQ(trigger.pretrigSamples, 1800u);
    EXPECT_EQ(trigger.maxRmsItems, 18000u);
    EXPECT_EQ(trigger.maxSampleItems, 3600u);

    std::unique_ptr<ConfigBase> displayObject = create("CaConfigDisplay");
    ASSERT_NE(displayObject, nullptr);
    EXPECT_EQ(dynamic_cast<CaConfigDisplay&>(*displayObject).mParams.Date, QStringLiteral("2015-04-17"));
}

TEST_F(ReadersTest, TheStartUpUserRoleTableHoldsTheFourRolesInOrder)
{
    const QList<QByteArray> want = {"admin", "anonymous", "localgui", "system"};
    EXPECT_EQ(oxgen::configReaderUserRoles(), want);
}

// ---- through the real store -----------------------------------------------------

// Writes an object's values to the store and reads them into a new object.
using RoundTripTest = ReadersTest;

TEST_F(RoundTripTest, StoredValuesReadBackUnchanged)
{
    // A channel name without a dot: every key is written where it is read.
    const QByteArray name("roundtrip");
    for (const char* typeName : {"VtqConcatenator", "AdcReader", "LoggerQualityEvent", "Ethernet", "PROFINET"}) {
        SCOPED_TRACE(typeName);
        const ConfigReaderType& t = *oxgen::findConfigReaderType(QLatin1String(typeName));
        const ConfigRecordType& r = *t.record;
        // No setStore() here, so both objects use the process-wide store below the test's root,
        // and the values pass from source to target only through it.
        std::unique_ptr<ConfigBase> source(t.create());
        source->setChannelFullName(&name);
        // The values must differ from the defaults. Otherwise a target that read nothing would
        // still match the source.
        changeAll(r, t.params(source.get()), 13);
        t.storeConfiguration(source.get());

        std::unique_ptr<ConfigBase> target(t.create());
        target->setChannelFullName(&name);
        EXPECT_TRUE(t.configure(target.get()));
        for (int k = 0; k < r.keyCount; ++k) {
            EXPECT_TRUE(sameValue(r, t.params(target.get()), t.params(source.get()), k))
                << describe(r, t.params(target.get()), t.params(source.get()), k);
        }
    }
}

TEST_F(RoundTripTest, UnsignedValuesAboveTheSignedRangeSurviveTheStore)
{
    const QByteArray name("sys.profinet");
    // The smallest and largest values and the two around the signed limit: 2147483647 still fits a
    // signed 32-bit integer, 2147483648 does not.
    const quint32 values[] = {0u, 2147483647u, 2147483648u, 4294967295u};
    for (quint32 value : values) {
        CaConfigPROFINET source;
        source.setChannelFullName(&name);
        source.mParams.slotNumber = value;
        source.storeConfiguration();
        CaConfigPROFINET target;
        target.setChannelFullName(&name);
        // Flipping the lowest bit gives the target a different start value, such as 1 for 0, so
        // the final comparison can hold only if configure() really read the stored one.
        target.mParams.slotNumber = value ^ 1u;
        EXPECT_TRUE(target.configure());
        EXPECT_EQ(target.mParams.slotNumber, value);
    }
}

TEST_F(RoundTripTest, SecretsNeverReachTheLog)
{
    // Must exist before the first store or read, so that messages from both directions are
    // captured.
    oxtest::LogCapture log;
    const QByteArray name("networking.lan");
    const QString marker = QStringLiteral("s3cr3t-marker");
    CaConfigEthernet ethernet;
    ethernet.setChannelFullName(&name);
    ethernet.mParams.WLAN_PSK = marker;
    ethernet.mParams.RadiusSecret = marker;
    ethernet.mParams.SNMP_AuthPwd = marker;
    ethernet.mParams.SNMP_PrivPwd = marker;
    ethernet.storeConfiguration();
    // The result is ignored on purpose: only what reaches the log counts in this test.
    ethernet.configure();
    CaConfigBasicSecurity security;
    security.setChannelFullName(&name);
    security.mParams.adminPw = marker;
    security.storeConfiguration();
    security.configure();
    EXPECT_EQ(log.count(marker.toStdString()), 0) << "a secret was logged";
    const ConfigRecordType& r = *oxgen::findConfigRecordType(QStringLiteral("BasicSecurity"));
    // An empty log does not cover the text form of a value, so the text produced for key 0 is
    // checked directly.
    EXPECT_FALSE(oxgen::configValueText(r, &security.mParams, 0).contains(marker));
}

// ---- preconditions ----------------------------------------------------------------

TEST(ReadersDeathTest, ConfigureAndStoreNeedAChannelName)
{
    // These tests have no fixture class, so they need a root of their own for the process-wide
    // store. EXPECT_DEATH runs its statement in a child process and matches the assertion text
    // there, so the abort does not end the test run.
    oxtest::TestRoot root;
    EXPECT_DEATH(CaConfigRtc().configure(), "mChannelFullName != nullptr");
    EXPECT_DEATH(CaConfigRtc().storeConfiguration(), "mChannelFullName != nullptr");
}

TEST(ReadersDeathTest, TheTableRefusesAnObjectOfAnotherClass)
{
    oxtest::TestRoot root;
    // The expected text shows how the entry refuses a foreign object: given an Rtc object, the Fft
    // entry ends up with a null config and aborts before using it.
    EXPECT_DEATH(
        {
            CaConfigRtc rtc;
            oxgen::findConfigReaderType(QStringLiteral("Fft"))->configure(&rtc);
        },
        "config != nullptr");
    // Valid indexes run from 0 to 78, so 79 is the first one past the end.
    EXPECT_DEATH(oxgen::configReaderType(79), "modelIndex >= 0 && modelIndex < 79");
}

} // namespace
