// The local zone followed while the program runs: a TZ that names a link
// follows the link's target as it is replaced (as the clock channel
// replaces "/etc/localtime"), the generation changes with the zone only,
// and a TZ that names a zone is the C library's alone.

#include "LocalZone.h"

#include <OxTestSupport.h>

#include <QByteArray>

#include <gtest/gtest.h>

namespace {

// 2027-01-15 08:00 UTC: 09:00 in Berlin, 03:00 in New York.
constexpr std::int64_t kInstant = 1800000000;

int localHour()
{
    tm local {};
    EXPECT_TRUE(oxtime::localTime(kInstant, local));
    return local.tm_hour;
}

} // namespace

TEST(LocalZone, ALinkNamedByTzIsFollowedAsItIsReplaced)
{
    struct Refresh
    {
        ~Refresh() { oxtime::refreshLocalZone(); } // TZ restored: the zone of the program again
    } refreshAtTheEnd;
    oxtest::ZoneLink zone;
    ASSERT_TRUE(zone.linkTo("Europe/Berlin"));
    oxtime::refreshLocalZone();
    EXPECT_EQ(localHour(), 9);
    const std::uint64_t berlin = oxtime::localZoneGeneration();
    EXPECT_EQ(localHour(), 9);
    EXPECT_EQ(oxtime::localZoneGeneration(), berlin) << "the same zone: the same generation";

    ASSERT_TRUE(zone.linkTo("America/New_York"));
    EXPECT_EQ(localHour(), 3) << "the replaced link is read at the next local time";
    EXPECT_NE(oxtime::localZoneGeneration(), berlin);
    const std::uint64_t newYork = oxtime::localZoneGeneration();
    oxtime::refreshLocalZone();
    EXPECT_EQ(oxtime::localZoneGeneration(), newYork);

    // A zone named by TZ, set from outside: followed no more.
    qputenv("TZ", "UTC");
    EXPECT_EQ(localHour(), 8);
    EXPECT_NE(oxtime::localZoneGeneration(), newYork);
    ASSERT_TRUE(zone.linkTo("Europe/Berlin"));
    EXPECT_EQ(localHour(), 8);
}
