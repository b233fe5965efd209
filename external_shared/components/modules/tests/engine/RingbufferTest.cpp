/*
 * Checks ring position arithmetic, the read and write pointers that share a buffer, and the
 * registry through which lists find buffers by name. A writer gets one contiguous block, which may
 * run past the last element into a reserve behind the ring; a later flush moves that overflow to
 * the ring's start. A reader gets the ring's own memory, or a joined copy when its block crosses
 * the end. Buffers are shared between lists through a static registry for each element type, so
 * the tests must give back every pointer or a later test would meet an old buffer.
 */
#include "RingbufferIndex.h"
#include "RingbufferList.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// A position of any sign lands in 0 to size - 1: -21 on a ring of 10 becomes 9, because -21 + 30 =
// 9. A plain C++ remainder would give -1.
struct WrapCase
{
    int size;
    int position;
    int expected;
};

TEST(RingbufferIndex, WrapsIntoTheRing)
{
    const WrapCase cases[] = {
        {10, -1, 9}, {10, 10, 0}, {10, -21, 9}, {10, 9, 9}, {21600, 21600 * 3 + 5, 5}, {21600, -21600, 0},
    };
    for (const WrapCase& c : cases) {
        RingbufferIndex index(c.position, c.size);
        EXPECT_EQ(static_cast<int>(index), c.expected) << "size " << c.size << " position " << c.position;
        EXPECT_EQ(index.getRingbufferSize(), c.size);
    }
    RingbufferIndex byDefault;
    EXPECT_EQ(byDefault.getRingbufferSize(), 21600);
    EXPECT_EQ(static_cast<int>(byDefault), 0);
}

// The distance takes the shorter way round. On a ring of 10, 9 - 1 = 8 is more than half the ring
// and becomes 8 - 10 = -2. At exactly half the ring the plain difference keeps its sign, so 5 - 0
// is 5 and 0 - 5 is -5.
struct DistanceCase
{
    int size;
    int a;
    int b;
    int expected; // a - b
};

TEST(RingbufferIndex, SignedDistanceAndComparisons)
{
    const DistanceCase cases[] = {
        {10, 9, 1, -2}, {10, 1, 9, 2}, {10, 5, 0, 5}, {10, 0, 5, -5}, {10, 3, 3, 0},
        {21600, 10800, 0, 10800}, {21600, 0, 10800, -10800}, {21600, 10801, 0, -10799}, {21600, 21599, 3, -4},
    };
    for (const DistanceCase& c : cases) {
        const RingbufferIndex a(c.a, c.size);
        const RingbufferIndex b(c.b, c.size);
        SCOPED_TRACE(testing::Message() << c.a << " - " << c.b << " on " << c.size);
        EXPECT_EQ(a - b, c.expected);
        // The order follows the signed distance and not the raw position: on a ring of 10, index 9
        // is less than index 1, because it lies two steps before it.
        EXPECT_EQ(a < b, c.expected < 0);
        EXPECT_EQ(a <= b, c.expected <= 0);
        EXPECT_EQ(a > b, c.expected > 0);
        EXPECT_EQ(a >= b, c.expected >= 0);
    }
}

TEST(RingbufferIndex, ArithmeticKeepsTheSize)
{
    RingbufferIndex a(8, 10);
    // 8 + 5 = 13 wraps to 3 and 8 - 9 = -1 wraps to 9. Both operators return a new index and leave
    // a at 8.
    EXPECT_EQ(static_cast<int>(a + 5), 3);
    EXPECT_EQ(static_cast<int>(a - 9), 9);
    EXPECT_EQ(static_cast<int>(a), 8);
    // The postfix form returns the index itself, already moved, and not a copy of the old position
    // as the built-in operator does.
    RingbufferIndex& moved = a++;
    EXPECT_EQ(&moved, &a);
    EXPECT_EQ(static_cast<int>(a), 9);
    a += 2147483000; // no overflow of the intermediate sum
    EXPECT_EQ(static_cast<int>(a), (9 + 2147483000LL) % 10);
    // Assigning a plain number wraps it into the existing ring: -3 + 10 = 7.
    a = -3;
    EXPECT_EQ(static_cast<int>(a), 7);

    // Assigning an index copies the position only.
    RingbufferIndex big(21599, 21600);
    RingbufferIndex small(2, 10);
    small = RingbufferIndex(7, 21600);
    EXPECT_EQ(small.getRingbufferSize(), 10);
    EXPECT_EQ(static_cast<int>(small), 7);
    small = big;
    EXPECT_EQ(static_cast<int>(small), 9); // wrapped into its own ring
}

TEST(RingbufferIndexDeathTest, SizeMustBePositive)
{
    // The constructor runs in a child process, which must die with this text in its error output;
    // the test process itself goes on.
    EXPECT_DEATH(RingbufferIndex(0, 0), "size > 0");
}

// A buffer of its own with one write pointer and one read pointer; the
// buffers are released again at the end so that the registry stays clean.
class SmallRing : public testing::Test
{
protected:
    static constexpr int kSize = 10;

    // Each test calls this first and so picks its own reserve. Both pointers name the same buffer,
    // which is how data written through one list can be read through the other.
    void make(int reserve)
    {
        mWriter = mWriters.createWritePointer(QStringLiteral("ring"), kSize, reserve);
        mReader = mReaders.createReadPointer(QStringLiteral("ring"), kSize, reserve);
        ASSERT_NE(mWriter, nullptr);
        ASSERT_NE(mReader, nullptr);
        // The tests look at the raw memory behind the pointers, which needs the concrete buffer
        // type.
        mBuffer = static_cast<Ringbuffer<int>*>(mWriter->getInterface());
    }
    void TearDown() override
    {
        // The buffer leaves the registry only when its last user is gone, so both pointers have to
        // be given back before the check. A leftover entry would hand its old size, reserve and
        // contents to the next test.
        mReaders.deleteReadPointer(mReader);
        mWriters.releaseWritePointer(mWriter);
        EXPECT_TRUE(RingbufferList<int>::registry().isEmpty());
    }
    // Fills the ring with 100 + index and the reserve with 200 + index.
    void fill()
    {
        // The two bases tell where a value came from: the first reserve element holds 210, so a
        // 100 found there would have been copied from the ring's start.
        for (int i = 0; i < kSize + mBuffer->getWraparoundReserve(); ++i) {
            mBuffer->memory()[i] = i < kSize ? 100 + i : 200 + i;
        }
    }

    RingbufferList<int> mWriters {QStringLiteral("writer")};
    RingbufferList<int> mReaders;
    RB_WritePointer<int>* mWriter = nullptr;
    RB_ReadPointer<int>* mReader = nullptr;
    Ringbuffer<int>* mBuffer = nullptr;
};

TEST_F(SmallRing, PositionsOffsetsAndDifferences)
{
    make(4);
    // Steps forward from one position to the other, never negative, unlike the signed distance of
    // RingbufferIndex: from 8 to 2 it is 2 - 8 + 10 = 4.
    struct { int from, to, expected; } differences[] = {{8, 2, 4}, {2, 8, 6}, {3, 3, 0}, {9, 0, 1}};
    for (const auto& d : differences) {
        EXPECT_EQ(mReader->getDifference(d.from, d.to), d.expected) << d.from << " -> " << d.to;
    }
    EXPECT_EQ(mReader->addPosOffset(8, 5), 3);
    EXPECT_EQ(mReader->addPosOffset(1, -3), 8);
    mReader->setPos(-1);
    EXPECT_EQ(mReader->getPos(), 9);
    mReader->advance();
    EXPECT_EQ(mReader->getPos(), 0);
    // From 0, an offset of more than one lap backwards still lands in the ring: -12 + 20 = 8.
    mReader->setPosOffset(-12);
    EXPECT_EQ(mReader->getPos(), 8);
    mReader->setToReferencePos();
    EXPECT_EQ(mReader->getPos(), 8);
    // The reader has stepped from 9 to 0 by now, but only writing makes the ring full.
    EXPECT_FALSE(mReader->isRbFull());
}

TEST_F(SmallRing, BlockWriteOverflowsIntoTheReserveAndFlushes)
{
    make(4);
    mWriter->setPos(8);
    RB_WriteFlusher flusher;
    // Elements 8 and 9 lie in the ring and the other three in the reserve: overflow 8 + 5 - 10 =
    // 3, next position 13 - 10 = 3. The pointer moves on at once, before the caller has filled the
    // block.
    int* target = mWriter->writeContinuousRbData(5, flusher);
    EXPECT_EQ(target, mBuffer->memory() + 8);
    EXPECT_EQ(mWriter->getWriteOverflow(), 3);
    EXPECT_EQ(mWriter->getPos(), 3);
    // A writer with an overflow enters itself in the flusher, so that the caller can finish all
    // pending writers with one call after filling their blocks.
    ASSERT_EQ(flusher.count(), 1);
    EXPECT_EQ(flusher.at(0), mWriter);
    for (int i = 0; i < 5; ++i) {
        target[i] = 50 + i;
    }
    EXPECT_FALSE(mBuffer->isFull()); // the overflow is not yet in the ring
    // Moves the three reserve elements to indices 0 to 2, clears the overflow and only then marks
    // the ring full.
    flusher.flush();
    EXPECT_EQ(flusher.count(), 0);
    EXPECT_EQ(mWriter->getWriteOverflow(), 0);
    EXPECT_TRUE(mBuffer->isFull());
    const std::vector<int> ring(mBuffer->memory(), mBuffer->memory() + kSize);
    // 52 to 54 came from the reserve, 50 and 51 were written in place. The zeros are elements not
    // written yet, since a new buffer starts zeroed.
    EXPECT_EQ(ring, (std::vector<int> {52, 53, 54, 0, 0, 0, 0, 0, 50, 51}));
    mWriter->flush(); // nothing pending: nothing moves
    EXPECT_EQ(mBuffer->memory()[0], 52);
}

TEST_F(SmallRing, BlockEndingAtTheLastElementMarksFull)
{
    make(4);
    mWriter->setPos(8);
    RB_WriteFlusher flusher;
    // 8 + 2 = 10 ends exactly at the ring's end. Nothing overflows, so the ring is full without a
    // flush and the flusher stays empty.
    EXPECT_EQ(mWriter->writeContinuousRbData(2, flusher), mBuffer->memory() + 8);
    EXPECT_TRUE(mBuffer->isFull());
    EXPECT_EQ(mWriter->getWriteOverflow(), 0);
    EXPECT_EQ(flusher.count(), 0);
    EXPECT_EQ(mWriter->getPos(), 0);
}

TEST_F(SmallRing, SingleStepsMarkFullAtTheEnd)
{
    make(0);
    // Nine steps reach index 9, whose element is not finished yet; the tenth step wraps to 0 and
    // marks the ring full. Single steps need no reserve.
    for (int i = 0; i < kSize - 1; ++i) {
        mWriter->advance();
    }
    EXPECT_FALSE(mBuffer->isFull());
    mWriter->advance();
    EXPECT_TRUE(mBuffer->isFull());
    EXPECT_EQ(mWriter->getPos(), 0);
}

// A block read across the end of the ring comes from the reader's own copy:
// the ring and its reserve stay as they were.
TEST_F(SmallRing, ContiguousReadAcrossTheEndLeavesTheRingAndItsReserveAlone)
{
    make(4);
    fill();
    const std::vector<int> before(mBuffer->memory(), mBuffer->memory() + kSize + 4);
    mReader->setPos(8);
    // The block needs 8 + 5 - 10 = 3 elements from the ring's start, which the reserve of 4
    // allows.
    const int* block = mReader->getContinuousRbData(5);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::vector<int>(block, block + 5), (std::vector<int> {108, 109, 100, 101, 102}));
    EXPECT_EQ(std::vector<int>(mBuffer->memory(), mBuffer->memory() + kSize + 4), before);
    EXPECT_EQ(mReader->getPos(), 3);
    // Within the ring, the block is the ring's own memory.
    EXPECT_EQ(mReader->getContinuousRbData(4), mBuffer->memory() + 3);
}

// A reader a lap behind reads across the end of the ring between the
// writer's block write into the reserve and its flush: the flush still puts
// the writer's own samples at the ring's start, for every reader.
TEST_F(SmallRing, AReaderALapBehindLeavesTheRingsStartToTheWritersFlush)
{
    make(4);
    RB_WriteFlusher flusher;
    // A block of the whole ring starting at 0 ends at the last element, so it fits without using
    // the reserve.
    int* first = mWriter->writeContinuousRbData(kSize, flusher);
    for (int i = 0; i < kSize; ++i) {
        first[i] = 100 + i; // last lap
    }
    flusher.flush();
    mWriter->setPos(8);
    int* block = mWriter->writeContinuousRbData(5, flusher); // 8, 9 and three in the reserve
    for (int i = 0; i < 5; ++i) {
        block[i] = 300 + i;
    }
    mReader->setPos(7);
    // Elements 8 and 9 are already new, but 302 to 304 still wait in the reserve, so indices 0 to
    // 2 give the last lap's 100 to 102.
    const int* lapped = mReader->getContinuousRbData(6);
    ASSERT_NE(lapped, nullptr);
    EXPECT_EQ(std::vector<int>(lapped, lapped + 6), (std::vector<int> {107, 300, 301, 100, 101, 102}));
    flusher.flush();
    // The flush covers just the three overflowed elements; 103 at index 3 is still from the last
    // lap.
    EXPECT_EQ(std::vector<int>(mBuffer->memory(), mBuffer->memory() + 4), (std::vector<int> {302, 303, 304, 103}));
    mReader->setPos(8);
    const int* now = mReader->getContinuousRbData(5);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::vector<int>(now, now + 5), (std::vector<int> {300, 301, 302, 303, 304}));
}

TEST_F(SmallRing, ContiguousReadBeyondTheReserveIsRefused)
{
    make(2);
    fill();
    // Five elements from 8 need three from the ring's start, one more than the reserve of 2.
    mReader->setPos(8);
    oxtest::LogCapture log;
    // The counter is static and may already have counted errors of earlier tests, so only its
    // increase is compared.
    const int errors = TrackObject::sErrorCounter;
    EXPECT_EQ(mReader->getContinuousRbData(5), nullptr);
    EXPECT_EQ(TrackObject::sErrorCounter.load(), errors + 1);
    EXPECT_EQ(log.count("wraparound reserve to small, unable to Copy Samples to Ringbuffer", log4cxx::Level::getError()), 1);
    EXPECT_EQ(mBuffer->memory()[kSize], 210); // nothing copied
    EXPECT_EQ(mReader->getPos(), 3);          // the pointer still advances
}

TEST_F(SmallRing, ReadBufferCopiesInTwoPiecesWithoutTheReserve)
{
    make(4);
    fill();
    mReader->setPos(8);
    int target[5] = {};
    // The caller's array takes the block, so the ring needs no contiguous memory for it: two
    // elements come from the end and three from the start.
    EXPECT_TRUE(mReader->readBuffer(target, 5));
    EXPECT_EQ(std::vector<int>(target, target + 5), (std::vector<int> {108, 109, 100, 101, 102}));
    EXPECT_EQ(std::vector<int>(mBuffer->memory() + kSize, mBuffer->memory() + kSize + 4),
              (std::vector<int> {210, 211, 212, 213}));
    EXPECT_EQ(mReader->getPos(), 3);

    // One element more than the ring holds is refused before the pointer moves. A refused
    // getContinuousRbData, in contrast, still advances it.
    int tooMany[kSize + 1] = {};
    EXPECT_FALSE(mReader->readBuffer(tooMany, kSize + 1));
    EXPECT_EQ(mReader->getPos(), 3);
}

TEST(RingbufferDeathTest, BlockWriteBeyondTheReserveStops)
{
    RingbufferList<int> list;
    RB_WritePointer<int>* writer = list.createWritePointer(QStringLiteral("death"), 10, 2);
    ASSERT_NE(writer, nullptr);
    writer->setPos(8);
    RB_WriteFlusher flusher;
    // 8 + 5 - 10 = 3 exceeds the reserve of 2. The call runs in a child process, so here the
    // writer is unchanged and can be released as usual. The text is a regular expression, hence
    // the escaped parentheses.
    EXPECT_DEATH(writer->writeContinuousRbData(5, flusher), "mWriteOverflow <= this->mInterface->getWraparoundReserve\\(\\)");
    list.releaseWritePointer(writer);
}

// The registry and the pointer lists.
class Registry : public testing::Test
{
protected:
    void TearDown() override
    {
        // Each element type has a registry of its own, so both types used by these tests are
        // checked.
        EXPECT_TRUE(RingbufferList<float>::registry().isEmpty());
        EXPECT_TRUE(RingbufferList<strEQT>::registry().isEmpty());
    }
};

TEST_F(Registry, FirstCreationFixesSizeAndReserve)
{
    RingbufferList<float> a;
    RingbufferList<float> b;
    Ringbuffer<float>* first = a.CreateRingbuffer(QStringLiteral("U1N"), 21600, 3600, nullptr);
    // The name already exists, so size 100 and reserve 0 are ignored and the first buffer comes
    // back.
    Ringbuffer<float>* second = b.CreateRingbuffer(QStringLiteral("U1N"), 100, 0, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->getNum(), 21600);
    EXPECT_EQ(second->getWraparoundReserve(), 3600);
    EXPECT_EQ(first->getTrackName(), "RingbufferList");
    // Creating a buffer directly gives it neither reader nor writer, so it stays registered though
    // unused until a pointer takes it up.
    EXPECT_FALSE(first->stillUsed());
    // A reader takes the buffer over and releases it again.
    RB_ReadPointer<float>* r = a.createReadPointer(QStringLiteral("U1N"), 1, 0);
    // This was the only user, so the buffer goes with it, as TearDown confirms. The pointer is
    // passed by reference and set to null.
    a.deleteReadPointer(r);
    EXPECT_EQ(r, nullptr);
}

TEST_F(Registry, ElementTypesHaveSeparateRegistries)
{
    RingbufferList<float> floats;
    RingbufferList<strEQT> quality;
    // The same name with different sizes: a shared registry would give the second reader the first
    // one's size.
    RB_ReadPointer<float>* f = floats.createReadPointer(QStringLiteral("SampleQuality"), 10, 0);
    RB_ReadPointer<strEQT>* q = quality.createReadPointer(QStringLiteral("SampleQuality"), 20, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(f->getInterface()->getNum(), 10);
    EXPECT_EQ(q->getInterface()->getNum(), 20);
    floats.deleteReadPointer(f);
    quality.deleteReadPointer(q);
}

TEST_F(Registry, ReaderCreatedBeforeTheWriterFollowsIt)
{
    RingbufferList<float> readers;
    RingbufferList<float> writers(QStringLiteral("SampleBufferWriter"));
    // Either side may come first; the reader creates the buffer and the writer later joins it
    // under the same name.
    RB_ReadPointer<float>* reader = readers.createReadPointer(QStringLiteral("U2N"), 100, 10);
    RB_ReadPointer<float>* other = writers.createReadPointer(QStringLiteral("U2N"), 100, 10);
    EXPECT_EQ(reader->getPos(), 0);
    readers.setReaderToWriter(); // no writer yet: nothing moves
    EXPECT_EQ(reader->getPos(), 0);

    RB_WritePointer<float>* writer = writers.createWritePointer(QStringLiteral("U2N"), 100, 10);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->getPos(), 0);
    EXPECT_EQ(writers.createWritePointer(QStringLiteral("U2N"), 100, 10), nullptr); // one writer only
    RB_WriteFlusher flusher;
    float* block = writer->writeContinuousRbData(10, flusher);
    std::iota(block, block + 10, 1.0f);
    // Moves the readers of this list to the position the writer has announced, here 0 + 10.
    readers.setReaderToWriter();
    EXPECT_EQ(reader->getPos(), 10);
    EXPECT_EQ(other->getPos(), 0); // not in the list that moved
    // Element writes announce their position as block writes do: the
    // readers follow what the writer's thread announced, not its pointer.
    for (int k = 0; k < 95; ++k) {
        *writer->current() = 0.5f;
        writer->advance();
    }
    // 95 single steps after the block of 10 give 105, which wraps to 5 on a ring of 100.
    readers.setReaderToWriter();
    EXPECT_EQ(reader->getPos(), 5);
    EXPECT_EQ(writer->getInterface()->writePosition(), 5);

    // A buffer with a writer stays registered when its readers go.
    readers.deleteReadPointer(reader);
    writers.deleteReadPointer(other);
    EXPECT_TRUE(RingbufferList<float>::registry().contains(QStringLiteral("U2N")));
    // With both readers gone the writer is the last user, so this removes the buffer from the
    // registry.
    writers.releaseWritePointer(writer);
    EXPECT_EQ(writer, nullptr);
}

TEST_F(Registry, LastReaderDestroysABufferWithoutWriter)
{
    RingbufferList<float> list;
    // The counters cover every live object of the type, so the test compares with their values at
    // the start and not with fixed numbers.
    const int buffers = Ringbuffer<float>::sCount;
    const int readers = RB_ReadPointer<float>::sCount;
    RB_ReadPointer<float>* r = list.createReadPointer(QStringLiteral("IPE"), 10, 0);
    EXPECT_EQ(Ringbuffer<float>::sCount.load(), buffers + 1);
    EXPECT_EQ(RB_ReadPointer<float>::sCount.load(), readers + 1);
    // A mark in the memory, so that a buffer reused under the same name further down would be
    // noticed.
    static_cast<Ringbuffer<float>*>(r->getInterface())->memory()[3] = 7.0f;
    EXPECT_EQ(list.getReadPointers().size(), 1);

    RB_ReadPointer<float>* none = nullptr;
    list.deleteReadPointer(none); // nothing happens
    EXPECT_EQ(list.getReadPointers().size(), 1);

    list.deleteReadPointer(r);
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(list.getReadPointers().isEmpty());
    EXPECT_FALSE(RingbufferList<float>::registry().contains(QStringLiteral("IPE")));
    EXPECT_EQ(Ringbuffer<float>::sCount.load(), buffers);
    EXPECT_EQ(RB_ReadPointer<float>::sCount.load(), readers);

    RB_ReadPointer<float>* again = list.createReadPointer(QStringLiteral("IPE"), 10, 0);
    EXPECT_EQ(static_cast<Ringbuffer<float>*>(again->getInterface())->memory()[3], 0.0f); // a new buffer
    list.deleteReadPointer(again);
}

TEST_F(Registry, ReleasedWriterLeavesTheBufferToItsReaders)
{
    RingbufferList<float> readers;
    RingbufferList<float> writers;
    RB_ReadPointer<float>* r = readers.createReadPointer(QStringLiteral("I1"), 10, 0);
    RB_WritePointer<float>* w = writers.createWritePointer(QStringLiteral("I1"), 10, 0);
    // The reader keeps the buffer registered, but the buffer must forget the released writer, or
    // it would point to an object that is gone.
    writers.releaseWritePointer(w);
    EXPECT_TRUE(RingbufferList<float>::registry().contains(QStringLiteral("I1")));
    EXPECT_EQ(r->getInterface()->getWritePointer(), nullptr);
    readers.deleteReadPointer(r);
    EXPECT_FALSE(RingbufferList<float>::registry().contains(QStringLiteral("I1")));
}

// Many laps of a sample-sized ring: a writer of quarter-period blocks and
// readers of several block lengths see every element in order, across the
// end of the ring and through the reserve.
TEST_F(Registry, WrapAroundOverManyLaps)
{
    // The largest block equals the reserve. Even when started at the last element it overflows by
    // 21599 + 3600 - 21600 = 3599, so it still fits.
    constexpr int kRing = 21600;
    constexpr int kReserve = 3600;
    RingbufferList<float> writers(QStringLiteral("SampleBufferWriter"));
    RingbufferList<float> readers;
    RB_WritePointer<float>* writer = writers.createWritePointer(QStringLiteral("U3N"), kRing, kReserve);
    const unsigned int readLengths[] = {3600, 7, 90, 1};
    RB_ReadPointer<float>* r[4];
    // Elements counted from the start of the test and not ring positions, so that they can be
    // compared with written over many laps.
    unsigned long long readUpTo[4] = {};
    for (auto*& p : r) {
        p = readers.createReadPointer(QStringLiteral("U3N"), kRing, kReserve);
    }
    unsigned long long written = 0;
    bool ok = true;
    // Four blocks make 3855 samples, which does not divide the ring length, so the blocks cross
    // the end at changing places. 2000 cycles write 500 * 3855 = 1927500 samples, about 89 laps.
    const unsigned int blocks[] = {90, 75, 90, 3600};
    for (int cycle = 0; cycle < 2000 && ok; ++cycle) {
        const unsigned int n = blocks[cycle % 4];
        RB_WriteFlusher flusher;
        float* target = writer->writeContinuousRbData(n, flusher);
        for (unsigned int i = 0; i < n; ++i) {
            // The values stay below 1000003, which a float holds exactly, so the comparison
            // further down can be exact. Neighbouring laps differ at the same index, so stale data
            // shows.
            target[i] = static_cast<float>((written + i) % 1000003);
        }
        // This must come before the readers run; until then the ring's start still holds the
        // previous lap.
        flusher.flush();
        written += n;
        // Each reader takes whole blocks of its length from what is written.
        for (int k = 0; k < 4 && ok; ++k) {
            // Less than one read length stays behind, at most 3599 elements. With the next block
            // of up to 3600 a reader lags by 7199 at most, far less than the ring, so the writer
            // never overtakes it.
            while (readUpTo[k] + readLengths[k] <= written) {
                const float* block = r[k]->getContinuousRbData(readLengths[k]);
                ASSERT_NE(block, nullptr);
                for (unsigned int i = 0; i < readLengths[k]; ++i) {
                    if (block[i] != static_cast<float>((readUpTo[k] + i) % 1000003)) {
                        ADD_FAILURE() << "reader " << k << " element " << readUpTo[k] + i;
                        ok = false;
                        break;
                    }
                }
                readUpTo[k] += readLengths[k];
            }
        }
    }
    EXPECT_GT(written, 20ULL * kRing);
    EXPECT_TRUE(writer->isRbFull());
    // Taken by reference, so that deleteReadPointer sets the array's own entries to null. The
    // writer goes last and takes the buffer with it.
    for (auto*& p : r) {
        readers.deleteReadPointer(p);
    }
    writers.releaseWritePointer(writer);
}

} // namespace
