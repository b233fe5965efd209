// Six generated channel bases against a description written by hand from
// their families' port tables (fixtures/channel-base-families.txt), not from
// the model the generator reads: meta-object, object name, hooks and their
// records, process-image ports and the records initialize() sends. The
// subclasses below override exactly the hooks of the description; being
// final and instantiated, they compile only when the generated hooks have
// these signatures and no other pure hook exists.

#include "FramTestSupport.h"
#include "MockCoreSystem.h"
#include "ReadersTestSupport.h"

#include <ChannelBaseAnalogOutput.h>
#include <ChannelBaseConst.h>
#include <ChannelBaseFft.h>
#include <ChannelBaseQuadMeter3.h>
#include <ChannelBaseSystemInfo.h>
#include <ChannelBaseTriggerContainer.h>
#include <OxTestSupport.h>
#include <Rms1_2Xtq.h>
#include <Xtq.h>

#include <QFile>
#include <QMetaMethod>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::_;
using ::testing::NiceMock;

// ---- the description --------------------------------------------------

struct SlotRow {
    std::string signature;
    std::string hook;       // its name
    int containers = 0;     // XtqContainer& parameters of the hook
    bool empty = false;
    bool image = false;
    std::vector<std::pair<std::string, int>> emits; // signal name, values
};

struct TypeRow {
    std::string name;
    std::string objectName;
    bool persistent = false;
    bool configured = true;
    std::vector<std::string> bases;
    std::vector<std::string> signalList; // signatures
    std::vector<SlotRow> slotList;
    std::vector<std::string> restore;    // signal names
};

std::vector<std::string> splitAt(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    return parts;
}

std::map<std::string, TypeRow> readDescription()
{
    std::map<std::string, TypeRow> types;
    QFile f(QStringLiteral(OX_CHANNEL_FAMILIES));
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << OX_CHANNEL_FAMILIES;
        return types;
    }
    TypeRow* current = nullptr;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const std::string line = raw.toStdString();
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "type") {
            TypeRow t;
            words >> t.name >> t.objectName;
            std::string w;
            while (words >> w) {
                if (w == "persistent") {
                    t.persistent = true;
                } else if (w == "noconfig") {
                    t.configured = false;
                } else if (w == "bases") {
                    words >> w;
                    t.bases = splitAt(w, ',');
                }
            }
            current = &(types[t.name] = t);
        } else if (current == nullptr) {
            ADD_FAILURE() << "line before the first type: " << line;
        } else if (what == "signal") {
            std::string sig;
            words >> sig;
            current->signalList.push_back(sig);
        } else if (what == "restore") {
            std::string list;
            words >> list;
            current->restore = splitAt(list, ',');
        } else if (what == "slot") {
            SlotRow s;
            words >> s.signature;
            // The hook runs to its closing parenthesis; the flags follow.
            std::string rest;
            std::getline(words, rest);
            const size_t close = rest.rfind(')');
            const std::string hook = rest.substr(rest.find_first_not_of(' '), close + 1 - rest.find_first_not_of(' '));
            s.hook = hook.substr(0, hook.find('('));
            const size_t times = hook.find("XtqContainer& x");
            if (times != std::string::npos) {
                s.containers = std::stoi(hook.substr(times + 15));
            } else {
                size_t at = 0;
                while ((at = hook.find("XtqContainer&", at)) != std::string::npos) {
                    ++s.containers;
                    ++at;
                }
            }
            std::istringstream flags(rest.substr(close + 1));
            std::string w;
            while (flags >> w) {
                if (w == "empty") {
                    s.empty = true;
                } else if (w == "image") {
                    s.image = true;
                } else if (w == "emits") {
                    flags >> w;
                    for (const std::string& e : splitAt(w, ',')) {
                        const size_t eq = e.find('=');
                        s.emits.emplace_back(e.substr(0, eq), std::stoi(e.substr(eq + 1)));
                    }
                }
            }
            current->slotList.push_back(s);
        } else {
            ADD_FAILURE() << "unknown line: " << line;
        }
    }
    return types;
}

const std::map<std::string, TypeRow>& description()
{
    static const std::map<std::string, TypeRow> d = readDescription();
    return d;
}

// ---- the hand-written subclasses -----------------------------------------

// What the hooks saw, shared by all subclasses.
struct HookLog {
    std::vector<std::string> calls;
    std::vector<std::vector<int>> values; // value counts of each call's containers
    bool send = false;                    // the hooks mark every container

    void note(const char* hook, std::initializer_list<XtqContainer*> containers = {})
    {
        calls.push_back(hook);
        std::vector<int> counts;
        for (XtqContainer* c : containers) {
            counts.push_back(c->getXtq() ? int(c->getXtq()->getNumberOfValues()) : -1);
            c->mSend = send;
        }
        values.push_back(counts);
    }
};

using FloatIn = XtqInput<float, Quality>;
using BoolIn = XtqInput<bool, Quality>;
using UIntIn = XtqInput<unsigned int, Quality>;
using DoubleIn = XtqInput<double, Quality>;
using EventIn = XtqInput<EtqFake, Quality>;

class HandAnalogOutput final : public ChannelBaseAnalogOutput
{
public:
    explicit HandAnalogOutput(HookLog* log) : ChannelBaseAnalogOutput(nullptr), mLog(log) {}
    void calculateMeasuredvalue(const FloatIn&) override { mLog->note("calculateMeasuredvalue"); }
    void calculateRemoteinput(const FloatIn&) override { mLog->note("calculateRemoteinput"); }
    void calculateSimulation(const BoolIn&) override { mLog->note("calculateSimulation"); }

private:
    HookLog* mLog;
};

class HandSystemInfo final : public ChannelBaseSystemInfo
{
public:
    explicit HandSystemInfo(HookLog* log) : ChannelBaseSystemInfo(nullptr), mLog(log) {}
    void calculateErrcnt(const UIntIn&) override { mLog->note("calculateErrcnt"); }
    void calculateTick(const EventIn&) override { mLog->note("calculateTick"); }

private:
    HookLog* mLog;
};

class HandQuadMeter3 final : public ChannelBaseQuadMeter3
{
public:
    explicit HandQuadMeter3(HookLog* log) : ChannelBaseQuadMeter3(nullptr), mLog(log) {}
    void calculateSource(const FloatIn&) override { mLog->note("calculateSource"); }
    void calculateSelective_reset(const UIntIn&) override { mLog->note("calculateSelective_reset"); }
    void calculateSetht1(const DoubleIn&) override { mLog->note("calculateSetht1"); }
    void calculateSetht2(const DoubleIn&) override { mLog->note("calculateSetht2"); }
    void calculateSetht3(const DoubleIn&) override { mLog->note("calculateSetht3"); }
    void calculateSetht4(const DoubleIn&) override { mLog->note("calculateSetht4"); }

private:
    HookLog* mLog;
};

class HandTriggerContainer final : public ChannelBaseTriggerContainer
{
public:
    explicit HandTriggerContainer(HookLog* log) : ChannelBaseTriggerContainer(nullptr), mLog(log) {}
    void calculateTrigger(const Rms1_2Xtq&) override { mLog->note("calculateTrigger"); }

private:
    HookLog* mLog;
};

class HandFft final : public ChannelBaseFft
{
public:
    explicit HandFft(HookLog* log) : ChannelBaseFft(nullptr), mLog(log) {}
    void calculateTrigger(const UIntIn&, XtqContainer& c0, XtqContainer& c1, XtqContainer& c2, XtqContainer& c3,
                          XtqContainer& c4, XtqContainer& c5, XtqContainer& c6, XtqContainer& c7, XtqContainer& c8,
                          XtqContainer& c9, XtqContainer& c10, XtqContainer& c11, XtqContainer& c12,
                          XtqContainer& c13, XtqContainer& c14, XtqContainer& c15, XtqContainer& c16,
                          XtqContainer& c17, XtqContainer& c18, XtqContainer& c19, XtqContainer& c20,
                          XtqContainer& c21, XtqContainer& c22, XtqContainer& c23, XtqContainer& c24,
                          XtqContainer& c25, XtqContainer& c26, XtqContainer& c27, XtqContainer& c28,
                          XtqContainer& c29, XtqContainer& c30, XtqContainer& c31, XtqContainer& c32,
                          XtqContainer& c33, XtqContainer& c34, XtqContainer& c35, XtqContainer& c36) override
    {
        mLog->note("calculateTrigger",
                   {&c0,  &c1,  &c2,  &c3,  &c4,  &c5,  &c6,  &c7,  &c8,  &c9,  &c10, &c11, &c12,
                    &c13, &c14, &c15, &c16, &c17, &c18, &c19, &c20, &c21, &c22, &c23, &c24, &c25,
                    &c26, &c27, &c28, &c29, &c30, &c31, &c32, &c33, &c34, &c35, &c36});
    }
    void calculateMaxreset(const EventIn&) override { mLog->note("calculateMaxreset"); }
    void calculateInterface_changed(const UIntIn&) override { mLog->note("calculateInterface_changed"); }
    void calculateCurrentModule(const UIntIn&) override { mLog->note("calculateCurrentModule"); }

private:
    HookLog* mLog;
};

// Leaves out the hook the description marks empty: compiles only when that
// hook is no pure one.
class HandFftWithDefaults final : public ChannelBaseFft
{
public:
    HandFftWithDefaults() : ChannelBaseFft(nullptr) {}
    void calculateTrigger(const UIntIn&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&,
                          XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&,
                          XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&,
                          XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&,
                          XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&,
                          XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&, XtqContainer&,
                          XtqContainer&, XtqContainer&) override
    {
    }
    void calculateMaxreset(const EventIn&) override {}
    void calculateCurrentModule(const UIntIn&) override {}
};

class HandConst final : public ChannelBaseConst
{
public:
    explicit HandConst(HookLog*) : ChannelBaseConst(nullptr) {}
};

// Each type: its subclass and, where it has one, its configuration objects
// and the model index of its configuration.
struct Maker {
    std::function<Channel*(HookLog*)> create;
    std::function<ConfigBase*(Channel*)> active;
    std::function<ConfigBase*(Channel*)> receiving;
};

template <typename Hand>
Maker makerOf()
{
    Maker m;
    m.create = [](HookLog* log) -> Channel* { return new Hand(log); };
    m.active = [](Channel* c) -> ConfigBase* { return &static_cast<Hand*>(c)->mActiveConfig; };
    m.receiving = [](Channel* c) -> ConfigBase* { return &static_cast<Hand*>(c)->mReceivingConfig; };
    return m;
}

const std::map<std::string, Maker>& makers()
{
    static const std::map<std::string, Maker> m = [] {
        std::map<std::string, Maker> t;
        t["AnalogOutput"] = makerOf<HandAnalogOutput>();
        t["SystemInfo"] = makerOf<HandSystemInfo>();
        t["QuadMeter3"] = makerOf<HandQuadMeter3>();
        t["TriggerContainer"] = makerOf<HandTriggerContainer>();
        t["Fft"] = makerOf<HandFft>();
        Maker c;
        c.create = [](HookLog* log) -> Channel* { return new HandConst(log); };
        t["Const"] = c;
        return t;
    }();
    return m;
}

// A record of the slot's pointer type, and the argument that carries it.
struct Delivery {
    QByteArray typeName;
    std::shared_ptr<void> keep;
    void* arg = nullptr;
    BtqPointer btq;
    ItqPointer itq;
    VtqPointer vtq;
    DtqPointer dtq;
    EtqPointer etq;
    Rms1_2XtqPointer rms12;
};

void prepare(const std::string& signature, Delivery& d)
{
    const std::string type = signature.substr(signature.find('(') + 1, signature.size() - signature.find('(') - 2);
    d.typeName = QByteArray::fromStdString(type);
    if (type == "BtqPointer") {
        d.btq = Btq::create(1, 5, 0);
        d.arg = &d.btq;
    } else if (type == "ItqPointer") {
        d.itq = Itq::create(15, 5, 0);
        d.arg = &d.itq;
    } else if (type == "VtqPointer") {
        d.vtq = Vtq::create(1, 5, 0);
        d.arg = &d.vtq;
    } else if (type == "DtqPointer") {
        d.dtq = Dtq::create(1, 5, 0);
        d.arg = &d.dtq;
    } else if (type == "EtqPointer") {
        d.etq = Etq::create(1, 5, 0);
        d.arg = &d.etq;
    } else if (type == "Rms1_2XtqPointer") {
        d.rms12 = std::make_shared<Rms1_2Xtq>(1, 1);
        d.arg = &d.rms12;
    } else {
        ADD_FAILURE() << "no record for " << type;
    }
}

// Every signal of a channel, by name, in emission order.
class NameLog : public QObject
{
    Q_OBJECT
public:
    std::vector<std::string> names;
    const QMetaObject* sender = nullptr;

public slots:
    void any() { names.push_back(sender->method(senderSignalIndex()).name().toStdString()); }
};

void listen(Channel* ch, NameLog& log)
{
    const QMetaObject* mo = ch->metaObject();
    log.sender = mo;
    const QMetaMethod slot = log.metaObject()->method(log.metaObject()->indexOfSlot("any()"));
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        if (mo->method(i).methodType() == QMetaMethod::Signal) {
            QObject::connect(ch, mo->method(i), &log, slot);
        }
    }
}

std::string typeName(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

class ChannelBaseFamily : public FramTest, public ::testing::WithParamInterface<std::string>
{
protected:
    void SetUp() override
    {
        FramTest::SetUp();
        auto it = description().find(GetParam());
        ASSERT_NE(it, description().end()) << GetParam() << " is not described";
        row = &it->second;
        maker = &makers().at(GetParam());
        ch.reset(maker->create(&hooks));
        ch->setFullName("mod.chan");
        ch->initInterface(&core);
    }
    void TearDown() override
    {
        ch.reset();
        FramTest::TearDown();
    }

    const TypeRow* row = nullptr;
    const Maker* maker = nullptr;
    HookLog hooks;
    NiceMock<MockCoreSystem> core;
    std::unique_ptr<Channel> ch;
};

TEST(ChannelBaseFamilies, TheDescriptionHoldsTheSixTypes)
{
    EXPECT_EQ(description().size(), makers().size());
    for (const auto& m : makers()) {
        EXPECT_EQ(description().count(m.first), 1u) << m.first;
    }
    // The spectrum module's slot builds 37 records; its first slot is it.
    const SlotRow& trigger = description().at("Fft").slotList.at(0);
    EXPECT_EQ(trigger.containers, 37);
    EXPECT_EQ(trigger.emits.size(), 37u);
    EXPECT_EQ(description().at("Fft").signalList.size(), 55u);
}

TEST_P(ChannelBaseFamily, MetaObjectObjectNameAndBases)
{
    const QMetaObject* mo = ch->metaObject();
    EXPECT_EQ(std::string(mo->className()), "ChannelBase" + row->name);
    std::vector<std::string> want;
    for (const std::string& s : row->signalList) {
        want.push_back("signal " + s + " xtq");
    }
    for (const SlotRow& s : row->slotList) {
        want.push_back("slot " + s.signature + " vtq");
    }
    std::vector<std::string> got;
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        EXPECT_EQ(m.access(), QMetaMethod::Public) << m.methodSignature().constData();
        EXPECT_EQ(m.returnType(), int(QMetaType::Void)) << m.methodSignature().constData();
        const char* kind = m.methodType() == QMetaMethod::Signal ? "signal " : m.methodType() == QMetaMethod::Slot
                                                                                ? "slot "
                                                                                : "other ";
        const QList<QByteArray> names = m.parameterNames();
        got.push_back(kind + m.methodSignature().toStdString() + " " +
                      (names.isEmpty() ? std::string() : names.at(0).toStdString()));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(ch->getName().toStdString(), row->objectName);
    EXPECT_EQ(ch->getNonVolatileData() != nullptr, row->persistent);
    for (const std::string& base : row->bases) {
        EXPECT_NE(ch->qt_metacast(base.c_str()), nullptr) << base;
    }
    if (row->name == "QuadMeter3") {
        auto* q = static_cast<HandQuadMeter3*>(ch.get());
        EXPECT_EQ(ch->qt_metacast("MeterBase"), static_cast<void*>(static_cast<MeterBase*>(q)));
        EXPECT_EQ(ch->qt_metacast("SelectiveResetHelper"), static_cast<void*>(static_cast<SelectiveResetHelper*>(q)));
    }
    EXPECT_EQ(ch->getCurrentConfig() != nullptr, row->configured);
}

// Each slot calls its own hook; a calculate-and-emit slot hands the hook its
// records, of the described value counts, and sends each one it marks by
// its signal, in order.
TEST_P(ChannelBaseFamily, EverySlotCallsItsHookWithItsRecords)
{
    NameLog sent;
    listen(ch.get(), sent);
    for (const bool send : {false, true}) {
        for (const SlotRow& s : row->slotList) {
            SCOPED_TRACE(s.signature + (send ? " marked" : ""));
            hooks.calls.clear();
            hooks.values.clear();
            hooks.send = send;
            sent.names.clear();
            Delivery d;
            prepare(s.signature, d);
            const int index = ch->metaObject()->indexOfSlot(s.signature.c_str());
            ASSERT_GE(index, 0);
            ASSERT_TRUE(ch->metaObject()->method(index).invoke(ch.get(), Qt::DirectConnection,
                                                              QGenericArgument(d.typeName.constData(), d.arg)));
            ASSERT_EQ(hooks.calls, std::vector<std::string> {s.hook});
            ASSERT_EQ(int(hooks.values.at(0).size()), s.containers);
            std::vector<int> counts;
            std::vector<std::string> names;
            for (const auto& e : s.emits) {
                counts.push_back(e.second);
                names.push_back(e.first);
            }
            EXPECT_EQ(hooks.values.at(0), counts);
            EXPECT_EQ(sent.names, send ? names : std::vector<std::string> {});
        }
    }
}

// The described ports, and only they, read their new source from the image
// within configure(), in port order, before anything else runs.
TEST_P(ChannelBaseFamily, TheImagePortsReadTheirSourceInConfigure)
{
    if (!row->configured) {
        EXPECT_TRUE(ch->configure());
        EXPECT_TRUE(hooks.calls.empty());
        return;
    }
    const ConfigBase* active = maker->active(ch.get());
    const oxgen::ConfigReaderType* reader = nullptr;
    for (int i = 0; i < oxgen::configReaderTypeCount(); ++i) {
        if (std::string(oxgen::configReaderType(i).className) == "CaConfig" + row->name) {
            reader = &oxgen::configReaderType(i);
        }
    }
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(active, nullptr);
    const oxgen::ConfigRecordType& record = *reader->record;
    readerstest::ParamsHolder served(record);
    readerstest::ServingStore store;
    store.serve(record, served.params, "mod.chan");
    maker->active(ch.get())->setStore(&store);
    maker->receiving(ch.get())->setStore(&store);
    int input = 0;
    for (int k = 0; k < record.keyCount; ++k) {
        if (record.keys[k].kind == oxgen::ConfigKeyKind::Input) {
            *static_cast<QString*>(record.keyAddress(served.params, k)) = QStringLiteral("m.c.out%1").arg(input++);
        }
    }
    ASSERT_EQ(input, int(row->slotList.size()));
    using ::testing::Return;
    ON_CALL(core, isSenderAvailable(_)).WillByDefault(Return(true));
    ON_CALL(core, connect(::testing::A<const MeasurementType&>(), _, _, _, _)).WillByDefault(Return(true));
    ON_CALL(core, isPiInitialized()).WillByDefault(Return(true));
    ON_CALL(core, readVtqFromProcessImage(_)).WillByDefault(Return(Vtq::create(1, 9, 0)));
    ON_CALL(core, readBtqFromProcessImage(_)).WillByDefault(Return(Btq::create(1, 9, 0)));
    ON_CALL(core, readDtqFromProcessImage(_)).WillByDefault(Return(Dtq::create(1, 9, 0)));
    std::vector<std::string> want;
    for (const SlotRow& s : row->slotList) {
        if (s.image) {
            want.push_back(s.hook);
        }
    }
    EXPECT_TRUE(ch->configure());
    EXPECT_EQ(hooks.calls, want);
}

TEST_P(ChannelBaseFamily, InitializeSendsTheDescribedRecords)
{
    NameLog sent;
    listen(ch.get(), sent);
    EXPECT_TRUE(ch->initialize());
    EXPECT_EQ(sent.names, row->restore);
    EXPECT_TRUE(hooks.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Described, ChannelBaseFamily,
                         ::testing::Values("AnalogOutput", "SystemInfo", "QuadMeter3", "TriggerContainer", "Fft",
                                           "Const"),
                         typeName);

TEST(ChannelBaseFamilies, TheSpectrumHookWithAnEmptyDefaultNeedNotBeOverridden)
{
    oxtest::TestRoot root;
    HandFftWithDefaults fft;
    Delivery d;
    prepare("slotInterface_changed(ItqPointer)", d);
    EXPECT_TRUE(QMetaObject::invokeMethod(&fft, "slotInterface_changed", Qt::DirectConnection,
                                          QGenericArgument(d.typeName.constData(), d.arg)));
    EXPECT_EQ(fft.mInterface_changed.mXtq, d.itq) << "the slot still keeps the record";
}

} // namespace

#include "ChannelBaseFamiliesTest.moc"
