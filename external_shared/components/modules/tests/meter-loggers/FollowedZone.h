#pragma once
// The local zone of a test, set as the clock channel sets the instrument's:
// a link that TZ names (oxtest::ZoneLink) replaced by the zone given, then
// read again (oxtime::refreshLocalZone). At its end TZ is restored and read
// again, so that the tests after it have the program's zone.

#include <LocalZone.h>
#include <OxTestSupport.h>

class FollowedZone
{
public:
    // False when the link could not be replaced.
    bool set(const char* zone)
    {
        if (!mLink.linkTo(zone)) {
            return false;
        }
        oxtime::refreshLocalZone();
        return true;
    }

private:
    // Destroyed after the link, which restores TZ first.
    struct Refresh
    {
        ~Refresh() { oxtime::refreshLocalZone(); }
    } mRefresh;
    oxtest::ZoneLink mLink;
};
