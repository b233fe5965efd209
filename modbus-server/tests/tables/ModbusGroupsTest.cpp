// Loading this device's table library and looking registers up in it, over
// an image buffer of the process image's size. Every read entry is checked
// against the process-image item table by name.
#include "CharacteristicsLibrary.h"
#include "ModbusGroups.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QTextStream>
#include <QXmlStreamReader>

#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace {

// An unset variable gives a null string, so a path built from it shrinks to, say, "/meta.xml", and
// it is the check on open() in the calling test or helper that reports the problem.
QString env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? QString::fromLocal8Bit(v) : QString();
}

// One row of the item table: the byte offset at which the item's record begins in the process
// image, the kind of its values and how many there are. The values start 12 bytes into the record,
// so value v lies at offset + 12 + width * v, with a width of 8 for "DtqPointer" and 4 otherwise.
struct Item
{
    unsigned offset;
    QString kind;
    unsigned count;
};

// Builds the map from column 1 (name), 2 (kind), 3 (count) and 4 (offset) after dropping the
// header line. The helper returns a value, so it can use EXPECT but not ASSERT; the caller has to
// stop on a map that came back too small.
std::map<QString, Item> readItems()
{
    std::map<QString, Item> items;
    QFile f(env("OX_ITEMS_CSV"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << "OX_ITEMS_CSV";
    QTextStream in(&f);
    in.readLine();
    while (!in.atEnd()) {
        // The split is plain, without quoting, so a comma inside a field would shift the columns
        // after it. Rows with fewer than six fields are skipped, and of two rows with the same
        // name the later one wins.
        const QStringList c = in.readLine().split(',');
        if (c.size() >= 6)
            items[c[1]] = {c[4].toUInt(), c[2], c[3].toUInt()};
    }
    return items;
}

// The remote channels of the deploy's module network: channel name -> its
// type and its one output as "<contentType> <name>".
std::map<QString, std::pair<QString, QString>> readRemoteChannels()
{
    std::map<QString, std::pair<QString, QString>> channels;
    QFile f(env("OX_DEPLOY_SRC") + "/meta.xml");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << "OX_DEPLOY_SRC/meta.xml";
    QXmlStreamReader xml(&f);
    // depth counts the open elements, the root being 1. depthInRemote holds the depth of the
    // module named "remote" while the reader is inside it and -1 elsewhere. With that module at
    // depth 2, its own channels are at depth 3, and channels nested deeper are not taken.
    int depthInRemote = -1, depth = 0;
    QString channel;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const auto a = xml.attributes();
            if (xml.name() == QLatin1String("module") && a.value("name") == QLatin1String("remote"))
                depthInRemote = depth;
            else if (depthInRemote > 0 && xml.name() == QLatin1String("channel") && depth == depthInRemote + 1) {
                channel = a.value("name").toString();
                channels[channel].first = a.value("type").toString();
            } else if (depthInRemote > 0 && xml.name() == QLatin1String("output") && !channel.isEmpty()) {
                // The "?" matches no output text in the kinds table, so a channel with several
                // outputs fails the comparison there. A third output leaves it at "?", because the
                // string is no longer empty.
                QString& out = channels[channel].second;
                // A second output would make the key's output name ambiguous.
                out = out.isEmpty() ? a.value("contentType") + ' ' + a.value("name") : QStringLiteral("?");
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Forgetting the name here keeps an output that stands outside a channel from being
            // booked to the previous one.
            if (xml.name() == QLatin1String("channel"))
                channel.clear();
            // The comparison has to come before the decrement: an end tag is met at the same depth
            // as its start tag, so the module's own end tag is the one that matches.
            if (depth == depthInRemote)
                depthInRemote = -1;
            --depth;
        }
    }
    // The reader's atEnd() also turns true on a parse error, so a damaged file ends the loop early
    // with a partial map. This check tells that apart from a complete read.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return channels;
}

constexpr std::size_t kImageSize = 504844;

class ModbusGroupsTest : public ::testing::Test
{
protected:
    // One load and one rebase for the whole program: the tables are
    // process-wide data of the library and rebase runs once.
    static void SetUpTestSuite()
    {
        // The three objects are built in the order they depend on each other: the groups work on
        // the library's symbols, and rebase needs the image buffer. The vector must not be resized
        // afterwards, since the entries then hold raw pointers into it.
        sLib = new CharacteristicsLibrary;
        ASSERT_TRUE(sLib->load(QStringLiteral("ox-mb-characteristics"), 4)) << sLib->errorString().toStdString();
        sImage = new std::vector<unsigned char>(kImageSize);
        sGroups = new ModbusGroups(&sLib->symbols());
        // The list holds one base pointer per image, the position being the image index. Just the
        // process image is given here, and each read entry's address becomes this base plus its
        // byteOffset.
        sGroups->rebase({sImage->data()});
    }
    static void TearDownTestSuite()
    {
        // The groups go first because they were given a pointer to the symbols owned by the
        // library object.
        delete sGroups;
        delete sImage;
        delete sLib;
    }
    unsigned char* base() { return sImage->data(); }
    const CharacteristicsSymbols& sym() { return sLib->symbols(); }

    static CharacteristicsLibrary* sLib;
    static std::vector<unsigned char>* sImage;
    static ModbusGroups* sGroups;
};
CharacteristicsLibrary* ModbusGroupsTest::sLib = nullptr;
std::vector<unsigned char>* ModbusGroupsTest::sImage = nullptr;
ModbusGroups* ModbusGroupsTest::sGroups = nullptr;

TEST_F(ModbusGroupsTest, Settings)
{
    EXPECT_EQ(*sym().gMbSlaveId, 14);
    EXPECT_EQ(*sym().gMbReportSlaveIdDataLen, 2);
    EXPECT_EQ(sym().gMbReportSlaveIdData[0], 0xFF);
    EXPECT_EQ(sym().gMbReportSlaveIdData[1], 0x00);
    EXPECT_EQ(*sym().gOffsetRs485Settings, 92u);
    EXPECT_EQ(*sym().gOffsetNetSettings, 60u);
    EXPECT_STREQ(sym().gNameNetInterface, "eth0");
    EXPECT_FALSE(*sym().gFreeModbusImageEnable);
    EXPECT_FALSE(*sym().gUseVariantTypeReadRegisterGroups);
    EXPECT_TRUE(sym().gFreeModbusImageSize->empty());
    EXPECT_EQ(sym().gMbRegGroupsR->size(), 445u);
    EXPECT_EQ(sym().gMbCoilGroupsR->size(), 8u);
    EXPECT_EQ(sym().gMbCoilGroupsW->size(), 5u);
    EXPECT_EQ(sym().gMbRegGroupsW->size(), 8u);
    EXPECT_EQ(sym().gMbVariantRegGroupsR->size(), 1u);
}

// One lookup and its expected outcome: 0 means that the range is served, 1 that it is refused. The
// table field selects which of the four find methods is asked.
struct Range
{
    const char* what;
    int table;  // 0 read, 1 coil read, 2 register write, 3 coil write
    std::uint16_t address;
    std::uint16_t count;
    int result;
};

// A range is served when it lies wholly inside one group. 100 with a count of 94 ends at 193 and
// fits; 193 with a count of 2 needs 194 and is refused, although its first register exists.
// Adjoining groups are not joined either: 1850 with a count of 16 ends at 1865, past the start of
// the group at 1858. The closing record ends a table and serves nothing itself.
TEST_F(ModbusGroupsTest, WhichRangesAreServed)
{
    const Range ranges[] = {
        {"registers 100-193", 0, 100, 94, 0},
        {"193-194 crosses into the gap", 0, 193, 2, 1},
        {"below the first group", 0, 99, 1, 1},
        {"register 0", 0, 0, 1, 1},
        {"in a gap", 0, 200, 1, 1},
        {"the last xsn group", 0, 44980, 16, 0},
        {"the closing record", 0, 44996, 1, 1},
        {"beyond the closing record", 0, 50000, 1, 1},
        {"1100 and 1181 are one group", 0, 1100, 82, 0},
        {"1850-1865 runs over into 1858's group", 0, 1850, 16, 1},
        {"coils 100-111", 1, 100, 12, 0},
        {"coil 112", 1, 112, 1, 1},
        {"coil 280 (closing)", 1, 280, 1, 1},
        {"register write 9990-9995", 2, 9990, 6, 0},
        {"register write 9996 (closing)", 2, 9996, 1, 1},
        {"coil 1-5", 3, 1, 5, 0},
        {"coil 58 (closing)", 3, 58, 1, 1},
        {"coil 0", 3, 0, 1, 1},
    };
    for (const Range& r : ranges) {
        MbReadEntry* e = nullptr;
        MbWriteEntry* w = nullptr;
        std::uint32_t first = 0;
        // The 99 here and the -1 below are values that no row expects, so a lookup that leaves
        // them untouched is noticed. They are set anew for each row to keep one result from
        // passing for the next.
        std::uint8_t image = 99;
        int got = -1;
        switch (r.table) {
        case 0: got = sGroups->findReadGroup(r.address, r.count, e, image); break;
        case 1: got = sGroups->findCoilReadGroup(r.address, r.count, e, image); break;
        case 2: got = sGroups->findWriteGroup(r.address, r.count, w, first, e, image); break;
        case 3: got = sGroups->findCoilWriteGroup(r.address, r.count, w, e, image); break;
        }
        EXPECT_EQ(got, r.result) << r.what;
        // The image index is checked just for served ranges; what a refused lookup leaves in it is
        // not laid down here.
        if (got == 0) {
            EXPECT_EQ(image, 0) << r.what;
        }
    }
}

TEST_F(ModbusGroupsTest, EntriesPointIntoTheImage)
{
    MbReadEntry* e = nullptr;
    std::uint8_t image = 0;
    // Register 100: value 0 of rms.rms.out (record 26548), less significant half first.
    ASSERT_EQ(sGroups->findReadGroup(100, 2, e, image), 0);
    // Values start 12 bytes into the record, and a register is two bytes. The two halves of value
    // 0 are therefore at 26548 + 12 = 26560 and at 26562.
    EXPECT_EQ(e[0].address, base() + 26548 + 12);
    EXPECT_EQ(e[1].address, base() + 26548 + 14);
    // Register 108: value 5 (value 4 is not mapped).
    ASSERT_EQ(sGroups->findReadGroup(108, 2, e, image), 0);
    // Registers 100 to 107 carry values 0 to 3, two registers each. Value 4 would come next but is
    // left out, so 108 leads to 26548 + 12 + 20 = 26580.
    EXPECT_EQ(e[0].address, base() + 26548 + 12 + 5 * 4);
    // 2600: the double meter_standard.meter_p_qdr14.ht at 496912, four words.
    ASSERT_EQ(sGroups->findReadGroup(2600, 4, e, image), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(e[i].address, base() + 496912 + 12 + 2 * i);
    // Coil 100: limit.limit1.out, its first word.
    ASSERT_EQ(sGroups->findCoilReadGroup(100, 1, e, image), 0);
    // For the coil just the bounds of the image are checked; its exact offset is compared in
    // EveryReadEntryMatchesTheItemTableByName.
    EXPECT_GE(e->address, base());
    EXPECT_LT(e->address, base() + kImageSize);
}

TEST_F(ModbusGroupsTest, WriteEntriesByValue)
{
    MbWriteEntry* w = nullptr;
    MbReadEntry* e = nullptr;
    std::uint32_t first = 0;
    std::uint8_t image = 9;
    // The write lookup returns the entry for the value at the requested address, but the first
    // register of the whole group. The group at 9990 has two registers per integer, so 9992 is
    // entry (9992 - 9990) / 2 = 1 and first stays 9990.
    ASSERT_EQ(sGroups->findWriteGroup(9992, 2, w, first, e, image), 0);
    EXPECT_STREQ(w->key, "remote.xsn_meter_logger_reset.remoteitq.value.input");
    EXPECT_EQ(w->valueType, MbItq);
    EXPECT_EQ(first, 9990u);
    ASSERT_EQ(sGroups->findWriteGroup(9994, 2, w, first, e, image), 0);
    EXPECT_STREQ(w->key, "remote.xsn_mean_logger_reset.remoteitq.value.input");
    ASSERT_EQ(sGroups->findWriteGroup(2900, 2, w, first, e, image), 0);
    EXPECT_STREQ(w->key, "remote.analogout_opt1_1.remotevtq.value.input");
    // Doubles take four registers: 2754 is the second value.
    ASSERT_EQ(sGroups->findWriteGroup(2754, 4, w, first, e, image), 0);
    EXPECT_STREQ(w->key, "remote.meterset_std_meter_p_qdr23_ht.remotedtq.value.input");
    EXPECT_EQ(w->valueType, MbDtq);
    // Coils: one entry per coil.
    ASSERT_EQ(sGroups->findCoilWriteGroup(1, 1, w, e, image), 0);
    EXPECT_STREQ(w->key, "remote.minmaxreset_uif.remoteetq.event.input");
    EXPECT_EQ(w->valueType, MbEtq);
    // Coil 57 is the last one before the closing record at 58, so this also covers the upper end
    // of the coil write table.
    ASSERT_EQ(sGroups->findCoilWriteGroup(57, 1, w, e, image), 0);
    EXPECT_STREQ(w->key, "remote.relaisout_opt3_2.remotebtq.state.input");
    EXPECT_EQ(w->valueType, MbBtq);
}

TEST_F(ModbusGroupsTest, OneBaseLeavesTheFreeTablesAlone)
{
    // The fixture gave rebase a single base, that of the process image. An entry of a free table
    // has no base to point into and must keep its null address.
    for (const auto& inner : *sym().gMbFreeVariantRegGroupsRW)
        for (const auto& g : inner)
            for (std::uint32_t i = 0; i < g.registerCount; ++i)
                EXPECT_EQ(g.entries[i].address, nullptr);
    // The free tables of this device hold only their closing records.
    MbReadEntry* e = nullptr;
    std::uint8_t image = 0;
    EXPECT_EQ(sGroups->findReadGroup(0, 1, e, image), 1);
}

// Every read entry, in every group, addresses the word that the item table
// gives for the item, value and word the entry is made from.
TEST_F(ModbusGroupsTest, EveryReadEntryMatchesTheItemTableByName)
{
    const std::map<QString, Item> items = readItems();
    // An unreadable or truncated item table stops the test here, before a lookup by name could
    // blame the library for it.
    ASSERT_GT(items.size(), 2000u);
    QFile f(env("OX_MB_ENTRIES_DIR") + "/ox-mb-characteristics-entries.csv");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QTextStream in(&f);
    const QStringList head = in.readLine().split(',');
    // The columns below are read by fixed index. Pinning "item" to column 8 catches an entry list
    // whose columns have moved.
    ASSERT_EQ(head.indexOf("item"), 8);
    std::size_t rows = 0, zeroVtq = 0, xsnMean = 0;
    while (!in.atEnd()) {
        const QStringList c = in.readLine().split(',');
        if (c[0] != "read" && c[0] != "coilRead")
            continue;
        ++rows;
        const unsigned first = c[1].toUInt(), index = c[4].toUInt(), offset = c[5].toUInt();
        const unsigned word = c[7].toUInt(), time = c[9].toUInt(), value = c[10].toUInt();
        const auto it = items.find(c[8]);
        ASSERT_NE(it, items.end()) << c[8].toStdString();
        const Item& item = it->second;
        const unsigned width = item.kind == "DtqPointer" ? 8 : 4;
        ASSERT_LT(value, item.count) << c[8].toStdString();
        // An entry with the time flag addresses the words at the very start of the record, so
        // neither the 12 bytes nor a value index counts. Otherwise the value's position and then
        // the word inside it are added: value 5, word 0 of a 4-byte item at 26548 gives 26548 + 12
        // + 20 + 0 = 26580.
        const unsigned want = time ? item.offset + 2 * word : item.offset + 12 + width * value + 2 * word;
        ASSERT_EQ(offset, want) << c[0].toStdString() << " " << first << "+" << index << " " << c[8].toStdString();
        // And the library holds that entry at that place.
        MbReadEntry* e = nullptr;
        std::uint8_t image = 0;
        // Each entry is looked up alone with a count of 1, so e is the entry itself and the result
        // does not depend on its neighbours.
        const int found = c[0] == "read" ? sGroups->findReadGroup(first + index, 1, e, image)
                                         : sGroups->findCoilReadGroup(first + index, 1, e, image);
        ASSERT_EQ(found, 0) << first + index;
        // byteOffset keeps the position relative to the image even after rebase, while address is
        // the absolute pointer made from it. Both are compared, so a wrong offset and a wrong base
        // show up separately.
        ASSERT_EQ(e->byteOffset, want) << first + index;
        ASSERT_EQ(e->address, base() + want);
        if (c[8] == "sys.modbus_reserve.zero_vtq")
            ++zeroVtq;
        if (c[8].startsWith("xsn_mean."))
            ++xsnMean;
    }
    std::size_t tableEntries = 0;
    for (const auto& g : *sym().gMbRegGroupsR)
        tableEntries += g.registerCount;
    for (const auto& g : *sym().gMbCoilGroupsR)
        tableEntries += g.registerCount;
    // The loop above goes from the list to the library. Equal totals cover the other direction: an
    // entry that the library has but the list lacks would make the sums differ.
    EXPECT_EQ(rows, tableEntries);
    EXPECT_EQ(zeroVtq, 38u);
    EXPECT_EQ(xsnMean, 21600u);
}

// Every write entry of the table (registers and coils) names a remote
// channel of the deploy's module network, of the kind the entry writes:
// a setter on any other key would be refused by the core system, or set a
// value of the wrong type.
TEST_F(ModbusGroupsTest, EveryWriteKeyNamesARemoteChannelOfItsKind)
{
    const auto channels = readRemoteChannels();
    ASSERT_GT(channels.size(), 100u);
    // What an entry of one value type requires: the channel's type, its output in the form
    // readRemoteChannels() builds, the fourth part of the key and the number of registers one
    // value takes.
    struct Kind { const char* type; const char* output; const char* role; unsigned registers; };
    const std::map<std::uint32_t, Kind> kinds = {
        {MbVtq, {"RemoteVTQ", "vtq remotevtq", "value", 2}},
        {MbItq, {"RemoteITQ", "itq remoteitq", "value", 2}},
        {MbDtq, {"RemoteDTQ", "dtq remotedtq", "value", 4}},
        {MbBtq, {"RemoteBTQ", "btq remotebtq", "state", 1}},
        {MbEtq, {"RemoteETQ", "etq remoteetq", "event", 1}},
    };
    std::set<std::string> keys;
    std::size_t entries = 0;
    // An ASSERT inside the lambda leaves just the lambda, so a failure in the register table still
    // lets the coil table and the totals be checked.
    const auto check = [&](const std::vector<MbWriteGroupInfo>& groups, bool coils) {
        for (const auto& g : groups) {
            if (g.registerCount == 0 || g.entries == nullptr)
                continue;  // the closing record
            // The first entry's type sets the step for the whole group, so a group is taken to
            // hold values of one width. Six registers of MbItq at two each make three entries, at
            // 9990, 9992 and 9994. Coils take one entry each.
            const auto k0 = kinds.find(g.entries[0].valueType);
            ASSERT_NE(k0, kinds.end()) << g.firstRegister;
            const unsigned per = coils ? 1 : k0->second.registers;
            ASSERT_EQ(g.registerCount % per, 0u) << g.firstRegister;
            for (std::uint32_t i = 0; i < g.registerCount / per; ++i) {
                const MbWriteEntry& w = g.entries[i];
                const std::string at = (coils ? "coil " : "register ") + std::to_string(g.firstRegister + i * per);
                ++entries;
                // This must stop before the insert below, which builds a std::string from the key
                // and may not be given a null pointer.
                ASSERT_NE(w.key, nullptr) << at;
                // Keys are collected across both tables, so a register and a coil that set the
                // same input are found as well.
                EXPECT_TRUE(keys.insert(w.key).second) << at << ": " << w.key << " twice";
                const auto kind = kinds.find(w.valueType);
                ASSERT_NE(kind, kinds.end()) << at << ": value type " << w.valueType;
                // Coils set states and events, registers floats, integers and doubles.
                EXPECT_EQ(coils, kind->second.registers == 1) << at << ": " << w.key;
                // A key has the form remote.<channel>.<output>.<role>.input, as in
                // remote.relaisout_opt3_2.remotebtq.state.input. The five parts are checked one by
                // one below.
                const QStringList parts = QString::fromLatin1(w.key).split('.');
                ASSERT_EQ(parts.size(), 5) << at << ": " << w.key;
                EXPECT_EQ(parts[0].toStdString(), "remote") << w.key;
                const auto ch = channels.find(parts[1]);
                ASSERT_NE(ch, channels.end()) << at << ": no remote channel " << w.key;
                EXPECT_EQ(ch->second.first.toStdString(), kind->second.type) << w.key;
                EXPECT_EQ(ch->second.second.toStdString(), kind->second.output) << w.key;
                // The output text is "<contentType> <name>", and the key carries just the name:
                // section 1 of "btq remotebtq" is "remotebtq".
                EXPECT_EQ(parts[2].toStdString(), QString::fromLatin1(kind->second.output).section(' ', 1).toStdString())
                    << w.key;
                EXPECT_EQ(parts[3].toStdString(), kind->second.role) << w.key;
                EXPECT_EQ(parts[4].toStdString(), "input") << w.key;
            }
        }
    };
    check(*sym().gMbRegGroupsW, false);
    check(*sym().gMbCoilGroupsW, true);
    EXPECT_EQ(entries, 88u);
    EXPECT_EQ(keys.size(), 88u);
}

TEST(CharacteristicsLibraryTest, ALibraryLackingAnExportIsRefused)
{
    CharacteristicsLibrary lib;
    const QString path = env("OX_MB_INCOMPLETE_DIR") + "/libox-mb-characteristics-incomplete.so";
    EXPECT_FALSE(lib.load(path, QStringLiteral("4")));
    // The message has to name the missing symbol, so that an unsuitable library can be recognised
    // from the error text alone.
    EXPECT_TRUE(lib.errorString().contains("gMbFreeCoilGroupsRW")) << lib.errorString().toStdString();
    // A refused library leaves no half-filled symbol table behind: even gMbSlaveId, which is not
    // the export complained of, is null.
    EXPECT_EQ(lib.symbols().gMbSlaveId, nullptr);

    CharacteristicsLibrary missing;
    EXPECT_FALSE(missing.load(QStringLiteral("ox-mb-characteristics-none"), 4));
    EXPECT_FALSE(missing.errorString().isEmpty());
}

}  // namespace
