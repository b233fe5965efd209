// The history (the last five values, cleared by a reset or clock-change
// mark, its start without five outputs) and the validity filter (records
// passed only while the source's quantity exists in the measuring system).

#include "ChannelFilterValidity.h"
#include "ChannelHistory.h"
#include "ErrorManagement.h"
#include "FileCodes.h"
#include "FunctionsTestSupport.h"
#include "MockCoreSystem.h"

#include <QString>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace fntest;

// makeChannel cuts this at the first dot: the channel's name becomes "mh_s", its full name stays
// the whole string.
const QByteArray kHistory("history_t1.mh_s");

// Describes outputs numbered from 0, so a count of 5 gives out_0 to out_4, each tied by its
// signature to the signal of the same number. Any other count gives the start a set it must
// refuse.
std::vector<MetaSignalData> outputs(int count)
{
    std::vector<MetaSignalData> data;
    for (int i = 0; i < count; ++i) {
        MetaSignalData s;
        s.contentType = "vtq";
        s.name = "out_" + QByteArray::number(i);
        s.signalSignature = "signalOut_" + QByteArray::number(i) + "(VtqPointer)";
        data.push_back(s);
    }
    return data;
}

class HistoryTest : public StoreTest
{
public:
    // The sinks are attached before initialize(), because the start itself emits one cleared
    // record per output and the tests count it. All five are attached whatever outputCount is, so
    // a refused start can be observed too. The result is returned, not asserted, for the case that
    // expects a failure.
    bool start(int outputCount = 5)
    {
        channel = makeChannel<ChannelHistory>(kHistory);
        channel->createSignalsAndSlots(outputs(outputCount));
        sinks[0].attach(channel.get(), &ChannelHistory::signalOut_0);
        sinks[1].attach(channel.get(), &ChannelHistory::signalOut_1);
        sinks[2].attach(channel.get(), &ChannelHistory::signalOut_2);
        sinks[3].attach(channel.get(), &ChannelHistory::signalOut_3);
        sinks[4].attach(channel.get(), &ChannelHistory::signalOut_4);
        return channel->initialize();
    }
    void TearDown() override
    {
        // The connections made by Sink::attach hold the sinks' addresses, and the sinks, declared
        // after the channel, would be destroyed before it. Ending the channel here drops those
        // connections first, and also ends it before the store is deleted.
        channel.reset();
        StoreTest::TearDown();
    }
    void value(float v, double time, Quality quality = QualityFlags::Ok) { channel->slotSource(vtq({v}, time, quality)); }

    // What each output carried last.
    std::vector<float> lastValues() const
    {
        // Each sink must hold at least one record, since last() reads the back of its vector;
        // after start() the cleared records see to that.
        std::vector<float> v;
        for (const auto& s : sinks) {
            v.push_back(s.last()->getValue(0));
        }
        return v;
    }
    // The count covers everything an output emitted since its sink was last cleared, the start's
    // own record included. It is asserted first so that last() is not read from an empty sink.
    void expectCleared(size_t emissions) const
    {
        for (const auto& s : sinks) {
            ASSERT_EQ(s.size(), emissions);
            EXPECT_EQ(s.last()->getTimestamp().tv_sec, 0);
            EXPECT_EQ(s.last()->getTimestamp().tv_nsec, 0);
            EXPECT_EQ(s.last()->getQuality(), QualityFlags::ModuleReset);
            EXPECT_EQ(s.last()->getValue(0), 0.0f);
        }
    }

    std::unique_ptr<ChannelHistory> channel;
    std::array<Sink<VtqPointer>, 5> sinks;
};

TEST_F(HistoryTest, StartsClearedAndKeepsTheFiveNewestValues)
{
    ASSERT_TRUE(start());
    expectCleared(1);
    // Every value makes all five outputs emit, also those whose entry is still empty: one record
    // from the start plus six values gives seven each. The sixth value pushes out the first, which
    // leaves 6 (time 106) down to 2 (time 102).
    for (int v = 1; v <= 6; ++v) {
        value(static_cast<float>(v), 100.0 + v);
    }
    for (const auto& s : sinks) {
        EXPECT_EQ(s.size(), 7u);
    }
    EXPECT_EQ(lastValues(), (std::vector<float> {6, 5, 4, 3, 2}));
    EXPECT_EQ(seconds(sinks[0].last()->getTimestamp()), 106.0);
    EXPECT_EQ(seconds(sinks[4].last()->getTimestamp()), 102.0);
    // Entries move on as records, never changed: what went out stays.
    EXPECT_EQ(sinks[1].last(), sinks[0].records[5]);
    // Index 0 is the cleared record of the start, so index 5 is the record of value 5.
    EXPECT_EQ(sinks[0].records[5]->getValue(0), 5.0f);

    // Another quality bit is recorded with the value.
    value(7.0f, 107.0, QualityFlags::ValueManipulated);
    EXPECT_EQ(lastValues(), (std::vector<float> {7, 6, 5, 4, 3}));
    EXPECT_EQ(sinks[0].last()->getQuality(), QualityFlags::ValueManipulated);
}

TEST_F(HistoryTest, AResetOrClockChangeMarkClearsTheHistory)
{
    for (Quality mark : {QualityFlags::ModuleReset, QualityFlags::ClockChanged}) {
        SCOPED_TRACE(mark);
        // The old channel goes before its sinks are emptied, so the second mark counts its
        // emissions from zero again.
        channel.reset();
        for (auto& s : sinks) {
            s.clear();
        }
        ASSERT_TRUE(start());
        value(1.0f, 1.0);
        value(2.0f, 2.0);
        // The mark comes with a second quality bit, so it has to be found as a bit, not by
        // comparing the whole quality. The 9 is not kept, and the cleared entries carry
        // ModuleReset for either mark. Start, 1, 2 and the mark make four emissions.
        value(9.0f, 3.0, mark | QualityFlags::ValueManipulated);
        expectCleared(4);
        value(4.0f, 4.0);
        EXPECT_EQ(lastValues(), (std::vector<float> {4, 0, 0, 0, 0}));
    }
}

TEST_F(HistoryTest, WithoutFiveOutputsTheStartFailsWithAnErrorReport)
{
    const QString table = QString::fromLocal8Bit(std::getenv("OX_SOURCE_DIR")) + "/deploy/ProjectFileNames.xml";
    ASSERT_TRUE(FileCodes::readFileNames(table));
    const int code = FileCodes::getFileCode(QStringLiteral("ChannelHistory"));
    ASSERT_GT(code, 0) << "the deployed table names ChannelHistory";
    // The report count belongs to the whole process, so only its increase is compared.
    const int before = ErrorManagement::count();
    EXPECT_FALSE(start(6));
    ASSERT_EQ(ErrorManagement::count(), before + 1);
    const ErrorInfo error = ErrorManagement::lastError();
    EXPECT_EQ(error.type, ErrorTypeError);
    EXPECT_EQ(static_cast<int>(error.code), 6);
    EXPECT_EQ(error.fileCode, code);
    EXPECT_EQ(error.text, QStringLiteral("ChannelHistory not initialized"));
    // It still publishes the cleared history.
    expectCleared(1);
}

class FilterValidityTest : public StoreTest
{
public:
    // The store is filled before the channel is made, so that initialize() finds source, system
    // type and quantities in place. The ASSERT ends only this helper, not the calling test.
    void start(int systemType, const QByteArray& source = "rms.rms.u1n")
    {
        writeMeasuredValues(R"("rms.rms.u1n": {"position": 1, "quantity": 1},
                               "rms.rms.u12": {"position": 5, "quantity": 4})");
        setKey(kFilter, ".source.config", source);
        setKey(kFilter, ".SystemType", systemType);
        channel = makeChannel<ChannelFilterValidity>(kFilter);
        // Replaces the null core system that makeChannel passed in.
        channel->initInterface(&core);
        out.attach(channel.get(), &ChannelFilterValidity::signalOut);
        ASSERT_TRUE(channel->initialize());
    }
    void TearDown() override
    {
        channel.reset();
        StoreTest::TearDown();
    }

    const QByteArray kFilter {"rms.filter_u1n_10min"};
    ::testing::NiceMock<MockCoreSystem> core;
    std::unique_ptr<ChannelFilterValidity> channel;
    Sink<VtqPointer> out;
};

TEST_F(FilterValidityTest, AQuantityOfTheSystemPassesItsFirstThreeValues)
{
    start(10);
    EXPECT_TRUE(channel->isValid());
    EXPECT_EQ(channel->getDataMeasType().quantity(), 1);
    // Five values go in and three come out, with time and quality carried over.
    channel->slotSource(vtq({1, 2, 3, 4, 5}, 10.0, QualityFlags::ValueManipulated));
    channel->slotSource(vtq({7}, 11.0));
    ASSERT_EQ(out.size(), 2u);
    const VtqPointer& first = out.records[0];
    ASSERT_EQ(first->getNumberOfValues(), 3u);
    EXPECT_EQ(first->getValue(0), 1.0f);
    EXPECT_EQ(first->getValue(2), 3.0f);
    EXPECT_EQ(seconds(first->getTimestamp()), 10.0);
    EXPECT_EQ(first->getQuality(), QualityFlags::ValueManipulated);
    // One value: that value, the others zero.
    ASSERT_EQ(out.last()->getNumberOfValues(), 3u);
    EXPECT_EQ(out.last()->getValue(0), 7.0f);
    EXPECT_EQ(out.last()->getValue(1), 0.0f);
    EXPECT_EQ(out.last()->getValue(2), 0.0f);
}

TEST_F(FilterValidityTest, ATypeWithoutTheQuantityPassesNothing)
{
    struct Case
    {
        int type;
        const char* source;
        bool passes;
    };
    // The two table entries differ in quantity: u1n has 1, u12 has 4. Type 7 therefore passes u12
    // but not u1n, and type 1 does not pass u12.
    const Case cases[] = {
        {7, "rms.rms.u1n", false}, // a phase voltage in a three-wire system
        {7, "rms.rms.u12", true},
        {1, "rms.rms.u12", false},
        {0, "rms.rms.u1n", false}, // an unknown system type
        {10, "rms.rms.nosuch", false}, // no description
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " in type " + std::to_string(c.type));
        // The order matters: the channel ends before clearStore() deletes the store, and the files
        // go too, or the next start() would read the previous case's keys again.
        channel.reset();
        out.clear();
        clearStore();
        start(c.type, c.source);
        channel->slotSource(vtq({1, 2, 3}, 1.0));
        EXPECT_EQ(out.size(), c.passes ? 1u : 0u);
    }
}

TEST_F(FilterValidityTest, TheValidityFollowsAConfigurationChange)
{
    start(10);
    channel->slotSource(vtq({1}, 1.0));
    ASSERT_EQ(out.size(), 1u);
    // Writing the key is followed by the changed flag, and the next record is already judged by
    // the new type. Two records are sent to show that the block lasts beyond the first one.
    setKey(kFilter, ".SystemType", 5);
    channel->setGlobalConfigChangedFlag();
    channel->slotSource(vtq({2}, 2.0));
    channel->slotSource(vtq({3}, 3.0));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_FALSE(channel->isValid());
    setKey(kFilter, ".SystemType", 12);
    channel->setGlobalConfigChangedFlag();
    channel->slotSource(vtq({4}, 4.0));
    // Records 2 and 3 were dropped, not held back: the second output is the 4, which itself passes
    // under the new type.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.last()->getValue(0), 4.0f);
}

TEST_F(FilterValidityTest, WithoutItsCoreSystemTheStartFails)
{
    auto lone = makeChannel<ChannelFilterValidity>(kFilter);
    EXPECT_FALSE(lone->initialize());
}

// Only a number after the last underscore at the very end is cut: out_3 becomes out, while out_x
// and the 2 in b_2.out stay.
TEST(FilterValidityArrayId, AnIndexedNameGivesItsArray)
{
    EXPECT_EQ(ChannelFilterValidity::getArrayId("history_t1.mh_s.out_3"), QStringLiteral("history_t1.mh_s.out"));
    EXPECT_EQ(ChannelFilterValidity::getArrayId("a.b.out_x"), QStringLiteral("a.b.out_x"));
    EXPECT_EQ(ChannelFilterValidity::getArrayId("a.b.out"), QStringLiteral("a.b.out"));
    EXPECT_EQ(ChannelFilterValidity::getArrayId("a.b_2.out"), QStringLiteral("a.b_2.out"));
}

} // namespace
