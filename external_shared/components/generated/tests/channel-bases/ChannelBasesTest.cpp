// The generated channel bases, over every generated type: the meta-object
// against the model, the re-wiring of the inputs through the real
// Channel::reConnectXtq with a core system that records its calls,
// initialize(), the slots and the emission of the calculate-and-emit slots.

#include "ChannelBaseProbes.h"
#include "FramTestSupport.h"
#include "FrameworkTestSupport.h"
#include "ReadersTestSupport.h"
#include "StubCoreSystem.h"

#include <ChannelBaseTriggerContainer.h>
#include <ChannelThreadCall.h>
#include <ThreadMailbox.h>
#include <ConfigBase.h>
#include <DroppedDeliveries.h>
#include <NonVolatileRecords.h>
#include <QualityFlags.h>
#include <Rms1_2Xtq.h>
#include <OxTestSupport.h>
#include <Xtq.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QMetaMethod>
#include <QObject>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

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

// Records which signal carried which record, and keeps the records.
class RecordSink : public QObject
{
    Q_OBJECT
public:
    int offset = 0;
    std::vector<std::pair<int, const XtqBase*>> got;
    std::vector<VtqPointer> vtqs;
    std::vector<ItqPointer> itqs;

public slots:
    void vtq(VtqPointer r)
    {
        got.emplace_back(senderSignalIndex() - offset, r.get());
        vtqs.push_back(r);
    }
    void itq(ItqPointer r)
    {
        got.emplace_back(senderSignalIndex() - offset, r.get());
        itqs.push_back(r);
    }
};

// The core system's side of the re-wiring: every call is logged as text.
class RecordingCore : public StubCoreSystem
{
public:
    std::vector<std::string> calls;
    std::set<QByteArray> unavailable;
    std::set<QByteArray> refused;
    std::map<QByteArray, int> indexes; // default 0
    bool piInitialized = false;
    std::vector<QByteArray> piReads;

    bool isSenderAvailable(const MeasurementType& id) override { return unavailable.count(id) == 0; }
    int getIndex(const MeasurementType& id) override
    {
        auto it = indexes.find(id);
        return it == indexes.end() ? 0 : it->second;
    }
    using StubCoreSystem::connect;
    bool connect(const MeasurementType& id, QObject*, const QString& slot, bool, bool) override
    {
        calls.push_back("connect " + id.toStdString() + " " + slot.toStdString());
        return refused.count(id) == 0;
    }
    bool disconnect(const MeasurementType& id, QObject*, const QString& slot) override
    {
        calls.push_back("disconnect " + id.toStdString() + " " + slot.toStdString());
        return true;
    }
    bool isPiInitialized() override { return piInitialized; }
    VtqPointer readVtqFromProcessImage(const MeasurementType& id) override
    {
        piReads.push_back(id);
        return Vtq::create(1, 9, 0);
    }
    BtqPointer readBtqFromProcessImage(const MeasurementType& id) override
    {
        piReads.push_back(id);
        return Btq::create(1, 9, 0);
    }
    DtqPointer readDtqFromProcessImage(const MeasurementType& id) override
    {
        piReads.push_back(id);
        return Dtq::create(1, 9, 0);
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

// Reading the configuration never writes it: not the settings of the whole
// module under the module name (they come from the default configuration),
// nor any other key, at the first reading or after changes.
TEST_P(ChannelBaseTest, ConfigureWritesNothingIntoTheStore)
{
    Bench& b = *bench;
    b.store.serveWrites = true;
    if (b.record != nullptr) {
        readerstest::changeAll(*b.record, b.served->params, 11);
    }
    b.ch->configure();
    for (int k = 0; b.record != nullptr && k < b.record->keyCount; ++k) {
        readerstest::changeKey(*b.record, b.served->params, k, 5);
    }
    b.ch->configure();
    b.ch->configure();
    std::vector<std::string> keys;
    for (const ServingStore::Write& w : b.store.writes) {
        keys.push_back(w.key.toStdString());
    }
    EXPECT_TRUE(keys.empty()) << keys.front();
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

// An empty record on the held input is dropped before the hook, counted,
// and reported once however often it comes.
TEST_P(ChannelBaseTest, HeldInputDropsAndCountsEmptyRecords)
{
    Bench& b = *bench;
    bool any = false;
    for (int k = 0; k < b.type.inputCount; ++k) {
        const InputRow& in = b.row.inputs[size_t(k)];
        if (!in.held) {
            continue;
        }
        any = true;
        oxtest::LogCapture log;
        for (int n = 0; n < 3; ++n) {
            AnyRecord r;
            makeRecord(in.kind, r, true);
            ASSERT_TRUE(deliver(b.ch.get(), in, r));
        }
        EXPECT_TRUE(b.state.calls.empty()) << "no hook for an empty record";
        EXPECT_EQ(b.type.droppedRecords(b.ch.get()), 3u);
        EXPECT_EQ(log.count("channel mod.chan: empty record on slot" + in.port + " dropped"), 1) << log.dump();

        AnyRecord good;
        makeRecord(in.kind, good, false);
        ASSERT_TRUE(deliver(b.ch.get(), in, good));
        EXPECT_EQ(b.state.calls, std::vector<std::string> {"calculate" + in.port});
        EXPECT_EQ(b.type.droppedRecords(b.ch.get()), 3u);
    }
    if (!any) {
        EXPECT_EQ(b.type.droppedRecords(b.ch.get()), 0u);
    }
}

// A source the core system cannot resolve, or whose connection it refuses,
// leaves one error line of the channel naming the port and the source,
// besides the core system's own.
TEST_P(ChannelBaseTest, AFailedOrRefusedRewireIsReportedOnceWithChannelPortAndSource)
{
    Bench& b = *bench;
    if (b.type.inputCount == 0) {
        GTEST_SKIP() << "no inputs";
    }
    const int last = b.type.inputCount - 1;
    const std::string port = b.row.inputs[size_t(last)].port;
    b.setSource(last, QStringLiteral("m.c.out.nosuchvalue"));
    b.core.indexes["m.c.out.nosuchvalue"] = -3;
    oxtest::LogCapture log;
    const bool held = b.row.inputs[size_t(last)].held;
    EXPECT_EQ(b.ch->configure(), held) << "only the held input keeps the read result";
    EXPECT_EQ(log.count("channel mod.chan: port " + port + " not re-wired to 'm.c.out.nosuchvalue'"), 1)
        << log.dump();
    EXPECT_EQ(log.count("Can't find id='m.c.out.nosuchvalue'"), 1);
    EXPECT_EQ(b.configChangedCalls(), 1);

    // A connection the core system refuses: configure() keeps its answer,
    // the channel says which port and source.
    log.clear();
    b.setSource(last, QStringLiteral("m.c.refused"));
    b.core.refused.insert("m.c.refused");
    EXPECT_TRUE(b.ch->configure());
    EXPECT_EQ(log.count("channel mod.chan: port " + port + " not connected to 'm.c.refused'"), 1) << log.dump();
    EXPECT_EQ(log.count("not re-wired"), 0);
    EXPECT_EQ(b.configChangedCalls(), 2);
}

std::vector<int> processImagePorts(const Bench& b)
{
    std::vector<int> ports;
    for (int k = 0; k < b.type.inputCount; ++k) {
        if (b.row.inputs[size_t(k)].processImageRead) {
            ports.push_back(k);
        }
    }
    return ports;
}

// What configure() calls on the probe when every port reads the image.
std::vector<std::string> processImageCalls(const Bench& b, const std::vector<int>& ports)
{
    std::vector<std::string> calls;
    for (int k : ports) {
        calls.push_back("calculate" + b.row.inputs[size_t(k)].port);
    }
    calls.push_back("configChanged");
    return calls;
}

// The ports that read their new source from the process image pass the read
// record to their own slot before the next port and before configChanged().
// A four-part source is read as it is (the core system drops the value
// part) and keeps its value index; "none" and an empty source read nothing
// and pass an empty record; before the image is initialised nothing is read.
TEST_P(ChannelBaseTest, ProcessImageReadsFeedTheSlot)
{
    Bench& b = *bench;
    const std::vector<int> ports = processImagePorts(b);
    if (ports.empty()) {
        GTEST_SKIP() << "no process-image reads";
    }
    const std::vector<std::string> wantCalls = processImageCalls(b, ports);

    // Before the image is initialised: re-wired, nothing read, no slot call.
    for (int k = 0; k < b.type.inputCount; ++k) {
        b.setSource(k, QStringLiteral("m.c.early%1").arg(k));
    }
    EXPECT_TRUE(b.ch->configure());
    EXPECT_TRUE(b.core.piReads.empty());
    EXPECT_EQ(b.state.calls, std::vector<std::string> {"configChanged"});

    b.core.piInitialized = true;
    struct Case {
        const char* what;
        QString source; // %1: the input
        int index;      // what the core system answers for it
        bool read;
    };
    const Case cases[] = {
        {"three parts", QStringLiteral("m.c.pi%1"), 0, true},
        {"four parts", QStringLiteral("m.c.pi%1.v2"), 2, true},
        {"none", QStringLiteral("none"), 0, false},
        {"another three parts", QStringLiteral("m.c.again%1"), 0, true},
        {"empty", QString(), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b.core.piReads.clear();
        b.state.calls.clear();
        std::vector<QByteArray> wantReads;
        for (int k = 0; k < b.type.inputCount; ++k) {
            const QString source = c.source.contains(QLatin1String("%1")) ? c.source.arg(k) : c.source;
            b.setSource(k, source);
            b.core.indexes[source.toUtf8()] = c.index;
        }
        for (int k : ports) {
            if (c.read) {
                wantReads.push_back(c.source.arg(k).toUtf8());
            }
        }
        EXPECT_TRUE(b.ch->configure());
        EXPECT_EQ(b.core.piReads, wantReads);
        EXPECT_EQ(b.state.calls, wantCalls);
        for (int k : ports) {
            EXPECT_EQ(b.type.valueIndex(b.ch.get(), k), c.index);
            if (c.read) {
                EXPECT_NE(b.type.heldRecord(b.ch.get(), k), nullptr);
            } else {
                EXPECT_EQ(b.type.heldRecord(b.ch.get(), k), nullptr) << "the empty record replaces the held one";
            }
        }
    }
}

// configure() from a second thread: the read records reach the slots in the
// channel's own thread, each before the next port and before configChanged(),
// which runs in the configuring thread.
TEST_P(ChannelBaseTest, ProcessImageReadFromASecondThreadRunsInTheChannelThread)
{
    Bench& b = *bench;
    const std::vector<int> ports = processImagePorts(b);
    if (ports.empty()) {
        GTEST_SKIP() << "no process-image reads";
    }
    b.core.piInitialized = true;
    for (int k = 0; k < b.type.inputCount; ++k) {
        b.setSource(k, QStringLiteral("m.c.pi%1").arg(k));
    }
    std::atomic<bool> result {false};
    std::unique_ptr<QThread> configurer(QThread::create([&]() { result = b.ch->configure(); }));
    QEventLoop loop;
    QObject::connect(configurer.get(), &QThread::finished, &loop, &QEventLoop::quit);
    configurer->start();
    loop.exec();
    ASSERT_TRUE(configurer->wait(60000));

    EXPECT_TRUE(result);
    EXPECT_EQ(b.state.calls, processImageCalls(b, ports));
    ASSERT_EQ(b.state.threads.size(), b.state.calls.size());
    for (size_t i = 0; i + 1 < b.state.threads.size(); ++i) {
        EXPECT_EQ(b.state.threads[i], QThread::currentThread()) << b.state.calls[i] << " in the channel's thread";
    }
    EXPECT_EQ(b.state.threads.back(), configurer.get()) << "configChanged() in the configuring thread";
}

// A channel whose thread does not run (never started, or finished) gets the
// read records directly in the configuring thread instead of waiting forever.
TEST_P(ChannelBaseTest, ProcessImageReadIntoAThreadThatDoesNotRunIsDirect)
{
    const std::vector<int> ports = processImagePorts(*bench);
    if (ports.empty()) {
        GTEST_SKIP() << "no process-image reads";
    }
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "finished thread" : "thread never started");
        QThread home;
        if (started) {
            home.start();
            home.quit();
            ASSERT_TRUE(home.wait(60000));
        }
        Bench b(bench->type, bench->row);
        b.core.piInitialized = true;
        b.ch->moveToThread(&home);
        for (int k = 0; k < b.type.inputCount; ++k) {
            b.setSource(k, QStringLiteral("m.c.pi%1").arg(k));
        }
        EXPECT_TRUE(b.ch->configure());
        EXPECT_EQ(b.state.calls, processImageCalls(b, ports));
        for (QThread* t : b.state.threads) {
            EXPECT_EQ(t, QThread::currentThread());
        }
    }
}

// The restore at initialisation, with a FRAM of its own: stored records come
// back with their times, qualities and values and go out in signal order; a
// failed read sends them as manipulated values of time zero and says so once.
class ChannelBaseRestoreTest : public FramTest, public ::testing::WithParamInterface<const char*>
{
protected:
    void SetUp() override
    {
        FramTest::SetUp();
        for (int i = 0; i < oxgen::channelBaseProbeCount(); ++i) {
            if (std::string(oxgen::channelBaseProbe(i).typeName) == GetParam()) {
                type = &oxgen::channelBaseProbe(i);
            }
        }
        ASSERT_NE(type, nullptr) << GetParam() << " is not generated";
        auto it = modelTable().find(GetParam());
        ASSERT_NE(it, modelTable().end());
        row = &it->second;
        ASSERT_FALSE(row->restored.empty()) << GetParam() << " restores nothing";
        bench = std::make_unique<Bench>(*type, *row);
        collectHeld(bench->ch->getNonVolatileData());
        ASSERT_EQ(vtq.size() + itq.size(), row->restored.size());
        const QMetaObject* mo = type->metaObject;
        for (int index : row->restored) {
            const QMetaMethod signal = mo->method(mo->methodOffset() + index);
            const char* slot = signal.parameterTypes().at(0) == "ItqPointer" ? "itq(ItqPointer)" : "vtq(VtqPointer)";
            ASSERT_TRUE(QObject::connect(bench->ch.get(), signal, &receiver,
                                         receiver.metaObject()->method(receiver.metaObject()->indexOfSlot(slot))));
        }
        receiver.offset = mo->methodOffset();
    }
    void TearDown() override { bench.reset(); }

    void collectHeld(NonVolatileBase* nv)
    {
        ASSERT_NE(nv, nullptr);
        const std::string t = GetParam();
        if (t == "MinMax") {
            auto* r = dynamic_cast<NonVolatileMinMax*>(nv);
            vtq = {r->mMin, r->mMax};
        } else if (t == "Max") {
            vtq = {dynamic_cast<NonVolatileMax*>(nv)->mMax};
        } else if (t == "Min") {
            vtq = {dynamic_cast<NonVolatileMin*>(nv)->mMin};
        } else if (t == "SystemInfo") {
            auto* r = dynamic_cast<NonVolatileSystemInfo*>(nv);
            itq = {r->mOperatingHours, r->mResetCount};
        } else if (t == "Fft") {
            auto* r = dynamic_cast<NonVolatileFft*>(nv);
            vtq.assign(r->mHarmonicMax.begin(), r->mHarmonicMax.end());
            vtq.insert(vtq.end(), r->mDistortionMax.begin(), r->mDistortionMax.end());
        }
    }

    // Record k of the emission order, as the base class.
    XtqBase* held(size_t k) const
    {
        return k < vtq.size() ? static_cast<XtqBase*>(vtq[k].get()) : itq[k - vtq.size()].get();
    }
    Quality quality(size_t k) const
    {
        return k < vtq.size() ? vtq[k]->getQuality() : itq[k - vtq.size()]->getQuality();
    }
    // The first and the last value of record k.
    std::pair<double, double> values(size_t k) const
    {
        if (k < vtq.size()) {
            return {vtq[k]->getValue(0), vtq[k]->getValue(vtq[k]->getNumberOfValues() - 1)};
        }
        const ItqPointer& r = itq[k - vtq.size()];
        return {r->getValue(0), r->getValue(r->getNumberOfValues() - 1)};
    }
    void set(size_t k, double first, double last, long sec, long nsec, Quality q)
    {
        if (k < vtq.size()) {
            vtq[k]->setValue(float(first), 0);
            vtq[k]->setValue(float(last), vtq[k]->getNumberOfValues() - 1);
            vtq[k]->setQuality(q);
        } else {
            const ItqPointer& r = itq[k - vtq.size()];
            r->setValue(static_cast<unsigned int>(first), 0);
            r->setValue(static_cast<unsigned int>(last), r->getNumberOfValues() - 1);
            r->setQuality(q);
        }
        held(k)->setTimestamp(sec, nsec);
    }
    // The record sent k-th, in emission order, as the base class.
    const XtqBase* sent(size_t k) const
    {
        return k < receiver.vtqs.size() ? static_cast<const XtqBase*>(receiver.vtqs[k].get())
                                        : receiver.itqs.at(k - receiver.vtqs.size()).get();
    }
    // Whether a sent record holds the time, quality and every value that the
    // held record k holds now.
    bool sameContent(size_t k, const XtqBase* other) const
    {
        const XtqBase* mine = held(k);
        if (other == nullptr || other->getNumberOfValues() != mine->getNumberOfValues()
            || other->getTimestampNanoseconds() != mine->getTimestampNanoseconds()) {
            return false;
        }
        if (k < vtq.size()) {
            const auto* o = dynamic_cast<const Vtq*>(other);
            return o != nullptr && o->getQuality() == vtq[k]->getQuality()
                && std::equal(o->data(), o->data() + o->getNumberOfValues(), vtq[k]->data());
        }
        const auto* o = dynamic_cast<const Itq*>(other);
        const ItqPointer& r = itq[k - vtq.size()];
        return o != nullptr && o->getQuality() == r->getQuality()
            && std::equal(o->data(), o->data() + o->getNumberOfValues(), r->data());
    }
    std::vector<int> emittedIndexes() const
    {
        std::vector<int> v;
        for (const auto& g : receiver.got) {
            v.push_back(g.first);
        }
        return v;
    }

    const ChannelBaseProbeType* type = nullptr;
    const TableRow* row = nullptr;
    std::unique_ptr<Bench> bench;
    std::vector<VtqPointer> vtq;
    std::vector<ItqPointer> itq;
    RecordSink receiver;
};
INSTANTIATE_TEST_SUITE_P(AllGenerated, ChannelBaseTest, ::testing::ValuesIn(allProbes()), probeName);

TEST_P(ChannelBaseRestoreTest, StoredRecordsComeBackAndGoOutInSignalOrder)
{
    const size_t n = row->restored.size();
    for (size_t k = 0; k < n; ++k) {
        set(k, 1.5 + double(k), 100.25 + double(k), 1700000000L + long(k), 1000L + long(k), Quality(0x4u + k));
    }
    bench->ch->getNonVolatileData()->writeParameters();
    for (size_t k = 0; k < n; ++k) {
        set(k, 99, 99, 5, 5, 0x1u);
    }

    oxtest::LogCapture log;
    EXPECT_TRUE(bench->ch->initialize());
    EXPECT_EQ(emittedIndexes(), row->restored);
    ASSERT_EQ(receiver.got.size(), n);
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        EXPECT_NE(receiver.got[k].second, held(k)) << "a copy goes out, never the held record";
        EXPECT_TRUE(sameContent(k, sent(k))) << "the copy carries what was restored";
        EXPECT_EQ(held(k)->getTimestamp().tv_sec, 1700000000L + long(k));
        EXPECT_EQ(held(k)->getTimestamp().tv_nsec, 1000L + long(k));
        EXPECT_EQ(quality(k), Quality(0x4u + k));
        // Float records keep the values exactly; the unsigned ones their
        // integer parts. A one-value record holds the last one.
        const std::pair<double, double> v = values(k);
        const double first = held(k)->getNumberOfValues() == 1 ? 100.25 + double(k) : 1.5 + double(k);
        const double last = 100.25 + double(k);
        EXPECT_EQ(v.first, itq.empty() ? first : std::floor(first));
        EXPECT_EQ(v.second, itq.empty() ? last : std::floor(last));
    }
    EXPECT_EQ(log.count("persistent record not read"), 0) << log.dump();
}

TEST_P(ChannelBaseRestoreTest, AFailedReadSendsManipulatedRecordsOfTimeZeroAndReportsOnce)
{
    const size_t n = row->restored.size();
    for (size_t k = 0; k < n; ++k) {
        set(k, 3, 4, 1700000000L, 7, QualityFlags::Ok);
    }
    // No device any more: every read fails.
    ASSERT_TRUE(QFile::remove(framPath()));
    ASSERT_LT(NonVolatileBase::openFile(), 0);

    oxtest::LogCapture log;
    EXPECT_TRUE(bench->ch->initialize());
    EXPECT_EQ(emittedIndexes(), row->restored);
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        EXPECT_NE(receiver.got.at(k).second, held(k));
        EXPECT_TRUE(sameContent(k, sent(k)));
        EXPECT_EQ(held(k)->getTimestamp().tv_sec, 0);
        EXPECT_EQ(held(k)->getTimestamp().tv_nsec, 0);
        EXPECT_EQ(quality(k), QualityFlags::ValueManipulated);
        EXPECT_EQ(values(k), std::make_pair(0.0, 0.0)) << "the stale values are not sent as restored";
    }
    EXPECT_EQ(log.count("channel mod.chan: persistent record not read from the FRAM", log4cxx::Level::getError()), 1)
        << log.dump();
}

// A record once sent never changes: the module goes on changing the records
// its persistent record holds in its next calculation (a new maximum, one
// more operating hour), and what initialize() sent stays as it was.
TEST_P(ChannelBaseRestoreTest, SentRecordsStayAsTheyWereWhenTheModuleChangesItsRecord)
{
    const size_t n = row->restored.size();
    for (size_t k = 0; k < n; ++k) {
        set(k, 2.5 + double(k), 20.5 + double(k), 1700000100L, 300L, Quality(0x8u));
    }
    bench->ch->getNonVolatileData()->writeParameters();
    EXPECT_TRUE(bench->ch->initialize());
    ASSERT_EQ(receiver.got.size(), n);
    // What went out, restored or not.
    struct Seen {
        std::int64_t time;
        Quality quality;
        std::vector<double> values;
    };
    auto look = [this](size_t k) {
        const XtqBase* r = sent(k);
        Seen seen {r->getTimestampNanoseconds(), 0, {}};
        if (k < receiver.vtqs.size()) {
            seen.quality = receiver.vtqs[k]->getQuality();
            seen.values.assign(receiver.vtqs[k]->data(), receiver.vtqs[k]->data() + r->getNumberOfValues());
        } else {
            const ItqPointer& v = receiver.itqs.at(k - receiver.vtqs.size());
            seen.quality = v->getQuality();
            seen.values.assign(v->data(), v->data() + r->getNumberOfValues());
        }
        return seen;
    };
    std::vector<Seen> before;
    for (size_t k = 0; k < n; ++k) {
        EXPECT_TRUE(sameContent(k, sent(k))) << "record " << k;
        before.push_back(look(k));
    }

    bench->state.onCalculate = [this, n]() {
        for (size_t k = 0; k < n; ++k) {
            set(k, 77, 88, 1700000200L, 400L, QualityFlags::Ok);
        }
    };
    ASSERT_GT(type->inputCount, 0);
    const InputRow& in = row->inputs.front();
    AnyRecord r;
    makeRecord(in.kind, r, false);
    ASSERT_TRUE(deliver(bench->ch.get(), in, r));
    ASSERT_EQ(values(0).second, 88.0) << "the calculation changed the held records";

    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        const Seen now = look(k);
        EXPECT_EQ(now.time, before[k].time);
        EXPECT_EQ(now.quality, before[k].quality);
        EXPECT_EQ(now.values, before[k].values);
        EXPECT_NE(now.values.back(), 88.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Restoring, ChannelBaseRestoreTest,
                         ::testing::Values("MinMax", "Max", "Min", "SystemInfo", "Fft"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The cases the channel-level tests cannot reach: a running thread that
// takes no events for the wait's limit, and one that finishes while the
// call waits. A call never runs in the caller's thread beside a running
// receiver's thread: one that the thread takes late runs there, once.
TEST(ChannelThreadCall, ACallIsNeverRunBesideTheTargetsRunningThread)
{
    const struct
    {
        const char* name;
        bool eventLoop; // busy inside a call of its event loop, or without one
    } cases[] = {{"a thread without event loop", false}, {"a thread busy in a long call", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSemaphore release;
        std::atomic<bool> busy {false};
        QObject anchor;
        std::unique_ptr<QThread> thread;
        if (c.eventLoop) {
            thread = std::make_unique<QThread>();
            anchor.moveToThread(thread.get());
            thread->start();
            QMetaObject::invokeMethod(&anchor, [&] {
                busy = true;
                release.acquire();
                busy = false;
            });
        } else {
            thread.reset(QThread::create([&] {
                busy = true;
                release.acquire();
                busy = false;
                QCoreApplication::sendPostedEvents();
            }));
            anchor.moveToThread(thread.get());
            thread->start();
        }
        ASSERT_TRUE(fwtest::waitUntil([&] { return busy.load(); }));
        auto receiver = std::make_unique<QObject>();
        receiver->moveToThread(thread.get());

        std::atomic<int> runs {0};
        std::atomic<bool> overlapped {false};
        std::atomic<QThread*> ranIn {nullptr};
        EXPECT_EQ(oxgen::runInThreadOf(receiver.get(), [&]() {
            overlapped = overlapped || busy.load();
            ranIn = QThread::currentThread();
            ++runs;
        }, 50), oxgen::ThreadCall::LeftQueued);
        EXPECT_EQ(runs.load(), 0) << "it ran beside the busy thread";

        release.release(); // the thread takes the call it was left
        ASSERT_TRUE(fwtest::waitUntil([&] { return runs.load() == 1; }));
        EXPECT_EQ(ranIn.load(), thread.get());
        EXPECT_FALSE(overlapped.load());
        if (c.eventLoop) {
            QMetaObject::invokeMethod(receiver.get(), [] {}, Qt::BlockingQueuedConnection);
            thread->quit();
        }
        ASSERT_TRUE(thread->wait(60000));
        EXPECT_EQ(runs.load(), 1);
        receiver.reset();
    }
}

// A caller whose call keeps itself apart from the thread's work may ask to
// run it itself when the thread takes it late: it runs once, in the
// caller's thread, and the thread that gets to it later finds it taken.
TEST(ChannelThreadCall, ALateCallAskedToRunHereIsTakenBackAndRunOnce)
{
    QSemaphore release;
    std::unique_ptr<QThread> busy(QThread::create([&release]() {
        release.acquire();
        QCoreApplication::sendPostedEvents();
    }));
    auto receiver = std::make_unique<QObject>();
    receiver->moveToThread(busy.get());
    busy->start();

    int runs = 0;
    QThread* ranIn = nullptr;
    EXPECT_EQ(oxgen::runInThreadOf(receiver.get(), [&]() {
        ++runs;
        ranIn = QThread::currentThread();
    }, 50, oxgen::LateCall::RunHere), oxgen::ThreadCall::TakenBack);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranIn, QThread::currentThread());

    release.release(); // the late thread finds the call taken
    ASSERT_TRUE(busy->wait(60000));
    EXPECT_EQ(runs, 1);
    receiver.reset();
}

// A thread that finishes while the call waits takes nothing more: the call
// runs in the caller's thread then, once; one whose receiver goes before its
// thread takes it never runs.
TEST(ChannelThreadCall, AFinishedThreadHasTheCallRunByTheCallerAndADroppedOneNeverRuns)
{
    {
        QSemaphore release;
        std::unique_ptr<QThread> thread(QThread::create([&release] { release.acquire(); }));
        auto receiver = std::make_unique<QObject>();
        receiver->moveToThread(thread.get());
        thread->start();
        int runs = 0;
        QThread* ranIn = nullptr;
        std::thread finisher([&] {
            // Once the call waits in the thread's mailbox: the thread
            // finishes under it.
            QDeadlineTimer bound(10000);
            while (threadmailbox::countsOf(thread.get()).waiting == 0 && !bound.hasExpired()) {
                QThread::msleep(1);
            }
            release.release();
        });
        EXPECT_EQ(oxgen::runInThreadOf(receiver.get(), [&]() {
            ++runs;
            ranIn = QThread::currentThread();
        }), oxgen::ThreadCall::Direct);
        finisher.join();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ranIn, QThread::currentThread());
        ASSERT_TRUE(thread->wait(60000));
        receiver.reset();
    }
    {
        QThread thread;
        QObject anchor;
        anchor.moveToThread(&thread);
        thread.start();
        QSemaphore release;
        std::atomic<bool> busy {false};
        QMetaObject::invokeMethod(&anchor, [&] {
            busy = true;
            release.acquire();
        });
        ASSERT_TRUE(fwtest::waitUntil([&] { return busy.load(); }));
        auto* receiver = new QObject;
        receiver->moveToThread(&thread);
        std::atomic<int> runs {0};
        std::thread destroyer([&] {
            // Once the call waits in the thread's mailbox (posted, its
            // receiver watched), while the thread is busy: it goes with the
            // receiver.
            QDeadlineTimer bound(10000);
            while (threadmailbox::countsOf(&thread).waiting == 0 && !bound.hasExpired()) {
                QThread::msleep(1);
            }
            delete receiver;
        });
        EXPECT_EQ(oxgen::runInThreadOf(receiver, [&]() { ++runs; }), oxgen::ThreadCall::Dropped);
        destroyer.join();
        release.release();
        QMetaObject::invokeMethod(&anchor, [] {}, Qt::BlockingQueuedConnection);
        EXPECT_EQ(runs.load(), 0);
        thread.quit();
        ASSERT_TRUE(thread.wait(60000));
    }
}

TEST(ChannelThreadCall, ARunningEventLoopRunsTheCallBeforeTheCallerGoesOn)
{
    QThread worker;
    auto receiver = std::make_unique<QObject>();
    receiver->moveToThread(&worker);
    worker.start();
    QThread* ranIn = nullptr;
    bool finished = false;
    EXPECT_EQ(oxgen::runInThreadOf(receiver.get(), [&]() {
        QThread::msleep(20); // the caller must wait for the end, not the start
        ranIn = QThread::currentThread();
        finished = true;
    }), oxgen::ThreadCall::Queued);
    EXPECT_TRUE(finished);
    EXPECT_EQ(ranIn, &worker);
    worker.quit();
    ASSERT_TRUE(worker.wait(60000));
    receiver.reset();
}

// The trigger container keeps one record of its own rather than the
// producer's pointer: one current module before the first record, then the
// shape, quality and times of each record received, also when a later one
// has fewer modules than the one before.
class HeldTriggerProbe final : public ChannelBaseTriggerContainer
{
public:
    HeldTriggerProbe() : ChannelBaseTriggerContainer(nullptr) {}
    void calculateTrigger(const Rms1_2Xtq& input) override
    {
        seen.push_back(&input);
        modules.push_back(input.getNumCurrentModules());
    }
    std::vector<const Rms1_2Xtq*> seen;
    std::vector<int> modules;
};

// The held record after a drop its input missed says so: the first after a
// drop of the channel's calls and the first after a drop of the input's
// own records (its re-wiring) carry the drop flag, the next ones do not;
// the producer's record is never changed.
TEST(TriggerContainerHeldRecord, TheFirstRecordAfterADropIsFlagged)
{
    // In a thread of its own: the marks of the drops live in the receiver's
    // thread and go with it, so that no later case meets them.
    std::thread([] {
        HeldTriggerProbe ch;
        const auto deliver = [&ch] {
            Rms1_2XtqPointer r = Rms1_2Xtq::create(1);
            r->setQuality(QualityFlags::VoltageDip);
            ch.slotTrigger(r);
            EXPECT_EQ(r->getQuality(), QualityFlags::VoltageDip);
            return ch.mTrigger.getQuality();
        };
        EXPECT_EQ(deliver(), QualityFlags::VoltageDip);
        droppeddeliveries::announce(&ch);
        EXPECT_EQ(deliver(), QualityFlags::VoltageDip | droppeddeliveries::kFlag);
        EXPECT_EQ(deliver(), QualityFlags::VoltageDip);
        droppeddeliveries::announceInput(&ch, "slotTrigger(Rms1_2XtqPointer)");
        EXPECT_EQ(deliver(), QualityFlags::VoltageDip | droppeddeliveries::kFlag);
        EXPECT_EQ(deliver(), QualityFlags::VoltageDip);
        droppeddeliveries::announceInput(&ch, "slotOther(VtqPointer)");
        EXPECT_EQ(deliver(), QualityFlags::VoltageDip) << "another input's drop";
    }).join();
}

TEST(TriggerContainerHeldRecord, OneModuleBeforeTheFirstRecordThenEachRecordsShape)
{
    HeldTriggerProbe ch;
    EXPECT_EQ(ch.mTrigger.getNumCurrentModules(), 1);
    EXPECT_EQ(ch.mTrigger.getNumVoltageRecords(), 1);
    EXPECT_EQ(ch.mTrigger.getQuality(), QualityFlags::Ok);
    EXPECT_TRUE(ch.seen.empty());

    struct Case {
        int modules;
        Quality quality;
        long sec;
        float lastNeutral;
    };
    const Case cases[] = {
        {4, QualityFlags::VoltageDip, 1700000001L, 4.5f},
        {2, QualityFlags::Ok, 1700000002L, 2.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        Rms1_2XtqPointer r = Rms1_2Xtq::create(c.modules);
        r->setQuality(c.quality);
        for (int t = 0; t < Rms1_2Xtq::NumTimes; ++t) {
            r->setTime(t, timespec {c.sec, long(t)});
        }
        r->currents()[c.modules - 1][tRms1_2_I::IN] = c.lastNeutral;
        ch.slotTrigger(r);

        ASSERT_FALSE(ch.seen.empty());
        EXPECT_EQ(ch.seen.back(), &ch.mTrigger) << "the hook sees the held record";
        EXPECT_EQ(ch.modules.back(), c.modules) << "already in the hook";
        EXPECT_EQ(ch.mTrigger.getNumCurrentModules(), c.modules);
        EXPECT_EQ(ch.mTrigger.getNumVoltageRecords(), 1);
        EXPECT_EQ(ch.mTrigger.getQuality(), c.quality);
        for (int t = 0; t < Rms1_2Xtq::NumTimes; ++t) {
            EXPECT_EQ(ch.mTrigger.getTime(t).tv_sec, c.sec);
            EXPECT_EQ(ch.mTrigger.getTime(t).tv_nsec, long(t));
        }
        EXPECT_EQ(ch.mTrigger.getRms1_2_I(unsigned(c.modules - 1), tRms1_2_I::IN).mValue, c.lastNeutral);
    }
    EXPECT_EQ(ch.modules, (std::vector<int> {4, 2}));
}

} // namespace

#include "ChannelBasesTest.moc"
