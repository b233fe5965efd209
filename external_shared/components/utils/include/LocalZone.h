#pragma once
// The instrument's local time zone, as the C library's local time (and Qt's,
// which is built on it) follows it.
//
// The zone is the link "/etc/localtime" (the clock channel sets it), or what
// TZ names. The C library reads its zone once and afterwards only when asked
// to (tzset): refreshLocalZone asks it, so that a zone set while the program
// runs reaches every local time computed after it. A TZ of the form
// ":/absolute/path" that names a link is followed too: the C library would
// keep the zone the link named when it was first read, so the link's present
// target is handed to it instead (a test root's or the demo's own
// "/etc/localtime" this way).
//
// Every refresh that finds another zone than the one before changes the
// generation, so that a boundary computed in local time (a day, a week, a
// month) can tell that it must be computed again.
//
// Thread-safe; the refresh is a few file-status calls.

#include <cstdint>
#include <ctime>

namespace oxtime {

// The C library takes up the zone as it is now.
void refreshLocalZone();
// Changes whenever a refresh found a zone other than the one before.
std::uint64_t localZoneGeneration();
// The local time of the instant, in the zone as it is now; false when the
// C library cannot give it.
bool localTime(std::int64_t seconds, tm& local);

} // namespace oxtime
