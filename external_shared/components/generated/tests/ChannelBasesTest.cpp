// The generated channel bases, over every generated type: the meta-object
// against the model, the re-wiring of the inputs through the real
// Channel::reConnectXtq with a core system that records its calls,
// initialize(), the slots and the emission of the calculate-and-emit slots.

#include "ChannelBaseProbes.h"
#include "MockCoreSystem.h"
#include "ReadersTestSupport.h"

#include <ConfigBase.h>
#include <Rms1_2Xtq.h>
#include <OxTestSupport.h>
#include <Xtq.h>

#include <QFile>
#include <QMetaMethod>
#include <QObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::_;
using ::testing::NiceMock;
using oxgen::ChannelBaseProbeType;
using oxgen::ProbeState;
using readerstest::ParamsHolder;
using readerstest::ServingStore;

struct InputRow {
    std::string port;
    std::string kind;
    bool processImageRead = false;
    bool held = false;
    std::vector<std::pair<int, std::string>> containers; // signal index, value count
};

struct TableRow {
    std::string objectName;
    std::vector<std::string> methods;
    std::vector<InputRow> inputs;
    std::vector<int> restored; // signal indexes, in emission order
};

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    if (s.empty()) {
        return parts;
    }
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

const std::map<std::string, TableRow>& modelTable()
{
    static const std::map<std::string, TableRow> table = [] {
        std::map<std::string, TableRow> t;
        QFile f(QStringLiteral(OX_CHANNEL_TABLE));
        if (!f.open(QIODevice::ReadOnly)) {
            return t;
        }
        for (const QByteArray& raw : f.readAll().split('\n')) {
            if (raw.isEmpty()) {
                continue;
            }
            const std::vector<std::string> fields = split(raw.toStdString(), ';');
            if (fields.size() != 5) {
                continue;
            }
            TableRow row;
            row.objectName = fields[1];
            row.methods = split(fields[2], '|');
            for (const std::string& in : split(fields[3], '|')) {
                const std::vector<std::string> p = split(in, '/');
                InputRow r;
                r.port = p.at(0);
                r.kind = p.at(1);
                r.processImageRead = p.at(2).find('p') != std::string::npos;
                r.held = p.at(2).find('h') != std::string::npos;
                for (const std::string& c : split(p.at(3), ',')) {
                    const size_t eq = c.find('=');
                    r.containers.emplace_back(std::stoi(c.substr(0, eq)), c.substr(eq + 1));
                }
                row.inputs.push_back(r);
            }
            for (const std::string& r : split(fields[4], ',')) {
                row.restored.push_back(std::stoi(r));
            }
            t[fields[0]] = row;
        }
        return t;
    }();
    return table;
}

// A record of the input's kind with one value, for delivering to a slot.
struct AnyRecord {
    std::shared_ptr<void> keep;
    const void* raw = nullptr;
    QByteArray typeName;
    void* argAddress = nullptr;

    BtqPointer btq;
    ItqPointer itq;
    VtqPointer vtq;
    DtqPointer dtq;
    EtqPointer etq;
    VtqExtPointer vtqExt;
    CtqPointer ctq;
    RmsXtqPointer rmsXtq;
    SampleXtqPointer sampleXtq;
    Rms1_2XtqPointer rms12;
};

void makeRecord(const std::string& kind, AnyRecord& r, bool empty)
{
    r.typeName = QByteArray::fromStdString(kind) + "Pointer";
#define OX_KIND(K, member, make)                                                                                 \
    if (kind == #K) {                                                                                            \
        if (!empty) {                                                                                            \
            r.member = make;                                                                                     \
        }                                                                                                        \
        r.raw = r.member.get();                                                                                  \
        r.argAddress = &r.member;                                                                                \
        return;                                                                                                  \
    }
    OX_KIND(Btq, btq, Btq::create(1, 5, 0))
    OX_KIND(Itq, itq, Itq::create(1, 5, 0))
    OX_KIND(Vtq, vtq, Vtq::create(1, 5, 0))
    OX_KIND(Dtq, dtq, Dtq::create(1, 5, 0))
    OX_KIND(Etq, etq, Etq::create(1, 5, 0))
    OX_KIND(VtqExt, vtqExt, VtqExt::create(1, 5, 0))
    OX_KIND(Ctq, ctq, Ctq::create(1, 5, 0))
    OX_KIND(RmsXtq, rmsXtq, RmsXtq::create(1, 5, 0))
    OX_KIND(SampleXtq, sampleXtq, SampleXtq::create(1, 5, 0))
    OX_KIND(Rms1_2Xtq, rms12, std::make_shared<Rms1_2Xtq>(1, 1))
#undef OX_KIND
    ADD_FAILURE() << "no record for kind " << kind;
}

// Calls the slot of input `row` directly, with the record.
bool deliver(Channel* ch, const InputRow& row, AnyRecord& r)
{
    const QByteArray sig = QByteArray::fromStdString("slot" + row.port + "(" + row.kind + "Pointer)");
    const int index = ch->metaObject()->indexOfSlot(sig.constData());
    if (index < 0) {
        return false;
    }
    return ch->metaObject()->method(index).invoke(ch, Qt::DirectConnection,
                                                  QGenericArgument(r.typeName.constData(), r.argAddress));
}

// Records every signal of one channel, in emission order.
class SignalLog : public QObject
{
    Q_OBJECT
public:
    std::vector<int> signalIndexes; // relative to the generated base's first method
    int offset = 0;

public slots:
    void any() { signalIndexes.push_back(senderSignalIndex() - offset); }
};

// The core system's side of the re-wiring: every call is logged as text.
class RecordingCore : public NiceMock<MockCoreSystem>
{
public:
    std::vector<std::string> calls;
    std::set<QByteArray> unavailable;
    std::set<QByteArray> refused;
    std::map<QByteArray, int> indexes; // default 0
    bool piInitialized = false;
    std::vector<QByteArray> piReads;

    RecordingCore()
    {
        using ::testing::Invoke;
        ON_CALL(*this, isSenderAvailable(_)).WillByDefault(Invoke([this](const MeasurementType& id) {
            return unavailable.count(id) == 0;
        }));
        ON_CALL(*this, getIndex(_)).WillByDefault(Invoke([this](const MeasurementType& id) {
            auto it = indexes.find(id);
            return it == indexes.end() ? 0 : it->second;
        }));
        ON_CALL(*this, connect(::testing::A<const MeasurementType&>(), _, _, _, _))
            .WillByDefault(Invoke([this](const MeasurementType& id, QObject*, const QString& slot, bool, bool) {
                calls.push_back("connect " + id.toStdString() + " " + slot.toStdString());
                return refused.count(id) == 0;
            }));
        ON_CALL(*this, disconnect(_, _, _))
            .WillByDefault(Invoke([this](const MeasurementType& id, QObject*, const QString& slot) {
                calls.push_back("disconnect " + id.toStdString() + " " + slot.toStdString());
                return true;
            }));
        ON_CALL(*this, isPiInitialized()).WillByDefault(Invoke([this]() { return piInitialized; }));
        ON_CALL(*this, readVtqFromProcessImage(_)).WillByDefault(Invoke([this](const MeasurementType& id) {
            piReads.push_back(id);
            return Vtq::create(1, 9, 0);
        }));
        ON_CALL(*this, readBtqFromProcessImage(_)).WillByDefault(Invoke([this](const MeasurementType& id) {
            piReads.push_back(id);
            return Btq::create(1, 9, 0);
        }));
        ON_CALL(*this, readDtqFromProcessImage(_)).WillByDefault(Invoke([this](const MeasurementType& id) {
            piReads.push_back(id);
            return Dtq::create(1, 9, 0);
        }));
    }
};

const QByteArray kFullName("mod.chan");

// One channel of one generated type, configured from a served parameter set.
struct Bench {
    const ChannelBaseProbeType& type;
    const TableRow& row;
    ProbeState state;
    RecordingCore core;
    std::unique_ptr<Channel> ch;
    const oxgen::ConfigRecordType* record = nullptr;
    std::unique_ptr<ParamsHolder> served;
    ServingStore store;
    std::vector<int> sourceKeys; // key index of each input's source key

    Bench(const ChannelBaseProbeType& t, const TableRow& r) : type(t), row(r)
    {
        ch.reset(t.create(&state));
        ch->setFullName(kFullName);
        ch->initInterface(&core);
        if (t.modelIndex < 0) {
            return;
        }
        record = &oxgen::configRecordType(t.modelIndex);
        served = std::make_unique<ParamsHolder>(*record);
        store.serve(*record, served->params, kFullName);
        t.activeConfig(ch.get())->setStore(&store);
        t.receivingConfig(ch.get())->setStore(&store);
        for (int k = 0; k < record->keyCount; ++k) {
            if (record->keys[k].kind == oxgen::ConfigKeyKind::Input) {
                sourceKeys.push_back(k);
            }
        }
    }

    void setSource(int input, const QString& source)
    {
        *static_cast<QString*>(record->keyAddress(served->params, sourceKeys.at(size_t(input)))) = source;
    }
    std::string slotOf(int input) const
    {
        const InputRow& in = row.inputs.at(size_t(input));
        return "slot" + in.port + "(" + in.kind + "Pointer)";
    }
    bool* activeChanged(int key)
    {
        const oxgen::ConfigReaderType& rt = oxgen::configReaderType(type.modelIndex);
        return record->flagAddress(rt.changed(type.activeConfig(ch.get())), key);
    }
    int configChangedCalls() const
    {
        int n = 0;
        for (const std::string& c : state.calls) {
            n += c == "configChanged" ? 1 : 0;
        }
        return n;
    }
};

std::vector<int> allProbes()
{
    std::vector<int> v;
    for (int i = 0; i < oxgen::channelBaseProbeCount(); ++i) {
        v.push_back(i);
    }
    return v;
}

std::string probeName(const ::testing::TestParamInfo<int>& info)
{
    return oxgen::channelBaseProbe(info.param).typeName;
}

class ChannelBaseTest : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        const ChannelBaseProbeType& t = oxgen::channelBaseProbe(GetParam());
        auto it = modelTable().find(t.typeName);
        ASSERT_NE(it, modelTable().end()) << t.typeName << " is missing from " << OX_CHANNEL_TABLE;
        bench = std::make_unique<Bench>(t, it->second);
    }
    void TearDown() override { bench.reset(); }

    oxtest::TestRoot root;
    std::unique_ptr<Bench> bench;
};

TEST(ChannelBaseTable, EveryGeneratedTypeHasAProbe)
{
    EXPECT_EQ(size_t(oxgen::channelBaseProbeCount()), modelTable().size());
}

TEST_P(ChannelBaseTest, MetaObjectAndObjectNameFollowTheModel)
{
    Bench& b = *bench;
    const QMetaObject* mo = b.type.metaObject;
    ASSERT_EQ(mo->methodCount() - mo->methodOffset(), int(b.row.methods.size()));
    for (int i = 0; i < int(b.row.methods.size()); ++i) {
        const QMetaMethod m = mo->method(mo->methodOffset() + i);
        const std::string text = m.methodSignature().toStdString() + " "
            + (m.parameterNames().isEmpty() ? std::string() : m.parameterNames().at(0).toStdString());
        EXPECT_EQ(text, b.row.methods[size_t(i)]) << "method " << i;
        EXPECT_EQ(m.access(), QMetaMethod::Public);
        EXPECT_EQ(m.methodType(), text.rfind("signal", 0) == 0 ? QMetaMethod::Signal : QMetaMethod::Slot);
        EXPECT_EQ(m.returnType(), int(QMetaType::Void));
    }
    EXPECT_EQ(b.ch->getName().toStdString(), b.row.objectName);
    EXPECT_EQ(mo->className(), "ChannelBase" + std::string(b.type.typeName));
}

TEST_P(ChannelBaseTest, ConfigurationLessTypesAnswerTrueAndDoNothing)
{
    Bench& b = *bench;
    if (b.type.modelIndex >= 0) {
        GTEST_SKIP() << "configurable";
    }
    EXPECT_TRUE(b.ch->configure());
    EXPECT_TRUE(b.ch->initialize());
    EXPECT_TRUE(b.state.calls.empty());
    EXPECT_TRUE(b.core.calls.empty());
    EXPECT_EQ(b.ch->getCurrentConfig(), nullptr);
    EXPECT_EQ(b.ch->getNonVolatileData(), nullptr);
}

TEST_P(ChannelBaseTest, InitializeMarksEveryKey)
{
    Bench& b = *bench;
    if (b.type.modelIndex < 0) {
        GTEST_SKIP() << "no configuration";
    }
    EXPECT_TRUE(b.ch->initialize());
    EXPECT_TRUE(*b.activeChanged(-1));
    for (int k = 0; k < b.record->keyCount; ++k) {
        EXPECT_TRUE(*b.activeChanged(k)) << b.record->keys[k].suffix;
    }
    EXPECT_EQ((b.ch->getNonVolatileData() != nullptr), b.type.persistent);
}

void connectAll(Channel* ch, const QMetaObject* mo, SignalLog& log)
{
    log.offset = mo->methodOffset();
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        if (mo->method(i).methodType() == QMetaMethod::Signal) {
            QObject::connect(ch, mo->method(i), &log, log.metaObject()->method(log.metaObject()->indexOfSlot("any()")));
        }
    }
}

// The types with a restored persistent record send it from initialize(), in
// the order of their signals; the others send nothing.
TEST_P(ChannelBaseTest, InitializeSendsTheRestoredRecords)
{
    Bench& b = *bench;
    SignalLog log;
    connectAll(b.ch.get(), b.type.metaObject, log);
    EXPECT_TRUE(b.ch->initialize());
    EXPECT_EQ(log.signalIndexes, b.row.restored);
}

// The re-wiring cases, each applied to every input of the type at once.
TEST_P(ChannelBaseTest, RewiresChangedSources)
{
    Bench& b = *bench;
    const int n = b.type.inputCount;
    if (n == 0) {
        GTEST_SKIP() << "no inputs";
    }
    auto src = [](const char* stem, int k) { return QStringLiteral("m.c.%1%2").arg(stem).arg(k); };
    auto hasIndex = [&](int k) { return b.type.valueIndex(b.ch.get(), k) >= 0; };

    // First configuration: connect only, in input order, then configChanged().
    for (int k = 0; k < n; ++k) {
        b.setSource(k, src("out", k) + QStringLiteral(".v"));
        b.core.indexes[(src("out", k) + QStringLiteral(".v")).toUtf8()] = k + 1;
    }
    EXPECT_TRUE(b.ch->configure());
    std::vector<std::string> want;
    for (int k = 0; k < n; ++k) {
        want.push_back("connect m.c.out" + std::to_string(k) + ".v " + b.slotOf(k));
    }
    EXPECT_EQ(b.core.calls, want);
    for (int k = 0; k < n; ++k) {
        if (hasIndex(k)) {
            EXPECT_EQ(b.type.valueIndex(b.ch.get(), k), k + 1) << "input " << k;
        }
        EXPECT_FALSE(*b.activeChanged(b.sourceKeys[size_t(k)])) << "the handled flag is cleared";
    }
    ASSERT_FALSE(b.state.calls.empty());
    EXPECT_EQ(b.state.calls.back(), "configChanged");
    EXPECT_EQ(b.configChangedCalls(), 1);

    // Nothing changed: no calls, no configChanged().
    b.core.calls.clear();
    EXPECT_TRUE(b.ch->configure());
    EXPECT_TRUE(b.core.calls.empty());
    EXPECT_EQ(b.configChangedCalls(), 1);

    // A changed source disconnects the old one from the same slot first. The
    // first input's value part is unknown: configure() fails, that input
    // keeps its index, the others still re-wire and configChanged() runs.
    const bool firstHeld = !hasIndex(0);
    for (int k = 0; k < n; ++k) {
        b.setSource(k, src("new", k) + QStringLiteral(".v"));
        b.core.indexes[(src("new", k) + QStringLiteral(".v")).toUtf8()] = k == 0 ? -1 : 10 + k;
    }
    EXPECT_EQ(b.ch->configure(), firstHeld) << "a held input does not fail the configuration";
    want.clear();
    for (int k = 0; k < n; ++k) {
        want.push_back("disconnect m.c.out" + std::to_string(k) + ".v " + b.slotOf(k));
        if (k != 0) {
            want.push_back("connect m.c.new" + std::to_string(k) + ".v " + b.slotOf(k));
        }
    }
    EXPECT_EQ(b.core.calls, want);
    if (!firstHeld) {
        EXPECT_EQ(b.type.valueIndex(b.ch.get(), 0), 1);
    }
    for (int k = 1; k < n; ++k) {
        if (hasIndex(k)) {
            EXPECT_EQ(b.type.valueIndex(b.ch.get(), k), 10 + k);
        }
    }
    EXPECT_EQ(b.configChangedCalls(), 2);

    // Not available: nothing changes on the bus, the index becomes 0.
    b.core.calls.clear();
    for (int k = 0; k < n; ++k) {
        b.setSource(k, src("gone", k));
        b.core.unavailable.insert(src("gone", k).toUtf8());
    }
    EXPECT_TRUE(b.ch->configure());
    EXPECT_TRUE(b.core.calls.empty());
    for (int k = 0; k < n; ++k) {
        if (hasIndex(k)) {
            EXPECT_EQ(b.type.valueIndex(b.ch.get(), k), 0);
        }
    }

    // A three-part source the core system refuses to connect: still true, index 0.
    b.core.calls.clear();
    for (int k = 0; k < n; ++k) {
        b.setSource(k, src("bad", k));
        b.core.refused.insert(src("bad", k).toUtf8());
    }
    EXPECT_TRUE(b.ch->configure());
    EXPECT_EQ(b.core.calls.size(), size_t(2 * n));
    for (int k = 0; k < n; ++k) {
        if (hasIndex(k)) {
            EXPECT_EQ(b.type.valueIndex(b.ch.get(), k), 0);
        }
    }

    // "none": only the disconnect.
    b.core.calls.clear();
    for (int k = 0; k < n; ++k) {
        b.setSource(k, QStringLiteral("none"));
    }
    EXPECT_TRUE(b.ch->configure());
    want.clear();
    for (int k = 0; k < n; ++k) {
        want.push_back("disconnect m.c.bad" + std::to_string(k) + " " + b.slotOf(k));
    }
    EXPECT_EQ(b.core.calls, want);
}

TEST_P(ChannelBaseTest, OnlyOtherKeysChangedRunsConfigChangedWithoutRewiring)
{
    Bench& b = *bench;
    if (b.type.modelIndex < 0) {
        GTEST_SKIP() << "no configuration";
    }
    int other = -1;
    for (int k = 0; k < b.record->keyCount && other < 0; ++k) {
        if (b.record->keys[k].kind != oxgen::ConfigKeyKind::Input) {
            other = k;
        }
    }
    if (other < 0) {
        GTEST_SKIP() << "only source keys";
    }
    b.ch->configure();
    b.core.calls.clear();
    const int before = b.configChangedCalls();
    bool flagSeen = false;
    b.state.onConfigChanged = [&]() { flagSeen = *b.activeChanged(other) && *b.activeChanged(-1); };
    readerstest::changeKey(*b.record, b.served->params, other, 3);
    EXPECT_TRUE(b.ch->configure());
    EXPECT_TRUE(b.core.calls.empty());
    EXPECT_EQ(b.configChangedCalls(), before + 1);
    EXPECT_TRUE(flagSeen) << "the changed flag of " << b.record->keys[other].suffix << " is set in configChanged()";
}

// Every slot stores its record and calls its hook; a calculate-and-emit slot
// emits exactly the flagged containers, in container order.
TEST_P(ChannelBaseTest, SlotsStoreCalculateAndEmitTheFlaggedContainers)
{
    Bench& b = *bench;
    SignalLog log;
    connectAll(b.ch.get(), b.type.metaObject, log);
    b.state.valueCount = 7;
    for (int k = 0; k < b.type.inputCount; ++k) {
        const InputRow& in = b.row.inputs[size_t(k)];
        const size_t nc = in.containers.size();
        // None, all, and each one alone.
        std::vector<std::vector<bool>> masks = {std::vector<bool>(nc, false), std::vector<bool>(nc, true)};
        for (size_t c = 0; c < nc && nc > 1; ++c) {
            std::vector<bool> one(nc, false);
            one[c] = true;
            masks.push_back(one);
        }
        for (size_t m = 0; m < masks.size(); ++m) {
            const std::vector<bool>& mask = masks[m];
            SCOPED_TRACE(in.port + " case " + std::to_string(m));
            b.state.calls.clear();
            b.state.containerValues.clear();
            b.state.send = mask;
            log.signalIndexes.clear();
            AnyRecord r;
            makeRecord(in.kind, r, false);
            ASSERT_TRUE(deliver(b.ch.get(), in, r));
            const std::vector<std::string> wantCalls = [&] {
                std::vector<std::string> v;
                for (const auto& c : in.containers) {
                    if (c.second == "@") {
                        v.push_back("getPackedNumberOfValues");
                    }
                }
                v.push_back("calculate" + in.port);
                return v;
            }();
            EXPECT_EQ(b.state.calls, wantCalls);
            if (!in.held) {
                EXPECT_EQ(b.type.heldRecord(b.ch.get(), k), r.raw) << "the holder keeps the record";
            }
            std::vector<int> want;
            for (size_t c = 0; c < nc; ++c) {
                if (mask[c]) {
                    want.push_back(in.containers[c].first);
                }
            }
            EXPECT_EQ(log.signalIndexes, want);
            if (nc != 0) {
                ASSERT_EQ(b.state.containerValues.size(), 1u);
                for (size_t c = 0; c < nc; ++c) {
                    const std::string& count = in.containers[c].second;
                    if (count == "-") {
                        continue;
                    }
                    EXPECT_EQ(b.state.containerValues[0][c], count == "@" ? 7 : std::stoi(count));
                }
            }
        }
    }
}

TEST_P(ChannelBaseTest, HeldInputDropsAnEmptyRecord)
{
    Bench& b = *bench;
    for (int k = 0; k < b.type.inputCount; ++k) {
        const InputRow& in = b.row.inputs[size_t(k)];
        if (!in.held) {
            continue;
        }
        AnyRecord r;
        makeRecord(in.kind, r, true);
        ASSERT_TRUE(deliver(b.ch.get(), in, r));
        EXPECT_TRUE(b.state.calls.empty()) << "no hook for an empty record";
    }
}

// The ports that read their new source from the process image pass the read
// record to their own slot before the next port and before configChanged();
// "none" reads nothing and passes an empty record.
TEST_P(ChannelBaseTest, ProcessImageReadsFeedTheSlot)
{
    Bench& b = *bench;
    std::vector<int> ports;
    for (int k = 0; k < b.type.inputCount; ++k) {
        if (b.row.inputs[size_t(k)].processImageRead) {
            ports.push_back(k);
        }
    }
    if (ports.empty()) {
        GTEST_SKIP() << "no process-image reads";
    }
    b.core.piInitialized = true;
    for (int k = 0; k < b.type.inputCount; ++k) {
        b.setSource(k, QStringLiteral("m.c.pi%1").arg(k));
    }
    EXPECT_TRUE(b.ch->configure());
    std::vector<QByteArray> wantReads;
    std::vector<std::string> wantCalls;
    for (int k : ports) {
        wantReads.push_back(QStringLiteral("m.c.pi%1").arg(k).toUtf8());
        wantCalls.push_back("calculate" + b.row.inputs[size_t(k)].port);
    }
    wantCalls.push_back("configChanged");
    EXPECT_EQ(b.core.piReads, wantReads);
    EXPECT_EQ(b.state.calls, wantCalls);
    for (int k : ports) {
        EXPECT_NE(b.type.heldRecord(b.ch.get(), k), nullptr);
    }

    b.core.piReads.clear();
    b.state.calls.clear();
    for (int k = 0; k < b.type.inputCount; ++k) {
        b.setSource(k, QStringLiteral("none"));
    }
    EXPECT_TRUE(b.ch->configure());
    EXPECT_TRUE(b.core.piReads.empty());
    EXPECT_EQ(b.state.calls, wantCalls);
    for (int k : ports) {
        EXPECT_EQ(b.type.heldRecord(b.ch.get(), k), nullptr) << "the empty record replaces the held one";
    }
}

INSTANTIATE_TEST_SUITE_P(AllGenerated, ChannelBaseTest, ::testing::ValuesIn(allProbes()), probeName);

} // namespace

#include "ChannelBasesTest.moc"
