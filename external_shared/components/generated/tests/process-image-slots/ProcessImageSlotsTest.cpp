// The generated item table and slots: rows against independent anchors, the
// meta-object the binding relies on, what each slot hands on, and the binding
// walk.

#include "items/ProcessImageSlots.h"

#include "StubCoreSystem.h"
#include "ScopeBuffer.h"
#include "Xtq.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QMetaMethod>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One recorded storeXtq call. The record is kept as a bare address, used only for comparison, so
// that recording a call does not hold a reference and disturb the use counts the tests look at.
struct StoreCall
{
    XtqBase* record;
    quint32 offset;
    quint32 area;
};

// Records what the slots hand to the two virtual operations.
class RecordingSlots : public ProcessImageSlots
{
public:
    bool storeXtq(std::shared_ptr<XtqBase> xtq, quint32 byteOffset, quint32 areaSize) override
    {
        stores.push_back({xtq.get(), byteOffset, areaSize});
        // The parameter is passed by value, so at this point the count covers at least this copy
        // and the reference of whoever called the slot.
        useCountDuringStore = xtq.use_count();
        // Setting storeAnswer to false lets a test check that the wake-up of the condition does
        // not depend on the result of the store.
        return storeAnswer;
    }
    void broadcastSync(quint32 conditionIndex) override { broadcasts.push_back(conditionIndex); }

    std::vector<StoreCall> stores;
    std::vector<quint32> broadcasts;
    long useCountDuringStore = 0;
    bool storeAnswer = true;
};

// Stands in for the core during connectSlots: it writes down each item name and slot signature in
// call order and refuses the names a test has put into failing. The using declaration keeps the
// other connect overloads visible, which the override below would otherwise hide.
class FakeConnector : public StubCoreSystem
{
public:
    using StubCoreSystem::connect;
    bool connect(const MeasurementType& id, QObject* receiver, const QString& slotSignature, bool checkContentType,
                 bool unused) override
    {
        calls.push_back({QString::fromLatin1(id), slotSignature});
        EXPECT_NE(receiver, nullptr);
        EXPECT_FALSE(checkContentType);
        EXPECT_TRUE(unused);
        // Only the presence of the name counts. An entry mapped to false would make the connection
        // fail just the same.
        return failing.count(id.toStdString()) == 0;
    }

    std::vector<std::pair<QString, QString>> calls;
    std::map<std::string, bool> failing;
};

// Gives the spelling that the anchor file and the item CSV use in their kind column, so that a row
// can be compared with them as text.
const char* pointerName(ProcessImageItemKind kind)
{
    switch (kind) {
    case ProcessImageItemKind::Vtq: return "VtqPointer";
    case ProcessImageItemKind::Dtq: return "DtqPointer";
    case ProcessImageItemKind::Btq: return "BtqPointer";
    case ProcessImageItemKind::Itq: return "ItqPointer";
    case ProcessImageItemKind::Etq: return "EtqPointer";
    case ProcessImageItemKind::Stq: return "StqPointer";
    case ProcessImageItemKind::Ctq: return "CtqPointer";
    case ProcessImageItemKind::Scope: return "ScopePointer";
    }
    // Reached only for a value outside the enumerators above. The empty text then matches no kind
    // name, and the comparison in the test fails.
    return "";
}

// Calls slot k with a fresh record of its kind (or an empty pointer) the way
// a queued connection would, through the meta-object. Returns the record.
std::shared_ptr<XtqBase> invokeSlot(ProcessImageSlots& image, int k, bool empty = false)
{
    // The same k selects the table row and the slot, counted from the first method
    // ProcessImageSlots itself declares. This rests on the slots being declared in table order,
    // which OneSlotPerItemInTableOrder checks.
    const ProcessImageRow& row = ProcessImageSlots::rows()[k];
    const QMetaObject* mo = image.metaObject();
    const QMetaMethod m = mo->method(ProcessImageSlots::staticMetaObject.methodOffset() + k);
    const quint32 n = row.valueCount;
    bool ok = false;
    std::shared_ptr<XtqBase> record;
    switch (row.kind) {
// Q_ARG passes the name of the type along with the value, and invoke compares it with the slot's
// parameter type. The macro therefore pastes the exact alias, such as VtqPointer, into both the
// variable and the argument. The direct connection runs the slot before invoke returns, so its
// effects can be inspected right away.
#define OX_INVOKE(KIND, MAKE)                                                           \
    case ProcessImageItemKind::KIND: {                                                  \
        KIND##Pointer p = empty ? KIND##Pointer() : MAKE;                               \
        record = p;                                                                     \
        ok = m.invoke(&image, Qt::DirectConnection, Q_ARG(KIND##Pointer, p));           \
        break;                                                                          \
    }
        OX_INVOKE(Vtq, Vtq::create(n, 1, 2))
        OX_INVOKE(Dtq, Dtq::create(n, 1, 2))
        OX_INVOKE(Btq, Btq::create(n, 1, 2))
        OX_INVOKE(Itq, Itq::create(n, 1, 2))
        OX_INVOKE(Etq, Etq::create(n, 1, 2))
        OX_INVOKE(Stq, Stq::create(n, 1, 2))
        OX_INVOKE(Ctq, Ctq::create(n, 1, 2))
#undef OX_INVOKE
    case ProcessImageItemKind::Scope: {
        // A scope buffer is created with fixed arguments; the row's valueCount plays no part here.
        ScopePointer p = empty ? ScopePointer() : ScopeBuffer::create(1, 2, 0);
        record = p;
        ok = m.invoke(&image, Qt::DirectConnection, Q_ARG(ScopePointer, p));
        break;
    }
    }
    // invoke answers false when the argument type does not fit the slot, so a row whose kind
    // disagrees with its slot's signature is reported here.
    EXPECT_TRUE(ok) << row.slotSignature;
    // The caller receives a reference of its own, which keeps the record's address valid for
    // comparison with the recorded one. With empty set, the result is null.
    return record;
}

// One line of the anchor file. A pos of -1 means that the line gives no table position, and the
// position is then not compared.
struct Anchor
{
    std::string name;
    std::string kind;
    quint32 count;
    quint32 offset;
    int pos;
};

// Reads the anchors into memory. A file that cannot be opened is reported but does not end the
// test here, because the ASSERT macros need a function returning void; the caller's check on the
// number of anchors stops the test instead.
std::vector<Anchor> readAnchors()
{
    std::vector<Anchor> out;
    QFile f(QStringLiteral(OX_ITEM_ANCHORS));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    QTextStream in(&f);
    // The first line holds the column titles and is thrown away.
    in.readLine();
    while (!in.atEnd()) {
        const QStringList p = in.readLine().split(QLatin1Char(','));
        // Lines without exactly five fields are passed over, for instance a blank one, which
        // splits into a single empty field.
        if (p.size() != 5) {
            continue;
        }
        out.push_back({p[0].toStdString(), p[1].toStdString(), p[2].toUInt(), p[3].toUInt(),
                       p[4].isEmpty() ? -1 : p[4].toInt()});
    }
    return out;
}

} // namespace

TEST(ProcessImageItemTable, TotalsAndLayout)
{
    RecordingSlots image;
    EXPECT_EQ(image.projectId(), 'D');
    EXPECT_EQ(image.imageSize(), 504844u);
    EXPECT_EQ(image.items().size(), 2232);
    // The running sum of the area sizes, which is also the offset the next row must have. The
    // first row has to start at 0 and the second at the first row's areaSize, so neither a gap nor
    // an overlap can go unnoticed.
    quint32 end = 0;
    for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
        const ProcessImageRow& row = ProcessImageSlots::rows()[k];
        // An ASSERT, since one wrong offset would make the sum disagree with the rows that follow
        // as well.
        ASSERT_EQ(row.byteOffset, end) << row.name;
        ProcessImageItem item;
        ASSERT_TRUE(image.findItem(QString::fromLatin1(row.name), item)) << row.name;
        EXPECT_EQ(item.byteOffset, row.byteOffset);
        EXPECT_EQ(static_cast<quint32>(item.valueCount), row.valueCount);
        end += row.areaSize;
    }
    // The areas must fill the image exactly, so this is the same number as imageSize above.
    EXPECT_EQ(end, 504844u);
}

TEST(ProcessImageItemTable, RowsMatchTheAnchors)
{
    RecordingSlots image;
    const std::vector<Anchor> anchors = readAnchors();
    // Without this lower bound, an empty or badly shortened anchor file would let the loop below
    // pass without comparing anything.
    ASSERT_GT(anchors.size(), 600u);
    std::map<std::string, int> position;
    for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
        position[ProcessImageSlots::rows()[k].name] = k;
    }
    for (const Anchor& a : anchors) {
        // Checked before the lookup with operator[], which would otherwise insert position 0 for
        // an unknown name and compare the anchor with the wrong row.
        ASSERT_EQ(position.count(a.name), 1u) << a.name;
        const ProcessImageRow& row = ProcessImageSlots::rows()[position[a.name]];
        EXPECT_EQ(pointerName(row.kind), a.kind) << a.name;
        EXPECT_EQ(row.valueCount, a.count) << a.name;
        EXPECT_EQ(row.byteOffset, a.offset) << a.name;
        if (a.pos >= 0) {
            EXPECT_EQ(position[a.name], a.pos) << a.name;
        }
    }
}

TEST(ProcessImageItemTable, LookupIsExact)
{
    RecordingSlots image;
    // The starting values are ones the lookup must overwrite; the same pair serves below to show
    // that a failed lookup writes nothing.
    ProcessImageItem item {-7, 7};
    ASSERT_TRUE(image.findItem(QStringLiteral("rms.rms.out"), item));
    EXPECT_EQ(item.valueCount, 116);
    EXPECT_EQ(item.byteOffset, 26548u);
    // Near misses: other letter case, a missing or an extra name part, a trailing blank, numbers
    // that have no row, and the empty name. Each must be refused, so the lookup may not trim, fold
    // case or accept a prefix.
    for (const char* name : {"rms.rms.Out", "RMS.rms.out", "rms.rms", "rms.rms.out.value", "rms.rms.out ",
                             "xsn.xsn0.out", "xsn.xsn101.out", ""}) {
        ProcessImageItem untouched {-7, 7};
        EXPECT_FALSE(image.findItem(QString::fromLatin1(name), untouched)) << name;
        EXPECT_EQ(untouched.valueCount, -7);
    }
    // The failed lookups must not have added entries, as operator[] on a map would.
    EXPECT_EQ(image.items().size(), 2232);
}

TEST(ProcessImageItemTable, CsvIsTheTable)
{
    QFile f(QStringLiteral(OX_ITEMS_CSV));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    QTextStream in(&f);
    EXPECT_EQ(in.readLine(), QStringLiteral("pos,name,kind,count,offset,size"));
    int k = 0;
    while (!in.atEnd()) {
        const QStringList p = in.readLine().split(QLatin1Char(','));
        ASSERT_EQ(p.size(), 6);
        // Keeps k inside the table before it is used as an index, in case the file has more lines
        // than the table has rows.
        ASSERT_LT(k, ProcessImageSlots::ItemCount);
        const ProcessImageRow& row = ProcessImageSlots::rows()[k];
        EXPECT_EQ(p[0].toInt(), k);
        EXPECT_EQ(p[1], QLatin1String(row.name));
        EXPECT_EQ(p[2], QLatin1String(pointerName(row.kind)));
        EXPECT_EQ(p[3].toUInt(), row.valueCount);
        EXPECT_EQ(p[4].toUInt(), row.byteOffset);
        EXPECT_EQ(p[5].toUInt(), row.areaSize);
        ++k;
    }
    // Catches the opposite case, a file that ends before the table does.
    EXPECT_EQ(k, ProcessImageSlots::ItemCount);
}

TEST(ProcessImageSlotMetaObject, OneSlotPerItemInTableOrder)
{
    const QMetaObject& mo = ProcessImageSlots::staticMetaObject;
    EXPECT_STREQ(mo.className(), "ProcessImageSlots");
    // The difference counts the methods the class declares itself, without the inherited ones. A
    // further signal, slot or invokable method in ProcessImageSlots would break this and could
    // shift the index arithmetic of invokeSlot.
    ASSERT_EQ(mo.methodCount() - mo.methodOffset(), ProcessImageSlots::ItemCount);
    // The parameter name each slot must declare, by the kind of its item.
    static const std::map<ProcessImageItemKind, QByteArray> argument = {
        {ProcessImageItemKind::Vtq, "vtq"}, {ProcessImageItemKind::Dtq, "dtq"}, {ProcessImageItemKind::Btq, "btq"},
        {ProcessImageItemKind::Itq, "itq"}, {ProcessImageItemKind::Etq, "etq"}, {ProcessImageItemKind::Stq, "stq"},
        {ProcessImageItemKind::Ctq, "ctq"}, {ProcessImageItemKind::Scope, "scopeBuffer"}};
    int longest = 0;
    for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
        const QMetaMethod m = mo.method(mo.methodOffset() + k);
        const ProcessImageRow& row = ProcessImageSlots::rows()[k];
        ASSERT_EQ(m.methodSignature(), QByteArray(row.slotSignature)) << k;
        EXPECT_EQ(m.methodType(), QMetaMethod::Slot);
        EXPECT_EQ(m.access(), QMetaMethod::Public);
        ASSERT_EQ(m.parameterNames().size(), 1);
        EXPECT_EQ(m.parameterNames()[0], argument.at(row.kind)) << row.name;
        longest = std::max(longest, static_cast<int>(std::strlen(row.slotSignature)));
    }
    EXPECT_EQ(longest, 64);
}

// The name is split at the dots; each part gets an upper-case first letter and the rest in lower
// case, while underscores stay. So logControl.log_control.logger becomes Logcontrol, Log_control
// and Logger, joined behind the word slot.
TEST(ProcessImageSlotMetaObject, SlotNamesFollowTheRule)
{
    const std::map<std::string, std::string> cases = {
        {"rtc.local.status", "slotRtcLocalStatus(ItqPointer)"},
        {"rms.rms.out", "slotRmsRmsOut(VtqPointer)"},
        {"logControl.log_control.logger", "slotLogcontrolLog_controlLogger(ItqPointer)"},
        {"rms.adcReader.sampling_frequency", "slotRmsAdcreaderSampling_frequency(VtqPointer)"},
        {"remote.loggerResetMean.remoteetq", "slotRemoteLoggerresetmeanRemoteetq(EtqPointer)"},
        {"R2V_Modbus.modbusStrings.date_time", "slotR2v_modbusModbusstringsDate_time(StqPointer)"},
        {"OptRelayOut.relaisout_1_1.digitaloutputstate", "slotOptrelayoutRelaisout_1_1Digitaloutputstate(BtqPointer)"},
        {"rms.scope_buffer.scopebuffer", "slotRmsScope_bufferScopebuffer(ScopePointer)"},
        {"sys.modbus_reserve.zero_dtq", "slotSysModbus_reserveZero_dtq(DtqPointer)"},
        {"xsn.xsn_system1.quadrants", "slotXsnXsn_system1Quadrants(VtqPointer)"},
    };
    std::map<std::string, std::string> got;
    for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
        got[ProcessImageSlots::rows()[k].name] = ProcessImageSlots::rows()[k].slotSignature;
    }
    for (const auto& c : cases) {
        // A name missing from the table yields an empty signature through operator[], which then
        // fails the comparison.
        EXPECT_EQ(got[c.first], c.second);
    }
    // The argument type is part of the signature, so the same slot name with another pointer type
    // must not be found.
    EXPECT_GE(ProcessImageSlots::staticMetaObject.indexOfSlot("slotRmsRmsOut(VtqPointer)"), 0);
    EXPECT_LT(ProcessImageSlots::staticMetaObject.indexOfSlot("slotRmsRmsOut(DtqPointer)"), 0);
}

// Every slot hands its own record, its item's offset and its area on; only
// the slot of rms.rms.out wakes the condition, also when the store fails.
TEST(ProcessImageSlotCalls, EverySlotStoresAtItsOwnOffset)
{
    RecordingSlots image;
    image.storeAnswer = false;
    for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
        const ProcessImageRow& row = ProcessImageSlots::rows()[k];
        // Both lists are emptied for each slot, so that the checks below see the effects of one
        // call only.
        image.stores.clear();
        image.broadcasts.clear();
        const std::shared_ptr<XtqBase> record = invokeSlot(image, k);
        ASSERT_EQ(image.stores.size(), 1u) << row.name;
        EXPECT_EQ(image.stores[0].record, record.get());
        EXPECT_EQ(image.stores[0].offset, row.byteOffset) << row.name;
        EXPECT_EQ(image.stores[0].area, row.areaSize) << row.name;
        if (std::string(row.name) == "rms.rms.out") {
            // Index 0 is the one getConditionList gives to synRmsRmsOut; the two have to agree for
            // the right condition to be woken.
            EXPECT_EQ(image.broadcasts, std::vector<quint32> {0u});
        } else {
            EXPECT_TRUE(image.broadcasts.empty()) << row.name;
        }
    }
}

TEST(ProcessImageSlotCalls, EmptyPointerIsDropped)
{
    RecordingSlots image;
    // Turns the absolute method index into a table position, the form invokeSlot expects.
    const int rmsOut = ProcessImageSlots::staticMetaObject.indexOfSlot("slotRmsRmsOut(VtqPointer)")
                       - ProcessImageSlots::staticMetaObject.methodOffset();
    // The first and the last row, one in between, and the slot that also broadcasts, since an
    // empty pointer must suppress the broadcast as well as the store.
    for (int k : {0, rmsOut, 954, 2231}) {
        invokeSlot(image, k, true);
    }
    EXPECT_TRUE(image.stores.empty());
    EXPECT_TRUE(image.broadcasts.empty());
}

TEST(ProcessImageSlotCalls, SlotKeepsNoReference)
{
    RecordingSlots image;
    VtqPointer record = Vtq::create(116, 1, 2);
    // Called directly instead of through invokeSlot, so that the test knows every reference to the
    // record outside the slot.
    image.slotRmsRmsOut(record);
    EXPECT_EQ(record.use_count(), 1);
    // The test's own reference and the parameter of storeXtq make two. It is a lower bound because
    // the slot may hold a further copy while it runs.
    EXPECT_GE(image.useCountDuringStore, 2);
}

// A refused connection must not end the walk: the result turns false, yet the remaining items are
// still tried. The cases place the failure at the start, inside and at the end of the table.
TEST(ProcessImageBinding, EveryItemIsTriedInTableOrder)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> failing;
        bool result;
    };
    const std::vector<Case> cases = {
        {"all bind", {}, true},
        {"first fails", {"rtc.local.status"}, false},
        {"one in the middle fails", {"rms.fft.harm_complex"}, false},
        {"last fails", {"logControl.log_control.logger"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSlots image;
        FakeConnector core;
        for (const std::string& f : c.failing) {
            core.failing[f] = true;
        }
        EXPECT_EQ(image.connectSlots(core), c.result);
        // Asserted before the loop, which indexes calls by table position.
        ASSERT_EQ(core.calls.size(), 2232u);
        for (int k = 0; k < ProcessImageSlots::ItemCount; ++k) {
            EXPECT_EQ(core.calls[k].first, QLatin1String(ProcessImageSlots::rows()[k].name));
            EXPECT_EQ(core.calls[k].second, QLatin1String(ProcessImageSlots::rows()[k].slotSignature));
        }
    }
}

TEST(ProcessImageBinding, ConditionListIsAppended)
{
    RecordingSlots image;
    std::list<ConditionEntry> list = {{"a", 3}, {"b", 4}};
    image.getConditionList(list);
    // The two entries already present must survive, with the new one placed behind them.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front().name, "a");
    EXPECT_EQ(list.back().name, "synRmsRmsOut");
    EXPECT_EQ(list.back().index, 0);
}
