// The value concatenator and the value cutter: which inputs are joined and
// in what order, the limits, the enable input and the dropped sets; the
// mapping texts, the parts looked up in the store's measured-value table
// and the records that cannot be cut.

#include "ChannelVtqConcatenator.h"
#include "ChannelVtqCutter.h"
#include "FunctionsTestSupport.h"

#include <string>
#include <vector>

namespace {

using namespace fntest;

// The part after the dot is what the channel's log texts begin with: "values: ..." for this one
// and "parts: ..." for the cutter below.
const QByteArray kConcatenator("concat.values");
const QByteArray kCutter("cutter.parts");

// Copies as many values as the record says it holds, so that comparing the result with a list
// checks the length as well as the content.
std::vector<float> valuesOf(const VtqPointer& r)
{
    std::vector<float> v;
    for (quint32 i = 0; i < r->getNumberOfValues(); ++i) {
        v.push_back(r->getValue(i));
    }
    return v;
}

// Runs one concatenator on a store filled by the test. A test sets any limits first, then calls
// start(), then enable(true), and reads the joined records from the sink.
class ConcatenatorTest : public StoreTest
{
public:
    // The numbers are the one-based input numbers. The keys are written before the channel is made
    // and initialized, so a test that wants limits must set them before this call. A failed ASSERT
    // in here only leaves start(), not the test that called it.
    void start(std::initializer_list<int> connected)
    {
        setKey(kConcatenator, ".enable.config", QByteArray("limit.limit1.out"));
        for (int n : connected) {
            setKey(kConcatenator, (".input" + std::to_string(n) + ".config").c_str(),
                   QByteArray("rms.rms.out"));
        }
        channel = makeChannel<ChannelVtqConcatenator>(kConcatenator);
        out.attach(channel.get(), &ChannelVtqConcatenator::signalConcatenated);
        ASSERT_TRUE(channel->initialize());
    }
    void TearDown() override
    {
        // The channel goes before the base class takes its part down, so it does not outlive what
        // the base provides.
        channel.reset();
        StoreTest::TearDown();
    }
    void enable(bool on) { channel->slotEnable(btq(on, 1.0)); }

    std::unique_ptr<ChannelVtqConcatenator> channel;
    Sink<VtqPointer> out;
};

TEST_F(ConcatenatorTest, InputsInUseAreJoinedInInputOrder)
{
    oxtest::LogCapture log;
    start({5, 1, 2});
    // The count is the highest connected number, not how many inputs are connected: {5, 1, 2}
    // gives 5. Inputs 3 and 4 are not waited for, as the join further down shows.
    EXPECT_EQ(channel->inputCount(), 5u);
    EXPECT_EQ(log.count("values: number of inputs 5"), 1);

    // Disabled after the start: nothing is joined.
    channel->slotInput1(vtq({1.0f}, 10.0));
    channel->slotInput2(vtq({2.0f}, 10.0));
    channel->slotInput5(vtq({5.0f}, 10.0));
    EXPECT_EQ(out.size(), 0u);

    enable(true);
    // Input 5 arrives first here, yet its values must end up last in the joined record.
    channel->slotInput5(vtq({50.0f, 51.0f}, 20.0, QualityFlags::ValueManipulated));
    channel->slotInput1(vtq({10.0f}, 20.0));
    EXPECT_EQ(out.size(), 0u);
    // A later record of one input for the same time replaces the first.
    channel->slotInput1(vtq({11.0f, 12.0f}, 20.0, QualityFlags::ClockChanged));
    // Input 2 was the last one missing for 20 s, so this call completes the set and the joined
    // record comes out within it.
    channel->slotInput2(vtq({20.0f}, 20.0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(valuesOf(out.last()), (std::vector<float> {11.0f, 12.0f, 20.0f, 50.0f, 51.0f}));
    EXPECT_EQ(seconds(out.last()->getTimestamp()), 20.0);
    // The joined quality is the union of the flags of the records used: ValueManipulated from
    // input 5 and ClockChanged from the second record of input 1.
    EXPECT_EQ(out.last()->getQuality(), QualityFlags::ValueManipulated | QualityFlags::ClockChanged);

    // An input beyond the count, connected later, is refused with its
    // zero-based number.
    const int before = TrackObject::sErrorCounter.load();
    channel->slotInput7(vtq({7.0f}, 30.0));
    EXPECT_EQ(log.count("values: input #6 out of range (0-5)"), 1);
    EXPECT_EQ(errorsSince(before), 1);
    // A record marked ModuleReset is not joined, even while enabled.
    channel->slotInput1(vtq({1.0f}, 40.0, QualityFlags::ModuleReset));
    channel->slotInput2(vtq({2.0f}, 40.0));
    channel->slotInput5(vtq({5.0f}, 40.0));
    // Input 1 counts as missing for 40 s, so inputs 2 and 5 alone do not complete that set.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(log.count("values: enable"), 1);
}

TEST_F(ConcatenatorTest, LimitsTakeTheLeadingValues)
{
    // The limit is the one of input 1. Input 3 is held at a limit of 1 throughout, so each
    // expected list ends with its 9 and never shows its 8.
    struct Case
    {
        unsigned int limit;
        std::vector<float> joined;
    };
    // Input 1 brings five values. Limit 2 keeps the first two, 5 is the exact length, 7 exceeds
    // it, and 0 means no limit. The largest unsigned number must behave like 7 and not wrap
    // around.
    for (const Case& c : {Case {2, {1.0f, 2.0f, 9.0f}}, Case {7, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 9.0f}},
                          Case {5, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 9.0f}}, Case {0, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 9.0f}},
                          Case {0xFFFFFFFFu, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 9.0f}}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        // The old channel is released before its store is emptied, and the limits are written
        // again before start(), which makes and initializes the next channel.
        channel.reset();
        out.clear();
        clearStore();
        setKey(kConcatenator, ".limit1", c.limit);
        setKey(kConcatenator, ".limit3", 1u);
        start({1, 3});
        enable(true);
        channel->slotInput1(vtq({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, 1.0));
        channel->slotInput3(vtq({9.0f, 8.0f}, 1.0));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(valuesOf(out.last()), c.joined);
    }
}

TEST_F(ConcatenatorTest, SwitchingOffAndOnDiscardsWhatWasCollected)
{
    start({1, 2});
    enable(true);
    channel->slotInput1(vtq({1.0f}, 5.0));
    // Switching off throws away input 1's record for 5 s. If it were kept, input 2's record below
    // would complete the set at once.
    enable(false);
    enable(true);
    channel->slotInput2(vtq({2.0f}, 5.0));
    EXPECT_EQ(out.size(), 0u);
    // Input 2's record came after the switch on and is still held, so sending input 1 again is
    // enough to complete the set for 5 s.
    channel->slotInput1(vtq({1.0f}, 5.0));
    ASSERT_EQ(out.size(), 1u);
    // The same state again changes nothing.
    channel->slotInput1(vtq({1.0f}, 6.0));
    // Input 1's record for 6 s is already collected. Since the state does not change it survives,
    // and input 2 completes the second set.
    enable(true);
    channel->slotInput2(vtq({2.0f}, 6.0));
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(ConcatenatorTest, AThirdTimestampDropsTheOldestSetWithAWarning)
{
    oxtest::LogCapture log;
    start({1, 2});
    enable(true);
    channel->slotInput1(vtq({1.0f}, 100.25));
    channel->slotInput1(vtq({1.0f}, 101.0));
    // Two timestamps can be open at a time, so the third pushes out 100.25 s. In the warning bit 0
    // of the mask stands for input 1: 0x1 has arrived, while 0x3 would be both inputs.
    channel->slotInput1(vtq({1.0f}, 102.0));
    EXPECT_EQ(log.count("values: not all inputs with timestamp 100.250000000 received current mask 0x1 of 0x3"),
              1)
        << log.dump();
    // The sets of 101 s and 102 s are open, the one of 100.25 s is gone.
    channel->slotInput2(vtq({2.0f}, 101.0));
    channel->slotInput2(vtq({2.0f}, 102.0));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(seconds(out.records[0]->getTimestamp()), 101.0);
    EXPECT_EQ(seconds(out.records[1]->getTimestamp()), 102.0);
    // Input 1's record for this time was dropped with its set, so input 2 finds no partner and
    // nothing comes out.
    channel->slotInput2(vtq({2.0f}, 100.25));
    EXPECT_EQ(out.size(), 2u);
}

// Runs one cutter against a measured-value table that gives the position of each part in the
// source record. The table has to be in the store before start(), because the parts are looked up
// while the channel initializes.
class CutterTest : public StoreTest
{
public:
    void SetUp() override
    {
        StoreTest::SetUp();
        describe();
    }
    void TearDown() override
    {
        channel.reset();
        StoreTest::TearDown();
    }
    void describe()
    {
        // An entry without a quantity, like p, can still be cut. The last two cannot: one is
        // marked invalid and the other has a negative position.
        writeMeasuredValues(R"("rms.rms.u1n": {"position": 1, "quantity": 1},
                               "rms.rms.i1": {"position": 10, "quantity": 8},
                               "rms.rms.p": {"position": 16},
                               "rms.rms.gone": {"position": 20, "valid": false},
                               "rms.rms.before": {"position": -1})");
    }
    // The mapping holds short names. They are looked up with the source channel's prefix in front,
    // so u1n with the default source becomes rms.rms.u1n.
    void start(const QByteArray& mapping, const QByteArray& data = "rms.rms.out")
    {
        setKey(kCutter, ".data.config", data);
        setKey(kCutter, ".mapping", mapping);
        channel = makeChannel<ChannelVtqCutter>(kCutter);
        out.attach(channel.get(), &ChannelVtqCutter::signalPacked);
        ASSERT_TRUE(channel->initialize());
    }
    // A record of count values, value i being i.
    static VtqPointer source(quint32 count, double time = 7.0, Quality quality = QualityFlags::Ok)
    {
        VtqPointer r = Vtq::create(count, at(time), quality);
        for (quint32 i = 0; i < count; ++i) {
            r->setValue(static_cast<float>(i), i);
        }
        return r;
    }

    std::unique_ptr<ChannelVtqCutter> channel;
    Sink<VtqPointer> out;
};

TEST_F(CutterTest, MappingsCutTheirPartsInOrder)
{
    struct Case
    {
        const char* mapping;
        std::vector<float> values;
        std::vector<std::string> reported; // ids with an error
    };
    // Each entry is a name with an optional length, which is 1 when left out. With u1n at 1 and i1
    // at 10, "u1n:3,i1:3" cuts positions 1 to 3 and 10 to 12. Blanks around names and lengths are
    // ignored. An empty entry or one with two colons is skipped without an error, while an unknown
    // id or a length that gives no positive number is reported. The other entries are still cut.
    const Case cases[] = {
        {"u1n:3,i1:3", {1, 2, 3, 10, 11, 12}, {}},
        {"i1", {10}, {}},
        {"i1:2,u1n", {10, 11, 1}, {}},
        {"  u1n : 2 ,\ti1  ", {1, 2, 10}, {}},
        {"u1n:3:4,i1", {10}, {}},
        {"u1n:2,,p", {1, 2, 16}, {}},
        {"nosuch:2,u1n:2", {1, 2}, {"rms.rms.nosuch' not found or length=2"}},
        {"u1n:0,i1:x,p:2", {16, 17},
         {"rms.rms.u1n' not found or length=0", "rms.rms.i1' not found or length=0"}},
        {"gone:1,before:1,i1:1", {10},
         {"rms.rms.gone' not found or length=1", "rms.rms.before' not found or length=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapping);
        channel.reset();
        out.clear();
        clearStore();
        // Emptying the store calls for writing the table again before the next channel looks up
        // its parts.
        describe();
        oxtest::LogCapture log;
        const int before = TrackObject::sErrorCounter.load();
        start(c.mapping);
        // The packed size is known before any record arrives. It is the sum of the lengths of the
        // usable parts, so refused ones add nothing.
        EXPECT_EQ(channel->getPackedNumberOfValues(), c.values.size());
        for (const std::string& id : c.reported) {
            // The strings in reported carry the closing quote of the id themselves, so the text
            // searched for reads: parts id: 'rms.rms.nosuch' not found or length=2 is zero.
            EXPECT_EQ(log.count("parts id: '" + id + " is zero"), 1) << log.dump();
        }
        EXPECT_EQ(errorsSince(before), static_cast<int>(c.reported.size()));
        channel->slotData(source(116, 7.5, QualityFlags::ModuleInterval_Incomplete));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(valuesOf(out.last()), c.values);
        EXPECT_EQ(seconds(out.last()->getTimestamp()), 7.5);
        EXPECT_EQ(out.last()->getQuality(), QualityFlags::ModuleInterval_Incomplete);
    }
}

TEST_F(CutterTest, TheIdsFollowTheSourceChannel)
{
    // Both ids end in u1n but have different positions, so the value cut shows which of them was
    // looked up.
    writeMeasuredValues(R"("other.chan.u1n": {"position": 4}, "u1n": {"position": 6})");
    start("u1n:1", "other.chan.out");
    channel->slotData(source(10));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(valuesOf(out.last()), std::vector<float> {4});
    // A source without a dot is the prefix as a whole.
    channel.reset();
    out.clear();
    start("u1n:1", "");
    channel->slotData(source(10));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(valuesOf(out.last()), std::vector<float> {6});
}

TEST_F(CutterTest, NothingUsableIsReportedAndCutsNothing)
{
    oxtest::LogCapture log;
    // start() asserts that initialize() succeeds, so a mapping without one usable part is logged
    // but does not stop the channel from starting. Records are then ignored.
    start("nosuch:3");
    EXPECT_EQ(log.count("parts: Cannot setup VTQ Cutter"), 1);
    channel->slotData(source(116));
    EXPECT_EQ(out.size(), 0u);
}

TEST_F(CutterTest, ARecordThatDoesNotHoldEveryPartIsDropped)
{
    // The part i1 starts at position 10 and is 3 long, so its last index is 12 and a record needs
    // at least 13 values.
    start("u1n:3,i1:3");
    oxtest::LogCapture log;
    const int before = TrackObject::sErrorCounter.load();
    channel->slotData(source(12));
    // This record is too short as well, but it is dropped silently: the error is raised once, for
    // the first short record of 12 values.
    channel->slotData(source(5));
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(log.count("parts: a record of 12 values does not hold every part (13 needed)"), 1) << log.dump();
    EXPECT_EQ(errorsSince(before), 1);
    // Exactly 13 values are enough, and the earlier drops do not keep the channel from cutting
    // again.
    channel->slotData(source(13));
    EXPECT_EQ(out.size(), 1u);
    // The enable input is stored and changes nothing.
    channel->slotEnable(btq(true, 1.0));
    EXPECT_TRUE(channel->isEnabled());
    channel->slotEnable(btq(false, 2.0));
    channel->slotData(source(13));
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(CutterTest, OverlongLengthsAreRefused)
{
    oxtest::LogCapture log;
    start("u1n:70000,i1:2");
    // Only the overlong part is refused; i1 keeps its two values. The limit is on the number of
    // values, 65536, and 70000 goes beyond it.
    EXPECT_EQ(channel->getPackedNumberOfValues(), 2u);
    EXPECT_EQ(log.count("parts id: 'rms.rms.u1n' length=70000 makes more than 65536 values"), 1);
}

} // namespace
