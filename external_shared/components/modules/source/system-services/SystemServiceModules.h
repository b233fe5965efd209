#pragma once
// The channel classes of the clock and the platform's service clients,
// registered by name.

namespace systemservices {

// Registers ChannelRtc, ChannelScheduler and ChannelUPSControl; answers
// how many were registered.
int registerSystemServiceClasses();

} // namespace systemservices
