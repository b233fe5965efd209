/*
 * Checks RingBuf mainly through its text, which starts at the write position, the oldest entry,
 * and so keeps the order of arrival after a wrap.
 */
#include "RingBuf.h"

#include <gtest/gtest.h>

TEST(RingBuf, IntegersFromTheOldest)
{
    RingBuf<int> ring(3);
    EXPECT_EQ(ring.toString(), " 0 0 0");
    for (int v : {1, 2, 3, 4}) {
        ring.add(v);
    }
    // Four adds in three slots: 4 replaced 1 in slot 0, and at() counts slots, not age.
    EXPECT_EQ(ring.getWritePos(), 1);
    EXPECT_EQ(ring.at(0), 4);
    EXPECT_EQ(ring.at(1), 2);
    EXPECT_EQ(ring.at(2), 3);
    EXPECT_EQ(ring.toString(), " 2 3 4");
    ring.add(-5);
    ring.add(6);
    EXPECT_EQ(ring.getWritePos(), 0);
    EXPECT_EQ(ring.toString(), " 4 -5 6");
}

TEST(RingBuf, TimesAsSecondsAndNanoseconds)
{
    RingBuf<timespec> ring(2);
    ring.add({5, 7});
    ring.add({8, 999999999});
    EXPECT_EQ(ring.toString(), " (5,7) (8,999999999)");
    ring.add({1700000000, 0});
    EXPECT_EQ(ring.toString(), " (8,999999999) (1700000000,0)");
}

TEST(RingBuf, RingsWithoutEntriesStoreNothing)
{
    // Both sizes become 0, and add must leave the position alone.
    for (int size : {0, -4}) {
        RingBuf<int> ring(size);
        ring.add(1);
        EXPECT_EQ(ring.getSize(), 0);
        EXPECT_EQ(ring.getWritePos(), 0);
        EXPECT_EQ(ring.toString(), "");
    }
    RingBuf<int> one(1);
    one.add(8);
    one.add(9);
    EXPECT_EQ(one.toString(), " 9");
}
