/*
 * Tests the retry loop that offers a lookup ever larger buffers, and then real lookups of groups
 * and users. The loop is driven by fake lookups that return chosen errno values, so growth,
 * ceiling, final errors and interruption are checked without the system's database. The last test
 * does read that database and relies on the group root having id 0.
 */
#include "UserDatabase.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// A lookup that needs `needed` bytes, as the reentrant calls do; it keeps
// the sizes it was offered.
struct SizedEntry
{
    std::size_t needed;
    std::vector<std::size_t> offered;
    int operator()(char*, std::size_t size)
    {
        // Noted before the answer is chosen, so refused sizes are listed too.
        offered.push_back(size);
        return size >= needed ? 0 : ERANGE;
    }
};

} // namespace

TEST(UserDatabase, TheBufferDoublesUntilTheEntryFits)
{
    struct Case
    {
        std::size_t start;
        std::size_t needed;
        std::vector<std::size_t> offered;
    };
    const Case cases[] = {
        {1024, 10, {1024}},
        {1024, 1024, {1024}},
        {1024, 1025, {1024, 2048}},
        // A group of many members, past the 16 KiB that once was the limit.
        {1024, 40000, {1024, 2048, 4096, 8192, 16384, 32768, 65536}},
        {0, 3, {1, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " bytes first, " << c.needed << " needed");
        SizedEntry entry {c.needed, {}};
        // Passed by reference, so the sizes land in this entry and not in a copy of it.
        EXPECT_EQ(userdb::withGrowingBuffer(c.start, std::ref(entry)), 0);
        EXPECT_EQ(entry.offered, c.offered);
    }
}

TEST(UserDatabase, AnEntryPastTheCeilingAndOtherErrorsAreFailures)
{
    // The doubling is cut off at the ceiling: after 4000 comes 5000, not 8000, and when that is
    // refused as well the ERANGE is handed back.
    SizedEntry huge {1u << 20, {}};
    EXPECT_EQ(userdb::withGrowingBuffer(1000, std::ref(huge), 5000), ERANGE);
    EXPECT_EQ(huge.offered, (std::vector<std::size_t> {1000, 2000, 4000, 5000}));

    int calls = 0;
    EXPECT_EQ(userdb::withGrowingBuffer(64, [&](char*, std::size_t) { return ++calls, EIO; }), EIO);
    EXPECT_EQ(calls, 1);

    calls = 0;
    EXPECT_EQ(userdb::withGrowingBuffer(64, [&](char*, std::size_t) { return ++calls < 3 ? EINTR : 0; }), 0);
    EXPECT_EQ(calls, 3) << "an interrupted lookup is asked again";
}

TEST(UserDatabase, GroupsAndUsersOfThisMachine)
{
    // Start values that no successful lookup of root leaves behind, so the checks prove that both
    // were written.
    gid_t gid = 4711;
    int error = -1;
    EXPECT_EQ(userdb::groupId("root", gid, &error), userdb::Lookup::Found);
    EXPECT_EQ(gid, 0u);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(userdb::groupId("ox-no-such-group", gid), userdb::Lookup::NotFound);

    EXPECT_EQ(unixUserName(0), QStringLiteral("root"));
    // An id without an entry comes back as its decimal digits, so this needs a machine that has no
    // user 3999999.
    EXPECT_EQ(unixUserName(3999999), QStringLiteral("3999999"));
}
